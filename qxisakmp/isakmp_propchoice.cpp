/*
 * Picks the proposal to accept by three nested searches: chooseProposalFromList pairs catalogue
 * proposals with received ones, matchProposal pairs transforms within a protocol slot, and
 * TransMatchFailure compares two transforms attribute by attribute. The winner is copied into the
 * caller's result, cut down to one transform per matched protocol. The default catalogue pointer
 * is the one piece of shared state, and it has to be set before a caller relies on passing a null
 * catalogue. Attribute types and basic values stay in network byte order inside the structures, so
 * they are converted before being compared with plain numbers.
 */
#include "qxisakmp/isakmp_propchoice.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_sa.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/qxikenames.h"

namespace {

// Borrowed, not owned: whoever frees the list has to set another pointer or null first, as
// qxisakmp_prepare_lists does when it replaces its catalogue.
const IsakmpProposalList* g_catalogue = nullptr;

bool phase1(int phase) { return phase == PHASE_MAIN || phase == PHASE_AGGRESSIVE; }
uint16_t type_of(const IsakmpValue& v) { return ntohs(v.type); }
// A larger stored count is read as 10, the limit the list builders keep to, so the attribute loops
// end there whatever the count says.
uint32_t count_of(const IsakmpTransform* t) { return t->attr_count < 10 ? t->attr_count : 10; }

bool has_attr(const IsakmpTransform* t, uint16_t type) {
    for (uint32_t i = 0; i < count_of(t); ++i)
        if (type_of(t->attrs[i]) == type) return true;
    return false;
}

// Why a transform lacks what its protocol needs, or null.
const char* missing_required(const IsakmpTransform* t, uint8_t protocol, char* reason, size_t size) {
    // The answer is a literal or the caller's buffer, so it must not be kept longer than that
    // buffer. ISAKMP needs ID 1 and types 1, 2 and 3; AH is judged by its ID alone; ESP needs type
    // 5 unless its ID is 1.
    switch (protocol) {
    case PROTO_ISAKMP:
        if (t->id != 1) return "Mismatch Transform ID";
        for (uint16_t type : {1, 2, 3})
            if (!has_attr(t, type)) {
                std::snprintf(reason, size, "Transform does not contain Attribute %d", type);
                return reason;
            }
        return nullptr;
    case PROTO_AH:
        return t->id >= 1 && t->id <= 3 ? nullptr : "Mismatch Transform ID";
    default:
        if (t->id != 1 && !has_attr(t, 5)) {
            std::snprintf(reason, size, "Transform does not contain Attribute %d", 5);
            return reason;
        }
        return nullptr;
    }
}

// Tells which types have to equal the catalogue's value. For an ESP transform of ID 3 these are
// types 3, 4 and 5; its life type and duration (1 and 2) are left to the optional duration check.
bool must_match(uint16_t type, uint32_t id, uint8_t protocol) {
    switch (protocol) {
    case PROTO_ISAKMP: return id == 1 && type >= 1 && type <= 3;
    case PROTO_AH: return (id == 2 || id == 3) && (type == 3 || type == 4);
    default: return id != 1 && type >= 3 && type <= 5;
    }
}

const char* proto_name(int slot) { return slot == SLOT_ESP ? "IPSEC_ESP" : slot == SLOT_AH ? "IPSEC_AH" : "ISAKMP"; }
uint8_t proto_of(int slot) { return slot == SLOT_ESP ? PROTO_ESP : slot == SLOT_AH ? PROTO_AH : PROTO_ISAKMP; }


// Equal by attrsMatch, or both absent.
bool same_duration(const IsakmpValue* a, const IsakmpValue* b) {
    // With a null on either side the pointers compare equal only when both are null, so a duration
    // present on one side alone is a mismatch.
    if (a == nullptr || b == nullptr) return a == b;
    return attrsMatch(*a, *b) == 1;
}

}  // namespace

void qxisakmp_set_catalogue(const IsakmpProposalList* catalogue) { g_catalogue = catalogue; }

int attrsMatch(const IsakmpValue& a, const IsakmpValue& b) {
    if (a.type != b.type) return 0;
    if (a.basic && b.basic) return a.value == b.value ? 1 : -1;
    if (!a.basic && !b.basic) {
        size_t len = ntohs(a.value);
        if (len > sizeof a.bytes) len = sizeof a.bytes;
        return std::memcmp(a.bytes, b.bytes, len) == 0 ? 1 : -1;
    }
    // One value is basic and the other variable, so the variable one is decoded and compared as a
    // number: the bytes 00 00 0E 10 equal a basic 3600. Unequal numbers give 0 here, not -1; the
    // callers in this file test for 1, so both count as a mismatch.
    const IsakmpValue& var = a.basic ? b : a;
    const IsakmpValue& num = a.basic ? a : b;
    const uint16_t len = ntohs(var.value);
    if (len != 2 && len != 4) {
        if (qx_verbose) qx_debug_log(0, 0, "attrsMatch: Length of attribute not supported");
        return 0;
    }
    return isakmp_attr_number(var) == ntohs(num.value) ? 1 : 0;
}

