// What to do with a negotiation whose resends ran out.
#pragma once

#include <cstdint>
#include <ctime>

#include "qxisakmp/isakmp_types.h"

enum : int {
    QXIKE_TIMEOUT_ABORT = 1,
    QXIKE_TIMEOUT_RESTART = 2,  // phase 1 is renewed first
    QXIKE_TIMEOUT_DONE = 3,     // nothing more to do
    QXIKE_TIMEOUT_QUIET = 4,    // abort without telling the client
};

// The phase-1 SA store as the decision needs it; the daemon's store
// installs it. Addresses in network order.
struct IkeSaStoreAccess {
    // When the stored phase-1 SA of the pair was made; 0 when there is none.
    time_t (*created)(uint32_t peer, uint32_t own);
    // Marks that SA for renewal and rewrites it: 0 or -1.
    int (*mark_renew)(uint32_t peer, uint32_t own);
};
// null: no store (every SA counts as absent).
void qxisakmp_set_sa_store_access(const IkeSaStoreAccess* access);

// A quick mode that got no answer restarts phase 1 when the phase-1 SA it
// relies on is 300 seconds old or more, since the peer may have dropped it.
int qxIsakmp_Timeout(QxIkeNegCxt* cxt);
