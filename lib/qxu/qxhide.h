// Hiding of short stored values (authentication secrets in object files):
// an XOR with a bit stream that restarts from its seed on every call, so
// that the same call undoes it. This keeps values from being read at a
// glance; it is no encryption.
#pragma once

#include <cstddef>
#include <cstdint>

// The seed and tap mask that values written by every install were hidden
// with; the seed is a setting ($QX_HIDE_SEED, hexadecimal, or
// qxhide_set_seed) whose default is this value.
constexpr uint32_t kQxHideDefaultSeed = 0x6a09e667u;
constexpr uint32_t kQxHideTaps = 0x80200003u;

// XORs length bytes of input with the stream into output (the two may be
// the same buffer).
void qxhide_xor(unsigned char* output, const unsigned char* input, size_t length);

class QxSet;
// Reads the attribute's hex text into buffer (at most room bytes) and
// removes the hiding in place: the byte count, or -1 when the value is
// missing or no hex text.
int qxobj_get_hidden(const QxSet* obj, const char* attr, unsigned char* buffer, int room);

// Sets the seed for the process; 0 goes back to the setting's default.
void qxhide_set_seed(uint32_t seed);
uint32_t qxhide_seed();
