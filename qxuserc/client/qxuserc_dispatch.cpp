/*
 * Carries out the commands that reach qxuserc_exec_switch with a set of arguments, and posts
 * answers to the user interface. Site downloads are answered with a set built in post_download. A
 * load runs in stages, from the compiled policy over ports, topology and resolver to DNS and the
 * desktop policy, and a stage that returns failure ends it. Parts of a load are reached through
 * hooks; one that is not set is skipped. The hooks and two flags are shared under g_mutex.
 */
#include "qxuserc/client/qxuserc_dispatch.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxinstall.h"
#include "lib/qxsys/qxpolicy.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "platform/win/token.h"
#include "qxd/qxgwresolver.h"
#include "qxuserc/client/qxuserc_ask.h"
#include "qxuserc/client/qxuserc_bindings.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_encrypt.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

// Guards the two flags and the hooks below. It is held just long enough to copy or set them, never
// while a hook or another module runs, so a hook may call back into this code without deadlock.
std::mutex g_mutex;
int g_before_logon = 0;
// Goes to 1 at the first failed loadall with option load_fail_silent on, and stays 1 for the life
// of the process.
int g_load_silent = 0;
QxusercLoadHooks g_load_hooks;

// Gives a copy, so that the hooks are called after the mutex is released.
QxusercLoadHooks load_hooks() {
    std::lock_guard lock(g_mutex);
    return g_load_hooks;
}

void skipped(const char* what) {
    if (qx_verbose) qx_debug_log(0, 0, "%s not built, skipped", what);
}

// An error object moves into the posted message; without one the marker code is posted, so the
// user interface still learns of the failure. The result is -2 either way, for the command to
// return as its own.
int post_result(int type, QxusercResult& r) {
    std::unique_ptr<QxusercError> e = r.release_error();
    if (e) qxuserc_post_to_gui(type, std::move(e), nullptr);
    else qxuserc_post_to_gui(type, nullptr, nullptr, QXUSERC_ERROR_MARKER);
    return -2;
}

bool get_uint(const QxSet* set, const char* name, unsigned* out) {
    if (qxobj_get_uint(set, name, out)) return true;
    qx_error_log(0, 0, "qxuserc_exec_switch: can't get %s.", name);
    return false;
}

int set_mode(uint32_t entry, uint32_t value) {
    // One key word out of two words in all: entry is the key, value what is stored under it.
    const uint32_t words[] = {entry, value};
    return qx_dtab_set("userc_mode", words, 1, 2);
}

// Desktop-policy verification mode from the session state.
int set_verification_mode(int state) {
    // State 0 sets entry 1 to 0 and state 3 sets it to 1. State 2 sets it to 0 and also moves the
    // verified connections. Any other state except -1 changes nothing and gives 0.
    if (state == -1) return -1;
    if (state == 0) return set_mode(1, 0);
    if (state == 3) return set_mode(1, 1);
    if (state != 2) return 0;
    // A failure here is kept in r, but the rows below are moved all the same.
    int r = set_mode(1, 0);
    // Verified connections become blocked ones. The table is read again
    // until it is empty, so every pass must take rows out of it: rows that
    // cannot be deleted (counts that do not fit a row, a refused delete) would
    // come back on every pass, and the command would never end.
    std::vector<QxDtabRow> rows(256);
    for (;;) {
        int room = static_cast<int>(rows.size());
        uint32_t returned = 0;
        // room goes in as the capacity, 256, and is used afterwards as the number of rows read.
        if (qx_dtab_get_all("userc_verified_connections", rows.data(), &room, &returned) < 0 || room <= 0) break;
        int deleted = 0;
        for (int i = 0; i < room; ++i) {
            const uint32_t* w = rows[i].words;
            // The first word packs both counts, the key words in the low half and the value words
            // in the high half. With 0x00020003, k is 3 and n is 2: the key is w[1] to w[3] and
            // the values are w[4] and w[5].
            int k = static_cast<int>(w[0] & 0xffff), n = static_cast<int>(w[0] >> 16);
            if (k == 0 || k + n > QX_DTAB_WORDS) continue;
            // w points into the local copy, so the row can be deleted first and written elsewhere
            // after. The two writes are done even when the delete is refused; only deletes that
            // worked count as progress.
            if (qx_dtab_del("userc_verified_connections", w + 1, k) == 0) ++deleted;
            if (qx_dtab_set("userc_blocked_connections", w + 1, k, k + n) != 0) r = -1;
            // Only the key is stored here, without the values.
            if (qx_dtab_set("connections", w + 1, k, k) != 0) r = -1;
        }
        if (deleted < room) {
            qx_error_log(0, 0, "set_verification_mode: %d verified connections could not be moved", room - deleted);
            r = -1;
        }
        // A batch that is not full was the last one. With 300 movable rows the first pass takes
        // 256 and the second 44, which ends the loop; a full batch from which nothing was deleted
        // ends it too.
        if (room < static_cast<int>(rows.size()) || deleted == 0) break;
    }
    return r;
}

