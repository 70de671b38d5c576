// Main mode (identity protection, exchange type 2) for both roles: which
// packet is built or checked in which state, and how phase 1 ends.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxobj/qxobj.h"
#include "qxisakmp/isakmp_authpl.h"
#include "qxisakmp/isakmp_cert.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_mm.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_sa.h"
#include "qxisakmp/isakmp_users.h"
#include "qxisakmp/qxikenames.h"
#include "qxuserc/client/qxuserc_sites.h"

namespace {

// Checkers that accept a packet return kGo; builders that leave a finished packet in call->out
// return kStopAfter. The state handlers pass both on to the loop, so a step's return value decides
// whether another state runs in the same call.
constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kStopAfter = QXIKE_MACHINE_STATE_SET_AND_STOP;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;
constexpr int kAuthFailed = 24;  // AUTHENTICATION-FAILED

// The room a main-mode packet may need: certificates, requests and a
// 2048-bit signature.
constexpr size_t kMinOut = 8192;

// True for plain signatures and for hybrid, where the gateway alone signs in phase 1. Code that
// concerns the client's own certificate must therefore test AUTH_RSA_SIG instead, as the packet 5
// states do.
bool uses_certs(const IkePhaseContext& p1) {
    return p1.auth_method == AUTH_RSA_SIG || p1.auth_method == AUTH_HYBRID_INIT_RSA;
}

// The builders' common start: the stage, and an output buffer with room.
bool builder_start(const char* name, IkePhaseContext& p1, int stage, QxIkeCall* call) {
    // The stage is set before the buffer test, so a builder that fails here has already moved
    // p1.stage.
    p1.stage = stage;
    // The payload writers get a bare pointer and no size, so the room is tested once, before the
    // first byte is written. A buffer of 8191 bytes is refused even if the packet would have been
    // short.
    if (call->out == nullptr || call->out_size < kMinOut) {
        qx_error_log(0, 0, "%s: outbuf nil", name);
        return false;
    }
    return true;
}

// The header is written before the payload sizes are known, so its length field is filled in here.
// It must be the last step of a builder, with the total that includes the header itself.
void builder_end(QxIkeCall* call, int length) {
    hdrSetLength(call->out, static_cast<uint32_t>(length));
    call->out_len = static_cast<size_t>(length);
}

// The packet's length as the readers take it: the header's, no more than
// the bytes received.
bool take_length(IkePhaseContext& p1, const QxIkeCall* call, int* notify) {
    // This test must come first: hdrGetLength and the header checks read fixed offsets of the
    // header without a length of their own.
    if (call->in == nullptr || call->in_len < kIsakmpHeaderLen) {
        qx_error_log(0, 0, "phase 1: packet shorter than the header");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    const uint32_t declared = hdrGetLength(call->in);
    if (declared < kIsakmpHeaderLen) {
        qx_error_log(0, 0, "phase 1: header length %u is below the header's own", declared);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    // With 100 declared and 120 received the result is 100 and the trailing bytes are ignored;
    // with 100 declared and 80 received it is 80. The result is at least the header's size, which
    // decrypt_body relies on when it subtracts that size.
    p1.packet_len = std::min<uint32_t>(declared, static_cast<uint32_t>(call->in_len));
    return true;
}

// ---- header checks ----

int MMProcessFirstHeader(QxIkeNegCxt* cxt, const uint8_t* h, int initiator, int* notify) {
    // Offsets in h follow the ISAKMP header: initiator cookie at 0, responder cookie at 8, first
    // payload type at 16, version at 17, exchange type at 18 and flags at 19. Callers have run
    // take_length, so these bytes exist.
    IkePhaseContext& p1 = *cxt->p1;
    if (h[18] != 2) {
        qx_error_log(0, 0, "MMProcessFirstHeader: unexpected exchange type %d", h[18]);
        return qxike_fail(notify, 7);
    }
    if (h[16] != PA_SA) {
        qx_error_log(0, 0, "MMProcessFirstHeader: first payload is %s and should be %s", qxisakmp_pa_table_name(h[16]),
                     qxisakmp_pa_table_name(PA_SA));
        return qxike_fail(notify, NOTIFY_INVALID_PAYLOAD_TYPE);
    }
    if (initiator) {
        // The initiator can check just its own cookie, since this packet is the one that brings
        // the responder's. The responder has no cookie to compare yet and only refuses a header
        // whose two cookies are equal, which with an empty responder cookie also refuses an empty
        // initiator cookie.
        if (CRYPTO_memcmp(h, p1.icookie, 8) != 0) {
            qx_error_log(0, 0, "MMProcessFirstHeader: Mismatch in Cookie-I");
            return qxike_fail(notify, 4);
        }
    } else if (std::memcmp(h, h + 8, 8) == 0) {
        qx_error_log(0, 0, "MMProcessFirstHeader: Cookie_I == Cookie_R ! Possible attack. Reject.");
        return qxike_fail(notify, 4);
    }
    // Bit 0 is the encryption flag. No keys exist at packets 1 and 2, so an encrypted body could
    // not be read.
    if (h[19] & 1) {
        qx_error_log(0, 0, "MMProcessFirstHeader: packet shouldn't be encrypted");
        return qxike_fail(notify, 8);
    }
    // Besides checking version and flags, this records the encryption flag and the length limit in
    // the contexts.
    const int step = QxIkeHeaderAlways(cxt, h, notify);
    if (step != kGo) return step;
    // The cookie is taken only once the header has passed.
    if (initiator)
        std::memcpy(p1.rcookie, h + 8, 8);
    else
        std::memcpy(p1.icookie, h, 8);
    return kGo;
}

// Header check for packets 3 to 6, when both cookies are known. The caller says whether the body
// must be encrypted: 0 for the key exchange packets, 1 for the authentication packets.
int MMProcessHeader(QxIkeNegCxt* cxt, const uint8_t* h, int encrypted, int* notify) {
    const IkePhaseContext& p1 = *cxt->p1;
    if (h[18] != 2) {
        qx_error_log(0, 0, "MMProcessHeader: unexpected exchange type %d", h[18]);
        return qxike_fail(notify, 7);
    }
    if (CRYPTO_memcmp(h, p1.icookie, 8) != 0) {
        qx_error_log(0, 0, "MMProcessHeader: Mismatch in Cookie-I");
        return qxike_fail(notify, 4);
    }
    if (CRYPTO_memcmp(h + 8, p1.rcookie, 8) != 0) {
        qx_error_log(0, 0, "MMProcessHeader: Mismatch in Cookie-R");
        return qxike_fail(notify, 4);
    }
    // Both sides are reduced to true or false before they are compared, so the mismatch is caught
    // in either direction: a clear packet 5 is refused just like an encrypted packet 3.
    if (((h[19] & 1) != 0) != (encrypted != 0)) {
        qx_error_log(0, 0, encrypted ? "MMProcessHeader: packet should be encrypted"
                                     : "MMProcessHeader: packet shouldn't be encrypted");
        return qxike_fail(notify, 8);
    }
    return QxIkeHeaderAlways(cxt, h, notify);
}

// identifyPayloads and processMiscPayloads of a received packet.
int check_payloads(const char* name, const uint8_t* packet, QxIkeNegCxt* cxt, int* notify) {
    // This must run before find_payload, which gets no packet bytes and depends on what was
    // recorded in cxt here. For packets 5 and 6 it has to be given the decrypted copy.
    if (identifyPayloads(packet, PHASE_MAIN, cxt, 0, notify) != 0) {
        qx_error_log(0, 0, "%s: identifyPayloads failed.", name);
        return kError;
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s: identifyPayloads succeeded.", name);
    if (processMiscPayloads(packet, PHASE_MAIN, cxt, notify) != 0) {
        qx_error_log(0, 0, "%s: processMiscPayloads failed.", name);
        return kError;
    }
    return kGo;
}

// The offset and available bytes of the first payload of a type, or
// notify 16.
bool find_payload(const char* name, const uint8_t*, QxIkeNegCxt* cxt, int type, uint32_t* offset, size_t* avail,
                  int* notify) {
    // The offset counts from the start of the packet, header included. avail is what is left up to
    // packet_len, not the payload's own length: a packet of 200 bytes with the payload at 28 gives
    // 172. The payload's reader still has to check its own length field against that.
    int dummy = 0;
    const int rc = seekPayload(type, 1, PHASE_MAIN, cxt, offset, &dummy);
    if (rc < 0) {
        qx_error_log(0, 0, "%s: couldn't find payload %d. rc = %d", name, type, rc);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    *avail = cxt->p1->packet_len - *offset;
    return true;
}

// ---- builders ----

int MMCreate1(QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhaseContext& p1 = *cxt->p1;
    if (!builder_start("MMCreate1", p1, 1, call)) return kError;
    // The offer is kept in p1.proposals because the reply in packet 2 is matched against it by
    // qxike_p1_take_reply_sa.
    if (proposalListFromPeer(&p1, &p1.proposals) != 0) {
        call->error.code = 14;
        call->error.text = "no cipher and hash of the offer is available";
        qx_error_log(0, 0, "MMCreate1: cannot get proposal list %s %x", "for peer", ntohl(call->peer));
        qxike_log_record(1, 12, "%s", call->error.text.c_str());
        return kError;
    }
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_SA, 0, 0);
    // The SA payload names Vendor ID as its successor, so the Vendor ID payload must follow
    // directly. Leaving out one without changing the other breaks the payload chain.
    const int sa = createSAPayload(b + pos, PHASE_MAIN, cxt, p1.proposals, 1, PA_VENDORID);
    if (sa <= 0) return kError;
    pos += sa;
    pos += createVendorIDPayload(b + pos, 0);
    builder_end(call, pos);
    // Copied after builder_end so that the kept bytes hold the final header length. MMProcess1
    // keeps the same packet on the responder's side, so both ends have the first packet as it was
    // sent.
    p1.first_packet.assign(b, b + pos);
    return kStopAfter;
}

// The initiator's or responder's key pair of the negotiated group and its
// KE payload.
int write_key(const char* name, QxIkeNegCxt* cxt, uint8_t* buf, uint8_t next, bool initiator) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeEngineData& eng = engine_of(cxt);
    // A group that is still 0 counts as group 2, which selects the "isakmp1024" parameters. The
    // resolved value is written back to p1.dh_group below, because the initiator needs it to size
    // the peer's public value in packet 4.
    const int group = p1.dh_group != 0 ? p1.dh_group : 2;
    DhKey* key = dhkey_generate(group == 1 ? "isakmp" : "isakmp1024", GetDHPrivExpLen(group));
    QxSet* obj = key != nullptr ? dhkey_object_of(key) : nullptr;
    // The object is taken out before the key wrapper is deleted and goes on being used, so it must
    // not depend on the wrapper. Deleting a null key has no effect, and both kinds of failure end
    // in the one test below.
    delete key;
    if (obj == nullptr) {
        qx_error_log(0, 0, "%s: cannot create a new DH key", name);
        return -1;
    }
    // The engine data takes over the object and drops any earlier one; p1.dh_own is a plain
    // pointer to the same object. Change the two together, or p1 is left pointing at a released
    // object.
    eng.dh_own.reset(obj);
    p1.dh_own = obj;
    p1.dh_group = group;
    // createKeyPayload also gets the p1 buffer of this side's role, so the own public value lands
    // in init_pub or resp_pub. MMProcessKeyNonce fills the other one from the peer's packet.
    return createKeyPayload(buf, obj, next, initiator ? p1.init_pub : p1.resp_pub);
}

// A copy of the internal CA object of the gateway's site, or null.
QxSet* internal_ca_of(uint32_t peer) {
    // The address arrives in network byte order and the lookup takes host order. The caller must
    // release a non-null result with QxSet_unref.
    const std::string site = qxuserc_db_managername_by_ip(ntohl(peer));
    return site.empty() ? nullptr : qxuserc_db_get_internal_ca(site.c_str());
}

// The certificate requests of packet 3 (initiator) or 4 (responder).
int request_list(const char* name, IkePhaseContext& p1, CertInfoList* list, int code) {
    char error[128] = {};
    int rc;
    // Three sources: an initiator with signatures asks by its own entity, any other initiator by
    // the internal CA of the gateway's site, and a responder by whether the peer is a remote user.
    // The hybrid client has no certificate of its own, so the CA is what it can name.
    if (p1.initiator && p1.auth_method == AUTH_RSA_SIG) {
        rc = qxCert_FindCertreqListKv(p1.ent, list, error, sizeof error);
    } else if (p1.initiator) {
        QxSet* ca = internal_ca_of(p1.peer_addr);
        if (ca == nullptr) {
            qx_error_log(0, 0, "%s: %s", name, "cannott read CA certificate");
            qxike_log_record(1, code, "cannott read CA certificate");
            return -1;
        }
        rc = qxCert_FindCertreqListHybridKv(ca, list, error, sizeof error);
        // Released before rc is tested, so the failure path does not leak the reference.
        QxSet_unref(ca);
    } else {
        rc = qxCert_FindCertreqList(nullptr, p1.user_peer, list, error, sizeof error);
    }
    // error starts zeroed, so a lookup that fails without writing a text still logs a valid
    // string. The code given by the caller goes into the log record: 3 for the initiator's packet,
    // 4 for the responder's.
    if (rc != 0) {
        qx_error_log(0, 0, "%s: can't create cert request", name);
        qxike_log_record(1, code, "%s", error);
        return -1;
    }
    return 0;
}

// Builds packet 3 or 4 as header, KE, nonce and then any certificate requests. Success is
// kStopAfter, with the packet's length in call->out_len.
int MMCreateKeyNonce(const char* name, QxIkeNegCxt* cxt, QxIkeCall* call, int stage, bool initiator) {
    IkePhaseContext& p1 = *cxt->p1;
    if (!builder_start(name, p1, stage, call)) return kError;
    CertInfoList requests;
    // The requests are collected before anything is written, because the nonce payload has to name
    // its successor: a request if there is one, else nothing.
    if (uses_certs(p1) && request_list(name, p1, &requests, initiator ? 3 : 4) != 0) return kError;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_KEY, 0, 0);
    const int ke = write_key(name, cxt, b + pos, PA_NONCE, initiator);
    if (ke <= 0) return kError;
    pos += ke;
    pos += createNoncePayload(b + pos, initiator ? &p1.init_nonce : &p1.resp_nonce,
                              requests.empty() ? PA_NONE : PA_CERTREQ);
    // Each request names the next one and the last ends the chain. With two requests the
    // successors are CERTREQ after the nonce, CERTREQ after the first and NONE after the second.
    for (size_t i = 0; i < requests.size(); ++i) {
        const CertInfo& r = requests[i];
        const uint8_t next = i + 1 < requests.size() ? PA_CERTREQ : PA_NONE;
        // The number and size of requests are not bounded by kMinOut, so each is tested against
        // the real buffer size. The 8 leaves room for the 4-byte generic header and the encoding
        // byte, with some to spare.
        if (pos + 8 + r.data.size() > call->out_size) return kError;
        pos += createCertreqPayload(b + pos, static_cast<uint8_t>(r.type), r.data.data(), static_cast<int>(r.data.size()),
                                    next);
    }
    builder_end(call, pos);
    return kStopAfter;
}

// Header, ID, authentication payloads and the encrypted body of packets 5
// and 6.
int MMCreateAuth(const char* name, QxIkeNegCxt* cxt, QxIkeCall* call, int stage, bool initiator) {
    // The body is first written in clear behind the header and then encrypted in place. The caller
    // must have the peer's KE and nonce already, since the keys depend on them.
    IkePhaseContext& p1 = *cxt->p1;
    if (!builder_start(name, p1, stage, call)) return kError;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_ID, 0, 1);
    // The ID payload comes first but must name the payload after it, so the type of the first
    // authentication payload is settled here. The same value goes to qxisakmp_createauth so that
    // chain and content agree.
    const int after_id = qxisakmp_authpl_type(&p1);
    const int id = createIDPayload(b + pos, PHASE_MAIN, cxt, initiator ? 1 : 0, 0, static_cast<uint8_t>(after_id));
    if (id <= 0) {
        qx_error_log(0, 0, "%s: cannot write the identity", name);
        return kError;
    }
    pos += id;
    // For the initiator packet 5 is the first encrypted packet, so the keys are derived here. The
    // responder has done so in MMProcessAuth before decrypting packet 5, so its packet 6 uses the
    // existing keys.
    if (initiator && compute_keys(&p1) != 0) {
        qx_error_log(0, 0, "%s: cannot compute the keys", name);
        return kError;
    }
    if (qxisakmp_createauth(&p1, b, &pos, PA_NONE, initiator ? 1 : 0, after_id) != 0) {
        qx_error_log(0, 0, "%s: cannot write the authentication payloads", name);
        return kError;
    }
    // The header stays in clear, so the pointer, the length and the room all leave it out. The IV
    // is p1.iv itself, not a copy as in decrypt_body.
    const int body = encryptMessage(&p1, p1.iv, b + kIsakmpHeaderLen, pos - static_cast<int>(kIsakmpHeaderLen),
                                    static_cast<int>(call->out_size - kIsakmpHeaderLen));
    if (body < 0) return kError;
    // The length on the wire is that of the encrypted body, which padding can make longer than
    // pos. With a 28-byte header, 100 bytes of payload padded to 104 give a total of 132.
    builder_end(call, static_cast<int>(kIsakmpHeaderLen) + body);
    return kStopAfter;
}

// ---- checkers ----

// Reads the SA of packet 1 or 2 into list.
int read_sa(const char* name, QxIkeNegCxt* cxt, const uint8_t* in, IsakmpProposalList* list, int initiator,
            int* notify) {
    // The responder passes p1.proposals to hold the peer's offer, while the initiator passes a
    // local list so that its own offer stays intact for the comparison. A negative result from
    // processSAPayload is the failure; other values are accepted.
    uint32_t off = 0;
    size_t avail = 0;
    if (!find_payload(name, in, cxt, PA_SA, &off, &avail, notify)) return kError;
    if (processSAPayload(in + off, static_cast<int>(avail), PHASE_MAIN, cxt, list, initiator, 1, notify) < 0) {
        qx_error_log(0, 0, "%s: cannot read the SA payload", name);
        return kError;
    }
    return kGo;
}

int MMProcess2(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    if (!take_length(p1, call, notify)) return kError;
    const uint8_t* in = call->in;
    int step = MMProcessFirstHeader(cxt, in, 1, notify);
    if (step != kGo) return step;
    // The stage moves on only after the header has passed, so a packet with the wrong cookie or
    // exchange type leaves it as it was. The other checkers keep the same order.
    p1.stage = 2;
    if (check_payloads("MMProcess2", in, cxt, notify) != kGo) return kError;
    IsakmpProposalList got{};
    if (read_sa("MMProcess2", cxt, in, &got, 1, notify) != kGo) return kError;
    if (qxike_p1_take_reply_sa("MMProcess2", cxt, got, notify) != kGo) return kError;
    // Hybrid authenticates the gateway in phase 1 and leaves the user to extended authentication.
    // A non-zero xauth_state makes the packet 6 epilogue skip finish_phase1 and makes
    // QxIkePhase1End ask for more packets.
    if (p1.auth_method == AUTH_HYBRID_INIT_RSA) p1.xauth_state = 1;
    return kGo;
}

// KE and nonce of packet 3 (responder) or 4 (initiator).
int MMProcessKeyNonce(const char* name, QxIkeNegCxt* cxt, QxIkeCall* call, int stage, bool initiator,
                      int* notify) {
    // Reads both payloads into locals first and moves them into the contexts only when both have
    // been read, so a bad nonce does not leave a new peer key beside an old nonce.
    IkePhaseContext& p1 = *cxt->p1;
    if (!take_length(p1, call, notify)) return kError;
    const uint8_t* in = call->in;
    int step = MMProcessHeader(cxt, in, 0, notify);
    if (step != kGo) return step;
    p1.stage = stage;
    if (check_payloads(name, in, cxt, notify) != kGo) return kError;
    uint32_t off = 0;
    size_t avail = 0;
    if (!find_payload(name, in, cxt, PA_KEY, &off, &avail, notify)) return kError;
    QxSet* peer = nullptr;
    uint8_t pub[256];
    // On success peer is a reference held here, so a later failure in this method has to release
    // it.
    if (processKeyPayload(in + off, avail, PHASE_MAIN, cxt, &peer, pub, 1, notify) < 0) return kError;
    QxIkeEngineData& eng = engine_of(cxt);
    IsakmpBlob nonce{};
    uint32_t noff = 0;
    if (!find_payload(name, in, cxt, PA_NONCE, &noff, &avail, notify) ||
        processNoncePayload(in + noff, avail, PHASE_MAIN, cxt, &nonce, notify) < 0) {
        QxSet_unref(peer);
        return kError;
    }
    // From here on the engine data owns the peer's object and p1.dh_peer is a plain pointer to it,
    // as with the own key in write_key.
    eng.dh_peer.reset(peer);
    p1.dh_peer = peer;
    // The value goes to the other role's buffer: an initiator stores what it received as resp_pub.
    // The number of bytes depends on p1.dh_group, so the group must be settled first, by write_key
    // for the initiator and by MMCreate2 for the responder when the transform names one.
    std::memcpy(initiator ? p1.resp_pub : p1.init_pub, pub, static_cast<size_t>(ike_dh_len(p1.dh_group)));
    (initiator ? p1.resp_nonce : p1.init_nonce) = nonce;
    return kGo;
}

// Decrypts the body of packet 5 or 6 into plain (header included) and
// checks its payloads. p1.iv moves on only when the caller commits iv.
int decrypt_body(const char* name, QxIkeNegCxt* cxt, const QxIkeCall* call, std::vector<uint8_t>* plain,
                 uint8_t iv[8], int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    // Works on a copy, so the received bytes stay as they came. take_length must have run, since
    // packet_len bounds the read from call->in.
    plain->assign(call->in, call->in + p1.packet_len);
    // Decryption gets a copy of the IV. If the packet turns out bad, p1.iv still has the value
    // from before it, and a later good packet can be decrypted from there.
    std::memcpy(iv, p1.iv, 8);
    if (decryptMessage(&p1, iv, plain->data() + kIsakmpHeaderLen,
                       static_cast<int>(plain->size() - kIsakmpHeaderLen)) != 0) {
        qx_error_log(0, 0, "%s: an error has occurred during %s", name, "decryption");
        return kError;
    }
    // The header was kept in front of the plain text, so payload offsets found here count from the
    // packet's start as they do for clear packets.
    return check_payloads(name, plain->data(), cxt, notify);
}

// Whether the payload chain of a plain packet holds a payload of type.
bool chain_holds(const std::vector<uint8_t>& p, uint8_t type) {
    // Each payload begins with the type of the next one, and the first type is in byte 16 of the
    // header. Example: type 5 at offset 28 with length 12 and next type 8 leads to offset 40 with
    // t = 8, so a search for type 8 succeeds there.
    size_t off = kIsakmpHeaderLen;
    for (uint8_t t = p.size() > 16 ? p[16] : 0; t != 0 && off + 4 <= p.size();) {
        if (t == type) return true;
        // The loop condition guarantees four bytes at off, which covers this two-byte length. The
        // type is compared before the length is read, so a payload whose length is broken still
        // counts as present.
        const size_t len = get_be16(&p[off + 2]);
        t = p[off];
        // A length below the 4-byte generic header is invalid, and a length of 0 would keep the
        // walk at the same offset.
        if (len < 4) break;
        off += len;
    }
    return false;
}

// ID and authentication of packet 5 (responder) or 6 (initiator).
int MMProcessAuth(const char* name, QxIkeNegCxt* cxt, QxIkeCall* call, int stage, bool initiator, int* notify) {
    // Decrypts and stores the peer's identity and authentication data but does not verify them.
    // verify_peer does that in a later state, since with signatures the certificate has to be
    // checked first to give the key.
    IkePhaseContext& p1 = *cxt->p1;
    if (!take_length(p1, call, notify)) return kError;
    int step = MMProcessHeader(cxt, call->in, 1, notify);
    if (step != kGo) return step;
    p1.stage = stage;
    // The responder needs the keys before it can decrypt packet 5. The initiator derived them
    // while building that packet.
    if (!initiator && compute_keys(&p1) != 0) return kError;
    std::vector<uint8_t> plain;
    uint8_t iv[8];
    if (decrypt_body(name, cxt, call, &plain, iv, notify) != kGo) {
        // A hybrid gateway must sign: a hash in place of its signature has
        // not authenticated it.
        if (initiator && p1.auth_method == AUTH_HYBRID_INIT_RSA && *notify == NOTIFY_INVALID_PAYLOAD_TYPE &&
            chain_holds(plain, PA_HASH))
            *notify = kAuthFailed;
        return kError;
    }
    uint32_t off = 0;
    size_t avail = 0;
    if (!find_payload(name, plain.data(), cxt, PA_ID, &off, &avail, notify)) return kError;
    // The last flag tells whose identity this is: 1 for the initiator's, as read by the responder.
    // createIDPayload in MMCreateAuth gets the same value for the same packet.
    if (processIDPayload(plain.data() + off, avail, PHASE_MAIN, cxt, 0, initiator ? 0 : 1, notify) < 0) return kError;
    int len = 0;
    // 256 bytes hold a 2048-bit signature; a pre-shared-key or hybrid client's hash is far
    // shorter.
    uint8_t auth[256];
    if (process_auth_pl(plain.data(), cxt, auth, &len, notify) < 0) return kError;
    std::memcpy(p1.peer_auth.data, auth, static_cast<size_t>(len));
    p1.peer_auth.length = static_cast<uint32_t>(len);
    // The new IV is committed last, after identity and authentication data have been read, so a
    // failure in any earlier step leaves the old one in place.
    std::memcpy(p1.iv, iv, 8);
    return kGo;
}

// The peer's authentication against the hash this side computes.
int verify_peer(const char* name, IkePhaseContext& p1, bool initiator, int* notify) {
    uint8_t hash[20];
    // Each side computes the hash the other side must have proved: the initiator HASH_R, the
    // responder HASH_I. The 20 bytes of the buffer fit a SHA-1 digest.
    const int n = initiator ? hash_R_phase1(&p1, hash) : hash_I_phase1(&p1, hash);
    // n is tested first, so a failed hash computation counts as failed authentication and is not
    // converted to a size. With signatures p1.peer_rsa must already have been set by
    // QxIkeHandlePeerCertAndKey.
    if (n <= 0 || verifyMessage(ike_verify_method(&p1), p1.peer_auth.data, p1.peer_auth.length, hash,
                                static_cast<size_t>(n), p1.peer_rsa) != 0) {
        qx_error_log(0, 0, "%s: authentication failed", name);
        return qxike_fail(notify, kAuthFailed);
    }
    return kGo;
}

// The ZLan decision, then the phase-1 SA into the store.
int finish_phase1(const char* zlan_error, QxIkeNegCxt* cxt) {
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    IkePhaseContext& p1 = *cxt->p1;
    // A negative result fails the phase, 0 goes on to build and store the SA, and a positive one
    // returns kGo without storing an SA. Without the hook the result is 0.
    const int zlan = h.activate_zlan != nullptr ? h.activate_zlan(cxt) : 0;
    if (zlan < 0) {
        qx_error_log(0, 0, "%s", zlan_error);
        return kError;
    }
    if (zlan == 0) {
        // State 1 means no wait for ZLan: QxIkePhase1End treats only 2 as waiting and withholds
        // the completion record for values above 1. A state that is already set is kept.
        if (p1.zlan_state == 0) p1.zlan_state = 1;
        QxIkeEngineData& eng = engine_of(cxt);
        auto sa = std::make_unique<QxIkeSa>();
        qxike_sa_from_p1(p1, sa.get());
        if (h.store_sa != nullptr && h.store_sa(*sa) != 0) {
            qx_error_log(0, 0, "phase 1: cannot store the SA");
            return kError;
        }
        // The engine takes the SA only after the store has accepted it. If storing fails, the
        // local pointer frees it and eng.sa keeps its previous value.
        eng.sa = std::move(sa);
    }
    return kGo;
}

// ---- certificates ----

// The DER subject of a DER certificate into own_dn: false when it does not
// read or does not fit.
bool set_own_dn(IkePhaseContext& p1, const std::vector<uint8_t>& der) {
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return false;
    unsigned char* out = nullptr;
    // With out null, i2d_X509_NAME allocates the buffer, which has to be released with
    // OPENSSL_free. The subject name belongs to the certificate, so the certificate is freed only
    // after the encoding.
    const int n = i2d_X509_NAME(X509_get_subject_name(cert), &out);
    // A subject that does not fit is refused, not cut, since a cut DER name would no longer parse.
    // own_dn and its length stay untouched in that case.
    const bool ok = n > 0 && n <= static_cast<int>(sizeof p1.own_dn);
    if (ok) {
        std::memcpy(p1.own_dn, out, static_cast<size_t>(n));
        p1.own_dn_len = n;
    }
    OPENSSL_free(out);
    X509_free(cert);
    return ok;
}

// The callback record holds a weak reference: a negotiation gone before
// the validation ends is not written to.
// Where an asynchronous verdict on the peer's certificate goes: the
// negotiation's result (held weakly: it may have ended) and its id, by
// which the daemon lets it run on.
struct CertVerdictSlot {
    // The lock in cert_done succeeds only while the negotiation still holds the result.
    std::weak_ptr<int> result;
    uint32_t neg_id;
};

// Runs when an asynchronous validation ends. The verdict is stored before QxIkeValPeerCertCB is
// called, because QxIkeCheckCertResult reads it from there once the negotiation runs on. A null
// text or a length that is not positive is passed as length 0.
void cert_done(int result, void* arg, const char* text, int length) {
    auto* slot = static_cast<CertVerdictSlot*>(arg);
    if (std::shared_ptr<int> r = slot->result.lock()) {
        *r = result;
        QxIkeValPeerCertCB(result, slot->neg_id, reinterpret_cast<const uint8_t*>(text),
                           text && length > 0 ? static_cast<size_t>(length) : 0);
    }
    // The slot is freed whether or not the negotiation still exists, so this callback must run at
    // most once per slot.
    delete slot;
}

int MMProcess1(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    // A main-mode responder treats its peer as a remote user, which also selects the user-related
    // failure notifies below and the user lookup after packet 5.
    if (!p1.initiator) p1.user_peer = 1;
    if (!take_length(p1, call, notify)) return kError;
    const uint8_t* in = call->in;
    int step = MMProcessFirstHeader(cxt, in, 0, notify);
    if (step != kGo) return step;
    p1.stage = 1;
    if (check_payloads("MMProcess1", in, cxt, notify) != kGo) return kError;
    if (read_sa("MMProcess1", cxt, in, &p1.proposals, 0, notify) != kGo) return kError;
    if (p1.user_peer) qxisakmp_default_user(&p1);
    // The remote users' default allows signatures, then hybrid.
    IsakmpProposalList own{};
    IsakmpProposal chosen{};
    bool found = false;
    // p1.auth_method is an input to proposalListFromPeer, so it is set before each try, and after
    // a match it already holds the agreed method. A peer that offers both gets signatures; one
    // that offers just hybrid fails the first round and matches in the second.
    for (int method : {AUTH_RSA_SIG, AUTH_HYBRID_INIT_RSA}) {
        p1.auth_method = method;
        // A list that cannot be built ends the exchange at once, without trying the next method;
        // only a list that finds no match moves the loop on.
        if (proposalListFromPeer(&p1, &own) != 0) {
            qx_error_log(0, 0, "MMProcess1: cannot build proposal from peer");
            qxike_log_record(1, 12, "cannot build proposal from peer");
            return qxike_fail(notify, p1.user_peer ? static_cast<int>(QXIKE_NOTIFY_USER_FAILED) : NOTIFY_NO_PROPOSAL_CHOSEN);
        }
        if (chooseProposalFromList(&own, &p1.proposals, &chosen, PHASE_MAIN, cxt, 0, 0, 1, 0) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        qx_error_log(0, 0, "MMProcess1: Cannot choose a proposal");
        qx_error_log(0, 0, "Error has occurred, or proposal list not supported");
        qxisakmp_user_failed(cxt, PHASE_MAIN, "Could not agree on common methods.\nCheck that the user is properly defined.",
                             "Could not agree on common methods.");
        return qxike_fail(notify, p1.user_peer ? static_cast<int>(QXIKE_NOTIFY_USER_FAILED) : NOTIFY_NO_PROPOSAL_CHOSEN);
    }
    p1.chosen = chosen;
    p1.chosen_count = 1;
    // The accepted transform is the first one of the ISAKMP slot, and MMCreate2 reads the group
    // from the same place.
    const IsakmpTransform& t = chosen.slot[SLOT_ISAKMP].transforms[0];
    int skip = 0;
    char error[64];
    // The agreed attributes are applied to the context here, after the choice, so those of
    // rejected proposals leave no trace. No more than 10 are read, whatever attr_count says.
    for (uint32_t i = 0; i < t.attr_count && i < 10; ++i)
        parseAttrValuePair(t.attrs[i], PHASE_MAIN, cxt, PROTO_ISAKMP, 1, 1, &skip, error);
    // Kept only once the offer has been accepted, and only up to packet_len, so bytes received
    // after the declared end are left out.
    p1.first_packet.assign(in, in + p1.packet_len);
    return kGo;
}

int MMCreate2(QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhaseContext& p1 = *cxt->p1;
    if (!builder_start("MMCreate2", p1, 2, call)) return kError;
    // The reply holds exactly one proposal, the chosen one. The initiator's side,
    // qxike_p1_take_reply_sa, refuses any other count.
    IsakmpProposalList one{};
    one.count = 1;
    one.proposals[0] = p1.chosen;
    // A result of 0 means the transform gave no group, and p1.dh_group is left alone. write_key
    // later takes group 2 if it is still 0.
    const int group = extract_group(&p1.chosen.slot[SLOT_ISAKMP].transforms[0]);
    if (group != 0) p1.dh_group = group;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_SA, 0, 0);
    // One flag decides both the successor named by the SA payload and whether the Vendor ID is
    // written, so the chain cannot point at a payload that is not there.
    const bool vid = p1.vendor == 1;
    const int sa = createSAPayload(b + pos, PHASE_MAIN, cxt, one, 0, vid ? PA_VENDORID : PA_NONE);
    if (sa <= 0) return kError;
    pos += sa;
    if (vid) pos += createVendorIDPayload(b + pos, 0);
    // The responder's counterpart to the step in MMProcess2: it makes packet 5 skip the user
    // lookup and keeps packet 6 from ending in finish_phase1.
    if (p1.auth_method == AUTH_HYBRID_INIT_RSA) p1.xauth_state = 1;
    builder_end(call, pos);
    return kStopAfter;
}

}  // namespace

