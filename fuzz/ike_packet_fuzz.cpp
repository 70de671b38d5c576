// A received ISAKMP packet through the payload check and every reader that
// an exchange would call on it. Option byte: bits 0-3 the receiver's stage
// (10: an informational exchange), bits 4-5 the phase (main, quick,
// aggressive, configuration mode), bits 6-7 the negotiated method (none,
// pre-shared key, signatures, hybrid).
#include <memory>
#include <vector>

#include "fuzz/fuzz_ike.h"
#include "fuzz/fuzz_input.h"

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
    fuzz::read_packet(packet, phase, &cxt, informational);
    return 0;
}
