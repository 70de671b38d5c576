// Aggressive mode (exchange type 4) for both roles: phase 1 in three
// packets, the client's choice with a user name and pre-shared secret.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qxisakmp/isakmp_authpl.h"
#include "qxisakmp/isakmp_cert.h"
#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_mm.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_sa.h"
#include "qxisakmp/isakmp_users.h"
#include "qxisakmp/qxikenames.h"

namespace {

constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kStopAfter = QXIKE_MACHINE_STATE_SET_AND_STOP;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;
constexpr size_t kMinOut = 8192;

bool signatures(const IkePhaseContext& p1) { return p1.auth_method == AUTH_RSA_SIG; }

// A remote user of the system's own make with ZLan enabled and an IKE
// version below 3: it speaks ZLan inside this exchange's packets 2 and 3.
bool old_zlan_client(const IkePhaseContext& p1) {
    return p1.user_peer && p1.vendor == 1 && (p1.features[1] & 0x80) != 0 && p1.version < 3;
}

// The ZLan Attribute payload at b (followed by next): its length, or -1.
// A packet whose chain announces the payload must carry it.
int zlan_attributes(const char* name, QxIkeNegCxt* cxt, uint8_t* b, uint8_t next, bool announced, int* notify) {
    const int n = QxIkeZlanAttributes(b, cxt, next, announced ? 1 : 0, notify);
    if (n < 0 || (announced && n == 0)) {
        qx_error_log(0, 0, "%s: cannot write the ZLAN attributes", name);
        return -1;
    }
    return n;
}

bool builder_start(const char* name, IkePhaseContext& p1, int stage, QxIkeCall* call) {
    p1.stage = stage;
    if (call->out == nullptr || call->out_size < kMinOut) {
        qx_error_log(0, 0, "%s: outbuf nil", name);
        return false;
    }
    return true;
}

int builder_end(QxIkeCall* call, int length, int step) {
    hdrSetLength(call->out, static_cast<uint32_t>(length));
    call->out_len = static_cast<size_t>(length);
    return step;
}

int check_payloads(const char* name, const uint8_t* packet, QxIkeNegCxt* cxt, int* notify) {
    if (identifyPayloads(packet, PHASE_AGGRESSIVE, cxt, 0, notify) != 0) {
        qx_error_log(0, 0, "%s: identifyPayloads failed.", name);
        return kError;
    }
    if (processMiscPayloads(packet, PHASE_AGGRESSIVE, cxt, notify) != 0) {
        qx_error_log(0, 0, "%s: processMiscPayloads failed.", name);
        return kError;
    }
    return kGo;
}

// ---- header checks ----

bool exchange_is_aggressive(const char* name, const uint8_t* h, int* notify) {
    if (h[18] == 4) return true;
    qx_error_log(0, 0, "%s: unexpected exchange type %d", name, h[18]);
    *notify = 7;
    return false;
}

bool first_is_sa(const char* name, const uint8_t* h, int* notify) {
    if (h[16] == PA_SA) return true;
    qx_error_log(0, 0, "%s: first payload is %s and should be %s", name, qxisakmp_pa_table_name(h[16]),
                 qxisakmp_pa_table_name(PA_SA));
    *notify = NOTIFY_INVALID_PAYLOAD_TYPE;
    return false;
}

bool clear(const char* name, const uint8_t* h, int* notify) {
    if ((h[19] & 1) == 0) return true;
    qx_error_log(0, 0, "%s: packet shouldn't be encrypted", name);
    *notify = 8;
    return false;
}

int AggProcessHeader1(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    const char* name = "AggProcessHeader1";
    if (!exchange_is_aggressive(name, h, notify) || !first_is_sa(name, h, notify) || !clear(name, h, notify))
        return kError;
    const int step = QxIkeHeaderAlways(cxt, h, notify);
    if (step != kGo) return step;
    std::memcpy(cxt->p1->icookie, h, 8);
    cxt->p1->aggressive = 1;
    return kGo;
}

int AggProcessHeader2(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    const char* name = "AggProcessHeader2";
    IkePhaseContext& p1 = *cxt->p1;
    if (!exchange_is_aggressive(name, h, notify) || !first_is_sa(name, h, notify)) return kError;
    if (CRYPTO_memcmp(h, p1.icookie, 8) != 0) {
        qx_error_log(0, 0, "AggProcessHeader2: Mismatch in Cookie-I");
        return qxike_fail(notify, 4);
    }
    if (std::memcmp(h, h + 8, 8) == 0) {
        qx_error_log(0, 0, "AggProcessHeader2: Cookie_I == Cookie_R ! Possible attack. Reject.");
        return qxike_fail(notify, 4);
    }
    if (!clear(name, h, notify)) return kError;
    const int step = QxIkeHeaderAlways(cxt, h, notify);
    if (step != kGo) return step;
    // The cookie is taken only once the header has passed.
    std::memcpy(p1.rcookie, h + 8, 8);
    p1.aggressive = 1;
    return kGo;
}

int AggProcessHeader3(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    const char* name = "AggProcessHeader3";
    const IkePhaseContext& p1 = *cxt->p1;
    if (!exchange_is_aggressive(name, h, notify)) return kError;
    if (CRYPTO_memcmp(h, p1.icookie, 8) != 0) {
        qx_error_log(0, 0, "AggProcessHeader3: Mismatch in Cookie-I");
        return qxike_fail(notify, 4);
    }
    if (CRYPTO_memcmp(h + 8, p1.rcookie, 8) != 0) {
        qx_error_log(0, 0, "AggProcessHeader3: Mismatch in Cookie-R");
        return qxike_fail(notify, 4);
    }
    return QxIkeHeaderAlways(cxt, h, notify);
}

// ---- the initiator ----

int AggCreate1(QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhaseContext& p1 = *cxt->p1;
    p1.aggressive = 1;
    if (!builder_start("AggCreate1", p1, 1, call)) return kError;
    if (proposalListFromPeer(&p1, &p1.proposals) != 0) {
        call->error.code = 12;
        call->error.text = "no cipher and hash of the offer is available";
        qx_error_log(0, 0, "AggCreate1: cannot get proposal %x list for peer", ntohl(call->peer));
        qxike_log_record(1, 12, "%s", call->error.text.c_str());
        return kError;
    }
    CertInfoList requests;
    if (signatures(p1)) {
        // The identity sent is the subject of the certificate that signs.
        if (MMCreate5Prologue(cxt) != kGo) return kError;
        if (qxike_p1_request_list("AggCreate1", p1, &requests, 13) != 0) return kError;
    }
    // The initiator always offers group 2.
    p1.dh_group = 2;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_SA, 0, 0);
    const int sa = createSAPayload(b + pos, PHASE_MAIN, cxt, p1.proposals, 1, PA_KEY);
    if (sa <= 0) return kError;
    pos += sa;
    const int ke = qxike_p1_write_key("AggCreate1", cxt, b + pos, PA_NONCE, true);
    if (ke <= 0) return kError;
    pos += ke;
    pos += createNoncePayload(b + pos, &p1.init_nonce, PA_ID);
    const int id = createIDPayload(b + pos, PHASE_MAIN, cxt, 1, 0, PA_VENDORID);
    if (id <= 0) {
        qx_error_log(0, 0, "AggCreate1: cannot write the identity");
        return kError;
    }
    pos += id;
    pos += createVendorIDPayload(b + pos, requests.empty() ? PA_NONE : PA_CERTREQ);
    for (size_t i = 0; i < requests.size(); ++i) {
        const CertInfo& r = requests[i];
        if (pos + 8 + r.data.size() > call->out_size) return kError;
        pos += createCertreqPayload(b + pos, static_cast<uint8_t>(r.type), r.data.data(), static_cast<int>(r.data.size()),
                                    i + 1 < requests.size() ? PA_CERTREQ : PA_NONE);
    }
    p1.first_packet.assign(b, b + pos);
    return builder_end(call, pos, kStopAfter);
}

