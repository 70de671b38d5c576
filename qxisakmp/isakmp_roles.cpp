// The exchange level of both roles: which exchange runs, and the pause in
// which the user is asked for credentials before phase 1.
#include <arpa/inet.h>

#include <cstring>

#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/qxikenames.h"
#include "qxuserc/client/qxuserc_sites.h"

namespace {

// kGo takes the state put in *next and runs it within the same call. kStopAfter also stores that
// state but leaves the loop, so the next call resumes there.
constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kStopAfter = QXIKE_MACHINE_STATE_SET_AND_STOP;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;

// Runs on every entry, also when a paused negotiation resumes. It returns 0 whether or not an SA
// was found; the SA left in the engine data is what tells InitiatorStart that phase 1 can be
// skipped.
int InitiatorOnEnter(QxIkeNegCxt* cxt, QxIkeCall* call) {
    const QxIkeIdRanges& r = call->ranges;
    if (qx_verbose)
        qx_debug_log(0, 0, "%s: idRanges %sUSED mine [%x-%x] peer's [%x-%x]", "InitiatorOnEnter", r.used ? "" : "NOT ",
                     r.own_first, r.own_last, r.peer_first, r.peer_last);
    if (cxt == nullptr) {
        qx_error_log(0, 0, "InitiatorOnEnter: no negotiation context");
        return -1;
    }
    QxIkeEngineData& eng = engine_of(cxt);
    // Only a negotiation that has not started looks for an SA to work under.
    if (call->skip_sa_lookup || eng.machine.exch.value() != QXIKE_EXCH_START) return 0;
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    QxIkeSa found;
    // A missing hook or an unsuccessful lookup is no error: the negotiation simply goes on without
    // an SA and begins with phase 1.
    if (h.find_sa == nullptr || h.find_sa(call->peer, call->in, call->in_len, 1, &found) != 0) return 0;
    if (found.questionable) {
        // Not trusted for new work: cleared, kept, and a new phase 1 made.
        qx_error_log(0, 0, "InitiatorOnEnter: questionable sa");
        // The cleared flag is written back, so a later lookup no longer sees it, while this
        // negotiation leaves the SA unused. A failed write stops the negotiation.
        found.questionable = 0;
        if (h.write_sa != nullptr && h.write_sa(found) != 0) return -1;
        return 0;
    }
    eng.sa = std::make_unique<QxIkeSa>(found);
    // Hands the port stored with the SA back to the caller; the second field tells that the first
    // one holds a value.
    call->peer_port_out = found.peer_port;
    call->peer_port_present = 1;
    return 0;
}

int InitiatorStart(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call, int* next) {
    // An initiator speaks first, so a received packet in this state means that the call was made
    // wrongly.
    if (call->in != nullptr) {
        qx_error_log(0, 0, "InitiatorStart: Error. Shouldn't have inbuf now.");
        return kError;
    }
    QxIkeEngineData& eng = engine_of(cxt);
    // With an SA at hand only the phase 2 state is needed. The peer's user name and kind are
    // copied from the SA, because no phase 1 will run to supply them.
    if (eng.sa) {
        if (!cxt->p2) cxt->p2 = newPhase2State(&call->ranges);
        if (!cxt->p2) {
            qx_error_log(0, 0, "InitiatorStart: cannot allocate %s", "negotiation states");
            return kError;
        }
        cxt->p2->peer_addr = call->peer;
        cxt->p2->user_peer = eng.sa->user_peer;
        std::memcpy(cxt->p2->user_name, eng.sa->user_name, sizeof cxt->p2->user_name);
        *next = call->send_info ? QXIKE_EXCH_INFORMATION : QXIKE_EXCH_QUICK_MODE;
        return kGo;
    }
    if (!cxt->p1) cxt->p1 = newPhase1State(call->peer);
    if (!cxt->p1) {
        qx_error_log(0, 0, "InitiatorStart: cannot allocate %s", "negotiation states");
        return kError;
    }
    IkePhaseContext& p1 = *cxt->p1;
    p1.initiator = 1;
    p1.known_gw = 1;
    // The ranges hold host order, while this address is kept in network order.
    p1.own_addr = htonl(call->ranges.own_first);
    p1.peer_port = call->peer_port;
    *next = QXIKE_EXCH_GOT_CREDENTIALS_FOR_KV;
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    // The site database and the user's prompt know the gateway in host order.
    const uint32_t gw = ntohl(call->peer);
    const int hybrid = qxuserc_db_is_hybrid_support(gw);
    // The hook only sends the question. The user's answer comes later, so the state to resume in
    // is already chosen and the caller is told that the result is pending.
    if (h.ask_credentials == nullptr || h.ask_credentials(eng.machine.id, gw, hybrid, eng.first_time) != 0) {
        qx_error_log(0, 0, "InitiatorStart: failed to send request to gui");
        return kError;
    }
    // Cleared only once the question has gone out, so a failed attempt still counts as the first.
    eng.first_time = 0;
    *rc = QXIKE_PENDING;
    return kStopAfter;
}

}  // namespace

