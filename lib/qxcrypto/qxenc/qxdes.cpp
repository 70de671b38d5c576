// DES (the published FIPS 46 algorithm) and the CBC, partial-block and
// triple-DES modes built on it.
#include "lib/qxcrypto/qxenc/qxdes.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lib/qxcrypto/qxmd/qxsha1.h"

namespace {

// Tables of the standard, bit numbers counted from 1 at the most significant
// bit as the standard writes them.
constexpr std::array<uint8_t, 64> kIp = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// PC-2 applied a round key at a time by table: the 56 bits of C and D in
// eight chunks of seven, each chunk's value giving the bits it puts into the
// eight 6-bit groups. Group g lands in byte kGroupByte[g] of the result, the
// low four bytes the round key's first word, the high four its second (the
// places the round function XORs them into; see feistel).
constexpr uint8_t kGroupByte[8] = {0, 4, 3, 7, 2, 6, 1, 5};

constexpr auto kPc2Chunks = [] {
    std::array<std::array<uint64_t, 128>, 8> t{};
    for (int g = 0; g < 8; ++g)
        for (int b = 0; b < 6; ++b) {
            const int from = kPc2[6 * g + b] - 1;  // 0 the most significant of the 56
            const int chunk = from / 7, bit = 6 - from % 7;
            const uint64_t to = uint64_t{1} << (8 * kGroupByte[g] + 5 - b);
            for (int v = 0; v < 128; ++v)
                if (v >> bit & 1) t[static_cast<size_t>(chunk)][static_cast<size_t>(v)] |= to;
        }
    return t;
}();

constexpr uint8_t kSbox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Every row of every S-box is a permutation of 0..15: a typing slip in the
// table above fails the build.
constexpr bool sboxes_are_permutations() {
    for (const auto& box : kSbox)
        for (const auto& row : box) {
            unsigned seen = 0;
            for (uint8_t v : row) seen |= 1u << v;
            if (seen != 0xffffu) return false;
        }
    return true;
}
static_assert(sboxes_are_permutations());

// Byte-wise lookup tables for the initial and final permutations: the
// permuted block is the OR of one entry per input byte.
using PermTable = std::array<std::array<uint64_t, 256>, 8>;

constexpr PermTable make_perm_table(const std::array<uint8_t, 64>& perm) {
    PermTable t{};
    for (int byte = 0; byte < 8; ++byte)
        for (int v = 0; v < 256; ++v) {
            uint64_t out = 0;
            for (int j = 0; j < 64; ++j) {
                int src = perm[j] - 1;  // input bit, 0 = most significant
                if (src / 8 == byte && (v >> (7 - src % 8)) & 1) out |= uint64_t{1} << (63 - j);
            }
            t[byte][v] = out;
        }
    return t;
}

constexpr std::array<uint8_t, 64> inverse_ip() {
    std::array<uint8_t, 64> inv{};
    for (int j = 0; j < 64; ++j) inv[kIp[j] - 1] = static_cast<uint8_t>(j + 1);
    return inv;
}

constexpr std::array<uint8_t, 64> kFp = inverse_ip();

// S-box output already passed through P, for each box and 6-bit input.
using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable make_sp_table() {
    SpTable t{};
    for (int box = 0; box < 8; ++box)
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 15;
            uint32_t s = uint32_t{kSbox[box][row][col]} << (28 - 4 * box);
            uint32_t p = 0;
            for (int j = 0; j < 32; ++j)
                if ((s >> (32 - kP[j])) & 1) p |= 1u << (31 - j);
            t[box][v] = p;
        }
    return t;
}

// Built at compile time: constant from the first use on, shared safely.
constexpr PermTable kIpTable = make_perm_table(kIp);
constexpr PermTable kFpTable = make_perm_table(kFp);
constexpr SpTable kSp = make_sp_table();

uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void store_be64(uint64_t v, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t permute(const PermTable& t, uint64_t v) {
    uint64_t out = 0;
    for (int byte = 0; byte < 8; ++byte) out |= t[byte][(v >> (56 - 8 * byte)) & 0xff];
    return out;
}

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

uint32_t feistel(uint32_t r, const uint8_t* k) {
    // Group i of the expansion E(r) is the low 6 bits of r rotated left by
    // 4i + 5 (the last group wraps round to bit 1). With x = r rotated by 5,
    // groups 0, 2, 4 and 6 are the low 6 bits of bytes 0, 3, 2 and 1 of x,
    // and groups 1, 3, 5 and 7 likewise of r rotated by 9; the round key is
    // stored in that arrangement, so one XOR keys four groups.
    uint32_t ka, kb;
    std::memcpy(&ka, k, 4);
    std::memcpy(&kb, k + 4, 4);
    const uint32_t u = rotl(r, 5) ^ ka, v = rotl(r, 9) ^ kb;
    return kSp[0][u & 63] | kSp[6][(u >> 8) & 63] | kSp[4][(u >> 16) & 63] | kSp[2][(u >> 24) & 63] |
           kSp[1][v & 63] | kSp[7][(v >> 8) & 63] | kSp[5][(v >> 16) & 63] | kSp[3][(v >> 24) & 63];
}

// The round function of the password hash: where a bit of the 24-bit mask
// is set, the expansion outputs in the two halves trade places.
uint32_t feistel_swapped(uint32_t r, const uint8_t* k, uint32_t swap) {
    uint32_t left = (rotl(r, 5) & 63) << 18 | (rotl(r, 9) & 63) << 12 | (rotl(r, 13) & 63) << 6 | (rotl(r, 17) & 63);
    uint32_t right = (rotl(r, 21) & 63) << 18 | (rotl(r, 25) & 63) << 12 | (rotl(r, 29) & 63) << 6 | (rotl(r, 1) & 63);
    uint32_t t = (left ^ right) & swap;
    left ^= t;
    right ^= t;
    // The round key's groups in the order the expansion gives them out.
    uint32_t ka, kb;
    std::memcpy(&ka, k, 4);
    std::memcpy(&kb, k + 4, 4);
    const uint32_t kl = (ka & 63) << 18 | (kb & 63) << 12 | ((ka >> 24) & 63) << 6 | ((kb >> 24) & 63);
    const uint32_t kr = ((ka >> 16) & 63) << 18 | ((kb >> 16) & 63) << 12 | ((ka >> 8) & 63) << 6 | ((kb >> 8) & 63);
    left ^= kl;
    right ^= kr;
    return kSp[0][(left >> 18) & 63] | kSp[1][(left >> 12) & 63] | kSp[2][(left >> 6) & 63] | kSp[3][left & 63] |
           kSp[4][(right >> 18) & 63] | kSp[5][(right >> 12) & 63] | kSp[6][(right >> 6) & 63] | kSp[7][right & 63];
}

// The 16 rounds on the halves after the initial permutation; the halves
// come back swapped, ready for the final permutation (or the next DES of a
// triple-DES chain, since FP followed by IP is the identity).
void des_rounds(uint32_t& l, uint32_t& r, const qxdes_ctx& ks, bool decrypt) {
    for (int round = 0; round < 16; ++round) {
        const uint8_t* k = ks.round_key[decrypt ? 15 - round : round];
        uint32_t t = l ^ feistel(r, k);
        l = r;
        r = t;
    }
    uint32_t t = l;
    l = r;
    r = t;
}

// Two blocks' rounds side by side: the processor works on both chains of
// dependent rounds at once instead of one after the other.
void des_rounds2(uint32_t& l1, uint32_t& r1, uint32_t& l2, uint32_t& r2, const qxdes_ctx& ks, bool decrypt) {
    for (int round = 0; round < 16; ++round) {
        const uint8_t* k = ks.round_key[decrypt ? 15 - round : round];
        const uint32_t t1 = l1 ^ feistel(r1, k), t2 = l2 ^ feistel(r2, k);
        l1 = r1;
        r1 = t1;
        l2 = r2;
        r2 = t2;
    }
    std::swap(l1, r1);
    std::swap(l2, r2);
}

uint64_t des_block(uint64_t block, const qxdes_ctx& ks, bool decrypt) {
    uint64_t v = permute(kIpTable, block);
    uint32_t l = static_cast<uint32_t>(v >> 32), r = static_cast<uint32_t>(v);
    des_rounds(l, r, ks, decrypt);
    return permute(kFpTable, (uint64_t{l} << 32) | r);
}

uint64_t ede_block(uint64_t block, const qx3des_ctx& ks, bool decrypt) {
    uint64_t v = permute(kIpTable, block);
    uint32_t l = static_cast<uint32_t>(v >> 32), r = static_cast<uint32_t>(v);
    if (!decrypt) {
        des_rounds(l, r, ks.key[0], false);
        des_rounds(l, r, ks.key[1], true);
        des_rounds(l, r, ks.key[2], false);
    } else {
        des_rounds(l, r, ks.key[2], true);
        des_rounds(l, r, ks.key[1], false);
        des_rounds(l, r, ks.key[0], true);
    }
    return permute(kFpTable, (uint64_t{l} << 32) | r);
}

// Two blocks encrypted at once, as ede_block(…, false) each.
void ede_encrypt2(uint64_t& a, uint64_t& b, const qx3des_ctx& ks) {
    const uint64_t va = permute(kIpTable, a), vb = permute(kIpTable, b);
    uint32_t la = static_cast<uint32_t>(va >> 32), ra = static_cast<uint32_t>(va);
    uint32_t lb = static_cast<uint32_t>(vb >> 32), rb = static_cast<uint32_t>(vb);
    des_rounds2(la, ra, lb, rb, ks.key[0], false);
    des_rounds2(la, ra, lb, rb, ks.key[1], true);
    des_rounds2(la, ra, lb, rb, ks.key[2], false);
    a = permute(kFpTable, (uint64_t{la} << 32) | ra);
    b = permute(kFpTable, (uint64_t{lb} << 32) | rb);
}

const qxdes_ctx& des_ctx(const void* ctx) { return *static_cast<const qxdes_ctx*>(ctx); }
const qx3des_ctx& ede_ctx(const void* ctx) { return *static_cast<const qx3des_ctx*>(ctx); }

// The 4 weak, 12 semi-weak and 48 possibly-weak keys (odd parity): exactly the
// keys whose two key-schedule halves each repeat a 4-bit pattern, so that at
// most four distinct round keys occur.
constexpr uint8_t kWeakKeys[64][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0x01, 0x01, 0x1f, 0x1f, 0x01, 0x01, 0x0e, 0x0e},
    {0x01, 0x01, 0xe0, 0xe0, 0x01, 0x01, 0xf1, 0xf1}, {0x01, 0x01, 0xfe, 0xfe, 0x01, 0x01, 0xfe, 0xfe},
    {0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e}, {0x01, 0x1f, 0x1f, 0x01, 0x01, 0x0e, 0x0e, 0x01},
    {0x01, 0x1f, 0xe0, 0xfe, 0x01, 0x0e, 0xf1, 0xfe}, {0x01, 0x1f, 0xfe, 0xe0, 0x01, 0x0e, 0xfe, 0xf1},
    {0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1}, {0x01, 0xe0, 0x1f, 0xfe, 0x01, 0xf1, 0x0e, 0xfe},
    {0x01, 0xe0, 0xe0, 0x01, 0x01, 0xf1, 0xf1, 0x01}, {0x01, 0xe0, 0xfe, 0x1f, 0x01, 0xf1, 0xfe, 0x0e},
    {0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe}, {0x01, 0xfe, 0x1f, 0xe0, 0x01, 0xfe, 0x0e, 0xf1},
    {0x01, 0xfe, 0xe0, 0x1f, 0x01, 0xfe, 0xf1, 0x0e}, {0x01, 0xfe, 0xfe, 0x01, 0x01, 0xfe, 0xfe, 0x01},
    {0x1f, 0x01, 0x01, 0x1f, 0x0e, 0x01, 0x01, 0x0e}, {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01},
    {0x1f, 0x01, 0xe0, 0xfe, 0x0e, 0x01, 0xf1, 0xfe}, {0x1f, 0x01, 0xfe, 0xe0, 0x0e, 0x01, 0xfe, 0xf1},
    {0x1f, 0x1f, 0x01, 0x01, 0x0e, 0x0e, 0x01, 0x01}, {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e},
    {0x1f, 0x1f, 0xe0, 0xe0, 0x0e, 0x0e, 0xf1, 0xf1}, {0x1f, 0x1f, 0xfe, 0xfe, 0x0e, 0x0e, 0xfe, 0xfe},
    {0x1f, 0xe0, 0x01, 0xfe, 0x0e, 0xf1, 0x01, 0xfe}, {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1},
    {0x1f, 0xe0, 0xe0, 0x1f, 0x0e, 0xf1, 0xf1, 0x0e}, {0x1f, 0xe0, 0xfe, 0x01, 0x0e, 0xf1, 0xfe, 0x01},
    {0x1f, 0xfe, 0x01, 0xe0, 0x0e, 0xfe, 0x01, 0xf1}, {0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe},
    {0x1f, 0xfe, 0xe0, 0x01, 0x0e, 0xfe, 0xf1, 0x01}, {0x1f, 0xfe, 0xfe, 0x1f, 0x0e, 0xfe, 0xfe, 0x0e},
    {0xe0, 0x01, 0x01, 0xe0, 0xf1, 0x01, 0x01, 0xf1}, {0xe0, 0x01, 0x1f, 0xfe, 0xf1, 0x01, 0x0e, 0xfe},
    {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01}, {0xe0, 0x01, 0xfe, 0x1f, 0xf1, 0x01, 0xfe, 0x0e},
    {0xe0, 0x1f, 0x01, 0xfe, 0xf1, 0x0e, 0x01, 0xfe}, {0xe0, 0x1f, 0x1f, 0xe0, 0xf1, 0x0e, 0x0e, 0xf1},
    {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e}, {0xe0, 0x1f, 0xfe, 0x01, 0xf1, 0x0e, 0xfe, 0x01},
    {0xe0, 0xe0, 0x01, 0x01, 0xf1, 0xf1, 0x01, 0x01}, {0xe0, 0xe0, 0x1f, 0x1f, 0xf1, 0xf1, 0x0e, 0x0e},
    {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1}, {0xe0, 0xe0, 0xfe, 0xfe, 0xf1, 0xf1, 0xfe, 0xfe},
    {0xe0, 0xfe, 0x01, 0x1f, 0xf1, 0xfe, 0x01, 0x0e}, {0xe0, 0xfe, 0x1f, 0x01, 0xf1, 0xfe, 0x0e, 0x01},
    {0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe}, {0xe0, 0xfe, 0xfe, 0xe0, 0xf1, 0xfe, 0xfe, 0xf1},
    {0xfe, 0x01, 0x01, 0xfe, 0xfe, 0x01, 0x01, 0xfe}, {0xfe, 0x01, 0x1f, 0xe0, 0xfe, 0x01, 0x0e, 0xf1},
    {0xfe, 0x01, 0xe0, 0x1f, 0xfe, 0x01, 0xf1, 0x0e}, {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01},
    {0xfe, 0x1f, 0x01, 0xe0, 0xfe, 0x0e, 0x01, 0xf1}, {0xfe, 0x1f, 0x1f, 0xfe, 0xfe, 0x0e, 0x0e, 0xfe},
    {0xfe, 0x1f, 0xe0, 0x01, 0xfe, 0x0e, 0xf1, 0x01}, {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e},
    {0xfe, 0xe0, 0x01, 0x1f, 0xfe, 0xf1, 0x01, 0x0e}, {0xfe, 0xe0, 0x1f, 0x01, 0xfe, 0xf1, 0x0e, 0x01},
    {0xfe, 0xe0, 0xe0, 0xfe, 0xfe, 0xf1, 0xf1, 0xfe}, {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1},
    {0xfe, 0xfe, 0x01, 0x01, 0xfe, 0xfe, 0x01, 0x01}, {0xfe, 0xfe, 0x1f, 0x1f, 0xfe, 0xfe, 0x0e, 0x0e},
    {0xfe, 0xfe, 0xe0, 0xe0, 0xfe, 0xfe, 0xf1, 0xf1}, {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
};

uint64_t first_chain(const uint8_t* iv, int iv_mode) {
    uint8_t b[8];
    std::memcpy(b, iv, iv_mode == QXDES_IV6 ? 6 : 8);
    if (iv_mode == QXDES_IV6) b[6] = b[7] = 0;
    return load_be64(b);
}

void xor_partial(uint8_t* data, int n, uint64_t keystream) {
    uint8_t ks[8];
    store_be64(keystream, ks);
    for (int i = 0; i < n; ++i) data[i] ^= ks[i];
}

}  // namespace