// Checks that a reply selects one thing from our offer and records it. It works on p1.proposals,
// so the offer must have been built by this side beforehand.
int qxike_p1_take_reply_sa(const char* name, QxIkeNegCxt* cxt, const IsakmpProposalList& got, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    // A reply without any proposal is refused here too, although the log text speaks of more than
    // one.
    if (got.count != 1) {
        qx_error_log(0, 0, "%s: more than one proposal (%d)", name, static_cast<int>(got.count));
        return qxike_fail(notify, NOTIFY_BAD_PROPOSAL_SYNTAX);
    }
    const IsakmpProtoProposal& s = got.proposals[0].slot[SLOT_ISAKMP];
    if (s.trans_count >= 2) {
        qx_error_log(0, 0, "%s: more than one transform (%d)", name, static_cast<int>(s.trans_count));
        return qxike_fail(notify, NOTIFY_BAD_PROPOSAL_SYNTAX);
    }
    IsakmpProposal matched{};
    // No transform at all is reported as no proposal chosen, while two or more were a syntax error
    // above. The count is tested first, so an empty slot is not handed to chooseProposalFromList.
    if (s.trans_count == 0 ||
        chooseProposalFromList(&p1.proposals, &got, &matched, PHASE_MAIN, cxt, 0, 1, 1, 0) != 0) {
        qx_error_log(0, 0, "%s: peer's reply proposal doesn't match %s", name, "any of those I proposed");
        return qxike_fail(notify, NOTIFY_NO_PROPOSAL_CHOSEN);
    }
    // The peer's proposal is recorded, not the matched entry; matched only receives the output of
    // the comparison.
    p1.chosen = got.proposals[0];
    p1.chosen_count = 1;
    return kGo;
}

