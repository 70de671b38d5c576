#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxhide.h"
#include "lib/qxu/qxrop.h"
#include "lib/qxu/qxstrutil.h"
#include "lib/qxu/qxudp.h"

namespace {

TEST(Hide, SameCallUndoesItAndTheSeedIsASetting) {
    const unsigned char secret[] = "shared secret value";
    unsigned char hidden[sizeof secret], back[sizeof secret];
    qxhide_set_seed(0);
    unsetenv("QX_HIDE_SEED");
    EXPECT_EQ(qxhide_seed(), kQxHideDefaultSeed);
    qxhide_xor(hidden, secret, sizeof secret);
    EXPECT_NE(std::memcmp(hidden, secret, sizeof secret), 0);
    qxhide_xor(back, hidden, sizeof hidden);
    EXPECT_EQ(std::memcmp(back, secret, sizeof secret), 0);
    // The stream restarts on each call: a prefix hides the same way.
    unsigned char prefix[4];
    qxhide_xor(prefix, secret, 4);
    EXPECT_EQ(std::memcmp(prefix, hidden, 4), 0);

    setenv("QX_HIDE_SEED", "1234abcd", 1);
    EXPECT_EQ(qxhide_seed(), 0x1234abcdu);
    unsigned char other[sizeof secret];
    qxhide_xor(other, secret, sizeof secret);
    EXPECT_NE(std::memcmp(other, hidden, sizeof secret), 0);
    qxhide_set_seed(77);
    EXPECT_EQ(qxhide_seed(), 77u);
    qxhide_set_seed(0);
    setenv("QX_HIDE_SEED", "not hex", 1);
    EXPECT_EQ(qxhide_seed(), kQxHideDefaultSeed);
    unsetenv("QX_HIDE_SEED");
}

TEST(Hide, HiddenAttributeReadsBackInTheClear) {
    qxhide_set_seed(0);
    const unsigned char secret[] = {'k', 'e', 'y', 0, 0xff};
    unsigned char hidden[sizeof secret];
    qxhide_xor(hidden, secret, sizeof secret);
    QxSet obj{QxAtom("auth")};
    ASSERT_EQ(qxobj_set_hex(&obj, "secret", hidden, sizeof hidden), 0);
    unsigned char out[16] = {};
    ASSERT_EQ(qxobj_get_hidden(&obj, "secret", out, sizeof out), static_cast<int>(sizeof secret));
    EXPECT_EQ(std::memcmp(out, secret, sizeof secret), 0);
    EXPECT_EQ(qxobj_get_hidden(&obj, "missing", out, sizeof out), -1);
    EXPECT_EQ(qxobj_get_hidden(&obj, "secret", out, 2), 2);
    EXPECT_EQ(std::memcmp(out, secret, 2), 0);
}

TEST(RopByteSwap, ConvertsTheCommandAndTheWordsItsCountCovers) {
    struct Case {
        std::vector<uint32_t> block;
        int want;
        size_t converted;  // words in the result when converted
    };
    const Case cases[] = {
        {{1, 0x11223344, 7}, 0, 3},
        {{3}, 0, 1},
        {{4, 2, 0xa, 0xb}, 0, 4},
        {{5, 1, 0xa, 0xdead}, 0, 3},
        {{6, 0}, 0, 2},
        // A count beyond the block would read past it.
        {{4, 3, 0xa, 0xb}, -1, 0},
        {{6, 0xffffffff, 1}, -1, 0},
        {{5}, -1, 0},
        {{0}, -1, 0},
        {{7, 0}, -1, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> out = {0x5a5a5a5a};
        ASSERT_EQ(rop_byte_swap(c.block.data(), c.block.size(), &out), c.want) << c.block[0];
        if (c.want != 0) {
            EXPECT_EQ(out, std::vector<uint32_t>{0x5a5a5a5a});
            continue;
        }
        ASSERT_EQ(out.size(), c.converted);
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(ntohl(out[i]), c.block[i]);
    }
    std::vector<uint32_t> out;
    EXPECT_EQ(rop_byte_swap(nullptr, 0, &out), -1);
}

TEST(TextHelpers, DotsLowerNumbersAndTruth) {
    struct Dots {
        const char* text;
        int want;
    };
    for (const Dots& d : {Dots{"10.0.0.1", 3}, Dots{"10.0", 1}, Dots{"10", 0}, Dots{"1.2.3.4.5", 0},
                          Dots{"10.a.0.1", 0}, Dots{"", 0}})
        EXPECT_EQ(ip_dot_count(d.text), d.want) << d.text;
    EXPECT_EQ(ip_dot_count(nullptr), 0);
    char text[] = "MiXeD 123";
    str_lower(text);
    EXPECT_STREQ(text, "mixed 123");
    EXPECT_EQ(int_to_text(-5), "-5");
    EXPECT_EQ(int_to_text(0), "0");
    EXPECT_EQ(text_is_true("true"), 1);
    EXPECT_EQ(text_is_true("t"), 1);
    EXPECT_EQ(text_is_true("True"), 0);
    EXPECT_EQ(text_is_true(""), 0);
    EXPECT_EQ(text_is_true(nullptr), 0);
}

TEST(ThreadCtx, EachThreadKeepsItsOwnValues) {
    int a = 0, b = 0;
    thread_ctx_set(&a, &b);
    void* first = nullptr;
    void* second = nullptr;
    std::thread([&] { thread_ctx_get(&first, &second); }).join();
    EXPECT_EQ(first, nullptr);
    thread_ctx_get(&first, &second);
    EXPECT_EQ(first, &a);
    EXPECT_EQ(second, &b);
    thread_ctx_set(nullptr, nullptr);
}

TEST(UdpSend, SendsToTheHandlesDestination) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    qx_udp_handle h{socket(AF_INET, SOCK_DGRAM, 0), addr};
    ASSERT_GE(h.sock, 0);
    EXPECT_EQ(udp_send(&h, "ping", 4), 4);
    char buf[8];
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(udp_send(nullptr, "x", 1), -1);
    close(h.sock);
    h.sock = -1;
    EXPECT_EQ(udp_send(&h, "x", 1), -1);
    close(rx);
}

}  // namespace
