#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "lib/qxu/qxtext.h"

namespace {

struct UtcTest : ::testing::Test {
    std::string saved;
    bool had = false;
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            had = true;
            saved = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
        tzset();
    }
};

TEST_F(UtcTest, TimeTextAndDateNumberOfFixedTimes) {
    struct Case { time_t t; const char* text; int date; };
    for (Case c : {Case{1709629623, " 5Mar2024  9:07:03", 20240305},
                   Case{1703548799, "25Dec2023 23:59:59", 20231225},
                   Case{917740800, "31Jan1999  0:00:00", 19990131}}) {
        EXPECT_STREQ(qx_time_str(c.t), c.text) << c.t;
        EXPECT_EQ(qx_date_number(c.t), c.date) << c.t;
    }
}

TEST_F(UtcTest, ZeroMeansNowAndUnconvertibleTimesSaySo) {
    time_t before = std::time(nullptr);
    std::string now = qx_time_str(0);
    int date = qx_date_number(0);
    time_t after = std::time(nullptr);
    std::string a = qx_time_str(before), b = qx_time_str(after);
    EXPECT_TRUE(now == a || now == b) << now;
    EXPECT_TRUE(date == qx_date_number(before) || date == qx_date_number(after));
    EXPECT_STREQ(qx_time_str(LLONG_MAX), "unknown time");
    EXPECT_EQ(qx_date_number(LLONG_MAX), 0);
}

TEST(TextTest, NumberTexts) {
    struct Hex { const char* text; unsigned long value; };
    for (Hex c : {Hex{"ff", 255}, Hex{"0x1A", 26}, Hex{"deadBEEF", 0xdeadbeef}, Hex{"", 0},
                  Hex{"zz", 0}, Hex{nullptr, 0}})
        EXPECT_EQ(qx_atox(c.text), c.value) << (c.text ? c.text : "(null)");
    for (unsigned long v : {0ul, 255ul, 0xdeadbeeful, ~0ul}) {
        char* t = qx_xtoa(v);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(qx_atox(t), v) << t;
        std::free(t);
    }
    char* t = qx_xtoa(0xabc);
    EXPECT_STREQ(t, "abc");
    std::free(t);
    EXPECT_STREQ(qx_itoa(-123), "-123");
    EXPECT_STREQ(qx_itoa(INT_MIN), "-2147483648");
    EXPECT_STREQ(qx_itoa(0), "0");
}

TEST(TextTest, ItoaBufferIsPerThread) {
    const char* mine = qx_itoa(1);
    const char* theirs = nullptr;
    std::thread([&] { theirs = qx_itoa(2); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "1");
}

TEST(TextTest, DirectionChar) {
    EXPECT_EQ(qx_direction_char(0), '>');
    EXPECT_EQ(qx_direction_char(1), '<');
    EXPECT_EQ(qx_direction_char(2), '=');
    EXPECT_EQ(qx_direction_char(-1), '=');
}

TEST(TextTest, MemcmpGivesSignOfFirstDifference) {
    struct Case { const char* a; const char* b; size_t n; int r; };
    for (Case c : {Case{"abc", "abc", 3, 0}, Case{"abc", "abd", 3, -1}, Case{"b", "a", 1, 1},
                   Case{"abX", "abY", 2, 0}, Case{"\x80", "\x7f", 1, 1}, Case{"x", "y", 0, 0},
                   Case{"az", "zz", 2, -1}})
        EXPECT_EQ(qx_memcmp(c.a, c.b, c.n), c.r) << c.a << " " << c.b;
}

// Values worked out by hand from h = (h << 8) ^ (byte + (h >> 23)) and the
// final h + (h >> 16).
TEST(TextTest, ByteHashKnownValues) {
    struct Case { std::string bytes; uint32_t hash; };
    for (const Case& c : {Case{"", 0}, Case{"a", 0x61}, Case{"ab", 0x6162}, Case{"abc", 0x6162c4},
                          Case{"abcd", 0x6162c4c6},
                          // Here h >> 23 = 0xc2 first feeds in, and the top byte falls off.
                          Case{"abcde", 0x6263c78a}, Case{"\x80\x01", 0x8001},
                          Case{std::string(6, '\xff'), 0xfe03fb00}})
        EXPECT_EQ(qx_byte_hash(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes;
}

TEST(TextTest, AddStrSafeBoundsTheCopy) {
    struct Case { int left; const char* text; int ellipsis; std::string stored; int left_after; };
    const Case cases[] = {
        {5, "abcdefgh", 1, std::string("a...\0", 5), 0},
        {5, "abcdefgh", 0, std::string("abcd\0", 5), 0},
        {4, "abcdefgh", 1, std::string("...\0", 4), 0},
        {3, "abcdefgh", 1, std::string("ab\0", 3), 0},  // too little room for dots
        {10, "abc", 1, std::string("abc\0", 4), 6},
        {4, "abc", 1, std::string("abc\0", 4), 0},  // fits exactly
        {1, "abc", 1, std::string("\0", 1), 0},
        {6, nullptr, 0, std::string("\0", 1), 5},
    };
    for (const Case& c : cases) {
        char buf[32];
        std::memset(buf, 'X', sizeof buf);
        int left = c.left;
        char* end = client_add_str_safe(buf, &left, c.text, c.ellipsis);
        SCOPED_TRACE(std::to_string(c.left) + " " + (c.text ? c.text : "(null)"));
        EXPECT_EQ(end, buf + c.stored.size());
        EXPECT_EQ(std::string(buf, c.stored.size()), c.stored);
        EXPECT_EQ(buf[c.stored.size()], 'X');  // nothing beyond
        EXPECT_EQ(left, c.left_after);
    }
}

TEST(TextTest, AddStrSafeWithNoRoomWritesNothing) {
    for (int start : {0, -3}) {
        char buf[4] = {'X', 'X', 'X', 'X'};
        int left = start;
        EXPECT_EQ(client_add_str_safe(buf, &left, "abc", 1), buf);
        EXPECT_EQ(left, start);
        EXPECT_EQ(buf[0], 'X');
    }
}

TEST(TextTest, AddStrSafeFillsARecordInSequence) {
    char rec[12];
    int left = sizeof rec;
    char* p = client_add_str_safe(rec, &left, "user", 1);
    p = client_add_str_safe(p, &left, "longdomainname", 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(p, rec + sizeof rec);
    EXPECT_EQ(std::string(rec, sizeof rec), std::string("user\0lon...\0", 12));
    EXPECT_EQ(client_add_str_safe(p, &left, "more", 1), p);
}

}  // namespace