// Without an SA the path is the start, a pause for credentials, main or aggressive mode and then
// mostly quick mode. With one it leads from the start straight to quick mode or an informational
// exchange. The states run inside qxike_run_level, which calls the handler with the current one
// and moves on by *next.
int ike_initiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    if (qx_verbose) qx_debug_log(0, 0, "ike_initiator: entering");
    if (InitiatorOnEnter(cxt, call) != 0) return QXIKE_LOOP_ERROR;
    QxIkeEngineData& eng = engine_of(cxt);
    return qxike_run_level(cxt, eng.machine.exch, QXIKE_EXCH_ERROR, "      ", qxike_exch_name, [&](int exch, int* next) {
        switch (exch) {
        case QXIKE_EXCH_START: return InitiatorStart(rc, cxt, call, next);
        case QXIKE_EXCH_GOT_CREDENTIALS_FOR_KV:
            // Reached when the negotiation is resumed after the prompt. A user who declined shows
            // up here as the cancelled flag.
            if (!cxt->p1 || cxt->p1->cancelled) {
                qx_error_log(0, 0, "ike_initiator: no credentials (%s)", cxt->p1 ? "cancelled" : "no phase 1 state");
                return kError;
            }
            *next = cxt->p1->aggressive ? QXIKE_EXCH_AGGRESSIVE : QXIKE_EXCH_MAIN_MODE;
            return kGo;
        case QXIKE_EXCH_MAIN_MODE:
        case QXIKE_EXCH_AGGRESSIVE: {
            const int r = exch == QXIKE_EXCH_MAIN_MODE ? MainModeInitiator(rc, cxt, call) : AggressiveInitiator(rc, cxt, call);
            // Phase 1 is complete and the order of the tests matters: a pending notice goes first,
            // then the reasons to stop, and quick mode is what remains. With nothing else set, a
            // zlan_state of 1 still goes on to quick mode, while 2 ends the exchange.
            if (r == QXIKE_LOOP_ENDED) {
                const IkePhaseContext& p1 = *cxt->p1;
                if (call->send_info)
                    *next = QXIKE_EXCH_INFORMATION;
                // After aggressive mode the frame sends packet 3 and starts
                // quick mode as a new request.
                else if (p1.xauth_state != 0 || p1.zlan_state > 1 || call->phase1_only || *rc == QXIKE_CALLAGAIN)
                    *next = QXIKE_EXCH_END;
                else
                    *next = QXIKE_EXCH_QUICK_MODE;
                return kGo;
            }
            if (r == QXIKE_LOOP_ERROR) {
                // A failed phase 1 does not end the level at once. The call is marked as failed
                // and an informational exchange runs next.
                qxike_mark_failed(call);
                *next = QXIKE_EXCH_INFORMATION;
                return kGo;
            }
            // Other results, such as waiting for the next packet, pass through unchanged.
            return r;
        }
        case QXIKE_EXCH_INFORMATION:
            *next = QXIKE_EXCH_END;
            return InformationalInitiator(rc, cxt, call);
        case QXIKE_EXCH_CONFIG_TRANS: *next = QXIKE_EXCH_END; return ConfigInitiator(rc, cxt, call);
        case QXIKE_EXCH_QUICK_MODE: *next = QXIKE_EXCH_END; return QuickModeInitiator(rc, cxt, call);
        case QXIKE_EXCH_END: return kLevelEnded;
        default: return kNoHandler;
        }
    });
}

