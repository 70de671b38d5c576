// Sessions in the driver's tables: the key and the gateway a connection
// got, its held packets released or discarded; and the IKE request's record
// handed to the IKE request path. Addresses in host order unless said.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"

// The IKE request record handed to the IKE request path (340 bytes, zeroed):
// the connection (addresses and ports network order; ports only for TCP and
// UDP), the held packet and the traffic selector ranges (host order).
struct QxusercSubnetRange {
    uint32_t kind;  // 1: address ranges
    uint32_t src_low, src_high, dst_low, dst_high;
};
struct QxusercIkeRequest {
    uint32_t src, dst;
    uint16_t sport, dport;
    uint32_t proto;
    uint32_t packet_id;
    QxusercSubnetRange range;
    uint8_t rest[300];
};
static_assert(sizeof(QxusercIkeRequest) == 340);

// The IKE request path: (record, packet id, 1, 0, IPsec methods, gateway and
// source in network order, 0, 0, 0, 0, 3). Installed by the IKE subsystem;
// without one an IKE request fails and its packet is discarded.
using QxusercIpsecInvoke = int (*)(const QxusercIkeRequest* req, uint32_t packet_id, int a, int b,
                                   uint32_t ipsec_methods, uint32_t gw_net, uint32_t src_net, int c, int d, int e,
                                   int f, int g);
void qxuserc_set_ipsec_invoke(QxusercIpsecInvoke fn);

int qxusercgold_encrypt_call(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto,
                             uint32_t packet_id, uint32_t unused1, uint32_t unused2, uint32_t skip_me,
                             uint32_t ipsec_methods, int drop, uint32_t gw);
int isakmp_compute_subnet(QxusercSubnetRange* range, uint32_t src, uint32_t dst, uint32_t gw);

// Sessions. hold: the driver's hold id (-1: nothing to do, 0: no packet).
int allow_session(const session_key* key, uint32_t src, uint32_t dst, uint32_t gw, uint32_t hold);
int allow_session_with_no_rdp(uint32_t src, uint32_t dst, uint32_t gw, uint32_t hold);
int clean_session(uint32_t gw, uint32_t hold);
int isakmp_clean_session(uint32_t gw, uint32_t dst, uint32_t hold);