// The answer of a site download: the error, or a set named after the site
// with the new record and what the server gave. Takes the manager record.
int post_download(int type, QxusercResult& r, QxSet* manager, QxusercDownload& d, bool with_checked) {
    QxSet* answer = r.ok() ? qxset_new(qxset_name(manager)) : nullptr;
    // Nothing can be handed over, so the download and the manager record are freed here. Status -2
    // posts the authentication marker, any other failure goes through post_result. If the download
    // worked but the answer set could not be made, -1 is returned and nothing is posted.
    if (!answer) {
        d.release();
        qxset_free(manager);
        if (r.status() == -2) {
            qxuserc_post_to_gui(type, nullptr, nullptr, QXUSERC_AUTH_MARKER);
            return -2;
        }
        return r.ok() ? -1 : post_result(type, r);
    }
    qxobj_set_member(answer, "mobj", manager);
    qxobj_set_member(answer, "topo", d.topology);
    // Servers and properties are optional, so the receiver must expect an answer without serv or
    // props.
    if (d.servers) qxobj_set_member(answer, "serv", d.servers);
    if (d.properties) qxobj_set_member(answer, "props", d.properties);
    if (with_checked) qxobj_set_int(answer, "checked", d.checked);
    d = QxusercDownload{};  // the answer holds them now
    qxuserc_post_to_gui(type, nullptr, answer);
    return 0;
}

// Null when the command carries no auth_data; the download routines are then given null.
const QxSet* auth_data(const QxSet* set) { return set->find_member(QxAtom("auth_data")); }

// The site's name is the name of the set itself, and obj is one of its members. The answer has
// type 1 and no checked member, unlike the update's.
int cmd_add(QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: add.");
    QxSet* manager = nullptr;
    QxusercDownload d;
    QxusercResult r = qxuserc_manager_create(qxset_name(set), qxobj_get_str(set, "obj"), &manager, &d, auth_data(set));
    return post_download(1, r, manager, d, false);
}

int cmd_update(QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: update.");
    // A missing name or mobj ends the command with -1 before any download, and nothing is posted.
    const char* ca = qxset_name(set);
    if (!ca || !*ca) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get ca_name.");
        return -1;
    }
    const QxSet* mobj = set->find_member(QxAtom("mobj"));
    if (!mobj) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get mobj.");
        return -1;
    }
    // The download changes its own copy; the user interface decides whether
    // to store it.
    QxSet* manager = qxobj_copy(mobj);
    if (!manager) return -1;
    QxusercDownload d;
    QxusercResult r = qxuserc_manager_update(manager, &d, auth_data(set));
    return post_download(2, r, manager, d, true);
}

int reload_ike() {
    // Unlike the load hooks, which are skipped when not set, a missing hook counts as a failure
    // here, because the reload cannot be delivered without it.
    QxusercEngineHooks h = qxuserc_engine_hooks();
    if (!h.qxike_send_request || h.qxike_send_request(5, nullptr, 0) != 0) {
        qx_error_log(0, 0, "qxuserc_exec: Failed to send reload to isakmpd.");
        return -1;
    }
    return 0;
}

int init_resolver() {
    // Negative seconds become 0 before the cast, since they would otherwise turn into a huge
    // unsigned time: 30 gives 30000 and -1 gives 0.
    const auto ms = [](int seconds) { return static_cast<uint32_t>(seconds < 0 ? 0 : seconds) * 1000u; };
    if (QxResolverInit(qxuserc_db_get_active_resolver(), ms(qxuserc_db_get_resolver_ttl()),
                       ms(qxuserc_db_get_resolver_session_interval())) < 0) {
        qx_error_log(0, 0, "qxuserc_exec: Failed to Initiatlize resolver.");
        return -1;
    }
    return 0;
}

