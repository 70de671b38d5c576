// A received ISAKMP packet through the payload check and every reader that
// an exchange would call on it. Option byte: bits 0-3 the receiver's stage
// (10: an informational exchange), bits 4-5 the phase (main, quick,
// aggressive, configuration mode), bits 6-7 the negotiated method (none,
// pre-shared key, signatures, hybrid).
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_sa.h"

namespace {

void read_payload(const uint8_t* packet, uint8_t type, uint32_t offset, uint32_t length, int phase,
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    if (in.payload.size() > 65535) return 0;
    static const int phases[4] = {PHASE_MAIN, PHASE_QUICK, PHASE_AGGRESSIVE, PHASE_CONFIG};
    static const int methods[4] = {0, AUTH_PRESHARED, AUTH_RSA_SIG, AUTH_HYBRID_INIT_RSA};
    const int stage = in.options & 0x0f;
    const int phase = phases[(in.options >> 4) & 3];
    const int informational = stage == 10;
    const std::vector<uint8_t> packet(in.payload.begin(), in.payload.end());
    QxIkeNegCxt cxt;
    cxt.p1 = std::make_unique<IkePhaseContext>();
    cxt.p2 = std::make_unique<IkePhase2State>();
    cxt.p1->stage = cxt.p2->stage = stage;
    cxt.p1->auth_method = methods[in.options >> 6];
    cxt.p1->packet_len = cxt.p2->packet_len = static_cast<uint32_t>(packet.size());
    cxt.p1->known_gw = stage & 1;
    int notify = 0;
    if (identifyPayloads(packet.data(), phase, &cxt, informational, &notify) != 0) return 0;
    processMiscPayloads(packet.data(), phase, &cxt, &notify);
    const PayloadMap& map = (phase == PHASE_QUICK || phase == PHASE_CONFIG) ? cxt.p2->map : cxt.p1->map;
    for (uint32_t r = 0; r < map.row_count; ++r)
        for (uint32_t k = 0; k < map.rows[r].occurrences; ++k) {
            const uint32_t offset = map.rows[r].offsets[k], length = map.rows[r].lengths[k];
            // The map keeps every payload inside the packet.
            if (offset + length > packet.size() || length < 4) std::abort();
            read_payload(packet.data(), map.rows[r].type, offset, length, phase, &cxt, k == 0);
            read_payload(packet.data(), map.rows[r].type, offset, length, phase, &cxt, k != 0);
        }
    return 0;
}
