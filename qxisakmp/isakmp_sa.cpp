/*
 * Turns lists of ISAKMP proposals into the bytes of a Security Association payload and back, and
 * stores the agreed attributes in the negotiation's phase 1 or phase 2 state. Writing and reading
 * nest alike: the SA payload holds proposals, a proposal holds transforms, and a transform holds
 * attributes. Each level returns the bytes it wrote or used, so that the level above can step on,
 * or -1 on failure. Writers fill in a payload's length after its body, while readers check lengths
 * against the bytes left before going deeper. Both directions share parseAttrValuePair for
 * checking and storing attribute values.
 */
#include "qxisakmp/isakmp_sa.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_layout.h"

using namespace isakmp_layout;

namespace {

bool phase1(int phase) { return phase == PHASE_MAIN || phase == PHASE_AGGRESSIVE; }

// Both phase 1 modes give 2. The result selects the attribute table for default lengths and,
// mapped once more, the one used in debug output.
int value_kind(int phase) { return phase == PHASE_QUICK ? 32 : phase == PHASE_CONFIG ? 6 : 2; }

// The number an attribute carries: the basic value, or the first bytes of a
// variable value as a network-order number.
uint32_t attr_number(const IsakmpValue& v) { return isakmp_attr_number(v); }

// Always returns 1, so a check can refuse and return in one statement. The text is cut to 45
// characters and gets a newline and a terminator, so error, unless null, needs room for at least
// 47 bytes.
__attribute__((format(printf, 2, 3))) int refuse(char* error, const char* fmt, ...) {
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (qx_verbose) qx_debug_log(0, 0, "%s", text);
    if (error != nullptr) {
        const size_t n = std::min<size_t>(std::strlen(text), 45);
        std::memcpy(error, text, n);
        error[n] = '\n';
        error[n + 1] = 0;
    }
    return 1;
}

// Needs a phase 1 state, which parseAttrValuePair makes sure of by dropping apply when there is
// none.
void apply_duration(uint32_t received, QxIkeNegCxt* cxt) {
    const time_t now = qx_time();
    IkePhaseContext* p1 = cxt->p1.get();
    const uint32_t configured = static_cast<uint32_t>(ISAKMP_SA_expiry());
    if (configured != received && qx_verbose)
        qx_debug_log(0, 0, "Configured exp time (%d) and sent exp time (%d) differ",
                     static_cast<int>(configured), static_cast<int>(received));
    // A user peer's value is taken as it came; with other peers the shorter one wins. With 3600
    // configured, 86400 received gives 3600 and 600 received gives 600.
    const uint32_t duration = p1->user_peer ? received : std::min(configured, received);
    if (qx_verbose) qx_debug_log(0, 0, "P1 expiration time is +%u", duration);
    p1->expiry = now + static_cast<time_t>(duration);
}

// Checks a payload that is only stepped over. The lower limit of 4, the size of the generic
// header, keeps the walk moving: a length of 0 would hold it at the same place for good.
bool valid_header_len(const uint8_t* p, int left, int* length) {
    if (left < 4) return false;
    *length = get_be16(p + 2);
    return *length >= 4 && *length <= left;
}

}  // namespace

uint32_t isakmp_attr_number(const IsakmpValue& v) {
    if (v.basic) return ntohs(v.value);
    // A stored length of 0 counts as 4, and bytes beyond the fourth are ignored. The four bytes 00
    // 01 51 80 give 86400, and a two-byte value 0E 10 gives 3600.
    const int n = std::min<int>(ntohs(v.value) == 0 ? 4 : ntohs(v.value), 4);
    uint32_t x = 0;
    for (int i = 0; i < n; ++i) x = x << 8 | v.bytes[i];
    return x;
}

// A refused value is replaced by the minimum and not by the nearest limit, whatever the reason it
// was refused.
int qxisakmp_sa_lifetime_allowed(int seconds) {
    if (isakmp_sa_lifetime_check(seconds) == 0) return seconds;
    const int minimum = isakmp_sa_lifetime_min();
    qx_error_log(0, 0, "ISAKMP_SA_expiry: Value %d not allowed. setting to minimum allowed %d", seconds, minimum);
    return minimum;
}

