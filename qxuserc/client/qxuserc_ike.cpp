/*
 * Connects the in-process IKE daemon to the client: its progress, error and success callbacks go
 * to the user reports, and the client's IKE requests are turned into encryption requests.
 * qxuserc_ike_start installs the callbacks, the message receiver and the request path before
 * qxisakmpd_init runs, then adds the credential and negotiation reports to the hooks and engine it
 * reads back afterwards.
 */
#include "qxuserc/client/qxuserc_ike.h"

#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_ping.h"
#include "qxuserc/client/qxuserc_session.h"

namespace {

void receive(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len) {
    qxisakmp_client_receive(hdr, body, body_len);
}

}  // namespace

int qxuserc_ipsec_invoke(const QxusercIkeRequest* rec, uint32_t packet_id, int direction, int skip2,
                         uint32_t ipsec_methods, uint32_t gw_net, uint32_t src_net, int xsrc, int xdst, int xsport,
                         int xdport, int scheme) {
    // A null record returns before a request is allocated.
    if (!rec) return -1;
    QxCryptRequest* req = qxcrypt_request_new();
    req->conn.src = rec->src;
    req->conn.dst = rec->dst;
    req->conn.sport = rec->sport;
    req->conn.dport = rec->dport;
    req->conn.proto = static_cast<uint8_t>(rec->proto);
    req->packet_id = packet_id;
    // A nonzero kind of whatever value becomes 1; the bounds below are copied even when it is 0.
    req->range_used = rec->range.kind ? 1 : 0;
    req->my_range = {rec->range.src_low, rec->range.src_high};
    req->peer_range = {rec->range.dst_low, rec->range.dst_high};
    req->scheme = scheme;
    return qxipsec_invoke(req, packet_id, direction, static_cast<uint32_t>(skip2), ipsec_methods, gw_net, src_net,
                          static_cast<uint32_t>(xsrc), static_cast<uint32_t>(xdst), static_cast<uint32_t>(xsport),
                          static_cast<uint32_t>(xdport), scheme);
}

int qxuserc_ike_start(int argc, const char* const* argv) {
    QxIsakmpEngineCalls calls;
    calls.ping = qxuserc_send_delayed_ping;
    calls.error = qxuserc_isakmp_error;
    calls.success = [](const IsakmpdMessage* hdr, const uint8_t* block, int type, const char* text) {
        return qxuserc_isakmp_report_success(hdr, block, type, text);
    };
    calls.log = Kestrevane_isakmp_log;
    qxisakmp_set_engine_calls(calls);
    qxike_set_client_receiver(receive);
    qxuserc_set_ipsec_invoke(qxuserc_ipsec_invoke);
    // The result is kept, not tested: the hooks below are installed whatever it is, and the caller
    // gets it unchanged.
    const int rc = qxisakmpd_init(argc, argv);
    // The daemon asks the user for credentials through the engine's reports.
    QxIkeEngineHooks hooks = qxike_engine_hooks();
    // Only this member of the fetched hooks is replaced before they are set again, so the others
    // keep their values; the engine below is treated the same way.
    hooks.ask_credentials = qxuserc_isakmp_ask_credentials;
    qxike_set_engine_hooks(hooks);
    // ... and shows the success of the credentials it took.
    IkeEngine engine = qxisakmpd_engine();
    engine.report_state = qxuserc_isakmp_report_negotiation;
    qxisakmpd_set_engine(engine);
    return rc;
}
