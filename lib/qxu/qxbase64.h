// Base64 decoders: a streaming one that keeps a partial group between calls,
// and the block decoder of the HTTP security server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CBase64Dec {
public:
    CBase64Dec();

    // Decodes length characters of input into output, which has room bytes;
    // *count receives the bytes written. Carriage returns and line feeds are
    // skipped; a partial group waits for the next call. 1 while the input is
    // valid, 0 for a character outside the alphabet, a misplaced '=' or an
    // output that needs more than room bytes (the room that always suffices
    // is (length + 3) / 4 * 3).
    int GetNextBuf(const char* input, int length, unsigned char* output, int room, int* count);
    // The same into a buffer of length * 3 / 4 + 4 bytes, resized to the
    // bytes written.
    int GetNextBuf(const char* input, int length, std::vector<unsigned char>* output);

private:
    char pending_[4];
    int pending_count_ = 0;
};

// The state the caller keeps between calls of b64_decode_block.
struct B64BlockState {
    uint8_t values[4];
    uint8_t count;
};

// Decodes Base64 text into output, which has room bytes, skipping every byte
// outside the alphabet. "=" ends the call: the pending values give their
// bytes, the state empties and the rest of the input stays unread; a call
// with length 0 flushes the same way. Gives the bytes written, or -1 when
// room is below (state->count + length) / 4 * 3 + 2 (nothing changes).
int b64_decode_block(const char* input, int length, unsigned char* output, int room, B64BlockState* state);
