// QXZ1, the system's own stream cipher: a 96-bit shift register with
// byte-wide feedback through a 256-entry table, and a 16-byte block of
// running sums; keyed by 6 key bytes and 6 IV bytes. Encryption and
// decryption are the same operation.
#pragma once

#include <cstdint>

// Feedback constant F (F2 most significant), the same in every component that
// speaks QXZ1: the first 96 bits of the fraction of pi.
inline constexpr uint32_t QXZ1_F0 = 0x13198a2e;
inline constexpr uint32_t QXZ1_F1 = 0x85a308d3;
inline constexpr uint32_t QXZ1_F2 = 0x243f6a88;

// A stream is a register (A, B, C) and a sum block (four 32-bit sums, each
// stored most significant byte first), both owned by the caller.

// Starts a stream from the first 6 bytes of key and of iv.
void qxz1_setup(const uint8_t* key, const uint8_t* iv, uint32_t reg[3], uint8_t sums[16]);
// XORs the keystream into the first 12 x floor(length / 12) bytes, a block
// at a time, advancing the stream; returns length mod 12. A length below 12
// changes nothing and is returned as it is.
int qxz1_crypt_blocks(uint32_t reg[3], uint8_t sums[16], uint8_t* data, int length);
// Whole-buffer form of the scheme table, a fresh stream per buffer; row and
// direction are not used. -2 when the key or the IV is shorter than 6 bytes,
// else 0.
int qxz1_crypt(int row, int direction, const uint8_t* key, int key_length, const uint8_t* iv,
               int iv_length, uint8_t* data, int length);