namespace {

// Both phase states are made before the exchange type has been looked at. Those that already exist
// are kept, and only the peer's port and address are taken anew from each call.
int ResponderOnEnter(QxIkeNegCxt* cxt, QxIkeCall* call) {
    const QxIkeIdRanges& r = call->ranges;
    if (qx_verbose)
        qx_debug_log(0, 0, "%s: idRanges %sUSED mine [%x-%x] peer's [%x-%x]", "QxIkeResponderOnEnter",
                     r.used ? "" : "NOT ", r.own_first, r.own_last, r.peer_first, r.peer_last);
    if (call->in == nullptr) {
        qx_error_log(0, 0, "ResponderOnEnter: no buffer given");
        return -1;
    }
    QxIkeEngineData& eng = engine_of(cxt);
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    QxIkeSa found;
    // Looked up only while no SA is held. Finding none is normal, as a peer's first phase 1
    // message has none yet.
    if (!eng.sa && h.find_sa != nullptr && h.find_sa(call->peer, call->in, call->in_len, 0, &found) == 0)
        eng.sa = std::make_unique<QxIkeSa>(found);
    if (!cxt->p1) cxt->p1 = newPhase1State(call->peer);
    if (!cxt->p1) {
        qx_error_log(0, 0, "ResponderOnEnter: ran out of negotiation states");
        return -1;
    }
    cxt->p1->peer_port = call->peer_port;
    if (qx_verbose) qx_debug_log(0, 0, "ResponderOnEnter: set peer ike port to: %d", call->peer_port);
    if (!cxt->p2) cxt->p2 = newPhase2State(&call->ranges);
    if (!cxt->p2) {
        qx_error_log(0, 0, "ResponderOnEnter: ran out of negotiation states <2>");
        return -1;
    }
    cxt->p2->peer_addr = call->peer;
    return 0;
}

}  // namespace

int QxIkeResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    if (qx_verbose) qx_debug_log(0, 0, "QxIkeResponder: entering");
    if (ResponderOnEnter(cxt, call) != 0) return QXIKE_LOOP_ERROR;
    QxIkeEngineData& eng = engine_of(cxt);
    return qxike_run_level(cxt, eng.machine.exch, QXIKE_EXCH_ERROR, "      ", qxike_exch_name, [&](int exch, int* next) {
        switch (exch) {
        case QXIKE_EXCH_START: {
            // This check has to come first, because the exchange type is read from byte 18 of the
            // header.
            if (call->in_len < kIsakmpHeaderLen) {
                qx_error_log(0, 0, "ResponderStart: input buffer smaller than isakmp header size");
                return kError;
            }
            // The numbers are the exchange types of the ISAKMP header, and 32 is the one IKE adds
            // for quick mode.
            switch (call->in[18]) {
            case 2: *next = QXIKE_EXCH_MAIN_MODE; break;
            case 4: *next = QXIKE_EXCH_AGGRESSIVE; break;
            case 5: *next = QXIKE_EXCH_INFORMATION; break;
            case 6: *next = QXIKE_EXCH_CONFIG_TRANS; break;
            case 32: *next = QXIKE_EXCH_QUICK_MODE; break;
            default:
                qx_error_log(0, 0, "ResponderStart: exchange type %d not supported", call->in[18]);
                // In ISAKMP 7 is the notify for an invalid exchange type; it is left in the call
                // along with the error.
                call->notify.type = 7;
                return kError;
            }
            return kGo;
        }
        // A responder's exchange is followed by the end and never by another exchange, unlike the
        // initiator's phase 1.
        case QXIKE_EXCH_MAIN_MODE: *next = QXIKE_EXCH_END; return MainModeResponder(rc, cxt, call);
        case QXIKE_EXCH_INFORMATION: *next = QXIKE_EXCH_END; return InformationalResponder(rc, cxt, call);
        case QXIKE_EXCH_CONFIG_TRANS: *next = QXIKE_EXCH_END; return ConfigResponder(rc, cxt, call);
        case QXIKE_EXCH_QUICK_MODE: *next = QXIKE_EXCH_END; return QuickModeResponder(rc, cxt, call);
        case QXIKE_EXCH_AGGRESSIVE: *next = QXIKE_EXCH_END; return AggressiveResponder(rc, cxt, call);
        case QXIKE_EXCH_END: return kLevelEnded;
        default: return kNoHandler;
        }
    });
}
