#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "lib/qxcrypto/qxenc/qxdes.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes des_cbc_encrypt(const Bytes& key, Bytes iv, Bytes data, Bytes* iv_after = nullptr) {
    qxdes_ctx ks;
    qxdes_setkey(key.data(), &ks);
    EXPECT_EQ(qxskip_des(0, &ks, iv.data(), data.data(), static_cast<int>(data.size()), nullptr, nullptr), 1);
    if (iv_after) *iv_after = iv;
    return data;
}

Bytes des_cbc_decrypt(const Bytes& key, Bytes iv, Bytes data, Bytes* iv_after = nullptr) {
    qxdes_ctx ks;
    qxdes_setkey(key.data(), &ks);
    EXPECT_EQ(qxskip_des(1, &ks, iv.data(), data.data(), static_cast<int>(data.size()), nullptr, nullptr), 1);
    if (iv_after) *iv_after = iv;
    return data;
}

size_t distinct_round_keys(const uint8_t* key) {
    qxdes_ctx ks;
    qxdes_key_schedule(key, &ks);
    std::set<Bytes> keys;
    for (const auto& rk : ks.round_key) keys.insert(Bytes(rk, rk + 8));
    return keys.size();
}

}  // namespace

TEST(DesKnownAnswers, VectorFile) {
    const Bytes zero_iv(8, 0);
    for (const auto& v : read_vector_file(QX_TEST_DATA_DIR "/des/des.vec")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.hex("key");
        if (v.section == "WEAK") {
            EXPECT_EQ(qxdes_weak_key(key.data()), v.number("weak"));
            // A listed key yields at most four distinct round keys.
            if (v.number("weak")) {
                EXPECT_LE(distinct_round_keys(key.data()), 4u);
            }
            continue;
        }
        const Bytes in = v.hex("in"), out = v.hex("out");
        if (v.section == "DES-ECB") {
            qxdes_ctx ks;
            EXPECT_EQ(qxdes_key_schedule(key.data(), &ks), 128);
            for (size_t off = 0; off < in.size(); off += 8) {
                uint8_t block[8];
                qxdes_ecb_encrypt(in.data() + off, &ks, block);
                EXPECT_EQ(Bytes(block, block + 8), Bytes(out.begin() + off, out.begin() + off + 8));
                // One block of CBC under a zero IV is ECB.
                EXPECT_EQ(des_cbc_decrypt(key, zero_iv, Bytes(block, block + 8)),
                          Bytes(in.begin() + off, in.begin() + off + 8));
            }
        } else if (v.section == "DES-CBC") {
            Bytes iv_after;
            EXPECT_EQ(des_cbc_encrypt(key, v.hex("iv"), in, &iv_after), out);
            EXPECT_EQ(iv_after, Bytes(out.end() - 8, out.end()));
            EXPECT_EQ(des_cbc_decrypt(key, v.hex("iv"), out, &iv_after), in);
            EXPECT_EQ(iv_after, Bytes(out.end() - 8, out.end()));
        } else if (v.section == "3DES-ECB") {
            qx3des_ctx ks;
            EXPECT_EQ(qx3des_setkey(key.data(), &ks), 384);
            Bytes data = in;
            qx3des_ecb(data.data(), static_cast<int>(data.size()), &ks);
            EXPECT_EQ(data, out);
            for (size_t off = 0; off < out.size(); off += 8) {
                Bytes iv(8, 0), block(out.begin() + off, out.begin() + off + 8);
                qx3des_crypt(1, &ks, iv.data(), block.data(), 8, nullptr, nullptr);
                EXPECT_EQ(block, Bytes(in.begin() + off, in.begin() + off + 8));
            }
        } else {
            ADD_FAILURE() << "unknown section";
        }
    }
}