// KE, nonce and ID of packet 1 (responder) or 2 (initiator).
int read_key_nonce_id(const char* name, QxIkeNegCxt* cxt, const uint8_t* in, bool initiator, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeEngineData& eng = engine_of(cxt);
    uint32_t off = 0;
    size_t avail = 0;
    if (!qxike_p1_find(name, cxt, PA_KEY, &off, &avail, notify)) return kError;
    QxSet* peer = nullptr;
    uint8_t pub[256];
    // The responder takes the group from the initiator's KE.
    if (processKeyPayload(in + off, avail, PHASE_MAIN, cxt, &peer, pub, initiator ? 1 : 2, notify) < 0) return kError;
    eng.dh_peer.reset(peer);
    p1.dh_peer = peer;
    std::memcpy(initiator ? p1.resp_pub : p1.init_pub, pub, static_cast<size_t>(ike_dh_len(p1.dh_group)));
    if (!qxike_p1_find(name, cxt, PA_NONCE, &off, &avail, notify) ||
        processNoncePayload(in + off, avail, PHASE_MAIN, cxt, initiator ? &p1.resp_nonce : &p1.init_nonce, notify) < 0)
        return kError;
    if (!qxike_p1_find(name, cxt, PA_ID, &off, &avail, notify) ||
        processIDPayload(in + off, avail, PHASE_MAIN, cxt, 0, initiator ? 0 : 1, notify) < 0)
        return kError;
    return kGo;
}

