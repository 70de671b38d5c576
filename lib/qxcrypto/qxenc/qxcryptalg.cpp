/*
 * Maps a row number to the cipher routines, sizes and protocol numbers held in one constant table,
 * so callers never touch the function pointers themselves. Lookups by name, number or strength
 * scan the table from row 0 and yield a row, or -1; that row then goes to the setkey wrapper and,
 * with the same context, to the crypt wrapper. Two range checks guard the table: one admits the
 * zeroed terminator for plain field reads, the stricter one stands before calls through a row's
 * pointers. Nothing here holds mutable state; key context and IV belong to the caller.
 */
#include "lib/qxcrypto/qxenc/qxcryptalg.h"

#include <cstring>

#include "lib/qxcrypto/qxenc/qxcast.h"
#include "lib/qxcrypto/qxenc/qxdes.h"
#include "lib/qxcrypto/qxenc/qxrc2.h"
#include "lib/qxcrypto/qxenc/qxrc4.h"

namespace {

// "CLEAR" and "NULL": the data stays as it is. The RC4 rows encrypt: a row
// that reported success and left plaintext would send it in the clear.
int always_true(int, void*, uint8_t*, uint8_t*, int, void*, void*) { return 1; }
int always_true(const uint8_t*, void*) { return 1; }
// Zero means "not weak", so rows using this accept whatever key they are given.
int always_null(const uint8_t*) { return 0; }

// The pointer type selects which always_true overload is meant, here and on the next line.
constexpr qxskipcrypt_crypt_fn kNoCrypt = always_true;
constexpr qxskipcrypt_setkey_fn kNoKey = always_true;

// The order must follow the struct's fields: pad_fill, pad_len, trailer_read.
#define QX_BLOCK_TRAILER qxskipcrypt_block_pad_fill, qxskipcrypt_block_pad_len, qxskipcrypt_block_trailer_read
#define QX_STREAM_TRAILER \
    qxskipcrypt_stream_pad_fill, qxskipcrypt_stream_pad_len, qxskipcrypt_stream_trailer_read

}  // namespace