// What aggressive mode shares of the steps above.
bool qxike_p1_take_length(IkePhaseContext& p1, const QxIkeCall* call, int* notify) {
    return take_length(p1, call, notify);
}
bool qxike_p1_find(const char* name, QxIkeNegCxt* cxt, int type, uint32_t* offset, size_t* avail, int* notify) {
    // The packet argument may be null because find_payload does not read it; positions come from
    // the context, so the payloads must have been identified before.
    return find_payload(name, nullptr, cxt, type, offset, avail, notify);
}
int qxike_p1_write_key(const char* name, QxIkeNegCxt* cxt, uint8_t* buf, uint8_t next, bool initiator) {
    return write_key(name, cxt, buf, next, initiator);
}
int qxike_p1_request_list(const char* name, IkePhaseContext& p1, CertInfoList* list, int code) {
    return request_list(name, p1, list, code);
}
int qxike_p1_verify_peer(const char* name, IkePhaseContext& p1, bool initiator, int* notify) {
    return verify_peer(name, p1, initiator, notify);
}
int qxike_p1_finish(const char* zlan_error, QxIkeNegCxt* cxt) { return finish_phase1(zlan_error, cxt); }

namespace {

// The packet level of either role.
template <typename Handler>
int mm_loop(int* rc, QxIkeNegCxt* cxt, Handler handler) {
    *rc = QXIKE_CONTINUE;
    // *rc is preset to QXIKE_CONTINUE, and a step that waits or ends the exchange overwrites it.
    // The packet state lives in the engine's machine data, not here, so a later call resumes at
    // the state last set.
    if (!cxt->p1) return QXIKE_LOOP_ERROR;
    return qxike_run_level(cxt, engine_of(cxt).machine.packet, QXIKE_PACKET_END, "         ", qxike_packet_name,
                           handler);
}

}  // namespace

