/*
 * Fills request blocks for the IKE daemon and sends them. qxipsec_scheme_handler, registered for
 * both IPsec schemes, unpacks the trap words for qxipsec_invoke, which owns the request from then
 * on and frees it on each path past the null check. Requests for a pair of hosts take a shorter
 * way with no held packet. The blocks are static, so a later request of the same kind overwrites
 * the earlier one.
 */
#include "lib/qxcrypto/schemes/qxipsec.h"

#include <arpa/inet.h>

#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "qxisakmp/isakmpd.h"

namespace {

// One program-wide block per kind of request, zeroed before each use so that
// no field of an earlier request travels on.
uint8_t g_methods_block[qxrqb::length];
// Kept apart from the methods block so that a hosts request does not change what
// qxipsec_request_block shows.
uint8_t g_hosts_block[qxrqb::length];

void put_range(uint8_t* b, size_t off, uint32_t first, uint32_t last) {
    qxipsec_put_word(b, off, first);
    qxipsec_put_word(b, off + 4, last);
}

}  // namespace

const uint8_t* qxipsec_request_block() { return g_methods_block; }

int qxipsec_invoke(QxCryptRequest* req, uint32_t packet_id, int direction, uint32_t, uint32_t, uint32_t outer_src,
                   uint32_t outer_dst, uint32_t xlate_src, uint32_t xlate_dst, uint32_t xlate_sport,
                   uint32_t xlate_dport, int) {
    if (!req) return -1;
    // An arriving tunnel, or one the request names a gateway for, is keyed
    // with the gateway it came from: without one there is nobody to ask.
    const uint32_t peer = ntohl(outer_src);
    if ((direction == 0 || req->ipsec_flag) && peer == 0) {
        QXDEBUG("qxipsec_invoke: no peer address");
        // The drop comes before the free because it still reads the request.
        drop_encryption(req, packet_id);
        qxcrypt_request_free(req);
        return -1;
    }
    uint8_t* b = g_methods_block;
    std::memset(b, 0, qxrqb::length);
    std::memcpy(b + qxrqb::conn, &req->conn, sizeof req->conn);
    // The translated addresses and ports are stored in network order, whereas the peer, the ranges
    // and the outer destination are stored in host order.
    qxipsec_put_word(b, qxrqb::xlate_src, htonl(xlate_src));
    qxipsec_put_word(b, qxrqb::xlate_dst, htonl(xlate_dst));
    const uint16_t sport = htons(static_cast<uint16_t>(xlate_sport)), dport = htons(static_cast<uint16_t>(xlate_dport));
    std::memcpy(b + qxrqb::xlate_sport, &sport, 2);
    std::memcpy(b + qxrqb::xlate_dport, &dport, 2);
    qxipsec_put_word(b, qxrqb::rule, static_cast<uint32_t>(req->rule_num));
    qxipsec_put_word(b, qxrqb::ifid, req->ifid);
    qxipsec_put_word(b, qxrqb::packet_id, packet_id);
    b[qxrqb::direction] = direction ? 1 : 0;
    qxipsec_put_word(b, qxrqb::peer, peer);
    qxipsec_put_word(b, qxrqb::range_used, req->range_used);
    put_range(b, qxrqb::my_range, req->my_range.first, req->my_range.last);
    put_range(b, qxrqb::peer_range, req->peer_range.first, req->peer_range.last);
    qxipsec_put_word(b, qxrqb::outer_dst, ntohl(outer_dst));
    qxipsec_put_word(b, qxrqb::delay, 1);
    // Sign-extended from eight bits: 1 stays 1, but 0xff is stored as 0xffffffff.
    qxipsec_put_word(b, qxrqb::flag, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(req->ipsec_flag))));
    QXDEBUG("qxipsec_invoke: sending request by methods %x %x %x %x %x %x ", 0, 0, 0, 0, 0, peer);
    const int rc = qxipsec_send_to_daemon(ISAKMPD_REQ_METHODS, peer, nullptr, nullptr, 2, b);
    if (rc != 0) {
        QXDEBUG("qxipsec_invoke: cannot send to ISAKMP daemon");
        drop_encryption(req, packet_id);
        qxcrypt_request_free(req);
        return -1;
    }
    // The daemon's answer releases or discards the packet.
    qxcrypt_request_free(req);
    return 0;
}

int qxipsec_scheme_handler(QxCryptRequest* req) {
    if (!req) return -1;
    const uint32_t* w = req->trap;
    const int direction = w[10] == static_cast<uint32_t>(req->scheme) ? 0 : 1;
    // Words 11 and 12 are swapped to network order because qxipsec_invoke swaps them back; words
    // 15 to 18 go through unchanged.
    return qxipsec_invoke(req, req->packet_id, direction, w[14], w[13], htonl(w[11]), htonl(w[12]), w[15], w[16], w[17], w[18],
                          req->scheme);
}

// Each range is a single address, and the peer doubles as the gateway to ask. range_used and
// packet_id stay 0 from the memset, so no packet waits on the answer and a failed send is only
// returned.
int qxuserc_request_sa_for_hosts(uint32_t mine, uint32_t peer) {
    uint8_t* b = g_hosts_block;
    std::memset(b, 0, qxrqb::length);
    b[qxrqb::direction] = 1;
    qxipsec_put_word(b, qxrqb::peer, peer);
    put_range(b, qxrqb::my_range, mine, mine);
    put_range(b, qxrqb::peer_range, peer, peer);
    return qxipsec_send_to_daemon(ISAKMPD_REQ_HOSTS, peer, nullptr, nullptr, 2, b);
}

void qxipsec_register() {
    qxcrypt_set_scheme_handler(QX_SCHEME_ISAKMP, qxipsec_scheme_handler);
    qxcrypt_set_scheme_handler(QX_SCHEME_MANUAL, qxipsec_scheme_handler);
}