// clang-format off
const qxskipcrypt_alg qxskipcrypt_algs[QXSKIPCRYPT_ROWS + 1] = {
    {qx3des_crypt, qx3des_setkey,    qx3des_weak_key, QX_BLOCK_TRAILER,  "3DES",     8, 24, 384, 8,   2,   2,  5,   3, 1, 1,  3},
    {qxcast_crypt, qxcast_setkey,    always_null,     QX_BLOCK_TRAILER,  "CAST",     8, 16, 132, 8,  -1,  -1,  6,   6, 0, 0, -1},
    {qxskip_rc4,   qxrc4_128_setkey, always_null,     QX_STREAM_TRAILER, "RC4-128",  0, 16, 258, 8,  -1, 241, -1,  -1, 0, 0, -1},
    {qxskip_des,   qxdes_setkey,     qxdes_weak_key,  QX_BLOCK_TRAILER,  "DES",      8,  8, 128, 8,   1,   1,  1,   2, 1, 1,  2},
    {qxskip_des,   qxdes_setkey,     qxdes_weak_key,  QX_BLOCK_TRAILER,  "DES-IV32", 8,  8, 128, 4, 252, 252, -1,  -1, 1, 0,  2},
    {qxskip_rc4,   qxrc4_40_setkey,  always_null,     QX_STREAM_TRAILER, "RC4-40",   0,  5, 258, 8,  -1, 240, -1,  -1, 0, 0, -1},
    {qxskip_rc2,   qxrc2_40_setkey,  always_null,     QX_BLOCK_TRAILER,  "RC2-40",   8,  8, 128, 8, 242, 242, -1,  -1, 0, 0, -1},
    {qxskip_des,   qxdes40_setkey,   qxdes_weak_key,  QX_BLOCK_TRAILER,  "DES-40MK", 8,  5, 128, 8, 250, 250, -1, 249, 0, 1, -1},
    {qxcast_crypt, qxcast40_setkey,  always_null,     QX_BLOCK_TRAILER,  "CAST-40",  8,  5, 132, 8,  -1,  -1, -1,   6, 0, 1, -1},
    {kNoCrypt,     kNoKey,           always_null,     QX_STREAM_TRAILER, "CLEAR",    0,  0,   0, 4,  -1, 253, -1,  -1, 1, 0, -1},
    {kNoCrypt,     kNoKey,           always_null,     QX_BLOCK_TRAILER,  "NULL",     8,  0,   0, 0,  -1,  -1, -1,  11, 1, 0, -1},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

namespace {

// Admits the terminator, whose fields can be read but whose function pointers are null.
bool in_table(int row) { return row >= 0 && row <= QXSKIPCRYPT_ROWS; }
// Excludes the terminator; needed before any call through a row's pointers.
bool is_row(int row) { return row >= 0 && row < QXSKIPCRYPT_ROWS; }
// Rows past the terminator read as the terminator, so no lookup leaves the
// table.
const qxskipcrypt_alg& row_or_end(int row) { return qxskipcrypt_algs[in_table(row) ? row : QXSKIPCRYPT_ROWS]; }

}  // namespace

// Pad so that payload, pad and the two trailer bytes fill whole 8-byte blocks: length 5 gives 1
// (5+1+2=8), 6 gives 0, and 7 gives 7 (7+7+2=16).
int qxskipcrypt_block_pad_len(int payload_length) {
    int r = payload_length % 8;
    // The remainder of a negative length is negative in C++; this moves it into 0..7.
    if (r < 0) r += 8;
    return r <= 6 ? 6 - r : 7;
}

// Writes pad + 2 bytes, so the buffer needs that much room. A pad of zero or less writes just the
// two trailer bytes at the start.
void qxskipcrypt_block_pad_fill(uint8_t* buffer, int pad, int next_header) {
    if (pad > 0) std::memset(buffer, 0, static_cast<size_t>(pad));
    buffer[pad > 0 ? pad : 0] = static_cast<uint8_t>(pad);
    buffer[(pad > 0 ? pad : 0) + 1] = static_cast<uint8_t>(next_header);
}

// Expects a pointer to the pad-length byte, with the next header right after it, not to the start
// of the padding.
int qxskipcrypt_block_trailer_read(const uint8_t* trailer, int* next_header) {
    *next_header = trailer[1];
    return trailer[0];
}

int qxskipcrypt_stream_pad_len(int) { return -1; }

void qxskipcrypt_stream_pad_fill(uint8_t* buffer, int, int next_header) {
    buffer[0] = static_cast<uint8_t>(next_header);
}

int qxskipcrypt_stream_trailer_read(const uint8_t* trailer, int* next_header) {
    *next_header = trailer[1];
    // A constant rather than a length taken from the data; trailer[0] is not read.
    return 0xff;
}

int qxskipcrypt_crypt(int row, void* ctx, int direction, uint8_t* iv, uint8_t* data, int length, void* arg1,
                      void* arg2) {
    if (!is_row(row)) return 0;
    // The routine takes direction before ctx, the reverse of this wrapper's order.
    return qxskipcrypt_algs[row].crypt(direction, ctx, iv, data, length, arg1, arg2);
}

// The routine's return value is dropped, so a caller gets no sign that a row was out of range.
void qxskipcrypt_setkey(const uint8_t* key, int row, void* ctx) {
    if (is_row(row)) qxskipcrypt_algs[row].setkey(key, ctx);
}

int qxskipcrypt_weak_key(const uint8_t* key, int row) {
    return is_row(row) ? qxskipcrypt_algs[row].weak_key(key) : 0;
}

int qxskipcrypt_allowed(int row) { return is_row(row) ? 1 : 0; }

int qxskipcrypt_valid(int row, int) { return qxskipcrypt_allowed(row); }

const char* qxskipcrypt_name(int row) { return row_or_end(row).name; }

int qxskipcrypt_keylen(int row) { return row_or_end(row).key_len; }

// Does not use row_or_end, so that -1 (no such row) stays distinct from a block size of 0.
int qxskipcrypt_blocksize(int row) { return in_table(row) ? qxskipcrypt_algs[row].block_size : -1; }

int qxskipcrypt_ivlen(int row) { return in_table(row) ? qxskipcrypt_algs[row].iv_len : -1; }

// Judged by block size alone: "CLEAR" (0) counts as a stream row, "NULL" (8) does not.
int qxskipcrypt_is_stream(int row) {
    if (!in_table(row)) return -1;
    return qxskipcrypt_algs[row].block_size == 0 ? 1 : 0;
}

int qxskipcrypt_fixed_keylen(int row) { return row_or_end(row).fixed_key_len; }

int qxskipcrypt_key_bits(int row) {
    if (!qxskipcrypt_allowed(row)) return -1;
    const char* name = qxskipcrypt_algs[row].name;
    // DES keys carry a parity bit in each byte, so 8 bytes give 56 bits and 24 give 168.
    // "DES-40MK" is left to the general rule: 5 x 8 = 40.
    if (std::strcmp(name, "DES") == 0 || std::strcmp(name, "DES-IV32") == 0) return 56;
    if (std::strcmp(name, "3DES") == 0) return 168;
    return qxskipcrypt_algs[row].key_len * 8;
}

int qxskipcrypt_by_name(const char* name) {
    if (!name || !*name) return -1;
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row)
        if (std::strcmp(qxskipcrypt_algs[row].name, name) == 0) return row;
    return -1;
}

