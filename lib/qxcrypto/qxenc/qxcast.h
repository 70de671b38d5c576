// CAST-128 (RFC 2144) in CBC mode, with the 40-bit "CAST-40" key form.
//
// The key context is a 132-byte area owned by the caller, any alignment.
#pragma once

#include <cstdint>

// 16 masking subkeys, 16 rotation subkeys, the number of rounds (12 or 16).
struct qxcast_ctx {
    uint32_t masking[16];
    uint32_t rotation[16];
    int32_t rounds;
};
static_assert(sizeof(qxcast_ctx) == 132);

// Key schedule of a key of 1 to 16 bytes (missing bytes are zero); keys
// shorter than 11 bytes run 12 rounds, others 16. Returns 132, or -1 for a
// length outside 1..16 (context untouched).
int qxcast_key_schedule(const uint8_t* key, int length, void* ctx);
// Table key routines: 16-byte and 5-byte keys; return 132.
int qxcast_setkey(const uint8_t* key, void* ctx);
int qxcast40_setkey(const uint8_t* key, void* ctx);
// CAST-128 CBC over whole blocks, in place; the IV (8 bytes) ends as the last
// ciphertext block. A length that is not a multiple of 8 is refused (nothing
// changed, 0 returned); otherwise 1.
int qxcast_crypt(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void* unused1,
                 void* unused2);
