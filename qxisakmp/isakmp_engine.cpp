/*
 * Drives a negotiation through its role level and holds the helpers its exchanges share.
 * EngineLoop makes sure the context and its engine data exist, then lets the role handlers run
 * until the level stops, ends or fails, turning some failures into a notice to the peer. Setting a
 * new role or exchange clears the levels below it, so states have to be set from the top down.
 * Other functions carry phase-1 results between the context and an SA record, take in the user's
 * credentials and pack SA summaries. The hooks and the id counter are shared by all negotiations
 * in the process.
 */
#include "qxisakmp/isakmp_engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/qxikenames.h"
#include "qxuserc/client/qxuserc_entrust.h"

namespace {

uint32_t g_neg_ids = 0;
QxIkeEngineHooks g_hooks;

}  // namespace

int cQxIkeState::accept(const cQxIkeState& other) {
    // The result tells SetState whether anything changed, and so whether the levels below must
    // restart.
    if (other.value_ == value_) return 0;
    value_ = other.value_;
    return 1;
}

int cQxIkeState::AcceptState(const cQxIkeState& other) {
    if (other.level_ != level_) {
        qx_error_log(0, 0, "cQxIkeState::AcceptState: different state not accepted");
        return 0;
    }
    return accept(other);
}

uint32_t qxike_next_neg_id() {
    // After 0xffffffff the increment gives 0, which is replaced by 1; NewNegID can thus use 0 for
    // a context without a machine.
    if (++g_neg_ids == 0) g_neg_ids = 1;
    return g_neg_ids;
}

void qxike_set_neg_id_counter(uint32_t value) { g_neg_ids = value; }

cQxIkeMachineState::cQxIkeMachineState() : id(qxike_next_neg_id()) {}

void cQxIkeMachineState::SetState(const cQxIkeState& state) {
    switch (state.level()) {
    case QXIKE_LEVEL_ROLE:
        // Setting the initiator role on a machine that already has it keeps the running exchange
        // and packet; only a real change clears them.
        if (role.AcceptState(state)) ResetLevels(QXIKE_LEVEL_EXCH);
        break;
    case QXIKE_LEVEL_EXCH:
        if (exch.AcceptState(state)) ResetLevels(QXIKE_LEVEL_PACKET);
        break;
    case QXIKE_LEVEL_PACKET: packet.AcceptState(state); break;
    default: qx_error_log(0, 0, "cQxIkeMachineState: internal error - unknown level"); break;
    }
}

void cQxIkeMachineState::ResetLevels(int level) {
    switch (level) {
    // The cases fall through on purpose: starting at the exchange level clears exchange and packet
    // but leaves the role.
    case QXIKE_LEVEL_ROLE: role.reset(); [[fallthrough]];
    case QXIKE_LEVEL_EXCH: exch.reset(); [[fallthrough]];
    case QXIKE_LEVEL_PACKET: packet.reset(); break;
    default: qx_error_log(0, 0, "cQxIkeMachineState: internal error - unknown level"); break;
    }
}

void qxike_set_engine_hooks(const QxIkeEngineHooks& hooks) { g_hooks = hooks; }
const QxIkeEngineHooks& qxike_engine_hooks() { return g_hooks; }

// Creates the engine data on first use, so it needs a non-null context and may throw bad_alloc.
// qxike_machine and qxike_neg_sa only look and return null instead.
QxIkeEngineData& engine_of(QxIkeNegCxt* cxt) {
    if (!cxt->engine) cxt->engine = std::make_shared<QxIkeEngineData>();
    return *cxt->engine;
}

cQxIkeMachineState* qxike_machine(QxIkeNegCxt* cxt) {
    return cxt != nullptr && cxt->engine ? &cxt->engine->machine : nullptr;
}

QxIkeSa* qxike_neg_sa(QxIkeNegCxt* cxt) { return cxt != nullptr && cxt->engine ? cxt->engine->sa.get() : nullptr; }