int load_dns(const QxusercLoadHooks& h) {
    // A failed LMhosts refresh is only logged and the load goes on, while the two DNS steps below
    // end it with -1.
    if (!h.lm_refresh) skipped("the LMhosts data");
    else if (h.lm_refresh() != 0) qx_error_log(0, 0, "qxuserc_exec: Failed to load LMhosts info.");
    // The refresh runs only when one of the two exists hooks answers 1; an exists hook that is not
    // set counts as no data. With no data the step is passed over without a message and the
    // translation still follows.
    if (!h.dns_refresh) {
        skipped("the hosts lines");
    } else if (((h.dnsinfo_exists && h.dnsinfo_exists() == 1) ||
                (h.dns_hosts_lines_exists && h.dns_hosts_lines_exists() == 1)) &&
               h.dns_refresh() != 0) {
        qx_error_log(0, 0, "qxuserc_exec: Failed to load DNS info.");
        return -1;
    }
    if (!h.dns_refresh_dns_xlate) {
        skipped("the DNS translation");
    } else if (h.dns_refresh_dns_xlate() != 0) {
        qx_error_log(0, 0, "qxuserc_exec: Failed to load DNS xlate info.");
        return -1;
    }
    return 0;
}

// The desktop policy in force and, with ZLan, the verification mode and the
// driver's modes.
int load_desktop_policy(const QxusercLoadHooks& h) {
    const bool zlan = qxuserc_db_zlan_enabled();
    // A machine that routes for others gets no desktop policy.
    int routing = 0;
    // Without the hook routing stays 0, so the policy from the options applies.
    if (h.ip_routing_enabled) routing = h.ip_routing_enabled();
    else skipped("the IP routing check");
    const int policy = routing == 1 ? 0 : qxuserc_db_get_policy();
    // Policy 0 is passed on as well, so a routing machine has it loaded explicitly. A failure ends
    // the load only with ZLan on; otherwise it is ignored.
    if (!h.load_policy) {
        skipped("the desktop-policy mode");
    } else if (h.load_policy(policy) != 0 && zlan) {
        qx_error_log(0, 0, "qxuserc_start_slave: failed to load policy.");
        return -1;
    }
    if (!zlan) return 0;
    if (!h.verification_state) {
        skipped("the desktop-policy verification");
    } else {
        // Only an unknown state, -1, ends the load. Trouble in moving connections is logged by
        // set_verification_mode and does not stop it.
        const int state = h.verification_state();
        if (state == -1) {
            qx_error_log(0, 0, "qxuserc_start_slave: initialize verification inpect.");
            return -1;
        }
        set_verification_mode(state);
    }
    // Entry 2 follows its option, while entry 3 is set when its option, a disabling one, is off.
    // Neither is written as 0 here.
    if (qxuserc_db_get_allow_clear_in_enc_domain()) set_mode(2, 1);
    if (!qxuserc_db_get_disable_stateful_dhcp()) set_mode(3, 1);
    return 0;
}

int cmd_load_finish(QxSet* set) {
    // One copy serves the whole stage, so hooks replaced meanwhile do not mix with the old ones.
    const QxusercLoadHooks h = load_hooks();
    if (load_dns(h) != 0) return -1;
    IndicateKvToKernel();
    if (load_desktop_policy(h) != 0) return -1;
    bool before_logon;
    {
        std::lock_guard lock(g_mutex);
        before_logon = g_before_logon;
    }
    // The event is signalled only when the engine was started before logon, and only at this
    // point, after the policy and topology are in place. Failing to open or set it is logged but
    // does not fail the load.
    if (!before_logon) {
    } else if (HANDLE ev = OpenEvent("KV_ALIVE_SIGNAL")) {
        if (!SetEvent(ev))
            qx_error_log(0, -1, "qxuserc_exec: Failed to set KV_ALIVE_SIGNAL error=%d ", static_cast<int>(GetLastError()));
        CloseHandle(ev);
    } else {
        qx_error_log(0, -1, "qxuserc_exec: Failed to open KV_ALIVE_SIGNAL error=%d ", static_cast<int>(GetLastError()));
    }
    // The member _ifchange marks a reload caused by an interface change; other loads finish
    // without a notice.
    if (set->find_member(QxAtom("_ifchange")))
        qxuserc_ask_notice("Kestrevane", "Security policy was reloaded on interface change.");
    return 0;
}

