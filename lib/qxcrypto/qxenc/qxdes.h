// DES and triple DES with the chaining rules the cipher tables rely on.
//
// Key contexts are plain byte areas owned by the caller (128 bytes for DES,
// 384 for triple DES); no alignment is required. Routines that take a
// direction encrypt for 0 and decrypt for any other value, work in place and
// leave the last ciphertext block in the caller's 8-byte IV.
#pragma once

#include <cstdint>

// The 16 round keys, 8 bytes each: the eight 6-bit groups of a round key as
// two native 32-bit words, groups 0 6 4 2 and 1 7 5 3 from the lowest byte
// up, the arrangement the round function reads.
struct qxdes_ctx {
    uint8_t round_key[16][8];
};
static_assert(sizeof(qxdes_ctx) == 128);

// Three DES schedules: key 1, key 2, key 3.
struct qx3des_ctx {
    qxdes_ctx key[3];
};
static_assert(sizeof(qx3des_ctx) == 384);

// How the DES engine forms its first chaining value from the IV.
enum : int {
    QXDES_IV8 = 0,  // IV bytes 0-7
    QXDES_IV6 = 1,  // IV bytes 0-5, bytes 6 and 7 taken as zero
};

// Fills the context from an 8-byte key (parity bits ignored); returns 128.
int qxdes_key_schedule(const uint8_t* key, void* ctx);
// The same, as the cipher table's key routine.
int qxdes_setkey(const uint8_t* key, void* ctx);
// 5-byte key: DES key = first 8 bytes of SHA-1 of the 5 bytes; returns 128.
int qxdes40_setkey(const uint8_t* key, void* ctx);
// 1 when the 8-byte key is one of the 64 weak, semi-weak and possibly-weak
// keys, parity bits ignored; else 0.
int qxdes_weak_key(const uint8_t* key);

// DES-CBC over any length: whole blocks chain as usual, a final partial block
// is XORed with the encryption of the current chaining value. The IV buffer
// is read, never written. A length of 0 or less does nothing.
void qxdes_cbc_encrypt(uint8_t* data, int length, const void* ctx, const uint8_t* iv, int iv_mode);
void qxdes_cbc_decrypt(uint8_t* data, int length, const void* ctx, const uint8_t* iv, int iv_mode);

// Whole-block DES-CBC for the cipher table. A length that is not a positive
// multiple of 8 (0 excepted) is refused with a message on standard output,
// nothing changed, and 0 returned; otherwise 1.
int qxskip_des(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void* unused1,
               void* unused2);

// One block: out = DES encryption of in (in and out may be the same).
void qxdes_ecb_encrypt(const uint8_t* in, const void* ctx, uint8_t* out);

// Three schedules from a 24-byte key (bytes 0-7, 8-15, 16-23); returns 384.
int qx3des_setkey(const uint8_t* key, void* ctx);
// 1 when any of the three 8-byte keys is weak.
int qx3des_weak_key(const uint8_t* key);
// EDE triple DES in CBC mode over whole blocks. A length that is not a
// multiple of 8 is refused (nothing changed, 0 returned); otherwise 1.
int qx3des_crypt(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void* unused1,
                 void* unused2);
// EDE encryption of each whole 8-byte block in place, no chaining; a partial
// tail is left as it is.
void qx3des_ecb(uint8_t* data, int length, const void* ctx);

// The cipher of the traditional Unix password hash: 25 DES encryptions of a
// zero block, where each set bit i (0 to 11) of salt swaps outputs i and
// i + 24 of the expansion (outputs counted from 0 at the first).
uint64_t qxdes_crypt25(const void* ctx, uint32_t salt);
