/*
 * Keeps an entropy pool and turns it into output bytes. Samples are hashed into the pool and
 * credited to their source; a reseed stretches the pool's digest, mixes in the old key and sets a
 * new cipher key and counter; reads then encrypt successive counter values. The sample path and
 * the output path both run reseed_check at intervals, so a read can itself change the key. The
 * state is all in the caller's context, which needs qxyarrow_init first.
 */
#include "lib/qxcrypto/prng/qxyarrow.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "lib/qxu/qxprint.h"

namespace {

constexpr uint32_t kThreshold = 159999;
constexpr int kSamplesPerCheck = 1024;
constexpr int kBlocksPerCheck = 256;
constexpr int kBlocksPerGate = 256;
constexpr uint32_t kBlocksBeforeAutoReseed = 65535;
constexpr int kReseedIterations = 8192;

// One byte with the count of significant bytes, then those bytes, least
// significant first; 0 is the single byte 0.
size_t encode_int(uint64_t value, uint8_t out[9]) {
    size_t n = 0;
    while (value >> (8 * n) && n < 8) ++n;
    // 300 is 0x12C and takes two bytes, so it is written 02 2C 01.
    out[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(value >> (8 * i));
    return n + 1;
}

void hash_int(qxsha1_ctx* sha, uint64_t value) {
    uint8_t enc[9];
    qxsha1_update(sha, enc, encode_int(value, enc));
}

void increment_counter(uint8_t counter[8]) {
    for (int i = 0; i < 8; ++i)
        if (++counter[i] != 0) break;
}

void reseed_check(qxyarrow_ctx* ctx) {
    if (!qxyarrow_threshold_met(ctx)) return;
    // A met threshold is not enough by itself: after an unforced reseed 65536 blocks must go out
    // first, while a forced one is followed up at the first check that finds the threshold met.
    if (ctx->last_reseed_forced || ctx->blocks_since_reseed_overflow ||
        ctx->blocks_since_reseed > kBlocksBeforeAutoReseed)
        qxyarrow_reseed(ctx, 0);
}

// A fresh key from three counter blocks.
void gate(qxyarrow_ctx* ctx) {
    uint8_t key[24];
    // The three blocks are all encrypted under the old schedule, so the new key is put together
    // aside and installed only afterwards. The counter runs on and is not restarted.
    for (int i = 0; i < 3; ++i) {
        increment_counter(ctx->counter);
        std::memcpy(key + 8 * i, ctx->counter, 8);
        qx3des_ecb(key + 8 * i, 8, &ctx->schedule);
    }
    std::memcpy(ctx->key, key, sizeof key);
    qx3des_setkey(ctx->key, &ctx->schedule);
    OPENSSL_cleanse(key, sizeof key);
    ctx->blocks_since_gate = 0;
}

void next_block(qxyarrow_ctx* ctx) {
    if (ctx->blocks_since_check >= kBlocksPerCheck) {
        reseed_check(ctx);
        ctx->blocks_since_check = 0;
    }
    if (ctx->blocks_since_gate >= kBlocksPerGate) gate(ctx);
    ++ctx->blocks_since_gate;
    // The flag outlasts the wrap to 0, which would otherwise look like a fresh reseed.
    if (++ctx->blocks_since_reseed == 0) ctx->blocks_since_reseed_overflow = 1;
    ++ctx->blocks_since_check;
    increment_counter(ctx->counter);
    std::memcpy(ctx->output, ctx->counter, 8);
    qx3des_ecb(ctx->output, 8, &ctx->schedule);
}

// Two blocks at once, into out[0..16), when neither meets a check or a gate:
// the same output and counts as two next_block calls. False otherwise.
bool next_two_blocks(qxyarrow_ctx* ctx, uint8_t out[16]) {
    // At a count of 254 the pair uses 254 and 255 and may go; at 255 the second block would find
    // 256 and need its check or gate first.
    if (ctx->blocks_since_check + 1 >= kBlocksPerCheck || ctx->blocks_since_gate + 1 >= kBlocksPerGate) return false;
    for (int i = 0; i < 2; ++i) {
        ++ctx->blocks_since_gate;
        if (++ctx->blocks_since_reseed == 0) ctx->blocks_since_reseed_overflow = 1;
        ++ctx->blocks_since_check;
        increment_counter(ctx->counter);
        std::memcpy(out + 8 * i, ctx->counter, 8);
    }
    qx3des_ecb(out, 16, &ctx->schedule);
    std::memcpy(ctx->output, out + 8, 8);
    return true;
}

}  // namespace

void qxyarrow_init(qxyarrow_ctx* ctx, qxyarrow_seed_writer writer) {
    OPENSSL_cleanse(ctx, sizeof *ctx);
    qxsha1_init(&ctx->pool);
    ctx->seed_writer = writer;
}

int qxyarrow_add_sample(qxyarrow_ctx* ctx, int source, const uint8_t* data, size_t length, uint32_t estimate) {
    if (source < 0 || source >= QXYARROW_SOURCES) {
        qx_error_log(0, 0, "%s: unknown source %d", "qxyarrow_add_sample", source);
        return -1;
    }
    // A two-byte sample claiming 20000 is credited 8000. The sum stops at UINT32_MAX, since a wrap
    // would make a rich source look poor.
    const uint64_t cap = 4000ull * length;
    const uint64_t credit = std::min<uint64_t>(estimate, cap);
    ctx->estimates[source] = static_cast<uint32_t>(std::min<uint64_t>(ctx->estimates[source] + credit, UINT32_MAX));
    hash_int(&ctx->pool, static_cast<uint64_t>(source));
    hash_int(&ctx->pool, length);
    if (length) qxsha1_update(&ctx->pool, data, length);
    if (++ctx->samples_since_check >= kSamplesPerCheck) {
        ctx->samples_since_check = 0;
        reseed_check(ctx);
    }
    return 0;
}

int qxyarrow_read(qxyarrow_ctx* ctx, uint8_t* buffer, size_t length) {
    size_t i = 0;
    // Whole pairs of blocks straight into the buffer while no block is begun.
    while (ctx->output_pos == 0 && length - i >= 16 && next_two_blocks(ctx, buffer + i)) i += 16;
    for (; i < length; ++i) {
        // output_pos outlasts the call: a read of 3 bytes at a block's start leaves 5 for the next
        // read.
        if (ctx->output_pos == 0) next_block(ctx);
        buffer[i] = ctx->output[ctx->output_pos];
        ctx->output_pos = (ctx->output_pos + 1) % 8;
    }
    return 0;
}

void qxyarrow_reseed(qxyarrow_ctx* ctx, int forced) {
    uint8_t v0[20], v[20];
    qxsha1_final(&ctx->pool, v0);
    std::memcpy(v, v0, sizeof v);
    qxsha1_ctx sha;
    // Each round hashes the last digest, the pool's own digest and the round number, so that
    // trying out one guess at the pool's content costs all the rounds.
    for (int i = 0; i < kReseedIterations; ++i) {
        qxsha1_init(&sha);
        qxsha1_update(&sha, v, sizeof v);
        qxsha1_update(&sha, v0, sizeof v0);
        hash_int(&sha, static_cast<uint64_t>(i));
        qxsha1_final(&sha, v);
    }
    qxsha1_init(&sha);
    qxsha1_update(&sha, v, sizeof v);
    // The old key goes in as well, so a poor pool does not throw away what the key already held.
    qxsha1_update(&sha, ctx->key, sizeof ctx->key);
    qxsha1_final(&sha, v);
    uint8_t tail[20];
    qxsha1_init(&sha);
    qxsha1_update(&sha, v, sizeof v);
    qxsha1_final(&sha, tail);
    std::memcpy(ctx->key, v, 20);
    std::memcpy(ctx->key + 20, tail, 4);
    qx3des_setkey(ctx->key, &ctx->schedule);
    std::memset(ctx->counter, 0, sizeof ctx->counter);
    qx3des_ecb(ctx->counter, 8, &ctx->schedule);
    OPENSSL_cleanse(v0, sizeof v0);
    OPENSSL_cleanse(v, sizeof v);
    OPENSSL_cleanse(tail, sizeof tail);

    // Counts and position are cleared before the seed is read below: that read takes the ordinary
    // output path, where a stale count could start a check, and so another reseed, inside this
    // one.
    qxsha1_init(&ctx->pool);
    std::memset(ctx->estimates, 0, sizeof ctx->estimates);
    std::memset(ctx->output, 0, sizeof ctx->output);
    ctx->output_pos = 0;
    ctx->blocks_since_reseed = 0;
    ctx->blocks_since_reseed_overflow = 0;
    ctx->samples_since_check = 0;
    ctx->blocks_since_gate = 0;
    ctx->blocks_since_check = 0;
    if (++ctx->reseeds == 0) ++ctx->reseeds_overflow;
    ctx->last_reseed_forced = forced;

    uint8_t seed[48];
    qxyarrow_read(ctx, seed, sizeof seed);
    if (ctx->seed_writer) ctx->seed_writer(seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
}

int qxyarrow_threshold_met(const qxyarrow_ctx* ctx) {
    uint64_t sum = 0;
    uint32_t max = 0;
    int nonzero = 0;
    for (uint32_t e : ctx->estimates) {
        sum += e;
        max = std::max(max, e);
        if (e) ++nonzero;
    }
    // With estimates of 500000, 160000 and 160000, k is 2 and 320000 / 2 = 160000 passes. A single
    // source leaves k at 0, so it cannot meet the threshold alone and nothing is divided by zero.
    const int k = max ? nonzero - 1 : nonzero;
    return k > 0 && (sum - max) / static_cast<uint64_t>(k) > kThreshold ? 1 : 0;
}

void qxyarrow_whiten(uint8_t* seed, size_t length) {
    uint8_t digest[20];
    // A seed of 48 bytes goes as pieces of 20, 20 and 8, each hashed by itself.
    for (size_t at = 0; at < length; at += 20) {
        const size_t piece = std::min<size_t>(20, length - at);
        qxsha1_ctx sha;
        qxsha1_init(&sha);
        qxsha1_update(&sha, seed + at, piece);
        qxsha1_final(&sha, digest);
        std::memcpy(seed + at, digest, piece);
    }
    OPENSSL_cleanse(digest, sizeof digest);
}
