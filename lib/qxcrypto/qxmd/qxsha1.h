// SHA-1 (FIPS 180-1) with the key-fill padding of the keyed "SHA1" MAC.
#pragma once

#include <cstddef>
#include <cstdint>

struct qxsha1_ctx {
    uint8_t block[64];
    uint32_t state[5];
    uint32_t count_low;   // bytes fed, low 32 bits
    uint32_t count_high;  // bytes fed, high 32 bits
};

void qxsha1_init(qxsha1_ctx* ctx);
void qxsha1_update(qxsha1_ctx* ctx, const uint8_t* data, size_t length);
// Writes the 20-byte digest and clears the whole context.
void qxsha1_final(qxsha1_ctx* ctx, uint8_t* out);
// Key fill of the keyed "SHA1" MAC: feeds, through qxsha1_update, a block
// made of the bytes waiting in the buffer, 0x80, zeros and the bit count, so
// the waiting bytes enter the digest a second time (peers compute the same).
void qxsha1_pad(qxsha1_ctx* ctx);

// This thread's SHA-1 context, reset; the next start on the thread reuses it.
qxsha1_ctx* qxsha1_start();
// SHA-1 of a buffer through this thread's context.
void qxsha1_digest(const uint8_t* data, size_t length, uint8_t* out);

// The compression over whole 64-byte blocks in its two forms, each usable on
// its own so that one can be checked against the other. The processor form
// returns false, doing nothing, where the SHA instructions are missing.
void qxsha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks);
bool qxsha1_blocks_native(uint32_t state[5], const uint8_t* data, size_t blocks);
