// SA and Attribute payloads on their own, as a payload handed to their
// readers. Option byte: bits 0-1 the reader (SA, Proposal, Transform,
// Attribute), bits 2-3 the phase (main, quick, aggressive, configuration
// mode), bit 4 the initiator flag, bit 5 the group-store flag.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_sa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    if (in.payload.size() > 65535) return 0;
    static const int phases[4] = {PHASE_MAIN, PHASE_QUICK, PHASE_AGGRESSIVE, PHASE_CONFIG};
    const int phase = phases[(in.options >> 2) & 3];
    const int initiator = (in.options >> 4) & 1;
    const int group_store = (in.options >> 5) & 1;
    const auto* p = reinterpret_cast<const uint8_t*>(in.payload.data());
    const int n = static_cast<int>(in.payload.size());
    QxIkeNegCxt cxt;
    cxt.p1 = std::make_unique<IkePhaseContext>();
    cxt.p2 = std::make_unique<IkePhase2State>();
    int notify = 0, rc = 0;
    switch (in.options & 3) {
    case 0: {
        auto list = std::make_unique<IsakmpProposalList>();
        rc = processSAPayload(p, n, phase, &cxt, list.get(), initiator, group_store, &notify);
        if (rc > 0) {
            if (list->count < 1 || list->count > 8) std::abort();
            // What was read is written again.
            static std::vector<uint8_t> out(1u << 20);
            createSAPayload(out.data(), phase, &cxt, *list, initiator, 0);
        }
        break;
    }
    case 1: {
        auto proposal = std::make_unique<IsakmpProposal>();
        int number, next, ignore;
        rc = processPropPayload(p, n, phase, &cxt, proposal.get(), initiator, &number, &next, group_store, &ignore,
                                &notify);
        for (const IsakmpProtoProposal& s : proposal->slot)
            if (s.trans_count > 16) std::abort();
        break;
    }
    case 2: {
        IsakmpTransform t{};
        int next;
        rc = processTransPayload(p, n, phase, &cxt, &t, PROTO_ESP, initiator, &next, group_store, &notify);
        if (t.attr_count > 10) std::abort();
        break;
    }
    default: {
        cAttValList list;
        uint8_t type, id[2];
        rc = processAttributePayload(p, static_cast<size_t>(n), &type, id, list, &notify);
        if (rc > 0) {
            std::vector<uint8_t> out(8 + list.count() * (4 + cAttValPair::kMaxValue));
            createAttributePayload(out.data(), 0, type, id, list);
        }
        break;
    }
    }
    if (rc > n) std::abort();
    return 0;
}