int qxdes_key_schedule(const uint8_t* key, void* ctx) {
    uint64_t k = load_be64(key);
    uint32_t c = 0, d = 0;  // the two 28-bit halves
    for (int j = 0; j < 28; ++j) {
        c = (c << 1) | ((k >> (64 - kPc1[j])) & 1);
        d = (d << 1) | ((k >> (64 - kPc1[28 + j])) & 1);
    }
    auto* ks = static_cast<qxdes_ctx*>(ctx);
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        const uint64_t cd = (uint64_t{c} << 28) | d;
        uint64_t both = 0;
        for (int t = 0; t < 8; ++t) both |= kPc2Chunks[t][(cd >> (49 - 7 * t)) & 0x7f];
        const auto ka = static_cast<uint32_t>(both), kb = static_cast<uint32_t>(both >> 32);
        std::memcpy(ks->round_key[round], &ka, 4);
        std::memcpy(ks->round_key[round] + 4, &kb, 4);
    }
    OPENSSL_cleanse(&k, sizeof k);
    return 128;
}

int qxdes_setkey(const uint8_t* key, void* ctx) { return qxdes_key_schedule(key, ctx); }

int qxdes40_setkey(const uint8_t* key, void* ctx) {
    qxsha1_ctx sha;
    uint8_t digest[20];
    qxsha1_init(&sha);
    qxsha1_update(&sha, key, 5);
    qxsha1_final(&sha, digest);
    int n = qxdes_key_schedule(digest, ctx);
    OPENSSL_cleanse(digest, sizeof digest);
    return n;
}

