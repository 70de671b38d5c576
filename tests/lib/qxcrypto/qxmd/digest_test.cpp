#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "lib/qxcrypto/qxmd/qxmdbit.h"
#include "lib/qxcrypto/qxmd/qxsha1.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes state_bytes(const uint32_t* words) {
    Bytes out;
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(words[i] >> (8 * b)));
    return out;
}

// The bit-count interface over a whole message: 512-bit blocks, then the
// rest (a count of 0 when the length is a multiple of 64).
Bytes bit_interface(const Bytes& msg, bool md4) {
    MDstruct md;
    md_init(&md);
    size_t off = 0;
    for (;; off += 64) {
        size_t n = msg.size() - off < 64 ? msg.size() - off : 64;
        uint8_t block[64] = {};
        if (n > 0) std::memcpy(block, msg.data() + off, n);
        unsigned count = static_cast<unsigned>(8 * n);
        if (md4) MD4_MDupdate(&md, block, count);
        else MDupdate(&md, block, count);
        if (n < 64) break;
    }
    EXPECT_EQ(md.done, 1);
    return state_bytes(md.buffer);
}

Bytes md5_bytes(const Bytes& msg, size_t split) {
    qxmd5_ctx ctx;
    qxmd5_init(&ctx);
    qxmd5_update(&ctx, msg.data(), split);
    qxmd5_update(&ctx, msg.data() + split, msg.size() - split);
    uint8_t out[16];
    qxmd5_final(out, &ctx);
    return Bytes(out, out + 16);
}

Bytes sha1_bytes(const Bytes& msg, size_t split) {
    qxsha1_ctx ctx;
    qxsha1_init(&ctx);
    qxsha1_update(&ctx, msg.data(), split);
    qxsha1_update(&ctx, msg.data() + split, msg.size() - split);
    uint8_t out[20];
    qxsha1_final(&ctx, out);
    Bytes zero(sizeof ctx, 0);
    EXPECT_EQ(std::memcmp(&ctx, zero.data(), sizeof ctx), 0);  // cleared after use
    return Bytes(out, out + 20);
}

}  // namespace

TEST(DigestKnownAnswers, VectorFiles) {
    OSSL_LIB_CTX* legacy = legacy_libctx();
    for (const char* family : {"md4", "md5", "sha1"}) {
        const std::string name = family;
        for (const auto& v : read_vector_file(std::string(QX_TEST_DATA_DIR "/digest/") + family + ".vec")) {
            SCOPED_TRACE(name + " " + v.where());
            Bytes msg;
            const long repeat = v.has("repeat") ? v.number("repeat") : 1;
            for (long i = 0; i < repeat; ++i) {
                const std::string& t = v.text("text");
                msg.insert(msg.end(), t.begin(), t.end());
            }
            const Bytes want = v.hex("digest");
            const size_t split = msg.size() / 3;
            if (name == "md4") {
                EXPECT_EQ(bit_interface(msg, true), want);
                if (legacy) {
                    EXPECT_EQ(openssl_digest(legacy, "MD4", msg), want);
                }
            } else if (name == "md5") {
                EXPECT_EQ(bit_interface(msg, false), want);
                EXPECT_EQ(md5_bytes(msg, split), want);
                uint8_t out[16];
                EXPECT_EQ(qxmd_method_digest(nullptr, msg.data() + split, msg.size() - 2 * split, msg.data(), split,
                                             msg.data() + msg.size() - split, split, out),
                          16);
                EXPECT_EQ(Bytes(out, out + 16), want);
                EXPECT_EQ(openssl_digest(nullptr, "MD5", msg), want);
            } else {
                EXPECT_EQ(sha1_bytes(msg, split), want);
                uint8_t out[20];
                qxsha1_digest(msg.data(), msg.size(), out);
                EXPECT_EQ(Bytes(out, out + 20), want);
                EXPECT_EQ(openssl_digest(nullptr, "SHA1", msg), want);
            }
        }
    }
}

