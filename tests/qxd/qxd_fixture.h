// Descriptor pairs, a one-connection loopback server and raw byte helpers
// shared by the command-connection tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxu/qxsock.h"
#include "qxd/qxconnect.h"
#include "qxd/qxwire.h"

namespace qxdtest {

// A connected loopback pair, its channel records dropped at the end.
struct Pair {
    int a = -1;
    int b = -1;
    Pair() {
        int fds[2];
        if (qx_socketpair(AF_INET, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair() {
        close_a();
        close_b();
        qxcomm_cleanup();
    }
    void close_a() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void close_b() {
        if (b >= 0) ::close(b);
        b = -1;
    }
    // Both ends keyed with the same channel key: a sends as the client.
    void key() {
        uint8_t k1[QXCOMM_KEY_LENGTH], k2[QXCOMM_KEY_LENGTH];
        for (int i = 0; i < QXCOMM_KEY_LENGTH; i++) k1[i] = k2[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
        qxcomm_setcrypto(a, k1, 0);
        qxcomm_setcrypto(b, k2, 1);
    }
};

inline std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

// Exactly n raw bytes from fd (shorter when the wait of 2 s runs out).
inline std::vector<uint8_t> raw_read(int fd, size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

inline void raw_write(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return;
        done += static_cast<size_t>(r);
    }
}

// One connection accepted on addr (free port) and served by the script.
class Server {
public:
    Server(const char* addr, std::function<void(int fd)> script) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr(addr);
        if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 4) != 0) return;
        socklen_t len = sizeof sa;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, script] {
            pollfd p{lfd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            int c = ::accept(lfd_, nullptr, nullptr);
            if (c < 0) return;
            {
                QxCommFailure scope;
                script(c);
                failed_ = scope.failed();
            }
            ::close(c);
        });
    }
    ~Server() {
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) ::close(lfd_);
        qxcomm_cleanup();
    }
    int port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool failed() const { return failed_; }

private:
    int lfd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> failed_{false};
};

// The daemon's greeting to a local caller: the opening word and the
// command word are read, the version and the ignored word sent.
inline void greet_local(int fd, uint32_t word, int32_t version = 0x41000000) {
    EXPECT_EQ(static_cast<uint32_t>(ReadInt(fd)), QXD_VERSION);
    EXPECT_EQ(static_cast<uint32_t>(ReadInt(fd)), word);
    WriteInt(fd, version);
    WriteInt(fd, 0);
}

// Bytes waiting on fd right now.
inline size_t pending(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return 0;
    return os_bytes_readable(fd) > 0 ? static_cast<size_t>(os_bytes_readable(fd)) : 0;
}

}  // namespace qxdtest
