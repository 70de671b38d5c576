/*
 * Writes and reads the individual payloads of ISAKMP packets, and writes the packet header. The
 * create functions fill a layout's fields, write them at buf and return the bytes used, so a
 * caller can place the next payload behind them. The process functions take the bytes present,
 * check the layout first, then the payload's own limits, and copy the result into the caller's
 * buffers or into the phase-1 or phase-2 state of the negotiation. Failures come back as a
 * negative value, mostly with a notify code for the peer. processMiscPayloads runs the readers for
 * payloads that may occur several times in a packet, and relies on the payload map to find them.
 */
#include "qxisakmp/isakmp_codec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxuserc/client/qxuserc_db.h"

using namespace isakmp_layout;

// These 20 bytes open the vendor payload sent by createVendorIDPayload and are compared as a
// prefix in processVendorIDPayload. Both ends must hold the same bytes, or the peer's product,
// version and features are ignored.
const uint8_t kQxVendorId[20] = {0x4b, 0x65, 0x73, 0x74, 0x72, 0x65, 0x76, 0x61, 0x6e, 0x65,
                                 0x20, 0x49, 0x4b, 0x45, 0x76, 0x31, 0x9c, 0x5e, 0x21, 0x07};

namespace {

// The configuration transaction counts as phase 2, so its payloads use the p2 state and the
// phase-2 branch of each reader.
bool phase1(int phase) { return phase == PHASE_MAIN || phase == PHASE_AGGRESSIVE; }
bool phase2(int phase) { return phase == PHASE_QUICK || phase == PHASE_CONFIG; }

// Callers may pass a null notify when they don't want the code. Nothing is written on success, so
// the caller has to initialise its variable.
void set_notify(int* notify, int code) {
    if (notify != nullptr) *notify = code;
}

// The layout checks every reader shares: the reserved byte, and a length
// that covers the fixed part and stays inside the bytes present.
bool read_checked(const Layout& layout, const uint8_t* payload, size_t avail, Fields& f,
                  const char* name, int* notify, LayoutResult* out = nullptr) {
    // The result is handed out before the error is judged, so a caller can still see which check
    // failed. processIDPayload uses this to replace the general notify code for payloads that are
    // too short.
    const LayoutResult r = layout_read(layout, payload, avail, f);
    if (out != nullptr) *out = r;
    switch (r.error) {
    case LayoutError::None: return true;
    case LayoutError::Reserved:
        if (qx_verbose) qx_debug_log(0, 0, "%s: non-zero reserved field in header", name);
        break;
    default:
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: payload length %u does not fit (%zu bytes present)", name, r.length, avail);
        break;
    }
    set_notify(notify, NOTIFY_PAYLOAD_MALFORMED);
    return false;
}

// Wraps data in the generic payload header and returns the length with that header included. The
// key, hash, signature, nonce and vendor payloads all go through here.
uint32_t write_generic(uint8_t* buf, uint8_t next, const uint8_t* data, uint32_t length) {
    Fields f;
    f.num[G_NEXT] = next;
    f.ptr[G_BODY] = data;
    f.len[G_BODY] = length;
    return layout_write(kGeneric, buf, f);
}

// Peer text for a log line: control characters and non-ASCII as \xNN.
std::string escaped(const uint8_t* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && data[i] != 0; ++i) {
        const uint8_t c = data[i];
        // The backslash is escaped too, so that text sent by the peer can't imitate an escape: a
        // newline byte becomes \x0a, while a typed backslash becomes \x5c. The text ends at the
        // first zero byte or after n bytes.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

// The total length sits in the last four bytes of the header, at offset 24, in network order.
// IsakmpHeaderCreate sets no length, because the payloads are not written yet; this has to follow
// once the packet's final size is known.
void hdrSetLength(uint8_t* packet, uint32_t length) {
    put_be32(packet + 24, length);
    debugIsakmpHdrLen(packet);
}

uint32_t hdrGetLength(const uint8_t* packet) { return get_be32(packet + 24); }

// Writes the header and also changes the negotiation: depending on the stage it draws new cookies
// or a new message id and stores them in p1 or p2. Calling it twice for one packet at such a stage
// gives the second header different values. Cookies passed in are used as they are and leave p1
// alone; with neither cookies nor p1, both cookies are zero.
int IsakmpHeaderCreate(QxIkeNegCxt* cxt, uint8_t* buf, int kind, const uint8_t* cookies,
                       uint8_t first_payload, int informational, int encrypted) {
    IkePhaseContext* p1 = cxt->p1.get();
    IkePhase2State* p2 = cxt->p2.get();
    uint8_t pair[16] = {};
    if (cookies != nullptr) {
        std::memcpy(pair, cookies, 16);
    } else if (p1 != nullptr) {
        // Stage 1 opens phase 1: our own cookie is drawn and the responder's is zero because it is
        // not known yet. Stage 2 is the responder's first answer and adds its cookie. A packet
        // that starts with a Notify keeps the present cookies, since new ones would cut the peer's
        // replies off from this negotiation.
        if (first_payload != PA_NOTIFY && p1->stage == 1) {
            qxrand_bytes(p1->icookie, 8);
            std::memset(p1->rcookie, 0, 8);
        } else if (first_payload != PA_NOTIFY && p1->stage == 2) {
            qxrand_bytes(p1->rcookie, 8);
        }
        std::memcpy(pair, p1->icookie, 8);
        std::memcpy(pair + 8, p1->rcookie, 8);
    }
    // Exchange types are 2 main mode, 4 aggressive mode, 5 informational, 6 configuration
    // transaction and 32 quick mode. Informational is tested first and overrides kind, but kind
    // still decides the message id below.
    uint8_t exchange = 2;
    if (informational)
        exchange = 5;
    else if (kind == 6)
        exchange = 6;
    else if (kind == 2)
        exchange = 32;
    else if (p1 != nullptr && p1->aggressive)
        exchange = 4;
    // Stays zero for ordinary phase-1 packets, as the protocol requires while phase 1 is running.
    uint8_t msgid[4] = {};
    if (kind == 2 || kind == 6) {
        if (p2 != nullptr) {
            // A new id is kept in p2, in host order, because the later packets of the same
            // exchange must repeat it. An opening Notify at stage 1 does not draw one. For kind 6
            // the id is never drawn here, so p2->msgid must be set beforehand.
            if (kind == 2 && ((p2->stage == 1 && first_payload != PA_NOTIFY) || p2->stage == 10)) {
                uint8_t r[4];
                qxrand_bytes(r, 4);
                p2->msgid = get_be32(r);
            }
            put_be32(msgid, p2->msgid);
        }
    } else if (p1 != nullptr && p1->stage == 10 && (!p1->user_peer || p1->vendor == 1)) {
        // This id goes only into the header being written and is not stored anywhere.
        qxrand_bytes(msgid, 4);
    }
    Fields f;
    f.ptr[H_ICOOKIE] = pair;
    f.ptr[H_RCOOKIE] = pair + 8;
    f.num[H_NEXT] = first_payload;
    // Major version in the high four bits, minor in the low four: 0x10 is version 1.0. In the
    // flags field below, bit 0 says that everything after the header is encrypted.
    f.num[H_VERSION] = 0x10;
    f.num[H_EXCH] = exchange;
    f.num[H_FLAGS] = encrypted ? 1 : 0;
    f.ptr[H_MSGID] = msgid;
    layout_write(kHeader, buf, f);
    debugIsakmpHdr(buf, 1);
    return static_cast<int>(kIsakmpHeaderLen);
}

// Writes the public value of key and returns the payload length, or -1 when there is no key or no
// value. If copy_out is given it receives the bare value without the payload header, so it needs
// room for up to 256 bytes.
int createKeyPayload(uint8_t* buf, const QxSet* key, uint8_t next, uint8_t* copy_out) {
    uint8_t value[256];
    const int n = key != nullptr ? dhkey_make_payload(key, value, sizeof value) : -1;
    if (n <= 0) {
        if (qx_verbose) qx_debug_log(0, 0, "createKeyPayload: no public key?");
        return -1;
    }
    const uint32_t length = write_generic(buf, next, value, static_cast<uint32_t>(n));
    if (copy_out != nullptr) std::memcpy(copy_out, value, static_cast<size_t>(n));
    debugKeyPayload(buf);
    return static_cast<int>(length);
}

// Phase 1 sends our own identity, chosen by the authentication method; phase 2 sends an address or
// subnet. Both 0 and -1 mean that nothing was written to buf: 0 for missing state, an unsupported
// method or an identity that is too long, -1 when a range can't be turned into a subnet.
int createIDPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, int first, int side, uint8_t next) {
    Fields f;
    f.num[G_NEXT] = next;
    // Lives at function level because the field table only keeps a pointer to it until
    // layout_write runs.
    uint8_t address[8];
    if (phase1(phase)) {
        IkePhaseContext* p1 = cxt->p1.get();
        if (p1 == nullptr) return 0;
        switch (p1->auth_method) {
        case AUTH_PRESHARED:
            f.num[ID_TYPE] = ID_USER_FQDN;
            f.ptr[ID_DATA] = reinterpret_cast<const uint8_t*>(p1->user_name);
            // Bounded by the array, so a name that fills it without a terminator is not read past
            // its end.
            f.len[ID_DATA] = static_cast<uint32_t>(strnlen(p1->user_name, sizeof p1->user_name));
            break;
        case AUTH_RSA_SIG:
            f.num[ID_TYPE] = ID_DER_ASN1_DN;
            f.ptr[ID_DATA] = p1->own_dn;
            f.len[ID_DATA] = static_cast<uint32_t>(std::clamp(p1->own_dn_len, 0, 256));
            break;
        // The hybrid client names no user at this point: the type is set, the data stays empty and
        // the body is just the 4 fixed bytes.
        case AUTH_HYBRID_INIT_RSA: f.num[ID_TYPE] = ID_USER_FQDN; break;
        default: return 0;
        }
        // The body is type, protocol and port (4 bytes) plus the data, and has to fit the 256-byte
        // blob below. A 252-byte name just fits (4 + 252 = 256); a 253-byte one is refused.
        const uint32_t body = 4 + f.len[ID_DATA];
        if (body > 256) {
            if (qx_verbose) qx_debug_log(0, 0, "createIDPayload: buffer is too small for IDxx_b (%u)", body);
            return 0;
        }
        const uint32_t length = layout_write(kId, buf, f);
        // Keeps the body exactly as sent, without the 4-byte generic header, because the phase-1
        // hash covers the identity in that form. It is copied from buf, so this must come after
        // layout_write.
        IsakmpBlob& keep = first ? p1->id_i : p1->id_r;
        std::memcpy(keep.data, buf + 4, body);
        keep.length = body;
        debugIDPayload(buf);
        return static_cast<int>(length);
    }
    IkePhase2State* p2 = cxt->p2.get();
    if (p2 == nullptr) return 0;
    if (first) {
        // A copy, so that the subnet search below can change the range without touching the one in
        // p2.
        AddrRange range = side ? p2->range_a : p2->range_b;
        put_be32(address, range.first);
        f.ptr[ID_DATA] = address;
        // A range of one address is sent as a plain address with 4 data bytes. Any other range is
        // sent as address and mask, 8 data bytes, giving the 16-byte payload that processIDPayload
        // expects for a subnet.
        if (range.first == range.last) {
            f.num[ID_TYPE] = ID_IPV4_ADDR;
            f.len[ID_DATA] = 4;
        } else {
            uint32_t subnet = 0, mask = 0;
            if (largest_containing_subnet(range.first, &range, &subnet, &mask) != 0) {
                if (qx_verbose) qx_debug_log(0, 0, "createIDPayload: largest_containing_subnet failed");
                return -1;
            }
            put_be32(address, subnet);
            put_be32(address + 4, mask);
            f.num[ID_TYPE] = ID_IPV4_ADDR_SUBNET;
            f.len[ID_DATA] = 8;
        }
    } else {
        // The second identity is returned from the raw bytes stored by processIDPayload, not
        // rebuilt from a range, so the peer sees its own encoding again. The cap of 253 is the
        // same limit the reader applies.
        const RawId& raw = side ? p2->raw_a : p2->raw_b;
        f.num[ID_TYPE] = raw.type;
        f.ptr[ID_DATA] = raw.data;
        f.len[ID_DATA] = std::min<uint32_t>(raw.length, 253);
    }
    const uint32_t length = layout_write(kId, buf, f);
    debugIDPayload(buf);
    return static_cast<int>(length);
}

namespace {

// Certificate and Certificate Request share their layout.
uint32_t write_cert(uint8_t* buf, uint8_t type, const uint8_t* data, int length, uint8_t next) {
    Fields f;
    f.num[G_NEXT] = next;
    f.num[C_ENCODING] = type;
    f.ptr[C_DATA] = data;
    // Null data or a negative length gives a payload with no data, which for a certificate request
    // means that no particular authority is asked for.
    f.len[C_DATA] = data != nullptr ? static_cast<uint32_t>(std::max(length, 0)) : 0;
    return layout_write(kCert, buf, f);
}

}  // namespace

int createCertPayload(uint8_t* buf, uint8_t encoding, const uint8_t* data, int length, uint8_t next) {
    const uint32_t n = write_cert(buf, encoding, data, length, next);
    debugCertPayload(buf);
    return static_cast<int>(n);
}

int createCertreqPayload(uint8_t* buf, uint8_t type, const uint8_t* data, int length, uint8_t next) {
    const uint32_t n = write_cert(buf, type, data, length, next);
    debugCertreqPayload(buf, 1);
    return static_cast<int>(n);
}

// Sets up a hash payload of hash_len bytes without passing a digest: the body pointer is null
// because the value is not known at this point. A negative length counts as zero.
int createHashPayload(uint8_t* buf, int hash_len, uint8_t next) {
    const uint32_t n = write_generic(buf, next, nullptr, static_cast<uint32_t>(std::max(hash_len, 0)));
    debugHashPayload(buf);
    return static_cast<int>(n);
}

int createSigPayload(uint8_t* buf, const IsakmpBlob& sig, uint8_t next) {
    const uint32_t n = write_generic(buf, next, sig.data, std::min<uint32_t>(sig.length, sizeof sig.data));
    debugSigPayload(buf);
    return static_cast<int>(n);
}

// Draws a fresh 20-byte nonce on each call and stores it in *nonce, where the key derivation and
// hashes can find what was sent. Building the packet again through here therefore replaces the
// nonce.
int createNoncePayload(uint8_t* buf, IsakmpBlob* nonce, uint8_t next) {
    qxrand_bytes(nonce->data, 20);
    nonce->length = 20;
    const uint32_t n = write_generic(buf, next, nonce->data, 20);
    debugNoncePayload(buf);
    return static_cast<int>(n);
}

// Kind 2 reports on a phase-2 SA and carries a 4-byte SPI; any other kind reports on phase 1,
// where the protocol argument is overridden and no SPI is sent. The optional text comes from the
// matching state and is sent only to a user peer, and only if its flag is set.
int createNotifyPayload(QxIkeNegCxt* cxt, uint8_t* buf, int kind, int type, uint8_t protocol,
                        uint8_t next, int spi_choice) {
    IkePhaseContext* p1 = cxt->p1.get();
    IkePhase2State* p2 = cxt->p2.get();
    const std::string* text = nullptr;
    if (kind == 2) {
        if (p2 != nullptr && p2->user_peer && p2->notify_text_flag) text = &p2->notify_text;
    } else if (p1 != nullptr && p1->user_peer && p1->notify_text_flag) {
        text = &p1->notify_text;
    }
    Fields f;
    f.num[G_NEXT] = next;
    f.num[N_DOI] = 1;
    f.num[N_TYPE] = static_cast<uint32_t>(type);
    uint32_t spi = 0;
    if (kind == 2) {
        // Protocol 0 leaves the choice to this function: AH if the first received proposal has an
        // AH SPI in either direction, otherwise ESP.
        if (protocol == 0) {
            const IsakmpProtoProposal* ah =
                p2 != nullptr ? &p2->received.proposals[0].slot[SLOT_AH] : nullptr;
            protocol = ah != nullptr && (ah->init_spi != 0 || ah->resp_spi != 0) ? PROTO_AH : PROTO_ESP;
        }
        f.num[N_SPISIZE] = 4;
        // Before stage 2 the SPI field is still present but holds zero. Afterwards spi_choice
        // picks the responder's SPI from the received proposal or the initiator's from the offered
        // one, and AH goes before ESP when both are set.
        if (p2 != nullptr && p2->stage >= 2) {
            const IsakmpProposal& p = spi_choice ? p2->received.proposals[0] : p2->offered.proposals[0];
            const uint32_t ah = spi_choice ? p.slot[SLOT_AH].resp_spi : p.slot[SLOT_AH].init_spi;
            const uint32_t esp = spi_choice ? p.slot[SLOT_ESP].resp_spi : p.slot[SLOT_ESP].init_spi;
            spi = ah != 0 ? ah : esp;
        }
        f.ptr[N_SPI] = reinterpret_cast<const uint8_t*>(&spi);
        f.len[N_SPI] = 4;
    } else {
        protocol = PROTO_ISAKMP;
    }
    f.num[N_PROTO] = protocol;
    if (text != nullptr && !text->empty()) {
        f.ptr[N_DATA] = reinterpret_cast<const uint8_t*>(text->c_str());
        // The terminating zero is sent as part of the text, so "abc" takes 4 bytes.
        // processNotifyPayload drops it again.
        f.len[N_DATA] = static_cast<uint32_t>(text->size() + 1);
    }
    const uint32_t n = layout_write(kNotify, buf, f);
    debugNotifyPayload(buf, 1);
    return static_cast<int>(n);
}

// The type behind spis depends on protocol: cookie pairs of 16 bytes each for ISAKMP, otherwise an
// array of uint32_t in host order that is converted here. The buffer needs room for the 12 fixed
// bytes plus all SPIs.
int createDeletePayload(uint8_t* buf, uint8_t protocol, uint8_t next, int count, const void* spis) {
    Fields f;
    f.num[G_NEXT] = next;
    f.num[D_DOI] = 1;
    f.num[D_PROTO] = protocol;
    const uint32_t size = protocol == PROTO_ISAKMP ? 16 : 4;
    f.num[D_SPISIZE] = size;
    f.num[D_COUNT] = static_cast<uint32_t>(std::max(count, 0));
    const uint32_t n = layout_write(kDelete, buf, f);
    uint8_t* out = buf + n;
    for (int i = 0; i < count; ++i) {
        if (protocol == PROTO_ISAKMP)
            std::memcpy(out + i * 16, static_cast<const uint8_t*>(spis) + i * 16, 16);
        else
            put_be32(out + i * 4, static_cast<const uint32_t*>(spis)[i]);
    }
    // The layout was written without the SPIs, so its length field covers only the fixed part and
    // has to be patched at offset 2. Two ESP SPIs give 12 + 2 * 4 = 20.
    const uint32_t length = n + f.num[D_COUNT] * size;
    put_be16(buf + 2, static_cast<uint16_t>(length));
    debugDeletePayload(buf, 1);
    return static_cast<int>(length);
}

int createVendorIDPayload(uint8_t* buf, uint8_t next) {
    uint8_t fields[40];
    // The second feature byte tells the peer whether ZLan is enabled here. The peer's own four
    // bytes end up in p1->features.
    const uint8_t features[4] = {0x18, static_cast<uint8_t>(qxuserc_db_zlan_enabled() ? 0x80 : 0), 0, 0};
    Fields v;
    v.ptr[V_ID] = kQxVendorId;
    v.num[V_PRODUCT] = kQxProduct;
    v.num[V_VERSION] = kQxVersion;
    v.ptr[V_FEATURES] = features;
    layout_write(kVendorFields, fields, v);
    write_generic(buf, next, fields, sizeof fields);
    debugVendorIDPayload(buf, 1);
    // Returns the constant, not the length from write_generic, so kQxVendorPayloadLen must stay
    // equal to the 4-byte header plus the 40 bytes of fields. Adding a field means changing both.
    return kQxVendorPayloadLen;
}

// Reads the peer's public value and returns the payload length. With group_mode 0 the
// Diffie-Hellman group is not checked; with 2 the group implied by the length is adopted; with
// other values it must equal the group already stored. key and copy_out may each be null, and
// copy_out needs room for 256 bytes.
int processKeyPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, QxSet** key,
                      uint8_t* copy_out, int group_mode, int* notify) {
    Fields f;
    if (!read_checked(kGeneric, payload, avail, f, "processKeyPayload", notify)) return -1;
    debugKeyPayload(payload);
    const int length = static_cast<int>(f.num[G_LENGTH]);
    int* take_group = nullptr;
    int group_taken = 0;
    if (group_mode != 0) {
        // Only two sizes are known: 4 + 96 bytes is the 768-bit group 1 and 4 + 128 bytes the
        // 1024-bit group 2.
        if (length != 100 && length != 132) {
            if (qx_verbose) qx_debug_log(0, 0, "processKeyPayload: Mismatch key payload length (%d)", length);
            set_notify(notify, NOTIFY_INVALID_KEY_INFORMATION);
            return -1;
        }
        const int group = length == 100 ? 1 : 2;
        int* stored = nullptr;
        if (phase == PHASE_QUICK) {
            if (cxt->p2) stored = &cxt->p2->pfs_group;
        } else if (cxt->p1) {
            stored = &cxt->p1->dh_group;
        }
        if (stored != nullptr && group_mode != 2 && *stored != group) {
            if (qx_verbose)
                qx_debug_log(0, 0,
                             phase == PHASE_QUICK ? "processKeyPayload: Mismatch P2 group (%d %d)"
                                                  : "processKeyPayload: Mismatch group (%d %d)",
                             *stored, group);
            set_notify(notify, NOTIFY_INVALID_KEY_INFORMATION);
            return -1;
        }
        // Only remembered here. The state is written at the very end, so a payload that fails a
        // later check does not change the negotiated group.
        take_group = stored;
        group_taken = group;
    }
    // The public value goes into 256-byte buffers.
    if (f.len[G_BODY] > 256) {
        if (qx_verbose) qx_debug_log(0, 0, "processKeyPayload: public value of %u bytes is too long", f.len[G_BODY]);
        set_notify(notify, NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    // In group_mode 0 the length may be something other than 100 or 132, and every length except
    // 100 is then tried with the 1024-bit scheme.
    if (key != nullptr) {
        *key = dhkey_from_payload(f.ptr[G_BODY], f.len[G_BODY], length == 100 ? "isakmp" : "isakmp1024");
        if (*key == nullptr) {
            if (qx_verbose) qx_debug_log(0, 0, "processKeyPayload: no key from the public value");
            set_notify(notify, NOTIFY_INVALID_KEY_INFORMATION);
            return -1;
        }
    }
    if (copy_out != nullptr) std::memcpy(copy_out, f.ptr[G_BODY], f.len[G_BODY]);
    if (take_group != nullptr) *take_group = group_taken;
    return length;
}

// In phase 1 this stores the peer's identity; in phase 2 it either compares the identity with the
// expected range (compare set) or records it. Everything is checked on local variables first, so a
// refused payload leaves p1 and p2 unchanged. Returns the payload length or -1.
int processIDPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int compare,
                     int side, int* notify) {
    static const char* const name = "processIDPayload";
    Fields f;
    LayoutResult r;
    if (!read_checked(kId, payload, avail, f, name, notify, &r)) {
        // A payload too short for its fixed part is an identification problem.
        if (r.error == LayoutError::LengthShort || r.error == LayoutError::Truncated)
            set_notify(notify, NOTIFY_INVALID_ID_INFORMATION);
        return -1;
    }
    debugIDPayload(payload);
    const int length = static_cast<int>(r.length);
    const uint8_t type = static_cast<uint8_t>(f.num[ID_TYPE]);
    const uint8_t* data = f.ptr[ID_DATA];
    const int data_len = static_cast<int>(f.len[ID_DATA]);
    // Each format starts with %s for the function name and uses up to two numbers. Formats that
    // need fewer simply ignore the surplus arguments.
    auto fail = [&](const char* fmt, int a, int b) {
        if (qx_verbose) qx_debug_log(0, 0, fmt, name, a, b);
        set_notify(notify, NOTIFY_INVALID_ID_INFORMATION);
        return -1;
    };
    if (length >= 263) return fail("%s: unsupported payload length (%d)", length, 0);
    if (phase1(phase)) {
        IkePhaseContext* p1 = cxt->p1.get();
        if (p1 == nullptr) return -1;
        // The body without the generic header must fit the 256-byte blob, which makes 260 the
        // longest payload accepted in phase 1: 4 + 4 fixed bytes and 252 of identity.
        if (length - 4 > 256) return fail("%s: buffer is too small for IDxx_b (%d)", length - 4, 0);
        if (data_len > 254) return fail("%s: Peer id is too long %d > %d", data_len, 254);
        char user[256] = {};
        bool set_user = false;
        bool dn = false;
        switch (type) {
        case ID_IPV4_ADDR:
            if (length != 12) return fail("%s: wrong length %d for ID_IPV4", length, 0);
            // A bare address identifies a peer only if it is already known as a gateway. A user
            // has to give a name or a distinguished name.
            if (!p1->known_gw || p1->user_peer) return fail("%s: unknown peer", 0, 0);
            if (qx_verbose) qx_debug_log(0, 0, "%s: address is", name);
            break;
        case ID_USER_FQDN:
            if (p1->known_gw) {
                if (qx_verbose) qx_debug_log(0, 0, "%s: warning: the peer is a gw but usedID_USER_FQDN as id type", name);
                break;
            }
            // user is zero-filled and at most 255 bytes are copied, so the name stays terminated.
            // An empty identity, as a hybrid client sends it, is accepted and gives an empty name.
            std::memcpy(user, data, std::min(data_len, 255));
            set_user = true;
            break;
        case ID_DER_ASN1_DN: {
            if (p1->known_gw) break;
            qxDN* decoded = qxDN_DER_Decode(data, data_len);
            if (decoded == nullptr) return fail("%s: Failed to obtain Name from payload", 0, 0);
            const char* text = qxDN_text(decoded);
            if (text == nullptr) {
                qxDN_free(decoded);
                return fail("%s: Failed to convert Name to string", 0, 0);
            }
            // The text belongs to the decoded name, so it has to be copied before qxDN_free.
            std::strncpy(user, text, 255);
            qxDN_free(decoded);
            set_user = true;
            dn = true;
            break;
        }
        default:
            // An unknown identity type is fatal for a user, whose name would be missing, but only
            // worth a warning for a known gateway.
            if (!p1->known_gw) return fail("%s: user should use USER_FQDNor ID_DER_ASN1_DN and not ID %d", type, 0);
            if (qx_verbose) qx_debug_log(0, 0, "%s: warning unknown ID type", name);
            break;
        }
        // All checks have passed; from here on p1 is changed. The body is kept as received because
        // the peer's hash is computed over exactly these bytes.
        IsakmpBlob& body = side ? p1->id_i : p1->id_r;
        std::memcpy(body.data, payload + 4, static_cast<size_t>(length - 4));
        body.length = static_cast<uint32_t>(length - 4);
        p1->peer_id_type = type;
        std::memcpy(p1->peer_id, data, static_cast<size_t>(data_len));
        p1->peer_id_len = data_len;
        if (set_user) {
            // Marks the peer as a user from now on, which later allows notify texts to be sent to
            // it and rules out a plain address as its identity.
            p1->user_peer = 1;
            std::memcpy(p1->user_name, user, sizeof user);
        }
        if (dn) {
            std::memcpy(p1->peer_dn, data, static_cast<size_t>(data_len));
            p1->peer_dn_len = data_len;
        }
        return length;
    }
    if (phase2(phase)) {
        IkePhase2State* p2 = cxt->p2.get();
        if (p2 == nullptr) return -1;
        if (data_len > 253) return fail("%s: id len too great (%d > %d)", data_len, 254);
        AddrRange range{};
        bool subnet = false;
        if (type == ID_IPV4_ADDR) {
            // 12 is the 4-byte generic header, 4 bytes of type, protocol and port, and one
            // address; the subnet form below adds a mask and is 16.
            if (length != 12) return fail("%s: unsupported payload length (%d)", length, 0);
            range.first = range.last = get_be32(data);
        } else if (type == ID_IPV4_ADDR_SUBNET) {
            if (length != 16) return fail("%s: wrong length %d for ID_IPV4_ADDR_SUBNET", length, 0);
            qxcrypt_subnet_range(get_be32(data), get_be32(data + 4), &range);
            subnet = true;
        } else {
            return fail("%s: unsupported ID type %d", type, 0);
        }
        if (compare) {
            // Ranges are compared, not bytes, so the peer may use another identity type than
            // expected as long as first and last address agree.
            const AddrRange& want = side ? p2->range_a : p2->range_b;
            if (want.first != range.first || want.last != range.last)
                return fail(subnet ? "%s: Subnet mismatch" : "%s: ID mismatch", 0, 0);
            return length;
        }
        RawId& raw = side ? p2->raw_a : p2->raw_b;
        raw.type = type;
        raw.length = static_cast<uint16_t>(data_len);
        std::memcpy(raw.data, data, static_cast<size_t>(data_len));
        // The stored copy gets a terminator at data_len, which is why raw.data needs one byte more
        // than the 253 allowed above.
        raw.data[data_len] = 0;
        (side ? p2->range_b : p2->range_a) = range;
        if (subnet) p2->subnet_flag = 1;
        return length;
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s: Unknown phase %d", name, phase);
    return -1;
}

namespace {

int read_cert(const char* name, const uint8_t* payload, size_t avail, uint8_t* type, uint8_t* data,
              size_t room, int* length, int* notify) {
    Fields f;
    if (!read_checked(kCert, payload, avail, f, name, notify)) return -1;
    // room is the size of the caller's buffer. The outputs are written only after this check, so
    // on failure type, data and length keep their old values.
    if (f.len[C_DATA] > room) {
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %u bytes of data do not fit in %zu", name, f.len[C_DATA], room);
        set_notify(notify, NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    *type = static_cast<uint8_t>(f.num[C_ENCODING]);
    if (f.len[C_DATA] != 0) std::memcpy(data, f.ptr[C_DATA], f.len[C_DATA]);
    *length = static_cast<int>(f.len[C_DATA]);
    return static_cast<int>(f.num[G_LENGTH]);
}

}  // namespace

int processCertPayload(const uint8_t* payload, size_t avail, QxIkeNegCxt*, uint8_t* encoding,
                       uint8_t* data, size_t room, int* length, int* notify) {
    const int n = read_cert("processCertPayload", payload, avail, encoding, data, room, length, notify);
    if (n > 0) debugCertPayload(payload);
    return n;
}

int processCertreqPayload(const uint8_t* payload, size_t avail, uint8_t* type, uint8_t* data,
                          size_t room, int* length, int* notify) {
    const int n = read_cert("processCertreqPayload", payload, avail, type, data, room, length, notify);
    if (n < 0) return -1;
    debugCertreqPayload(payload, 0);
    // An unsupported type is logged but not refused; the request is still returned to the caller.
    if (*type != 4 && *type != 7 && qx_verbose)
        qx_debug_log(0, 0, "processCertreqPayload: unsupported cert type %d", *type);
    return n;
}

int processHashPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, uint8_t* hash,
                       int* notify) {
    Fields f;
    if (!read_checked(kGeneric, payload, avail, f, "processHashPayload", notify)) return -1;
    const int length = static_cast<int>(f.num[G_LENGTH]);
    // Once a hash is negotiated only its own length will do: the comparison
    // that follows reads that many bytes.
    int negotiated = 0;
    if (phase2(phase) && cxt->p2)
        negotiated = cxt->p2->hash_len;
    else if (!phase2(phase) && cxt->p1)
        negotiated = cxt->p1->mac_len;
    // 20 and 24 are the header plus a 16-byte or a 20-byte digest, so hash needs room for 20
    // bytes. If phase 1 settled on a 20-byte hash, a payload of length 20 is refused although its
    // size is valid in itself. Zero means nothing is negotiated yet and either size will do.
    if ((length != 20 && length != 24) || (negotiated != 0 && length - 4 != negotiated)) {
        if (qx_verbose) qx_debug_log(0, 0, "processHashPayload: error in length (%d)", length);
        set_notify(notify, NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    debugHashPayload(payload);
    std::memcpy(hash, f.ptr[G_BODY], f.len[G_BODY]);
    return length;
}

int processSigPayload(const uint8_t* payload, size_t avail, QxIkeNegCxt*, IsakmpBlob* sig, int* notify) {
    if (qx_verbose) qx_debug_log(0, 0, "processSigPayload: entering");
    Fields f;
    if (!read_checked(kGeneric, payload, avail, f, "processSigPayload", notify)) return -1;
    // The blob's size is the only limit here; whether the length suits the key is left to the
    // signature check.
    if (f.len[G_BODY] > sizeof sig->data) {
        if (qx_verbose) qx_debug_log(0, 0, "processSigPayload: error in length");
        set_notify(notify, NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    debugSigPayload(payload);
    std::memcpy(sig->data, f.ptr[G_BODY], f.len[G_BODY]);
    sig->length = f.len[G_BODY];
    return static_cast<int>(f.num[G_LENGTH]);
}

int processNoncePayload(const uint8_t* payload, size_t avail, int, QxIkeNegCxt*, IsakmpBlob* nonce,
                        int* notify) {
    Fields f;
    if (!read_checked(kGeneric, payload, avail, f, "processNoncePayload", notify)) return -1;
    const uint32_t n = f.len[G_BODY];
    // Eight bytes is the protocol's minimum for a nonce; the upper limit is the blob that keeps it
    // for the key derivation.
    if (n < 8 || n > sizeof nonce->data) {
        if (qx_verbose)
            qx_debug_log(0, 0, n < 8 ? "processNoncePayload: nonce is too short %d" : "processNoncePayload: nonce is too big %d",
                         static_cast<int>(n));
        set_notify(notify, NOTIFY_PAYLOAD_MALFORMED);
        return -1;
    }
    debugNoncePayload(payload);
    std::memcpy(nonce->data, f.ptr[G_BODY], n);
    nonce->length = n;
    return static_cast<int>(f.num[G_LENGTH]);
}

int processNotifyPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int* type,
                         uint32_t* spi, int* notify, int* protocol) {
    Fields f;
    LayoutResult r = layout_read(kNotify, payload, avail, f);
    // An SPI that runs past the payload is dropped with -1 but without setting a notify code,
    // unlike the other layout errors, which the second read below reports.
    if (r.error == LayoutError::SpiPast) {
        if (qx_verbose) qx_debug_log(0, 0, "processNotifyPayload: Payload too long");
        return -1;
    }
    if (!read_checked(kNotify, payload, avail, f, "processNotifyPayload", notify)) return -1;
    debugNotifyPayload(payload, 0);
    if (f.num[N_DOI] > 1) {
        if (qx_verbose) qx_debug_log(0, 0, "processNotifyPayload: unsupported DOI %d", static_cast<int>(f.num[N_DOI]));
        set_notify(notify, NOTIFY_DOI_NOT_SUPPORTED);
        return -1;
    }
    if (qx_verbose) qx_debug_log(0, 0, "processNotifyPayload: protocol: %d", static_cast<int>(f.num[N_PROTO]));
    if (protocol != nullptr) *protocol = static_cast<int>(f.num[N_PROTO]);
    *type = static_cast<int>(f.num[N_TYPE]);
    // spi points to two values: a found flag and the SPI in host order. Neither is touched when
    // there is no 4-byte SPI or the phase is not quick mode, so the caller must clear the flag
    // first.
    if (spi != nullptr && phase == PHASE_QUICK && f.num[N_SPISIZE] == 4) {
        spi[0] = 1;
        spi[1] = get_be32(f.ptr[N_SPI]);
    }
    const uint32_t n = std::min<uint32_t>(f.len[N_DATA], kMaxNotifyText);
    if (n != 0) {
        const bool in_p2 = phase2(phase) && cxt->p2;
        std::string* text = in_p2 ? &cxt->p2->notify_text : cxt->p1 ? &cxt->p1->notify_text : nullptr;
        int* flag = in_p2 ? &cxt->p2->notify_text_flag : cxt->p1 ? &cxt->p1->notify_text_flag : nullptr;
        if (text != nullptr) {
            try {
                const char* s = reinterpret_cast<const char*>(f.ptr[N_DATA]);
                // Stops at the first zero byte or at the end of the data, so text with or without
                // a terminator is stored the same way. If memory runs out the text is left empty
                // and the payload is still accepted.
                text->assign(s, strnlen(s, n));
            } catch (const std::bad_alloc&) {
                text->clear();
            }
            *flag = 1;
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "processNotifyPayload: text: %s", escaped(f.ptr[N_DATA], n).c_str());
    }
    return static_cast<int>(r.length);
}

int processDeletePayload(const uint8_t* payload, size_t avail, int, QxIkeNegCxt*, int* kind, int* count,
                         int* spi_size, std::vector<std::vector<uint8_t>>* spis) {
    Fields f;
    if (!read_checked(kDelete, payload, avail, f, "processDeletePayload", nullptr)) return -1;
    debugDeletePayload(payload, 0);
    const int length = static_cast<int>(f.num[G_LENGTH]);
    if (f.num[D_DOI] != 1) {
        if (qx_verbose) qx_debug_log(0, 0, "processDeletePayload: unsupported DOI %d", static_cast<int>(f.num[D_DOI]));
        return -1;
    }
    const int protocol = static_cast<int>(f.num[D_PROTO]);
    if (qx_verbose) qx_debug_log(0, 0, "processDeletePayload: protocol: %d", protocol);
    const int size = static_cast<int>(f.num[D_SPISIZE]);
    const int expected = protocol == PROTO_ISAKMP ? 16 : 4;
    // Besides the usual 4 bytes, an SPI size of 8 is tolerated for phase-2 protocols. The loop
    // below then steps 8 bytes at a time and keeps the first 4 of each.
    if (size != expected && !(protocol != PROTO_ISAKMP && size == 8)) {
        if (qx_verbose) qx_debug_log(0, 0, "processDeletePayload: mismatch in SPI size %d!=%d", size, expected);
        return -1;
    }
    const int n = static_cast<int>(f.num[D_COUNT]);
    if (n == 0 && qx_verbose) qx_debug_log(0, 0, "processDeletePayload: no SPIs to delete (%d)", n);
    // The count comes from the peer, so it is checked against the bytes present before any SPI is
    // read. Three 4-byte SPIs need 12 bytes behind the 12 fixed ones, a length of at least 24.
    if (n * size > length - 12) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processDeletePayload: #spis (%d) * spi-size (%d) = %d > remaining payload len (%d)",
                         n, size, n * size, length - 12);
        return -1;
    }
    const uint8_t* p = f.ptr[D_SPIS];
    spis->clear();
    try {
        if (protocol == PROTO_ISAKMP) {
            *kind = 1;
            if (qx_verbose) qx_debug_log(0, 0, "processDeletePayload: Received phase 1 notification.");
            if (n > 1 && qx_verbose) qx_debug_log(0, 0, "processDeletePayload: handle only 1 SPI in phase1");
            // For phase 1 only the first cookie pair is kept, and for phase 2 at most 64 SPIs. The
            // count returned is the number kept, which can be smaller than the number in the
            // packet. The bytes stay in network order.
            if (n >= 1) spis->emplace_back(p, p + 16);
            *spi_size = 16;
        } else {
            *kind = 2;
            if (n > 64 && qx_verbose)
                qx_debug_log(0, 0, "processDeletePayload: too many SPIs (%d) handle only %d SPI (p2)", n, 64);
            for (int i = 0; i < n && i < 64; ++i) spis->emplace_back(p + i * size, p + i * size + 4);
            *spi_size = 4;
        }
    } catch (const std::bad_alloc&) {
        if (qx_verbose) qx_debug_log(0, 0, "processDeletePayload: allocation has failed<%d>", *kind);
        *count = static_cast<int>(spis->size());
        return 0;
    }
    *count = static_cast<int>(spis->size());
    return length;
}

int processVendorIDPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int* notify) {
    Fields f;
    if (!read_checked(kGeneric, payload, avail, f, "processVendorIDPayload", notify)) return -1;
    debugVendorIDPayload(payload, 0);
    const int length = static_cast<int>(f.num[G_LENGTH]);
    if (!phase1(phase) || !cxt->p1) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processVendorIDPayload: Warning - Received VendorId Payload during phase %d", phase);
        return length;
    }
    IkePhaseContext* p1 = cxt->p1.get();
    const uint8_t* data = f.ptr[G_BODY];
    const uint32_t n = f.len[G_BODY];
    // Only our own identifier is followed by our fields: another vendor's
    // payload leaves what an earlier one of ours recorded.
    if (n < sizeof kQxVendorId || std::memcmp(data, kQxVendorId, sizeof kQxVendorId) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "processVendorIDPayload: Unknown vendor");
        return length;
    }
    if (qx_verbose) qx_debug_log(0, 0, "Recieved VendorIdPayload from vendor %s", "Marvisk");
    // Set before the fields are read, so a peer with our identifier but a shorter payload still
    // counts as ours; its product, version and features then stay as they were.
    p1->vendor = 1;
    Fields v;
    if (layout_read(kVendorFields, data, n, v).error != LayoutError::None) {
        if (qx_verbose) qx_debug_log(0, 0, "processVendorIDPayload: Payload too short");
        return length;
    }
    p1->product = static_cast<int>(v.num[V_PRODUCT]);
    p1->version = static_cast<int>(v.num[V_VERSION]);
    if (qx_verbose) {
        qx_debug_log(0, 0, "processVendorIDPayload: ikeproduct (%d) ikeversion (%d)", p1->product, p1->version);
        if (v.num[V_RES1] != 0 || v.num[V_RES2] != 0)
            qx_debug_log(0, 0, "processVendorIDPayload: non-zero reserved: %02d %02d continue.",
                         static_cast<int>(v.num[V_RES1]), static_cast<int>(v.num[V_RES2]));
    }
    std::memcpy(p1->features, v.ptr[V_FEATURES], 4);
    return length;
}

// Goes through the certificate requests, then the notifications, then the vendor ids of a packet.
// Only a certificate request outside phase 1 gives -1. A payload that can't be read ends the work
// with 0 and leaves the remaining ones unread, so the return value alone doesn't tell that all
// were handled; notify may hold a code.
int processMiscPayloads(const uint8_t* packet, int phase, QxIkeNegCxt* cxt, int* notify) {
    uint32_t offset = 0;
    for (int i = 1; i < 200; ++i) {
        int dummy = 0;
        // Asks for the i-th payload of this type, counting from 1, and gets its offset in the
        // packet. A negative row means there are no more; the loop bound limits the work to 199 of
        // each type.
        const int row = seekPayload(PA_CERTREQ, i, phase, cxt, &offset, &dummy);
        if (row < 0) break;
        if (phase2(phase)) {
            if (qx_verbose)
                qx_debug_log(0, 0, "processMiscPayloads: unexpected certificate request in phase2 or config");
            set_notify(notify, NOTIFY_INVALID_PAYLOAD_TYPE);
            return -1;
        }
        uint8_t data[2048];
        uint8_t type = 0;
        int length = 0;
        // The length recorded for the payload bounds what the reader may touch. A negative value
        // is turned into 0 bytes below, which the layout check then has to judge.
        const int avail = payloadLength(row, i, phase, cxt);
        if (processCertreqPayload(packet + offset, static_cast<size_t>(std::max(avail, 0)), &type, data,
                                  sizeof data, &length, notify) < 0)
            return 0;
        if (cxt->p1) {
            try {
                cxt->p1->peer_certreqs.push_back(CertReqItem{type, std::vector<uint8_t>(data, data + length)});
            } catch (const std::bad_alloc&) {
                return 0;
            }
        }
    }
    for (int i = 1; i < 200; ++i) {
        int dummy = 0;
        const int row = seekPayload(PA_NOTIFY, i, phase, cxt, &offset, &dummy);
        if (row < 0) break;
        int type = 0;
        const int avail = payloadLength(row, i, phase, cxt);
        // Type, SPI and protocol are not passed on from here; what remains of the notification is
        // its text, stored in the p1 or p2 state.
        if (processNotifyPayload(packet + offset, static_cast<size_t>(std::max(avail, 0)), phase, cxt, &type,
                                 nullptr, notify, nullptr) < 0)
            return 0;
    }
    for (int i = 1; i < 200; ++i) {
        int dummy = 0;
        const int row = seekPayload(PA_VENDORID, i, phase, cxt, &offset, &dummy);
        if (row < 0) break;
        const int avail = payloadLength(row, i, phase, cxt);
        // A payload from another vendor returns its length, not an error, so the search goes on to
        // later ones.
        if (processVendorIDPayload(packet + offset, static_cast<size_t>(std::max(avail, 0)), phase, cxt, notify) < 0)
            return 0;
    }
    return 0;
}
