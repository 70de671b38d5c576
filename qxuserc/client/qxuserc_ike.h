// The engine's side of the in-process IKE daemon: its answers reach the
// scheme's receivers, and the engine's IKE requests go through the scheme's
// request by methods.
#pragma once

#include <cstdint>

struct QxusercIkeRequest;

// Starts the daemon (qxisakmpd_init) with the receivers, the keep-alive and
// the engine's IKE request path installed first. The daemon's result.
int qxuserc_ike_start(int argc, const char* const* argv);

// The engine's IKE request path: the record becomes an encryption request
// for qxipsec_invoke (gateway and source in network order).
int qxuserc_ipsec_invoke(const QxusercIkeRequest* rec, uint32_t packet_id, int direction, int skip2,
                         uint32_t ipsec_methods, uint32_t gw_net, uint32_t src_net, int xsrc, int xdst, int xsport,
                         int xdport, int scheme);
