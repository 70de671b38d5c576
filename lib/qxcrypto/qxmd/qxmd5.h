// MD5 (RFC 1321) in its byte interface, with the key-fill padding of the
// keyed "MD5" MAC, and the MD-method digest.
#pragma once

#include <cstddef>
#include <cstdint>

struct qxmd5_ctx {
    uint32_t state[4];
    uint32_t count[2];  // bits fed: low word, high word
    uint8_t block[64];
};

void qxmd5_init(qxmd5_ctx* ctx);
void qxmd5_update(qxmd5_ctx* ctx, const uint8_t* data, size_t length);
// Writes the 16-byte digest (words least significant byte first) and clears
// the context.
void qxmd5_final(uint8_t* out, qxmd5_ctx* ctx);
// Feeds, through qxmd5_update, the standard padding of the bytes fed so far
// (0x80, zeros to 56 modulo 64, the bit count before padding) without
// finishing.
void qxmd5_pad(qxmd5_ctx* ctx);
// This thread's MD5 context, reset.
qxmd5_ctx* qxmd5_start();

// MD5 of prefix, data and suffix one after the other into out (16 bytes);
// returns 16. The first argument is not used.
int qxmd_method_digest(void* unused, const uint8_t* data, size_t data_length, const uint8_t* prefix,
                       size_t prefix_length, const uint8_t* suffix, size_t suffix_length, uint8_t* out);

// The compression functions shared with the bit-count interface: one 64-byte
// block into the four state words.
void qxmd5_transform(uint32_t state[4], const uint8_t* block);
void qxmd4_transform(uint32_t state[4], const uint8_t* block);
