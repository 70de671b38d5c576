#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxenc/qxdes.h"
#include "lib/qxcrypto/qxenc/qxrc4.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct RowExpect {
    const char* name;
    int block, key_len, ctx, iv, kij, crypt, ike, esp, fixed, bits;
};

// The table as its users know it, one line per row.
const RowExpect kRows[] = {
    {"3DES", 8, 24, 384, 8, 2, 2, 5, 3, 1, 168},
    {"CAST", 8, 16, 132, 8, -1, -1, 6, 6, 0, 128},
    {"RC4-128", 0, 16, 258, 8, -1, 241, -1, -1, 0, 128},
    {"DES", 8, 8, 128, 8, 1, 1, 1, 2, 1, 56},
    {"DES-IV32", 8, 8, 128, 4, 252, 252, -1, -1, 1, 56},
    {"RC4-40", 0, 5, 258, 8, -1, 240, -1, -1, 0, 40},
    {"RC2-40", 8, 8, 128, 8, 242, 242, -1, -1, 0, 64},
    {"DES-40MK", 8, 5, 128, 8, 250, 250, -1, 249, 0, 40},
    {"CAST-40", 8, 5, 132, 8, -1, -1, -1, 6, 0, 40},
    {"CLEAR", 0, 0, 0, 4, -1, 253, -1, -1, 1, 0},
    {"NULL", 8, 0, 0, 0, -1, -1, -1, 11, 1, 0},
};

}  // namespace

TEST(CryptAlgTable, EveryRowByNameAndNumber) {
    ASSERT_EQ(std::size(kRows), static_cast<size_t>(QXSKIPCRYPT_ROWS));
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row) {
        const RowExpect& e = kRows[row];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(qxskipcrypt_by_name(e.name), row);
        EXPECT_STREQ(qxskipcrypt_name(row), e.name);
        EXPECT_EQ(qxskipcrypt_allowed(row), 1);
        EXPECT_EQ(qxskipcrypt_valid(row, 1), 1);
        EXPECT_EQ(qxskipcrypt_blocksize(row), e.block);
        EXPECT_EQ(qxskipcrypt_is_stream(row), e.block == 0 ? 1 : 0);
        EXPECT_EQ(qxskipcrypt_keylen(row), e.key_len);
        EXPECT_EQ(qxskipcrypt_algs[row].ctx_size, e.ctx);
        EXPECT_EQ(qxskipcrypt_ivlen(row), e.iv);
        EXPECT_EQ(qxskipcrypt_fixed_keylen(row), e.fixed);
        EXPECT_EQ(qxskipcrypt_key_bits(row), e.bits);
        EXPECT_EQ(qxskipcrypt_code(row, 1) & 0xff, e.kij & 0xff);
        EXPECT_EQ(qxskipcrypt_code(row, 0) & 0xff, e.crypt & 0xff);
        EXPECT_EQ(qxskipcrypt_has_kij(row), e.kij != -1 ? 1 : 0);
        EXPECT_EQ(qxskipcrypt_has_crypt(row), e.crypt != -1 ? 1 : 0);
        if (e.kij != -1) {
            EXPECT_EQ(qxskipcrypt_by_id(e.kij, 1), row);
            EXPECT_EQ(qxskipcrypt_by_id(e.kij | 0x300, 1), row);  // only the low byte counts
        }
        if (e.crypt != -1) {
                EXPECT_EQ(qxskipcrypt_by_id(e.crypt, 0), row);
        }
        EXPECT_EQ(qxskipcrypt_param(row, 1), e.ike);
        EXPECT_EQ(qxskipcrypt_param(row, 3), e.esp);
        EXPECT_EQ(qxskipcrypt_param(row, 0), e.esp);
        if (e.ike != -1) {
            EXPECT_EQ(qxskipcrypt_by_ike_id(e.ike, 1), row);
        }
        if (e.esp != -1) {
            EXPECT_EQ(qxskipcrypt_find(e.esp, e.bits), row);
            // "CAST-40" shares ESP number 6 with "CAST": by number alone the first.
            EXPECT_EQ(qxskipcrypt_by_ike_id(e.esp, 3), e.esp == 6 ? 1 : row);
        }
        EXPECT_EQ(qxskipcrypt_has_ike_id(row), e.esp >= 1 ? 1 : 0);
    }

    // Names are exact and case-sensitive.
    EXPECT_EQ(qxskipcrypt_by_name("des"), -1);
    EXPECT_EQ(qxskipcrypt_by_name(""), -1);
    EXPECT_EQ(qxskipcrypt_by_name(nullptr), -1);
    EXPECT_EQ(qxskipcrypt_by_name("AES"), -1);

    // Numbers nobody has.
    EXPECT_EQ(qxskipcrypt_by_id(0x1fd, 0), 9);  // low byte 253: "CLEAR"
    EXPECT_EQ(qxskipcrypt_by_id(0xff, 1), -1);
    EXPECT_EQ(qxskipcrypt_by_id(0xff, 0), -1);
    EXPECT_EQ(qxskipcrypt_by_id(0, 0), -1);
    EXPECT_EQ(qxskipcrypt_by_ike_id(-1, 1), -1);  // a stored "none" never matches
    EXPECT_EQ(qxskipcrypt_by_ike_id(-1, 3), -1);
    EXPECT_EQ(qxskipcrypt_find(-1, 128), -1);
    EXPECT_EQ(qxskipcrypt_by_ike_id(12, 3), -1);
    EXPECT_EQ(qxskipcrypt_by_ike_id(7, 1), -1);
    EXPECT_EQ(qxskipcrypt_find(6, 40), 8);
    EXPECT_EQ(qxskipcrypt_find(6, 128), 1);
    EXPECT_EQ(qxskipcrypt_find(249, 40), 7);
    EXPECT_EQ(qxskipcrypt_find(6, 64), -1);
    EXPECT_EQ(qxskipcrypt_find(3, 192), -1);

    // The strongest usable row is "3DES" for both columns and both flags.
    for (int allow_stream = 0; allow_stream <= 1; ++allow_stream)
        for (int kij = 0; kij <= 1; ++kij) EXPECT_EQ(qxskipcrypt_strongest(allow_stream, kij), 0);
}