int QxIkeHeaderAlways(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    // One byte holds both numbers: 0x10 is version 1.0, the only one accepted.
    const int major = h[17] >> 4, minor = h[17] & 0x0f;
    if (major != 1) {
        qx_error_log(0, 0, "QxIkeHeaderAlways: Invalid major version type %d", major);
        return qxike_fail(notify, 5);
    }
    if (minor != 0) {
        qx_error_log(0, 0, "QxIkeHeaderAlways: Invalid minor version type %d", minor);
        return qxike_fail(notify, 6);
    }
    // Only bits 0 (encryption) and 1 (commit) may be set. Flags of 5 leave 4 after the mask and
    // are refused with 1 in the log; flags of 3 pass.
    if (h[19] & ~3) {
        qx_error_log(0, 0, "QxIkeHeaderAlways: Unsupported flags %d", h[19] >> 2);
        return qxike_fail(notify, 8);
    }
    if (h[19] & 2) qx_error_log(0, 0, "processIsakmpHdr: peer set the commit bit.");
    const int encrypted = h[19] & 1;
    const uint32_t length = hdrGetLength(h);
    if (cxt->p1) {
        cxt->p1->encrypted = encrypted;
        // The header's length fills an unset packet_len or lowers a larger one, but does not raise
        // it. When take_length has cut it to the bytes received, that smaller value has to
        // survive.
        if (cxt->p1->packet_len == 0 || cxt->p1->packet_len > length) cxt->p1->packet_len = length;
    }
    if (cxt->p2) {
        cxt->p2->encrypted = encrypted;
        if (cxt->p2->packet_len == 0 || cxt->p2->packet_len > length) cxt->p2->packet_len = length;
    }
    return kGo;
}