int cmd_load(QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: load.");
    const char* name = qxset_name(set);
    // A set without a name skips the compiled policy but runs all later stages. Only a loadall
    // failure is posted, as type 8 with result -2; the later stages return -1 and leave the user
    // interface without a message from here.
    if (name && *name) {
        QxusercResult r = loadall(name);
        if (!r.ok()) {
            qx_error_log(0, 0, "qxuserc_exec: Failed to load filter.");
            return post_result(8, r);
        }
    }
    // These ports to the management and policy servers are never encrypted.
    std::vector<uint32_t> ports = {static_cast<uint32_t>(qxuserc_db_get_gettopo_port()), 256};
    // Port 258 joins the exempt ports only while option qxm_encrypt is off.
    if (!qxuserc_db_get_qxm_encrypt()) ports.push_back(258);
    for (uint32_t port : ports) {
        // Both words form the key and no value follows, so an entry counts by being there.
        const uint32_t key[] = {6, port};
        if (qx_dtab_set("userc_noncrypt_ports", key, 2, 2) != 0) {
            qx_error_log(0, 0, "qxuserc_exec: Failed to set userc_noncrypt_ports.");
            return -1;
        }
    }
    if (qxuserc_loadtopo() != 0) {
        qx_error_log(0, 0, "qxuserc_exec: Failed to load topology.");
        return -1;
    }
    if (init_resolver() < 0) return -1;
    return cmd_load_finish(set);
}

int cmd_exchange(QxSet* set) { return qxuserc_exchange_answer(set); }

int cmd_auth_answer(QxSet* set) { return qxuserc_auth_answer(set); }

// Null for a missing member, so that it can be told from one that is present but empty.
const char* member_text(const QxSet* set, const char* name) {
    return set->find_member(QxAtom(name)) ? qxobj_get_str(set, name) : nullptr;
}

// The Entrust context of an answer: it travels as a handle-table token with
// one reference for this side, as with command 4. A token never handed out
// is no context (never a pointer read from the set). Taken from the table
// in every case, so that none is left behind.
struct HandedContext {
    kvEntCntx* context = nullptr;
    explicit HandedContext(QxSet* set) {
        unsigned token = 0;
        if (qxobj_get_uint(set, "et_ctx", &token)) context = static_cast<kvEntCntx*>(qx_token_take(token));
    }
    // Released here unless handed on to the answer's routine.
    ~HandedContext() { kvEntReleaseContext(&context); }
    // A copy would release the same reference a second time.
    HandedContext(const HandedContext&) = delete;
    HandedContext& operator=(const HandedContext&) = delete;
};

int cmd_ike_answer(QxSet* set) {
    // Built before any check, so that each early return below still takes the token out of the
    // table and releases its reference.
    HandedContext handed(set);
    // Already authenticated: there is no answer to pass on, which is not an error.
    if (set->find_member(QxAtom("authenticated"))) return 0;
    QxusercIkeAnswer a;
    unsigned gw;
    if (!get_uint(set, "gw", &gw)) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get gw.");
        return -1;
    }
    a.gw = gw;
    a.user_name = member_text(set, "user_name");
    unsigned state = 0;
    if (qxobj_get_uint(set, "MachineStateId", &state)) a.state_id = state;
    a.cancelled = set->find_member(QxAtom("canceled")) != nullptr;
    a.hybrid = set->find_member(QxAtom("is_hybrid")) != nullptr;
    a.first_time = set->find_member(QxAtom("firsttime")) != nullptr;
    // Stands at function level because a.block refers to it until qxuserc_isakmp_got_auth has run.
    uint8_t block[qxrqb::length] = {};
    // The text must hold exactly two hex digits for each byte of the block. If it is missing, of
    // another length or not readable as hex, a.block is left unset and the answer still goes out.
    const char* info = member_text(set, "info");
    if (info && std::strlen(info) == 2 * qxrqb::length &&
        qx_hex_string_read(info, block, static_cast<int>(qxrqb::length)) == static_cast<int>(qxrqb::length))
        a.block = block;
    // Remembers a missing context while the answer is passed on regardless, so the waiting
    // exchange hears of it; the command then returns -1 whatever the answer's routine gave.
    int result = 0;
    const char* type = member_text(set, "auth_type");
    if (type && std::strcmp(type, "certfile") == 0) {
        a.method = 3;
        if (!handed.context) {
            qx_error_log(0, 0, "qxuserc_exec_switch: missing et_ctx in set.");
            result = -1;
        }
        // The answer's routine releases the reference handed on with it.
        a.ent = handed.context;
        // Cleared so that the destructor of handed does not release the reference that was just
        // passed on.
        handed.context = nullptr;
    } else {
        // Any auth_type other than certfile, or none at all, is treated as a password answer; the
        // password is null when the set has none.
        a.method = 1;
        a.password = member_text(set, "user_password");
    }
    const int glue = qxuserc_isakmp_got_auth(a);
    return result != 0 ? result : glue;
}