int qxskipcrypt_code(int row, int kij) {
    if (row < 0) return row;
    const qxskipcrypt_alg& a = row_or_end(row);
    if (row > QXSKIPCRYPT_ROWS) return -1;
    return kij ? a.skip_kij_id : a.skip_crypt_id;
}

// Masking turns -1 into 0xff, the "none" value.
int qxskipcrypt_has_kij(int row) {
    if (!in_table(row)) return 0;
    return (qxskipcrypt_code(row, 1) & 0xff) != 0xff ? 1 : 0;
}

int qxskipcrypt_has_crypt(int row) {
    if (!in_table(row)) return 0;
    return (qxskipcrypt_code(row, 0) & 0xff) != 0xff ? 1 : 0;
}

int qxskipcrypt_by_id(int id, int kij) {
    // The result is 0..255, so a row's -1 can never match. An id of 0x1fa is looked up as 0xfa
    // (250) and finds row 7.
    const int low = id & 0xff;
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row) {
        const qxskipcrypt_alg& a = qxskipcrypt_algs[row];
        if ((kij ? a.skip_kij_id : a.skip_crypt_id) == low) return row;
    }
    return -1;
}

int qxskipcrypt_param(int row, int mode) {
    if (row < 0) return row;
    if (row > QXSKIPCRYPT_ROWS) return -1;
    return mode == 1 ? qxskipcrypt_algs[row].ike_id : qxskipcrypt_algs[row].esp_id;
}

int qxskipcrypt_by_ike_id(int number, int mode) {
    // -1 is how a row says "no number": it is nobody's number.
    if (number < 0) return -1;
    // Stops before the terminator, whose zeros would otherwise match number 0.
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row)
        if ((mode == 1 ? qxskipcrypt_algs[row].ike_id : qxskipcrypt_algs[row].esp_id) == number) return row;
    return -1;
}

// Looks at the ESP column in spite of the name: "DES-40MK" has no ike_id but answers 1 through its
// 249.
int qxskipcrypt_has_ike_id(int row) { return in_table(row) && qxskipcrypt_algs[row].esp_id >= 1 ? 1 : 0; }

// Key bits separate rows that share an ESP number: (6, 128) gives "CAST", (6, 40) gives "CAST-40".
int qxskipcrypt_find(int esp_id, int key_bits) {
    if (esp_id < 0) return -1;
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row)
        if (qxskipcrypt_algs[row].esp_id == esp_id && qxskipcrypt_key_bits(row) == key_bits) return row;
    return -1;
}

int qxskipcrypt_strongest(int allow_stream, int kij) {
    int best = -1;
    int best_len = 0;
    for (int row = 0; row < QXSKIPCRYPT_ROWS; ++row) {
        if (!qxskipcrypt_valid(row, 0)) continue;
        if (!(kij ? qxskipcrypt_has_kij(row) : qxskipcrypt_has_crypt(row))) continue;
        if (!qxskipcrypt_algs[row].name) continue;
        if (!allow_stream && qxskipcrypt_is_stream(row) == 1) continue;
        // Strictly greater, starting from 0: ties keep the earlier row, and rows with no key are
        // never chosen.
        if (qxskipcrypt_algs[row].key_len > best_len) {
            best = row;
            best_len = qxskipcrypt_algs[row].key_len;
        }
    }
    return best;
}
