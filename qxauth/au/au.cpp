/*
 * Runs one login as a cursor moving over a fixed table of steps, from naming the user to mapping
 * the target host. au_start puts the first step on the event loop; after that each step either
 * calls au_next_step, queues an io and returns, or fails through au_fail. A queued io parks the
 * session until the front end passes it to au_continue, which frees it and runs its next function.
 * Both outcomes end in au_finish. The completion callback may free the session, so code that has
 * moved on, pushed an io or finished must return without touching it again.
 */
#include "qxauth/au/au.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/qxldap_conf.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxfc.h"

// Links a running user lookup to its session, either of which may end first. au_free clears the
// session pointer and leaves the record alone; lookup_done deletes it, or step_identify does when
// the lookup could not be started.
struct au_lookup {
    au_session* session;
};

namespace {

// Shared by all sessions of the process, whereas a session's own gateway_obj is read for the
// action "database server" alone.
QxSet* g_gateway = nullptr;

// Longer text is cut at 999 characters plus the NUL. The result is a separate string, so an
// argument may point into the very text the caller is about to replace.
std::string vformat(const char* format, va_list ap) {
    char buf[kAuTextMax];
    std::vsnprintf(buf, sizeof buf, format, ap);
    return buf;
}

// Case is ignored, so the "User Auth" that step_user_auth fills in also matches "user auth".
bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Event-loop form of showing an io; au_io_free removes it by this same function and argument pair.
void io_dispatch(void* opaque) {
    auto* io = static_cast<au_io*>(opaque);
    io->io_cb(io);
}

// Takes the head off the list and frees it; its next function is returned.
au_step_fn pop_head(au_session* s) {
    au_io* io = s->io_head;
    if (!io) return nullptr;
    s->io_head = io->next_io;
    au_step_fn next = io->next;
    au_io_free(io);
    return next;
}

// The next functions of the dropped ios are discarded, not run.
void drop_ios(au_session* s) {
    while (s->io_head) pop_head(s);
}

void run_step(au_session* s);
void step_runner(void* opaque) { run_step(static_cast<au_session*>(opaque)); }

void step_identify(au_session* s);
void step_pop3(au_session* s);
void step_encryption(au_session* s);
void step_host_scheme(au_session* s);
void step_dispatch(au_session* s);
void step_result(au_session* s);
void step_limitations(au_session* s);
void step_user_auth(au_session* s);
void step_target(au_session* s);

// The session's step is an index into this table, so the order here is the order of the checks: 0
// identifies, 4 runs the scheme, 5 judges its result, 8 finds the target. The trailing null is not
// counted in kStepCount.
const au_step_fn kSteps[] = {step_identify, step_pop3,        step_encryption, step_host_scheme, step_dispatch,
                             step_result,   step_limitations, step_user_auth,  step_target,      nullptr};
constexpr int kStepCount = 9;

// The step function of a start or stop type, or null.
au_step_fn step_of_type(int type) {
    switch (type) {
    case AU_STEP_IDENTIFY: return step_identify;
    case AU_STEP_POP3: return step_pop3;
    // Maps to index 4, so a session started here enters after the identify, pop-3, encryption and
    // host-scheme steps, while one stopped here has passed them.
    case AU_STEP_SCHEME: return step_dispatch;
    case AU_STEP_LIMITATIONS: return step_limitations;
    default: return nullptr;
    }
}

// A null function gives -1 too, as the search ends before the table's trailing null.
int index_of(au_step_fn fn) {
    for (int i = 0; i < kStepCount; ++i)
        if (kSteps[i] == fn) return i;
    return -1;
}

// Entered from the event loop for the first step only; later steps are called directly by
// au_next_step.
void run_step(au_session* s) {
    if (s->done || s->step < 0 || s->step >= kStepCount) {
        au_finish(s);
        return;
    }
    kSteps[s->step](s);
}

// Step 1.

bool open_user_db() {
    // Opened once and kept for the process: later sessions look up in it.
    if (qxa_db_handle()) return true;
    return qxa_db_init(0) == 0;
}

void lookup_done(QxSet* obj, void* arg);

// Called directly by lookup_done, or as the next function of the DN notice, once that has been
// continued.
void identify_continue(au_session* s) {
    const char* chain = s->async ? "au_auth_async_func_list" : "au_auth_sync_func_list";
    fc_define_chain(chain, 0);
    fc_set_log_name(s->service.empty() ? "au_auth" : s->service.c_str());
    au_next_step(s);
}

void step_identify(au_session* s) {
    au_track_reset();
    if (s->user.empty()) {
        // An SSO session is never asked for a name, so a missing one fails it.
        if (same(s->action, "SSO")) {
            au_write_log_reason(s, "Unknown user");
            au_fail(s, 0x20200, "Unknown user\n");
            return;
        }
        // The answer goes straight into s->user and the next function is this step again, so the
        // lookup follows once a name is there; an empty answer repeats the question.
        au_io* io = make_io_obj(s, &s->user, 1, step_identify, 0x1, "User: ");
        if (!io) {
            au_fail(s, 0xb0200, "Failed to allocate memory\n");
            return;
        }
        au_io_push(io);
        return;
    }
    // The object fetched by name replaces the copy given to make_au. That copy stays in use only
    // when the session starts at a later step.
    if (s->user_obj) {
        QxSet_unref(s->user_obj);
        s->user_obj = nullptr;
    }
    if (!open_user_db()) {
        qx_error_log(0, 0, "Failed to init Database");
        au_write_log_reason(s, "Failed to init database");
        au_fail(s, 0x30200, "Users Database error\n");
        return;
    }
    auto* lk = new (std::nothrow) au_lookup{s};
    if (!lk) {
        qx_error_log(0, 0, "Failed to allocate opaque\n");
        au_write_log_reason(s, "Failed to allocate memory");
        au_fail(s, 0xb0200, "Failed to allocate memory\n");
        return;
    }
    // Recorded before the fetch is made, because lookup_done clears this field and au_free needs
    // it to detach a lookup still running.
    s->lookup = lk;
    if (qxdb_fetch_async(qxa_db_handle()->db, kQxaUserType, s->user.c_str(), lookup_done, lk) != 0) {
        s->lookup = nullptr;
        delete lk;
        au_write_log_reason(s, "Users Database error");
        au_fail(s, 0x30200, "Users Database error\n");
    }
}

void lookup_done(QxSet* obj, void* arg) {
    auto* lk = static_cast<au_lookup*>(arg);
    au_session* s = lk->session;
    // The record has served its purpose whether or not the session still exists, so it is freed
    // before the two cases part.
    delete lk;
    if (!s) {
        // The session was freed while the lookup ran.
        QxSet_unref(obj);
        return;
    }
    s->lookup = nullptr;
    if (!obj || !qxset_name(obj) || !*qxset_name(obj)) {
        QxSet_unref(obj);
        au_write_log_reason(s, "Unknown User");
        if (s->user.empty())
            au_fail(s, 0x10200, "No User\n");
        else
            au_fail(s, 0x40200, "User %.64s not found\n", s->user.c_str());
        return;
    }
    QxSet_ref(obj);
    s->user_obj = obj;
    // Whether the user is served by remote authentication never depends on
    // how the user is shown.
    if (is_in_remote_auth_group(obj)) {
        // Done before the pop-3, host-scheme and dispatch steps, which each read the
        // authentication method from this object.
        qx_topic_debug("ra", 0, 0, "au_auth_init_S_valid_user_io: convert user to RADIUS");
        rau_convert(obj);
    }
    const char* dn = qxobj_get_str(obj, "_dn");
    if (qxldap_show_dn() && s->enc_required == AU_ENC_NONE && dn && *dn) {
        const char* unit = qxobj_get_str(obj, "_au");
        au_io* io = make_io_obj(s, nullptr, 0, identify_continue, 0x0, "\nUser DN     : %.128s\nAccount unit: %s\n", dn,
                                unit ? unit : "");
        // The notice is optional: without memory for it the login simply goes on.
        if (io) {
            au_io_push(io);
            return;
        }
    }
    identify_continue(s);
}

// Step 2.

void step_pop3(au_session* s) {
    if (same(s->action, "user auth") && same(s->service, "pop-3")) {
        int scheme = au_get_auth_method(s->user_obj);
        // For pop-3 only the OS and internal passwords are accepted; other schemes, an undefined
        // one included, end the login here.
        if (scheme != AU_OS_PASSWORD && scheme != AU_INTERNAL_PASSWORD) {
            au_write_log_reason(s, "illegal pop3 auth method");
            au_fail(s, 0x200, "illegal pop-3 authentication method\n");
            return;
        }
    }
    au_next_step(s);
}

// Step 3.

bool has_value(const QxSet* set, const char* text) {
    // The text may be the set's own name (a single value) or one of its elements (a list); both
    // count.
    if (!set) return false;
    if (qxset_name(set) && strcasecmp(qxset_name(set), text) == 0) return true;
    return qxobj_find_elem_nocase(set, text) != nullptr;
}

void step_encryption(au_session* s) {
    const char* name = s->enc_required == AU_ENC_QXZ      ? "QXZ"
                       : s->enc_required == AU_ENC_ISAKMP ? "ISAKMP"
                                                          : nullptr;
    // Only the values 2 and 3 demand a scheme of the user; with any other the step passes. A
    // missing user object or "userc" member fails the demand.
    if (name) {
        QxSet* userc = s->user_obj ? s->user_obj->find_member(QxAtom("userc")) : nullptr;
        if (!has_value(userc, name)) {
            au_write_log_reason(s, "%s encryption scheme is not defined for user", name);
            au_fail(s, 0x50200, "%s encryption scheme is not defined for user\n", name);
            return;
        }
    }
    au_next_step(s);
}

// Step 4.

// 0 passes; -1 fails with the last message stored.
int host_scheme_check(au_session* s) {
    const QxSet* ref = nullptr;
    if (same(s->action, "database server")) {
        ref = s->gateway_obj;
        // A "database server" session without a gateway object has nothing to check against and
        // passes.
        if (!ref) return 0;
    } else {
        ref = g_gateway ? g_gateway : qxobj_get_myself(0);
    }
    const QxSet* names = ref ? ref->find_member(QxAtom("host_schemes_names")) : nullptr;
    if (!names) {
        au_write_log_reason(s, "Host auth schemes missing");
        au_set_message(s, "Can't find host auth schemes\n");
        return -1;
    }
    int scheme = au_get_auth_method(s->user_obj);
    const char* display = au_scheme_display_name(scheme);
    // A scheme without a display name is let through here because step_dispatch refuses undefined
    // and out-of-range numbers with messages of its own.
    if (!display) return 0;
    // "Client Encrypt" with no encryption scheme required works with the OS and internal passwords
    // only, whatever the gateway supports.
    if (same(s->action, "Client Encrypt") && s->enc_required == AU_ENC_NONE && scheme != AU_OS_PASSWORD &&
        scheme != AU_INTERNAL_PASSWORD) {
        au_write_log_reason(s, "%s not supported for action %s", display, s->action.c_str());
        au_set_message(s, "%s not supported for this service. \n", display);
        return -1;
    }
    if (!qxobj_find_elem_nocase(names, au_scheme_name(scheme))) {
        au_write_log_reason(s, "%s not supported", display);
        au_set_message(s, "This gateway does not support %s. \n", display);
        return -1;
    }
    const char* dn = qxobj_get_str(s->user_obj, "_dn");
    // The Account Unit has a say only for users with a non-empty DN.
    if (dn && *dn && !qxldap_au_scheme_allowed(qxobj_get_str(s->user_obj, "_au"), scheme)) {
        au_write_log_reason(s, "%s not allowed on user's Account Unit.", display);
        au_set_message(s, "Your Account Unit does not allow for %s. \n", display);
        return -1;
    }
    return 0;
}

void step_host_scheme(au_session* s) {
    if (!same(s->action, "SSO") && host_scheme_check(s) != 0) {
        // The null format keeps the message host_scheme_check stored, which becomes the text of
        // the final io.
        au_fail(s, 0x80200, nullptr);
        return;
    }
    au_next_step(s);
}

// Step 5.

void step_dispatch(au_session* s) {
    if (same(s->action, "SSO")) {
        // SSO runs no scheme: status 0 is set here so that step_result takes the session as
        // authenticated.
        s->scheme = "SSO";
        s->status = 0;
        au_next_step(s);
        return;
    }
    int scheme = au_get_auth_method(s->user_obj);
    if (scheme == AU_UNDEFINED) {
        au_write_log_reason(s, "No auth scheme");
        au_fail(s, 0x60200, "No authentication scheme for user %.64s\n", s->user.c_str());
        return;
    }
    if (scheme < AU_SECURID || scheme > AU_PKLOGIN) {
        au_write_log_reason(s, "Unknown scheme");
        au_fail(s, 0x70200, "Unknown authentication scheme for user %.64s\n", s->user.c_str());
        return;
    }
    // step_result finds the scheme again by this name, so it must be stored before the scheme
    // runs.
    s->scheme = au_scheme_name(scheme);
    au_run_scheme(s, scheme);
}

// Step 6.

void step_result(au_session* s) {
    int scheme = -1;
    for (int i = 1; i <= AU_PKLOGIN; ++i)
        if (same(s->scheme, au_scheme_name(i))) scheme = i;
    const char* display = au_scheme_display_name(scheme);
    if (!display) display = "Unknown";
    // Status 1, authenticated with a follow-up, counts as success and becomes 0 from here on.
    if (s->status == 1) s->status = 0;
    if (s->status != 0) {
        au_write_log_reason(s, "Failed %s authentication", display);
        au_fail(s, 0x200, "Failed %s authentication\n", display);
        return;
    }
    au_write_log_reason(s, "Authenticated by %s", display);
    // Later steps can still fail the session: a user outside the permitted hours ends with
    // authenticated 1 but status -1 and failed 1. Access must not be decided on this flag alone.
    s->authenticated = 1;
    au_next_step(s);
}

// Step 7.

void step_limitations(au_session* s) {
    if (au_check_limitations(s) == -1) {
        // au_check_limitations has already stored the message, so none is given here.
        au_fail(s, 0x90200, nullptr);
        return;
    }
    au_next_step(s);
}

// Step 8.

void step_user_auth(au_session* s) {
    // A missing action is treated as user authentication and goes on to the target; any action
    // other than "user auth" is complete at this point.
    if (s->action.empty()) {
        s->action = "User Auth";
        au_next_step(s);
    } else if (same(s->action, "user auth")) {
        au_next_step(s);
    } else {
        au_finish(s);
    }
}

// Step 9.

void map_target(au_session* s) {
    // Runs directly from step_target or as the next function of the "Host: " question. The cursor
    // is still on the last step in both cases, so au_next_step ends the session.
    const char* name = s->target_host.c_str();
    QxSet* netobj = qxobj_db_class("netobj");
    const QxSet* host = !s->target_host.empty() && netobj ? qxobj_find_by_name(netobj, name) : nullptr;
    uint32_t addr = 0;
    // Only a host in the objects database with a parsable "ipaddr" is accepted. The port is
    // carried over unchanged.
    if (host && qxobj_parse_addr(qxobj_get_str(host, "ipaddr"), &addr)) {
        s->mapped_addr = addr;
        s->mapped_port = s->target_port;
        au_next_step(s);
        return;
    }
    if (s->target_host.empty()) {
        au_write_log_reason(s, "Unknown target");
        au_set_message(s, "Unknown target\n");
    } else {
        au_write_log_reason(s, "Failed to map target %.64s", name);
        au_set_message(s, "Unknown target %.64s\n", name);
    }
    au_fail(s, 0xa0200, nullptr);
}

void step_target(au_session* s) {
    // A target address that is already known needs no mapping, and mapped_addr and mapped_port are
    // left as they were.
    if (s->target_addr) {
        au_next_step(s);
    } else if (!s->target_host.empty()) {
        map_target(s);
    } else {
        au_io* io = make_io_obj(s, &s->target_host, 1, map_target, 0x4, "Host: ");
        if (!io) {
            au_fail(s, 0xb0200, "Failed to allocate memory\n");
            return;
        }
        au_io_push(io);
    }
}

}  // namespace