// Validates the peer's certificates and leaves the verdict in *eng.cert_result. Most failures
// still return kGo, because QxIkeCheckCertResult in the following state turns the verdict into a
// notify. That state must therefore not be skipped.
int QxIkeHandlePeerCertAndKey(QxIkeNegCxt* cxt, QxIkeCall* call, int* rc) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeEngineData& eng = engine_of(cxt);
    QxSet* site = create_matching_info(p1.peer_addr);
    if (site == nullptr) {
        qx_error_log(0, 0, "create_matching_info: no match method was chosen");
        *eng.cert_result = -4;
        p1.error_text = "no match method was chosen";
        return kGo;
    }
    std::unique_ptr<RsaKey> key;
    int r;
    if (p1.auth_method == AUTH_HYBRID_INIT_RSA) {
        QxSet* ca = internal_ca_of(p1.peer_addr);
        // The matching info is already held here, so it has to be released on this early return as
        // well.
        if (ca == nullptr) {
            QxSet_unref(site);
            *eng.cert_result = -2;
            std::snprintf(p1.error_buf, sizeof p1.error_buf, "%s", "Cannot read CA certificate");
            return kError;
        }
        r = qxCert_ValPeerCertAndFindKeyHybridKv(site, ca, p1.peer_certs, &key, p1.error_buf, sizeof p1.error_buf);
        QxSet_unref(ca);
    } else {
        // The slot shares the result with the negotiation and travels through the validation as
        // its argument.
        auto* slot = new CertVerdictSlot{eng.cert_result, eng.machine.id};
        r = qxCert_ValPeerCertAndFindKeyKv(site, p1.ent, p1.peer_certs, &key, p1.error_buf, sizeof p1.error_buf,
                                           cert_done, slot);
        // With r == 1 the validation goes on and cert_done will free the slot. For any other
        // result the slot is still owned here.
        if (r != 1) delete slot;
    }
    QxSet_unref(site);
    // The key comes with the chain; while the lists are fetched it waits for
    // the verdict.
    if (r == 0 || r == 1) {
        // p1.peer_rsa is a plain pointer into the engine's key and is what verify_peer uses. It
        // may be set while the verdict is pending, so its presence alone does not mean the
        // certificate was accepted.
        eng.peer_key = std::move(key);
        p1.peer_rsa = eng.peer_key.get();
    }
    // While validation is pending the result is set to 1. QxIkeCheckCertResult fails on that
    // value, so a negotiation resumed without a verdict does not pass.
    if (r == 1) {
        if (qx_verbose) qx_debug_log(0, 0, "QxIkeHandlePeerCertAndKey: QxIkeValPeerCertAndFindKey async");
        *rc = QXIKE_PENDING;
        *eng.cert_result = 1;
        return kStopAfter;
    }
    *eng.cert_result = r;
    (void)call;
    return kGo;
}

