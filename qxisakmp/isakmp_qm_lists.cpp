#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxcrypto/schemes/qxisakmp_methods.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_qm.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxuserc/client/qxuserc_db.h"

namespace {

constexpr uint16_t kLifeType = 1, kLifeDuration = 2, kGroupDesc = 3, kEncapMode = 4, kAuthAlg = 5, kKeyLength = 6;

int g_force_udp = -1;

uint16_t type_of(const IsakmpValue& v) { return ntohs(v.type); }

bool has_attr(const IsakmpTransform& t, uint16_t type) {
    for (uint32_t i = 0; i < t.attr_count && i < 10; ++i)
        if (type_of(t.attrs[i]) == type) return true;
    return false;
}

bool is_encapsulated(const IsakmpTransform& t) {
    for (uint32_t i = 0; i < t.attr_count && i < 10; ++i) {
        const IsakmpValue& v = t.attrs[i];
        if (type_of(v) == kEncapMode && v.basic && ntohs(v.value) == kQxUdpEncapMode) return true;
    }
    return false;
}

IsakmpValue basic(uint16_t type, uint16_t value) {
    IsakmpValue v{};
    v.basic = 1;
    v.type = htons(type);
    v.value = htons(value);
    return v;
}

bool append(IsakmpTransform* t, const IsakmpValue& v) {
    if (t->attr_count >= 10) return false;
    t->attrs[t->attr_count++] = v;
    return true;
}

// ISAKMP_GRDESC: 0 unset, 1 or 2, -1 another value (warned about).
int grdesc_env() {
    const char* text = std::getenv("ISAKMP_GRDESC");
    if (text == nullptr) return 0;
    const int group = std::atoi(text);
    if (group == 1 || group == 2) return group;
    qx_error_log(0, 0, "ISAKMP_GRDESC can be either %d or %d", 1, 2);
    return -1;
}

// Lifetimes and the group override on a copied template.
bool finish_template(IsakmpTransform* t, const QxSet* user) {
    update_saexp_in_trans(t);
    const int kb = IPSEC_SA_KB_expiry(user);
    if (kb > 0) {
        IsakmpValue d{};
        d.type = htons(kLifeDuration);
        d.value = htons(4);
        for (int i = 0; i < 4; ++i) d.bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(kb) >> (24 - 8 * i));
        if (!append(t, basic(kLifeType, 2)) || !append(t, d)) return false;
    }
    const int group = grdesc_env();
    if (group > 0)
        for (uint32_t i = 0; i < t->attr_count && i < 10; ++i)
            if (type_of(t->attrs[i]) == kGroupDesc) t->attrs[i] = basic(kGroupDesc, static_cast<uint16_t>(group));
    return true;
}

bool add_transform(IsakmpProtoProposal* slot, const IsakmpTransform& t) {
    if (slot->trans_count >= 16) return false;
    slot->transforms[slot->trans_count++] = t;
    return true;
}

}  // namespace

void qxike_set_force_udp_encapsulation(int on) { g_force_udp = on; }

int qxike_pfs_group() {
    const int group = grdesc_env();
    return group > 0 ? group : 1;
}

int proposalListForKv(IsakmpProposalList* out, int vendor, int version) {
    const IsakmpProposalList* prepared = Kv_propList();
    if (prepared == nullptr) {
        qx_error_log(0, 0, "proposalListForKv: Kv_propList was not initialized");
        return -1;
    }
    if (g_force_udp < 0) g_force_udp = qxuserc_db_force_udp_encapsulation() != 0 ? 1 : 0;
    const bool peer_encap = vendor == 1 && version > 4001;
    const bool keep_plain = !peer_encap || g_force_udp == 0;
    *out = IsakmpProposalList{};
    for (uint32_t p = 0; p < prepared->count && p < 8; ++p) {
        const IsakmpProposal& from = prepared->proposals[p];
        IsakmpProposal& to = out->proposals[out->count];
        to = IsakmpProposal{};
        if (from.slot[SLOT_AH].trans_count != 0) to.slot[SLOT_AH] = from.slot[SLOT_AH];
        const IsakmpProtoProposal& esp = from.slot[SLOT_ESP];
        for (uint32_t t = 0; t < esp.trans_count && t < 16; ++t) {
            const bool encap = is_encapsulated(esp.transforms[t]);
            if (encap ? peer_encap : keep_plain) add_transform(&to.slot[SLOT_ESP], esp.transforms[t]);
        }
        for (int slot : {SLOT_ESP, SLOT_AH})
            if (to.slot[slot].trans_count != 0) to.slot[slot].init_spi = newSpi();
        if (to.slot[SLOT_ESP].trans_count != 0 || to.slot[SLOT_AH].trans_count != 0) ++out->count;
    }
    return 0;
}