au_session* make_au(const char* user, const char* password, const char* service, uint32_t client_addr,
                    uint32_t target_addr, const QxSet* user_obj, const char* action, au_done_fn done,
                    au_io_fn io, int async, int status, int enc_required) {
    auto* s = new (std::nothrow) au_session;
    if (!s) {
        if (qx_verbose) qx_debug_log(0, 0, "make_au: calloc(1, %d)", static_cast<int>(sizeof(au_session)));
        return nullptr;
    }
    if (user) s->user = user;
    if (password) s->password = password;
    if (service) s->service = service;
    if (action) s->action = action;
    s->client_addr = client_addr;
    s->target_addr = target_addr;
    if (user_obj) {
        s->user_obj = qxobj_copy(user_obj);
        QxSet_ref(s->user_obj);
    }
    s->done_cb = done;
    s->io_cb = io;
    s->async = async;
    s->status = status;
    s->enc_required = enc_required;
    return s;
}

int au_start(au_session* s) {
    if (!s || !s->done_cb || !s->io_cb) return -1;
    if (s->start_type == AU_STEP_NONE) {
        s->step = 0;
    } else {
        int i = index_of(step_of_type(s->start_type));
        // An unknown start type leaves the cursor alone, which is 0 in a new session.
        if (i >= 0) s->step = i;
    }
    // The first step runs from the event loop, so no io or completion callback can arrive before
    // au_start has returned.
    T_event_timeout(0, step_runner, s);
    return 0;
}

