// MD4 and MD5 in the bit-count block interface of the RFC 1320 reference
// code: blocks of exactly 512 bits, then one shorter (possibly empty) final
// block whose length is given in bits.
#pragma once

#include <cstdint>

struct MDstruct {
    uint32_t buffer[4];  // the state words; the digest once done
    uint8_t count[8];    // bits fed, least significant byte first
    int done;
};
using MDptr = MDstruct*;

// The RFC 1320 / RFC 1321 initial words (the same for both), count 0.
void md_init(MDptr md);
// MD5 and MD4: a count of 512 processes the block; a count below 512
// finishes the digest with the first count bits of the block (a partial last
// byte keeps its high-order bits). A count above 512, or a non-zero count on
// a finished context, prints a message on standard output and changes
// nothing.
void MDupdate(MDptr md, const uint8_t* block, unsigned int count);
void MD4_MDupdate(MDptr md, const uint8_t* block, unsigned int count);
