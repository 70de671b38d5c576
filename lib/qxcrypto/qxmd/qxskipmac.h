// The MAC table: "MD5", "SHA1" and "CBC-DES" with their sizes, their SKIP,
// IKE and IPsec numbers and the digest routines behind them; keyed MACs
// (digest of key, key fill, data, key) and HMAC (RFC 2104) over its rows.
//
// Every context and result here is per thread: a thread may have one keyed
// MAC, one HMAC and one plain digest of each row in progress at a time, and
// threads never disturb each other. A MAC must be given the same key at
// start and finish.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/qxmd/qxcbcmac.h"
#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "lib/qxcrypto/qxmd/qxsha1.h"

// Room for the digest context of any row.
union qxskipmac_digest_ctx {
    qxmd5_ctx md5;
    qxsha1_ctx sha1;
    qxcbcmac_ctx cbc;
};

struct qxskipmac_alg {
    void (*update)(void* dctx, const uint8_t* data, size_t length);
    // Starts a digest context in storage and returns it. The CBC-DES row
    // takes arg as its 8-byte key; the others ignore it.
    void* (*init)(qxskipmac_digest_ctx* storage, const uint8_t* arg);
    void (*final)(uint8_t* out, void* dctx);
    // Feeds the digest's own end padding of the bytes fed so far (the key
    // fill of keyed MACs); nothing for CBC-DES.
    void (*pad)(void* dctx);
    const char* name;
    int digest_len;
    int key_len;
    int block_size;
    int short_len;
    int skip_mac_id;
    int ike_hash_id;  // -1 none
    int auth_id;      // -1 none
    int kind_id;
};

inline constexpr int QXSKIPMAC_ROWS = 3;
// The three rows and a row of zeros.
extern const qxskipmac_alg qxskipmac_algs[QXSKIPMAC_ROWS + 1];

// A keyed-MAC or HMAC context: bytes waiting for a whole block, and the
// row's digest context.
struct qxskipmac_ctx {
    uint8_t block[64];
    uint16_t waiting;
    qxskipmac_digest_ctx digest;
    void* dctx;  // points into digest
};

int qxskipmac_valid(int alg);            // 1 for rows 0..2
const char* qxskipmac_name(int alg);     // null when not valid
int qxskipmac_keylen(int alg);           // -1 when not valid
int qxskipmac_digest_len(int alg);       // 0 outside the table
int qxskipmac_blocksize(int alg);        // 0 outside the table
int qxskipmac_by_name(const char* name);  // exact, case-sensitive; -1 none
int qxskipmac_strongest();               // the row with the largest key
// Low byte = SKIP MAC number; -1 (low byte 0xff) for an invalid row.
int qxskipmac_code(int alg);
// Row whose SKIP number equals the low byte of id, else -1.
int qxskipmac_by_id(int id);
// -1 when not valid; mode 1 gives ike_hash_id, others auth_id.
int qxskipmac_param(int alg, int mode);
// First row whose ike_hash_id (mode 1) or auth_id equals number, else -1
// (also for negative numbers).
int qxskipmac_by_ike_id(int number, int mode);

// Plain digests through this thread's context of the row; null (and
// nothing done) for CBC-DES, which needs a key, and invalid rows.
void* qxskipmac_digest_init(int alg);
void qxskipmac_digest_update(int alg, void* dctx, const uint8_t* data, size_t length);
void qxskipmac_digest_final(int alg, void* dctx, uint8_t* out);

// Keyed MAC and HMAC: this thread's context of each kind, started; null for
// an invalid row.
qxskipmac_ctx* qxskipmac_keyed_init(int alg, const uint8_t* key, size_t key_length);
qxskipmac_ctx* qxskipmac_hmac_init(int alg, const uint8_t* key, size_t key_length);
void qxskipmac_update(int alg, qxskipmac_ctx* ctx, const uint8_t* data, size_t length);
// Write digest_len bytes into out.
void qxskipmac_keyed_final(int alg, uint8_t* out, qxskipmac_ctx* ctx, const uint8_t* key, size_t key_length);
void qxskipmac_hmac_final(int alg, uint8_t* out, qxskipmac_ctx* ctx, const uint8_t* key, size_t key_length);