TEST(CryptAlgTable, TerminatorAndRowsOutside) {
    // Row 11 reads as zeros; rows past it and negative rows are refused
    // without leaving the table.
    EXPECT_EQ(qxskipcrypt_name(11), nullptr);
    EXPECT_EQ(qxskipcrypt_blocksize(11), 0);
    EXPECT_EQ(qxskipcrypt_ivlen(11), 0);
    EXPECT_EQ(qxskipcrypt_is_stream(11), 1);
    EXPECT_EQ(qxskipcrypt_key_bits(11), -1);
    EXPECT_EQ(qxskipcrypt_allowed(11), 0);
    EXPECT_EQ(qxskipcrypt_has_ike_id(11), 0);
    for (int row : {12, 100, 1 << 20, -2}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(qxskipcrypt_blocksize(row), -1);
        EXPECT_EQ(qxskipcrypt_ivlen(row), -1);
        EXPECT_EQ(qxskipcrypt_is_stream(row), -1);
        EXPECT_EQ(qxskipcrypt_allowed(row), 0);
        EXPECT_EQ(qxskipcrypt_valid(row, 0), 0);
        EXPECT_EQ(qxskipcrypt_key_bits(row), -1);
        EXPECT_EQ(qxskipcrypt_name(row), nullptr);
        EXPECT_EQ(qxskipcrypt_keylen(row), 0);
        EXPECT_EQ(qxskipcrypt_fixed_keylen(row), 0);
        EXPECT_EQ(qxskipcrypt_has_kij(row), 0);
        EXPECT_EQ(qxskipcrypt_has_crypt(row), 0);
        EXPECT_EQ(qxskipcrypt_has_ike_id(row), 0);
        uint8_t key[24] = {}, ctx[384] = {}, iv[8] = {}, data[8] = {1, 2, 3};
        EXPECT_EQ(qxskipcrypt_crypt(row, ctx, 0, iv, data, 8, nullptr, nullptr), 0);
        qxskipcrypt_setkey(key, row, ctx);
        EXPECT_EQ(qxskipcrypt_weak_key(key, row), 0);
        EXPECT_EQ(data[0], 1);
    }
    EXPECT_EQ(qxskipcrypt_code(-1, 1), -1);
    EXPECT_EQ(qxskipcrypt_code(-7, 0), -7);
    EXPECT_EQ(qxskipcrypt_code(12, 0) & 0xff, 0xff);
    EXPECT_EQ(qxskipcrypt_param(-3, 1), -3);
    EXPECT_EQ(qxskipcrypt_param(12, 1), -1);
}

TEST(CryptAlgTable, Trailers) {
    const qxskipcrypt_alg& block = qxskipcrypt_algs[0];
    struct {
        int length, pad;
    } pads[] = {{0, 6}, {1, 5}, {6, 0}, {7, 7}, {8, 6}, {15, 7}, {22, 0}};
    for (auto p : pads) {
        EXPECT_EQ(block.pad_len(p.length), p.pad) << p.length;
        EXPECT_EQ((p.length + p.pad + 2) % 8, 0) << p.length;
    }
    uint8_t buf[16];
    std::memset(buf, 0xaa, sizeof buf);
    block.pad_fill(buf, 3, 0x32);
    const uint8_t want[] = {0, 0, 0, 3, 0x32, 0xaa};
    EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));
    int next = 0;
    EXPECT_EQ(block.trailer_read(buf + 3, &next), 3);
    EXPECT_EQ(next, 0x32);

    const qxskipcrypt_alg& stream = qxskipcrypt_algs[9];
    EXPECT_EQ(stream.pad_len(0), -1);
    EXPECT_EQ(stream.pad_len(13), -1);
    std::memset(buf, 0xaa, sizeof buf);
    stream.pad_fill(buf, -1, 0x11);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[1], 0xaa);
    const uint8_t trailer[] = {0x00, 0x06};
    EXPECT_EQ(stream.trailer_read(trailer, &next) & 0xff, 0xff);
    EXPECT_EQ(next, 6);
    // Every row carries the trailer set that matches its block size.
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row)
        EXPECT_EQ(qxskipcrypt_algs[row].pad_len(0), qxskipcrypt_algs[row].block_size ? 6 : -1) << row;
}