// The value offered is the value checked, so that no lifetime outside the
// allowed range is ever offered.
int ISAKMP_SA_expiry() { return qxisakmp_sa_lifetime_allowed(kIsakmpSaLifetime); }

// Checks one attribute and, with apply set, stores its value. It returns 0 when the value is
// accepted, or 1 with the reason in error, which may be null. The check is made even when nothing
// is to be stored. A phase that is neither phase 1 nor quick mode is accepted without a look at
// the attribute.
int parseAttrValuePair(const IsakmpValue& v, int phase, QxIkeNegCxt* cxt, uint8_t protocol,
                       int group_store, int apply, int* skip, char* error) {
    const int type = ntohs(v.type);
    const uint32_t val = attr_number(v);
    const int ival = static_cast<int>(val);
    if (phase1(phase)) {
        IkePhaseContext* p1 = cxt ? cxt->p1.get() : nullptr;
        // Without a phase 1 state the attribute is still checked, but nothing can be stored.
        if (p1 == nullptr) apply = 0;
        switch (type) {
        case 1: {
            // The number on the wire is looked up in the algorithm table, and the state keeps the
            // table row instead of the number.
            const int row = qxskipcrypt_by_ike_id(ival, 1);
            if (row < 0) return refuse(error, "unsupported encryption algorithm %d", ival);
            if (apply) {
                p1->enc_row = row;
                if (qx_verbose) qx_debug_log(0, 0, "encryption alg is: %d", ival);
            }
            return 0;
        }
        case 2: {
            const int row = qxskipmac_by_ike_id(ival, 1);
            if (row < 0) return refuse(error, "unsupported hash algorithm %d", ival);
            if (apply) {
                p1->hash_row = row;
                // Kept in step with the hash row, so the digest length always belongs to the
                // chosen algorithm.
                p1->mac_len = qxskipmac_digest_len(row);
                if (qx_verbose) qx_debug_log(0, 0, "hash alg is %d", ival);
            }
            return 0;
        }
        case 3:
            if (val != AUTH_PRESHARED && val != AUTH_RSA_SIG && val != AUTH_HYBRID_INIT_RSA)
                return refuse(error, "unsupported authentication method %d", ival);
            if (apply) {
                p1->auth_method = ival;
                if (qx_verbose) qx_debug_log(0, 0, "auth mode is %d", ival);
            }
            return 0;
        case 4:
            if (val != 1 && val != 2) return refuse(error, "non-default groups not supported %d", ival);
            // The group is stored only if the caller also sets group_store. createTransPayload
            // passes 0, so writing a payload leaves the group alone.
            if (apply && group_store) {
                p1->dh_group = ival;
                if (qx_verbose) qx_debug_log(0, 0, "using group %d", ival);
            }
            return 0;
        case 5:
            if (val != 1) return refuse(error, "non-modular exponentiation groups not supported %d", ival);
            return 0;
        case 11:
            if (val != 1 && val != 2) return refuse(error, "life type %d is not supported", ival);
            if (val == 2) {
                if (qx_verbose)
                    qx_debug_log(0, 0, "Do not support Kbytes life type in Phase1, attribute is ignored");
                if (skip != nullptr) *skip = 1;
            }
            return 0;
        case 12:
            if (apply && (skip == nullptr || *skip == 0)) {
                apply_duration(val, cxt);
                if (skip != nullptr) *skip = 0;
            }
            return 0;
        default: return refuse(error, "unsupported attribute %d", type);
        }
    }
    // In quick mode only the group is stored here. The other attributes are just checked, and the
    // caller takes their values from the transform record.
    if (phase == PHASE_QUICK) {
        switch (type) {
        case 1:
            if (val != 1 && val != 2) return refuse(error, "SA life type %d not supported", ival);
            return 0;
        // Any duration is accepted, in whichever unit the life type before it named.
        case 2: return 0;
        case 3:
            if (val != 1 && val != 2) return refuse(error, "do not support non-default groups %d", ival);
            if (apply && group_store && cxt && cxt->p2) {
                cxt->p2->pfs_group = ival;
                if (qx_verbose) qx_debug_log(0, 0, "using group %d", ival);
            }
            return 0;
        case 4:
            // Encapsulation mode 1 is tunnel mode, and 61440 lies in the range left for private
            // use. Transport mode, which is 2, is refused.
            if (val != 1 && val != 61440) return refuse(error, "transport mode not supported %d", ival);
            return 0;
        case 5:
            // The list of allowed values is the same for AH and ESP; only the text of the refusal
            // differs.
            if (protocol == PROTO_AH && val != 1 && val != 2)
                return refuse(error, "support only MD5 and SHA-1 HMAC Algorithms");
            if (protocol == PROTO_ESP && val != 1 && val != 2)
                return refuse(error, "support only MD5 and SHA-1 HMAC Algorithms for ESP");
            return 0;
        case 6:
            if (protocol == PROTO_AH) return refuse(error, "keylen attribute not supported for AH");
            return 0;
        default:
            if (qx_verbose) qx_debug_log(0, 0, "parseAttrValuePair: unsupported attribute %d", type);
            return refuse(error, "unsupported attribute %d", type);
        }
    }
    return 0;
}