void qxike_log_record(int phase, int code, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Cuts the text to 511 characters and a terminator. The buffer lives on this stack frame, so a
    // hook that keeps the text must copy it.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (qx_verbose) qx_debug_log(0, 0, "log record (phase %d, code %d): %s", phase, code, text);
    if (g_hooks.log_record != nullptr) g_hooks.log_record(phase, code, text);
}

// Overwrites everything in the record except questionable, which keeps the value it had.
void qxike_sa_from_p1(const IkePhaseContext& p1, QxIkeSa* sa) {
    sa->peer = p1.peer_addr;
    std::memcpy(sa->icookie, p1.icookie, 8);
    std::memcpy(sa->rcookie, p1.rcookie, 8);
    sa->enc_row = p1.enc_row;
    sa->hash_row = p1.hash_row;
    sa->auth_method = p1.auth_method;
    sa->dh_group = p1.dh_group;
    sa->keys = p1.keys;
    std::memcpy(sa->iv, p1.iv, 8);
    sa->user_peer = p1.user_peer;
    std::memcpy(sa->user_name, p1.user_name, sizeof sa->user_name);
    // memcpy copies the whole array as it is; this makes sure the name ends inside it.
    sa->user_name[sizeof sa->user_name - 1] = 0;
    // A context without a port gets 500, the standard IKE port.
    sa->peer_port = p1.peer_port != 0 ? p1.peer_port : 500;
    sa->vendor = p1.vendor;
    sa->version = p1.version;
}

// Restores less than qxike_sa_from_p1 saves: user, port, vendor and version stay as they are in
// p1.
void qxike_p1_from_sa(const QxIkeSa& sa, IkePhaseContext* p1) {
    p1->peer_addr = sa.peer;
    std::memcpy(p1->icookie, sa.icookie, 8);
    std::memcpy(p1->rcookie, sa.rcookie, 8);
    p1->enc_row = sa.enc_row;
    p1->hash_row = sa.hash_row;
    p1->auth_method = sa.auth_method;
    p1->dh_group = sa.dh_group;
    p1->keys = sa.keys;
    // Not stored in the SA record, so it is derived again from the length of the PRF output.
    p1->mac_len = sa.keys.prf_len;
    std::memcpy(p1->iv, sa.iv, 8);
}

int qxike_give_credentials(QxIkeNegCxt* cxt, const QxIkeCredentials& answer) {
    if (cxt == nullptr || !cxt->p1) return -1;
    IkePhaseContext& p1 = *cxt->p1;
    p1.cancelled = answer.cancelled;
    // A cancelled answer is still a delivered one: the flag is stored, the rest is ignored and the
    // result is 0.
    if (answer.cancelled) return 0;
    p1.auth_method = answer.auth_method;
    std::snprintf(p1.user_name, sizeof p1.user_name, "%s", answer.user_name.c_str());
    // A profile already held needs no second reference. For a new one the reference is taken
    // first, and reset then releases the previous profile through its deleter.
    if (answer.ent != nullptr && answer.ent != engine_of(cxt).ent_ref.get()) {
        if (kvEntAddRefContext(answer.ent) != 0) return -1;
        engine_of(cxt).ent_ref.reset(answer.ent, [](kvEntCntx* ent) { kvEntReleaseContext(&ent); });
    }
    p1.preshared = answer.preshared;
    // A plain pointer; ent_ref in the engine data keeps the profile alive for it.
    p1.ent = answer.ent;
    // Copied whole or not at all, so own_dn_len never exceeds the array.
    if (answer.own_dn.size() <= sizeof p1.own_dn) {
        std::copy(answer.own_dn.begin(), answer.own_dn.end(), p1.own_dn);
        p1.own_dn_len = static_cast<int>(answer.own_dn.size());
    }
    p1.aggressive = answer.aggressive;
    if (!answer.xauth_password.empty()) qxike_xauth_password(cxt, answer.xauth_password);
    return 0;
}