int qxdes_weak_key(const uint8_t* key) {
    for (const auto& weak : kWeakKeys) {
        int i = 0;
        while (i < 8 && ((key[i] ^ weak[i]) & 0xfe) == 0) ++i;
        if (i == 8) return 1;
    }
    return 0;
}

void qxdes_ecb_encrypt(const uint8_t* in, const void* ctx, uint8_t* out) {
    store_be64(des_block(load_be64(in), des_ctx(ctx), false), out);
}

void qxdes_cbc_encrypt(uint8_t* data, int length, const void* ctx, const uint8_t* iv, int iv_mode) {
    if (length <= 0) return;
    const qxdes_ctx& ks = des_ctx(ctx);
    uint64_t chain = first_chain(iv, iv_mode);
    int whole = length & ~7;
    for (int off = 0; off < whole; off += 8) {
        chain = des_block(load_be64(data + off) ^ chain, ks, false);
        store_be64(chain, data + off);
    }
    if (whole < length) xor_partial(data + whole, length - whole, des_block(chain, ks, false));
}

void qxdes_cbc_decrypt(uint8_t* data, int length, const void* ctx, const uint8_t* iv, int iv_mode) {
    if (length <= 0) return;
    const qxdes_ctx& ks = des_ctx(ctx);
    uint64_t chain = first_chain(iv, iv_mode);
    int whole = length & ~7;
    for (int off = 0; off < whole; off += 8) {
        uint64_t cipher = load_be64(data + off);
        store_be64(des_block(cipher, ks, true) ^ chain, data + off);
        chain = cipher;
    }
    if (whole < length) xor_partial(data + whole, length - whole, des_block(chain, ks, false));
}

