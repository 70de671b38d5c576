#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/win/token.h"
#include "platform/win/wsaerror.h"

namespace {

TEST(WinToken, ResolvesUntilDropped) {
    int a = 0, b = 0;
    EXPECT_EQ(qx_token_put(nullptr), 0u);
    EXPECT_EQ(qx_token_get(0), nullptr);
    uint32_t ta = qx_token_put(&a);
    uint32_t tb = qx_token_put(&b);
    ASSERT_NE(ta, 0u);
    ASSERT_NE(ta, tb);
    EXPECT_EQ(qx_token_get(ta), &a);
    EXPECT_EQ(qx_token_take(ta), &a);
    EXPECT_EQ(qx_token_get(ta), nullptr);
    // The freed slot is reused under a new token; the old one stays dead.
    uint32_t tc = qx_token_put(&a);
    EXPECT_NE(tc, ta);
    EXPECT_EQ(qx_token_get(ta), nullptr);
    EXPECT_EQ(qx_token_get(tc), &a);
    EXPECT_EQ(qx_token_get(tb), &b);
    EXPECT_EQ(qx_token_get(0x7ffff), nullptr);
    qx_token_take(tb);
    qx_token_take(tc);
}

TEST(WinSocketErrors, MappedFromErrno) {
    struct Case {
        int err;
        int wsa;
    };
    const Case cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10036},
        {EISCONN, 10056},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EINTR, WSAEINTR},
        {ENOTSOCK, WSAENOTSOCK},
        {EADDRINUSE, WSAEADDRINUSE},
        {EINVAL, WSAEINVAL},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ENOTCONN, WSAENOTCONN},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ENOENT, ENOENT},  // no socket meaning: unchanged
    };
    for (const Case& c : cases) EXPECT_EQ(qx_wsa_from_errno(c.err), c.wsa) << c.err;
}

TEST(WinSocketErrors, LastErrorIsPerThread) {
    errno = ECONNREFUSED;
    EXPECT_EQ(qx_wsa_set_from_errno(), WSAECONNREFUSED);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    std::thread([] { EXPECT_EQ(WSAGetLastError(), 0); }).join();
    WSASetLastError(0);
    EXPECT_EQ(WSAGetLastError(), 0);
}

}  // namespace