// Writes one attribute and returns its size. A basic attribute carries its value inside the 4-byte
// header, so it takes 4 bytes; a variable one takes 4 plus its length, so a 4-byte lifetime takes
// 8. The record holds network order, while the header writer is given host order.
int createIsakmpValue(uint8_t* buf, const IsakmpValue& v, int phase) {
    const uint16_t type = ntohs(v.type);
    if (v.basic) {
        attr_write_header(buf, 1, type, ntohs(v.value));
        debugIsakmpValue(buf, 1, value_kind(phase) == 32 ? 2 : value_kind(phase) == 6 ? 6 : 1);
        return 4;
    }
    int length = ntohs(v.value);
    // A length of 0 asks for the usual length of this attribute type. The lower bound of 0 turns a
    // negative answer into an empty value instead of a negative size.
    if (length == 0) length = std::max(getAttrLength(type, value_kind(phase)), 0);
    // The record holds 20 value bytes: a longer attribute is never sent.
    if (length > static_cast<int>(sizeof v.bytes)) {
        if (qx_verbose)
            qx_debug_log(0, 0, "createIsakmpValue: attribute %d of length %d does not fit", type, length);
        return -1;
    }
    attr_write_header(buf, 0, type, static_cast<uint16_t>(length));
    std::memcpy(buf + 4, v.bytes, static_cast<size_t>(length));
    debugIsakmpValue(buf, 0, value_kind(phase) == 32 ? 2 : value_kind(phase) == 6 ? 6 : 1);
    return 4 + length;
}

int createTransPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, uint8_t id, uint8_t number,
                       const IsakmpValue* attrs, uint32_t count, uint8_t protocol, int dont_apply,
                       uint8_t next) {
    Fields f;
    f.num[G_NEXT] = next;
    f.num[T_NUM] = number;
    f.num[T_ID] = id;
    uint32_t pos = layout_write(kTransform, buf, f);
    debugTransPayload(buf);
    // No more than 10 attributes are written, the same limit that processTransPayload keeps when
    // reading.
    for (uint32_t i = 0; i < count && i < 10; ++i) {
        const int n = createIsakmpValue(buf + pos, attrs[i], phase);
        if (n < 0) return -1;
        pos += static_cast<uint32_t>(n);
        // createPropPayload passes its initiator flag as dont_apply. An initiator's offer lists
        // alternatives of which none is chosen yet, so nothing may be stored, whereas a
        // responder's answer is the choice itself and takes effect as it is written.
        if (!dont_apply) {
            int skip = 0;
            parseAttrValuePair(attrs[i], phase, cxt, protocol, 0, 1, &skip, nullptr);
        }
    }
    // The length field in bytes 2 and 3 can be filled only now that the attributes are in place.
    put_be16(buf + 2, static_cast<uint16_t>(pos));
    debugTransPayloadLen(buf);
    return static_cast<int>(pos);
}

int createPropPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, uint8_t protocol, uint8_t number,
                      const IsakmpProtoProposal& slot, int initiator, uint8_t next) {
    // An empty slot writes nothing and counts as success, which lets createSAPayload call this for
    // both ESP and AH without asking which of them is in use.
    if (slot.trans_count == 0) return 0;
    const uint32_t count = std::min<uint32_t>(slot.trans_count, 16);
    // Each side announces its own SPI, so the slot has one for either role.
    const uint32_t spi = initiator ? slot.init_spi : slot.resp_spi;
    Fields f;
    f.num[G_NEXT] = next;
    f.num[P_NUM] = number;
    f.num[P_PROTO] = protocol;
    // A phase 1 proposal carries no SPI; ESP and AH proposals carry 4 bytes. The field length
    // below follows the same number.
    f.num[P_SPISIZE] = phase1(phase) ? 0 : 4;
    f.num[P_NTRANS] = count;
    f.ptr[P_SPI] = reinterpret_cast<const uint8_t*>(&spi);
    f.len[P_SPI] = f.num[P_SPISIZE];
    uint32_t pos = layout_write(kProposal, buf, f);
    debugPropPayload(buf);
    for (uint32_t i = 0; i < count; ++i) {
        const IsakmpTransform& t = slot.transforms[i];
        // Transforms are numbered from 1, and the next field links them: three transforms get the
        // numbers 1, 2 and 3, with PA_TRANSFORM in the first two and 0 in the last.
        const int n = createTransPayload(buf + pos, phase, cxt, static_cast<uint8_t>(t.id),
                                         static_cast<uint8_t>(i + 1), t.attrs, t.attr_count,
                                         protocol, initiator, i + 1 < count ? PA_TRANSFORM : 0);
        if (n < 0) return -1;
        pos += static_cast<uint32_t>(n);
    }
    put_be16(buf + 2, static_cast<uint16_t>(pos));
    debugPropPayloadLen(buf);
    return static_cast<int>(pos);
}

// Returns the length of the whole payload, or -1 if an attribute did not fit its record. buf has
// to hold the complete payload, as no size is passed along.
int createSAPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, const IsakmpProposalList& list,
                    int initiator, uint8_t next) {
    Fields f;
    f.num[G_NEXT] = next;
    // DOI 1 is the IPsec one, and situation 1 means identity only; processSAPayload insists on the
    // same situation.
    f.num[SA_DOI] = 1;
    f.num[SA_SITUATION] = 1;
    uint32_t pos = layout_write(kSa, buf, f);
    debugSAPayload(buf);
    const uint32_t count = std::min<uint32_t>(list.count, 8);
    for (uint32_t i = 0; i < count; ++i) {
        const IsakmpProposal& p = list.proposals[i];
        const bool last = i + 1 == count;
        // ESP and AH of one entry share this number, which tells the peer that both are wanted
        // together. Two entries, the first with ESP and AH and the second with ESP alone, are
        // numbered 1, 1, 2 and their next fields are PA_PROPOSAL, PA_PROPOSAL, 0.
        const uint8_t number = static_cast<uint8_t>(i + 1);
        int n;
        if (phase1(phase)) {
            n = createPropPayload(buf + pos, phase, cxt, PROTO_ISAKMP, number, p.slot[SLOT_ISAKMP],
                                  initiator, last ? 0 : PA_PROPOSAL);
            if (n < 0) return -1;
            pos += static_cast<uint32_t>(n);
            continue;
        }
        const bool ah = p.slot[SLOT_AH].trans_count != 0;
        // The ESP payload must point to another proposal when AH of the same entry follows, even
        // in the last entry; otherwise the peer would stop reading before the AH part.
        n = createPropPayload(buf + pos, phase, cxt, PROTO_ESP, number, p.slot[SLOT_ESP], initiator,
                              !last || ah ? PA_PROPOSAL : 0);
        if (n < 0) return -1;
        pos += static_cast<uint32_t>(n);
        n = createPropPayload(buf + pos, phase, cxt, PROTO_AH, number, p.slot[SLOT_AH], initiator,
                              last ? 0 : PA_PROPOSAL);
        if (n < 0) return -1;
        pos += static_cast<uint32_t>(n);
    }
    put_be16(buf + 2, static_cast<uint16_t>(pos));
    debugSAPayloadLen(buf);
    return static_cast<int>(pos);
}

