// The packet level of the configuration transaction: one encrypted packet
// each way, HASH then ATTR, under the phase-1 keys. What the attributes say
// is the business of extended authentication and ZLan.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_cfg_internal.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_notices.h"
#include "qxisakmp/qxikenames.h"

namespace {

// Short names for what a step tells the run loop: continue with the next state at once, stop after
// setting it until the following call, or fail.
constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kStopAfter = QXIKE_MACHINE_STATE_SET_AND_STOP;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;
constexpr size_t kMinOut = 1024;

// One set of hooks for the whole process, shared by every negotiation.
QxIkeCfgHooks g_cfg_hooks;

// True while the phase-1 exchange still has a transaction of its own to run. The keys must then
// come from the phase-1 state instead of the stored SA.
bool pending(const IkePhaseContext* p1) { return p1 != nullptr && (p1->xauth_state > 0 || p1->zlan_state == 2); }

// The SA row, the message ID and the IV of a transaction.
void take_sa(QxIkeNegCxt* cxt, const QxIkeSa& sa, uint32_t msgid) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    // The SA is copied because the caller's may be a scratch object on its stack. A caller may
    // also pass cfg.sa itself to start another transaction under the same keys.
    cfg.sa = sa;
    cfg.have_sa = 1;
    cxt->p2->peer_addr = sa.peer;
    cxt->p2->hash_len = sa.keys.prf_len;
    cxt->p2->msgid = msgid;
    cfg.msgid = msgid;
    const IkePhaseContext v = qxike_p1_view(sa);
    // The starting IV depends on the message ID, so the two must change together. cfg.iv is then
    // carried from packet to packet within the transaction, which makes the order of encrypting
    // and decrypting matter.
    computeIV(&v, msgid, cfg.iv);
    if (qx_verbose) qx_debug_log(0, 0, "CONFIGTRANS IV: %02x%02x%02x%02x%02x%02x%02x%02x", cfg.iv[0], cfg.iv[1],
                                 cfg.iv[2], cfg.iv[3], cfg.iv[4], cfg.iv[5], cfg.iv[6], cfg.iv[7]);
}

// The SA a transaction runs under: the one found, or one made from the
// phase-1 state while XAUTH or ZLan is still to come.
const QxIkeSa* sa_for(QxIkeNegCxt* cxt, QxIkeSa* scratch) {
    QxIkeEngineData& eng = engine_of(cxt);
    // A prf_len of 0 means that the phase-1 keys are not derived yet, so no SA can be made from
    // that state and the stored one, which may be null, is used.
    if (pending(cxt->p1.get()) && cxt->p1->keys.prf_len != 0) {
        qxike_sa_from_p1(*cxt->p1, scratch);
        return scratch;
    }
    return eng.sa.get();
}

