#include "qxisakmp/isakmp_engine_frame.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstring>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_notices.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/isakmp_sastore.h"

namespace {

// The store's row as the engine's SA record.
void sa_of_row(const IkeSaRow& r, QxIkeSa* sa) {
    *sa = QxIkeSa{};
    sa->peer = htonl(r.peer);
    std::memcpy(sa->icookie, r.icookie, 8);
    std::memcpy(sa->rcookie, r.rcookie, 8);
    sa->enc_row = r.enc_alg;
    sa->hash_row = r.hash_alg;
    sa->auth_method = static_cast<int>(r.auth_word);
    sa->keys.prf_len = static_cast<int>(r.key_len);
    std::memcpy(sa->keys.skeyid_d, r.skeyid_d, 20);
    std::memcpy(sa->keys.skeyid_a, r.skeyid_a, 20);
    std::memcpy(sa->keys.skeyid_e, r.skeyid_e, 20);
    sa->keys.enc_key_len = qxskipcrypt_allowed(sa->enc_row) ? qxskipcrypt_keylen(sa->enc_row) : 0;
    std::memcpy(sa->keys.enc_key, r.enc_key, sizeof r.enc_key);
    std::memcpy(sa->iv, r.iv, 8);
    sa->user_peer = r.user_flag != 0;
    std::memcpy(sa->user_name, r.user, std::min(sizeof sa->user_name, sizeof r.user) - 1);
    sa->peer_port = r.words[3] != 0 ? static_cast<int>(r.words[3]) : 500;
}

int store_find(uint32_t peer, const uint8_t* packet, size_t len, int, QxIkeSa* out) {
    const IkeSaRow* r = findSAByPeer(ntohl(peer), 0, packet != nullptr && len >= 16 ? packet : nullptr, 1);
    if (r == nullptr) return -1;
    sa_of_row(*r, out);
    return 0;
}

int store_put(const QxIkeSa& sa) {
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    IkeSaExtra x;
    x.words[3] = static_cast<uint32_t>(sa.peer_port);
    return SAstore(&v, ntohl(sa.peer), &x);
}

int store_delete(uint32_t peer, const uint8_t cookies[16]) {
    const IkeSaRow* r = findSAByPeer(ntohl(peer), 0, cookies, 0);
    return r != nullptr ? SAdeleteNoPL(r) : -1;
}

// The negotiation being run: its progress records name its peer and cookies.
thread_local const QxIkeCall* t_call = nullptr;
thread_local QxIkeNegCxt* const* t_slot = nullptr;

// The engine's progress goes to the client engine as log records keyed by
// the peer, the gateway whose status line the user watches.
void log_to_client(int phase, int code, const char* text) {
    if (t_call == nullptr) return;
    const QxIkeNegCxt* cxt = t_slot != nullptr ? *t_slot : nullptr;
    const IkePhaseContext* p1 = cxt != nullptr && cxt->p1 ? cxt->p1.get() : nullptr;
    isakmpd_log(0, t_call->peer, static_cast<uint32_t>(phase), p1 != nullptr ? p1->icookie : nullptr,
                p1 != nullptr ? p1->rcookie : nullptr, 0, 0, static_cast<uint32_t>(code), 0, text);
}

}  // namespace

int qxike_engine_run(IkeEngineRun* run, QxIkeNegCxt** slot, int initiator) {
    QxIkeCall call;
    call.initiator = initiator;
    call.in = run->in;
    call.in_len = run->in_len;
    call.out = run->out;
    call.out_size = run->out_room;
    call.peer = htonl(run->peer);  // the frame keeps addresses in host order
    if (run->ids != nullptr) {
        call.ranges.used = static_cast<int>(run->ids[0]);
        call.ranges.own_first = run->ids[1];
        call.ranges.own_last = run->ids[2];
        call.ranges.peer_first = run->ids[3];
        call.ranges.peer_last = run->ids[4];
    }
    std::memcpy(call.methods, run->methods, sizeof call.methods);
    call.phase1_only = run->hosts_request;
    call.peer_port = run->peer_port != 0 ? run->peer_port : 500;
    if (run->send_delete) {
        call.send_info = 1;
        call.delete_flag = 1;
        call.esp_spi = run->own_esp != nullptr ? ntohl(run->own_esp->spi) : 0;
        call.ah_spi = run->own_ah != nullptr ? ntohl(run->own_ah->spi) : 0;
    }
    int rc = QXIKE_ERROR;
    t_call = &call;
    t_slot = slot;
    if (EngineLoop(&rc, slot, &call) != 0) rc = QXIKE_ERROR;
    t_call = nullptr;
    t_slot = nullptr;
    run->out_len = call.out_len;
    QxIkeNegCxt* cxt = *slot;
    if (cxt != nullptr && cxt->p1 && cxt->p1->cancelled) {
        run->cancelled = 1;
    } else if (call.failed || rc == QXIKE_ERROR) {
        run->failed = 1;
        // Only the numbers the client side names: the ISAKMP notify types
        // and this system's own.
        const int n = call.failure_notify;
        run->failure_code = (n >= 1 && n <= 30) || (n >= 9100 && n <= 9107) ? n : 0;
    }
    if (call.peer_port_present) run->new_peer_port = static_cast<uint16_t>(call.peer_port_out);
    if (cxt != nullptr && cxt->p2 && rc == QXIKE_RCV_DELETE_SA) run->delete_spis = cxt->p2->info_spis;
    if (cxt != nullptr && cxt->p1) {
        run->xauth_pending = cxt->p1->xauth_state != 0;
        run->xauth_state = cxt->p1->xauth_state;
        run->xauth_text = qxike_cfg_user_text(cxt);
    }
    return rc;
}

IkeEngine qxike_frame_engine() {
    IkeEngine e;
    e.run = [](IkeEngineRun* run) {
        return run->neg == nullptr ? static_cast<int>(QXIKE_ERROR)
                                   : qxike_engine_run(run, &run->neg->cxt, run->neg->request_type != NEG_BY_PEER);
    };
    e.destroy = [](QxIkeNegCxt* cxt) { QxIkeDeleteNegCxt(cxt); };
    // The methods the SAs were made with, as the replies name them.
    e.responder_methods = [](Negotiation* neg) {
        Association& a = *neg->ass;
        qxike_sa_summary(&a.esp_out, &a.ah_out, a.methods);
    };
    e.has_spi = [](const QxIkeNegCxt* cxt, uint32_t spi, int initiator) { return qxike_neg_has_spi(cxt, initiator, spi); };
    e.state_id = [](const QxIkeNegCxt* cxt) {
        return cxt != nullptr && cxt->engine ? qxike_machine(const_cast<QxIkeNegCxt*>(cxt))->id : 0u;
    };
    return e;
}

void qxike_install_engine() {
    qxisakmpd_set_engine(qxike_frame_engine());
    QxIkeEngineHooks h = qxike_engine_hooks();
    h.find_sa = store_find;
    h.store_sa = store_put;
    h.delete_sa = store_delete;
    h.log_record = log_to_client;
    qxike_set_engine_hooks(h);
    qxike_install_zlan();
}
