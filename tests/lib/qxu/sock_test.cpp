#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/qxu/qxsock.h"

namespace {

TEST(SockErrors, WindowsNumbersFromErrno) {
    struct Case {
        int err;
        int wsa;
    } cases[] = {{EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {EISCONN, 10056}, {ETIMEDOUT, 10060},
                 {ECONNREFUSED, 10061}, {EINVAL, 10022},     {ECONNRESET, 10054}, {ENOTSOCK, 10038},
                 {EADDRINUSE, 10048}, {EALREADY, 10037},     {0, 0}};
    for (const auto& c : cases) {
        errno = c.err;
        EXPECT_EQ(os_sock_errno(), c.wsa) << c.err;
        os_set_sock_errno(c.wsa);
        EXPECT_EQ(errno, c.err) << c.wsa;
    }
    // A broken pipe reads as a reset, and an errno with no Windows number
    // passes through both ways.
    errno = EPIPE;
    EXPECT_EQ(os_sock_errno(), WSAECONNRESET);
    errno = ENOENT;
    EXPECT_EQ(os_sock_errno(), ENOENT);
    os_set_sock_errno(ENOENT);
    EXPECT_EQ(errno, ENOENT);
}

struct Pair {
    int fd[2] = {-1, -1};
    ~Pair() {
        for (int s : fd)
            if (s >= 0) os_closesocket(s);
    }
};

TEST(SocketPair, CarriesBytesBothWaysOverLoopback) {
    ASSERT_EQ(QxWinsockInit(), 0);
    Pair p;
    ASSERT_EQ(qx_socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd), 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(p.fd[0], reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

    EXPECT_EQ(os_sock_write(p.fd[0], "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(os_sock_read(p.fd[1], buf, sizeof buf), 4);
    EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
    EXPECT_EQ(os_sock_write(p.fd[1], "pong!", 5), 5);
    // Wait until the bytes arrived before asking how many are waiting.
    char one;
    ASSERT_EQ(recv(p.fd[0], &one, 1, MSG_PEEK), 1);
    EXPECT_EQ(os_bytes_readable(p.fd[0]), 5);
    EXPECT_EQ(os_sock_read(p.fd[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::memcmp(buf, "pong!", 5), 0);
}

TEST(SocketPair, NonBlockingReadWouldBlock) {
    Pair p;
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, p.fd), 0);
    EXPECT_EQ(os_set_nonblocking(p.fd[1]), 1);
    char buf[4];
    EXPECT_EQ(os_sock_read(p.fd[1], buf, sizeof buf), -1);
    EXPECT_EQ(os_sock_errno(), WSAEWOULDBLOCK);
    EXPECT_EQ(os_bytes_readable(p.fd[1]), 0);
}

TEST(SocketPair, WriteToClosedPeerFailsWithoutSignal) {
    Pair p;
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, p.fd), 0);
    os_closesocket(p.fd[1]);
    p.fd[1] = -1;
    // The first send may still be accepted; a later one must fail with a
    // socket error and no SIGPIPE.
    ssize_t rc = 0;
    for (int i = 0; i < 50 && rc >= 0; ++i) rc = os_sock_write(p.fd[0], "x", 1);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(os_sock_errno(), WSAECONNRESET);
}

TEST(SockShims, NoSocketAndBadDescriptors) {
    char buf[4];
    EXPECT_EQ(os_sock_write(-1, "x", 1), -1);
    EXPECT_EQ(os_sock_errno(), WSAENOTSOCK);
    EXPECT_EQ(os_sock_read(-1, buf, 1), -1);
    EXPECT_EQ(os_set_nonblocking(-1), 0);
    EXPECT_EQ(os_bytes_readable(-1), -1);
    EXPECT_EQ(os_closesocket(-1), -1);
    EXPECT_EQ(os_sock_errno(), WSAEBADF);
}

}  // namespace
