// Yarrow-160 as the system runs it: one SHA-1 entropy pool fed by eight
// numbered sources with per-source estimates, a reseed threshold over the
// sources, 8192 hash iterations at each reseed, three-key triple DES in
// counter mode for output, and a generator gate every 256 output blocks.
//
// A context is used by one thread at a time; the process's generator
// (qxrand.h) guards its own with a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/qxenc/qxdes.h"
#include "lib/qxcrypto/qxmd/qxsha1.h"

inline constexpr int QXYARROW_SOURCES = 8;

// Called with 48 fresh output bytes after every reseed.
using qxyarrow_seed_writer = void (*)(const uint8_t* bytes, size_t length);

struct qxyarrow_ctx {
    qxsha1_ctx pool;
    uint32_t estimates[QXYARROW_SOURCES];  // thousandths of a bit since the last reseed
    uint8_t output[8];
    int output_pos;  // 0: a new block is needed
    uint8_t counter[8];  // 64-bit little-endian
    qx3des_ctx schedule;
    uint8_t key[24];
    uint32_t blocks_since_reseed;
    int blocks_since_reseed_overflow;
    int samples_since_check;
    int blocks_since_gate;
    int blocks_since_check;
    int last_reseed_forced;
    uint32_t reseeds;
    uint32_t reseeds_overflow;
    qxyarrow_seed_writer seed_writer;
};

// Empty pool, everything zero, the writer remembered (may be null).
void qxyarrow_init(qxyarrow_ctx* ctx, qxyarrow_seed_writer writer);
// Hashes a sample of a source into the pool and credits the smaller of
// estimate and 4000 per byte; every 1024th sample runs the reseed check.
// 0, or -1 (logged, nothing changed) for a source outside 0..7.
int qxyarrow_add_sample(qxyarrow_ctx* ctx, int source, const uint8_t* data, size_t length, uint32_t estimate);
// length output bytes.
int qxyarrow_read(qxyarrow_ctx* ctx, uint8_t* buffer, size_t length);
// New key from the pool, counter restarted, pool and counts cleared, then 48
// output bytes to the seed writer.
void qxyarrow_reseed(qxyarrow_ctx* ctx, int forced);

// 1 when the sources' estimates meet the reseed threshold: with s their sum,
// m the largest and k the count of non-zero ones less one, k > 0 and
// (s - m) / k > 159999.
int qxyarrow_threshold_met(const qxyarrow_ctx* ctx);
// Replaces each 20-byte piece of a seed by its SHA-1 digest (the last piece
// by as many leading digest bytes as it has).
void qxyarrow_whiten(uint8_t* seed, size_t length);