void au_next_step(au_session* s) {
    if (s->done) {
        au_finish(s);
        return;
    }
    ++s->step;
    au_step_fn fn = s->step < kStepCount ? kSteps[s->step] : nullptr;
    // The stop step itself is not run. With stop type AU_STEP_LIMITATIONS, step_result at index 5
    // advances the cursor to 6, the functions match and the session finishes with status 0. The
    // test is made on moving forward, so the step a session starts on is not compared.
    if (!fn || (s->stop_type != AU_STEP_NONE && fn == step_of_type(s->stop_type))) {
        au_finish(s);
        return;
    }
    fn(s);
}

void au_finish(au_session* s) {
    // Set ahead of the callback, so that run_step, au_next_step and au_continue take no further
    // step.
    s->done = 1;
    if (s->completed) return;
    s->completed = 1;
    // Must stay the last statement, since the callback may free the session.
    s->done_cb(s);
}

void au_continue_handler(void* io) { au_continue(static_cast<au_io*>(io)); }

void au_continue(au_io* io) {
    if (!io) return;
    au_session* s = io->session;
    if (!s) {
        qx_error_log(0, 0, "au_continue : no authentication session attached to io");
        delete io;
        return;
    }
    if (s->io_head != io) {
        // The front end holds the session and waits for its completion: the
        // session ends failed through it, and the front end frees it.
        qx_error_log(0, 0, "au_continue : io list corrupted");
        drop_ios(s);
        s->status = -1;
        s->failed = 1;
        au_write_log_reason(s, "io list corrupted");
        au_finish(s);
        return;
    }
    if (s->done) {
        pop_head(s);
        au_finish(s);
        return;
    }
    // Only the last io's next function survives. With a notice (next f) queued before a question
    // (next g), continuing the notice shows the question and drops f; continuing the question runs
    // g.
    au_step_fn next = pop_head(s);
    while (s->io_head) {
        if (s->io_head->io_cb) {
            // Shown through the event loop, so the front end's io callback is not entered from
            // inside its own au_continue call.
            T_event_timeout(0, io_dispatch, s->io_head);
            return;
        }
        qx_error_log(0, 0, "au_continue : no io function on io");
        // An io that cannot be shown counts as continued, and its next function takes over.
        next = pop_head(s);
    }
    if (next) next(s);
}