int AggProcess2(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    const char* name = "AggProcess2";
    IkePhaseContext& p1 = *cxt->p1;
    if (!qxike_p1_take_length(p1, call, notify)) return kError;
    const uint8_t* in = call->in;
    int step = AggProcessHeader2(cxt, in, notify);
    if (step != kGo) return step;
    p1.stage = 2;
    if (check_payloads(name, in, cxt, notify) != kGo) return kError;
    uint32_t off = 0;
    size_t avail = 0;
    IsakmpProposalList got{};
    if (!qxike_p1_find(name, cxt, PA_SA, &off, &avail, notify)) return kError;
    if (processSAPayload(in + off, static_cast<int>(avail), PHASE_MAIN, cxt, &got, 1, 1, notify) < 0) return kError;
    if (!qxike_p1_find(name, cxt, PA_KEY, &off, &avail, notify)) return kError;
    if (qxike_p1_take_reply_sa(name, cxt, got, notify) != kGo) return kError;
    if (read_key_nonce_id(name, cxt, in, true, notify) != kGo) return kError;
    int len = 0;
    uint8_t auth[256];
    if (process_auth_pl(in, cxt, auth, &len, notify) < 0) return kError;
    std::memcpy(p1.peer_auth.data, auth, static_cast<size_t>(len));
    p1.peer_auth.length = static_cast<uint32_t>(len);
    switch (p1.auth_method) {
    case AUTH_PRESHARED: return kGo;
    case AUTH_RSA_SIG: return MMCreate5Prologue(cxt);
    default: qx_error_log(0, 0, "AggProcess2: Unsupported auth method"); return kError;
    }
}

int AggProcess2Epilogue(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    if (signatures(p1) && QxIkeCheckCertResult(cxt, notify) != kGo) return kError;
    if (compute_keys(&p1) != 0) {
        qx_error_log(0, 0, "AggProcess2Epilogue: cannot compute the keys");
        return kError;
    }
    if (qxike_p1_verify_peer("AggProcess2Epilogue", p1, true, notify) != kGo) return kError;
    if (HandleAttributePayloads(call->in, cxt, notify) < 0) return kError;
    return kGo;
}

int AggCreate3(QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhaseContext& p1 = *cxt->p1;
    if (!builder_start("AggCreate3", p1, 3, call)) return kError;
    const int auth = qxisakmp_authpl_type(&p1);
    uint8_t* b = call->out;
    // Sent in the clear, as peers of this exchange expect.
    const bool zlan = p1.zlan_state >= 2;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, static_cast<uint8_t>(zlan ? PA_ATTRIBUTE : auth), 0, 0);
    if (zlan) {
        const int n = zlan_attributes("AggCreate3", cxt, b + pos, static_cast<uint8_t>(auth), true, &call->notify.type);
        if (n < 0) return kError;
        pos += n;
    }
    if (qxisakmp_createauth(&p1, b, &pos, PA_NONE, 1, auth) != 0) {
        qx_error_log(0, 0, "AggCreate3: cannot write the authentication payloads");
        return kError;
    }
    builder_end(call, pos, kGo);
    return qxike_p1_finish("AggCreate3: failed to initiate ZLAN obj.", cxt);
}

