// A received ISAKMP packet whose body is encrypted under fixed phase-1 keys
// (fuzz::fixed_phase1_keys): decryption with the IV the exchange would use,
// then the payload check and every reader. Option byte: bit 0 the suite
// (DES with MD5, 3DES with SHA1), bit 1 the method (pre-shared key,
// signatures), bits 2-3 the phase (main, quick, aggressive, configuration
// mode), bits 4-7 the receiver's stage (10: an informational exchange).
// Phase 1 decrypts from the phase-1 IV; the others from the IV of the
// header's message ID. The same packet then goes to the engine: an
// informational one (stage 10) or quick-mode packet 1 to the responder
// under an SA of the fixed keys, quick-mode packet 2 to an initiator
// waiting for it under that SA (its chain started at the message ID's IV),
// a main-mode packet 6 or aggressive packet 2 to an initiator waiting for
// it, aggressive packets 1 and 3 to a responder.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/fuzz_ike.h"
#include "fuzz/fuzz_input.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_qm.h"

namespace {

QxIkeSa g_sa;

// The engine with the packet as it came: its header names the SA.
void through_engine(const std::vector<uint8_t>& packet, int phase, int stage, int suite) {
    const bool info = stage == 10;
    const bool quick = phase == PHASE_QUICK && (stage == 1 || stage == 2);
    const bool aggressive = phase == PHASE_AGGRESSIVE && stage >= 1 && stage <= 3;
    if (!info && !quick && !aggressive && !(phase == PHASE_MAIN && stage == 6)) return;
    static const bool lists = qxisakmp_prepare_lists(0) == 0;
    if (!lists) std::abort();
    IkePhaseContext keys;
    fuzz::fixed_phase1_keys(&keys, suite);
    std::copy(packet.begin(), packet.begin() + 8, keys.icookie);
    std::copy(packet.begin() + 8, packet.begin() + 16, keys.rcookie);
    QxIkeEngineHooks hooks;
    g_sa = QxIkeSa{};
    qxike_sa_from_p1(keys, &g_sa);
    if (info || quick) {
        hooks.find_sa = [](uint32_t, const uint8_t*, size_t, int, QxIkeSa* out) {
            *out = g_sa;
            return 0;
        };
    }
    // A user lookup that answers at once.
    hooks.fetch_user = [](uint32_t, const uint8_t*, const char*) { return 0; };
    qxike_set_engine_hooks(hooks);
    std::vector<uint8_t> out(16384);
    QxIkeCall call;
    call.in = packet.data();
    call.in_len = packet.size();
    call.out = out.data();
    call.out_size = out.size();
    QxIkeNegCxt* cxt = nullptr;
    auto waiting = [&](int role, int exch, int packet_state) {
        call.initiator = role == QXIKE_ROLE_INITIATOR;
        EngineOnEnter(&cxt, nullptr);
        cxt->p1 = std::make_unique<IkePhaseContext>(keys);
        cxt->p1->initiator = call.initiator;
        cxt->p1->known_gw = call.initiator;
        cxt->p1->auth_method = AUTH_PRESHARED;
        cQxIkeMachineState& m = *qxike_machine(cxt);
        m.SetState(cQxIkeRoleState(role));
        m.SetState(cQxIkeExchState(exch));
        m.SetState(cQxIkePacketState(packet_state));
    };
    if (phase == PHASE_MAIN && !info) {
        // An initiator that sent packet 5 under the fixed keys.
        waiting(QXIKE_ROLE_INITIATOR, QXIKE_EXCH_MAIN_MODE, QXIKE_MM_PACKET_6);
    } else if (aggressive && stage == 2) {
        // An initiator that sent packet 1 with these cookies.
        waiting(QXIKE_ROLE_INITIATOR, QXIKE_EXCH_AGGRESSIVE, QXIKE_AGG_PACKET_2);
        cxt->p1->aggressive = 1;
        cxt->p1->dh_group = 2;
        proposalListFromPeer(cxt->p1.get(), &cxt->p1->proposals);
    } else if (aggressive && stage == 3) {
        waiting(QXIKE_ROLE_RESPONDER, QXIKE_EXCH_AGGRESSIVE, QXIKE_AGG_PACKET_3);
        cxt->p1->aggressive = 1;
        cxt->p1->user_peer = 1;
    } else if (quick && stage == 2) {
        // An initiator that sent packet 1 with the header's message ID.
        waiting(QXIKE_ROLE_INITIATOR, QXIKE_EXCH_QUICK_MODE, QXIKE_QM_PACKET_2);
        QxIkeEngineData& eng = engine_of(cxt);
        eng.sa = std::make_unique<QxIkeSa>(g_sa);
        cxt->p2 = newPhase2State(nullptr);
        IkePhase2State& p2 = *cxt->p2;
        p2.msgid = static_cast<uint32_t>(packet[20]) << 24 | packet[21] << 16 | packet[22] << 8 | packet[23];
        p2.stage = 1;
        p2.hash_len = keys.keys.prf_len;
        p2.prf_row = keys.hash_row;
        p2.init_nonce.length = 20;
        proposalListForKv(&p2.offered, 0, 0);
        if (computeIV(&keys, p2.msgid, eng.p2_iv) != 0) std::abort();
    }
    int rc = 0;
    EngineLoop(&rc, &cxt, &call);
    QxIkeDeleteNegCxt(cxt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    if (in.payload.size() > 65535) return 0;
    static const int phases[4] = {PHASE_MAIN, PHASE_QUICK, PHASE_AGGRESSIVE, PHASE_CONFIG};
    const int phase = phases[(in.options >> 2) & 3];
    const int stage = in.options >> 4;
    const int informational = stage == 10;
    std::vector<uint8_t> packet(in.payload.begin(), in.payload.end());
    if (packet.size() < kIsakmpHeaderLen) return 0;
    through_engine(packet, phase, stage, in.options & 1);
    QxIkeNegCxt cxt;
    cxt.p1 = std::make_unique<IkePhaseContext>();
    cxt.p2 = std::make_unique<IkePhase2State>();
    IkePhaseContext& p1 = *cxt.p1;
    fuzz::fixed_phase1_keys(&p1, in.options & 1);
    p1.auth_method = in.options & 2 ? AUTH_RSA_SIG : AUTH_PRESHARED;
    p1.stage = cxt.p2->stage = stage;
    p1.packet_len = cxt.p2->packet_len = static_cast<uint32_t>(packet.size());
    uint8_t iv[8];
    const uint32_t msgid = static_cast<uint32_t>(packet[20]) << 24 | packet[21] << 16 | packet[22] << 8 | packet[23];
    const bool phase1 = phase == PHASE_MAIN || phase == PHASE_AGGRESSIVE;
    if (phase1 && !informational) {
        std::copy(p1.iv, p1.iv + 8, iv);
    } else if (computeIV(&p1, msgid, iv) != 0) {
        std::abort();  // the fixed keys always give an IV
    }
    const int body = static_cast<int>(packet.size() - kIsakmpHeaderLen);
    if (decryptMessage(&p1, iv, packet.data() + kIsakmpHeaderLen, body) != 0) return 0;
    p1.encrypted = cxt.p2->encrypted = 1;
    fuzz::read_packet(packet, phase, &cxt, informational);
    return 0;
}