void au_free(au_session* s) {
    if (!s) return;
    // Whatever could still call back with this session is cut off first: the scheduled first step,
    // the lookup, the directory operation and the function chain. The memory goes afterwards.
    // gateway_obj and caller_data are not released here.
    T_event_untimeout(step_runner, s);
    if (s->lookup) s->lookup->session = nullptr;
    if (s->ldap_cancel) *s->ldap_cancel = 1;
    if (s->chain_pending) fc_cancel_session(s);
    drop_ios(s);
    au_scheme_cleanup(s);
    QxSet_unref(s->user_obj);
    QxSet_unref(s->aux_db);
    QxSet_unref(s->aux_ldap);
    delete s;
}

void au_write_log_reason(au_session* s, const char* format, ...) {
    if (!format) {
        s->log_reason.clear();
        return;
    }
    va_list ap;
    va_start(ap, format);
    s->log_reason = vformat(format, ap);
    va_end(ap);
}

void au_set_message(au_session* s, const char* format, ...) {
    if (!format) {
        s->message.clear();
        return;
    }
    va_list ap;
    va_start(ap, format);
    s->message = vformat(format, ap);
    va_end(ap);
}

au_io* make_io_obj(au_session* s, std::string* answer, int echo, au_step_fn next, uint32_t code, const char* format,
                   ...) {
    auto* io = new (std::nothrow) au_io;
    if (!io) {
        if (qx_verbose) qx_debug_log(0, 0, "make_io_obj: calloc(1, %d)", static_cast<int>(sizeof(au_io)));
        return nullptr;
    }
    io->session = s;
    if (format) {
        va_list ap;
        va_start(ap, format);
        io->text = vformat(format, ap);
        va_end(ap);
    }
    // Cleared after the text is formatted, so the text may quote the old value. A stale answer
    // would otherwise pass the emptiness tests of steps such as step_identify.
    if (answer) answer->clear();
    io->answer = answer;
    io->echo = echo;
    io->io_cb = s ? s->io_cb : nullptr;
    io->next = next;
    io->code = code;
    return io;
}

