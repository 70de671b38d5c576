// Quick mode (exchange type 32) for both roles: the three encrypted packets
// that turn a phase-1 SA into ESP and AH SAs.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_qm.h"
#include "qxisakmp/isakmp_sa.h"
#include "qxisakmp/isakmp_users.h"
#include "qxisakmp/qxikenames.h"

namespace {

constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kStopAfter = QXIKE_MACHINE_STATE_SET_AND_STOP;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;
constexpr int kAuthFailed = 24;
constexpr int kBadMessageId = 9;  // INVALID-MESSAGE-ID
// Notify for a first packet that does not decrypt. The later packets pass 0 to open_packet
// instead.
constexpr int kDecryptFailed = 9100;
constexpr uint16_t kGroupDesc = 3, kEncapMode = 4;
// A builder checks for this much room once, before it writes its first payload, so the figure has
// to cover the largest packet built here.
constexpr size_t kMinOut = 2048;

void cookies_of(const QxIkeSa& sa, uint8_t out[16]) {
    std::memcpy(out, sa.icookie, 8);
    std::memcpy(out + 8, sa.rcookie, 8);
}

// The phase-1 SA's hash and keys for the hashes and the KEYMAT.
void take_sa_keys(IkePhase2State& p2, const QxIkeSa& sa) {
    // hash_len sizes the HASH payload and tells seal where the hashed part begins, so this has to
    // run before a packet is built: in QMCreate1 for the initiator, in QMProcess1 for the
    // responder.
    p2.prf_row = sa.hash_row;
    p2.hash_len = sa.keys.prf_len;
}

// Makes sure of the two things later steps use without asking: a phase-2 state and a phase-1 SA
// that has keys. An existing state or SA is kept, so quick mode can follow phase 1 within the same
// context.
int QMStart(QxIkeNegCxt* cxt, QxIkeCall* call) {
    if (!cxt->p2) cxt->p2 = newPhase2State(&call->ranges);
    if (!cxt->p2) {
        qx_error_log(0, 0, "QMStart: cannot allocate negotiation states");
        return kError;
    }
    QxIkeEngineData& eng = engine_of(cxt);
    if (!eng.sa) {
        const QxIkeEngineHooks& h = qxike_engine_hooks();
        QxIkeSa found;
        // The engine gets its own copy of the SA, so this negotiation does not depend on how long
        // the hook's record lives.
        if (h.find_sa != nullptr && h.find_sa(call->peer, call->in, call->in_len, call->initiator, &found) == 0)
            eng.sa = std::make_unique<QxIkeSa>(found);
    }
    if (!eng.sa || eng.sa->keys.prf_len == 0) {
        qx_error_log(0, 0, "QMStart: no sa for quick mode");
        return kError;
    }
    cxt->p2->peer_addr = call->peer;
    return kGo;
}

// ---- packet framing ----

// The length the readers take: the header's, no more than the bytes
// received; false (notify 16) when there is no whole header.
bool take_length(IkePhase2State& p2, const QxIkeCall* call, int* notify) {
    // The order counts: the buffer and its size are tested before hdrGetLength reads from it.
    // Refusing lengths below the header also keeps the later subtraction of the header length from
    // wrapping.
    if (call->in == nullptr || call->in_len < kIsakmpHeaderLen || hdrGetLength(call->in) < kIsakmpHeaderLen) {
        qx_error_log(0, 0, "quick mode: packet shorter than the header");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    // A header length of 120 in 200 received bytes gives 120, and 300 in 200 gives 200.
    // open_packet copies exactly this many bytes.
    p2.packet_len = std::min<uint32_t>(hdrGetLength(call->in), static_cast<uint32_t>(call->in_len));
    return true;
}

int QMHeaderProcessAlways(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    // Byte 18 of the header is the exchange type, byte 19 the flags, with the encryption bit
    // lowest, and bytes 20 to 23 the message ID.
    if (h[18] != 32) {
        qx_error_log(0, 0, "QMHeaderProcessAlways: unexpected exchange type %d", h[18]);
        return qxike_fail(notify, 7);
    }
    // Zero is the message ID of phase 1, so it cannot name a quick mode.
    if (get_be32(h + 20) == 0) {
        qx_error_log(0, 0, "QMHeaderProcessAlways: msg ID zero in incoming packet");
        return qxike_fail(notify, kBadMessageId);
    }
    if (!cxt->p2) {
        qx_error_log(0, 0, "QMHeaderProcessAlways: do not have phase 2 state");
        return kError;
    }
    if ((h[19] & 1) == 0) {
        qx_error_log(0, 0, "QMHeaderProcessAlways: packet should be encrypted");
        return qxike_fail(notify, 8);
    }
    return QxIkeHeaderAlways(cxt, h, notify);
}

bool cookies_match(const char* name, const QxIkeSa& sa, const uint8_t* h, int* notify) {
    if (CRYPTO_memcmp(h, sa.icookie, 8) != 0) {
        qx_error_log(0, 0, "%s: Mismatch in Cookie-I", name);
        *notify = 4;
        return false;
    }
    if (CRYPTO_memcmp(h + 8, sa.rcookie, 8) != 0) {
        qx_error_log(0, 0, "%s: Mismatch in Cookie-R", name);
        *notify = 4;
        return false;
    }
    return true;
}

// The responder adopts the initiator's message ID here. The IV and all three hashes depend on it,
// so this has to come before computeIV.
int QMHeader1(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    if (!cookies_match("QMHeader1", *engine_of(cxt).sa, h, notify)) return kError;
    cxt->p2->msgid = get_be32(h + 20);
    return QMHeaderProcessAlways(cxt, h, notify);
}

int QMHeader2and3(QxIkeNegCxt* cxt, const uint8_t* h, int* notify) {
    if (!cookies_match("QMHeader2and3", *engine_of(cxt).sa, h, notify)) return kError;
    // Several quick modes can run under one SA with the same cookies; the message ID is what tells
    // this exchange's packets from the others.
    if (get_be32(h + 20) != cxt->p2->msgid) {
        qx_error_log(0, 0, "QMHeader2and3: msg ID mismatch");
        return qxike_fail(notify, kBadMessageId);
    }
    return QMHeaderProcessAlways(cxt, h, notify);
}

// A received packet decrypted into plain (header included) with its
// payloads checked. The chain moves on (iv) only once the caller commits.
int open_packet(const char* name, QxIkeNegCxt* cxt, const QxIkeCall* call, std::vector<uint8_t>* plain,
                uint8_t iv[8], int decrypt_notify, int* notify) {
    IkePhase2State& p2 = *cxt->p2;
    QxIkeEngineData& eng = engine_of(cxt);
    const IkePhaseContext v = qxike_p1_view(*eng.sa);
    // Decryption works on a copy, leaving the caller's buffer as received, and on a copy of the
    // IV. The caller stores iv in the engine once the HASH has matched; until then eng.p2_iv still
    // holds the old value.
    plain->assign(call->in, call->in + p2.packet_len);
    std::memcpy(iv, eng.p2_iv, 8);
    if (decryptMessage(&v, iv, plain->data() + kIsakmpHeaderLen, static_cast<int>(plain->size() - kIsakmpHeaderLen)) !=
        0) {
        qx_error_log(0, 0, "%s: an error has occurred during %s", name, "decryption");
        return qxike_fail(notify, decrypt_notify);
    }
    // Run on the decrypted bytes, so the offsets in the payload map index plain, not call->in. The
    // HASH has not been compared at this point, and what the payloads say is still unproven.
    if (identifyPayloads(plain->data(), PHASE_QUICK, cxt, 0, notify) != 0) {
        qx_error_log(0, 0, "%s: identifyPayloads failed.", name);
        return kError;
    }
    if (processMiscPayloads(plain->data(), PHASE_QUICK, cxt, notify) != 0) {
        qx_error_log(0, 0, "%s: processMiscPayloads failed.", name);
        return kError;
    }
    return kGo;
}

// The offset of the first payload of a type and the bytes behind it; -1
// with notify 16 when it is missing.
bool find(const char* name, QxIkeNegCxt* cxt, int type, uint32_t* offset, size_t* avail, int* notify) {
    // The look-up's own notify is dropped, and a missing payload is reported as malformed whatever
    // the reason. Asking for occurrence 1 gives the first payload without regard to the seek
    // cursor.
    int dummy = 0;
    const int row = seekPayload(type, 1, PHASE_QUICK, cxt, offset, &dummy);
    if (row < 0) {
        qx_error_log(0, 0, "%s: couldn't find payload %d. rc = %d", name, type, row);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    *avail = cxt->p2->packet_len - *offset;
    return true;
}

bool has(QxIkeNegCxt* cxt, int type) {
    uint32_t offset = 0;
    int dummy = 0;
    return seekPayload(type, 1, PHASE_QUICK, cxt, &offset, &dummy) >= 0;
}

// The received HASH and the payloads behind it, up to the chain's end.
struct ReceivedHash {
    // The value has room for 20 bytes, the size of a SHA1 result. from and to are offsets into the
    // decrypted packet.
    uint8_t value[20] = {};
    int length = 0;
    uint32_t from = 0, to = 0;
};

bool read_hash(const char* name, QxIkeNegCxt* cxt, const std::vector<uint8_t>& plain, ReceivedHash* out,
               int* notify) {
    uint32_t off = 0;
    size_t avail = 0;
    if (!find(name, cxt, PA_HASH, &off, &avail, notify)) return false;
    const int n = processHashPayload(plain.data() + off, avail, PHASE_QUICK, cxt, out->value, notify);
    if (n < 0) return false;
    // n counts the payload with its 4-byte header. With SHA1 and the HASH right after the 28-byte
    // header, n is 24, length is 20 and from is 52.
    out->length = n - 4;
    out->from = off + static_cast<uint32_t>(n);
    // The end of the payload chain, not of the packet: the cipher's padding lies behind it and is
    // not part of what the peer hashed.
    out->to = cxt->p2->map.end_offset;
    // Callers compute to - from and read that many bytes, so the range has to be ordered and lie
    // inside plain.
    if (out->from > out->to || out->to > plain.size()) {
        qx_error_log(0, 0, "%s: seekPayload PA_HASH failed.", name);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    return true;
}

// HASH(1) (no nonce) or HASH(2) (Ni) of the payloads after the HASH.
int phase2_hash(QxIkeNegCxt* cxt, const IsakmpBlob* nonce, const uint8_t* payloads, size_t length, uint8_t* out) {
    const IkePhaseContext v = qxike_p1_view(*engine_of(cxt).sa);
    return computePhase2Hash(&v, cxt->p2->msgid, nonce ? nonce->data : nullptr, nonce ? nonce->length : 0, payloads,
                             length, out);
}

// HASH(3) = prf(SKEYID_a, 0 | M-ID | Ni_b | Nr_b).
int hash3(QxIkeNegCxt* cxt, uint8_t* out) {
    const QxIkeSa& sa = *engine_of(cxt).sa;
    const IkePhase2State& p2 = *cxt->p2;
    // HASH(3) covers no payloads, just this zero byte, the message ID and both nonces; it shows
    // that the initiator has seen the responder's nonce.
    const uint8_t zero = 0;
    uint8_t id[4];
    put_be32(id, p2.msgid);
    return ike_prf(sa.hash_row, sa.keys.skeyid_a, static_cast<size_t>(sa.keys.prf_len),
                   {{&zero, 1}, {id, 4}, {p2.init_nonce.data, p2.init_nonce.length},
                    {p2.resp_nonce.data, p2.resp_nonce.length}},
                   out);
}

bool check_hash(const char* name, const ReceivedHash& got, const uint8_t* want, int n, int* notify) {
    // A hash computation that failed gives n of 0 or less and is refused before want is read. The
    // lengths have to agree before the constant-time comparison.
    if (n <= 0 || n != got.length || CRYPTO_memcmp(want, got.value, static_cast<size_t>(n)) != 0) {
        qx_error_log(0, 0, "%s: authentication failure", name);
        *notify = kAuthFailed;
        return false;
    }
    return true;
}

bool builder_start(const char* name, QxIkeCall* call) {
    if (call->out == nullptr || call->out_size < kMinOut) {
        qx_error_log(0, 0, "%s: outbuf nil", name);
        return false;
    }
    return true;
}

// Writes the hash at hash_at (computed by fill over the payloads after it)
// and encrypts the body on the exchange's chain.
template <typename Fill>
int seal(QxIkeNegCxt* cxt, QxIkeCall* call, int pos, int hash_at, Fill fill) {
    // The steps cannot be swapped: the hash is taken over plain payloads, the encryption then
    // covers the hash as well, and the final length is known only after padding. fill has to
    // return hash_len, or nothing is sent.
    QxIkeEngineData& eng = engine_of(cxt);
    uint8_t* b = call->out;
    const int hash_len = cxt->p2->hash_len;
    // With the HASH payload at 28 and a 20-byte hash, the value goes to 32 and the hashed payloads
    // start at 52. In the third packet nothing follows, so the length passed to fill is 0.
    const int body_at = hash_at + 4 + hash_len;
    if (fill(b + body_at, static_cast<size_t>(pos - body_at), b + hash_at + 4) != hash_len) return kError;
    const IkePhaseContext v = qxike_p1_view(*eng.sa);
    // The header stays in clear. The engine's own IV is passed, not a copy, because the next
    // packet of the exchange continues from this one.
    const int body = encryptMessage(&v, eng.p2_iv, b + kIsakmpHeaderLen, pos - static_cast<int>(kIsakmpHeaderLen),
                                    static_cast<int>(call->out_size - kIsakmpHeaderLen));
    if (body < 0) return kError;
    const int length = static_cast<int>(kIsakmpHeaderLen) + body;
    // Padding can make the body longer than pos suggests, so the header takes its length from the
    // encrypted size.
    hdrSetLength(b, static_cast<uint32_t>(length));
    call->out_len = static_cast<size_t>(length);
    return kStopAfter;
}

// A key pair of the PFS group and its KE payload.
int write_pfs_key(const char* name, QxIkeNegCxt* cxt, uint8_t* buf, uint8_t next) {
    IkePhase2State& p2 = *cxt->p2;
    QxIkeEngineData& eng = engine_of(cxt);
    // Group 1 uses the first parameter set; any other value uses the 1024 one.
    DhKey* key = dhkey_generate(p2.pfs_group == 1 ? "isakmp" : "isakmp1024", GetDHPrivExpLen(p2.pfs_group));
    QxSet* obj = key != nullptr ? dhkey_object_of(key) : nullptr;
    delete key;
    if (obj == nullptr) {
        qx_error_log(0, 0, "%s: cannot create a new key", name);
        return -1;
    }
    // The engine data owns the key object and p2 holds a bare pointer to it, so both are replaced
    // together. Resetting one alone would leave p2 pointing at a freed key.
    eng.pfs_own.reset(obj);
    p2.pfs_own = obj;
    return createKeyPayload(buf, obj, next, nullptr);
}

bool read_pfs_key(const char* name, QxIkeNegCxt* cxt, const std::vector<uint8_t>& plain, int group_mode,
                  int* notify) {
    uint32_t off = 0;
    size_t avail = 0;
    if (!find(name, cxt, PA_KEY, &off, &avail, notify)) return false;
    QxSet* peer = nullptr;
    if (processKeyPayload(plain.data() + off, avail, PHASE_QUICK, cxt, &peer, nullptr, group_mode, notify) < 0)
        return false;
    // Ownership is split as for our own key: the engine frees the peer's key and p2 just refers to
    // it.
    engine_of(cxt).pfs_peer.reset(peer);
    cxt->p2->pfs_peer = peer;
    return true;
}

// IDci and IDcr: both or neither. compare: against the ranges asked for.
bool read_ids(const char* name, QxIkeNegCxt* cxt, const std::vector<uint8_t>& plain, int compare, int* notify) {
    // A packet without IDs is accepted and ids_exchanged is not set. The responder then uses the
    // two hosts' own addresses as ranges.
    if (!has(cxt, PA_ID)) return true;
    int dummy = 0;
    uint32_t first = 0, second = 0;
    // Once one ID is present the second is required. The first is the initiator's and the second
    // the responder's, which the 1 and 0 passed below tell apart.
    if (seekPayload(PA_ID, 1, PHASE_QUICK, cxt, &first, &dummy) < 0 ||
        seekPayload(PA_ID, 2, PHASE_QUICK, cxt, &second, &dummy) < 0) {
        qx_error_log(0, 0, "%s: couldn't find payload %d. rc = %d", name, PA_ID, -1);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return false;
    }
    const size_t len = cxt->p2->packet_len;
    if (processIDPayload(plain.data() + first, len - first, PHASE_QUICK, cxt, compare, 1, notify) < 0 ||
        processIDPayload(plain.data() + second, len - second, PHASE_QUICK, cxt, compare, 0, notify) < 0) {
        // A more exact notify from processIDPayload is kept; the general one fills in only when
        // none was set.
        if (*notify == 0) *notify = NOTIFY_INVALID_ID_INFORMATION;
        return false;
    }
    cxt->p2->ids_exchanged = 1;
    return true;
}

// The header of a packet of this exchange under the SA: its length.
int header(QxIkeNegCxt* cxt, uint8_t* b) {
    uint8_t cookies[16];
    cookies_of(*engine_of(cxt).sa, cookies);
    return IsakmpHeaderCreate(cxt, b, 2, cookies, PA_HASH, 0, 1);
}

// ---- the initiator ----

// A Group Description of the PFS group in every transform: RFC 2409 5.5
// requires it beside KE, and a standard responder refuses an offer without.
void add_pfs_group(IsakmpProposalList* list, int group) {
    for (uint32_t p = 0; p < list->count && p < 8; ++p)
        for (int slot : {SLOT_ESP, SLOT_AH}) {
            IsakmpProtoProposal& s = list->proposals[p].slot[slot];
            for (uint32_t i = 0; i < s.trans_count && i < 16; ++i) {
                IsakmpTransform& t = s.transforms[i];
                bool present = false;
                // An existing group attribute is overwritten, so the transform does not end up
                // naming two groups; otherwise one is appended while there is room below 10.
                for (uint32_t a = 0; a < t.attr_count && a < 10; ++a)
                    if (ntohs(t.attrs[a].type) == kGroupDesc) {
                        t.attrs[a].basic = 1;
                        t.attrs[a].value = htons(static_cast<uint16_t>(group));
                        present = true;
                    }
                if (!present && t.attr_count < 10) {
                    IsakmpValue& v = t.attrs[t.attr_count++];
                    v = IsakmpValue{};
                    v.basic = 1;
                    v.type = htons(kGroupDesc);
                    v.value = htons(static_cast<uint16_t>(group));
                }
            }
        }
}

int QMCreate1(QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhase2State& p2 = *cxt->p2;
    const QxIkeSa& sa = *engine_of(cxt).sa;
    qxike_log_record(2, 7, "Initiating Phase2 ");
    if (!builder_start("QMCreate1", call)) return kError;
    p2.stage = 1;
    p2.peer_addr = call->peer;
    take_sa_keys(p2, sa);
    // The caller's methods decide on PFS: entry 3 counts when entry 0 is set, entry 6 otherwise.
    p2.pfs = call->methods[0] != 0 ? call->methods[3] != 0 : call->methods[6] != 0;
    if (proposalListForKv(&p2.offered, sa.vendor, sa.version) != 0 || p2.offered.count == 0) {
        qx_error_log(0, 0, "QMCreate1: no proposals to offer");
        return kError;
    }
    if (p2.pfs) {
        // The group has to go into the offer before createSAPayload writes it, and p2.offered
        // keeps it so that the peer's reply is later matched against what was really sent.
        p2.pfs_group = qxike_pfs_group();
        add_pfs_group(&p2.offered, p2.pfs_group);
    }
    uint8_t* b = call->out;
    int pos = header(cxt, b);
    // A message ID of zero is not a quick mode's.
    for (int i = 0; i < 8 && p2.msgid == 0; ++i) pos = header(cxt, b);
    // The header is written up to nine times in the hope of a non-zero message ID; after that the
    // exchange is given up.
    if (p2.msgid == 0) return kError;
    const int hash_at = pos;
    // Reserves the place of the hash. Its value can be computed only when all payloads behind it
    // are written, which seal does.
    pos += createHashPayload(b + pos, p2.hash_len, PA_SA);
    const int n = createSAPayload(b + pos, PHASE_QUICK, cxt, p2.offered, 1, PA_NONCE);
    if (n <= 0) return kError;
    pos += n;
    // Each payload names the type of the one after it, so the argument has to follow the same PFS
    // condition as the code below: SA, nonce, KE if PFS, then two IDs.
    pos += createNoncePayload(b + pos, &p2.init_nonce, p2.pfs ? PA_KEY : PA_ID);
    if (p2.pfs) {
        const int ke = write_pfs_key("QMCreate1", cxt, b + pos, PA_ID);
        if (ke <= 0) return kError;
        pos += ke;
    }
    if (qx_verbose)
        qx_debug_log(0, 0, "QMCreate1: rangeUsed: %d my [%x-%x] peer [%x-%x]", p2.ranges_used, p2.range_a.first,
                     p2.range_a.last, p2.range_b.first, p2.range_b.last);
    const int src = createIDPayload(b + pos, PHASE_QUICK, cxt, 1, 1, PA_ID);
    if (src <= 0) {
        qx_error_log(0, 0, "QMCreate1: cannot create src ID payload");
        return kError;
    }
    pos += src;
    const int dst = createIDPayload(b + pos, PHASE_QUICK, cxt, 1, 0, PA_NONE);
    if (dst <= 0) {
        qx_error_log(0, 0, "QMCreate1: cannot create dst ID payload");
        return kError;
    }
    pos += dst;
    const IkePhaseContext v = qxike_p1_view(sa);
    // The IV for the exchange is derived from the phase-1 SA and the message ID, so it has to wait
    // until the header has fixed that ID and must be ready before seal encrypts.
    if (computeIV(&v, p2.msgid, engine_of(cxt).p2_iv) != 0) return kError;
    return seal(cxt, call, pos, hash_at, [&](const uint8_t* payloads, size_t len, uint8_t* out) {
        return phase2_hash(cxt, nullptr, payloads, len, out);
    });
}

int QMProcess2(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    const char* name = "QMProcess2";
    IkePhase2State& p2 = *cxt->p2;
    if (!take_length(p2, call, notify)) return kError;
    int step = QMHeader2and3(cxt, call->in, notify);
    if (step != kGo) return step;
    p2.stage = 2;
    std::vector<uint8_t> plain;
    uint8_t iv[8];
    if (open_packet(name, cxt, call, &plain, iv, 0, notify) != kGo) return kError;
    ReceivedHash got_hash;
    if (!read_hash(name, cxt, plain, &got_hash, notify)) return kError;
    uint32_t off = 0;
    size_t avail = 0;
    IsakmpProposalList got{};
    if (!find(name, cxt, PA_SA, &off, &avail, notify)) return kError;
    if (processSAPayload(plain.data() + off, static_cast<int>(avail), PHASE_QUICK, cxt, &got, 1, 0, notify) < 0)
        return kError;
    IsakmpBlob nonce{};
    // Located here but processed only after the proposal is accepted, so off and avail must not be
    // reused in between.
    if (!find(name, cxt, PA_NONCE, &off, &avail, notify)) return kError;
    // An answer has to pick one proposal, with at most one transform per protocol; several would
    // leave open which SA the peer has set up.
    if (got.count != 1) {
        qx_error_log(0, 0, "QMProcess2: more than one proposal (%d)", static_cast<int>(got.count));
        return qxike_fail(notify, NOTIFY_BAD_PROPOSAL_SYNTAX);
    }
    const IsakmpProposal& reply = got.proposals[0];
    if (reply.slot[SLOT_ESP].trans_count > 1 || reply.slot[SLOT_AH].trans_count > 1) {
        qx_error_log(0, 0, "QMProcess2: more than one transform (%d %d)",
                     static_cast<int>(reply.slot[SLOT_ESP].trans_count), static_cast<int>(reply.slot[SLOT_AH].trans_count));
        return qxike_fail(notify, NOTIFY_BAD_PROPOSAL_SYNTAX);
    }
    // The offered proposal the reply matches gives the SPIs this side chose.
    int matched = -1;
    // Each offered proposal is passed alone as a one-entry catalogue, because
    // chooseProposalFromList does not report which entry matched. The loop index then leads back
    // to the SPIs sent with it.
    for (uint32_t i = 0; i < p2.offered.count && i < 8 && matched < 0; ++i) {
        IsakmpProposalList one{};
        one.count = 1;
        one.proposals[0] = p2.offered.proposals[i];
        IsakmpProposal result{};
        // Each protocol the reply names must be one that proposal offered.
        bool same_protocols = true;
        // matchProposal skips protocols that the reply lacks, so without this test an offer of ESP
        // with AH would be met by a reply with ESP alone.
        for (int slot : {SLOT_ESP, SLOT_AH})
            if ((reply.slot[slot].trans_count != 0) != (one.proposals[0].slot[slot].trans_count != 0))
                same_protocols = false;
        if (same_protocols && chooseProposalFromList(&one, &got, &result, PHASE_QUICK, cxt, 0, p2.pfs, 1, 0) == 0)
            matched = static_cast<int>(i);
    }
    if (matched < 0) {
        qx_error_log(0, 0, "QMProcess2: peer's reply proposal doesn't match %s", "any of those I proposed");
        return qxike_fail(notify, NOTIFY_NO_PROPOSAL_CHOSEN);
    }
    if (processNoncePayload(plain.data() + off, avail, PHASE_QUICK, cxt, &nonce, notify) < 0) return kError;
    if (p2.pfs && !read_pfs_key(name, cxt, plain, 1, notify)) return kError;
    if (!read_ids(name, cxt, plain, 1, notify)) return kError;
    p2.resp_nonce = nonce;
    uint8_t want[20];
    const int n = phase2_hash(cxt, &p2.init_nonce, plain.data() + got_hash.from, got_hash.to - got_hash.from, want);
    // Compared after the payloads are parsed but before chosen and the IV are stored. HASH(2)
    // includes our nonce, which ties the reply to this exchange and not to an earlier one.
    if (!check_hash(name, got_hash, want, n, notify)) return kError;
    // The reply supplies the agreed transforms and the peer's SPI. The initiator's SPI is put back
    // from our own offer, so nothing in the reply can change it.
    p2.chosen = reply;
    for (int slot : {SLOT_ESP, SLOT_AH})
        p2.chosen.slot[slot].init_spi = p2.offered.proposals[matched].slot[slot].init_spi;
    std::memcpy(engine_of(cxt).p2_iv, iv, 8);
    qxike_log_record(2, 9, "User authenticated by firewall");
    return kGo;
}

// SKEYID_d into the phase-2 key material: what the KEYMAT is made from.
void take_keymat(QxIkeNegCxt* cxt) {
    // Called when the last hash step of either side is done: after HASH(3) is sealed in QMCreate3
    // and after it is verified in QMProcess3.
    IkePhase2State& p2 = *cxt->p2;
    const QxIkeSa& sa = *engine_of(cxt).sa;
    std::memcpy(p2.keys.skeyid_d, sa.keys.skeyid_d, sizeof p2.keys.skeyid_d);
    p2.keys.prf_len = sa.keys.prf_len;
    p2.prf_row = sa.hash_row;
}

int QMCreate3(QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhase2State& p2 = *cxt->p2;
    if (!builder_start("QMCreate3", call)) return kError;
    p2.stage = 3;
    uint8_t* b = call->out;
    int pos = header(cxt, b);
    const int hash_at = pos;
    pos += createHashPayload(b + pos, p2.hash_len, PA_NONE);
    const int step = seal(cxt, call, pos, hash_at, [&](const uint8_t*, size_t, uint8_t* out) { return hash3(cxt, out); });
    if (step != kStopAfter) return kError;
    take_keymat(cxt);
    // seal reports a stop, which would leave the machine waiting for an answer. No packet follows
    // the third, so this goes on to the end state in the same call, with the packet still in
    // call->out.
    return kGo;
}

// ---- the responder ----

int QMProcess1(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    const char* name = "QMProcess1";
    IkePhase2State& p2 = *cxt->p2;
    QxIkeEngineData& eng = engine_of(cxt);
    const QxIkeSa& sa = *eng.sa;
    // Carries the remote-access user from phase 1 into this state. QMCreate2 uses the flag to
    // choose between the user's own proposals and the default catalogue.
    if (sa.user_peer) {
        p2.user_peer = 1;
        std::memcpy(p2.user_name, sa.user_name, sizeof p2.user_name);
        p2.user_name[sizeof p2.user_name - 1] = 0;
    }
    if (!take_length(p2, call, notify)) return kError;
    // Has to come before computeIV, since it sets p2.msgid, and before decryption, since it checks
    // the cookies and the encryption flag in the clear header.
    int step = QMHeader1(cxt, call->in, notify);
    if (step != kGo) return step;
    p2.stage = 1;
    p2.peer_addr = call->peer;
    take_sa_keys(p2, sa);
    p2.pfs = 0;
    const IkePhaseContext v = qxike_p1_view(sa);
    if (computeIV(&v, p2.msgid, eng.p2_iv) != 0) return kError;
    std::vector<uint8_t> plain;
    uint8_t iv[8];
    if (open_packet(name, cxt, call, &plain, iv, kDecryptFailed, notify) != kGo) return kError;
    ReceivedHash got_hash;
    if (!read_hash(name, cxt, plain, &got_hash, notify)) return kError;
    uint32_t off = 0;
    size_t avail = 0;
    if (!find(name, cxt, PA_SA, &off, &avail, notify)) return kError;
    // Cleared before parsing. The list is kept in the state because QMCreate2 chooses from it and
    // qxike_qm_encapsulates reads its encapsulation modes.
    p2.received = IsakmpProposalList{};
    if (processSAPayload(plain.data() + off, static_cast<int>(avail), PHASE_QUICK, cxt, &p2.received, 0, 1, notify) < 0)
        return kError;
    if (!find(name, cxt, PA_NONCE, &off, &avail, notify)) return kError;
    if (processNoncePayload(plain.data() + off, avail, PHASE_QUICK, cxt, &p2.init_nonce, notify) < 0) return kError;
    // The initiator asks for PFS simply by sending a KE payload. QMCreate2 then checks the offered
    // group and answers with a KE of its own.
    if (has(cxt, PA_KEY)) {
        p2.pfs = 1;
        if (!read_pfs_key(name, cxt, plain, 2, notify)) return kError;
    }
    // compare is 0 because the responder has asked for no ranges to hold the IDs against; the
    // initiator passes 1 for the reply.
    if (!read_ids(name, cxt, plain, 0, notify)) return kError;
    uint8_t want[20];
    const int n = phase2_hash(cxt, nullptr, plain.data() + got_hash.from, got_hash.to - got_hash.from, want);
    if (!check_hash(name, got_hash, want, n, notify)) return kError;
    // The response is encrypted from where this packet's decryption ended, so the IV moves on once
    // the hash has matched.
    std::memcpy(eng.p2_iv, iv, 8);
    return kGo;
}

// The user object of a remote-access peer, where the negotiation has one.
const QxSet* user_of(QxIkeNegCxt* cxt) {
    if (cxt->p2->user != nullptr) return cxt->p2->user;
    return cxt->p1 ? cxt->p1->user.get() : nullptr;
}

int QMCreate2(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    IkePhase2State& p2 = *cxt->p2;
    if (!builder_start("QMCreate2", call)) return kError;
    // Decided from the received proposals before the user's list is made, so that the list can
    // offer the encapsulation this peer needs.
    const bool encap = qxike_qm_encapsulates(p2, call->peer_port != 500) != 0;
    IsakmpProposalList own{};
    if (p2.user_peer) {
        if (isakmp_check_user_limitations(cxt, PHASE_QUICK) != 0) return qxike_fail(notify, QXIKE_NOTIFY_USER_FAILED);
        if (ProposalListFromuser(&own, user_of(cxt), encap ? 1 : 0) != 0) {
            qx_error_log(0, 0, "QMCreate2: Cannot make a proposal for user.");
            qxisakmp_user_failed(cxt, PHASE_QUICK, "The user is not defined properly.", "The user is not defined properly.");
            return qxike_fail(notify, QXIKE_NOTIFY_USER_FAILED);
        }
    }
    IsakmpProposal chosen{};
    // A null catalogue selects the default one. For a user the transform ID has to match exactly;
    // other peers may use any ESP cipher the table allows. The fresh SPI becomes the responder's
    // half of the pair.
    if (chooseProposalFromList(p2.user_peer ? &own : nullptr, &p2.received, &chosen, PHASE_QUICK, cxt, 1, p2.pfs,
                               p2.user_peer, 0) != 0) {
        qx_error_log(0, 0, "QMCreate2: Cannot choose a proposal");
        qx_error_log(0, 0, "\t\tError has occurred, or proposal list not supported");
        if (p2.user_peer) {
            qxisakmp_user_failed(cxt, PHASE_QUICK, "The user is not defined properly.", "The user is not defined properly.");
            return qxike_fail(notify, QXIKE_NOTIFY_USER_FAILED);
        }
        return qxike_fail(notify, NOTIFY_NO_PROPOSAL_CHOSEN);
    }
    p2.chosen = chosen;
    const bool esp = chosen.slot[SLOT_ESP].trans_count != 0;
    const IsakmpTransform& t = chosen.slot[esp ? SLOT_ESP : SLOT_AH].transforms[0];
    int skip = 0;
    char error[64];
    // The same attributes passed this parser during matching with both flags 0. Now both are 1 and
    // the result is ignored.
    for (uint32_t i = 0; i < t.attr_count && i < 10; ++i)
        parseAttrValuePair(t.attrs[i], PHASE_QUICK, cxt, esp ? PROTO_ESP : PROTO_AH, 1, 1, &skip, error);
    p2.stage = 2;
    uint8_t* b = call->out;
    int pos = header(cxt, b);
    const int hash_at = pos;
    pos += createHashPayload(b + pos, p2.hash_len, PA_SA);
    IsakmpProposalList one{};
    one.count = 1;
    one.proposals[0] = chosen;
    const int n = createSAPayload(b + pos, PHASE_QUICK, cxt, one, 0, PA_NONCE);
    if (n <= 0) return kError;
    pos += n;
    pos += createNoncePayload(b + pos, &p2.resp_nonce, p2.pfs ? PA_KEY : p2.ids_exchanged ? PA_ID : PA_NONE);
    if (p2.pfs) {
        const int ke = write_pfs_key("QMCreate2", cxt, b + pos, p2.ids_exchanged ? PA_ID : PA_NONE);
        if (ke <= 0) return kError;
        pos += ke;
    }
    // The IDs are returned only if the initiator sent them, in step with the next-payload value
    // given to the nonce or KE above.
    if (p2.ids_exchanged) {
        const int src = createIDPayload(b + pos, PHASE_QUICK, cxt, 0, 1, PA_ID);
        if (src <= 0) {
            qx_error_log(0, 0, "QMCreate2: cannot create src ID payload");
            return kError;
        }
        pos += src;
        const int dst = createIDPayload(b + pos, PHASE_QUICK, cxt, 0, 0, PA_NONE);
        if (dst <= 0) {
            qx_error_log(0, 0, "QMCreate2: cannot create dst ID payload");
            return kError;
        }
        pos += dst;
    } else {
        // Without IDs the SA covers just the two hosts, so first and last are equal. Addresses
        // come in network order and the ranges are kept in host order, hence the ntohl calls.
        const uint32_t own_addr = cxt->p1 && cxt->p1->own_addr != 0 ? ntohl(cxt->p1->own_addr) : call->ranges.own_first;
        p2.range_a = {own_addr, own_addr};
        p2.range_b = {ntohl(call->peer), ntohl(call->peer)};
    }
    return seal(cxt, call, pos, hash_at, [&](const uint8_t* payloads, size_t len, uint8_t* out) {
        return phase2_hash(cxt, &p2.init_nonce, payloads, len, out);
    });
}

int QMProcess3(QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    const char* name = "QMProcess3";
    IkePhase2State& p2 = *cxt->p2;
    if (!take_length(p2, call, notify)) return kError;
    int step = QMHeader2and3(cxt, call->in, notify);
    if (step != kGo) return step;
    p2.stage = 3;
    std::vector<uint8_t> plain;
    uint8_t iv[8];
    if (open_packet(name, cxt, call, &plain, iv, 0, notify) != kGo) return kError;
    ReceivedHash got_hash;
    if (!read_hash(name, cxt, plain, &got_hash, notify)) return kError;
    uint8_t want[20];
    // hash3 fills want while the arguments are evaluated, so the bytes are ready when check_hash
    // starts. Its return value doubles as the expected length.
    if (!check_hash(name, got_hash, want, hash3(cxt, want), notify)) return kError;
    std::memcpy(engine_of(cxt).p2_iv, iv, 8);
    take_keymat(cxt);
    // Hands the agreed ranges to the caller. This waits for HASH(3), so an exchange that the
    // initiator never confirmed leaves call->ranges unchanged.
    call->ranges.used = p2.ids_exchanged;
    call->ranges.own_first = p2.range_a.first;
    call->ranges.own_last = p2.range_a.last;
    call->ranges.peer_first = p2.range_b.first;
    call->ranges.peer_last = p2.range_b.last;
    return kGo;
}

// Runs either role's handler under the shared state loop. It adds a log line naming the failed
// packet and passes the step on unchanged, so the handler alone decides where the machine goes.
template <typename Handler>
int qm_loop(QxIkeNegCxt* cxt, const char* error_name, Handler handler) {
    return qxike_run_level(cxt, engine_of(cxt).machine.packet, QXIKE_PACKET_ERROR, "         ", qxike_packet_name,
                           [&](int packet, int* next) {
        const int step = handler(packet, next);
        if (step == kError)
            qx_error_log(0, 0, "%s: error in %s - %s", error_name, qxike_exch_name(QXIKE_EXCH_QUICK_MODE),
                         qxike_packet_name(packet));
        return step;
    });
}

}  // namespace

int qxike_qm_encapsulates(const IkePhase2State& p2, int peer_port_not_500) {
    // Another source port than 500 settles it without a look at the proposals.
    if (peer_port_not_500) return 1;
    bool any_esp = false;
    for (uint32_t p = 0; p < p2.received.count && p < 8; ++p) {
        const IsakmpProtoProposal& esp = p2.received.proposals[p].slot[SLOT_ESP];
        for (uint32_t t = 0; t < esp.trans_count && t < 16; ++t) {
            any_esp = true;
            const IsakmpTransform& tr = esp.transforms[t];
            // One ESP transform that names a different mode is enough for 0, even if others name
            // UDP encapsulation. A transform without the attribute does not count against it, and
            // a list with no ESP gives 0.
            for (uint32_t a = 0; a < tr.attr_count && a < 10; ++a)
                if (ntohs(tr.attrs[a].type) == kEncapMode && ntohs(tr.attrs[a].value) != kQxUdpEncapMode) return 0;
        }
    }
    return any_esp ? 1 : 0;
}

int QuickModeInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    // Right after phase 1 the caller's result says so, and that news is kept unless this run ends
    // with its own result or an error.
    if (*rc != QXIKE_P1_SA_ESTABLISHED) *rc = QXIKE_CONTINUE;
    // A context that is past the start state should have its phase-2 state; the handlers
    // dereference it without a test, so its absence is caught here.
    if (engine_of(cxt).machine.packet.value() != QXIKE_PACKET_START && !cxt->p2) {
        qx_error_log(0, 0, "InitQMOnEnter: cannot allocate negotiation states");
        *rc = QXIKE_ERROR;
        return QXIKE_LOOP_ERROR;
    }
    int* notify = &call->notify.type;
    const int end = qm_loop(cxt, "InitQMPacketError", [&](int packet, int* next) {
        // Each case sets the next state before the handler runs. The first call goes from start
        // through packet 1 and stops with it ready; the call with the reply processes packet 2,
        // builds packet 3 and reaches the end.
        switch (packet) {
        case QXIKE_PACKET_START: *next = QXIKE_QM_PACKET_1; return QMStart(cxt, call);
        case QXIKE_QM_PACKET_1: *next = QXIKE_QM_PACKET_2; return QMCreate1(cxt, call);
        case QXIKE_QM_PACKET_2: *next = QXIKE_QM_PACKET_3; return QMProcess2(cxt, call, notify);
        case QXIKE_QM_PACKET_3: *next = QXIKE_PACKET_END; return QMCreate3(cxt, call);
        case QXIKE_PACKET_END:
            *rc = QXIKE_P2_SA_ESTABLISHED;
            if (qx_verbose) qx_debug_log(0, 0, "QuickModeInitiator: ended");
            return kLevelEnded;
        default: return kNoHandler;
        }
    });
    if (end == QXIKE_LOOP_ERROR) *rc = QXIKE_ERROR;
    return end;
}

int QuickModeResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    *rc = QXIKE_CONTINUE;
    int* notify = &call->notify.type;
    const int end = qm_loop(cxt, "RespQMPacketError", [&](int packet, int* next) {
        // The first call takes packet 1 and stops once packet 2 is built; the second takes packet
        // 3 and ends. The fetch-user state between them logs and moves on.
        switch (packet) {
        case QXIKE_PACKET_START: *next = QXIKE_QM_PACKET_1; return QMStart(cxt, call);
        case QXIKE_QM_PACKET_1: *next = QXIKE_QM_PACKET_2_FETCH_USER; return QMProcess1(cxt, call, notify);
        case QXIKE_QM_PACKET_2_FETCH_USER:
            *next = QXIKE_QM_PACKET_2;
            qxike_log_record(2, 8, "User authenticated by firewall");
            return kGo;
        case QXIKE_QM_PACKET_2: *next = QXIKE_QM_PACKET_3; return QMCreate2(cxt, call, notify);
        case QXIKE_QM_PACKET_3: *next = QXIKE_PACKET_END; return QMProcess3(cxt, call, notify);
        case QXIKE_PACKET_END:
            *rc = QXIKE_P2_SA_ESTABLISHED;
            if (qx_verbose) qx_debug_log(0, 0, "QuickModeResponder: ended");
            return kLevelEnded;
        default: return kNoHandler;
        }
    });
    // Overrides the value set at the start, so a failed step is never reported as an exchange
    // still in progress.
    if (end == QXIKE_LOOP_ERROR) *rc = QXIKE_ERROR;
    return end;
}
