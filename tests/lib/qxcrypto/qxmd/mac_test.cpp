/*
 * Checks the library's MACs and digests against stored vectors, OpenSSL and reference
 * constructions written out here. A MAC is reached along two paths that have to agree: mac_by_name
 * makes one call for the whole buffer, while mac_in_pieces feeds the same bytes through init,
 * update and final. For the keyed MACs the fill helpers build the exact byte string that OpenSSL
 * then hashes, and cbc_des_mac chains the library's own DES block by block. The table tests pin
 * row numbers, names and lengths, since the other tests pass bare row numbers. The last test runs
 * three MACs at once in separate threads.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxenc/qxdes.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"
#include "tests/lib/qxcrypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A null result becomes an empty vector, which is how the tests recognise a refused name. The
// bytes are copied out at once, so one result can be held while the next is computed.
Bytes mac_by_name(const Bytes& data, const Bytes& key, const char* name, int* length = nullptr) {
    int n = -1;
    const uint8_t* r = qxmd_mac(data.data(), data.size(), key.data(), key.size(), name, &n);
    if (length) *length = n;
    return r ? Bytes(r, r + n) : Bytes{};
}

// The same MAC fed through the row operations in uneven pieces.
Bytes mac_in_pieces(int alg, bool hmac, const Bytes& data, const Bytes& key, std::mt19937& rng) {
    qxskipmac_ctx* ctx = hmac ? qxskipmac_hmac_init(alg, key.data(), key.size())
                              : qxskipmac_keyed_init(alg, key.data(), key.size());
    size_t at = 0;
    while (at < data.size()) {
        // Pieces run from 0 to 69 bytes, so empty updates occur as well as pieces that cross a
        // 64-byte block edge. A zero draw leaves the position alone and the loop simply draws
        // again. Empty data skips the loop, and final then follows init directly.
        size_t n = std::min<size_t>(data.size() - at, rng() % 70);
        qxskipmac_update(alg, ctx, data.data() + at, n);
        at += n;
    }
    Bytes out(static_cast<size_t>(qxskipmac_digest_len(alg)));
    // The final step has to match the init that made the context. Both kinds take the key a second
    // time; the keyed MAC needs it because its construction ends with the key after the data.
    if (hmac)
        qxskipmac_hmac_final(alg, out.data(), ctx, key.data(), key.size());
    else
        qxskipmac_keyed_final(alg, out.data(), ctx, key.data(), key.size());
    return out;
}

Bytes openssl_hmac(const char* digest, const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    Bytes out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    // An empty vector may hand out a null pointer, and EVP_MAC_init takes a null key as no key
    // given. Pointing at a real byte with length 0 sets an empty key instead.
    static const uint8_t empty = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) &&
              EVP_MAC_update(ctx, data.data(), data.size()) && EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // Any OpenSSL failure comes back as an empty vector, so callers must rule that out before
    // comparing. Both contexts are released by then, on success and failure alike.
    if (!ok) return {};
    out.resize(n);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The digest's key fill as the keyed MACs define it: for "MD5" the standard
// padding of the key; for "SHA1" a block of the waiting key bytes, 0x80,
// zeros and the big-endian bit count of everything fed by then.
Bytes md5_key_fill(const Bytes& key) {
    // The fill runs until key and fill reach 56 bytes modulo 64, leaving 8 for the bit count. A
    // 20-byte key gets 0x80 and 35 zeros; a 56-byte key has no room left and runs on to 120,
    // giving 128 bytes with the count.
    Bytes fill{0x80};
    while ((key.size() + fill.size()) % 64 != 56) fill.push_back(0);
    uint64_t bits = 8ull * key.size();
    // MD5 stores its bit count with the low byte first, unlike the SHA1 fill below.
    for (int i = 0; i < 8; ++i) fill.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return fill;
}

Bytes sha1_key_fill(const Bytes& key) {
    // Only the bytes of the last unfinished block are repeated. A 70-byte key repeats its last 6,
    // and a 64-byte key repeats none.
    const size_t n = key.size() % 64;
    Bytes fill(key.end() - static_cast<long>(n), key.end());
    fill.push_back(0x80);
    uint64_t fed = key.size();
    // With 56 or more waiting bytes the count no longer fits in the same block. That block is
    // filled to 64, counted as fed, and a second one of zeros carries the count. A 60-byte key
    // thus gives 128 bytes of fill and a count of 8 * (60 + 64) = 992 bits, not 480.
    if (n >= 56) {
        fill.resize(64, 0);
        fed += 64;
        fill.resize(64 + 56, 0);
    } else {
        fill.resize(56, 0);
    }
    for (int i = 7; i >= 0; --i) fill.push_back(static_cast<uint8_t>((8 * fed) >> (8 * i)));
    return fill;
}

// CBC-DES MAC: DES-CBC under a zero IV over the zero-filled data, the last
// chaining block encrypted once more.
Bytes cbc_des_mac(const Bytes& key, Bytes data) {
    // The key schedule reads a full DES key, so callers pass 8 bytes and fill a short key
    // themselves. The data comes by value because it is padded in place. Data that is already a
    // multiple of 8 gains nothing, and empty data leaves the zero chain to be encrypted just once.
    qxdes_ctx ks;
    qxdes_key_schedule(key.data(), &ks);
    while (data.size() % 8) data.push_back(0);
    uint8_t chain[8] = {};
    for (size_t i = 0; i < data.size(); i += 8) {
        for (int j = 0; j < 8; ++j) chain[j] ^= data[i + j];
        qxdes_ecb_encrypt(chain, &ks, chain);
    }
    qxdes_ecb_encrypt(chain, &ks, chain);
    return Bytes(chain, chain + 8);
}

}  // namespace

// The section name of the vector file doubles as the algorithm name. Its first five characters are
// the "HMAC-" prefix, so what follows them is the row name that qxskipmac_by_name expects.
TEST(Hmac, Rfc2202Vectors) {
    std::mt19937 rng(2202);
    for (const auto& v : read_vector_file(QX_TEST_DATA_DIR "/hmac/rfc2202.vec")) {
        SCOPED_TRACE(v.where() + " case " + v.text("case"));
        const Bytes key = v.hex("key");
        const Bytes data = v.has("text") ? Bytes(v.text("text").begin(), v.text("text").end()) : v.hex("data");
        const Bytes want = v.hex("digest");
        int length = 0;
        EXPECT_EQ(mac_by_name(data, key, v.section.c_str(), &length), want);
        EXPECT_EQ(length, static_cast<int>(want.size()));
        // The prefix in any case; the algorithm part exactly.
        std::string lower = "hmac-" + v.section.substr(5);
        EXPECT_EQ(mac_by_name(data, key, lower.c_str()), want);
        const int alg = qxskipmac_by_name(v.section.c_str() + 5);
        // Stop here on an unknown name: mac_in_pieces sizes its output from the row and cannot
        // work with -1.
        ASSERT_GE(alg, 0);
        EXPECT_EQ(mac_in_pieces(alg, true, data, key, rng), want);
    }
    // The data and key are valid, so an empty result can only come from the name: a lower-case
    // algorithm, none at all, or one without a row.
    EXPECT_TRUE(mac_by_name(Bytes{1}, Bytes{2}, "HMAC-sha1").empty());
    EXPECT_TRUE(mac_by_name(Bytes{1}, Bytes{2}, "HMAC-").empty());
    EXPECT_TRUE(mac_by_name(Bytes{1}, Bytes{2}, "HMAC-SHA256").empty());
    EXPECT_EQ(qxmd_mac(nullptr, 0, nullptr, 0, nullptr, nullptr), nullptr);
}

TEST(Hmac, AgainstOpenSslOnRandomInputs) {
    std::mt19937 rng(2104);
    const struct {
        const char* ours;
        const char* theirs;
    } algs[] = {{"HMAC-MD5", "MD5"}, {"HMAC-SHA1", "SHA1"}};
    // Key lengths around the block size (the 64 and 65-byte edge) and data
    // lengths around block multiples.
    for (size_t key_len : {0, 1, 4, 20, 63, 64, 65, 80, 200})
        for (int round = 0; round < 6; ++round) {
            const Bytes key = random_bytes(rng, key_len);
            // Round 0 forces empty data for each key length; the other rounds draw 0 to 299 bytes.
            const Bytes data = random_bytes(rng, round == 0 ? 0 : rng() % 300);
            for (const auto& a : algs) {
                SCOPED_TRACE(std::string(a.ours) + " key " + std::to_string(key_len) + " data " +
                             std::to_string(data.size()));
                const Bytes want = openssl_hmac(a.theirs, key, data);
                // Both helpers report failure as an empty vector, so without this check two
                // failures would count as a match.
                ASSERT_FALSE(want.empty());
                EXPECT_EQ(mac_by_name(data, key, a.ours), want);
                EXPECT_EQ(mac_in_pieces(qxskipmac_by_name(a.ours + 5), true, data, key, rng), want);
            }
        }
}

// The expected value is the plain digest of key, fill, data and key again. Key lengths 55 and 56
// straddle the point where the bit count moves into another block, and 64 and 70 cover a key that
// fills a whole block or more.
TEST(KeyedMac, KnownAnswersFromTheConstruction) {
    std::mt19937 rng(1828);
    for (size_t key_len : {0, 5, 16, 20, 55, 56, 60, 64, 70})
        for (size_t data_len : {0, 1, 63, 64, 65, 150}) {
            SCOPED_TRACE("key " + std::to_string(key_len) + " data " + std::to_string(data_len));
            const Bytes key = random_bytes(rng, key_len), data = random_bytes(rng, data_len);
            const Bytes md5 = openssl_digest(nullptr, "MD5", cat({key, md5_key_fill(key), data, key}));
            const Bytes sha1 = openssl_digest(nullptr, "SHA1", cat({key, sha1_key_fill(key), data, key}));
            int length = 0;
            EXPECT_EQ(mac_by_name(data, key, "MD5", &length), md5);
            EXPECT_EQ(length, 16);
            EXPECT_EQ(mac_by_name(data, key, "SHA1", &length), sha1);
            EXPECT_EQ(length, 20);
            // Rows 0 and 1 are MD5 and SHA1, and 2 further down is CBC-DES, as the table test
            // pins.
            EXPECT_EQ(mac_in_pieces(0, false, data, key, rng), md5);
            EXPECT_EQ(mac_in_pieces(1, false, data, key, rng), sha1);
        }

    // The 20-byte key case spelt out: key, key, 0x80, 35 zeros, bit count 160.
    const Bytes key = random_bytes(rng, 20), data = random_bytes(rng, 33);
    Bytes prefix = cat({key, key, Bytes{0x80}, Bytes(35, 0), Bytes{0, 0, 0, 0, 0, 0, 0, 160}});
    // Key, key, 0x80, zeros and count make 20 + 20 + 1 + 35 + 8 = 84 bytes, so the data starts 20
    // bytes into a block. This prefix is built without sha1_key_fill and so checks that helper
    // too.
    ASSERT_EQ(prefix.size(), 20u + 64u);
    EXPECT_EQ(mac_by_name(data, key, "SHA1"), openssl_digest(nullptr, "SHA1", cat({prefix, data, key})));

    // "CBC-DES": the MAC of the zero-filled data under the key, no key
    // appended; a short key is taken zero-filled.
    for (size_t data_len : {0, 7, 8, 9, 24, 61}) {
        const Bytes k = random_bytes(rng, 8), d = random_bytes(rng, data_len);
        int length = 0;
        EXPECT_EQ(mac_by_name(d, k, "CBC-DES", &length), cbc_des_mac(k, d)) << data_len;
        EXPECT_EQ(length, 8);
        // Random pieces seldom end on an 8-byte edge, so the row must carry a partial block from
        // one update to the next and zero-fill only at the end.
        EXPECT_EQ(mac_in_pieces(2, false, d, k, rng), cbc_des_mac(k, d)) << data_len;
    }
    const Bytes short_key{1, 2, 3};
    EXPECT_EQ(mac_by_name(data, short_key, "CBC-DES"), cbc_des_mac(Bytes{1, 2, 3, 0, 0, 0, 0, 0}, data));
    // HMAC over the CBC-DES row is defined for any key and never reads past it.
    int length = 0;
    // Only the size is compared here, as there is no reference value for this combination. The
    // keys are shorter and longer than the row's 8-byte block.
    EXPECT_EQ(mac_by_name(data, short_key, "HMAC-CBC-DES", &length).size(), 8u);
    EXPECT_EQ(mac_by_name(data, random_bytes(rng, 21), "HMAC-CBC-DES").size(), 8u);
}

TEST(MacTables, RowsAndLookups) {
    struct {
        // The position in this array is the row number. A -1 under ike or auth means the row has
        // no number of that kind, which is why the reverse lookups below are skipped for it.
        const char* name;
        int digest, key, block, skip, ike, auth;
    } rows[] = {{"MD5", 16, 16, 64, 1, 1, 1}, {"SHA1", 20, 20, 64, 3, 2, 2}, {"CBC-DES", 8, 8, 8, 2, -1, -1}};
    for (int alg = 0; alg < 3; ++alg) {
        const auto& r = rows[alg];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qxskipmac_by_name(r.name), alg);
        EXPECT_STREQ(qxskipmac_name(alg), r.name);
        EXPECT_EQ(qxskipmac_valid(alg), 1);
        EXPECT_EQ(qxskipmac_digest_len(alg), r.digest);
        EXPECT_EQ(qxskipmac_keylen(alg), r.key);
        EXPECT_EQ(qxskipmac_blocksize(alg), r.block);
        EXPECT_EQ(qxskipmac_code(alg) & 0xff, r.skip);
        // Bits above the low byte must not disturb the lookup: 0x103 still finds the row whose
        // code is 3.
        EXPECT_EQ(qxskipmac_by_id(r.skip | 0x100), alg);
        EXPECT_EQ(qxskipmac_param(alg, 1), r.ike);
        EXPECT_EQ(qxskipmac_param(alg, 2), r.auth);
        if (r.ike > 0) {
            EXPECT_EQ(qxskipmac_by_ike_id(r.ike, 1), alg);
        }
        if (r.auth > 0) {
            EXPECT_EQ(qxskipmac_by_ike_id(r.auth, 2), alg);
        }
    }
    EXPECT_EQ(qxskipmac_by_id(0x103), 1);
    EXPECT_EQ(qxskipmac_strongest(), 1);
    EXPECT_EQ(qxskipmac_by_name("sha1"), -1);
    EXPECT_EQ(qxskipmac_by_name(""), -1);
    EXPECT_EQ(qxskipmac_by_name(nullptr), -1);
    EXPECT_EQ(qxskipmac_by_id(4), -1);
    // The CBC-DES row holds -1 for both numbers, so a lookup that merely compared values would
    // find it. Asking for -1 must still fail.
    EXPECT_EQ(qxskipmac_by_ike_id(-1, 1), -1);
    EXPECT_EQ(qxskipmac_by_ike_id(3, 1), -1);
    // These are the values just outside the rows and some far beyond. Key length and parameters
    // answer -1, but digest and block lengths answer 0, so callers cannot test them all the same
    // way.
    for (int alg : {-1, 3, 4, 1000}) {
        SCOPED_TRACE(alg);
        EXPECT_EQ(qxskipmac_valid(alg), 0);
        EXPECT_EQ(qxskipmac_name(alg), nullptr);
        EXPECT_EQ(qxskipmac_keylen(alg), -1);
        EXPECT_EQ(qxskipmac_code(alg) & 0xff, 0xff);
        EXPECT_EQ(qxskipmac_param(alg, 1), -1);
        EXPECT_EQ(qxskipmac_digest_len(alg), 0);
        EXPECT_EQ(qxskipmac_blocksize(alg), 0);
        EXPECT_EQ(qxskipmac_keyed_init(alg, nullptr, 0), nullptr);
        EXPECT_EQ(qxskipmac_hmac_init(alg, nullptr, 0), nullptr);
        EXPECT_EQ(qxskipmac_digest_init(alg), nullptr);
    }

    // Plain digests through the rows.
    const std::string abc = "abc";
    const Bytes b(abc.begin(), abc.end());
    for (int alg : {0, 1}) {
        void* d = qxskipmac_digest_init(alg);
        ASSERT_NE(d, nullptr);
        qxskipmac_digest_update(alg, d, b.data(), b.size());
        Bytes out(static_cast<size_t>(qxskipmac_digest_len(alg)));
        qxskipmac_digest_final(alg, d, out.data());
        EXPECT_EQ(out, openssl_digest(nullptr, alg ? "SHA1" : "MD5", b));
    }
    EXPECT_EQ(qxskipmac_digest_init(2), nullptr);  // a MAC, not a digest: it needs a key
}

TEST(MdMethods, TableAndWholeBufferDigests) {
    // This table is separate from the MAC rows: the empty name is entry 0, MD5 is entry 1 in
    // either case, and SHA1 is not found. Entry 0 has a name but does not count as valid.
    EXPECT_EQ(qxmd_by_name(""), 0);
    EXPECT_EQ(qxmd_by_name("md5"), 1);
    EXPECT_EQ(qxmd_by_name("MD5"), 1);
    EXPECT_EQ(qxmd_by_name("SHA1"), -1);
    EXPECT_EQ(qxmd_valid(0), 0);
    EXPECT_EQ(qxmd_valid(1), 1);
    EXPECT_EQ(qxmd_valid(2), 0);
    EXPECT_STREQ(qxmd_name(0), "");
    EXPECT_STREQ(qxmd_name(1), "MD5");
    EXPECT_EQ(qxmd_name(2), nullptr);
    EXPECT_EQ(qxmd_name(-1), nullptr);
    EXPECT_EQ(qxmd_length(0), 0);
    // The length given here is 32, while the raw MD5 digest computed below takes 16 bytes.
    EXPECT_EQ(qxmd_length(1), 32);
    EXPECT_EQ(qxmd_length(2), -1);

    std::mt19937 rng(1321);
    // MD4 lives in OpenSSL's legacy provider. Where that context is null, the MD4 comparisons are
    // skipped.
    OSSL_LIB_CTX* legacy = legacy_libctx();
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 128, 200}) {
        SCOPED_TRACE(n);
        const Bytes data = random_bytes(rng, n);
        // Gives empty input a real address, since a null data pointer is a separate case that is
        // refused below.
        const uint8_t* p = data.empty() ? reinterpret_cast<const uint8_t*>("") : data.data();
        const uint8_t* md5 = qxmd_md_digest(p, n, 0);
        EXPECT_EQ(Bytes(md5, md5 + 16), openssl_digest(nullptr, "MD5", data));
        Bytes out(20);
        // The two calls number their digests differently. For qxmd_compute 0 is MD4, 1 MD5 and 2
        // SHA1; for qxmd_md_digest 0 is MD5 and 1 MD4.
        EXPECT_EQ(qxmd_compute(p, n, out.data(), 16, 1), 16);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), openssl_digest(nullptr, "MD5", data));
        EXPECT_EQ(qxmd_compute(p, n, out.data(), 20, 2), 20);
        EXPECT_EQ(out, openssl_digest(nullptr, "SHA1", data));
        if (legacy) {
            const uint8_t* md4 = qxmd_md_digest(p, n, 1);
            EXPECT_EQ(Bytes(md4, md4 + 16), openssl_digest(legacy, "MD4", data));
            EXPECT_EQ(qxmd_compute(p, n, out.data(), 16, 0), 16);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), openssl_digest(legacy, "MD4", data));
        }
    }
    // Bad arguments write nothing.
    uint8_t out[20];
    std::memset(out, 0xee, sizeof out);
    const uint8_t data[3] = {1, 2, 3};
    // Each call breaks one argument: a buffer one byte short for SHA1 or MD5, or of size 0, a
    // method outside 0 to 2, then a null input or output. The 0xee fill shows afterwards that
    // nothing was written.
    EXPECT_EQ(qxmd_compute(data, 3, out, 19, 2), -1);
    EXPECT_EQ(qxmd_compute(data, 3, out, 15, 1), -1);
    EXPECT_EQ(qxmd_compute(data, 3, out, 0, 1), -1);
    EXPECT_EQ(qxmd_compute(data, 3, out, 20, 3), -1);
    EXPECT_EQ(qxmd_compute(data, 3, out, 20, -1), -1);
    EXPECT_EQ(qxmd_compute(nullptr, 3, out, 20, 1), -1);
    EXPECT_EQ(qxmd_compute(data, 3, nullptr, 20, 1), -1);
    for (uint8_t b : out) EXPECT_EQ(b, 0xee);
}

// The user interface seals credentials while the engine computes IKE
// MACs: each thread must get its own contexts and results.
TEST(Hmac, ThreadsDoNotShareContexts) {
    std::mt19937 rng(77);
    const Bytes key1 = random_bytes(rng, 30), key2 = random_bytes(rng, 90);
    const Bytes data1 = random_bytes(rng, 500), data2 = random_bytes(rng, 333);
    // The expected values are computed before any thread starts, so interference between threads
    // cannot spoil them.
    const Bytes want1 = openssl_hmac("SHA1", key1, data1), want2 = openssl_hmac("MD5", key2, data2);
    const Bytes want3 = mac_by_name(data2, key1, "SHA1");
    std::atomic<int> bad{0};
    // Workers 0 and 2 use the SHA1 row with the same key at the same time, one as HMAC and one as
    // keyed MAC, so a shared context would mix their states. Each has its own generator, and
    // mismatches go into an atomic counter that is read after the joins.
    auto worker = [&](int which) {
        std::mt19937 r(static_cast<unsigned>(which));
        for (int i = 0; i < 300; ++i) {
            if (which == 0) {
                if (mac_in_pieces(1, true, data1, key1, r) != want1) ++bad;
            } else if (which == 1) {
                if (mac_by_name(data2, key2, "HMAC-MD5") != want2) ++bad;
            } else {
                if (mac_in_pieces(1, false, data2, key1, r) != want3) ++bad;
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1), c(worker, 2);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(bad.load(), 0);
}
