#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "lib/qxcrypto/qxenc/qxrc2.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rc2_cbc(const void* ctx, int direction, Bytes iv, Bytes data, Bytes* iv_after = nullptr) {
    Bytes area(sizeof(qxrc2_ctx) + 1);
    std::memcpy(area.data() + 1, ctx, sizeof(qxrc2_ctx));  // any alignment will do
    EXPECT_EQ(qxskip_rc2(direction, area.data() + 1, iv.data(), data.data(), static_cast<int>(data.size()), nullptr, nullptr), 1);
    if (iv_after) *iv_after = iv;
    return data;
}

qxrc2_ctx expanded(const Bytes& key, int bits) {
    qxrc2_ctx ks;
    EXPECT_EQ(qxrc2_expand(&ks, key.data(), static_cast<int>(key.size()), bits), 128);
    return ks;
}

}  // namespace

TEST(Rc2KnownAnswers, VectorFile) {
    OSSL_LIB_CTX* legacy = legacy_libctx();
    const Bytes zero_iv(8, 0);
    for (const auto& v : read_vector_file(QX_TEST_DATA_DIR "/rc2/rc2.vec")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.hex("key"), in = v.hex("in"), out = v.hex("out");
        const int bits = static_cast<int>(v.number("bits"));
        qxrc2_ctx ks = expanded(key, bits);
        EXPECT_EQ(rc2_cbc(&ks, 0, zero_iv, in), out);
        EXPECT_EQ(rc2_cbc(&ks, 1, zero_iv, out), in);
        if (legacy) {
            EXPECT_EQ(openssl_cipher(legacy, "RC2-ECB", true, key, {}, in, bits), out);
        }
    }
}

TEST(Rc2KeyForms, FortyBitAndPkcs12) {
    const Bytes key = vector_hex("88bca90e90875a7f");
    qxrc2_ctx a, b;
    EXPECT_EQ(qxrc2_40_setkey(key.data(), &a), 128);
    b = expanded(key, 40);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // 40 effective bits change the expansion of the same 8 bytes.
    b = expanded(key, 64);
    EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(qxrc2_pkcs12_setkey(key.data(), &a, 5), 128);
    b = expanded(Bytes(key.begin(), key.begin() + 5), 40);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // Effective bits 0 means 1024.
    a = expanded(key, 0);
    b = expanded(key, 1024);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    std::memset(&a, 0x55, sizeof a);
    EXPECT_EQ(qxrc2_expand(&a, key.data(), 0, 64), -1);
    EXPECT_EQ(qxrc2_expand(&a, key.data(), 129, 64), -1);
    EXPECT_EQ(qxrc2_expand(&a, key.data(), 8, 1025), -1);
    EXPECT_EQ(a.word[0], 0x5555);
}

TEST(Rc2Cbc, ChainsAndRefusesPartialBlocks) {
    std::mt19937 rng(2268);
    const Bytes key = random_bytes(rng, 8), iv = random_bytes(rng, 8), data = random_bytes(rng, 32);
    qxrc2_ctx ks = expanded(key, 40);
    Bytes iv_after, iv_mid;
    const Bytes whole = rc2_cbc(&ks, 0, iv, data, &iv_after);
    EXPECT_EQ(iv_after, Bytes(whole.end() - 8, whole.end()));
    Bytes first = rc2_cbc(&ks, 0, iv, Bytes(data.begin(), data.begin() + 8), &iv_mid);
    Bytes rest = rc2_cbc(&ks, 0, iv_mid, Bytes(data.begin() + 8, data.end()));
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, whole);
    EXPECT_EQ(rc2_cbc(&ks, 1, iv, whole, &iv_mid), data);
    EXPECT_EQ(iv_mid, iv_after);

    Bytes ivc = iv, partial(9, 4);
    EXPECT_EQ(qxskip_rc2(0, &ks, ivc.data(), partial.data(), 9, nullptr, nullptr), 0);
    EXPECT_EQ(partial, Bytes(9, 4));
    EXPECT_EQ(ivc, iv);
}

TEST(Rc2Differential, AgainstOpenSslLegacyProvider) {
    OSSL_LIB_CTX* legacy = legacy_libctx();
    if (!legacy) GTEST_SKIP() << "OpenSSL legacy provider not loadable here";
    std::mt19937 rng(5);
    for (int trial = 0; trial < 100; ++trial) {
        const Bytes key = random_bytes(rng, 1 + rng() % 32), iv = random_bytes(rng, 8);
        const int bits = static_cast<int>(1 + rng() % 256);
        const Bytes data = random_bytes(rng, 8 * (1 + rng() % 6));
        qxrc2_ctx ks = expanded(key, bits);
        const Bytes want = openssl_cipher(legacy, "RC2-CBC", true, key, iv, data, bits);
        ASSERT_EQ(want.size(), data.size());
        EXPECT_EQ(rc2_cbc(&ks, 0, iv, data), want) << key.size() << " bytes, " << bits << " bits";
    }
}

TEST(Rc2Cbc, RefusalIsLoggedOnlyWhenVerbose) {
    char path[] = "/tmp/qxrc2_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(qx_log_open(path, 0), 0);
    qxrc2_ctx ks;
    qxrc2_40_setkey(vector_hex("0011223344556677").data(), &ks);
    uint8_t iv[8] = {}, data[12] = {};
    const int saved = qx_verbose;
    qx_verbose = 0;
    qxskip_rc2(0, &ks, iv, data, 12, nullptr, nullptr);
    qx_verbose = 1;
    qxskip_rc2(0, &ks, iv, data, 4, nullptr, nullptr);
    qx_verbose = saved;
    qx_log_close();
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_EQ(all.find("len is 12"), std::string::npos);
    EXPECT_NE(all.find("qxskip_rc2: error in qxskip_rc2; len is 4"), std::string::npos);
}