int processIsakmpValue(const uint8_t* attr, int left, IsakmpValue* v, int phase) {
    AttrView a;
    // attr_read is given both the bytes left and the room in the record, so a value that passes
    // fits both, and the copy below needs no check of its own. A negative count of bytes left is
    // treated as none.
    switch (attr_read(attr, left < 0 ? 0 : static_cast<size_t>(left), sizeof v->bytes, &a)) {
    case AttrRead::Cut:
        if (qx_verbose) qx_debug_log(0, 0, "processIsakmpValue: attribute header cut at %d bytes", left);
        return -1;
    case AttrRead::TooLong:
        if (qx_verbose) qx_debug_log(0, 0, "processIsakmpValue: cannot process value of length %d", a.value);
        return -1;
    case AttrRead::PastBuffer:
        if (qx_verbose) qx_debug_log(0, 0, "processIsakmpValue: len %d exceeds buffer len %d", a.value, left);
        return -1;
    case AttrRead::Ok: break;
    }
    // Clearing the record leaves zeros behind a value shorter than the record's room.
    std::memset(v, 0, sizeof *v);
    v->basic = static_cast<uint16_t>(a.basic);
    v->type = htons(a.type);
    v->value = htons(a.value);
    debugIsakmpValue(attr, a.basic, value_kind(phase) == 32 ? 2 : value_kind(phase) == 6 ? 6 : 1);
    if (a.basic) return 4;
    std::memcpy(v->bytes, a.bytes, a.value);
    return 4 + a.value;
}

