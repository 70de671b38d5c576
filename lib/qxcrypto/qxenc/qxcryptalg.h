// The crypt-algorithm table: every bulk cipher the system can key, with its
// sizes, its SKIP Kij/Crypt, IKE phase-1 and ESP transform numbers and the
// routines that key it and run it. Callers choose a row (by name, number or
// strength) and then work through the row number.
//
// Rows: 0 "3DES", 1 "CAST", 2 "RC4-128", 3 "DES", 4 "DES-IV32", 5 "RC4-40",
// 6 "RC2-40", 7 "DES-40MK", 8 "CAST-40", 9 "CLEAR", 10 "NULL", and row 11,
// all zeros, which ends the table.
//
// The block rows' crypt routines run CBC and always read and write an 8-byte
// IV, also for "DES-IV32" whose iv_len is 4: give them 8 bytes of IV storage.
// The RC4 rows run the keystream of their context on from call to call
// (qxskip_rc4); "CLEAR" and "NULL" leave the data as it is. Key contexts are
// caller-owned areas of at least ctx_size bytes.
#pragma once

#include <cstdint>

using qxskipcrypt_crypt_fn = int (*)(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length,
                                     void* arg1, void* arg2);
using qxskipcrypt_setkey_fn = int (*)(const uint8_t* key, void* ctx);
using qxskipcrypt_weak_fn = int (*)(const uint8_t* key);
using qxskipcrypt_pad_fill_fn = void (*)(uint8_t* buffer, int pad, int next_header);
using qxskipcrypt_pad_len_fn = int (*)(int payload_length);
using qxskipcrypt_trailer_fn = int (*)(const uint8_t* trailer, int* next_header);

struct qxskipcrypt_alg {
    qxskipcrypt_crypt_fn crypt;
    qxskipcrypt_setkey_fn setkey;
    qxskipcrypt_weak_fn weak_key;
    qxskipcrypt_pad_fill_fn pad_fill;
    qxskipcrypt_pad_len_fn pad_len;
    qxskipcrypt_trailer_fn trailer_read;
    const char* name;
    int block_size;  // 8 for block ciphers, 0 for stream ciphers
    int key_len;     // bytes
    int ctx_size;    // bytes of key context that setkey fills
    int iv_len;
    int skip_kij_id;    // one byte used; -1 none
    int skip_crypt_id;  // one byte used; -1 none
    int ike_id;         // -1 none
    int esp_id;         // -1 none
    int fixed_key_len;  // 1: no Key Length attribute in IKE
    int aux_flag;
    int aux_id;
};

inline constexpr int QXSKIPCRYPT_ROWS = 11;  // rows 0..10; row 11 is the terminator

// The table: 11 rows and the all-zero terminator.
extern const qxskipcrypt_alg qxskipcrypt_algs[QXSKIPCRYPT_ROWS + 1];

// Trailer routines of the block rows (ESP-style: pad bytes, pad length,
// next header, ending on an 8-byte boundary) and of the stream rows.
int qxskipcrypt_block_pad_len(int payload_length);
void qxskipcrypt_block_pad_fill(uint8_t* buffer, int pad, int next_header);
int qxskipcrypt_block_trailer_read(const uint8_t* trailer, int* next_header);
int qxskipcrypt_stream_pad_len(int payload_length);
void qxskipcrypt_stream_pad_fill(uint8_t* buffer, int pad, int next_header);
int qxskipcrypt_stream_trailer_read(const uint8_t* trailer, int* next_header);

// Runs the row's crypt routine as (direction, ctx, iv, data, length, arg1,
// arg2) and returns its result. A row without a routine (outside 0..10) does
// nothing and returns 0.
int qxskipcrypt_crypt(int row, void* ctx, int direction, uint8_t* iv, uint8_t* data, int length, void* arg1,
                      void* arg2);
// Runs the row's setkey; a row outside 0..10 does nothing.
void qxskipcrypt_setkey(const uint8_t* key, int row, void* ctx);
// 1 when the key is weak for the row; 0 otherwise (and outside 0..10).
int qxskipcrypt_weak_key(const uint8_t* key, int row);

int qxskipcrypt_allowed(int row);            // 1 for rows 0..10
int qxskipcrypt_valid(int row, int strict);  // the same, whatever the flag
const char* qxskipcrypt_name(int row);       // null outside 0..10
int qxskipcrypt_keylen(int row);             // 0 outside 0..11
int qxskipcrypt_blocksize(int row);          // -1 outside 0..11
int qxskipcrypt_ivlen(int row);              // -1 outside 0..11
int qxskipcrypt_is_stream(int row);          // -1 outside 0..11
int qxskipcrypt_fixed_keylen(int row);       // 0 outside 0..11
// Effective key bits: 56 for the DES rows, 168 for 3DES, else 8 x key_len;
// -1 for a row that is not allowed.
int qxskipcrypt_key_bits(int row);
// The first row named exactly (case-sensitive) name, else -1.
int qxskipcrypt_by_name(const char* name);
// A negative row comes back unchanged; otherwise the low byte is the SKIP
// Kij (kij != 0) or Crypt number, 0xff for none (also for rows past 11).
int qxskipcrypt_code(int row, int kij);
int qxskipcrypt_has_kij(int row);
int qxskipcrypt_has_crypt(int row);
// The first row whose Kij (kij != 0) or Crypt number equals the low byte of
// id, else -1.
int qxskipcrypt_by_id(int id, int kij);
// A negative row comes back unchanged; mode 1 gives ike_id, others esp_id
// (-1 past row 11).
int qxskipcrypt_param(int row, int mode);
// The first row whose ike_id (mode 1) or esp_id equals number, else -1
// (also for a negative number: -1 in a row means none).
int qxskipcrypt_by_ike_id(int number, int mode);
// 1 when the row is 0..11 and has an ESP transform number.
int qxskipcrypt_has_ike_id(int row);
// The first row with that ESP number and those effective key bits, else -1.
int qxskipcrypt_find(int esp_id, int key_bits);
// The usable row with the largest key for the Kij (kij != 0) or Crypt
// column, stream ciphers only when allow_stream; ties keep the earlier row;
// -1 when none.
int qxskipcrypt_strongest(int allow_stream, int kij);
