#include "lib/qxu/qxbits.h"

#include <cstring>

namespace {

size_t byte_count(int nbits) { return (static_cast<size_t>(nbits) + 7) / 8; }

// Mask of the bits of byte k (counted from the first byte) that lie within
// the first nbits bits: only the first byte can be partial.
uint8_t used_mask(int nbits, size_t k) {
    int spare = static_cast<int>(byte_count(nbits) * 8) - nbits;
    return k == 0 ? static_cast<uint8_t>(0xffu >> spare) : 0xff;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* qx_bits_to_hex(const uint8_t* bits, int nbits, char* buf, size_t bufsize) {
    thread_local char own[qx_bits_hex_size(kQxBitsHexMaxBits)];
    if (nbits < 0) return nullptr;
    if (!buf) {
        buf = own;
        bufsize = sizeof own;
    }
    size_t n = byte_count(nbits);
    if (bufsize < qx_bits_hex_size(nbits)) return nullptr;
    static const char digits[] = "0123456789abcdef";
    char* p = buf;
    *p++ = '0';
    *p++ = 'x';
    for (size_t i = 0; i < n; ++i) {
        *p++ = digits[bits[i] >> 4];
        *p++ = digits[bits[i] & 15];
    }
    *p = '\0';
    return buf;
}

int qx_hex_to_bits(const char* text, uint8_t* bits, int nbits) {
    if (!text || nbits < 0) return -1;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    size_t len = std::strlen(text);
    for (size_t i = 0; i < len; ++i)
        if (hex_value(text[i]) < 0) return -1;
    size_t n = byte_count(nbits);
    std::memset(bits, 0, n);
    // Digit j from the end is nibble j of the number: byte n - 1 - j / 2.
    for (size_t j = 0; j < len && j / 2 < n; ++j) {
        auto v = static_cast<uint8_t>(hex_value(text[len - 1 - j]));
        bits[n - 1 - j / 2] |= static_cast<uint8_t>(j % 2 ? v << 4 : v);
    }
    return 0;
}

int qx_bits_intersect(const uint8_t* a, const uint8_t* b, int nbits) {
    if (nbits <= 0) return 0;
    for (size_t k = 0, n = byte_count(nbits); k < n; ++k)
        if (a[k] & b[k] & used_mask(nbits, k)) return 1;
    return 0;
}

void qx_bits_or(uint8_t* out, const uint8_t* a, const uint8_t* b, int nbits) {
    if (nbits <= 0) return;
    for (size_t k = 0, n = byte_count(nbits); k < n; ++k) {
        uint8_t m = used_mask(nbits, k);
        out[k] = static_cast<uint8_t>(out[k] | ((a[k] | b[k]) & m));
    }
}