// Turns the stored verdict into a step: -6 is an authentication failure, -4 and -5 depend on
// whether the peer is a user, and -2 or a verdict still pending fail without a notify being set
// here. A verdict of 0 goes on.
int QxIkeCheckCertResult(QxIkeNegCxt* cxt, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeEngineData& eng = engine_of(cxt);
    const int r = *eng.cert_result;
    if (r == -4 || r == -5) {
        ++p1.error_text_flag;
        // The text is taken over only if there is one, so "no match method was chosen", set
        // directly by the previous step, is not replaced by an empty string.
        if (p1.error_buf[0] != 0) p1.error_text = p1.error_buf;
    }
    if (r == -6) return qxike_fail(notify, kAuthFailed);
    if (r == -4 || r == -5) return qxike_fail(notify, p1.user_peer ? static_cast<int>(QXIKE_NOTIFY_USER_FAILED) : 20);
    if (r == -2 || r == 1) return kError;  // 1: the result never came
    return kGo;
}

QxSet* create_matching_info(uint32_t peer) {
    // A gateway without a record fails closed: with nothing to match, every
    // certificate of the CA would do.
    if (qxuserc_db_getgw_by_ip(ntohl(peer), 0) == nullptr) return nullptr;
    // The caller releases the returned object with QxSet_unref. The "needs_match" mark makes the
    // requirement explicit in the object handed to the validation.
    QxSet* info = qxuserc_db_get_match_info(ntohl(peer), nullptr);
    if (info != nullptr) qxobj_set_str(info, "needs_match", "true");
    return info;
}

