// Connections keyed by IPsec SAs that the IKE daemon negotiates (schemes
// ISAKMP and MANUAL): the request block the engine sends the daemon, the
// requests by methods, and the IPsec key record that kernel entries name.
// Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qxisakmp/isakmpd.h"

struct QxCryptRequest;

// Unaligned host-order words of blocks and SA records.
inline uint32_t qxipsec_word(const uint8_t* p, size_t off) {
    uint32_t w;
    std::memcpy(&w, p + off, 4);
    return w;
}
inline void qxipsec_put_word(uint8_t* p, size_t off, uint32_t w) { std::memcpy(p + off, &w, 4); }

// The 32-byte IPsec key record: scheme byte (2 MANUAL, 3 ISAKMP) and three
// zero bytes, peer gateway (host order), ESP and AH methods words, my range,
// peer range.
struct QxIpsecKey {
    uint8_t scheme;
    uint8_t zero[3];
    uint32_t peer;
    uint32_t esp_methods;
    uint32_t ah_methods;
    uint32_t my_first, my_last;
    uint32_t peer_first, peer_last;
};
static_assert(sizeof(QxIpsecKey) == 32);

// A held connection: a type-1 request to the daemon. The request is taken
// over and freed. skip_word2 and skip_word1 are not read; the outer
// addresses are in network order, the translated ones in host order (as the
// trap gives them). 0 when sent (the
// packet stays held for the answer), -1 after the packet was discarded.
int qxipsec_invoke(QxCryptRequest* req, uint32_t packet_id, int direction, uint32_t skip_word2,
                   uint32_t skip_word1, uint32_t outer_src, uint32_t outer_dst, uint32_t xlate_src,
                   uint32_t xlate_dst, uint32_t xlate_sport, uint32_t xlate_dport, int scheme);
// The scheme handler of ISAKMP and MANUAL: qxipsec_invoke with the trap's
// words (incoming when the packet arrived encrypted by the scheme).
int qxipsec_scheme_handler(QxCryptRequest* req);
// SAs between two single hosts (host order): a type-8 request.
int qxuserc_request_sa_for_hosts(uint32_t mine, uint32_t peer);

// The block the last methods request sent (for tests and the engine's
// diagnostics).
const uint8_t* qxipsec_request_block();

// Registers the scheme handler for ISAKMP and MANUAL.
void qxipsec_register();
