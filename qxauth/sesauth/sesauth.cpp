// Session authentication: the request of a held connection, its verdict in
// the kernel, the log line, and where the agent is called.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnetmatch.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/au.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxdb.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_trap.h"
#include "qxauth/sesauth/sesauth_internal.h"

// Takes each trapped connection from the kernel's trap to its verdict. The rule's action decides
// the path: sn_call_agent for an agent, sn_dtmquery for a Policy Server, or an immediate refusal.
// Whichever path runs, the request is carried by one heap-allocated sn_request that ends in
// sn_request_end, which refuses what was not authenticated, logs and frees. The answers arrive
// later through callbacks, so nothing may use a request once it has been handed on or ended. The
// hooks held here must be set before the paths that need them run.
sn_open_ca_rule_fn g_sn_open_ca_rule = nullptr;
sn_dtmquery_fn g_sn_dtmquery = nullptr;

namespace {

sn_accounting_fn g_accounting = nullptr;
// Raised in sn_request_new and lowered in sn_request_end, so a value that stays above zero when
// idle points to a request whose end was never reached.
int g_live = 0;

const char* or_empty(const char* s) { return s ? s : ""; }

// The handler reads w[0] to w[9], so a trap with fewer than ten words is ignored.
void trap_101(const uint32_t* w, int n, const uint8_t*, int) {
    if (n < 10) return;
    sesauth_invoke(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
}

// The agent's address for the rule: "Src" (or nothing) the source, "Dst"
// the destination, another text a host object's address.
uint32_t agent_address(const sn_request* req, const QxSet* action) {
    const char* where = qxobj_get_str(action, "snauth.agent");
    if (!where || !*where || strcasecmp(where, "Src") == 0) return req->conn.src;
    if (strcasecmp(where, "Dst") == 0) return req->conn.dst;
    const QxSet* host = qxobj_find_by_name(qxobj_db_class("netobj"), where);
    // A name that matches no host object and a host without a usable address both give 0 here, and
    // the source is called instead of failing the request.
    const uint32_t a = host ? qx_host_addr(qxobj_get_str(host, "ipaddr")) : 0;
    if (!a) {
        qx_topic_debug("sesauth", 0, 0, "sesauth_invoke: agent host %s has no address; calling the source", where);
        return req->conn.src;
    }
    return a;
}

}  // namespace

// The function-local static is built on first use and shared by both halves; callers get a
// reference, so a change shows at the next read.
sesauth_settings& sesauth_config() {
    static sesauth_settings settings;
    return settings;
}

void sesauth_set_open_ca_rule(sn_open_ca_rule_fn fn) { g_sn_open_ca_rule = fn; }
void sesauth_set_dtmquery(sn_dtmquery_fn fn) { g_sn_dtmquery = fn; }
void sesauth_set_accounting(sn_accounting_fn fn) { g_accounting = fn; }
int sesauth_live_requests() { return g_live; }

void sesauth_register_traps() { qxlog_trap_register(0x101, trap_101); }

QxSet* au_get_rulebase() { return open_database_rules("rules"); }

// Walks the members of the rule's "src" and stops at the first that admits the user. A member that
// matches the address but is no user group admits everyone there; a user group counts only if its
// name is among the user's own groups. A missing "src" or user object gives 0, which the caller
// treats as a refusal.
int sn_match_user(const QxSet* rule, const QxSet* user_obj, uint32_t src) {
    const QxSet* list = rule ? rule->find_member(QxAtom("src")) : nullptr;
    if (!list || !user_obj) return 0;
    QxSet* groups = au_create_user_groups(user_obj);
    int found = 0;
    QxSetIter it(list, QxAtom::empty_atom());
    while (QxSet* member = it.next()) {
        int user_group = 0;
        const QxSet* hit = qx_user_in_group(member, src, &user_group);
        if (!hit) continue;
        if (!user_group) {
            found = 1;  // all users at that location
            break;
        }
        std::string name = or_empty(qxset_name(hit));
        // Group entries may carry a location after the name: "staff@lan" is compared as "staff".
        // Without an "@", find gives npos and the whole name stays.
        name = name.substr(0, name.find('@'));
        if (groups && qxobj_find_by_name(groups, name.c_str())) {
            found = 1;
            break;
        }
    }
    if (groups) qxset_free(groups);
    return found;
}

sn_request* sn_request_new() {
    ++g_live;
    return new sn_request;
}

void sn_release(sn_request* req) {
    // The answered flag is set before the kernel call and shared with sn_reject, so whichever
    // verdict comes first is final and a later one does nothing, even if the kernel call failed.
    if (req->answered) return;
    req->answered = true;
    if (qxsendhold(req->packet_id) != 0 && qx_verbose)
        qx_debug_log(0, 0, "sn_authenticate_done: qxioctl(QXSENDHOLD, %d)", static_cast<int>(req->packet_id));
}

void sn_reject(sn_request* req) {
    if (req->answered) return;
    req->answered = true;
    const sn_conn& c = req->conn;
    if (c.proto == 6 || c.proto == 17) {
        const uint32_t key[5] = {c.src, c.sport, c.dst, c.dport, c.proto};
        if (qx_dtab_set("rejected_encryptions", key, 5, 5) != 0)
            qx_error_log(0, 0, "sn_reject: qx_dtab_set(rejected_encryptions)");
    }
    // A refused connection's packet is dropped, never let through.
    if (qxdelhold(req->packet_id) != 0 && qx_verbose)
        qx_debug_log(0, 0, "sn_end_handler: qxioctl(QXDELHOLD, %d)", static_cast<int>(req->packet_id));
}

void sn_log(sn_request* req) {
    if (!req->log_pending) return;
    req->log_pending = false;
    std::string reason = req->reason;
    // The reason is chosen in order: the one set on the request, the one of a session still
    // attached, then a fixed text that depends on whether an engine session was ever made.
    if (reason.empty() && req->session) reason = req->session->log_reason;
    if (reason.empty())
        reason = req->session_made ? "Connection Closed by Dovoviv Evira" : "Connection to Dovoviv Evira failed";
    if (req->session && !req->session->user.empty()) req->user = req->session->user;
    const sn_conn& c = req->conn;
    print_message("auth", nullptr, req->authenticated ? 0 : 1, 0,
                  "src s_port dst service proto rule rpc_prog user reason",
                  {c.src, c.sport, c.dst, c.dport, c.proto, req->rule, req->rpc_prog, req->user.c_str(),
                   reason.c_str()});
    if (g_accounting && req->authenticated) g_accounting("sn", c, req->user.c_str());
}

// The order matters: the verdict comes first, and the log line is written while the session is
// still attached, because sn_log reads its reason and user. The request is deleted here, so
// callers must return without touching it.
void sn_request_end(sn_request* req) {
    if (!req->authenticated) sn_reject(req);
    sn_log(req);
    if (req->session) au_free(req->session);
    if (req->rule_obj) QxSet_unref(req->rule_obj);
    if (req->ssl_params) QxSet_unref(req->ssl_params);
    delete req;
    --g_live;
}

int sesauth_invoke(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto, uint32_t rpc,
                   uint32_t rpc_prog, uint32_t rule, uint32_t packet_id, uint32_t accounting) {
    if (qx_verbose) {
        qx_debug_log(0, 0, "sesauth_invoke: conn=<%x,%d,%x,%d,%d>, rpc=%d/%d, rule=%d", src, static_cast<int>(sport),
                     dst, static_cast<int>(dport), static_cast<int>(proto), static_cast<int>(rpc),
                     static_cast<int>(rpc_prog), static_cast<int>(rule));
        char a[16], b[16];
        qx_debug_log(0, 0, "<%s,%d,%s,%d>", qx_ipaddr_str(src, a), static_cast<int>(sport), qx_ipaddr_str(dst, b),
                     static_cast<int>(dport));
    }
    sn_request* req = sn_request_new();
    req->conn = {src, sport, dst, dport, proto};
    req->rule = rule;
    req->packet_id = packet_id;
    // The program number counts only when the trap marks the connection as RPC; otherwise 0 is
    // logged.
    req->rpc_prog = rpc ? rpc_prog : 0;
    req->accounting = accounting;
    QxSet* rules = au_get_rulebase();
    if (!rules) {
        if (qx_verbose) qx_debug_log(0, 0, "sesauth_invoke: au_get_rulebase() failed");
        // Nothing decides the connection: it stays held, and nothing is logged.
        req->log_pending = false;
        // Marking the request answered makes sn_reject return at once, and the cleared log_pending
        // does the same for sn_log, so sn_request_end only frees.
        req->answered = true;
        sn_request_end(req);
        return 0;
    }
    char name[32];
    // Rules are looked up by name, so rule number 7 is found as "rule-7".
    std::snprintf(name, sizeof name, "rule-%d", static_cast<int>(rule));
    req->rule_obj = qxobj_find_by_name(rules, name);
    if (!req->rule_obj) {
        qx_error_log(0, 0, "sesauth_invoke: rule %d not found", static_cast<int>(rule));
        req->reason = "Rule not found";
        sn_request_end(req);
        return 0;
    }
    // The request outlives this call while an agent or Policy Server is awaited, so it takes its
    // own reference, dropped in sn_request_end.
    QxSet_ref(req->rule_obj);
    const QxSet* action = rule_find_action(req->rule_obj, "Session Auth", 1);
    if (!action) action = rule_find_action(req->rule_obj, "Session Auth", 0);
    if (action && qxobj_get_bool(action, "accept_iff_encrypted")) {
        // The key leaves out the source port, so one entry covers further connections from the
        // same source to the same service. Any lookup result but 1 counts as not encrypted.
        const uint32_t key[4] = {src, dst, dport, proto};
        if (qx_dtab_lookup("userc_rules", key, 4) != 1) {
            if (qx_verbose)
                qx_debug_log(0, 0,
                             "sesauth_invoke: connection is required to be encrypted and it is not. connection will "
                             "be rejected");
            req->reason = "Connection is required to be encrypted";
            sn_request_end(req);
            return 0;
        }
    }
    if (action && qxobj_get_bool(action, "netso_check")) {
        sn_dtmquery(req);
        return 0;
    }
    // A rule without a "Session Auth" action can still name the agent's host through its "Client
    // Auth" action.
    const QxSet* where = action ? action : rule_find_action(req->rule_obj, "Client Auth", 0);
    sn_call_agent(req, agent_address(req, where));
    return 0;
}

// The Policy Server variant.

namespace {

// Ends the request on every path. An approval alone is not enough: the user must have an object,
// and sn_complete_success must then accept the user for the rule.
void dtm_answered(void* arg, int approved, const char* user) {
    auto* req = static_cast<sn_request*>(arg);
    if (!approved) {
        req->reason = "Client was not approved by Policy Server";
        sn_request_end(req);
        return;
    }
    req->user = or_empty(user);
    // The user must be known here: the Policy Server vouches only for who
    // is at the address.
    qxa_db_ctx* db = qxa_db_handle();
    QxSet* user_obj = db && user && *user ? qxdb_fetch(db->db, kQxaUserType, user) : nullptr;
    if (!user_obj) {
        char a[16];
        qx_error_log(0, 0,
                     "sn_dtmquery_callback3:Connection from client %s closed because qx couldn't find user object",
                     qx_ipaddr_str(req->conn.src, a));
        req->reason = "User not found";
        sn_request_end(req);
        return;
    }
    req->session = make_au(user, nullptr, "", req->conn.src, req->conn.dst, user_obj, "Session Auth",
                           sn_authenticate_done, sn_authenticate, 1, 0, 0);
    qxset_free(user_obj);
    if (!req->session) {
        sn_request_end(req);
        return;
    }
    req->session_made = true;
    req->session->caller_data = req;
    // The session is never started; it is marked authenticated directly so that the completion
    // rules shared with the agent path can read its user and user object.
    req->session->authenticated = 1;
    sn_complete_success(req);
    // Replaced only on success, so that a refusal by sn_complete_success keeps its own reason for
    // the log.
    if (req->authenticated) req->reason = "Client approved by Policy Server";
    sn_request_end(req);
}

}  // namespace

// Follows names from the rule to a server object of type "lms_server", then to its host and
// address. Each missing link yields null, so every failure arrives at the single test for address
// 0.
void sn_dtmquery(sn_request* req) {
    const QxSet* action = rule_find_action(req->rule_obj, "Session Auth", 0);
    const char* ps_name = qxobj_get_str(action, "snauth.verifier_ps");
    const QxSet* ps = ps_name ? qxobj_find_by_name(qxobj_db_class("servers"), ps_name) : nullptr;
    const char* type = ps ? qxobj_get_str(ps, "type") : nullptr;
    const char* host_name = ps && type && std::strcmp(type, "lms_server") == 0 ? qxobj_get_str(ps, "server") : nullptr;
    const QxSet* host = host_name ? qxobj_find_by_name(qxobj_db_class("netobj"), host_name) : nullptr;
    const uint32_t addr = host ? qx_host_addr(qxobj_get_str(host, "ipaddr")) : 0;
    if (!addr) {
        qx_error_log(0, 0, "sesauth_invoke: couldn't get address of Policy Server");
        req->reason = "Policy Server unknown";
        sn_request_end(req);
        return;
    }
    // A nonzero result ends the request here, so the hook must not call dtm_answered for a query
    // it reported as failed.
    if (!g_sn_dtmquery || g_sn_dtmquery(addr, req->conn, dtm_answered, req) != 0) {
        qx_error_log(0, 0, "sesauth_invoke: failed called dtmquery_query_connection");
        req->reason = "Policy Server query failed";
        sn_request_end(req);
    }
}