int qxskip_des(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void*, void*) {
    if (length < 0 || length % 8 != 0) {
        std::printf("qxskip_des: error in qxskip_des; len is %d\n", length);
        std::fflush(stdout);
        return 0;
    }
    if (length == 0) return 1;
    uint8_t last[8];
    if (direction == 0) {
        qxdes_cbc_encrypt(data, length, ctx, iv, QXDES_IV8);
        std::memcpy(iv, data + length - 8, 8);
    } else {
        std::memcpy(last, data + length - 8, 8);
        qxdes_cbc_decrypt(data, length, ctx, iv, QXDES_IV8);
        std::memcpy(iv, last, 8);
    }
    return 1;
}

int qx3des_setkey(const uint8_t* key, void* ctx) {
    auto* ks = static_cast<qx3des_ctx*>(ctx);
    for (int i = 0; i < 3; ++i) qxdes_key_schedule(key + 8 * i, &ks->key[i]);
    return 384;
}

int qx3des_weak_key(const uint8_t* key) {
    return qxdes_weak_key(key) || qxdes_weak_key(key + 8) || qxdes_weak_key(key + 16);
}

int qx3des_crypt(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void*, void*) {
    // Rounding a partial block up would write past the caller's buffer.
    if (length < 0 || length % 8 != 0) return 0;
    const qx3des_ctx& ks = ede_ctx(ctx);
    uint64_t chain = load_be64(iv);
    for (int off = 0; off < length; off += 8) {
        uint64_t in = load_be64(data + off);
        if (direction == 0) {
            chain = ede_block(in ^ chain, ks, false);
            store_be64(chain, data + off);
        } else {
            store_be64(ede_block(in, ks, true) ^ chain, data + off);
            chain = in;
        }
    }
    store_be64(chain, iv);
    return 1;
}