int proposalListFromMethods(IsakmpProposal* out, const uint8_t* methods, int lifetime, int udp_encap,
                            const QxSet* user) {
    *out = IsakmpProposal{};
    const IsakmpProposalList* catalogue = catalogue_propList();
    if (catalogue == nullptr || catalogue->count == 0) {
        qx_error_log(0, 0, "proposalListFromMethods: failed to find proposal");
        return -1;
    }
    const IsakmpProposal& templates = catalogue->proposals[0];
    const QxSet* kb_user = lifetime ? user : nullptr;
    if (methods[0] != 0) {
        const int mac_row = methods[2];
        const int auth = mac_row == 0xff ? -1 : qxskipmac_param(mac_row, 2);
        const int crypt_row = methods[1];
        IsakmpProtoProposal& slot = out->slot[SLOT_ESP];
        const IsakmpProtoProposal& esp = templates.slot[SLOT_ESP];
        for (uint32_t i = 0; i < esp.trans_count && i < 16; ++i) {
            const IsakmpTransform& tpl = esp.transforms[i];
            // The encapsulated variant is made from the plain template.
            if (is_encapsulated(tpl) || has_attr(tpl, kGroupDesc) != (methods[3] != 0)) continue;
            bool macs_match = true;
            for (uint32_t a = 0; a < tpl.attr_count && a < 10; ++a)
                if (type_of(tpl.attrs[a]) == kAuthAlg && static_cast<int>(ntohs(tpl.attrs[a].value)) != auth)
                    macs_match = false;
            if (!macs_match) continue;
            IsakmpTransform t = tpl;
            t.id = methods[0];
            if (!finish_template(&t, kb_user)) return -1;
            if (qxskipcrypt_fixed_keylen(crypt_row) == 0 && qxskipcrypt_key_bits(crypt_row) > 0 &&
                !append(&t, basic(kKeyLength, static_cast<uint16_t>(qxskipcrypt_key_bits(crypt_row)))))
                return -1;
            if (udp_encap) {
                IsakmpTransform e = t;
                bool converted = false;
                for (uint32_t a = 0; a < e.attr_count && a < 10; ++a)
                    if (type_of(e.attrs[a]) == kEncapMode) {
                        e.attrs[a] = basic(kEncapMode, kQxUdpEncapMode);
                        converted = true;
                    }
                if (!converted) {
                    qx_error_log(0, 0, "proposalListFromMethods: failed to convert transform to UDP Encap - abort");
                    *out = IsakmpProposal{};
                    return -1;
                }
                if (!add_transform(&slot, e)) break;
            }
            if (!add_transform(&slot, t)) break;
        }
        if (slot.trans_count != 0) slot.init_spi = newSpi();
    }
    if (methods[4] != 0) {
        IsakmpProtoProposal& slot = out->slot[SLOT_AH];
        const IsakmpProtoProposal& ah = templates.slot[SLOT_AH];
        for (uint32_t i = 0; i < ah.trans_count && i < 16; ++i) {
            const IsakmpTransform& tpl = ah.transforms[i];
            if (tpl.id != methods[4] || has_attr(tpl, kGroupDesc) != (methods[6] != 0)) continue;
            IsakmpTransform t = tpl;
            if (!finish_template(&t, kb_user) || !add_transform(&slot, t)) return -1;
        }
        if (slot.trans_count != 0) slot.init_spi = newSpi();
    }
    if (out->slot[SLOT_ESP].trans_count == 0 && out->slot[SLOT_AH].trans_count == 0) {
        qx_error_log(0, 0, "proposalListFromMethods: failed to find proposal");
        return -1;
    }
    return 0;
}

int ProposalListFromuser(IsakmpProposalList* out, const QxSet* user, int udp_encap) {
    *out = IsakmpProposalList{};
    if (user == nullptr) {
        qx_error_log(0, 0, "ProposalListFromuser: Can't get user's object.");
        return -1;
    }
    uint8_t methods[QXISAKMP_METHODS] = {};
    if (qxisakmp_methods_from_user(user, methods) != 0) {
        qx_error_log(0, 0, "ProposalListFromuser: Can't get users methods.");
        return -1;
    }
    if (proposalListFromMethods(&out->proposals[0], methods, 1, udp_encap, user) != 0) return -1;
    out->count = 1;
    return 0;
}