int EngineOnEnter(QxIkeNegCxt** slot, const char* message) {
    if (*slot == nullptr) {
        QxIkeNegCxt* cxt = new (std::nothrow) QxIkeNegCxt;
        if (cxt == nullptr) {
            qx_error_log(0, 0, "EngineOnEnter: cannot allocate negotiation context");
            return 0;
        }
        // The context comes from a non-throwing new, but engine_of can throw. The slot is filled
        // only after both succeed, so a failure leaves it null.
        try {
            engine_of(cxt);
        } catch (const std::bad_alloc&) {
            delete cxt;
            qx_error_log(0, 0, "EngineOnEnter: cannot allocate negotiation context");
            return 0;
        }
        *slot = cxt;
    }
    // A null message keeps the text set earlier, as in EngineLoop's call.
    if (message != nullptr) (*slot)->message = message;
    return 1;
}

int QxIkeDeleteNegCxt(QxIkeNegCxt* cxt) {
    if (cxt == nullptr) {
        qx_error_log(0, 0, "QxIkeDeleteNegCxt: no context to delete");
        return 0;
    }
    // The pointer is passed by value, so the caller must clear its own slot.
    delete cxt;
    return 1;
}

// The result is null when memory runs out, so callers have to test it.
std::unique_ptr<IkePhaseContext> newPhase1State(uint32_t peer) {
    std::unique_ptr<IkePhaseContext> p1(new (std::nothrow) IkePhaseContext);
    if (p1) p1->peer_addr = peer;
    return p1;
}

std::unique_ptr<IkePhase2State> newPhase2State(const QxIkeIdRanges* ranges) {
    std::unique_ptr<IkePhase2State> p2(new (std::nothrow) IkePhase2State);
    if (!p2) {
        qx_error_log(0, 0, "newPhase2State: fail to allocate phase2 Neg state");
        return p2;
    }
    if (ranges != nullptr) {
        p2->ranges_used = ranges->used;
        p2->range_a = {ranges->own_first, ranges->own_last};
        p2->range_b = {ranges->peer_first, ranges->peer_last};
    }
    return p2;
}

uint32_t* NewNegID(const QxIkeNegCxt* cxt) {
    uint32_t* id = new (std::nothrow) uint32_t;
    if (id == nullptr) {
        qx_error_log(0, 0, "NewNegID: malloc failed");
        return nullptr;
    }
    *id = cxt != nullptr && cxt->engine ? cxt->engine->machine.id : 0;
    return id;
}

uint32_t qxike_esp_word(const EspSa* esp) {
    if (esp == nullptr || esp->spi == 0) return 0;
    // Transform 3, crypt row 2, MAC row 1 and PFS give 0x01010203. The masks keep each field in
    // its byte: a row of -1 becomes 0xff and does not spill over its neighbours.
    return (esp->transform_id & 0xffu) | (static_cast<uint32_t>(esp->crypt_row) & 0xffu) << 8 |
           (static_cast<uint32_t>(esp->mac_row) & 0xffu) << 16 | ((esp->flags & SA_FLAG_PFS) ? 1u << 24 : 0u);
}

uint32_t qxike_ah_word(const AhSa* ah) {
    if (ah == nullptr || ah->spi == 0) return 0;
    // AH has no crypt row, so the later fields move down a byte: transform 2, MAC row 1 and PFS
    // give 0x00010102.
    return (ah->transform_id & 0xffu) | (static_cast<uint32_t>(ah->mac_row) & 0xffu) << 8 |
           ((ah->flags & SA_FLAG_PFS) ? 1u << 16 : 0u);
}

int qxike_sa_summary(const EspSa* esp, const AhSa* ah, uint32_t words[2]) {
    words[0] = qxike_esp_word(esp);
    words[1] = qxike_ah_word(ah);
    return 1;
}

int qxike_neg_has_spi(const QxIkeNegCxt* cxt, int inbound, uint32_t spi) {
    if (cxt == nullptr || !cxt->p2) return 0;
    const IkePhase2State& p2 = *cxt->p2;
    auto holds = [&](const IsakmpProposal& p) {
        for (int slot : {SLOT_ESP, SLOT_AH}) {
            const IsakmpProtoProposal& s = p.slot[slot];
            // Zero is refused so that an SPI not yet set in a slot cannot match.
            if ((inbound ? s.init_spi : s.resp_spi) == spi && spi != 0) return true;
        }
        return false;
    };
    // Looks through the offered and received lists, at most eight entries each, before trying the
    // chosen proposal.
    for (const IsakmpProposalList* list : {&p2.offered, &p2.received})
        for (uint32_t i = 0; i < list->count && i < 8; ++i)
            if (holds(list->proposals[i])) return 1;
    return holds(p2.chosen) ? 1 : 0;
}