TEST(CryptAlgTable, CryptThroughRows) {
    std::mt19937 rng(4101);
    // "3DES" through the table against OpenSSL's default provider, and the
    // chain continuing across calls through the IV buffer.
    const Bytes key = random_bytes(rng, 24), iv0 = random_bytes(rng, 8), plain = random_bytes(rng, 32);
    alignas(8) uint8_t ctx[384];
    const int row = qxskipcrypt_by_name("3DES");
    qxskipcrypt_setkey(key.data(), row, ctx);
    Bytes data = plain, iv = iv0;
    EXPECT_EQ(qxskipcrypt_crypt(row, ctx, 0, iv.data(), data.data(), 16, nullptr, nullptr), 1);
    EXPECT_EQ(qxskipcrypt_crypt(row, ctx, 0, iv.data(), data.data() + 16, 16, nullptr, nullptr), 1);
    EXPECT_EQ(data, openssl_cipher(nullptr, "DES-EDE3-CBC", true, key, iv0, plain));
    EXPECT_EQ(iv, Bytes(data.end() - 8, data.end()));
    iv = iv0;
    EXPECT_EQ(qxskipcrypt_crypt(row, ctx, 1, iv.data(), data.data(), 32, nullptr, nullptr), 1);
    EXPECT_EQ(data, plain);

    // "DES": two 16-byte calls equal one 32-byte call.
    const int des = qxskipcrypt_by_name("DES");
    const Bytes dkey = random_bytes(rng, 8);
    qxskipcrypt_setkey(dkey.data(), des, ctx);
    Bytes one = plain, two = plain, iv1 = iv0, iv2 = iv0;
    qxskipcrypt_crypt(des, ctx, 0, iv1.data(), one.data(), 32, nullptr, nullptr);
    qxskipcrypt_crypt(des, ctx, 0, iv2.data(), two.data(), 16, nullptr, nullptr);
    qxskipcrypt_crypt(des, ctx, 0, iv2.data(), two.data() + 16, 16, nullptr, nullptr);
    EXPECT_EQ(one, two);
    EXPECT_EQ(iv1, iv2);
    EXPECT_NE(one, plain);

    // A length that is not whole blocks is refused through the table as a
    // failure, the data and IV left as they were.
    for (const char* name : {"3DES", "DES", "CAST", "RC2-40"}) {
        const int r = qxskipcrypt_by_name(name);
        alignas(8) uint8_t c[384];
        const Bytes k = random_bytes(rng, 24);
        qxskipcrypt_setkey(k.data(), r, c);
        Bytes d = plain, v = iv0;
        EXPECT_EQ(qxskipcrypt_crypt(r, c, 0, v.data(), d.data(), 13, nullptr, nullptr), 0) << name;
        EXPECT_EQ(d, plain) << name;
        EXPECT_EQ(v, iv0) << name;
    }

    // The RC4 rows encrypt with the keystream of their key, running on across
    // calls and leaving the IV alone; only "CLEAR" and "NULL" leave the data.
    for (const char* name : {"RC4-128", "RC4-40", "CLEAR", "NULL"}) {
        const int r = qxskipcrypt_by_name(name);
        const bool rc4 = name[0] == 'R';
        Bytes k = random_bytes(rng, 16), d = plain, v = iv0;
        alignas(8) uint8_t c[384];
        qxskipcrypt_setkey(k.data(), r, c);
        EXPECT_EQ(qxskipcrypt_crypt(r, c, 0, v.data(), d.data(), 13, nullptr, nullptr), 1) << name;
        EXPECT_EQ(qxskipcrypt_crypt(r, c, 0, v.data(), d.data() + 13, 19, nullptr, nullptr), 1) << name;
        EXPECT_EQ(v, iv0) << name;
        if (!rc4) {
            EXPECT_EQ(d, plain) << name;
            continue;
        }
        qxrc4_ctx fresh;
        qxrc4_setkey(k.data(), qxskipcrypt_keylen(r), &fresh);
        Bytes want = plain;
        qxrc4_crypt(want.data(), want.size(), &fresh);
        EXPECT_EQ(d, want) << name;
        EXPECT_EQ(qxskipcrypt_crypt(r, c, 0, v.data(), d.data(), -1, nullptr, nullptr), 0) << name;
        EXPECT_EQ(d, want) << name;
    }

    // Weak keys through the rows that test them.
    const uint8_t weak[24] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    EXPECT_EQ(qxskipcrypt_weak_key(weak, des), 1);
    EXPECT_EQ(qxskipcrypt_weak_key(weak, row), 1);
    EXPECT_EQ(qxskipcrypt_weak_key(weak, qxskipcrypt_by_name("CAST")), 0);
    EXPECT_EQ(qxskipcrypt_weak_key(dkey.data(), des), qxdes_weak_key(dkey.data()));
}
