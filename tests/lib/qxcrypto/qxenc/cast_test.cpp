/*
 * Checks CAST-128 in CBC mode against stored vectors, against its own rules for key length and
 * chaining, and against OpenSSL's legacy provider. Most checks go through one helper that
 * schedules a key and crypts a copy of the data, so each call starts from the IV it is given. The
 * round count and the refusal cases use the context directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lib/qxcrypto/qxenc/qxcast.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The cipher works in place and advances the IV, so both are taken by value and the caller's
// copies stay as they were. Direction 0 encrypts and 1 decrypts; iv_after receives the chaining
// value for a following call.
Bytes cast_cbc(const Bytes& key, int direction, Bytes iv, Bytes data, Bytes* iv_after = nullptr) {
    alignas(4) uint8_t area[sizeof(qxcast_ctx) + 1];
    // The area is aligned to 4 and has one spare byte, so this address is always odd.
    void* ctx = area + 1;  // the context may sit at any address
    EXPECT_EQ(qxcast_key_schedule(key.data(), static_cast<int>(key.size()), ctx), 132);
    EXPECT_EQ(qxcast_crypt(direction, ctx, iv.data(), data.data(), static_cast<int>(data.size()), nullptr, nullptr), 1);
    if (iv_after) *iv_after = iv;
    return data;
}

}  // namespace

TEST(CastKnownAnswers, VectorFile) {
    const Bytes zero_iv(8, 0);
    for (const auto& v : read_vector_file(QX_TEST_DATA_DIR "/cast/cast128.vec")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.hex("key"), in = v.hex("in"), out = v.hex("out");
        EXPECT_EQ(cast_cbc(key, 0, zero_iv, in), out);
        EXPECT_EQ(cast_cbc(key, 1, zero_iv, out), in);
    }
}

TEST(CastKeyForms, TableRoutinesAndRoundCount) {
    const Bytes key16 = vector_hex("0123456712345678234567893456789a");
    qxcast_ctx a, b;
    EXPECT_EQ(qxcast_setkey(key16.data(), &a), 132);
    qxcast_key_schedule(key16.data(), 16, &b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.rounds, 16);

    // "CAST-40": the 5 bytes followed by zeros, run with 12 rounds.
    Bytes key5 = vector_hex("0123456712");
    EXPECT_EQ(qxcast40_setkey(key5.data(), &a), 132);
    EXPECT_EQ(a.rounds, 12);
    Bytes padded = key5;
    padded.resize(16, 0);
    qxcast_key_schedule(padded.data(), 16, &b);
    // The tables are compared one by one because the contexts differ in rounds, 12 against 16, and
    // a memcmp of the whole would fail.
    EXPECT_EQ(std::memcmp(a.masking, b.masking, sizeof a.masking), 0);
    EXPECT_EQ(std::memcmp(a.rotation, b.rotation, sizeof a.rotation), 0);
    EXPECT_EQ(b.rounds, 16);

    // The switch lies between 10 and 11 key bytes: 10 gives 12 rounds, 11 gives the full 16.
    for (int len : {10, 11}) {
        qxcast_key_schedule(key16.data(), len, &a);
        EXPECT_EQ(a.rounds, len < 11 ? 12 : 16) << len;
    }
    // The fill pattern shows that a refused length, 0 or 17, leaves rounds untouched.
    std::memset(&a, 0x77, sizeof a);
    EXPECT_EQ(qxcast_key_schedule(key16.data(), 0, &a), -1);
    EXPECT_EQ(qxcast_key_schedule(key16.data(), 17, &a), -1);
    EXPECT_EQ(a.rounds, 0x77777777);
}

TEST(CastCbc, ChainsAcrossCallsAndRefusesPartialBlocks) {
    std::mt19937 rng(11);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 8), data = random_bytes(rng, 40);
    Bytes iv_after;
    const Bytes whole = cast_cbc(key, 0, iv, data, &iv_after);
    EXPECT_EQ(iv_after, Bytes(whole.end() - 8, whole.end()));
    Bytes iv2;
    // The 40 bytes are split into 16 and 24, both whole blocks, and the second call starts from
    // the IV the first one left.
    Bytes first = cast_cbc(key, 0, iv, Bytes(data.begin(), data.begin() + 16), &iv2);
    Bytes second = cast_cbc(key, 0, iv2, Bytes(data.begin() + 16, data.end()));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
    EXPECT_EQ(cast_cbc(key, 1, iv, whole, &iv2), data);
    EXPECT_EQ(iv2, iv_after);

    qxcast_ctx ks;
    qxcast_setkey(key.data(), &ks);
    // 12 is not a multiple of the 8-byte block, so the call returns 0 and changes neither data nor
    // IV.
    Bytes ivc = iv, partial(12, 9);
    EXPECT_EQ(qxcast_crypt(0, &ks, ivc.data(), partial.data(), 12, nullptr, nullptr), 0);
    EXPECT_EQ(partial, Bytes(12, 9));
    EXPECT_EQ(ivc, iv);
}

TEST(CastDifferential, AgainstOpenSslLegacyProvider) {
    OSSL_LIB_CTX* legacy = legacy_libctx();
    if (!legacy) GTEST_SKIP() << "OpenSSL legacy provider not loadable here";
    std::mt19937 rng(2144);
    for (int trial = 0; trial < 150; ++trial) {
        // Key lengths run from 5 to 16, which covers both round counts, and data is 1 to 8 whole
        // blocks.
        const Bytes key = random_bytes(rng, 5 + rng() % 12), iv = random_bytes(rng, 8);
        const Bytes data = random_bytes(rng, 8 * (1 + rng() % 8));
        const Bytes want = openssl_cipher(legacy, "CAST5-CBC", true, key, iv, data);
        ASSERT_EQ(want.size(), data.size()) << "key length " << key.size();
        EXPECT_EQ(cast_cbc(key, 0, iv, data), want) << "key length " << key.size();
        EXPECT_EQ(cast_cbc(key, 1, iv, want), data);
    }
}