int getTransfromDuration(const IsakmpTransform* t, const IsakmpValue** seconds, const IsakmpValue** kbytes,
                         int phase) {
    // Phase 1 numbers the life type 11 and phase 2 numbers it 1. The duration is found by
    // position, as the attribute right after it, so the results point into t and live no longer
    // than t does.
    const uint16_t life_type = phase1(phase) ? 11 : 1;
    *seconds = nullptr;
    *kbytes = nullptr;
    const uint32_t n = count_of(t);
    for (uint32_t i = 0; i < n; ++i) {
        if (type_of(t->attrs[i]) != life_type) continue;
        // A life type in last place has no duration behind it. With no attributes at all the loop
        // does not run, and both results stay null with 0 returned.
        if (i + 1 == n) {
            if (qx_verbose) qx_debug_log(0, 0, "getTransfromDuration: Malformed tranform");
            return -1;
        }
        const uint32_t kind = isakmp_attr_number(t->attrs[i]);
        if (kind == 1) *seconds = &t->attrs[i + 1];
        if (kind == 2) *kbytes = &t->attrs[i + 1];
    }
    return 0;
}

int TransMatchFailure(const IsakmpTransform* received, int prop_number, const char* prop_name, int trans_number,
                      const IsakmpTransform* catalogue, int phase, uint8_t protocol, QxIkeNegCxt* cxt,
                      int group_check, int exact_id, int duration_check) {
    if (received->rejected || catalogue->rejected) return 0;
    char reason[96] = {};
    const char* why = nullptr;
    // Logs the reason and yields 0, so a caller can return it directly. Ordinary differences such
    // as another ID or group return 0 without this log line.
    auto fail = [&](const char* text) {
        ike_debug_printf("TransMatchFailure: prop# %d propID %s trans# %d transID %d reason <%s>\n", prop_number,
                         prop_name, trans_number, static_cast<int>(received->id), text);
        return 0;
    };
    // Without exact_id the catalogue's ID is not compared; it is enough that the cipher table
    // knows the ID and allows it. matchProposal grants this to ESP alone and passes 1 for AH and
    // ISAKMP.
    if (exact_id) {
        if (received->id != catalogue->id) return 0;
    } else if (!qxskipcrypt_allowed(qxskipcrypt_by_ike_id(static_cast<int>(received->id), 3))) {
        if (qx_verbose) qx_debug_log(0, 0, "Unsupported transform ID %d", static_cast<int>(received->id));
        std::snprintf(reason, sizeof reason, "Transform ID %d is not supported", static_cast<int>(received->id));
        return fail(reason);
    }
    if ((why = missing_required(received, protocol, reason, sizeof reason)) != nullptr) return fail(why);
    if (duration_check) {
        const IsakmpValue *rs, *rk, *cs, *ck;
        if (getTransfromDuration(received, &rs, &rk, phase) < 0 || getTransfromDuration(catalogue, &cs, &ck, phase) < 0)
            return 0;
        if (!same_duration(rs, cs) || !same_duration(rk, ck)) return 0;
    }
    const bool p1 = phase1(phase) || protocol == PROTO_ISAKMP;
    const uint16_t group_type = p1 ? 4 : 3;
    bool group_seen = false;
    for (uint32_t i = 0; i < count_of(received); ++i) {
        const IsakmpValue& v = received->attrs[i];
        int skip = 0;
        char error[64] = {};
        if (parseAttrValuePair(v, p1 ? PHASE_MAIN : PHASE_QUICK, cxt, protocol, 0, 0, &skip, error) != 0)
            return fail(error);
        const uint16_t type = type_of(v);
        // The group is checked against this negotiation's state, with 0 standing in when there is
        // no such state. Only the first group attribute is looked at: with pfs_group 2, a received
        // group 1 ends the match.
        if (group_check && type == group_type && !group_seen) {
            group_seen = true;
            const int have = p1 ? (cxt && cxt->p1 ? cxt->p1->dh_group : 0) : (cxt && cxt->p2 ? cxt->p2->pfs_group : 0);
            if (static_cast<int>(isakmp_attr_number(v)) != have) return 0;
        }
        if (!p1 && type == 6 && received->id == 3 && qxskipcrypt_find(3, static_cast<int>(isakmp_attr_number(v))) < 0)
            return 0;
        if (must_match(type, received->id, protocol)) {
            // A type the catalogue transform lacks is not compared. A received group 2 therefore
            // fails against a catalogue transform that lists group 1, but passes one that lists no
            // group.
            for (uint32_t j = 0; j < count_of(catalogue); ++j) {
                if (type_of(catalogue->attrs[j]) != type) continue;
                if (attrsMatch(v, catalogue->attrs[j]) != 1) {
                    std::snprintf(reason, sizeof reason, "Mismatch value for %s attribute",
                                  qxisakmp_attr_name(type, p1 ? 1 : 2));
                    return fail(reason);
                }
                break;
            }
        }
    }
    ike_debug_printf("TransMatchSuccess: prop# %d propID %s trans# %d transID %d\n", prop_number, prop_name,
                     trans_number, static_cast<int>(received->id));
    return 1;
}