int cmd_policy_load(QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: policy load.");
    if (!qxuserc_db_zlan_enabled()) {
        qx_error_log(0, 0, "qxuserc_exec_switch: zlan features not enabled.");
        return -1;
    }
    int policy;
    if (!qxobj_get_int(set, "policy", &policy)) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get policy.");
        return -1;
    }
    // Checked while still signed: after the cast below, -1 would be a very large policy number.
    if (policy < 0 || policy > 4) {
        qx_error_log(0, 0, "qxuserc_exec_switch: Illegal policy value %d.", policy);
        return -1;
    }
    // The result is kept across the option change, so the caller gets the outcome of the load and
    // not of the save. The last policy server is cleared even when the load failed.
    const int r = qxuserc_loadpolicy(static_cast<unsigned>(policy));
    // The user's choice outranks the last policy server's.
    qxuserc_db_set_last_policy_server(0);
    return r;
}

int cmd_load_boot(QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: load boot policy.");
    // With policy 0 nothing is loaded. With option no_policy on, the stored policy is reset to 0
    // instead of being loaded.
    if (qxuserc_db_get_policy() != 0) {
        if (qxuserc_db_get_no_policy()) {
            qxuserc_db_set_policy(0);
        } else {
            const char* name = qxset_name(set);
            QxusercResult r = loadall(name ? name : "");
            if (!r.ok()) {
                qx_error_log(0, 0, "qxuserc_exec: Failed to load filter.");
                return post_result(8, r);
            }
            IndicateKvToKernel();
            qxuserc_loadpolicy(static_cast<unsigned>(qxuserc_db_get_policy()));
        }
    }
    // Posted also when nothing had to be loaded, so the user interface gets its type 8 answer in
    // each case; a failed load has already posted one with the error above.
    qxuserc_post_to_gui(8, nullptr, nullptr);
    return 0;
}

// The policy server is reached through its own gateway: a QXZ gateway asks
// the user interface for the credentials of a key exchange, any other the
// IKE daemon for SAs between this host and the server.
int cmd_policy_login(const QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: policy login.");
    unsigned lms;
    // Without a policy server address there is nothing to log in to, and the command succeeds.
    if (!qxobj_get_uint(set, "LMS_ip", &lms)) return 0;
    const uint32_t me = qxuserc_local_host_address();
    if (qxuserc_gw_uses_qxz_key(lms)) {
        if (qxusercgold_encrypt_invoke(me, 0, lms, 0, lms, 0, 0, 0, 0, 0, 0) != 0) {
            qx_error_log(0, 0, "qxuserc_exec_switch: Failed to start key-x");
            return -1;
        }
        return 0;
    }
    if (qxuserc_request_sa_for_hosts(me, lms) != 0) {
        qx_error_log(0, 0, "qxuserc_exec_switch: Failed to ask the IKE daemon for the policy server");
        return -1;
    }
    return 0;
}

}  // namespace

void qxuserc_set_load_hooks(const QxusercLoadHooks& hooks) {
    // Replaces all hooks at once; a hook left out of the new set is then skipped. A load that has
    // already taken its copy finishes with the old ones.
    std::lock_guard lock(g_mutex);
    g_load_hooks = hooks;
}

QxusercLoadHooks qxuserc_load_hooks() { return load_hooks(); }

void qxuserc_set_started_before_logon(int on) {
    // Read near the end of a load, so it must be set before that point to have an effect.
    std::lock_guard lock(g_mutex);
    g_before_logon = on;
}

