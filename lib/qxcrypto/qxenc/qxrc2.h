// RC2 (RFC 2268) in CBC mode, with the "RC2-40" and PKCS#12 key forms.
//
// The key context is a 128-byte area owned by the caller, any alignment.
#pragma once

#include <cstdint>

// The 64 expanded 16-bit key words.
struct qxrc2_ctx {
    uint16_t word[64];
};
static_assert(sizeof(qxrc2_ctx) == 128);

// RFC 2268 key expansion of 1 to 128 key bytes to the given effective key
// bits (0 means 1024); returns 128, or -1 for a key length or bit count out
// of range (context untouched).
int qxrc2_expand(void* ctx, const uint8_t* key, int key_length, int effective_bits);
// "RC2-40": all 8 key bytes, 40 effective bits; returns 128.
int qxrc2_40_setkey(const uint8_t* key, void* ctx);
// PKCS#12: effective bits = 8 x key length; returns 128 (or -1 as above).
int qxrc2_pkcs12_setkey(const uint8_t* key, void* ctx, int key_length);
// RC2 CBC over whole blocks for the cipher table. A length that is not a
// multiple of 8 is refused (logged when verbose), nothing changed, 0
// returned; otherwise 1 and the IV holds the last ciphertext block.
int qxskip_rc2(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void* unused1,
               void* unused2);