int matchProposal(const IsakmpProposal* received, int number, const IsakmpProposal* catalogue, int index[3],
                  int phase, QxIkeNegCxt* cxt, int group_check, int exact_id, int duration_check) {
    // Set before any return, so after a failed match the slots not yet matched read -1.
    index[0] = index[1] = index[2] = -1;
    int matched = 0;
    for (int slot : {SLOT_ESP, SLOT_AH, SLOT_ISAKMP}) {
        const IsakmpProtoProposal& r = received->slot[slot];
        const IsakmpProtoProposal& c = catalogue->slot[slot];
        const uint32_t rn = r.trans_count < 16 ? r.trans_count : 16, cn = c.trans_count < 16 ? c.trans_count : 16;
        // Protocols the peer did not send are skipped even if the catalogue has them. That lets
        // one catalogue proposal holding ESP, AH and ISAKMP match a received proposal with ESP
        // alone.
        if (rn == 0) continue;
        const int exact = slot == SLOT_ESP ? exact_id : 1;
        // The received transforms form the outer loop, so the peer's order decides within a slot.
        // If the catalogue supports the peer's first and second transforms, index becomes 0
        // however the catalogue orders them.
        for (uint32_t i = 0; i < rn && index[slot] < 0; ++i)
            for (uint32_t j = 0; j < cn; ++j)
                if (TransMatchFailure(&r.transforms[i], number, proto_name(slot), static_cast<int>(i) + 1,
                                      &c.transforms[j], phase, proto_of(slot), cxt, group_check, exact,
                                      duration_check)) {
                    index[slot] = static_cast<int>(i);
                    break;
                }
        // Protocols in one proposal are wanted together, so one carried protocol without a match
        // fails the whole proposal.
        if (index[slot] < 0) return 0;
        ++matched;
    }
    // A received proposal with every slot empty passes through the loop without failing; the count
    // keeps it from being a match.
    return matched > 0 ? 1 : 0;
}

int chooseProposalFromList(const IsakmpProposalList* catalogue, const IsakmpProposalList* received,
                           IsakmpProposal* result, int phase, QxIkeNegCxt* cxt, int fresh_spi, int group_check,
                           int exact_id, int duration_check) {
    if (catalogue == nullptr) catalogue = g_catalogue;
    if (catalogue != nullptr && received != nullptr) {
        const uint32_t cn = catalogue->count < 8 ? catalogue->count : 8;
        const uint32_t rn = received->count < 8 ? received->count : 8;
        // Here the catalogue is the outer loop: its first proposal is tried against all received
        // ones before its second is looked at.
        for (uint32_t c = 0; c < cn; ++c) {
            for (uint32_t r = 0; r < rn; ++r) {
                int index[3];
                const IsakmpProposal& got = received->proposals[r];
                if (!matchProposal(&got, static_cast<int>(r) + 1, &catalogue->proposals[c], index, phase, cxt,
                                   group_check, exact_id, duration_check))
                    continue;
                // The result is written only after a match, so a return of -1 leaves the caller's
                // structure as it was.
                std::memset(result, 0, sizeof *result);
                for (int slot : {SLOT_ESP, SLOT_AH, SLOT_ISAKMP}) {
                    if (index[slot] < 0) continue;
                    IsakmpProtoProposal& out = result->slot[slot];
                    out.trans_count = 1;
                    out.transforms[0] = got.slot[slot].transforms[index[slot]];
                    out.transforms[0].rejected = 0;
                    out.init_spi = got.slot[slot].init_spi;
                    // With fresh_spi the answering side puts its own new SPI beside the peer's
                    // init_spi. The ISAKMP slot keeps the received value.
                    out.resp_spi = slot != SLOT_ISAKMP && fresh_spi ? newSpi() : got.slot[slot].resp_spi;
                }
                return 0;
            }
        }
    }
    if (qx_verbose) qx_debug_log(0, 0, "chooseProposalFromList: no match");
    return -1;
}
