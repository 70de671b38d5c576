// A scripted desktop-policy server on loopback: one connection, the script
// run on its own thread with blocking reads under a time-out, and the wire
// pieces a script sends (words, sets, parameter sets).
#pragma once

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "tests/lib/qxu/async_fixture.h"

namespace dtmtest {

inline std::string text_of(const QxSet* s) {
    const char* t = qxset_sprint(nullptr, 0, s);
    return t ? t : "";
}

inline std::string word(uint32_t w) {
    uint32_t n = htonl(w);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

inline std::string set_message(const std::string& text) { return word(static_cast<uint32_t>(text.size() + 1)) + text + '\0'; }

inline std::string params_set(int policy) {
    QxSet* s = qxset_new("");
    qxobj_set_int(s, "Version", 1000);
    QxSet* p = qxobj_find_or_add(s, "SCVParams", 1);
    qxobj_set_int(p, "DT_policy", policy);
    qxobj_set_int(p, "policy_on_all_ifc", 1);
    qxobj_set_int(p, "only_ip_protocols", 1);
    std::string t = dtmtest::text_of(s);  // not the set-text helper ADL would also find
    qxset_free(s);
    return t;
}

// The server's side of one connection, blocking with a time-out.
struct Peer {
    int fd = -1;
    bool ok = true;
    std::string read_exact(size_t n) {
        std::string out;
        char buf[4096];
        while (ok && out.size() < n) {
            ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            // A signal to the process (a child that ended) is no end of input.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) ok = false;
            else out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    uint32_t read_word() {
        std::string w = read_exact(4);
        if (!ok) return 0xffffffff;
        uint32_t n;
        std::memcpy(&n, w.data(), 4);
        return ntohl(n);
    }
    std::string read_set() {
        uint32_t n = read_word();
        if (!ok || n == 0 || n > 1 << 20) {
            ok = false;
            return "";
        }
        std::string t = read_exact(n);
        if (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    }
    void send(const std::string& bytes, size_t piece = 0) {
        if (!piece) piece = bytes.size();
        for (size_t at = 0; at < bytes.size(); at += piece) {
            asynctest::write_all(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
            if (piece < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // True when the client closed its end (what it sent before is skipped).
    bool closed_by_client() {
        char buf[256];
        for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;  // answers still on their way
            return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
};

class PolicyServer {
public:
    explicit PolicyServer(std::function<void(Peer&)> script) {
        listen_ = asynctest::listen_on_loopback(&port_);
        thread_ = std::thread([this, script] {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            timeval tv{3, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Peer p{fd};
            script(p);
            ::close(fd);
        });
    }
    ~PolicyServer() {
        join();
        ::close(listen_);
    }
    // Waits for the script's end.
    void join() {
        ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace dtmtest
