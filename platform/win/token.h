// Process-wide table that stands a 32-bit token in for a pointer, for records
// whose layout keeps a 32-bit word where the pointer used to be. The receiver
// resolves the token; a token that was dropped no longer resolves.
#pragma once

#include <cstdint>

// A non-zero token for p (0 for a null pointer or when the table is full).
uint32_t qx_token_put(void* p);
// The pointer, or null for 0, an unknown or a dropped token.
void* qx_token_get(uint32_t token);
// Resolves and forgets the token.
void* qx_token_take(uint32_t token);