int QxIkeFetchUser(QxIkeNegCxt* cxt, int* rc) {
    IkePhaseContext& p1 = *cxt->p1;
    // Peers that are not remote users need no lookup, and the machine goes straight on.
    if (!p1.user_peer) return kGo;
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    // Initiator cookie followed by responder cookie, 16 bytes, identifies the negotiation to the
    // hook. The built-in lookup takes the same two cookies separately.
    uint8_t cookies[16];
    std::memcpy(cookies, p1.icookie, 8);
    std::memcpy(cookies + 8, p1.rcookie, 8);
    const int started = h.fetch_user != nullptr ? h.fetch_user(p1.peer_addr, cookies, p1.user_name)
                                                : isakmp_fetch_user(p1.peer_addr, p1.icookie, p1.rcookie, 0, p1.user_name);
    if (started != 0) {
        qx_error_log(0, 0, "QxIkeFetchUser: the user lookup could not start");
        return kError;
    }
    *rc = QXIKE_PENDING;
    // The lookup ends later, so the machine stops with QXIKE_PENDING. The handler has already set
    // the next state to the first epilogue, which is where the resumed negotiation checks the
    // user's limits.
    return kStopAfter;
}

int QxIkePhase1End(QxIkeNegCxt* cxt, int initiator, int aggressive, int phase1_only) {
    const IkePhaseContext& p1 = *cxt->p1;
    int rc;
    // The order matters: outstanding extended authentication wins over ZLan, and both win over the
    // normal end of either mode. With xauth_state 1 and zlan_state 2 the result is
    // QXIKE_WAITFORMORE_XAUTH.
    if (p1.xauth_state != 0)
        rc = QXIKE_WAITFORMORE_XAUTH;
    else if (p1.zlan_state == 2)
        rc = QXIKE_WAITFORMORE_ZLAN;
    else if (aggressive)
        rc = initiator ? (phase1_only ? QXIKE_END_TEST : QXIKE_CALLAGAIN) : QXIKE_WAITFORMORE;
    else
        rc = phase1_only ? QXIKE_END_TEST_MM : QXIKE_P1_SA_ESTABLISHED;
    // Phase 1 is not complete while either is outstanding, so the completion record is not written
    // yet.
    if (p1.xauth_state != 0 || p1.zlan_state > 1) return rc;
    if (!initiator && p1.user_peer && qx_verbose) qx_debug_log(0, 0, "User Authenticated. ");
    const char* enc = qxskipcrypt_name(p1.enc_row);
    const char* hash = qxskipmac_name(p1.hash_row);
    if (enc == nullptr) enc = "?";
    if (hash == nullptr) hash = "?";
    // Everything except the pre-shared method is logged as RSA signatures, so hybrid appears under
    // that name too.
    qxike_log_record(1, aggressive ? 15 : 6, "Phase 1 %scompletion. %s/%s/%s", aggressive ? "(aggressive) " : "", enc,
                     hash, p1.auth_method == AUTH_PRESHARED ? "Pre shared secrets" : "RSA signatures");
    return rc;
}

int MainModeInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    // The checkers write their notify straight into the call's result through this pointer.
    int* notify = &call->notify.type;
    return mm_loop(rc, cxt, [&](int packet, int* next) {
        IkePhaseContext& p1 = *cxt->p1;
        int step;
        switch (packet) {
        // Each case sets *next before its step runs. A step that stops after sending or while
        // pending therefore resumes at the following state and is not repeated.
        case QXIKE_PACKET_START: *next = QXIKE_MM_PACKET_1; return kGo;
        case QXIKE_MM_PACKET_1: *next = QXIKE_MM_PACKET_2; step = MMCreate1(cxt, call); break;
        case QXIKE_MM_PACKET_2: *next = QXIKE_MM_PACKET_3; step = MMProcess2(cxt, call, notify); break;
        case QXIKE_MM_PACKET_3: *next = QXIKE_MM_PACKET_4; step = MMCreateKeyNonce("MMCreate3", cxt, call, 3, true); break;
        case QXIKE_MM_PACKET_4:
            *next = QXIKE_MM_PACKET_5_PROLOGUE;
            step = MMProcessKeyNonce("MMProcess4", cxt, call, 4, true, notify);
            break;
        case QXIKE_MM_PACKET_5_PROLOGUE:
            *next = QXIKE_MM_PACKET_5;
            p1.stage = 5;
            step = MMCreate5Prologue(cxt);
            break;
        case QXIKE_MM_PACKET_5:
            *next = QXIKE_MM_PACKET_6;
            // MMCreate5Prologue has set the result to 0 for signatures, so a failure recorded in
            // between stops the packet. Hybrid and pre-shared keys have no own certificate to
            // check here.
            step = p1.auth_method == AUTH_RSA_SIG ? QxIkeCheckCertResult(cxt, notify) : kGo;
            if (step == kGo) step = MMCreateAuth("MMCreate5", cxt, call, 5, true);
            break;
        case QXIKE_MM_PACKET_6:
            *next = QXIKE_MM_PACKET_6_EPILOGUE;
            step = MMProcessAuth("MMProcess6", cxt, call, 6, true, notify);
            // With certificates this may stop with QXIKE_PENDING; the epilogue then runs after the
            // verdict has arrived.
            if (step == kGo && uses_certs(p1)) step = QxIkeHandlePeerCertAndKey(cxt, call, rc);
            break;
        case QXIKE_MM_PACKET_6_EPILOGUE:
            *next = QXIKE_PACKET_END;
            step = uses_certs(p1) ? QxIkeCheckCertResult(cxt, notify) : kGo;
            // The gateway's proof is checked before anything is stored and
            // before any extended authentication.
            if (step == kGo) step = verify_peer("MMProcess6Epilogue", p1, true, notify);
            // While extended authentication is outstanding, the SA is not stored here and the
            // packet level ends with a request for more packets.
            if (step == kGo && p1.xauth_state == 0)
                step = finish_phase1("RespXAuthB4Send: failed to initiate ZLAN obj.", cxt);
            break;
        case QXIKE_PACKET_END:
            *rc = QxIkePhase1End(cxt, 1, 0, call->phase1_only);
            return kLevelEnded;
        default: return kNoHandler;
        }
        if (step == kError)
            qx_error_log(0, 0, "InitMMPacketError: error in %s - %s", qxike_exch_name(QXIKE_EXCH_MAIN_MODE),
                         qxike_packet_name(packet));
        return step;
    });
}

