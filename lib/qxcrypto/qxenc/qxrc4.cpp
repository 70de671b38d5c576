// RC4 keystream.
#include "lib/qxcrypto/qxenc/qxrc4.h"

int qxrc4_setkey(const uint8_t* key, int key_length, void* ctx) {
    if (key_length < 1) return -1;
    auto* s = static_cast<qxrc4_ctx*>(ctx);
    for (int n = 0; n < 256; ++n) s->perm[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0, k = 0; n < 256; ++n) {
        uint8_t t = s->perm[n];
        j = static_cast<uint8_t>(j + t + key[k]);
        s->perm[n] = s->perm[j];
        s->perm[j] = t;
        if (++k == key_length) k = 0;
    }
    s->i = 0;
    s->j = 0;
    return key_length;
}

int qxrc4_40_setkey(const uint8_t* key, void* ctx) { return qxrc4_setkey(key, 5, ctx); }

int qxrc4_128_setkey(const uint8_t* key, void* ctx) { return qxrc4_setkey(key, 16, ctx); }

void qxrc4_crypt(uint8_t* data, size_t length, void* ctx) {
    auto* s = static_cast<qxrc4_ctx*>(ctx);
    uint8_t i = s->i, j = s->j;
    uint8_t* perm = s->perm;
    for (size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        uint8_t ti = perm[i];
        j = static_cast<uint8_t>(j + ti);
        uint8_t tj = perm[j];
        perm[i] = tj;
        perm[j] = ti;
        data[n] ^= perm[static_cast<uint8_t>(ti + tj)];
    }
    s->i = i;
    s->j = j;
}