// ---- the responder ----

int AggProcess1(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    const char* name = "AggProcess1";
    IkePhaseContext& p1 = *cxt->p1;
    if (!p1.initiator) p1.user_peer = 1;
    if (!qxike_p1_take_length(p1, call, notify)) return kError;
    const uint8_t* in = call->in;
    int step = AggProcessHeader1(cxt, in, notify);
    if (step != kGo) return step;
    p1.stage = 1;
    if (check_payloads(name, in, cxt, notify) != kGo) return kError;
    uint32_t off = 0;
    size_t avail = 0;
    if (!qxike_p1_find(name, cxt, PA_SA, &off, &avail, notify)) return kError;
    if (processSAPayload(in + off, static_cast<int>(avail), PHASE_MAIN, cxt, &p1.proposals, 0, 1, notify) < 0)
        return kError;
    p1.first_packet.assign(in, in + p1.packet_len);
    if (read_key_nonce_id(name, cxt, in, false, notify) != kGo) return kError;
    if (p1.user_peer) qxisakmp_default_user(&p1);
    return kGo;
}

int AggCreate2(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    if (p1.user_peer && isakmp_check_user_limitations(cxt, PHASE_AGGRESSIVE) != 0) {
        qx_error_log(0, 0, "AggCreate2: problem with user limitations");
        return qxike_fail(notify, QXIKE_NOTIFY_USER_FAILED);
    }
    const int refused = p1.user_peer ? static_cast<int>(QXIKE_NOTIFY_USER_FAILED) : NOTIFY_NO_PROPOSAL_CHOSEN;
    IsakmpProposal chosen{};
    bool found = false;
    // Hybrid has no aggressive form here: pre-shared keys, then signatures.
    for (int method : {AUTH_PRESHARED, AUTH_RSA_SIG}) {
        p1.auth_method = method;
        IsakmpProposalList own{};
        if (proposalListFromPeer(&p1, &own) != 0) {
            qx_error_log(0, 0, "AggCreate2: fail to choose prpo list for peer");
            qxike_log_record(1, 12, "fail to choose prpo list for peer");
            return qxike_fail(notify, refused);
        }
        if (chooseProposalFromList(&own, &p1.proposals, &chosen, PHASE_MAIN, cxt, 0, 0, 1, 0) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        qx_error_log(0, 0, "AggCreate2: Cannot choose a proposal");
        qx_error_log(0, 0, "Error has occurred, or proposal list not supported");
        if (p1.user_peer)
            qxisakmp_user_failed(cxt, PHASE_AGGRESSIVE,
                                 "Could not agree on common methods.\nCheck that the user is properly defined.",
                                 "Could not agree on common methods.");
        return qxike_fail(notify, refused);
    }
    p1.chosen = chosen;
    p1.chosen_count = 1;
    const IsakmpTransform& t = chosen.slot[SLOT_ISAKMP].transforms[0];
    int skip = 0;
    char error[64];
    for (uint32_t i = 0; i < t.attr_count && i < 10; ++i)
        parseAttrValuePair(t.attrs[i], PHASE_MAIN, cxt, PROTO_ISAKMP, 1, 1, &skip, error);
    if (!builder_start("AggCreate2", p1, 2, call)) return kError;
    CertInfoList requests;
    if (signatures(p1) && qxike_p1_request_list("AggCreate2", p1, &requests, 14) != 0) return kError;
    IsakmpProposalList one{};
    one.count = 1;
    one.proposals[0] = chosen;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_SA, 0, 0);
    const int sa = createSAPayload(b + pos, PHASE_MAIN, cxt, one, 0, PA_KEY);
    if (sa <= 0) return kError;
    pos += sa;
    const int ke = qxike_p1_write_key("AggCreate2", cxt, b + pos, PA_NONCE, false);
    if (ke <= 0) return kError;
    pos += ke;
    pos += createNoncePayload(b + pos, &p1.resp_nonce, PA_ID);
    const uint8_t auth = static_cast<uint8_t>(qxisakmp_authpl_type(&p1));
    const bool vid = p1.vendor == 1;
    // The Attribute payload is announced only when this side will write it.
    const bool zlan = old_zlan_client(p1) && VerifyZlanObj(cxt) == 0 && p1.zlan_state == 2;
    const uint8_t after_requests = zlan ? static_cast<uint8_t>(PA_ATTRIBUTE) : auth;
    const uint8_t certreq = PA_CERTREQ;
    const uint8_t after_vid = !requests.empty() ? certreq : after_requests;
    const uint8_t after_id = vid ? static_cast<uint8_t>(PA_VENDORID) : after_vid;
    const int id = createIDPayload(b + pos, PHASE_MAIN, cxt, 0, 0, after_id);
    if (id <= 0) return kError;
    pos += id;
    if (vid) pos += createVendorIDPayload(b + pos, after_vid);
    for (size_t i = 0; i < requests.size(); ++i) {
        const CertInfo& r = requests[i];
        if (pos + 8 + r.data.size() > call->out_size) return kError;
        pos += createCertreqPayload(b + pos, static_cast<uint8_t>(r.type), r.data.data(), static_cast<int>(r.data.size()),
                                    i + 1 < requests.size() ? certreq : after_requests);
    }
    call->out_len = static_cast<size_t>(pos);
    if (signatures(p1)) {
        char text[256] = {};
        *engine_of(cxt).cert_result = qxCert_FindCertListAndKey(text, sizeof text);
        if (*engine_of(cxt).cert_result != 0) std::snprintf(p1.error_buf, sizeof p1.error_buf, "%.127s", text);
    }
    return kGo;
}