// Header, HASH and the Attribute payload of the list, sealed: the length,
// or -1.
int build_packet(QxIkeNegCxt* cxt, QxIkeCall* call, uint8_t type) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (call->out == nullptr || call->out_size < kMinOut) {
        qx_error_log(0, 0, "configuration transaction: outbuf nil");
        return -1;
    }
    // Both cookies are taken from the SA in their fixed order, initiator first, whichever side is
    // sending.
    uint8_t cookies[16];
    std::memcpy(cookies, cfg.sa.icookie, 8);
    std::memcpy(cookies + 8, cfg.sa.rcookie, 8);
    const int hash_len = cfg.sa.keys.prf_len;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 6, cookies, PA_HASH, 0, 1);
    const int hash_at = pos;
    // Only the room for the HASH is laid out here; its value is filled in once the Attribute
    // payload behind it has been written.
    pos += createHashPayload(b + pos, hash_len, PA_ATTRIBUTE);
    const int attr_at = pos;
    // An attribute list that could not fit is refused before it is written.
    size_t need = 8;
    // A basic attribute keeps its value inside its 4 bytes, any other adds its length. One basic
    // attribute and one of 10 bytes need 8 + 4 + (4 + 10) = 26 bytes.
    cAttValIter it(cfg.list);
    while (const cAttValPair* p = it.Next()) need += 4u + (p->format() ? 0u : p->value_or_length());
    if (static_cast<size_t>(attr_at) + need + 32 > call->out_size || need > 0xffff) {
        qx_error_log(0, 0, "configuration transaction: attributes too long (%zu)", need);
        return -1;
    }
    pos += createAttributePayload(b + pos, PA_NONE, type, cfg.identifier, cfg.list);
    const IkePhaseContext v = qxike_p1_view(cfg.sa);
    // The HASH covers the plain Attribute payload, so it has to be computed after that payload is
    // complete and before the encryption. It goes behind the 4-byte header of its own payload.
    if (computePhase2Hash(&v, cfg.msgid, nullptr, 0, b + attr_at, static_cast<size_t>(pos - attr_at),
                          b + hash_at + 4) != hash_len)
        return -1;
    // The ISAKMP header stays in the clear; the body is encrypted in place and may grow up to the
    // room given.
    const int body = encryptMessage(&v, cfg.iv, b + kIsakmpHeaderLen, pos - static_cast<int>(kIsakmpHeaderLen),
                                    static_cast<int>(call->out_size - kIsakmpHeaderLen));
    if (body < 0) return -1;
    const int length = static_cast<int>(kIsakmpHeaderLen) + body;
    // The header's length field can be set only now, as the encrypted body may be longer than the
    // plain one.
    hdrSetLength(b, static_cast<uint32_t>(length));
    call->out_len = static_cast<size_t>(length);
    return length;
}

// A received transaction packet after its header checks: decrypted, its
// payloads identified, its HASH verified and its attributes read. Nothing
// of the negotiation changes unless all of it passes.
struct Received {
    // Holds the parsed answer apart from the transaction's state, so the callers can still compare
    // it with what was sent or drop it.
    uint8_t type = 0;
    uint8_t identifier[2] = {};
    cAttValList list;
};
int read_packet(const char* name, QxIkeNegCxt* cxt, const QxIkeCall* call, Received* got, int* notify) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    IkePhase2State& p2 = *cxt->p2;
    const uint32_t length = p2.packet_len;
    if (length <= kIsakmpHeaderLen) return qxike_fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    // Decryption works in place, so it is done on a copy and the received packet stays as it came.
    std::vector<uint8_t> plain(call->in, call->in + length);
    uint8_t iv[8];
    // The IV too is worked on as a copy. A forged or damaged packet would otherwise shift the IV
    // and make the genuine packet that follows undecryptable.
    std::memcpy(iv, cfg.iv, 8);
    const IkePhaseContext v = qxike_p1_view(cfg.sa);
    if (decryptMessage(&v, iv, plain.data() + kIsakmpHeaderLen, static_cast<int>(length - kIsakmpHeaderLen)) != 0) {
        qx_error_log(0, 0, "%s: an error occurred during decryption", name);
        return kError;
    }
    if (identifyPayloads(plain.data(), PHASE_CONFIG, cxt, 0, notify) != 0) {
        qx_error_log(0, 0, "%s: identifyPayloads failed.", name);
        return kError;
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s: identifyPayloads succeeded.", name);
    if (processMiscPayloads(plain.data(), PHASE_CONFIG, cxt, notify) != 0) {
        qx_error_log(0, 0, "%s: processMiscPayloads failed.", name);
        return kError;
    }
    uint32_t hash_off = 0, attr_off = 0;
    int dummy = 0;
    // Both payloads are located before either is read, and a packet lacking one of them is refused
    // as malformed.
    for (auto [type, off] : {std::pair<int, uint32_t*>{PA_HASH, &hash_off}, {PA_ATTRIBUTE, &attr_off}}) {
        const int row = seekPayload(type, 1, PHASE_CONFIG, cxt, off, &dummy);
        if (row < 0) {
            qx_error_log(0, 0, "%s: couldn't find payload %d. rc = %d", name, type, row);
            return qxike_fail(notify, NOTIFY_PAYLOAD_MALFORMED);
        }
    }
    uint8_t hash[20] = {};
    const int n = processHashPayload(plain.data() + hash_off, length - hash_off, PHASE_CONFIG, cxt, hash, notify);
    if (n < 0) return kError;
    // The payload length includes its 4-byte header, so 24 means a HASH of 20 bytes.
    const int hash_len = n - 4;
    // The HASH covers the payloads behind it, up to the chain's end (the
    // padding is not part of it).
    const uint32_t from = hash_off + static_cast<uint32_t>(n);
    // Example: with the HASH payload at 28 and n = 24, the covered part starts at 52. If the
    // payloads end at 80 in a packet of 84 bytes, 28 bytes are hashed and the last 4 are padding.
    const uint32_t to = p2.map.end_offset;
    uint8_t want[20];
    // The range is checked first because to - from is unsigned and would wrap. The length
    // comparison must also precede CRYPTO_memcmp, which would otherwise compare bytes of want that
    // were not written.
    if (from > to || to > length ||
        computePhase2Hash(&v, cfg.msgid, nullptr, 0, plain.data() + from, to - from, want) != hash_len ||
        CRYPTO_memcmp(want, hash, static_cast<size_t>(hash_len)) != 0) {
        qx_error_log(0, 0, "%s: authentication failure", name);
        return qxike_fail(notify, 24);
    }
    // The attributes are read only after the HASH has proved that they come from a holder of the
    // phase-1 keys.
    if (processAttributePayload(plain.data() + attr_off, length - attr_off, &got->type, got->identifier, got->list,
                                notify) < 0) {
        qx_error_log(0, 0, "%s: cannot read the attribute payload", name);
        return qxike_fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    }
    // The packet is accepted, so the IV as the decryption left it becomes the starting point for
    // the next packet of this transaction.
    std::memcpy(cfg.iv, iv, 8);
    return kGo;
}