// Triple DES with three equal keys is single DES, so the default provider's
// DES-EDE3 checks both ciphers on random keys, IVs and lengths.
TEST(DesDifferential, AgainstOpenSslTripleDes) {
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 8);
        Bytes data = random_bytes(rng, 8 * (rng() % 9));
        if (trial % 2 == 0) {
            std::memcpy(key.data() + 8, key.data(), 8);
            std::memcpy(key.data() + 16, key.data(), 8);
            Bytes single(key.begin(), key.begin() + 8);
            Bytes want = openssl_cipher(nullptr, "DES-EDE3-CBC", true, key, iv, data);
            ASSERT_EQ(want.size(), data.size());
            EXPECT_EQ(des_cbc_encrypt(single, iv, data), want);
            EXPECT_EQ(des_cbc_decrypt(single, iv, want), data);
        } else {
            qx3des_ctx ks;
            qx3des_setkey(key.data(), &ks);
            Bytes got = data, iv_enc = iv;
            EXPECT_EQ(qx3des_crypt(0, &ks, iv_enc.data(), got.data(), static_cast<int>(got.size()), nullptr, nullptr), 1);
            EXPECT_EQ(got, openssl_cipher(nullptr, "DES-EDE3-CBC", true, key, iv, data));
            Bytes back = got, iv_dec = iv;
            qx3des_crypt(1, &ks, iv_dec.data(), back.data(), static_cast<int>(back.size()), nullptr, nullptr);
            EXPECT_EQ(back, data);
            EXPECT_EQ(iv_enc, iv_dec);
            if (!data.empty()) {
                EXPECT_EQ(iv_enc, Bytes(got.end() - 8, got.end()));
            }
        }
    }
}

TEST(DesWeakKey, ParityBitsIgnoredAndTripleKeyChecksEachThird) {
    uint8_t key[24];
    std::memset(key, 0x01, 8);
    for (int bit = 0; bit < 8; ++bit) {
        key[bit] ^= 1;  // parity bits only
        EXPECT_EQ(qxdes_weak_key(key), 1);
    }
    const Bytes strong = vector_hex("0123456789abcdef");
    for (int third = 0; third < 3; ++third) {
        for (int i = 0; i < 3; ++i) std::memcpy(key + 8 * i, strong.data(), 8);
        EXPECT_EQ(qx3des_weak_key(key), 0);
        std::memset(key + 8 * third, 0xfe, 8);
        EXPECT_EQ(qx3des_weak_key(key), 1) << third;
    }
}