int AggCreate2Epilogue(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    if (signatures(p1) && QxIkeCheckCertResult(cxt, notify) != kGo) return kError;
    if (compute_keys(&p1) != 0) return kError;
    int pos = static_cast<int>(call->out_len);
    const uint8_t auth = static_cast<uint8_t>(qxisakmp_authpl_type(&p1));
    // Other makes and old ZLan clients get ZLan settled here: written for
    // the old client, turned off for the rest.
    if (p1.user_peer && (p1.vendor != 1 || old_zlan_client(p1))) {
        const bool announced = old_zlan_client(p1) && p1.zlan_state == 2;
        const int n = zlan_attributes("AggCreate2Epilogue", cxt, call->out + pos, auth, announced, notify);
        if (n < 0) return kError;
        pos += n;
    }
    if (qxisakmp_createauth(&p1, call->out, &pos, PA_NONE, 0, auth) != 0) {
        qx_error_log(0, 0, "AggCreate2Epilogue: cannot write the authentication payloads");
        return kError;
    }
    return builder_end(call, pos, kStopAfter);
}

int AggProcess3(QxIkeNegCxt* cxt, QxIkeCall* call, int* rc, int* notify) {
    const char* name = "AggProcess3";
    IkePhaseContext& p1 = *cxt->p1;
    if (!qxike_p1_take_length(p1, call, notify)) return kError;
    int step = AggProcessHeader3(cxt, call->in, notify);
    if (step != kGo) return step;
    p1.stage = 3;
    std::vector<uint8_t> plain(call->in, call->in + p1.packet_len);
    uint8_t iv[8];
    std::memcpy(iv, p1.iv, 8);
    if ((plain[19] & 1) != 0 &&
        decryptMessage(&p1, iv, plain.data() + kIsakmpHeaderLen, static_cast<int>(plain.size() - kIsakmpHeaderLen)) != 0) {
        qx_error_log(0, 0, "%s: an error has occurred during %s", name, "decryption");
        return qxike_fail(notify, 8);
    }
    if (check_payloads(name, plain.data(), cxt, notify) != kGo) return kError;
    int len = 0;
    uint8_t auth[256];
    if (process_auth_pl(plain.data(), cxt, auth, &len, notify) < 0) return kError;
    std::memcpy(p1.peer_auth.data, auth, static_cast<size_t>(len));
    p1.peer_auth.length = static_cast<uint32_t>(len);
    if (p1.zlan_state >= 2 && HandleAttributePayloads(plain.data(), cxt, notify) < 0) return kError;
    if ((plain[19] & 1) != 0) std::memcpy(p1.iv, iv, 8);
    return signatures(p1) ? QxIkeHandlePeerCertAndKey(cxt, call, rc) : kGo;
}

