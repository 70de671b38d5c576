// Bit strings of n bits held in (n + 7) / 8 bytes, most significant byte
// first: bit i lies in byte (n + 7) / 8 - i / 8 - 1 at position i % 8, so
// bit 0 is the lowest bit of the last byte and the hex text reads as one
// big number.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest bit string that the per-thread buffer of qx_bits_to_hex holds.
constexpr int kQxBitsHexMaxBits = 8192;
// Buffer size a caller needs for nbits: "0x", two digits a byte, the NUL.
constexpr size_t qx_bits_hex_size(int nbits) { return 3 + 2 * ((static_cast<size_t>(nbits) + 7) / 8); }

// "0x" and "%02x" for each byte, written into buf (of bufsize bytes) or,
// with no buffer, into a per-thread buffer that the next call reuses. Null
// when nbits is negative or the text does not fit the buffer (with no buffer:
// nbits above kQxBitsHexMaxBits); nothing is cut silently.
const char* qx_bits_to_hex(const uint8_t* bits, int nbits, char* buf = nullptr, size_t bufsize = 0);

// Parses a hex text (an optional "0x" is skipped) from its end into the
// (nbits + 7) / 8 bytes: the last two digits give the last byte, missing
// leading digits are zeros, digits beyond the bytes are ignored. 0 on
// success; -1 for a null text, a negative count or a non-hex character.
int qx_hex_to_bits(const char* text, uint8_t* bits, int nbits);

// 1 when a and b share a set bit among their first nbits bits, else 0.
int qx_bits_intersect(const uint8_t* a, const uint8_t* b, int nbits);

// Sets each of the first nbits bits of out that is set in a or b; other bits
// of out are left as they are. out may be a or b.
void qx_bits_or(uint8_t* out, const uint8_t* a, const uint8_t* b, int nbits);
