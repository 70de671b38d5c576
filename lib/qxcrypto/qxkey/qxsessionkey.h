// The session-key record of the QXZ key path: filled by the key client and
// the shared-key cache, turned into a working key by qxcrypto_process_key
// and used by the QXZ scheme. 224 bytes, zero-filled when made.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t QX_SESSION_KEY_SIZE = 224;
inline constexpr size_t QX_SESSION_KEY_HEADER = 28;
inline constexpr size_t QX_SESSION_KEY_AREA = QX_SESSION_KEY_SIZE - QX_SESSION_KEY_HEADER;

struct session_key {
    uint8_t k_scheme;     // 5 with encapsulation (4 also kept), else 0
    uint8_t k_method;     // a row of the scheme key table
    uint8_t k_mdmethod;   // a row of the MD-method table
    uint8_t k_keymethod;  // the key method, set by the QXZ scheme
    uint32_t k_gateway;   // network byte order
    uint32_t k_flags;     // rule flags, set by the QXZ scheme
    uint8_t k_keyid_local[6];
    uint8_t k_keyid_peer[6];
    uint16_t klen;   // key bytes
    uint16_t mdlen;  // MD-key bytes
    // The key bytes, then the MD-key bytes from klen rounded up to 4.
    uint8_t key[QX_SESSION_KEY_AREA];
};
static_assert(offsetof(session_key, key) == QX_SESSION_KEY_HEADER);
static_assert(sizeof(session_key) == QX_SESSION_KEY_SIZE);

// Offset of the MD key in the key area.
inline size_t session_key_md_offset(const session_key& k) { return (k.klen + 3u) & ~size_t{3}; }
