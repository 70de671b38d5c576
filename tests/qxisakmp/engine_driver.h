// Drives the engine as the daemon frame does: each packet it builds goes
// out on a UDP socket, and each answer comes back in the next call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_engine.h"

using Bytes = std::vector<uint8_t>;

// What the hooks saw.
struct HookLog {
    int asked = 0;
    uint32_t asked_id = 0;
    std::vector<QxIkeSa> stored;
    std::vector<std::string> records;
    int deleted = 0;
    std::vector<QxIkeSa> store;  // what find_sa answers from
    int fetches = 0;
    int fetch_result = -1;
};

inline HookLog& hook_log() {
    static HookLog log;
    return log;
}

inline void install_test_hooks() {
    hook_log() = HookLog{};
    QxIkeEngineHooks h;
    h.ask_credentials = [](uint32_t id, uint32_t, int, int) {
        ++hook_log().asked;
        hook_log().asked_id = id;
        return 0;
    };
    h.store_sa = [](const QxIkeSa& sa) {
        hook_log().stored.push_back(sa);
        hook_log().store.push_back(sa);
        return 0;
    };
    h.find_sa = [](uint32_t peer, const uint8_t* packet, size_t len, int, QxIkeSa* out) {
        for (const QxIkeSa& sa : hook_log().store)
            if (sa.peer == peer && (packet == nullptr || len < 16 ||
                                    (std::memcmp(packet, sa.icookie, 8) == 0 && std::memcmp(packet + 8, sa.rcookie, 8) == 0))) {
                *out = sa;
                return 0;
            }
        return -1;
    };
    h.write_sa = [](const QxIkeSa& sa) {
        for (QxIkeSa& s : hook_log().store)
            if (std::memcmp(s.icookie, sa.icookie, 8) == 0) s = sa;
        return 0;
    };
    h.delete_sa = [](uint32_t, const uint8_t cookies[16]) {
        auto& store = hook_log().store;
        for (auto it = store.begin(); it != store.end(); ++it)
            if (std::memcmp(it->icookie, cookies, 8) == 0 && std::memcmp(it->rcookie, cookies + 8, 8) == 0) {
                store.erase(it);
                ++hook_log().deleted;
                return 0;
            }
        return -1;
    };
    h.fetch_user = [](uint32_t, const uint8_t*, const char*) {
        ++hook_log().fetches;
        return hook_log().fetch_result;
    };
    h.log_record = [](int, int, const char* text) { hook_log().records.emplace_back(text); };
    qxike_set_engine_hooks(h);
}

// One negotiation of the engine.
class EngineDriver {
public:
    EngineDriver() : out_(16384) {}
    ~EngineDriver() {
        if (cxt_ != nullptr) QxIkeDeleteNegCxt(cxt_);
    }
    EngineDriver(const EngineDriver&) = delete;
    EngineDriver& operator=(const EngineDriver&) = delete;

    // One engine call with packet (or none): the engine return code.
    int call(const Bytes* packet = nullptr) {
        call_.in = packet ? packet->data() : nullptr;
        call_.in_len = packet ? packet->size() : 0;
        call_.out = out_.data();
        call_.out_size = out_.size();
        int rc = -1;
        result_ = EngineLoop(&rc, &cxt_, &call_);
        call_.in = nullptr;
        return rc;
    }
    Bytes output() const { return Bytes(out_.begin(), out_.begin() + static_cast<long>(call_.out_len)); }

    QxIkeCall& request() { return call_; }
    QxIkeNegCxt* cxt() { return cxt_; }
    IkePhaseContext& p1() { return *cxt_->p1; }
    int result() const { return result_; }

private:
    Bytes out_;
    QxIkeCall call_;
    QxIkeNegCxt* cxt_ = nullptr;
    int result_ = 0;
};

// A UDP path to a peer: sends and waits for the answer, resending a few
// times as the frame does.
class UdpPeer {
public:
    UdpPeer(int fd, const std::string& addr, int port) : fd_(fd) {
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &peer_.sin_addr);
    }
    ~UdpPeer() {
        if (fd_ >= 0) close(fd_);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool send(const Bytes& p) {
        sent.push_back(p);
        return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) ==
               static_cast<ssize_t>(p.size());
    }
    // The next datagram within ms, or empty.
    Bytes receive(int ms) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return {};
        Bytes b(10240);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (!b.empty()) received.push_back(b);
        return b;
    }
    // Sends p and waits for the answer, resending up to tries times.
    Bytes exchange(const Bytes& p, int tries = 3, int ms = 2000) {
        for (int i = 0; i < tries; ++i) {
            if (!send(p)) return {};
            Bytes r = receive(ms);
            if (!r.empty()) return r;
        }
        return {};
    }
    uint32_t peer_addr() const { return peer_.sin_addr.s_addr; }

    std::vector<Bytes> sent, received;

private:
    int fd_;
    sockaddr_in peer_{};
};
