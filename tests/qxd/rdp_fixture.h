// RDP endpoints on one event-loop environment whose clock the test moves,
// scripted UDP peers on loopback, and PDUs built from the wire layout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/qxu/qxevent.h"
#include "qxd/rdp.h"
#include "tests/lib/qxsys/kernel_fixture.h"

// A PDU as it goes on the wire.
struct Pdu {
    uint32_t magic = RDP_MAGIC;
    uint32_t command = 0;
    std::vector<uint8_t> payload;
    uint32_t tag = 0;
    uint32_t reply_to = 0;
    uint32_t code = 0;
    std::string text = "(x)";

    static Pdu of(uint32_t command, uint32_t tag, uint32_t reply_to = 0, uint32_t code = 0) {
        Pdu p;
        p.command = command;
        p.tag = tag;
        p.reply_to = reply_to;
        p.code = code;
        return p;
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(RDP_HEADER + text.size() + 1, 0);
        auto put = [&](size_t off, uint32_t v) {
            uint32_t w = htonl(v);
            std::memcpy(b.data() + off, &w, 4);
        };
        put(0, magic);
        put(4, command);
        if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), std::min<size_t>(payload.size(), 64));
        put(72, tag);
        put(76, reply_to);
        put(80, code);
        std::memcpy(b.data() + RDP_HEADER, text.c_str(), text.size() + 1);
        return b;
    }
    static std::optional<Pdu> parse(const std::vector<uint8_t>& b) {
        if (b.size() < RDP_ACK_SIZE) return std::nullopt;
        auto get = [&](size_t off) {
            uint32_t w;
            std::memcpy(&w, b.data() + off, 4);
            return ntohl(w);
        };
        Pdu p;
        p.magic = get(0);
        p.command = get(4);
        p.payload.assign(b.begin() + 8, b.begin() + 72);
        p.tag = get(72);
        p.reply_to = get(76);
        p.code = get(80);
        p.text.assign(reinterpret_cast<const char*>(b.data()) + RDP_HEADER);
        return p;
    }
};

// A plain UDP socket on a loopback address: a silent or scripted peer.
class UdpPeer {
  public:
    explicit UdpPeer(const char* address = "127.0.0.1", uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof addr_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    }
    ~UdpPeer() { close(fd_); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    uint16_t port() const { return ntohs(addr_.sin_port); }
    uint32_t address() const { return ntohl(addr_.sin_addr.s_addr); }
    void send_to(uint16_t port, const std::vector<uint8_t>& bytes, const char* to = "127.0.0.1") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, to, &a.sin_addr);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Every datagram waiting now, with the port it came from.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> take() {
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
        for (;;) {
            uint8_t buf[9000];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            out.push_back({ntohs(from.sin_port), std::vector<uint8_t>(buf, buf + n)});
        }
        return out;
    }
    std::vector<Pdu> take_pdus() {
        std::vector<Pdu> out;
        for (auto& [port, bytes] : take())
            if (auto p = Pdu::parse(bytes)) out.push_back(*p);
        return out;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    sockaddr_in addr_{};
};

// The test's clock: a fixed start on a whole tick, moved by the test.
struct TestClock {
    double ms = 1.7e12;
    static double read(void* arg) { return static_cast<TestClock*>(arg)->ms; }
};

class RdpLoop {
  public:
    RdpLoop() {
        env = qxd_env_init();
        T_event_set_clock(env, TestClock::read, &clock);
        start_ms = clock.ms;
    }
    ~RdpLoop() {
        endpoints.clear();
        qxd_env_destroy(env);
    }
    RdpEndpoint& add() {
        endpoints.push_back(std::make_unique<RdpEndpoint>(env));
        RdpEndpoint& ep = *endpoints.back();
        ep.start();
        return ep;
    }
    // Hands every waiting datagram to its endpoint, until none is left.
    void deliver() {
        for (bool more = true; more;) {
            more = false;
            for (auto& ep : endpoints) {
                pollfd p{ep->socket(), POLLIN, 0};
                while (ep->socket() >= 0 && poll(&p, 1, 0) == 1) {
                    ep->receive();
                    more = true;
                }
            }
        }
    }
    // Moves the clock in 500 ms steps, running the ticks and delivering.
    void advance(double ms) {
        deliver();
        for (double done = 0; done < ms; done += RDP_TICK_MS) {
            clock.ms += RDP_TICK_MS;
            T_event_run_timers(env);
            deliver();
        }
    }
    double elapsed() const { return clock.ms - start_ms; }

    T_env* env = nullptr;
    TestClock clock;
    double start_ms = 0;
    std::vector<std::unique_ptr<RdpEndpoint>> endpoints;
};
