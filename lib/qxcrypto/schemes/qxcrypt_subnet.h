// Address ranges and the subnets that cover them, as traffic selectors of
// the key exchanges use them. All comparisons are on unsigned numbers in one
// byte order (the caller's).
#pragma once

#include <cstdint>

struct AddrRange {
    uint32_t first;
    uint32_t last;
};

// range = {address AND mask, (NOT mask) OR (address AND mask)}; always 0.
int qxcrypt_subnet_range(uint32_t address, uint32_t mask, AddrRange* range);

// The widest subnet that holds address and lies inside range (first and last
// are put in order first): 0 with its address and mask, or -1 when the
// address is outside the range or no subnet wider than one address fits.
int largest_containing_subnet(uint32_t address, AddrRange* range, uint32_t* subnet, uint32_t* mask);