int MMCreate5Prologue(QxIkeNegCxt* cxt) {
    IkePhaseContext& p1 = *cxt->p1;
    switch (p1.auth_method) {
    case AUTH_RSA_SIG: {
        QxIkeEngineData& eng = engine_of(cxt);
        char error[256] = {};
        int64_t expiry = 0;
        // A copy of the type and data of each request from the peer's packet, in the form the
        // certificate search takes. No requests gives an empty list.
        CertInfoList requests(p1.peer_certreqs.size());
        for (size_t i = 0; i < requests.size(); ++i)
            requests[i] = CertInfo{p1.peer_certreqs[i].type, p1.peer_certreqs[i].data};
        // Emptied first so that certificates from an earlier attempt do not stay in front; the
        // first entry is used below for the identity.
        p1.own_certs.clear();
        if (qxCert_FindCertListAndKeyKv(p1.ent, requests, &p1.own_certs, &expiry, &eng.own_key, error, sizeof error) !=
            0) {
            qx_error_log(0, 0, "MMCreate5Prologue: ERROR: %s", error);
            qxike_log_record(1, 5, "%s", error);
            return kError;
        }
        *eng.cert_result = 0;
        // The identity sent is the subject of the certificate sent.
        if (!p1.own_certs.empty() && !set_own_dn(p1, p1.own_certs[0].data)) {
            qx_error_log(0, 0, "MMCreate5Prologue: ERROR: %s", "the certificate's subject cannot be read");
            return kError;
        }
        return kGo;
    }
    // Neither method signs with a certificate of the client, so there is nothing to load.
    case AUTH_PRESHARED:
    case AUTH_HYBRID_INIT_RSA: return kGo;
    default: qx_error_log(0, 0, "MMCreate5Prologue: Unsupported auth method"); return kError;
    }
}

int MainModeResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    int* notify = &call->notify.type;
    return mm_loop(rc, cxt, [&](int packet, int* next) {
        IkePhaseContext& p1 = *cxt->p1;
        QxIkeEngineData& eng = engine_of(cxt);
        int step;
        switch (packet) {
        case QXIKE_PACKET_START: *next = QXIKE_MM_PACKET_1; return kGo;
        case QXIKE_MM_PACKET_1: *next = QXIKE_MM_PACKET_2; step = MMProcess1(cxt, call, notify); break;
        case QXIKE_MM_PACKET_2: *next = QXIKE_MM_PACKET_3; step = MMCreate2(cxt, call); break;
        case QXIKE_MM_PACKET_3:
            *next = QXIKE_MM_PACKET_4;
            step = MMProcessKeyNonce("MMProcess3", cxt, call, 3, false, notify);
            break;
        case QXIKE_MM_PACKET_4: *next = QXIKE_MM_PACKET_5; step = MMCreateKeyNonce("MMCreate4", cxt, call, 4, false); break;
        case QXIKE_MM_PACKET_5:
            *next = p1.xauth_state != 0 ? QXIKE_MM_PACKET_5_EPILOGUE1 : QXIKE_MM_PACKET_5_FETCH_USER;
            step = MMProcessAuth("MMProcess5", cxt, call, 5, false, notify);
            break;
        case QXIKE_MM_PACKET_5_FETCH_USER: *next = QXIKE_MM_PACKET_5_EPILOGUE1; step = QxIkeFetchUser(cxt, rc); break;
        case QXIKE_MM_PACKET_5_EPILOGUE1:
            *next = QXIKE_MM_PACKET_5_EPILOGUE2;
            // Checked after the user lookup, since the limits belong to the user. With extended
            // authentication outstanding the check is left out here.
            if (p1.user_peer && p1.xauth_state == 0 && isakmp_check_user_limitations(cxt, PHASE_MAIN) != 0) {
                qx_error_log(0, 0, "MMProcess5Epilogue1: problem with user limitations");
                step = qxike_fail(notify, QXIKE_NOTIFY_USER_FAILED);
                break;
            }
            // Only plain signatures bring a client certificate in packet 5. A hybrid client proves
            // itself later through extended authentication.
            step = p1.auth_method == AUTH_RSA_SIG ? QxIkeHandlePeerCertAndKey(cxt, call, rc) : kGo;
            break;
        case QXIKE_MM_PACKET_5_EPILOGUE2:
            *next = QXIKE_MM_PACKET_6_PROLOGUE;
            step = p1.auth_method == AUTH_RSA_SIG ? QxIkeCheckCertResult(cxt, notify) : kGo;
            // The initiator is verified before the responder loads its certificate or builds
            // packet 6.
            if (step == kGo) step = verify_peer("MMProcess5Epilogue2", p1, false, notify);
            break;
        case QXIKE_MM_PACKET_6_PROLOGUE: {
            *next = QXIKE_MM_PACKET_6;
            p1.stage = 6;
            if (!uses_certs(p1)) return kGo;
            char error[256] = {};
            *eng.cert_result = qxCert_FindCertListAndKey(error, sizeof error);
            // The failure is only recorded here; the packet 6 state reads it through
            // QxIkeCheckCertResult and stops before anything is built. The text is cut at 127
            // characters.
            if (*eng.cert_result != 0) std::snprintf(p1.error_buf, sizeof p1.error_buf, "%.127s", error);
            return kGo;
        }
        case QXIKE_MM_PACKET_6:
            *next = QXIKE_PACKET_END;
            step = uses_certs(p1) ? QxIkeCheckCertResult(cxt, notify) : kGo;
            if (step == kGo) step = MMCreateAuth("MMCreate6", cxt, call, 6, false);
            // MMCreateAuth reports success as kStopAfter, but the responder has nothing to wait
            // for after packet 6. Turning it into kGo lets the machine reach QXIKE_PACKET_END in
            // the same call, with the packet still in call->out. kError passes through unchanged.
            if (step == kStopAfter) step = p1.xauth_state != 0 ? kGo : finish_phase1("MMCreate6: ZLan failed", cxt);
            break;
        case QXIKE_PACKET_END:
            *rc = QxIkePhase1End(cxt, 0, 0, 0);
            return kLevelEnded;
        default: return kNoHandler;
        }
        if (step == kError) {
            qx_error_log(0, 0, "RespMMPacketError: error in %s - %s", qxike_exch_name(QXIKE_EXCH_MAIN_MODE),
                         qxike_packet_name(packet));
            // A different secret gives different keys, so packet 5 decrypts to noise and shows up
            // as a malformed payload. This is a likely cause, not a proven one, as the log text
            // says.
            if (packet == QXIKE_MM_PACKET_5 && p1.auth_method == AUTH_PRESHARED &&
                *notify == NOTIFY_PAYLOAD_MALFORMED) {
                qx_error_log(0, 0, "InitMMPacketError: possibly a preshared key mismatch");
                *notify = QXIKE_NOTIFY_PSK_MISMATCH;
            }
        }
        return step;
    });
}