// Checks the clear header against the SA before any decryption. It reads fixed offsets (cookies at
// 0 and 8, exchange type at 18, flags at 19), so take_length must have succeeded first.
int CfgProcessHeaderAlways(QxIkeNegCxt* cxt, const QxIkeCall* call, int* notify) {
    const uint8_t* h = call->in;
    if (qx_verbose) debugIsakmpHdr(h, 0);
    const QxIkeCfgData& cfg = cfg_of(cxt);
    if (CRYPTO_memcmp(h, cfg.sa.icookie, 8) != 0) {
        qx_error_log(0, 0, "CfgProcessHeaderAlways: Mismatch in Cookie-I");
        return qxike_fail(notify, 4);
    }
    if (CRYPTO_memcmp(h + 8, cfg.sa.rcookie, 8) != 0) {
        qx_error_log(0, 0, "CfgProcessHeaderAlways: Mismatch in Cookie-R");
        return qxike_fail(notify, 4);
    }
    if (h[18] != 6) {
        qx_error_log(0, 0, "CfgProcessHeaderAlways: unexpected exchange type %d", h[18]);
        return qxike_fail(notify, 7);
    }
    if (!cxt->p2) {
        qx_error_log(0, 0, "CfgProcessHeaderAlways: do not have phase 2 state");
        return kError;
    }
    // Bit 0 of the flags marks an encrypted body. These packets are sent only under the phase-1
    // keys, so a clear one is refused.
    if ((h[19] & 1) == 0) {
        qx_error_log(0, 0, "CfgProcessHeaderAlways: packet should be encrypted");
        return qxike_fail(notify, 8);
    }
    return QxIkeHeaderAlways(cxt, h, notify);
}

