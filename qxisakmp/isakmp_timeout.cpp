/*
 * Decides how a negotiation without an answer ends, by checks whose order matters: a finished
 * phase 1 first, then a missing phase 2, a user peer, the stage, and last the age of the stored
 * phase-1 SA.
 */
#include "qxisakmp/isakmp_timeout.h"

#include <atomic>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_sarows.h"

namespace {

std::atomic<const IkeSaStoreAccess*> g_store{nullptr};

constexpr time_t kRenewAge = 300;

}  // namespace

void qxisakmp_set_sa_store_access(const IkeSaStoreAccess* access) { g_store.store(access); }

int qxIsakmp_Timeout(QxIkeNegCxt* cxt) {
    if (cxt == nullptr) return QXIKE_TIMEOUT_ABORT;
    if (cxt->p1 && cxt->p1->stage == 5) return QXIKE_TIMEOUT_DONE;
    const IkePhase2State* p2 = cxt->p2.get();
    if (p2 == nullptr) return QXIKE_TIMEOUT_ABORT;
    if (p2->user_peer) {
        qx_debug_log(0, 0, "qxIsakmp_Timeout: Aborting quietly Neg with Kestrevane client");
        return QXIKE_TIMEOUT_QUIET;
    }
    if (p2->stage != 1) return QXIKE_TIMEOUT_ABORT;
    const uint32_t peer = p2->peer_addr;
    const uint32_t own = cxt->p1 ? cxt->p1->own_addr : 0;
    const IkeSaStoreAccess* store = g_store.load();
    // Without a store the time is 0, which leads to an abort.
    const time_t created = store != nullptr && store->created != nullptr ? store->created(peer, own) : 0;
    // An SA made at 1000 leads to an abort at 1299 and a restart at 1300.
    if (created != 0 && qxisakmp_now() - created >= kRenewAge) {
        qx_debug_log(0, 0, "qxIsakmp_Timeout: Restarting phase 1");
        // The result is not looked at: phase 1 restarts even if the marking fails.
        if (store->mark_renew != nullptr) store->mark_renew(peer, own);
        return QXIKE_TIMEOUT_RESTART;
    }
    qx_debug_log(0, 0, "qxIsakmp_Timeout: New SA or no SA, Aborting");
    return QXIKE_TIMEOUT_ABORT;
}
