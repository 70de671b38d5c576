// What the IKE targets share: a received packet, already in clear, through
// the payload check and every reader that an exchange would call on it.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_sa.h"

namespace fuzz {

inline void read_payload(const uint8_t* packet, uint8_t type, uint32_t offset, uint32_t length, int phase,
                  QxIkeNegCxt* cxt, int side) {
    const uint8_t* p = packet + offset;
    int notify = 0;
    int rc = 0;
    uint8_t buf[2048];
    int len = 0, t = 0;
    IsakmpBlob blob{};
    switch (type) {
    case PA_SA: {
        auto list = std::make_unique<IsakmpProposalList>();
        rc = processSAPayload(p, static_cast<int>(length), phase, cxt, list.get(), side, side, &notify);
        break;
    }
    case PA_KEY: rc = processKeyPayload(p, length, phase, cxt, nullptr, buf, side ? 2 : 1, &notify); break;
    case PA_ID: rc = processIDPayload(p, length, phase, cxt, side, side, &notify); break;
    case PA_CERT: rc = processCertPayload(p, length, cxt, buf, buf + 1, sizeof buf - 1, &len, &notify); break;
    case PA_CERTREQ: rc = processCertreqPayload(p, length, buf, buf + 1, sizeof buf - 1, &len, &notify); break;
    case PA_HASH: rc = processHashPayload(p, length, phase, cxt, buf, &notify); break;
    case PA_SIG: rc = processSigPayload(p, length, cxt, &blob, &notify); break;
    case PA_NONCE: rc = processNoncePayload(p, length, phase, cxt, &blob, &notify); break;
    case PA_NOTIFY: {
        uint32_t spi[2];
        int protocol;
        rc = processNotifyPayload(p, length, phase, cxt, &t, spi, &notify, &protocol);
        break;
    }
    case PA_DELETE: {
        int kind, count, size;
        std::vector<std::vector<uint8_t>> spis;
        rc = processDeletePayload(p, length, phase, cxt, &kind, &count, &size, &spis);
        if (rc > 0 && count > 64) std::abort();
        break;
    }
    case PA_VENDORID: rc = processVendorIDPayload(p, length, phase, cxt, &notify); break;
    case PA_ATTRIBUTE: {
        cAttValList list;
        uint8_t at, id[2];
        rc = processAttributePayload(p, length, &at, id, list, &notify);
        break;
    }
    default: return;
    }
    // A reader never claims more than the payload it was given.
    if (rc > static_cast<int>(length)) std::abort();
}

// Fixed phase-1 keys, so that seeds can be made outside the target: 3DES
// with SHA1 (suite 1) or DES with MD5 (suite 0); cipher key bytes 0x01,
// 0x02, ...; SKEYID and its derivatives 0x40 + i, 0x50 + i, 0x60 + i, 0x70
// + i; phase-1 IV (the last CBC block) 0xa0 .. 0xa7.
inline void fixed_phase1_keys(IkePhaseContext* p1, int suite) {
    p1->enc_row = qxskipcrypt_by_ike_id(suite ? 5 : 1, 1);
    p1->hash_row = qxskipmac_by_ike_id(suite ? 2 : 1, 1);
    const int h = qxskipmac_digest_len(p1->hash_row);
    p1->mac_len = h;
    IkeKeyMaterial& k = p1->keys;
    k.prf_len = h;
    for (int i = 0; i < 20; ++i) {
        k.skeyid[i] = static_cast<uint8_t>(0x40 + i);
        k.skeyid_d[i] = static_cast<uint8_t>(0x50 + i);
        k.skeyid_a[i] = static_cast<uint8_t>(0x60 + i);
        k.skeyid_e[i] = static_cast<uint8_t>(0x70 + i);
    }
    k.enc_key_len = qxskipcrypt_keylen(p1->enc_row);
    for (int i = 0; i < k.enc_key_len; ++i) k.enc_key[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 8; ++i) p1->iv[i] = static_cast<uint8_t>(0xa0 + i);
}

// Maps the packet's payloads and reads each, first as the first occurrence
// and then as a later one.
inline void read_packet(const std::vector<uint8_t>& packet, int phase, QxIkeNegCxt* cxt, int informational) {
    int notify = 0;
    if (identifyPayloads(packet.data(), phase, cxt, informational, &notify) != 0) return;
    processMiscPayloads(packet.data(), phase, cxt, &notify);
    const PayloadMap& map = (phase == PHASE_QUICK || phase == PHASE_CONFIG) ? cxt->p2->map : cxt->p1->map;
    for (uint32_t r = 0; r < map.row_count; ++r)
        for (uint32_t k = 0; k < map.rows[r].occurrences; ++k) {
            const uint32_t offset = map.rows[r].offsets[k], length = map.rows[r].lengths[k];
            // The map keeps every payload inside the packet.
            if (offset + length > packet.size() || length < 4) std::abort();
            read_payload(packet.data(), map.rows[r].type, offset, length, phase, cxt, k == 0);
            read_payload(packet.data(), map.rows[r].type, offset, length, phase, cxt, k != 0);
        }
}

}  // namespace fuzz