bool take_length(QxIkeNegCxt* cxt, const QxIkeCall* call, int* notify) {
    // The order of the tests matters: the length field may be read only once a whole header is
    // known to be there.
    if (call->in == nullptr || call->in_len < kIsakmpHeaderLen || hdrGetLength(call->in) < kIsakmpHeaderLen) {
        qx_error_log(0, 0, "configuration transaction: no packet, or one shorter than its header");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    // The smaller value wins. A header claiming 500 bytes in a datagram of 420 gives 420, so later
    // code cannot read past the input; one claiming 92 in 100 bytes gives 92 and the tail is
    // ignored.
    cxt->p2->packet_len = std::min<uint32_t>(hdrGetLength(call->in), static_cast<uint32_t>(call->in_len));
    return true;
}

// ---- the initiator (the gateway) ----

int InitCfgStart(QxIkeNegCxt* cxt, QxIkeCall* call, int* next) {
    // An existing phase-2 state is reused; it must be there before take_sa, which writes the peer
    // address, hash length and message ID into it.
    if (!cxt->p2) cxt->p2 = newPhase2State(&call->ranges);
    if (!cxt->p2) {
        qx_error_log(0, 0, "InitCfgStart: cannot allocate negotiation states");
        return kError;
    }
    QxIkeSa scratch;
    const QxIkeSa* sa = sa_for(cxt, &scratch);
    if (sa == nullptr) {
        qx_error_log(0, 0, "InitCfgStart: no sa for configuration method");
        return kError;
    }
    uint8_t r[4];
    qxrand_bytes(r, 4);
    // The gateway picks a random message ID for its transaction. With XAUTH or ZLan pending, the
    // attribute list is filled in the state before sending; otherwise it has to be filled already,
    // since InitCfgCreate refuses an empty one.
    take_sa(cxt, *sa, get_be32(r));
    *next = pending(cxt->p1.get()) ? QXIKE_CFG_B4_SEND : QXIKE_CFG_SEND;
    return kGo;
}

int InitCfgCreate(QxIkeNegCxt* cxt, QxIkeCall* call) {
    if (qx_verbose) qx_debug_log(0, 0, "InitCfgCreate: entering.");
    QxIkeCfgData& cfg = cfg_of(cxt);
    cxt->p2->stage = 1;
    if (cfg.list.count() == 0) {
        qx_error_log(0, 0, "InitCfgCreate: no ikeConfig data to send. Abort.");
        return kError;
    }
    if (qx_verbose) qx_debug_log(0, 0, cfg.msg_type == CFG_REQUEST ? "create_config_request:" : "create_config_set:");
    // Stops the run after a successful build, so the packet goes out and the next call enters the
    // receiving state.
    return build_packet(cxt, call, static_cast<uint8_t>(cfg.msg_type)) > 0 ? kStopAfter : kError;
}

// Every attribute the sent list asked a value for is in the answer.
int FindExpectedAtts(const cAttValList& sent, const cAttValList& got) {
    cAttValIter it(sent);
    while (const cAttValPair* want = it.Next()) {
        // Attributes that were sent with a value are not expected back; only those asked for are
        // looked up, by type alone.
        if (!want->request()) continue;
        bool found = false;
        cAttValIter g(got);
        while (const cAttValPair* p = g.Next()) found = found || p->type() == want->type();
        if (!found) {
            qx_error_log(0, 0, "FindExpectedAtts: didn't receive %s", qxisakmp_attr_name(want->type(), 6));
            return -1;
        }
    }
    return 0;
}

int InitCfgProcessEnd(QxIkeNegCxt* cxt, Received& got, int* notify) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    // The identifier ties the answer to the request: the client copies it from the request into
    // its reply, so a different one belongs to another exchange.
    if (std::memcmp(got.identifier, cfg.identifier, 2) != 0) {
        qx_error_log(0, 0, "InitCfgProcessEnd: Received Identifier differs from sent");
        return qxike_fail(notify, NOTIFY_PAYLOAD_MALFORMED);
    }
    if (cfg.msg_type == CFG_REQUEST && got.type != CFG_REPLY) {
        qx_error_log(0, 0, "InitCfgProcessEnd: REQUEST answered with other than REPLY");
        return kError;
    }
    if (cfg.msg_type == CFG_SET && got.type != CFG_ACK) {
        qx_error_log(0, 0, "InitCfgProcess: SET answered with other than ACK");
        return kError;
    }
    // Must run while cfg.list still holds the sent request. The next statement replaces that list
    // with the answer, which the XAUTH and ZLan steps then read.
    if (FindExpectedAtts(cfg.list, got.list) != 0) return kError;
    cfg.list.TakeFrom(got.list);
    cfg.msg_type = got.type;
    return kGo;
}

