#include "qxauth/http_chunk.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/qxu/qxprint.h"

namespace {

int fail(const char* text) {
    qx_error_log(0, 0, "%s", text);
    return 0;
}

// The value of a hexadecimal digit, -1 for any other byte.
struct HexTable {
    signed char v[256];
    constexpr HexTable() : v() {
        for (int c = 0; c < 256; ++c) v[c] = -1;
        for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) {
            v['a' + c] = static_cast<signed char>(10 + c);
            v['A' + c] = static_cast<signed char>(10 + c);
        }
    }
};
constexpr HexTable kHex;

// Between chunks only the count survives.
void next_chunk(http_chunk_state* ck) {
    int chunks = ck->chunks;
    *ck = http_chunk_state{};
    ck->chunks = chunks;
}

// After the line end of a size line: the last chunk opens the trailer.
void after_size_line(http_chunk_state* ck) {
    ck->expect = 0;
    if (ck->size == 0) {
        ck->state = HTTP_CHUNK_TRAILER;
        ck->line_start = 1;
        ck->expect = '\r';
    } else {
        ck->state = HTTP_CHUNK_DATA;
    }
}

// The size ends at ";" or CR: at least one digit must have come.
bool end_size(http_chunk_state* ck) {
    if (ck->ndigits == 0) {
        fail("process_chunked_body: syntax error chunk-header empty size");
        return false;
    }
    ck->digits[ck->ndigits] = '\0';
    ++ck->chunks;
    if (qx_verbose)
        qx_debug_log(0, 0, "chunk number %d new data size = %u ", ck->chunks, ck->size);
    return true;
}

}  // namespace

http_chunk_state* make_chunk_state() {
    http_chunk_state* ck = new (std::nothrow) http_chunk_state{};
    if (!ck) qx_error_log(0, 0, "make_chunk_state: memory allocation error");
    return ck;
}

void free_chunk_state(http_chunk_state* ck) { delete ck; }

int process_chunked_body(http_chunk_state* ck, const unsigned char* bytes, size_t count,
                         http_chunk_data_fn on_data, void* opaque) {
    if (!ck) return fail("process_chunked_body: NULL opaque");
    ck->used = 0;
    if (!bytes && count > 0) return fail("process_chunked_body: buffer error");
    if (ck->ended) return 1;
    if (count == 0) return 2;
    size_t k = 0;
    while (k < count) {
        const unsigned char c = bytes[k];
        switch (ck->state) {
        case HTTP_CHUNK_SIZE:
            if (ck->expect) {
                if (c != static_cast<unsigned char>(ck->expect))
                    return fail("process_chunked_body:syntax error chunk-header");
                after_size_line(ck);
            } else if (kHex.v[c] >= 0) {
                // A blank may only follow the digits, never split them.
                if (ck->blank_after)
                    return fail("process_chunked_body: syntax error chunk-header invalid char");
                if (ck->ndigits == 8) return fail("process_chunked_body: chunk_size too long");
                ck->digits[ck->ndigits++] = static_cast<char>(c);
                // Eight digits at most: the size always fits.
                ck->size = ck->size << 4 | static_cast<uint32_t>(kHex.v[c]);
            } else if (c == ' ' && ck->ndigits > 0) {
                ck->blank_after = 1;
            } else if (c == ';') {
                if (!end_size(ck)) return 0;
                ck->state = HTTP_CHUNK_EXT;
            } else if (c == '\r') {
                if (!end_size(ck)) return 0;
                ck->expect = '\n';
            } else {
                return fail("process_chunked_body: syntax error chunk-header invalid char");
            }
            ++k;
            break;
        case HTTP_CHUNK_EXT:
            if (ck->expect == '\n') {
                if (c != '\n') return fail("process_chunked_body:syntax error chunk-ext-header");
                after_size_line(ck);
                ++k;
            } else {
                const void* cr = std::memchr(bytes + k, '\r', count - k);
                if (!cr) {
                    k = count;
                } else {
                    k = static_cast<size_t>(static_cast<const unsigned char*>(cr) - bytes) + 1;
                    ck->expect = '\n';
                }
            }
            break;
        case HTTP_CHUNK_DATA:
            if (ck->seen < ck->size) {
                size_t left = ck->size - ck->seen;
                size_t n = count - k < left ? count - k : left;
                if (on_data) on_data(bytes + k, n, opaque);
                ck->seen += static_cast<uint32_t>(n);
                k += n;
                if (ck->seen == ck->size) ck->expect = '\r';
                break;
            }
            if (c != static_cast<unsigned char>(ck->expect)) {
                qx_error_log(0, 0, "process_chunked_body:syntax error chunk-body num = %d", ck->chunks);
                return 0;
            }
            ++k;
            if (ck->expect == '\r') {
                ck->expect = '\n';
            } else {
                next_chunk(ck);
            }
            break;
        case HTTP_CHUNK_TRAILER:
            if (ck->expect == '\n') {
                if (c != '\n') return fail("process_chunked_body:syntax error chunk-footer");
                ++k;
                if (ck->line_start) {
                    if (qx_verbose) qx_debug_log(0, 0, "process_chunked_body: read end of chunk");
                    ck->expect = 0;
                    ck->ended = 1;
                    ck->used = k;
                    return 1;
                }
                ck->line_start = 1;
                ck->expect = '\r';
            } else if (ck->expect == '\r' && c == '\r') {
                ck->expect = '\n';
                ++k;
            } else {
                // A trailer field: its text runs to the next CR.
                ck->line_start = 0;
                const void* cr = std::memchr(bytes + k, '\r', count - k);
                if (!cr) {
                    ck->expect = 0;
                    k = count;
                } else {
                    k = static_cast<size_t>(static_cast<const unsigned char*>(cr) - bytes) + 1;
                    ck->expect = '\n';
                }
            }
            break;
        default:
            qx_error_log(0, 0, "process_chunked_body: unknown state %d", ck->state);
            return 0;
        }
    }
    ck->used = count;
    return 2;
}
