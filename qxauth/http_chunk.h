// Follows a relayed body sent with chunked transfer coding so that the relay
// knows where the body ends. The bytes are neither changed nor copied; the
// tracker keeps its place across calls, so a body may arrive split anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

enum http_chunk_step : int {
    HTTP_CHUNK_SIZE = 0,     // the size line
    HTTP_CHUNK_EXT = 1,      // an extension after ";"
    HTTP_CHUNK_DATA = 2,     // chunk data and its CR LF
    HTTP_CHUNK_TRAILER = 3,  // trailer fields after the last chunk
};

struct http_chunk_state {
    int chunks = 0;           // chunks whose size line has been read
    int state = HTTP_CHUNK_SIZE;
    char expect = 0;          // 0, '\r' or '\n'
    char digits[12] = {};     // at most 8 hexadecimal digits and a NUL
    int ndigits = 0;
    uint32_t size = 0;
    uint32_t seen = 0;        // bytes of the current chunk passed
    int line_start = 0;       // trailer: the last thing read was a line end
    int blank_after = 0;      // size line: a blank followed the digits
    int ended = 0;            // the body has ended
    size_t used = 0;          // bytes of the last call read
};

// A new zeroed tracker (delete with free_chunk_state), or null after
// logging "make_chunk_state: memory allocation error".
http_chunk_state* make_chunk_state();
void free_chunk_state(http_chunk_state* ck);

// Called for each run of chunk data in the bytes of a call, in order; the
// runs point into the caller's bytes.
using http_chunk_data_fn = void (*)(const unsigned char* data, size_t n, void* opaque);

// Reads the next count bytes of the body: 1 when the body ended within them
// (ck->used tells how many were read: the bytes after the end are left
// alone, and later calls read nothing and give 1 again), 2 when more are
// needed, 0 after logging a syntax error. A size line holds 1 to 8
// hexadecimal digits, optionally followed by blanks, then ";" or CR LF.
int process_chunked_body(http_chunk_state* ck, const unsigned char* bytes, size_t count,
                         http_chunk_data_fn on_data = nullptr, void* opaque = nullptr);