int AggProcess3Epilogue(QxIkeNegCxt* cxt, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    if (signatures(p1) && QxIkeCheckCertResult(cxt, notify) != kGo) return kError;
    if (qxike_p1_verify_peer("AggProcess3Epilogue", p1, false, notify) != kGo) return kError;
    return qxike_p1_finish("AggProcess3Epilogue: failed to initiate ZLAN obj.", cxt);
}

template <typename Handler>
int agg_loop(int* rc, QxIkeNegCxt* cxt, const char* error_name, Handler handler) {
    *rc = QXIKE_CONTINUE;
    if (!cxt->p1) return QXIKE_LOOP_ERROR;
    return qxike_run_level(cxt, engine_of(cxt).machine.packet, QXIKE_PACKET_ERROR, "         ", qxike_packet_name,
                           [&](int packet, int* next) {
        const int step = handler(packet, next);
        if (step == kError)
            qx_error_log(0, 0, "%s: error in %s - %s", error_name, qxike_exch_name(QXIKE_EXCH_AGGRESSIVE),
                         qxike_packet_name(packet));
        return step;
    });
}

}  // namespace

int AggressiveInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    int* notify = &call->notify.type;
    return agg_loop(rc, cxt, "InitAggPacketError", [&](int packet, int* next) {
        IkePhaseContext& p1 = *cxt->p1;
        int step;
        switch (packet) {
        case QXIKE_PACKET_START:
            qxike_log_record(1, 13, "Initiating phase1 (aggressive)");
            *next = QXIKE_AGG_PACKET_1;
            return kGo;
        case QXIKE_AGG_PACKET_1: *next = QXIKE_AGG_PACKET_2; return AggCreate1(cxt, call);
        case QXIKE_AGG_PACKET_2: *next = QXIKE_AGG_PACKET_2_PEERCERT; return AggProcess2(cxt, call, notify);
        case QXIKE_AGG_PACKET_2_PEERCERT:
            *next = QXIKE_AGG_PACKET_2_EPILOGUE;
            if (!signatures(p1)) return kGo;
            step = QxIkeCheckCertResult(cxt, notify);
            return step == kGo ? QxIkeHandlePeerCertAndKey(cxt, call, rc) : step;
        case QXIKE_AGG_PACKET_2_EPILOGUE: *next = QXIKE_AGG_PACKET_3; return AggProcess2Epilogue(cxt, call, notify);
        case QXIKE_AGG_PACKET_3: *next = QXIKE_PACKET_END; return AggCreate3(cxt, call);
        case QXIKE_PACKET_END:
            *rc = QxIkePhase1End(cxt, 1, 1, call->phase1_only);
            return kLevelEnded;
        default: return kNoHandler;
        }
    });
}

int AggressiveResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    int* notify = &call->notify.type;
    return agg_loop(rc, cxt, "RespAggPacketError", [&](int packet, int* next) {
        switch (packet) {
        case QXIKE_PACKET_START: *next = QXIKE_AGG_PACKET_1; return kGo;
        case QXIKE_AGG_PACKET_1: *next = QXIKE_AGG_PACKET_2_FETCH_USER; return AggProcess1(cxt, call, notify);
        case QXIKE_AGG_PACKET_2_FETCH_USER: *next = QXIKE_AGG_PACKET_2; return QxIkeFetchUser(cxt, rc);
        case QXIKE_AGG_PACKET_2: *next = QXIKE_AGG_PACKET_2_EPILOGUE; return AggCreate2(cxt, call, notify);
        case QXIKE_AGG_PACKET_2_EPILOGUE: *next = QXIKE_AGG_PACKET_3; return AggCreate2Epilogue(cxt, call, notify);
        case QXIKE_AGG_PACKET_3: *next = QXIKE_AGG_PACKET_3_EPILOGUE; return AggProcess3(cxt, call, rc, notify);
        case QXIKE_AGG_PACKET_3_EPILOGUE: *next = QXIKE_PACKET_END; return AggProcess3Epilogue(cxt, notify);
        case QXIKE_PACKET_END:
            *rc = QxIkePhase1End(cxt, 0, 1, 0);
            if (qx_verbose) qx_debug_log(0, 0, "AggressiveResponder: ended");
            return kLevelEnded;
        default: return kNoHandler;
        }
    });
}