// Every length across the padding boundaries, split at every third byte.
TEST(DigestDifferential, AgainstOpenSslEveryLengthTo200) {
    std::mt19937 rng(1321);
    OSSL_LIB_CTX* legacy = legacy_libctx();
    for (size_t len = 0; len <= 200; ++len) {
        SCOPED_TRACE(len);
        const Bytes msg = random_bytes(rng, len);
        const size_t split = rng() % (len + 1);
        EXPECT_EQ(md5_bytes(msg, split), openssl_digest(nullptr, "MD5", msg));
        EXPECT_EQ(sha1_bytes(msg, split), openssl_digest(nullptr, "SHA1", msg));
        EXPECT_EQ(bit_interface(msg, false), openssl_digest(nullptr, "MD5", msg));
        if (legacy) {
            EXPECT_EQ(bit_interface(msg, true), openssl_digest(legacy, "MD4", msg));
        }
    }
}

// Both compression forms (the processor's SHA instructions where present)
// agree on random runs of blocks, from any starting state.
TEST(Sha1Compression, PortableAndProcessorFormsAgree) {
    std::mt19937 rng(1801);
    uint32_t probe[5] = {};
    const uint8_t zero_block[64] = {};
    if (!qxsha1_blocks_native(probe, zero_block, 1)) GTEST_SKIP() << "no SHA instructions on this processor";
    for (int trial = 0; trial < 50; ++trial) {
        const size_t blocks = rng() % 40;
        const Bytes data = random_bytes(rng, 64 * blocks);
        uint32_t a[5], b[5];
        for (int i = 0; i < 5; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
        qxsha1_blocks_portable(a, data.data(), blocks);
        ASSERT_TRUE(qxsha1_blocks_native(b, data.data(), blocks));
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << blocks << " blocks";
    }
}

TEST(Sha1Pad, RepeatsTheWaitingBytesBeforeThePadding) {
    std::mt19937 rng(4);
    for (size_t key_len : {20u, 55u, 56u, 60u, 64u, 84u}) {
        SCOPED_TRACE(key_len);
        const Bytes key = random_bytes(rng, key_len), data = random_bytes(rng, 33);
        qxsha1_ctx* ctx = qxsha1_start();
        qxsha1_update(ctx, key.data(), key.size());
        qxsha1_pad(ctx);
        qxsha1_update(ctx, data.data(), data.size());
        uint8_t got[20];
        qxsha1_final(ctx, got);

        // The same stream written out: key, the waiting bytes again, 0x80,
        // zeros, and the bit count of everything fed when the count is put.
        const size_t n = key_len % 64;
        Bytes stream = key;
        Bytes block(key.end() - static_cast<long>(n), key.end());
        block.push_back(0x80);
        if (n >= 56) {
            block.resize(64, 0);
            stream.insert(stream.end(), block.begin(), block.end());
            block.assign(56, 0);
        }
        block.resize(56, 0);
        const uint64_t bits = 8 * uint64_t{stream.size()};
        for (int i = 7; i >= 0; --i) block.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        stream.insert(stream.end(), block.begin(), block.end());
        stream.insert(stream.end(), data.begin(), data.end());
        EXPECT_EQ(Bytes(got, got + 20), openssl_digest(nullptr, "SHA1", stream));
        if (key_len == 20) {
            EXPECT_EQ(stream.size(), 20u + 64u + 33u);
        }
    }
}

TEST(Md5Pad, FeedsTheStandardPaddingWithoutFinishing) {
    std::mt19937 rng(5);
    for (size_t key_len : {16u, 55u, 56u, 64u}) {
        SCOPED_TRACE(key_len);
        const Bytes key = random_bytes(rng, key_len), data = random_bytes(rng, 10);
        qxmd5_ctx* ctx = qxmd5_start();
        qxmd5_update(ctx, key.data(), key.size());
        qxmd5_pad(ctx);
        qxmd5_update(ctx, data.data(), data.size());
        uint8_t got[16];
        qxmd5_final(got, ctx);

        Bytes stream = key;
        stream.push_back(0x80);
        while (stream.size() % 64 != 56) stream.push_back(0);
        const uint64_t bits = 8 * uint64_t{key_len};
        for (int i = 0; i < 8; ++i) stream.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        stream.insert(stream.end(), data.begin(), data.end());
        EXPECT_EQ(Bytes(got, got + 16), openssl_digest(nullptr, "MD5", stream));
    }
}

TEST(MdBitInterface, MisuseIsReportedAndChangesNothing) {
    for (bool md4 : {false, true}) {
        SCOPED_TRACE(md4 ? "MD4" : "MD5");
        auto update = [md4](MDstruct* md, const uint8_t* b, unsigned c) {
            if (md4) MD4_MDupdate(md, b, c);
            else MDupdate(md, b, c);
        };
        uint8_t block[64] = {0x61};
        MDstruct md;
        md_init(&md);
        MDstruct fresh = md;

        testing::internal::CaptureStdout();
        update(&md, block, 513);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nError: MDupdate called with illegal count value 513.");
        EXPECT_EQ(std::memcmp(&md, &fresh, sizeof md), 0);

        update(&md, block, 0);  // the empty message
        EXPECT_EQ(md.done, 1);
        EXPECT_EQ(state_bytes(md.buffer), md4 ? vector_hex("31d6cfe0d16ae931b73c59d7e0c089c0")
                                              : vector_hex("d41d8cd98f00b204e9800998ecf8427e"));
        MDstruct finished = md;
        testing::internal::CaptureStdout();
        update(&md, block, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        update(&md, block, 8);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nError: MDupdate MD already done.");
        EXPECT_EQ(std::memcmp(&md, &finished, sizeof md), 0);
    }
}

// A final count that is not a whole number of bytes digests only the top
// bits of the last byte, followed by the 1 bit and the bit count.
TEST(MdBitInterface, PartialLastByte) {
    for (unsigned count : {5u, 447u, 449u}) {
        SCOPED_TRACE(count);
        uint8_t block[64];
        for (int i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(0xa5 + 7 * i);
        MDstruct md;
        md_init(&md);
        MDupdate(&md, block, count);

        // The padded message built by hand and compressed directly.
        uint8_t padded[128] = {};
        const unsigned whole = count / 8, bits = count % 8;
        std::memcpy(padded, block, whole);
        padded[whole] = static_cast<uint8_t>((block[whole] & (0xff00 >> bits)) | (0x80 >> bits));
        const size_t total = count > 447 ? 128 : 64;
        for (int i = 0; i < 8; ++i) padded[total - 8 + i] = static_cast<uint8_t>(uint64_t{count} >> (8 * i));
        uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        qxmd5_transform(state, padded);
        if (total == 128) qxmd5_transform(state, padded + 64);
        EXPECT_EQ(state_bytes(md.buffer), state_bytes(state));

        // Bits below the count do not matter.
        uint8_t other[64];
        std::memcpy(other, block, 64);
        other[whole] ^= static_cast<uint8_t>(0xff >> bits);
        MDstruct md2;
        md_init(&md2);
        MDupdate(&md2, other, count);
        EXPECT_EQ(std::memcmp(md.buffer, md2.buffer, sizeof md.buffer), 0);
    }
}

TEST(DigestStaticContexts, EachThreadHasItsOwn) {
    qxsha1_ctx* mine = qxsha1_start();
    qxsha1_update(mine, reinterpret_cast<const uint8_t*>("ab"), 2);
    std::thread other([] {
        uint8_t out[20];
        qxsha1_digest(reinterpret_cast<const uint8_t*>("xyz"), 3, out);
        qxmd5_start();
    });
    other.join();
    qxsha1_update(mine, reinterpret_cast<const uint8_t*>("c"), 1);
    uint8_t out[20];
    qxsha1_final(mine, out);
    EXPECT_EQ(Bytes(out, out + 20), vector_hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}