int InitCfgProcess(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    if (qx_verbose) qx_debug_log(0, 0, "InitCfgProcess: entering.");
    if (qx_verbose) qx_debug_log(0, 0, "process_config (initiator):");
    cxt->p2->stage = 1;
    if (!take_length(cxt, call, notify)) return kError;
    // Unlike the client, the gateway does not accept a new message ID here: it opened the
    // transaction, and its IV was derived from the ID it chose.
    if (get_be32(call->in + 20) != cfg_of(cxt).msgid) {
        qx_error_log(0, 0, "InitCfgProcessHeader: msg ID mismatch");
        return qxike_fail(notify, 9);
    }
    int step = CfgProcessHeaderAlways(cxt, call, notify);
    if (step != kGo) return step;
    // From here each step builds on the one before: decrypt and authenticate, then compare with
    // the request. The answer is reported through rc only when both have passed.
    Received got;
    step = read_packet("InitCfgProcess", cxt, call, &got, notify);
    if (step != kGo) return step;
    step = InitCfgProcessEnd(cxt, got, notify);
    if (step != kGo) return step;
    *rc = QXIKE_RCV_CONFIG;
    return kGo;
}

// Reads cxt->p1 without a test, so the caller must have checked it. The name comes from the hooks
// only if both are set and a name is returned; otherwise the RSA text stands in.
std::string scheme_text(QxIkeNegCxt* cxt) {
    const QxIkeCfgHooks& h = qxike_cfg_hooks();
    const IkePhaseContext& p1 = *cxt->p1;
    if (p1.auth_method == AUTH_PRESHARED) return "Pre shared secrets";
    const QxIkeCfgData& cfg = cfg_of(cxt);
    if (h.auth_method != nullptr && h.scheme_name != nullptr) {
        const char* s = h.scheme_name(h.auth_method(cfg.user.get()));
        if (s != nullptr) return s;
    }
    return "RSA signatures";
}

int InitCfgEnd(int* rc, QxIkeNegCxt* cxt) {
    const IkePhaseContext* p1 = cxt->p1.get();
    if (p1 == nullptr) return kLevelEnded;
    const std::string scheme = scheme_text(cxt);
    // The user is reported only if XAUTH ended in state 4 or ZLan got beyond state 1. Without
    // either, only the phase-1 completion is logged and returned.
    if (p1->xauth_state == 4 || p1->zlan_state > 1) {
        std::string text = "User Authenticated. ";
        if (p1->zlan_state > 1 && p1->version < 3) text += cxt->message;
        // The text can include a message of free length, so it is cut to 256 characters before it
        // is passed on.
        if (text.size() > 256) text.resize(256);
        if (qx_verbose) qx_debug_log(0, 0, "%s", text.c_str());
        isakmpd_user_authenticated(p1->peer_addr, p1->own_addr, 23, p1->icookie, p1->rcookie, p1->enc_row,
                                   p1->hash_row, p1->auth_method, scheme.c_str(), p1->aggressive ? 3 : 1,
                                   cfg_of(cxt).user_name.c_str(), text.c_str());
    }
    const char* enc = qxskipcrypt_name(p1->enc_row);
    const char* hash = qxskipmac_name(p1->hash_row);
    qxike_log_record(1, p1->aggressive ? 15 : 6, "Phase 1 completion. %s/%s/%s", enc ? enc : "?", hash ? hash : "?",
                     scheme.c_str());
    *rc = QXIKE_P1_SA_ESTABLISHED;
    return kLevelEnded;
}

// ---- the responder (the client) ----

int RespCfgStart(QxIkeNegCxt* cxt, QxIkeCall* call, int* next, int* notify) {
    if (!cxt->p2) cxt->p2 = newPhase2State(&call->ranges);
    if (!cxt->p2) {
        qx_error_log(0, 0, "RespCfgStart: ran out of negotiation states");
        return kError;
    }
    // Needs the phase-2 state made above, where it stores the length, and must come before the
    // message ID is read from bytes 20 to 23 of the header.
    if (!take_length(cxt, call, notify)) return kError;
    QxIkeSa scratch;
    const QxIkeSa* sa = sa_for(cxt, &scratch);
    if (sa == nullptr) {
        qx_error_log(0, 0, "RespCfgStart: no sa ");
        return kError;
    }
    // The client takes the message ID from the gateway's packet, so both sides derive the same
    // starting IV.
    take_sa(cxt, *sa, get_be32(call->in + 20));
    *next = QXIKE_CFG_RECV;
    return kGo;
}

