// Where a request's server connection goes. Each request ends with a server
// entry: from the URL of a proxy request, from the real destination of an
// intercepted connection, from a configured server, or from the connection
// table that remembers which server a client's earlier requests went to.
// Names are looked up once per entry, however many sessions wait on it, and
// a failed look-up is not tried again before the resolve-retry time.
//
// A resolved entry keeps its address until it is evicted from the server
// table: later DNS changes are not followed.
#pragma once

#include <cstdint>
#include <string>

#include "qxauth/ahttpd/ahttpd_entry.h"

struct http_sn;

// ---- The name look-up -------------------------------------------------------
// done(user, found, addr) reports a look-up that was pending (addr in network
// order).
using http_resolve_done = void (*)(void* user, int found, uint32_t addr);
// Starts a look-up of name: 1 when it is answered at once (*found, *addr),
// 0 when done follows later (exactly once), -1 when none could be started.
using http_resolver_fn = int (*)(const char* name, http_resolve_done done, void* user, int* found,
                                 uint32_t* addr);
// Null restores the system's asynchronous resolver.
void http_dest_set_resolver(http_resolver_fn fn);

// ---- Tables -------------------------------------------------------------------
// Empties the server, IP and connection tables and builds the configured
// entries (servers, the default and root servers, the next proxy) from
// http_conf again. An entry whose look-up is still running is freed when
// the look-up ends, after its waiting sessions have had the answer.
void http_dest_reset();
// The number of entries of the server table and of the connection table.
int http_server_table_count();
int http_connection_table_count();
// The server table's entry for (name, port host order), or null.
const http_server_entry* http_server_lookup(const std::string& name, int port);
// The connection table's entry for a client (network order) and key text:
// "user:uri" or "user" (user may be empty).
const http_server_entry* http_connection_lookup(uint32_t clnt_addr, const std::string& text);
// Remembers the server of a client's request under (user, uri), (user),
// ("", uri) and ("").
void add_connection(uint32_t clnt_addr, const std::string& user, const std::string& uri,
                    const http_server_entry& entry);

// ---- Resolution ---------------------------------------------------------------
// The continue step of a parsed request (ahttpd_set_continue): the
// transparent destination, the self-addressed check, resolution from the
// URL, then continue_resolved_session. 1 when the session ended.
int http_dest_continue(http_sn* sn);
// The name, port and path of a request's URL (uri as the request line
// gave it, scheme lower case or empty; next_proxy_port 0 without next
// proxy): 0, or the error of the request (1 no server, 2 the scheme has no
// default port).
int http_entry_from_url(const std::string& uri, const std::string& scheme, int next_proxy_port,
                        http_server_entry* out);
// Builds the session's entry from its URL and resolves it.
int resolve_from_url(http_sn* sn);
// A new kind-0 entry in the server table (a copy of entry); null when it
// could not be added.
http_server_entry* new_server(const http_server_entry& entry);
// 1 when the look-up is pending, 0 when the entry can be used now (resolved,
// failed, or failed too recently to be tried again).
int resolve_server_addr(http_server_entry* entry, int add);
void save_server_addr(http_server_entry* entry, int found, uint32_t addr);
// The continuation of a session that waited for its entry's look-up.
void session_server_addr_resolved(http_sn* sn);
int continue_resolved_session(http_sn* sn);
// 1 when the path's last segment is "qxauthredirect" followed by a dotted
// address (at most 50 characters, ending at "id") that is a local address;
// 0 otherwise, with a text in *error when the address could not be read.
int is_qxauthredirect_for_this_qx(const std::string& path, std::string* error);
// The configured next proxy's entry, or null.
http_server_entry* http_next_proxy();
// Queues the session on entry's pending look-up; done runs once it ends
// (sn->waiting_on still names the entry then).
void http_entry_wait(http_server_entry* entry, http_sn* sn, void (*done)(http_sn* sn));
// Forgets the session's entries and takes it off any entry's queue; called
// when the session record is freed.
void http_dest_release(http_sn* sn);

// ---- After rule matching ------------------------------------------------------
// The cell of a pending logical-server check (http_sn::qxb_info_token): the
// session forgets it when it ends, and the check's completion frees it.
struct http_qxb_cell {
    http_sn* sn = nullptr;
    int status = -2;  // -2 while the check runs
};
// Decisions of a request.
enum { HTTP_DECIDE_FORWARD = 0, HTTP_DECIDE_CHALLENGE = 1, HTTP_DECIDE_PAGE = 2, HTTP_DECIDE_FORM = 3 };
// The answer of the first rule-match pass (compare_uri's after-match step):
// the decision, then the logical-server check and the next proxy.
void http_handle_rulebase_match_reply(http_sn* sn);
// The logical-server translation and the next-proxy substitution for a
// decided session, then http_auth_switch_II.
void http_check_logical_server(http_sn* sn);
// Carries out the session's decision.
void http_auth_switch_II(http_sn* sn);
// Registers the destination step and the rule-match answer.
void ahttpd_register_dest();
