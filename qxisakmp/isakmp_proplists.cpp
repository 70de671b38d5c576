/*
 * Turns compact byte tables into the catalogue and the client's offer, and builds phase-1 offers
 * directly from a negotiation's state. The table functions emit byte pairs,
 * qxIsakmp_AddProtocolToList decodes them into a protocol slot, and update_saexp_in_trans then
 * puts the configured lifetimes into the offer. qxisakmp_prepare_lists runs these steps and
 * publishes the results in two owned globals; until it succeeds, the getters return null. The
 * phase-1 path through proposalListFromPeer uses neither the tables nor the globals.
 */
#include "qxisakmp/isakmp_proplists.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_sarows.h"

namespace {

// These own the lists. The proposal choice holds a bare pointer to the catalogue, so the two have
// to be changed together.
std::unique_ptr<IsakmpProposalList> g_catalogue, g_offer;

using Pairs = std::vector<uint8_t>;

// The common ends of the transform tables.
void append(Pairs& p, std::initializer_list<uint8_t> bytes) { p.insert(p.end(), bytes); }

// One transform: ID, then (type, value) pairs; a (0, 0) before every
// transform but the first.
void transform(Pairs& p, uint8_t id, std::initializer_list<uint8_t> attrs) {
    // The separator goes in front of later transforms, not behind each one, because the decoder
    // would take a trailing (0, 0) as the start of another transform.
    if (!p.empty()) append(p, {0, 0});
    append(p, {0, id});
    append(p, attrs);
}

// The decoder wants the index of the last pair, not a count. One transform with six attributes is
// 14 bytes, or 7 pairs, so last is 6; an empty table gives -1 and is refused.
int add(int protocol, IsakmpProposalList* list, const Pairs& p, int number) {
    return qxIsakmp_AddProtocolToList(protocol, list, p.data(), static_cast<int>(p.size() / 2) - 1, number);
}

// Type 11 stands directly before type 12 in each transform, because getTransfromDuration takes
// whatever follows the life type as the duration.
Pairs isakmp_table() {
    Pairs p;
    transform(p, 1, {1, 1, 2, 1, 3, 1, 4, 1, 11, 1, 12, 1});
    transform(p, 1, {1, 1, 2, 1, 3, 3, 4, 1, 11, 1, 12, 1});
    transform(p, 1, {1, 5, 2, 2, 3, 1, 4, 1, 11, 1, 12, 1});
    return p;
}

// Makes 2 x 2 x 2 = 8 transforms. The variants without a group attribute are the ones that can
// match a peer whose group differs from the listed one.
Pairs esp_catalogue() {
    Pairs p;
    for (uint8_t encap : {255, 1})
        for (uint8_t hmac : {1, 2})
            for (bool group : {true, false}) {
                if (group)
                    transform(p, 2, {1, 1, 2, 5, 3, 1, 5, hmac, 4, encap});
                else
                    transform(p, 2, {1, 1, 2, 5, 5, hmac, 4, encap});
            }
    return p;
}

Pairs ah_table() {
    Pairs p;
    transform(p, 2, {1, 1, 2, 5, 4, 1, 5, 1});
    transform(p, 2, {3, 1, 1, 1, 2, 5, 4, 1, 5, 1});
    transform(p, 3, {1, 1, 2, 5, 4, 1, 5, 2});
    transform(p, 3, {3, 1, 1, 1, 2, 5, 4, 1, 5, 2});
    return p;
}

// Two life pairs per transform: each life type is followed at once by its own duration, the order
// that both getTransfromDuration and update_saexp_in_trans rely on.
Pairs esp_kbytes() {
    Pairs p;
    for (uint8_t hmac : {1, 2}) {
        transform(p, 2, {1, 1, 2, 5, 1, 2, 2, 1, 4, 1, 3, 1, 5, hmac});
        transform(p, 2, {1, 1, 2, 5, 1, 2, 2, 1, 4, 1, 5, hmac});
    }
    return p;
}

Pairs ah_kbytes() {
    Pairs p;
    for (uint8_t id : {2, 3}) {
        transform(p, id, {1, 1, 2, 5, 1, 2, 2, 1});
        transform(p, id, {1, 1, 2, 5, 1, 2, 2, 1, 3, 1});
    }
    return p;
}

// Four IDs with four combinations each make exactly 16 transforms, the most a slot takes. One more
// would make the decoder return -1 and qxisakmp_prepare_lists fail.
Pairs esp_offer() {
    Pairs p;
    for (uint8_t id : {3, 2, 6, 249})
        for (auto [hmac, encap] : {std::pair<uint8_t, uint8_t>{2, 255}, {1, 255}, {2, 1}, {1, 1}}) {
            if (id == 6 || id == 249)
                transform(p, id, {1, 1, 2, 5, 6, 40, 5, hmac, 4, encap});
            else
                transform(p, id, {1, 1, 2, 5, 5, hmac, 4, encap});
        }
    return p;
}

// Writes the variable form: the length 4 in value and the number in big-endian order, so 3600
// becomes 00 00 0E 10. The basic flag is not touched, so it has to be 0 already.
void put32(IsakmpValue* v, uint32_t value) {
    v->value = htons(4);
    v->bytes[0] = static_cast<uint8_t>(value >> 24);
    v->bytes[1] = static_cast<uint8_t>(value >> 16);
    v->bytes[2] = static_cast<uint8_t>(value >> 8);
    v->bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace

IsakmpProposalList* Isakmp_MakeProposalList() {
    IsakmpProposalList* list = new (std::nothrow) IsakmpProposalList{};
    if (list == nullptr) qx_error_log(0, 0, "Isakmp_MakeProposalList: cannot malloc");
    return list;
}

int qxIsakmp_AddProtocolToList(int protocol, IsakmpProposalList* list, const uint8_t* pairs, int last,
                               int number) {
    const int slot = protocol == PROTO_ISAKMP ? SLOT_ISAKMP : protocol == PROTO_AH ? SLOT_AH
                                                            : protocol == PROTO_ESP ? SLOT_ESP : -1;
    if (slot < 0) {
        qx_error_log(0, 0, "Unsupported protocol %d", protocol);
        return -1;
    }
    if (list == nullptr || number < 1 || number > 8 || last < 0) return -1;
    // The count is overwritten, not raised, so proposals have to be added in ascending order:
    // adding number 1 after number 2 would hide the second. Several protocols may share one
    // number.
    list->count = static_cast<uint32_t>(number);
    IsakmpProtoProposal& s = list->proposals[number - 1].slot[slot];
    // The slot is cleared first, so adding a protocol again replaces its earlier transforms. An
    // error further down leaves the slot partly filled.
    s = IsakmpProtoProposal{};
    s.trans_count = 1;
    bool starting = true;
    for (int i = 0; i <= last; ++i) {
        const uint8_t a = pairs[2 * i], b = pairs[2 * i + 1];
        IsakmpTransform& t = s.transforms[s.trans_count - 1];
        // The first pair after the start or a separator is taken as the ID without a look at its
        // first byte. The pairs (0, 2), (5, 1), (0, 0), (0, 3) thus give ID 2 with one attribute,
        // then ID 3 with none.
        if (starting) {
            t.id = b;
            t.attr_count = 0;
            starting = false;
            continue;
        }
        if (a == 0 && b == 0) {
            if (s.trans_count == 16) {
                qx_error_log(0, 0, "qxIsakmp_AddProtocolToList: too many transforms");
                return -1;
            }
            ++s.trans_count;
            starting = true;
            continue;
        }
        const int form = getAttrType(a, protocol);
        if (form < 0 || t.attr_count == 10) {
            qx_error_log(0, 0, "qxIsakmp_AddProtocolToList: unsupported attribute");
            return -1;
        }
        IsakmpValue& v = t.attrs[t.attr_count];
        v = IsakmpValue{};
        v.type = htons(a);
        if (form == 1) {
            v.basic = 1;
            v.value = htons(b == 255 ? 61440 : b);
        } else {
            const int duration = protocol == PROTO_ISAKMP ? 12 : 2;
            const int length = getAttrLength(a, protocol == PROTO_ISAKMP ? 2 : 32);
            if (a != duration || length > 20) return -1;
            // One byte covers long lifetimes: 1 in the ISAKMP slot gives 31536000 seconds, and 5
            // in the others gives 300. In the ISAKMP slot 136 is the largest count that fits 32
            // bits.
            put32(&v, protocol == PROTO_ISAKMP ? b * 31536000u : b * 60u);
        }
        ++t.attr_count;
    }
    return 0;
}

// Works on phase-2 numbering, where type 1 is the life type and type 2 the duration. Phase-1
// transforms use those numbers for encryption and hash, so they must not be passed in.
int update_saexp_in_trans(IsakmpTransform* t) {
    uint32_t life_type = 0;
    const uint32_t n = t->attr_count < 10 ? t->attr_count : 10;
    for (uint32_t i = 0; i < n; ++i) {
        IsakmpValue& v = t->attrs[i];
        const uint16_t type = ntohs(v.type);
        if (type == 1) {
            // Remembered until the next life type, so each duration is rewritten in the unit named
            // before it. A life type in variable form gives 0, and the duration after it is left
            // alone.
            life_type = v.basic ? ntohs(v.value) : 0;
        } else if (type == 2 && (life_type == 1 || life_type == 2)) {
            const uint32_t value = life_type == 1 ? static_cast<uint32_t>(IPSEC_SA_expiry())
                                                  : static_cast<uint32_t>(IPSEC_SA_KB_expiry(nullptr));
            if (qx_verbose)
                qx_debug_log(0, 0, life_type == 1 ? "update_saexp_in_trans: expiration %d seconds"
                                                  : "update_saexp_in_trans: expiration %d kbytes",
                             static_cast<int>(value));
            v.basic = 0;
            put32(&v, value);
        }
    }
    return 0;
}

int qxisakmp_prepare_lists(int kbytes) {
    // Both lists are built in local owners, so a failure on the way leaves the published lists and
    // the default catalogue unchanged.
    std::unique_ptr<IsakmpProposalList> catalogue(Isakmp_MakeProposalList()), offer(Isakmp_MakeProposalList());
    if (!catalogue || !offer) return -1;
    if (add(PROTO_ISAKMP, catalogue.get(), isakmp_table(), 1) < 0 ||
        add(PROTO_ESP, catalogue.get(), kbytes ? esp_kbytes() : esp_catalogue(), 1) < 0 ||
        add(PROTO_AH, catalogue.get(), kbytes ? ah_kbytes() : ah_table(), 1) < 0 ||
        add(PROTO_ESP, offer.get(), esp_offer(), 1) < 0 || add(PROTO_AH, offer.get(), ah_table(), 2) < 0)
        return -1;
    // Only the offer gets the configured lifetimes. The catalogue keeps the table's durations,
    // which quick mode does not compare because it passes duration_check 0.
    for (uint32_t p = 0; p < offer->count; ++p)
        for (int slot : {SLOT_ESP, SLOT_AH}) {
            IsakmpProtoProposal& s = offer->proposals[p].slot[slot];
            for (uint32_t t = 0; t < s.trans_count; ++t) update_saexp_in_trans(&s.transforms[t]);
        }
    // The move below frees the previous catalogue, so the proposal choice has to let go of it
    // first.
    qxisakmp_set_catalogue(nullptr);
    g_catalogue = std::move(catalogue);
    g_offer = std::move(offer);
    qxisakmp_set_catalogue(g_catalogue.get());
    return 0;
}

const IsakmpProposalList* catalogue_propList() { return g_catalogue.get(); }
const IsakmpProposalList* Kv_propList() { return g_offer.get(); }

namespace {

IsakmpValue phase1_attr(uint16_t type, uint16_t value) {
    IsakmpValue v{};
    v.basic = 1;
    v.type = htons(type);
    v.value = htons(value);
    return v;
}

}  // namespace

int add_trans_to_list(IsakmpProtoProposal* slot, int enc, int hash, int auth, int group, uint32_t life) {
    if (slot == nullptr || slot->trans_count >= 16) {
        qx_error_log(0, 0, "add_trans_to_list: cannot add transform to list");
        return -1;
    }
    if (qx_verbose) qx_debug_log(0, 0, "add_trans_to_list: adding  e:%d h:%d a:%d g:%d", enc, hash, auth, group);
    IsakmpTransform& t = slot->transforms[slot->trans_count++];
    t = IsakmpTransform{};
    t.id = 1;
    t.attrs[0] = phase1_attr(1, static_cast<uint16_t>(enc));
    t.attrs[1] = phase1_attr(2, static_cast<uint16_t>(hash));
    t.attrs[2] = phase1_attr(3, static_cast<uint16_t>(auth));
    t.attrs[3] = phase1_attr(4, static_cast<uint16_t>(group));
    // Life type 1 means seconds and has to sit right before the duration. The duration takes the
    // four-byte form because a basic value ends at 65535, less than a day of 86400 seconds.
    t.attrs[4] = phase1_attr(11, 1);
    IsakmpValue& d = t.attrs[5];
    d.type = htons(12);
    d.value = htons(4);
    for (int i = 0; i < 4; ++i) d.bytes[i] = static_cast<uint8_t>(life >> (24 - 8 * i));
    t.attr_count = 6;
    return 0;
}

int proposalListFromPeer(const IkePhaseContext* p1, IsakmpProposalList* list) {
    if (p1 == nullptr || list == nullptr) return -1;
    *list = IsakmpProposalList{};
    IsakmpProtoProposal& slot = list->proposals[0].slot[SLOT_ISAKMP];
    const time_t now = qxisakmp_now();
    // A state with 1000 seconds left offers 1000; one with no expiry ahead of now falls back to
    // the configured lifetime.
    const uint32_t life = p1->expiry > now ? static_cast<uint32_t>(p1->expiry - now)
                                            : static_cast<uint32_t>(ISAKMP_SA_expiry());
    std::vector<int> ciphers;
    const int des3 = qxskipcrypt_by_ike_id(5, 1);
    if (des3 >= 0 && qxskipcrypt_allowed(des3)) ciphers.push_back(des3);
    const int des = qxskipcrypt_by_ike_id(1, 1);
    if (des >= 0 && qxskipcrypt_allowed(des)) ciphers.push_back(des);
    for (int row : ciphers)
        for (int hash_id : {2, 1}) {
            if (qxskipmac_by_ike_id(hash_id, 1) < 0) continue;
            // Leaves the hash loop alone. Two ciphers with two hashes make at most four transforms
            // in the freshly cleared slot, so its limit of 16 is not reached here.
            if (add_trans_to_list(&slot, qxskipcrypt_param(row, 1), hash_id, p1->auth_method, 2, life) != 0) break;
        }
    if (slot.trans_count == 0) {
        qx_error_log(0, 0, "proposalListFromPeer: Failed to make a proposal list");
        return -1;
    }
    list->count = 1;
    return 0;
}
