// Feeding a 64-byte-block digest: bytes wait in the context's block until a
// block is whole; whole blocks of the input go to the compression directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// waiting: bytes already in block. blocks(p, n) compresses n blocks at p.
template <class Blocks>
inline void qxmd_feed_blocks(uint8_t (&block)[64], size_t waiting, const uint8_t* data, size_t length,
                             Blocks blocks) {
    if (waiting > 0) {
        size_t take = 64 - waiting < length ? 64 - waiting : length;
        std::memcpy(block + waiting, data, take);
        data += take;
        length -= take;
        if (waiting + take < 64) return;
        blocks(block, 1);
    }
    if (length >= 64) blocks(data, length / 64);
    std::memcpy(block, data + length / 64 * 64, length % 64);
}