int RespCfgProcess(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    if (qx_verbose) qx_debug_log(0, 0, "RespCfgProcess: entering.");
    if (qx_verbose) qx_debug_log(0, 0, "process_config (responder):");
    cxt->p2->stage = 1;
    if (!take_length(cxt, call, notify)) return kError;
    int step = CfgProcessHeaderAlways(cxt, call, notify);
    if (step != kGo) return step;
    QxIkeCfgData& cfg = cfg_of(cxt);
    // Each request of the gateway opens a transaction of its own.
    const uint32_t msgid = get_be32(call->in + 20);
    // Kept so that a packet that fails below leaves no trace: its message ID comes from an
    // unauthenticated header and must not end the running transaction.
    const uint32_t old_id = cfg.msgid;
    uint8_t old_iv[8];
    std::memcpy(old_iv, cfg.iv, 8);
    // For the first packet the ID equals the one RespCfgStart took over, and the IV is left as it
    // is. A later request with a new ID gets a fresh IV; one with the same ID continues the chain.
    if (msgid != cfg.msgid) take_sa(cxt, cfg.sa, msgid);
    Received got;
    step = read_packet("RespCfgProcess", cxt, call, &got, notify);
    if (step != kGo) {
        cfg.msgid = cxt->p2->msgid = old_id;
        std::memcpy(cfg.iv, old_iv, 8);
        return step;
    }
    // Only an authenticated packet reaches this point. Its identifier is kept because
    // RespCfgCreate has to send the same one back.
    cfg.list.TakeFrom(got.list);
    cfg.msg_type = got.type;
    std::memcpy(cfg.identifier, got.identifier, 2);
    return kGo;
}

int RespCfgCreate(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call, int* next) {
    if (qx_verbose) qx_debug_log(0, 0, "RespCfgCreate: entering.");
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (qx_verbose) qx_debug_log(0, 0, cfg.msg_type == CFG_REPLY ? "create_config_reply:" : "create_config_ack:");
    cxt->p2->stage = 2;
    if (build_packet(cxt, call, static_cast<uint8_t>(cfg.msg_type)) < 0) return kError;
    *rc = QXIKE_SND_CONFIG_ANSWER;
    const IkePhaseContext* p1 = cxt->p1.get();
    const int xauth = p1 != nullptr ? p1->xauth_state : 0;
    // XAUTH is still in progress: the answer goes out and the client waits for the gateway's next
    // request. This test precedes the ZLan one, so ZLan gets its turn only after XAUTH.
    if (xauth >= 1 && xauth <= 3) {
        *next = QXIKE_CFG_RECV;
        return kStopAfter;
    }
    // The answer is already in the output buffer, so it is still sent, but the run goes straight
    // on to RespCfgEnd, which records state 5 as a failed authentication.
    if (xauth == 5) {
        *next = QXIKE_PACKET_END;
        return kGo;
    }
    if (p1 != nullptr && p1->zlan_state == 2) {
        *rc = QXIKE_WAITFORMORE_ZLAN;
        *next = QXIKE_CFG_RECV;
        return kStopAfter;
    }
    *rc = call->phase1_only ? QXIKE_END_TEST : QXIKE_CALLAGAIN;
    *next = QXIKE_PACKET_END;
    return kGo;
}

int RespCfgEnd(QxIkeNegCxt* cxt, QxIkeCall* call) {
    const IkePhaseContext* p1 = cxt->p1.get();
    if (p1 == nullptr) return kLevelEnded;
    // Only 4 (success) and 0 (no XAUTH) count as a good end. Anything else sets the notify type
    // for the caller.
    if (p1->xauth_state != 4 && p1->xauth_state != 0) {
        // Recorded for the user; the gateway already knows.
        call->notify.type = QXIKE_NOTIFY_XAUTH_FAILED;
        cxt->notified = 1;
        return kLevelEnded;
    }
    // Logs the end of phase 1 only when XAUTH or ZLan was part of it. A plain transaction under a
    // finished SA passes without a record.
    if (p1->xauth_state == 4 || p1->zlan_state >= 3) {
        const char* enc = qxskipcrypt_name(p1->enc_row);
        const char* hash = qxskipmac_name(p1->hash_row);
        qxike_log_record(1, p1->aggressive ? 15 : 6, "Phase 1 %scompletion. %s/%s/%s",
                         p1->aggressive ? "(aggressive) " : "", enc ? enc : "?", hash ? hash : "?",
                         p1->auth_method == AUTH_PRESHARED ? "Pre shared secrets" : "RSA signatures");
    }
    return kLevelEnded;
}

}  // namespace

