// RC4 in its published form, with the 40-bit and 128-bit key forms.
//
// The key context is a 258-byte area owned by the caller: the permutation,
// then the indices i and j.
#pragma once

#include <cstddef>
#include <cstdint>

struct qxrc4_ctx {
    uint8_t perm[256];
    uint8_t i;
    uint8_t j;
};
static_assert(sizeof(qxrc4_ctx) == 258);

// Key scheduling with the key bytes taken cyclically; i = j = 0. Returns the
// key length, or -1 (context untouched) for a length below 1.
int qxrc4_setkey(const uint8_t* key, int key_length, void* ctx);
// 5-byte and 16-byte keys; return 5 and 16.
int qxrc4_40_setkey(const uint8_t* key, void* ctx);
int qxrc4_128_setkey(const uint8_t* key, void* ctx);
// XORs the keystream into the data and keeps i and j for the next call, so
// one stream runs across calls. Any length.
void qxrc4_crypt(uint8_t* data, size_t length, void* ctx);
// The cipher table's routine for the RC4 rows: qxrc4_crypt over the data,
// the stream running on in the context from call to call; direction and IV
// are not used (RC4 is its own inverse and has no IV). A negative length is
// refused with 0 and changes nothing; otherwise 1.
int qxskip_rc4(int direction, void* ctx, uint8_t* iv, uint8_t* data, int length, void* unused1,
               void* unused2);