// Reads one transform and returns its payload length. *trans is written only on success, so a
// refused payload leaves the caller's record as it was. Attributes that cannot be read do not fail
// the payload: they mark the transform as rejected, and the others in the proposal stay usable.
int processTransPayload(const uint8_t* payload, int left, int phase, QxIkeNegCxt* cxt,
                        IsakmpTransform* trans, uint8_t protocol, int initiator, int* next,
                        int group_store, int* notify) {
    if (left >= 1) *next = payload[0];
    Fields f;
    const LayoutResult r = layout_read(kTransform, payload, left < 0 ? 0 : static_cast<size_t>(left), f);
    // A reserved byte in the generic header is reported as a malformed payload. Another reserved
    // field fails too, but leaves *notify as the caller set it.
    if (r.error == LayoutError::Reserved && r.field == G_RESERVED) {
        if (qx_verbose) qx_debug_log(0, 0, "processTransPayload: non-zero reserved field in header");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    if (r.error == LayoutError::Reserved) {
        if (qx_verbose) qx_debug_log(0, 0, "processTransPayload: non-zero reserved field in header");
        return -1;
    }
    if (r.error != LayoutError::None) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processTransPayload: payload len %d exceeds buffer len %d", r.length, left);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    debugTransPayload(payload);
    const int length = static_cast<int>(r.length);
    IsakmpTransform t{};
    t.id = f.num[T_ID];
    // The attributes begin behind the 8-byte transform header.
    int pos = 8;
    char error[64];
    while (pos < length) {
        // The record has room for 10 attributes. An eleventh rejects the transform, because
        // choosing it without knowing all its terms would be wrong.
        if (t.attr_count == 10) {
            if (qx_verbose)
                qx_debug_log(0, 0, "processTransPayload: too many attributes in Trans PL, Rejecting transform");
            t.rejected = 1;
            break;
        }
        IsakmpValue& v = t.attrs[t.attr_count];
        const int n = processIsakmpValue(payload + pos, length - pos, &v, phase);
        if (n < 0) {
            if (qx_verbose) qx_debug_log(0, 0, "processTransPayload: cannot process value. Rejecting transform");
            t.rejected = 1;
            break;
        }
        // Only the initiator checks and stores here, since what it reads is the responder's
        // choice. A responder is reading offers, and storing each one would leave the values of
        // the last offer in the state.
        if (initiator && parseAttrValuePair(v, phase, cxt, protocol, group_store, 1, nullptr, error) != 0) {
            if (qx_verbose) qx_debug_log(0, 0, "processTransPayload: %s", error);
            *notify = NOTIFY_ATTRIBUTES_NOT_SUPPORTED;
            return -1;
        }
        ++t.attr_count;
        pos += n;
    }
    *trans = t;
    // The full payload length is returned even if reading stopped early at a rejected transform,
    // so the caller lands on the next payload.
    return length;
}

// Reads one proposal into the slot of its protocol and returns its length. A protocol that cannot
// be used here sets *ignore and has no slot, but its transforms are still walked, so that broken
// lengths are noticed. The slot is written only once the whole payload has passed.
int processPropPayload(const uint8_t* payload, int left, int phase, QxIkeNegCxt* cxt,
                       IsakmpProposal* proposal, int initiator, int* number, int* next,
                       int group_store, int* ignore, int* notify) {
    *ignore = 0;
    if (left >= 1) *next = payload[0];
    Fields f;
    const LayoutResult r = layout_read(kProposal, payload, left < 0 ? 0 : static_cast<size_t>(left), f);
    switch (r.error) {
    case LayoutError::None: break;
    case LayoutError::Reserved:
        if (qx_verbose) qx_debug_log(0, 0, "processPropPayload: non-zero reserved field in header");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    case LayoutError::SpiPast:
        if (f.num[P_SPISIZE] > 16) break;  // refused below as an SPI size
        [[fallthrough]];
    default:
        if (qx_verbose)
            qx_debug_log(0, 0, "processPropPayload: payload len %d exceeds buffer len %d", r.length, left);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    *number = static_cast<int>(f.num[P_NUM]);
    const int protocol = static_cast<int>(f.num[P_PROTO]);
    IsakmpProtoProposal* slot = nullptr;
    // Set only for AH and ESP, whose SPI is needed later. For any other protocol the SPI is
    // skipped, with sizes of up to 16 bytes accepted.
    bool keep_spi = false;
    if (protocol == PROTO_ISAKMP) {
        if (!phase1(phase)) {
            if (qx_verbose)
                qx_debug_log(0, 0, "processPropPayload: ISAKMP protocol (%d) %s", protocol,
                             "negotiated no in phase 1");
            *notify = NOTIFY_INVALID_PROTOCOL_ID;
            return -1;
        }
        slot = &proposal->slot[SLOT_ISAKMP];
    } else if ((protocol == PROTO_AH || protocol == PROTO_ESP) && phase == PHASE_QUICK) {
        slot = &proposal->slot[protocol == PROTO_AH ? SLOT_AH : SLOT_ESP];
        keep_spi = true;
    } else {
        if (protocol == PROTO_IPCOMP && qx_verbose)
            qx_debug_log(0, 0, "processPropPayload: received proposal with IP COMP. ");
        if (qx_verbose)
            qx_debug_log(0, 0, "processPropPayload: unsupported protocol (%d) in phase %d %s", protocol,
                         phase, " negotiation. ignoring");
        *ignore = 1;
    }
    const uint32_t spi_size = f.num[P_SPISIZE];
    // A kept SPI is a 4-byte word; a shorter one would be read past its end.
    if (spi_size > 16 || (keep_spi && spi_size != 0 && spi_size < 4)) {
        if (qx_verbose)
            qx_debug_log(0, 0,
                         keep_spi ? "processPropPayload: size of SPI (%d) is not supported in Phase2"
                                  : "processPropPayload: size of SPI (%d) is not allowed in Phase1",
                         static_cast<int>(spi_size));
        *notify = NOTIFY_INVALID_SPI;
        return -1;
    }
    debugPropPayload(payload);
    const int announced = static_cast<int>(f.num[P_NTRANS]);
    int kept = announced;
    // The count is one byte read as signed here: 17 to 127 are caught by the first test, and 128
    // to 255 turn negative and are caught by the second. An announced 200 reads as -56 and keeps
    // 16.
    if (static_cast<int8_t>(announced) > 16 || static_cast<int8_t>(announced) < 0) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processPropPayload: recieved %d transforms, process only the first %d",
                         announced, 16);
        kept = 16;
    }
    IsakmpProtoProposal got{};
    // The SPI belongs to whoever sent the payload, so an initiator files it as the responder's and
    // a responder as the initiator's. Only its first 4 bytes are kept.
    if (keep_spi && spi_size != 0) {
        uint32_t spi;
        std::memcpy(&spi, f.ptr[P_SPI], 4);
        (initiator ? got.resp_spi : got.init_spi) = spi;
    }
    const int length = static_cast<int>(r.length);
    // The transforms begin behind the 8 fixed bytes and the SPI, so at 12 for a 4-byte SPI.
    int pos = 8 + static_cast<int>(spi_size);
    int index = 0;
    bool ended = false;
    while (pos < length && !ended) {
        int tnext = 0;
        int n;
        // The first 16 transforms are parsed. Later ones, and those of an ignored protocol, are
        // passed over by their length alone, with the next field read straight from their first
        // byte.
        if (index < 16 && slot != nullptr) {
            n = processTransPayload(payload + pos, length - pos, phase, cxt, &got.transforms[index],
                                    static_cast<uint8_t>(protocol), initiator, &tnext, group_store, notify);
            if (n < 0) {
                if (qx_verbose) qx_debug_log(0, 0, "processPropPayload: can't process transform %s", "payload");
                return -1;
            }
        } else if (!valid_header_len(payload + pos, length - pos, &n)) {
            if (qx_verbose) qx_debug_log(0, 0, "processPropPayload: error in length of payload");
            *notify = NOTIFY_PAYLOAD_MALFORMED;
            return -1;
        } else {
            tnext = payload[pos];
        }
        if (tnext == 0) {
            // A next field of 0 marks the last transform, and its place must match the announced
            // count. With 3 announced and the 0 found at index 1, only 2 followed and the proposal
            // is refused.
            if (index != announced - 1) {
                if (qx_verbose)
                    qx_debug_log(0, 0, "processPropPayload: %s %d %s %d %s", "Proposal payload specifies",
                                 announced, "but only", index + 1, "transform payload follow");
                *notify = NOTIFY_BAD_PROPOSAL_SYNTAX;
                return -1;
            }
            ended = true;
        } else if (tnext != PA_TRANSFORM) {
            if (qx_verbose)
                qx_debug_log(0, 0, "processPropPayload: unknown next field %s", "in transform payload");
            *notify = NOTIFY_BAD_PROPOSAL_SYNTAX;
        }
        pos += n;
        ++index;
    }
    // Fewer transforms than announced, or bytes behind the last one.
    if (!ended || pos != length) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processPropPayload: %s %d %s %d %s", "Proposal payload specifies", announced,
                         "but only", index, "transform payload follow");
        *notify = pos != length ? NOTIFY_PAYLOAD_MALFORMED : NOTIFY_BAD_PROPOSAL_SYNTAX;
        return -1;
    }
    if (slot != nullptr) {
        // The walk has shown that all announced transforms were there, so the first kept entries
        // are filled.
        got.trans_count = static_cast<uint32_t>(kept);
        *slot = got;
    }
    return length;
}

