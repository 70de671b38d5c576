// The MD-method table of session keys, whole-buffer digests, and keyed MACs
// and HMACs by name. Results are per-thread buffers that the thread's next
// call of the same operation overwrites; copy them at once.
#pragma once

#include <cstddef>
#include <cstdint>

// A row of the MD-method table; number 0 is "no digest", 1 "MD5".
struct qxmd_method {
    int (*digest)(void*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*);
    const char* name;
    int md_key_len;  // bytes of MD key a session key of this method carries
    int digest_len;
};

// "" (or null) gives 0; otherwise the row named so, ignoring case; -1 none.
int qxmd_by_name(const char* name);
int qxmd_valid(int n);            // 1 for 1 only
const char* qxmd_name(int n);     // "" for 0, "MD5" for 1, null otherwise
int qxmd_length(int n);           // 0 for 0, 32 for 1, -1 otherwise

// MD5 (md4 == 0) or MD4 of the buffer through the bit-count interface: 16
// bytes.
const uint8_t* qxmd_md_digest(const uint8_t* data, size_t length, int md4);
// Method 0 MD4, 1 MD5, 2 SHA-1 into out: the bytes written, or -1 (nothing
// written) for absent data or out, a bad method or too little room.
int qxmd_compute(const uint8_t* data, size_t length, uint8_t* out, size_t room, int method);
// The keyed MAC of the row named name, or the HMAC when the name begins with
// "HMAC-" (any case) and the rest names the row (exact case): digest_len
// bytes, the length stored in *length_out when given; null for an absent or
// unknown name.
const uint8_t* qxmd_mac(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length,
                        const char* name, int* length_out);