void qx3des_ecb(uint8_t* data, int length, const void* ctx) {
    const qx3des_ctx& ks = ede_ctx(ctx);
    int off = 0;
    for (; off + 16 <= length; off += 16) {
        uint64_t a = load_be64(data + off), b = load_be64(data + off + 8);
        ede_encrypt2(a, b, ks);
        store_be64(a, data + off);
        store_be64(b, data + off + 8);
    }
    for (; off + 8 <= length; off += 8) store_be64(ede_block(load_be64(data + off), ks, false), data + off);
}

uint64_t qxdes_crypt25(const void* ctx, uint32_t salt) {
    // Salt bit i names expansion output i, which the mask holds at bit 23 - i.
    uint32_t swap = 0;
    for (int i = 0; i < 12; ++i)
        if ((salt >> i) & 1) swap |= 1u << (23 - i);
    const qxdes_ctx& ks = des_ctx(ctx);
    // FP followed by IP is the identity, so the 25 encryptions chain their
    // rounds directly.
    uint32_t l = 0, r = 0;
    for (int n = 0; n < 25; ++n) {
        for (int round = 0; round < 16; ++round) {
            uint32_t t = l ^ feistel_swapped(r, ks.round_key[round], swap);
            l = r;
            r = t;
        }
        std::swap(l, r);
    }
    return permute(kFpTable, (uint64_t{l} << 32) | r);
}
