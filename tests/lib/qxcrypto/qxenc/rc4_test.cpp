#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lib/qxcrypto/qxenc/qxrc4.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes keystream(const Bytes& key, size_t n) {
    qxrc4_ctx ks;
    EXPECT_EQ(qxrc4_setkey(key.data(), static_cast<int>(key.size()), &ks), static_cast<int>(key.size()));
    Bytes out(n, 0);
    qxrc4_crypt(out.data(), out.size(), &ks);
    return out;
}

}  // namespace

TEST(Rc4KnownAnswers, VectorFile) {
    OSSL_LIB_CTX* legacy = legacy_libctx();
    for (const auto& v : read_vector_file(QX_TEST_DATA_DIR "/rc4/rc4.vec")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.hex("key"), want = v.hex("stream");
        const size_t offset = static_cast<size_t>(v.number("offset"));
        const Bytes ks = keystream(key, offset + want.size());
        EXPECT_EQ(Bytes(ks.begin() + static_cast<long>(offset), ks.end()), want);
        if (legacy) {
            const Bytes ossl = openssl_cipher(legacy, "RC4", true, key, {}, Bytes(offset + want.size(), 0));
            EXPECT_EQ(ossl, ks);
        }
    }
}

TEST(Rc4Stream, ContinuesAcrossCallsAndTableKeyForms) {
    const Bytes key = vector_hex("0102030405060708090a0b0c0d0e0f10");
    qxrc4_ctx a, b;
    EXPECT_EQ(qxrc4_128_setkey(key.data(), &a), 16);
    std::memcpy(&b, &a, sizeof a);
    EXPECT_EQ(a.i, 0);
    EXPECT_EQ(a.j, 0);
    Bytes once(20, 0x42), twice(20, 0x42);
    qxrc4_crypt(once.data(), 20, &a);
    qxrc4_crypt(twice.data(), 10, &b);
    qxrc4_crypt(twice.data() + 10, 10, &b);
    EXPECT_EQ(once, twice);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    EXPECT_EQ(qxrc4_40_setkey(key.data(), &a), 5);
    Bytes data(16, 0);
    qxrc4_crypt(data.data(), data.size(), &a);
    EXPECT_EQ(data, vector_hex("b2396305f03dc027ccc3524a0a1118a8"));

    std::memset(&a, 0x11, sizeof a);
    EXPECT_EQ(qxrc4_setkey(key.data(), 0, &a), -1);
    EXPECT_EQ(a.i, 0x11);
}

// Longer than the 16-bit counter of older code: the whole buffer is handled.
TEST(Rc4Stream, BuffersBeyond32767Bytes) {
    const Bytes key = vector_hex("0102030405");
    const Bytes ks = keystream(key, 40000);
    qxrc4_ctx c;
    qxrc4_setkey(key.data(), 5, &c);
    Bytes data(40000, 0);
    qxrc4_crypt(data.data(), 32767, &c);
    qxrc4_crypt(data.data() + 32767, 40000 - 32767, &c);
    EXPECT_EQ(data, ks);
    EXPECT_NE(Bytes(ks.begin() + 32767, ks.end()), Bytes(40000 - 32767, 0));
}

// Random keys and lengths against OpenSSL, the stream cut into random calls
// on both sides of the length where the routine changes its working form.
TEST(Rc4Differential, AgainstOpenSslLegacyProvider) {
    OSSL_LIB_CTX* legacy = legacy_libctx();
    if (!legacy) GTEST_SKIP() << "OpenSSL legacy provider not loadable here";
    std::mt19937 rng(6229);
    for (int trial = 0; trial < 60; ++trial) {
        const Bytes key = random_bytes(rng, 1 + rng() % 32);
        const Bytes plain = random_bytes(rng, rng() % 3000);
        const Bytes want = openssl_cipher(legacy, "RC4", true, key, {}, plain);
        ASSERT_EQ(want.size(), plain.size());
        qxrc4_ctx ks;
        qxrc4_setkey(key.data(), static_cast<int>(key.size()), &ks);
        Bytes data = plain;
        for (size_t off = 0; off < data.size();) {
            size_t n = std::min<size_t>(data.size() - off, rng() % 2 ? rng() % 16 : rng() % 700);
            qxrc4_crypt(data.data() + off, n, &ks);
            off += n;
        }
        EXPECT_EQ(data, want) << key.size() << "-byte key, " << plain.size() << " bytes";
    }
}
