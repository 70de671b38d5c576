/*
 * Decides whether the user of a phase may go on with IKE and keeps the reason of a refusal with
 * that phase. The check tests the user's scheme first and the installed limits function second;
 * both refusals end in qxisakmp_user_failed, which stores one text per phase and reports the
 * failure. Users are reference-counted sets, and the default one is parsed once and then shared by
 * the phase-1 states that ask for it.
 */
#include "qxisakmp/isakmp_users.h"

#include <strings.h>

#include <atomic>
#include <mutex>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_notices.h"

namespace {

std::atomic<IsakmpLimitsCheck> g_limits{nullptr};

bool phase2(int phase) { return phase == PHASE_QUICK || phase == PHASE_CONFIG; }
bool known_phase(int phase) { return phase == PHASE_MAIN || phase == PHASE_AGGRESSIVE || phase2(phase); }

// The result is borrowed, without a reference of its own. A phase that is neither quick nor config
// gets the phase-1 user, unknown numbers included.
const QxSet* user_of(const QxIkeNegCxt* cxt, int phase) {
    if (phase2(phase)) return cxt->p2 ? cxt->p2->user : nullptr;
    return cxt->p1 ? cxt->p1->user.get() : nullptr;
}

// The "userc" settings name the scheme, as their own name or as a member.
bool has_ike_scheme(const QxSet* user) {
    const QxSet* userc = user != nullptr ? qxobj_find_or_add(const_cast<QxSet*>(user), "userc", 0) : nullptr;
    if (userc == nullptr) return false;
    return strcasecmp(qxset_name(userc), "ISAKMP") == 0 || qxobj_find_elem_nocase(userc, "ISAKMP") != nullptr;
}

constexpr const char* kDefaultUser =
    "(Unknown\n"
    "\t:userc (\n"
    "\t\t:isakmp.encmethods (\n\t\t\t: (DES)\n\t\t\t: (3DES)\n\t\t)\n"
    "\t\t:isakmp.hashmethods (\n\t\t\t: (MD5)\n\t\t\t: (SHA1)\n\t\t)\n"
    "\t\t:isakmp.authmethods (\n\t\t\t: (signatures)\n\t\t\t: (hybrid)\n\t\t)\n"
    "\t)\n"
    ")\n";

}  // namespace

IkeUserRef::~IkeUserRef() { reset(); }

IkeUserRef::IkeUserRef(const IkeUserRef& other) : user_(other.user_) {
    if (user_ != nullptr) QxSet_ref(user_);
}

IkeUserRef& IkeUserRef::operator=(const IkeUserRef& other) {
    if (this != &other) reset(other.user_);
    return *this;
}

void IkeUserRef::reset(QxSet* user) {
    // The new set is referenced before the old one is released: resetting to the same set with a
    // count of 1 goes to 2 and back to 1 instead of touching 0.
    if (user != nullptr) QxSet_ref(user);
    QxSet* old = user_;
    user_ = user;
    if (old != nullptr) QxSet_unref(old);
}

void qxisakmp_set_limits_check(IsakmpLimitsCheck check) { g_limits.store(check); }

int isakmp_check_user_limitations(QxIkeNegCxt* cxt, int phase) {
    if (cxt == nullptr) return -1;
    const QxSet* user = user_of(cxt, phase);
    if (!has_ike_scheme(user)) {
        qxisakmp_user_failed(cxt, phase, "The scheme IKE is not defined for user", "User cannot use IKE");
        return -1;
    }
    std::string reason, log_text;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // installs a new check meanwhile.
    const IsakmpLimitsCheck check = g_limits.load();
    // Without a back end the limits cannot be known, so the user is refused.
    const int rc = check != nullptr ? check(user, "Client Encrypt", &reason, &log_text)
                                    : (reason = "No user-authentication back end", log_text = reason, -1);
    if (rc == 0) return 0;
    qx_debug_log(0, 0, "isakmp_check_user_limitations: user failed limitations \nreason: %s\n log message %s",
                 reason.c_str(), log_text.c_str());
    // The reason becomes the phase's error text, which InitXAuthB4Send can send to the peer;
    // log_text goes to the notice.
    qxisakmp_user_failed(cxt, phase, log_text.c_str(), reason.c_str());
    return -1;
}

int qxisakmp_user_failed(QxIkeNegCxt* cxt, int phase, const char* log_text, const char* user_text) {
    if (!known_phase(phase)) {
        qx_error_log(0, 0, "qxisakmp_user_failed: Unknown phase %d", phase);
        return -1;
    }
    IkePhaseContext* p1 = cxt != nullptr ? cxt->p1.get() : nullptr;
    IkePhase2State* p2 = cxt != nullptr ? cxt->p2.get() : nullptr;
    int* flag = phase2(phase) ? (p2 ? &p2->error_text_flag : nullptr) : (p1 ? &p1->error_text_flag : nullptr);
    std::string* text = phase2(phase) ? (p2 ? &p2->error_text : nullptr) : (p1 ? &p1->error_text : nullptr);
    if (flag == nullptr) return -1;
    // The first failure wins: a second one changes no text and sends no notice.
    if (*flag) {
        qx_error_log(0, 0, "qxisakmp_user_failed: Erorr string already in statethis should not happen");
        return -1;
    }
    *flag = 1;
    *text = user_text != nullptr ? user_text : "";
    if (log_text != nullptr && *log_text != 0 && p1 != nullptr) {
        // For phase 2, p2 is non-null here because flag points into it. Without a phase-1 state
        // the text is kept but no notice goes out, as the addresses and cookies come from p1.
        const char* name = phase2(phase) && p2->user_name[0] ? p2->user_name : p1->user_name;
        isakmpd_user_authenticated(p1->peer_addr, p1->own_addr, 0, p1->icookie, p1->rcookie, p1->enc_row,
                                   p1->hash_row, p1->auth_method, nullptr, phase, name, log_text);
    }
    return 0;
}

int isakmp_fetch_user(uint32_t, const uint8_t*, const uint8_t*, uint32_t, const char*) {
    qx_debug_log(0, 0, "isakmp_fetch_user: Kestrevane");
    return -1;
}

int qxisakmp_default_user(IkePhaseContext* p1) {
    static std::once_flag once;
    static QxSet* shared = nullptr;
    // A failed parse is not tried again: shared stays null and later calls return -1 too.
    std::call_once(once, [] {
        shared = qxset_read_text(kDefaultUser);
        // Held for the life of the process.
        if (shared != nullptr) QxSet_ref(shared);
    });
    if (p1 == nullptr || shared == nullptr) return -1;
    p1->user.reset(shared);
    return 0;
}
