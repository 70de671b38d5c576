// What the engine's files share and nothing else reads.
#pragma once

#include <memory>

#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxset/qxset.h"
#include "qxisakmp/isakmp_engine.h"

// A set reference held for as long as the phase state lives.
class QxSetRef {
public:
    QxSetRef() = default;
    ~QxSetRef() { reset(nullptr); }
    QxSetRef(const QxSetRef&) = delete;
    QxSetRef& operator=(const QxSetRef&) = delete;
    void reset(QxSet* set) {
        if (set != nullptr) QxSet_ref(set);
        if (p_ != nullptr) QxSet_unref(p_);
        p_ = set;
    }
    QxSet* get() const { return p_; }

private:
    QxSet* p_ = nullptr;
};

struct QxIkeCfgData;

struct QxIkeEngineData {
    cQxIkeMachineState machine;
    std::shared_ptr<QxIkeCfgData> cfg;  // the configuration transaction's
    std::unique_ptr<QxIkeSa> sa;  // the phase-1 SA the negotiation works under
    QxSetRef dh_own, dh_peer;
    QxSetRef pfs_own, pfs_peer;  // quick mode's keys with perfect forward secrecy
    uint8_t p2_iv[8] = {};       // the quick mode's CBC chain between packets
    std::unique_ptr<RsaKey> peer_key, own_key;
    // The result of the last certificate operation; asynchronous ones hold
    // it weakly.
    std::shared_ptr<int> cert_result = std::make_shared<int>(0);
    int first_time = 1;
    // The reference on the phase-1 state's signing profile, dropped with
    // the negotiation.
    std::shared_ptr<kvEntCntx> ent_ref;
};

QxIkeEngineData& engine_of(QxIkeNegCxt* cxt);

// Handler results beyond the step codes: the level's END was reached, or
// its value has no handler.
inline constexpr int kLevelEnded = 100;
inline constexpr int kNoHandler = 101;

// Runs one level: handler(value, &next) gives a step code (or the two
// results above); next starts as default_next each pass.
template <typename Handler>
int qxike_run_level(QxIkeNegCxt* cxt, const cQxIkeState& current, int default_next, const char* indent,
                    const char* (*name)(int), Handler handler);

// The phase-1 SA fields from a finished phase 1, and the other way round
// for the key routines that take a phase-1 context.
void qxike_sa_from_p1(const IkePhaseContext& p1, QxIkeSa* sa);
void qxike_p1_from_sa(const QxIkeSa& sa, IkePhaseContext* p1);

// A refused packet: the notify type to answer with (0 leaves it as it is)
// and the machine's error step.
inline int qxike_fail(int* notify, int code) {
    if (notify != nullptr && code != 0) *notify = code;
    return QXIKE_MACHINE_STATE_ERROR;
}

// The call's exchange failed: the first failure and its notify type are
// kept for the reply, whatever is then sent to the peer.
inline void qxike_mark_failed(QxIkeCall* call) {
    if (call->failed) return;
    call->failed = 1;
    call->failure_notify = call->notify.type;
}

// The phase-1 state of a stored IKE SA, as a context of its own.
inline IkePhaseContext qxike_p1_view(const QxIkeSa& sa) {
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    return v;
}

// A log record for the client (through the hooks).
void qxike_log_record(int phase, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- the loop ----

#include "lib/qxu/qxprint.h"

template <typename Handler>
int qxike_run_level(QxIkeNegCxt* cxt, const cQxIkeState& current, int default_next, const char* indent,
                    const char* (*name)(int), Handler handler) {
    cQxIkeMachineState& ms = engine_of(cxt).machine;
    int end = 0;
    while (end == 0) {
        int next = default_next;
        const int value = current.value();
        if (qx_verbose) qx_debug_log(0, 0, "%s< %s >    Id = %d", indent, name(value), static_cast<int>(ms.id));
        const int step = handler(value, &next);
        auto store = [&] {
            switch (current.level()) {
            case QXIKE_LEVEL_ROLE: ms.SetState(cQxIkeRoleState(next)); break;
            case QXIKE_LEVEL_EXCH: ms.SetState(cQxIkeExchState(next)); break;
            default: ms.SetState(cQxIkePacketState(next)); break;
            }
        };
        switch (step) {
        case kLevelEnded: end = QXIKE_LOOP_ENDED; break;
        case kNoHandler: end = QXIKE_LOOP_ERROR; break;
        case QXIKE_MACHINE_STATE_START:
            // No handler gives it; the pass is repeated as the value stands.
            qx_error_log(0, 0, "QXIKE_MACHINE_STATE_START shouldn't happen.");
            end = QXIKE_LOOP_ERROR;
            break;
        case QXIKE_MACHINE_STATE_SET_AND_STOP:
            store();
            end = QXIKE_LOOP_STOPPED;
            break;
        case QXIKE_MACHINE_STATE_STOP: end = QXIKE_LOOP_STOPPED; break;
        case QXIKE_MACHINE_STATE_SET_AND_GO: store(); break;
        default: end = QXIKE_LOOP_ERROR; break;
        }
    }
    return end;
}