int EngineLoop(int* rc, QxIkeNegCxt** slot, QxIkeCall* call) {
    if (!EngineOnEnter(slot, nullptr)) {
        *rc = QXIKE_ERROR;
        return -1;
    }
    QxIkeNegCxt* cxt = *slot;
    QxIkeEngineData& eng = engine_of(cxt);
    cQxIkeMachineState& ms = eng.machine;
    // Cleared for each event, so a length from an earlier call is not taken for a new packet.
    call->out_len = 0;
    const int end = qxike_run_level(cxt, ms.role, QXIKE_ROLE_ERROR, "   ", qxike_role_name, [&](int role, int* next) {
        int step;
        switch (role) {
        case QXIKE_ROLE_START:
            *next = call->initiator ? QXIKE_ROLE_INITIATOR : QXIKE_ROLE_RESPONDER;
            return static_cast<int>(QXIKE_MACHINE_STATE_SET_AND_GO);
        case QXIKE_ROLE_INITIATOR:
        case QXIKE_ROLE_RESPONDER: {
            const bool init = role == QXIKE_ROLE_INITIATOR;
            const int r = init ? ike_initiator(rc, cxt, call) : QxIkeResponder(rc, cxt, call);
            const IkePhaseContext* p1 = cxt->p1.get();
            // A gateway's configuration transaction (extended authentication
            // or ZLan) follows phase 1 in the same negotiation.
            if (r == QXIKE_LOOP_ENDED && p1 != nullptr && (p1->xauth_state == 1 || p1->zlan_state == 2) &&
                !(init && cxt->notified)) {
                // The sides swap because the gateway opens this transaction. The role must be set
                // first, since its change clears the exchange. The loop then stops until the next
                // event.
                ms.SetState(cQxIkeRoleState(init ? QXIKE_ROLE_RESPONDER : QXIKE_ROLE_INITIATOR));
                ms.SetState(cQxIkeExchState(QXIKE_EXCH_CONFIG_TRANS));
                *next = init ? QXIKE_ROLE_RESPONDER : QXIKE_ROLE_INITIATOR;
                return static_cast<int>(QXIKE_MACHINE_STATE_SET_AND_STOP);
            }
            *next = QXIKE_ROLE_END;
            // Loop results share their numbers with step codes: ended (3) acts as set-and-go and
            // leads to the end role, stopped (2) as stop, and error (4) as error.
            step = r;
            break;
        }
        case QXIKE_ROLE_END: return kLevelEnded;
        default: return kNoHandler;
        }
        if (step == QXIKE_MACHINE_STATE_ERROR) {
            // Recorded before the notice is tried, because that second run may itself end well.
            qxike_mark_failed(call);
            // Second chance: a failure that names a notify type is told to
            // the peer in the same call.
            if (call->notify.type != 0 && !cxt->notified) {
                // The role again goes before the exchange. For a side that is already initiator it
                // changes nothing, and the new exchange alone restarts the packet level.
                ms.SetState(cQxIkeRoleState(QXIKE_ROLE_INITIATOR));
                ms.SetState(cQxIkeExchState(QXIKE_EXCH_INFORMATION));
                *next = QXIKE_ROLE_INITIATOR;
                return static_cast<int>(QXIKE_MACHINE_STATE_SET_AND_GO);
            }
            *rc = QXIKE_ERROR;
        }
        return step;
    });
    if (end == QXIKE_LOOP_ERROR) {
        *rc = QXIKE_ERROR;
        return -1;
    }
    // Here *rc is whatever the handlers left in it, so 0 means only that the loop itself did not
    // fail.
    return 0;
}