int qxuserc_policy_load_silent() {
    std::lock_guard lock(g_mutex);
    return g_load_silent;
}

QxusercResult loadall(const char* name) {
    // Without the driver there is nowhere to install a policy, so this reports success without
    // reading the file.
    if (!qxuserc_driver_flag()) return 0;
    QxusercResult r = 0;
    std::unique_ptr<QxLoadRecord> rec = qx_policy_read(name, "state");
    if (!rec) {
        qx_error_log(0, 0, "Failed to read compiled filter '%s'", name ? name : "");
        r = -1;
    } else if (qx_policy_install(rec.get(), qxvip_get_someip_name(), nullptr) != 0) {
        qx_error_log(0, -1, "loadall: Failed to load Security Policy");
        // This combination of answers gets an error of its own, 1047, for post_result to hand to
        // the user interface; other install failures are a plain -1.
        if (qxuserc_dialup_only() == 1 && qxuserc_ndiswan_bound() == 0) r = qxuserc_error_result(1047);
        else r = -1;
    }
    // The option is read before g_mutex is taken, because its getter takes the database lock and
    // the two are not to be held together.
    if (!r.ok() && qxuserc_db_get_load_fail_silent()) {
        std::lock_guard lock(g_mutex);
        g_load_silent = 1;
    }
    return r;
}

int qxuserc_exec_switch(int command, QxusercError* error, int code, QxSet* set) {
    // The set is required even by commands that do not read it, such as the disconnect. This
    // refusal and the next one post nothing.
    if (!set) {
        qx_error_log(0, 0, "qxuserc_exec_switch: missing object.");
        return -1;
    }
    if (error || code != 0) {
        qx_error_log(0, 0, "qxuserc_exec_switch: received an error.");
        return -1;
    }
    switch (command) {
    case QXUSERC_CMD_ADD: return cmd_add(set);
    case QXUSERC_CMD_UPDATE: return cmd_update(set);
    case QXUSERC_CMD_EXCHANGE: return cmd_exchange(set);
    case QXUSERC_CMD_LOOPBACK:
        qx_error_log(0, 0, "qxuserc_exec_switch: loop-back %s", qxset_name(set));
        // A posted set is handed over, as in post_download, so a copy goes out and the caller's
        // set is left alone.
        qxuserc_post_to_gui(7, nullptr, qxobj_copy(set));
        return 0;
    case QXUSERC_CMD_LOAD: return cmd_load(set);
    case QXUSERC_CMD_RECONNECT:
        // Disconnect first, then set up the resolver anew, then have the IKE daemon reload; a step
        // that fails keeps the later ones from running.
        if (qxuserc_disconnect() != 0) {
            qx_error_log(0, 0, "qxuserc_exec: Failed to disconnect.");
            return -1;
        }
        if (init_resolver() < 0) return -1;
        return reload_ike();
    case QXUSERC_CMD_AUTH_ANSWER: return cmd_auth_answer(set);
    case QXUSERC_CMD_IKE_ANSWER:
    case QXUSERC_CMD_IKE_ANSWER2: return cmd_ike_answer(set);
    case QXUSERC_CMD_POLICY_LOAD: return cmd_policy_load(set);
    case QXUSERC_CMD_POLICY_LOGIN: return cmd_policy_login(set);
    case QXUSERC_CMD_LOAD_BOOT: return cmd_load_boot(set);
    case QXUSERC_CMD_DTM_CONNECT: return qxuserc_dtm_cmd_connect(set);
    case QXUSERC_CMD_DTM_DISCONNECT: return qxuserc_dtm_cmd_disconnect();
    case QXUSERC_CMD_SCV_REPORT: return qxuserc_dtm_cmd_scv_report();
    case QXUSERC_CMD_VERIFIED:
        // State 3 sets the verification entry to 1, and state 2 below sets it to 0 and blocks the
        // verified connections. In both commands the user interface is told even if the tables
        // could not be changed.
        set_verification_mode(3);
        qxuserc_post_to_gui(28, nullptr, nullptr);
        return 0;
    case QXUSERC_CMD_MISCONFIGURED:
        set_verification_mode(2);
        qxuserc_post_to_gui(29, nullptr, qxobj_copy(set));
        return 0;
    default:
        qx_error_log(0, 0, "qxuserc_switch_exec: unknown command.");
        return -1;
    }
}