TEST(DesTableRoutine, RefusesPartialBlocksAndIgnoresEmptyData) {
    qxdes_ctx ks;
    qxdes_setkey(vector_hex("0123456789abcdef").data(), &ks);
    Bytes iv(8, 0x5a), data(12, 0x33);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qxskip_des(0, &ks, iv.data(), data.data(), 12, nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "qxskip_des: error in qxskip_des; len is 12\n");
    EXPECT_EQ(data, Bytes(12, 0x33));
    EXPECT_EQ(iv, Bytes(8, 0x5a));

    testing::internal::CaptureStdout();
    EXPECT_EQ(qxskip_des(1, &ks, iv.data(), data.data(), 0, nullptr, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(iv, Bytes(8, 0x5a));
}

TEST(DesTableRoutine, ConsecutiveCallsContinueOneChain) {
    std::mt19937 rng(7);
    const Bytes key = random_bytes(rng, 8), iv0 = random_bytes(rng, 8), data = random_bytes(rng, 32);
    const Bytes whole = des_cbc_encrypt(key, iv0, data);
    Bytes iv = iv0, first(data.begin(), data.begin() + 16), second(data.begin() + 16, data.end());
    qxdes_ctx ks;
    qxdes_setkey(key.data(), &ks);
    qxskip_des(0, &ks, iv.data(), first.data(), 16, nullptr, nullptr);
    qxskip_des(0, &ks, iv.data(), second.data(), 16, nullptr, nullptr);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
    // Decryption in two calls too.
    iv = iv0;
    Bytes a(whole.begin(), whole.begin() + 16), b(whole.begin() + 16, whole.end());
    qxskip_des(1, &ks, iv.data(), a.data(), 16, nullptr, nullptr);
    qxskip_des(1, &ks, iv.data(), b.data(), 16, nullptr, nullptr);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, data);
}

TEST(DesEngine, PartialFinalBlockAndIvModes) {
    std::mt19937 rng(99);
    const Bytes key = random_bytes(rng, 8);
    qxdes_ctx ks;
    qxdes_key_schedule(key.data(), &ks);
    const Bytes iv = vector_hex("a0a1a2a3a4a5a6a7");
    for (int len : {1, 5, 7, 8, 13, 16, 23}) {
        SCOPED_TRACE(len);
        const Bytes plain = random_bytes(rng, static_cast<size_t>(len));
        Bytes data = plain;
        qxdes_cbc_encrypt(data.data(), len, &ks, iv.data(), QXDES_IV8);
        // The tail is XORed with the encryption of the last whole ciphertext
        // block, or of the IV when there is none.
        int whole = len / 8 * 8;
        uint8_t pad[8];
        qxdes_ecb_encrypt(whole ? data.data() + whole - 8 : iv.data(), &ks, pad);
        for (int i = whole; i < len; ++i) EXPECT_EQ(data[i], plain[i] ^ pad[i - whole]);
        // The whole blocks are ordinary CBC.
        Bytes head(plain.begin(), plain.begin() + whole);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + whole), des_cbc_encrypt(key, iv, head));
        qxdes_cbc_decrypt(data.data(), len, &ks, iv.data(), QXDES_IV8);
        EXPECT_EQ(data, plain);
        EXPECT_EQ(iv, vector_hex("a0a1a2a3a4a5a6a7"));  // never written back

        // The six-byte mode takes IV bytes 6 and 7 as zero.
        Bytes six = plain, eight = plain;
        const Bytes iv_zero_tail = vector_hex("a0a1a2a3a4a50000");
        qxdes_cbc_encrypt(six.data(), len, &ks, iv.data(), QXDES_IV6);
        qxdes_cbc_encrypt(eight.data(), len, &ks, iv_zero_tail.data(), QXDES_IV8);
        EXPECT_EQ(six, eight);
        qxdes_cbc_decrypt(six.data(), len, &ks, iv.data(), QXDES_IV6);
        EXPECT_EQ(six, plain);
    }
}

TEST(Des40, KeyIsTheSha1OfTheFiveBytes) {
    const Bytes key5 = vector_hex("0123456789");
    const Bytes digest = openssl_digest(nullptr, "SHA1", key5);
    ASSERT_EQ(digest.size(), 20u);
    qxdes_ctx forty, plain;
    EXPECT_EQ(qxdes40_setkey(key5.data(), &forty), 128);
    qxdes_key_schedule(digest.data(), &plain);
    EXPECT_EQ(std::memcmp(&forty, &plain, sizeof forty), 0);
}

TEST(TripleDes, RefusesPartialBlocksWithoutTouchingTheBuffer) {
    qx3des_ctx ks;
    std::mt19937 rng(3);
    qx3des_setkey(random_bytes(rng, 24).data(), &ks);
    Bytes iv(8, 1), data(13, 2);
    EXPECT_EQ(qx3des_crypt(0, &ks, iv.data(), data.data(), 13, nullptr, nullptr), 0);
    EXPECT_EQ(data, Bytes(13, 2));
    EXPECT_EQ(iv, Bytes(8, 1));
    // The unchained form leaves a partial tail alone.
    qx3des_ecb(data.data(), 13, &ks);
    EXPECT_EQ(Bytes(data.begin() + 8, data.end()), Bytes(5, 2));
    EXPECT_NE(Bytes(data.begin(), data.begin() + 8), Bytes(8, 2));
}
