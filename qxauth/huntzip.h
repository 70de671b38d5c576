// Finds ZIP headers (central directory entries and local file headers)
// that name Java class files in a reply body and spoils those names in
// place, however the body is split between reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Names longer than this are left alone.
constexpr int kZipNameMax = 1500;

// A header whose signature, name length or name end lies beyond the bytes
// read so far.
struct zip_pending {
    uint64_t start;   // stream offset of the header's "P"
    int row;          // -1 until the signature tells which header
    int sig;          // signature bytes matched
    int len_lo;       // low byte of the name length, -1 before it came
    int name_len;     // -1 before it is known
    int suffix;       // bytes of ".class" matched at the name's end
};

struct huntzip_state {
    uint64_t offset = 0;  // bytes of the stream before this call
    std::vector<zip_pending> pending;
};

// Scans the next bytes; every name ending in ".class" (any case) gets the
// bytes of that suffix still in this buffer overwritten with "X". Returns
// the number of names spoiled in this call.
int huntzip(unsigned char* bytes, size_t count, huntzip_state* st);