// Reads the payload into the caller's list and returns its length. On failure the list is
// untouched and *notify in most cases says why. An initiator is stricter than a responder: an
// answer holding anything it could not have offered ends the negotiation, while a responder drops
// such proposals and looks at the rest.
int processSAPayload(const uint8_t* payload, int left, int phase, QxIkeNegCxt* cxt,
                     IsakmpProposalList* list, int initiator, int group_store, int* notify) {
    Fields f;
    const LayoutResult r = layout_read(kSa, payload, left < 0 ? 0 : static_cast<size_t>(left), f);
    if (r.error == LayoutError::Reserved) {
        if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: non-zero reserved field in header");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    if (r.error != LayoutError::None) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processSAPayload: payload len %d exceeds buffer len %d", r.length, left);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    debugSAPayload(payload);
    // A DOI of 0, the generic one, is accepted as well as 1.
    if (f.num[SA_DOI] > 1) {
        if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: invalid DOI (%d)", static_cast<int>(f.num[SA_DOI]));
        *notify = NOTIFY_DOI_NOT_SUPPORTED;
        return -1;
    }
    if (f.num[SA_SITUATION] != 1) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processSAPayload: invalid situation %d", static_cast<int>(f.num[SA_SITUATION]));
        *notify = NOTIFY_SITUATION_NOT_SUPPORTED;
        return -1;
    }
    // Read into a list of our own, so a refused payload leaves the caller's;
    // each record is cleared as it comes into use.
    std::unique_ptr<IsakmpProposalList> got(new IsakmpProposalList);
    const int length = static_cast<int>(r.length);
    // The proposals begin behind the generic header, the DOI and the situation, 4 bytes each.
    int pos = 12;
    uint32_t kept = 0;
    int previous = -1;
    bool previous_kept = false;
    int next = PA_PROPOSAL;
    while (pos < length && next != 0) {
        int n;
        // The first 8 usable proposals are kept; once the list is full, the rest are only stepped
        // over by length.
        if (kept < 8) {
            IsakmpProposal* current = &got->proposals[kept];
            *current = IsakmpProposal{};
            int number = 0, ignore = 0;
            n = processPropPayload(payload + pos, length - pos, phase, cxt, current, initiator, &number,
                                   &next, group_store, &ignore, notify);
            if (n < 0) {
                if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: can't parse proposal payload");
                return -1;
            }
            // Neighbouring payloads with the same number form one proposal that asks for all its
            // protocols at once. Such a bundle is dropped whole: the numbers 1, 1, 2 leave only
            // the last payload, at index 0.
            const bool same = previous >= 0 && number == previous;
            if (ignore || same) {
                if (initiator) {
                    if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: received proposal I did not send.");
                    *notify = NOTIFY_NO_PROPOSAL_CHOSEN;
                    return -1;
                }
                if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: ignoring proposal");
                *current = IsakmpProposal{};
                // The first part of the bundle was already counted and has to be taken back. The
                // flag keeps a third part with the same number from removing an unrelated
                // proposal.
                if (same && previous_kept) {
                    --kept;
                    got->proposals[kept] = IsakmpProposal{};
                }
                previous_kept = false;
            } else {
                ++kept;
                previous_kept = true;
            }
            // Remembered for dropped proposals too, so that further parts of a dropped bundle are
            // recognised.
            previous = number;
        } else if (!valid_header_len(payload + pos, length - pos, &n)) {
            if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: can't parse proposal payload");
            *notify = NOTIFY_PAYLOAD_MALFORMED;
            return -1;
        } else {
            next = payload[pos];
        }
        // Inside an SA payload a proposal may be followed only by another proposal or by nothing.
        if (next != PA_PROPOSAL && next != 0) {
            if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: %s", "illegal next field in proposal payload");
            *notify = NOTIFY_INVALID_PAYLOAD_TYPE;
            return -1;
        }
        pos += n;
    }
    // The payload may have been well formed and still offer nothing usable, which calls for a
    // different notify than a malformed one.
    if (kept == 0) {
        *notify = NOTIFY_NO_PROPOSAL_CHOSEN;
        return -1;
    }
    // A chain announcing more than the payload holds, or bytes behind the
    // last Proposal payload.
    if (next != 0 || pos != length) {
        if (qx_verbose) qx_debug_log(0, 0, "processSAPayload: can't parse proposal payload");
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    // Only the kept records are copied; the count says how many hold.
    std::copy(got->proposals, got->proposals + kept, list->proposals);
    list->count = kept;
    return length;
}
