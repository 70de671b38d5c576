#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "lib/qxcrypto/qxenc/qxz1.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Qxz1Stream {
    uint32_t reg[3];
    uint8_t sums[16];
    Qxz1Stream(const Bytes& key, const Bytes& iv) { qxz1_setup(key.data(), iv.data(), reg, sums); }
    bool operator==(const Qxz1Stream& o) const {
        return std::memcmp(reg, o.reg, sizeof reg) == 0 && std::memcmp(sums, o.sums, sizeof sums) == 0;
    }
    Bytes keystream(int blocks) {
        Bytes out(static_cast<size_t>(12 * blocks), 0);
        EXPECT_EQ(qxz1_crypt_blocks(reg, sums, out.data(), 12 * blocks), 0);
        return out;
    }
};

Bytes whole_buffer(const Bytes& key, const Bytes& iv, Bytes data) {
    EXPECT_EQ(qxz1_crypt(0, 0, key.data(), static_cast<int>(key.size()), iv.data(), static_cast<int>(iv.size()),
                         data.data(), static_cast<int>(data.size())),
              0);
    return data;
}

}  // namespace

TEST(Qxz1FixedAnswers, VectorFileAndRoundTrip) {
    for (const auto& v : read_vector_file(QX_TEST_DATA_DIR "/qxz1/qxz1.vec")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.hex("key"), iv = v.hex("iv"), in = v.hex("in"), out = v.hex("out");
        EXPECT_EQ(whole_buffer(key, iv, in), out);
        EXPECT_EQ(whole_buffer(key, iv, out), in);
    }
}

TEST(Qxz1WholeBuffer, TailTakesTheNextKeystreamBlock) {
    const Bytes key = vector_hex("0123456789ab"), iv = vector_hex("a0a1a2a3a4a5");
    const Bytes ks = Qxz1Stream(key, iv).keystream(3);
    for (size_t len : {1u, 5u, 11u, 12u, 17u, 24u, 35u}) {
        SCOPED_TRACE(len);
        Bytes want(ks.begin(), ks.begin() + static_cast<long>(len));
        EXPECT_EQ(whole_buffer(key, iv, Bytes(len, 0)), want);
    }
    std::mt19937 rng(1);
    for (int len = 0; len < 40; ++len) {
        const Bytes data = random_bytes(rng, static_cast<size_t>(len));
        EXPECT_EQ(whole_buffer(key, iv, whole_buffer(key, iv, data)), data) << len;
    }
}

TEST(Qxz1WholeBuffer, ShortKeyOrIvRefusedAndLongOnesTruncated) {
    const Bytes key = vector_hex("0123456789abcdef"), iv = vector_hex("a0a1a2a3a4a5a6a7");
    Bytes data(20, 0x3c);
    EXPECT_EQ(qxz1_crypt(0, 0, key.data(), 5, iv.data(), 6, data.data(), 20), -2);
    EXPECT_EQ(qxz1_crypt(0, 1, key.data(), 6, iv.data(), 5, data.data(), 20), -2);
    EXPECT_EQ(data, Bytes(20, 0x3c));
    EXPECT_EQ(whole_buffer(key, iv, data),
              whole_buffer(Bytes(key.begin(), key.begin() + 6), Bytes(iv.begin(), iv.begin() + 6), data));
}

TEST(Qxz1Stream, BlocksContinueTheStreamAndShortCallsChangeNothing) {
    const Bytes key = vector_hex("fedcba987654"), iv = vector_hex("1122ffeeddcc");
    Qxz1Stream one(key, iv), two(key, iv);
    Bytes a(24, 0x61), b(24, 0x61);
    EXPECT_EQ(qxz1_crypt_blocks(one.reg, one.sums, a.data(), 24), 0);
    EXPECT_EQ(qxz1_crypt_blocks(two.reg, two.sums, b.data(), 12), 0);
    EXPECT_EQ(qxz1_crypt_blocks(two.reg, two.sums, b.data() + 12, 12), 0);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(one == two);

    // 11 bytes: nothing done, the length comes back.
    Qxz1Stream before = one;
    Bytes c(11, 0x62);
    EXPECT_EQ(qxz1_crypt_blocks(one.reg, one.sums, c.data(), 11), 11);
    EXPECT_EQ(c, Bytes(11, 0x62));
    EXPECT_TRUE(one == before);

    // 29 bytes: two blocks done, remainder 5 untouched.
    Bytes d(29, 0);
    EXPECT_EQ(qxz1_crypt_blocks(one.reg, one.sums, d.data(), 29), 5);
    EXPECT_EQ(Bytes(d.begin() + 24, d.end()), Bytes(5, 0));
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 24), before.keystream(2));
}

// With IV bytes 2-5 zero the register starts with C = 0x80: ten steps from
// (A, B, 0x80) with zero sums give the set-up's state. crypt_blocks steps once
// per block, so ten blocks of scratch run the ten steps.
TEST(Qxz1Setup, ZeroThirdWordStartsAt0x80) {
    const Bytes key = vector_hex("102030405060"), iv = vector_hex("0a0b00000000");
    Qxz1Stream set_up(key, iv);
    uint32_t reg[3] = {0x1a2b3040, 0x50600a0b, 0x80};
    uint8_t sums[16] = {};
    Bytes scratch(120, 0);
    qxz1_crypt_blocks(reg, sums, scratch.data(), 120);
    EXPECT_EQ(std::memcmp(reg, set_up.reg, sizeof reg), 0);
    EXPECT_EQ(std::memcmp(sums, set_up.sums, sizeof sums), 0);
}