void qxike_set_cfg_hooks(const QxIkeCfgHooks& hooks) { g_cfg_hooks = hooks; }
const QxIkeCfgHooks& qxike_cfg_hooks() { return g_cfg_hooks; }

QxIkeCfgData& cfg_of(QxIkeNegCxt* cxt) {
    QxIkeEngineData& eng = engine_of(cxt);
    // Created on first use, so callers always get a valid reference and all steps of a negotiation
    // share the same data.
    if (!eng.cfg) eng.cfg = std::make_shared<QxIkeCfgData>();
    return *eng.cfg;
}

void cfg_new_identifier(QxIkeCfgData& cfg) { qxrand_bytes(cfg.identifier, 2); }

void cfg_add_basic(cAttValList& list, uint16_t type, uint16_t value) {
    // Basic form: the 16-bit value sits in the attribute itself, hence no bytes are passed. The
    // list takes over the new pair.
    list.Append(new cAttValPair(6, 1, type, value, nullptr, 0));
}

void cfg_add_bytes(cAttValList& list, uint16_t type, const uint8_t* bytes, size_t length) {
    // Limited before the narrowing to 16 bits, as a length of 65536 would otherwise turn into 0. A
    // longer value is cut without an error, so callers must check the length if that matters.
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(length, cAttValPair::kMaxValue));
    list.Append(new cAttValPair(6, 0, type, n, bytes, 0));
}

int cfg_store_phase1(QxIkeNegCxt* cxt) {
    if (!cxt->p1) return -1;
    QxIkeEngineData& eng = engine_of(cxt);
    auto sa = std::make_unique<QxIkeSa>();
    qxike_sa_from_p1(*cxt->p1, sa.get());
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    // The hook may refuse the SA. Only when it accepts, or none is set, does the engine take the
    // SA over, so a failure leaves the previous one in use. Transactions started after phase 1 run
    // under eng.sa.
    if (h.store_sa != nullptr && h.store_sa(*sa) != 0) {
        qx_error_log(0, 0, "configuration transaction: cannot store the phase-1 SA");
        return -1;
    }
    eng.sa = std::move(sa);
    return 0;
}

std::string qxike_cfg_user_text(QxIkeNegCxt* cxt) {
    // Looks at the engine directly instead of through cfg_of, which would create the data as a
    // side effect of a mere query. A set message wins even if it is empty.
    if (cxt == nullptr || !cxt->engine || !cxt->engine->cfg) return cxt != nullptr ? cxt->message : std::string();
    const QxIkeCfgData& cfg = *cxt->engine->cfg;
    return cfg.message_set ? cfg.message : cxt->message;
}

namespace {

// The packet level of either role.
template <typename Handler>
int cfg_loop(int* rc, QxIkeNegCxt* cxt, Handler handler) {
    *rc = QXIKE_CONTINUE;
    return qxike_run_level(cxt, engine_of(cxt).machine.packet, QXIKE_PACKET_ERROR, "         ", qxike_packet_name,
                           handler);
}

}  // namespace

int ConfigInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    int* notify = &call->notify.type;
    // A transaction runs START, optionally B4_SEND, then SEND and RECV. AFTER_RECV either ends it
    // or leads back to B4_SEND for another round, so one phase 1 can contain several transactions.
    return cfg_loop(rc, cxt, [&](int packet, int* next) {
        IkePhaseContext* p1 = cxt->p1.get();
        switch (packet) {
        case QXIKE_PACKET_START: return InitCfgStart(cxt, call, next);
        case QXIKE_CFG_B4_SEND:
            *next = QXIKE_CFG_SEND;
            return p1 != nullptr && p1->zlan_state == 2 ? InitZlanB4Send(cxt) : InitXAuthB4Send(cxt);
        case QXIKE_CFG_SEND: *next = QXIKE_CFG_RECV; return InitCfgCreate(cxt, call);
        case QXIKE_CFG_RECV: {
            const int step = InitCfgProcess(rc, cxt, call, notify);
            // Evaluated after the packet was processed. Without XAUTH or ZLan the answer needs no
            // further treatment and the level ends.
            const bool more = p1 != nullptr && (p1->xauth_state != 0 || p1->zlan_state >= 2);
            *next = more ? static_cast<int>(QXIKE_CFG_AFTER_RECV) : static_cast<int>(QXIKE_PACKET_END);
            return step;
        }
        case QXIKE_CFG_AFTER_RECV: {
            // ZLan is the last stage, so its stored answer closes the level and the XAUTH step is
            // not consulted.
            if (p1 != nullptr && p1->zlan_state > 1) {
                *next = QXIKE_PACKET_END;
                return ZlanAfterRecvStore(cxt, notify);
            }
            int more = 0;
            const int step = InitXAuthAfterRecv(rc, cxt, &more, notify);
            if (more)
                *next = p1->xauth_state == 2 ? QXIKE_XAUTH_CONNECT_AU_AUTH : QXIKE_CFG_B4_SEND;
            else
                *next = p1 != nullptr && p1->zlan_state == 2 ? static_cast<int>(QXIKE_CFG_B4_SEND) : static_cast<int>(QXIKE_PACKET_END);
            // Another transaction gets a message ID of its own.
            if (step == kGo || step == kStopAfter) {
                // take_sa also recomputes the IV. It runs only after a good step and only if
                // another packet will be built, and it reuses the SA already held.
                if (*next == QXIKE_CFG_B4_SEND || *next == QXIKE_XAUTH_CONNECT_AU_AUTH) {
                    uint8_t r[4];
                    qxrand_bytes(r, 4);
                    take_sa(cxt, cfg_of(cxt).sa, get_be32(r));
                }
            }
            return step;
        }
        case QXIKE_XAUTH_CONNECT_AU_AUTH: *next = QXIKE_CFG_B4_SEND; return InitXAuthConnectAuAuth(rc, cxt, notify);
        case QXIKE_PACKET_END: return InitCfgEnd(rc, cxt);
        default: return kNoHandler;
        }
    });
}

int ConfigResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    int* notify = &call->notify.type;
    // The client mirrors the gateway: RECV, AFTER_RECV, B4_SEND, SEND, after which RespCfgCreate
    // chooses between waiting for the next request and ending.
    return cfg_loop(rc, cxt, [&](int packet, int* next) {
        IkePhaseContext* p1 = cxt->p1.get();
        switch (packet) {
        case QXIKE_PACKET_START: return RespCfgStart(cxt, call, next, notify);
        case QXIKE_CFG_RECV: *next = QXIKE_CFG_AFTER_RECV; return RespCfgProcess(cxt, call, notify);
        case QXIKE_CFG_AFTER_RECV:
            *next = QXIKE_CFG_B4_SEND;
            // State 2 means that a ZLan request is being handled and takes precedence over XAUTH.
            // With neither active, the step just passes on to building the answer.
            if (p1 != nullptr && p1->zlan_state == 2) return ZlanAfterRecv(cxt, notify);
            if (p1 != nullptr && p1->xauth_state > 0) return RespXAuthAskUser(rc, cxt);
            return kGo;
        case QXIKE_CFG_B4_SEND:
            *next = QXIKE_CFG_SEND;
            if (p1 != nullptr && p1->zlan_state == 4) return ZlanSendAnswer(cxt);
            if (p1 != nullptr && p1->xauth_state > 0) return RespCfgB4Send(cxt);
            return kGo;
        case QXIKE_CFG_SEND: return RespCfgCreate(rc, cxt, call, next);
        case QXIKE_PACKET_END: return RespCfgEnd(cxt, call);
        default: return kNoHandler;
        }
    });
}
