#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxu/qxbits.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BitsTest, HexRoundTrips) {
    struct Case { int nbits; Bytes bytes; const char* hex; };
    const Case cases[] = {
        {0, {}, "0x"},
        {1, {0x01}, "0x01"},
        {8, {0xa5}, "0xa5"},
        {12, {0x0f, 0xff}, "0x0fff"},
        {32, {0xde, 0xad, 0xbe, 0xef}, "0xdeadbeef"},
        {17, {0x01, 0x00, 0x80}, "0x010080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_STREQ(qx_bits_to_hex(c.bytes.data(), c.nbits), c.hex);
        Bytes back(c.bytes.size() + 1, 0x77);
        ASSERT_EQ(qx_hex_to_bits(c.hex, back.data(), c.nbits), 0);
        EXPECT_EQ(Bytes(back.begin(), back.end() - 1), c.bytes);
        EXPECT_EQ(back.back(), 0x77);  // nothing written past the bytes
    }
}

TEST(BitsTest, HexIsReadFromItsEnd) {
    struct Case { const char* hex; int nbits; Bytes bytes; int result; };
    const Case cases[] = {
        {"0x1", 12, {0x00, 0x01}, 0},  // bit 0 is the lowest bit of the last byte
        {"abc", 12, {0x0a, 0xbc}, 0},
        {"0X800", 12, {0x08, 0x00}, 0},  // bit 11
        {"123456", 16, {0x34, 0x56}, 0},  // leading digits beyond the bytes
        {"", 16, {0x00, 0x00}, 0},
        {"12g4", 16, {}, -1},
        {"0x-1", 16, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes out(static_cast<size_t>((c.nbits + 7) / 8), 0xee);
        EXPECT_EQ(qx_hex_to_bits(c.hex, out.data(), c.nbits), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, c.bytes);
        }
    }
    uint8_t b = 0;
    EXPECT_EQ(qx_hex_to_bits(nullptr, &b, 8), -1);
}

TEST(BitsTest, HexTextIsBoundedByItsBuffer) {
    std::vector<uint8_t> big(kQxBitsHexMaxBits / 8 + 1, 0xab);
    // The per-thread buffer holds the largest count and refuses one more bit.
    const char* t = qx_bits_to_hex(big.data(), kQxBitsHexMaxBits);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t).size(), qx_bits_hex_size(kQxBitsHexMaxBits) - 1);
    EXPECT_EQ(qx_bits_to_hex(big.data(), kQxBitsHexMaxBits + 1), nullptr);
    EXPECT_EQ(qx_bits_to_hex(big.data(), -1), nullptr);

    // A caller's buffer: exact size works, one byte less is refused untouched.
    uint8_t two[2] = {0x12, 0x34};
    char buf[7];
    EXPECT_EQ(qx_bits_hex_size(16), sizeof buf);
    EXPECT_EQ(qx_bits_to_hex(two, 16, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "0x1234");
    char small[6] = "XXXXX";
    EXPECT_EQ(qx_bits_to_hex(two, 16, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "XXXXX");
}

TEST(BitsTest, IntersectLooksOnlyAtTheCountedBits) {
    struct Case { Bytes a; Bytes b; int nbits; int result; };
    const Case cases[] = {
        {{0x08, 0x00}, {0x08, 0x00}, 12, 1},  // bit 11
        {{0xf0, 0x00}, {0xf0, 0x00}, 12, 0},  // only bits past the count
        {{0x00, 0x01}, {0x00, 0x02}, 12, 0},
        {{0x00, 0x81}, {0x00, 0x80}, 12, 1},
        {{0x00, 0x01}, {0x00, 0x01}, 0, 0},
        {{0x01}, {0x03}, 1, 1},
        {{0x02}, {0x03}, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(qx_bits_intersect(c.a.data(), c.b.data(), c.nbits), c.result);
}

TEST(BitsTest, OrSetsTheCountedBitsOnly) {
    Bytes out = {0xf0, 0x00};
    Bytes a = {0x01, 0x10}, b = {0xf2, 0x01};
    qx_bits_or(out.data(), a.data(), b.data(), 12);
    // The high nibble of out is past the count: kept as it was, b's ignored.
    EXPECT_EQ(out, (Bytes{0xf3, 0x11}));
    Bytes clear = {0x00, 0x00};
    qx_bits_or(clear.data(), a.data(), b.data(), 12);
    EXPECT_EQ(clear, (Bytes{0x03, 0x11}));
    // In place.
    Bytes x = {0x01, 0x02, 0x04};
    Bytes y = {0x10, 0x20, 0x40};
    qx_bits_or(x.data(), x.data(), y.data(), 24);
    EXPECT_EQ(x, (Bytes{0x11, 0x22, 0x44}));
    EXPECT_EQ(qx_bits_intersect(x.data(), y.data(), 24), 1);
}

}  // namespace
