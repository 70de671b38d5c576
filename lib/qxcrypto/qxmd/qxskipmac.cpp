#include "lib/qxcrypto/qxmd/qxskipmac.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

void md5_update(void* d, const uint8_t* data, size_t n) { qxmd5_update(static_cast<qxmd5_ctx*>(d), data, n); }
void* md5_init(qxskipmac_digest_ctx* s, const uint8_t*) {
    qxmd5_init(&s->md5);
    return &s->md5;
}
void md5_final(uint8_t* out, void* d) { qxmd5_final(out, static_cast<qxmd5_ctx*>(d)); }
void md5_pad(void* d) { qxmd5_pad(static_cast<qxmd5_ctx*>(d)); }

void sha1_update(void* d, const uint8_t* data, size_t n) { qxsha1_update(static_cast<qxsha1_ctx*>(d), data, n); }
void* sha1_init(qxskipmac_digest_ctx* s, const uint8_t*) {
    qxsha1_init(&s->sha1);
    return &s->sha1;
}
void sha1_final(uint8_t* out, void* d) { qxsha1_final(static_cast<qxsha1_ctx*>(d), out); }
void sha1_pad(void* d) { qxsha1_pad(static_cast<qxsha1_ctx*>(d)); }

// The MAC's own update refuses partial blocks; callers here pass whole ones.
void cbc_update(void* d, const uint8_t* data, size_t n) {
    qxcbcmac_update(static_cast<qxcbcmac_ctx*>(d), data, static_cast<int>(n));
}
void* cbc_init(qxskipmac_digest_ctx* s, const uint8_t* key) {
    std::memset(s->cbc.chain, 0, sizeof s->cbc.chain);
    qxdes_key_schedule(key, &s->cbc.key);
    return &s->cbc;
}
void cbc_final(uint8_t* out, void* d) { qxcbcmac_final(out, static_cast<qxcbcmac_ctx*>(d)); }
void cbc_pad(void*) {}

bool valid(int alg) { return alg >= 0 && alg < QXSKIPMAC_ROWS; }
const qxskipmac_alg& row_or_end(int alg) { return qxskipmac_algs[valid(alg) ? alg : QXSKIPMAC_ROWS]; }

// The row that takes its key as the digest's key rather than as data.
int cbc_des_row() {
    static const int row = qxskipmac_by_name("CBC-DES");
    return row;
}

// An 8-byte DES key from whatever the caller gave, zero-filled, so a short
// key is never read past its end.
void des_key_block(const uint8_t* key, size_t key_length, uint8_t out[8]) {
    std::memset(out, 0, 8);
    if (key) std::memcpy(out, key, key_length < 8 ? key_length : 8);
}

// Feeds data through the context's block buffer, whole blocks only.
void feed_blocks(const qxskipmac_alg& a, qxskipmac_ctx* ctx, const uint8_t* data, size_t length) {
    const size_t b = static_cast<size_t>(a.block_size);
    if (ctx->waiting) {
        size_t take = b - ctx->waiting;
        if (take > length) take = length;
        std::memcpy(ctx->block + ctx->waiting, data, take);
        ctx->waiting = static_cast<uint16_t>(ctx->waiting + take);
        data += take;
        length -= take;
        if (ctx->waiting < b) return;
        a.update(ctx->dctx, ctx->block, b);
        ctx->waiting = 0;
    }
    const size_t whole = length - length % b;
    if (whole) a.update(ctx->dctx, data, whole);
    std::memcpy(ctx->block, data + whole, length - whole);
    ctx->waiting = static_cast<uint16_t>(length - whole);
}

// RFC 2104 key block: a key longer than the block is replaced by its digest.
// Returns the length of the key block in kb (at most 64 bytes).
size_t hmac_key_block(int alg, const uint8_t* key, size_t key_length, uint8_t kb[64]) {
    const qxskipmac_alg& a = qxskipmac_algs[alg];
    if (key_length > static_cast<size_t>(a.block_size)) {
        qxskipmac_digest_ctx storage;
        uint8_t zero_key[8] = {};
        void* d = a.init(&storage, zero_key);
        if (alg == cbc_des_row()) {
            // The CBC-DES chain takes whole blocks: the key's tail zero-filled.
            const size_t whole = key_length - key_length % 8;
            a.update(d, key, whole);
            if (whole < key_length) {
                uint8_t tail[8] = {};
                std::memcpy(tail, key + whole, key_length - whole);
                a.update(d, tail, 8);
                OPENSSL_cleanse(tail, sizeof tail);
            }
        } else {
            a.update(d, key, key_length);
        }
        a.final(kb, d);
        OPENSSL_cleanse(&storage, sizeof storage);
        return static_cast<size_t>(a.digest_len);
    }
    if (key_length) std::memcpy(kb, key, key_length);
    return key_length;
}