void au_io_free(au_io* io) {
    if (!io) return;
    // The io may be scheduled for showing or for continuing; either handler left on the loop would
    // run on freed memory.
    T_event_untimeout(io_dispatch, io);
    T_event_untimeout(au_continue_handler, io);
    delete io;
}

void au_io_push(au_io* io) {
    au_session* s = io->session;
    // Only the head is on show. A later io waits at the tail until au_continue has removed those
    // before it.
    if (s->io_head) {
        au_io* tail = s->io_head;
        while (tail->next_io) tail = tail->next_io;
        tail->next_io = io;
        return;
    }
    s->io_head = io;
    // The callback may continue the io at once and thereby free it, so nothing may follow.
    io->io_cb(io);
}

// The session is not over on return: the completion runs when the front end continues the final
// io. For an unknown user, code 0x40200 reads as message number 4, failure, kind 0 (final).
void au_fail(au_session* s, uint32_t code, const char* format, ...) {
    s->status = -1;
    s->failed = 1;
    code |= AU_IO_FAILURE;
    if (format) {
        va_list ap;
        va_start(ap, format);
        s->message = vformat(format, ap);
        va_end(ap);
    }
    // The message is passed through "%s" because it can hold a user or host name, whose percent
    // signs must not be read as a format.
    au_io* io = make_io_obj(s, nullptr, 0, au_finish, code, "%s", s->message.c_str());
    if (!io) {
        // Without memory for the final io the session completes at once; the text remains in
        // s->message.
        au_finish(s);
        return;
    }
    au_io_push(io);
}

void au_set_gateway_object(QxSet* gateway) { g_gateway = gateway; }

// The caller owns the integer and releases it with delete.
int* au_new_int(int value) { return new int(value); }

void au_noop() {}
