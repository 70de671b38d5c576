// What the daemon's own files share: the debug printer and the timers a
// negotiation owns.
#pragma once

#include <cstdint>

#include "lib/qxu/qxprint.h"

class Negotiation;
struct QxIkeNegCxt;

#define IKE_DEBUG(...)                                      \
    do {                                                    \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__);    \
    } while (0)

// The timers of a negotiation, one of each at a time.
enum NegTimer : int {
    NEG_T_REPEAT = 0,   // CallAgain or CallAgainXAuthOrZLAN
    NEG_T_RESEND,       // ResendOutbuf
    NEG_T_GIVEUP,       // RetransmitBuffer, periodic
    NEG_T_WAKE,         // its wake routine
    NEG_T_TALK,         // TalkToEngine
    NEG_T_DESTROY,      // DestroyPendingNeg
    NEG_T_COUNT,
};
// Schedules (replacing) the timer after delay ms; with period non-zero it
// repeats every period ms. 0, or -1 when the loop refuses it.
int neg_timer_start(Negotiation* neg, int which, uint32_t delay, uint32_t period = 0);
void neg_timer_stop(Negotiation* neg, int which);
void neg_timers_stop_all(Negotiation* neg);
// The repeat routine that NEG_T_REPEAT runs: false CallAgain, true
// CallAgainXAuthOrZLAN.
void neg_set_repeat_kind(Negotiation* neg, bool xauth_or_zlan);

// A negotiation whose kill was refused while it had to go: it stays listed,
// marked finished, and is killed at the next point where it can be.
void neg_doom(Negotiation* neg);
bool neg_doomed(const Negotiation* neg);
// Kills a doomed negotiation when it can be killed now; true when it is
// gone.
bool neg_reap(Negotiation* neg);

// Free of the engine's context through the engine.
void qxisakmpd_destroy_cxt(QxIkeNegCxt* cxt);