// Starts a digest context and feeds the key block XORed with the pad word.
void hmac_start(int alg, qxskipmac_ctx* ctx, const uint8_t* kb, size_t kb_length, uint32_t pad_word) {
    const qxskipmac_alg& a = qxskipmac_algs[alg];
    const size_t b = static_cast<size_t>(a.block_size);
    uint8_t des_key[8];
    des_key_block(kb, kb_length, des_key);
    ctx->dctx = a.init(&ctx->digest, des_key);
    uint8_t area[64] = {};
    std::memcpy(area, kb, kb_length);
    if (b >= 4)
        for (size_t i = 0; i + 4 <= b; i += 4) {
            uint32_t w;
            std::memcpy(&w, area + i, 4);
            w ^= pad_word;
            std::memcpy(area + i, &w, 4);
        }
    a.update(ctx->dctx, area, b);
    OPENSSL_cleanse(area, sizeof area);
    OPENSSL_cleanse(des_key, sizeof des_key);
}

thread_local qxskipmac_ctx t_keyed;
thread_local qxskipmac_ctx t_hmac;
thread_local qxskipmac_digest_ctx t_digest[QXSKIPMAC_ROWS];

}  // namespace

// clang-format off
const qxskipmac_alg qxskipmac_algs[QXSKIPMAC_ROWS + 1] = {
    {md5_update,  md5_init,  md5_final,  md5_pad,  "MD5",     16, 16, 64, 12, 1,  1,  1, 0x102},
    {sha1_update, sha1_init, sha1_final, sha1_pad, "SHA1",    20, 20, 64, 12, 3,  2,  2, 0x103},
    {cbc_update,  cbc_init,  cbc_final,  cbc_pad,  "CBC-DES",  8,  8,  8,  8, 2, -1, -1, 0x101},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

int qxskipmac_valid(int alg) { return valid(alg) ? 1 : 0; }

const char* qxskipmac_name(int alg) { return valid(alg) ? qxskipmac_algs[alg].name : nullptr; }

int qxskipmac_keylen(int alg) { return valid(alg) ? qxskipmac_algs[alg].key_len : -1; }

int qxskipmac_digest_len(int alg) { return row_or_end(alg).digest_len; }

int qxskipmac_blocksize(int alg) { return row_or_end(alg).block_size; }

int qxskipmac_by_name(const char* name) {
    if (!name || !*name) return -1;
    for (int alg = 0; alg < QXSKIPMAC_ROWS; ++alg)
        if (std::strcmp(qxskipmac_algs[alg].name, name) == 0) return alg;
    return -1;
}

int qxskipmac_strongest() {
    int best = -1, best_len = 0;
    for (int alg = 0; alg < QXSKIPMAC_ROWS; ++alg)
        if (qxskipmac_valid(alg) && qxskipmac_algs[alg].key_len > best_len) {
            best = alg;
            best_len = qxskipmac_algs[alg].key_len;
        }
    return best;
}

int qxskipmac_code(int alg) { return valid(alg) ? qxskipmac_algs[alg].skip_mac_id : -1; }

int qxskipmac_by_id(int id) {
    for (int alg = 0; alg < QXSKIPMAC_ROWS; ++alg)
        if (qxskipmac_algs[alg].skip_mac_id == (id & 0xff)) return alg;
    return -1;
}

int qxskipmac_param(int alg, int mode) {
    if (!valid(alg)) return -1;
    return mode == 1 ? qxskipmac_algs[alg].ike_hash_id : qxskipmac_algs[alg].auth_id;
}

int qxskipmac_by_ike_id(int number, int mode) {
    if (number < 0) return -1;
    for (int alg = 0; alg < QXSKIPMAC_ROWS; ++alg)
        if ((mode == 1 ? qxskipmac_algs[alg].ike_hash_id : qxskipmac_algs[alg].auth_id) == number) return alg;
    return -1;
}

void* qxskipmac_digest_init(int alg) {
    if (!valid(alg) || alg == cbc_des_row()) return nullptr;
    return qxskipmac_algs[alg].init(&t_digest[alg], nullptr);
}

void qxskipmac_digest_update(int alg, void* dctx, const uint8_t* data, size_t length) {
    if (valid(alg) && dctx) qxskipmac_algs[alg].update(dctx, data, length);
}

void qxskipmac_digest_final(int alg, void* dctx, uint8_t* out) {
    if (valid(alg) && dctx) qxskipmac_algs[alg].final(out, dctx);
}

qxskipmac_ctx* qxskipmac_keyed_init(int alg, const uint8_t* key, size_t key_length) {
    if (!valid(alg)) return nullptr;
    const qxskipmac_alg& a = qxskipmac_algs[alg];
    qxskipmac_ctx* ctx = &t_keyed;
    if (alg == cbc_des_row()) {
        uint8_t des_key[8];
        des_key_block(key, key_length, des_key);
        ctx->dctx = a.init(&ctx->digest, des_key);
        OPENSSL_cleanse(des_key, sizeof des_key);
    } else {
        ctx->dctx = a.init(&ctx->digest, key);
        a.update(ctx->dctx, key, key_length);
        a.pad(ctx->dctx);
    }
    ctx->waiting = 0;
    return ctx;
}

qxskipmac_ctx* qxskipmac_hmac_init(int alg, const uint8_t* key, size_t key_length) {
    if (!valid(alg)) return nullptr;
    qxskipmac_ctx* ctx = &t_hmac;
    uint8_t kb[64];
    const size_t kb_length = hmac_key_block(alg, key, key_length, kb);
    hmac_start(alg, ctx, kb, kb_length, 0x36363636u);
    OPENSSL_cleanse(kb, sizeof kb);
    ctx->waiting = 0;
    return ctx;
}

void qxskipmac_update(int alg, qxskipmac_ctx* ctx, const uint8_t* data, size_t length) {
    if (!valid(alg) || !ctx || length == 0) return;
    feed_blocks(qxskipmac_algs[alg], ctx, data, length);
}

void qxskipmac_keyed_final(int alg, uint8_t* out, qxskipmac_ctx* ctx, const uint8_t* key, size_t key_length) {
    if (!valid(alg) || !ctx) return;
    const qxskipmac_alg& a = qxskipmac_algs[alg];
    if (alg == cbc_des_row()) {
        if (ctx->waiting) {
            std::memset(ctx->block + ctx->waiting, 0, static_cast<size_t>(a.block_size) - ctx->waiting);
            a.update(ctx->dctx, ctx->block, static_cast<size_t>(a.block_size));
        }
    } else {
        a.update(ctx->dctx, ctx->block, ctx->waiting);
        a.update(ctx->dctx, key, key_length);
    }
    a.final(out, ctx->dctx);
    OPENSSL_cleanse(ctx, sizeof *ctx);
}

void qxskipmac_hmac_final(int alg, uint8_t* out, qxskipmac_ctx* ctx, const uint8_t* key, size_t key_length) {
    if (!valid(alg) || !ctx) return;
    const qxskipmac_alg& a = qxskipmac_algs[alg];
    uint8_t inner[20];
    if (alg == cbc_des_row() && ctx->waiting) {
        std::memset(ctx->block + ctx->waiting, 0, static_cast<size_t>(a.block_size) - ctx->waiting);
        ctx->waiting = static_cast<uint16_t>(a.block_size);
    }
    a.update(ctx->dctx, ctx->block, ctx->waiting);
    a.final(inner, ctx->dctx);
    uint8_t kb[64];
    const size_t kb_length = hmac_key_block(alg, key, key_length, kb);
    hmac_start(alg, ctx, kb, kb_length, 0x5c5c5c5cu);
    a.update(ctx->dctx, inner, static_cast<size_t>(a.digest_len));
    a.final(out, ctx->dctx);
    OPENSSL_cleanse(kb, sizeof kb);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(ctx, sizeof *ctx);
}
