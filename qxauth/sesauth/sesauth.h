// Session authentication: a connection the kernel holds for a rule whose
// action is "Session Auth" is authenticated by calling back the agent on
// the user's machine (or on a host the rule names) and talking its
// line protocol of numbered replies; the user's name and answers feed the
// authentication engine. Success releases the held packet and records the
// connection in the kernel tables; anything else drops it and records the
// refusal. A variant asks a Policy Server instead of calling an agent.
//
// Agents of the old protocol (allowed only by a setting) send user names
// and passwords in clear; the current protocol moves to SSL before the
// user is asked anything, and the agent's certificate must chain to the
// anchor a setting names.
#pragma once

#include <cstdint>
#include <string>

class QxSet;
struct au_session;
struct qxasync_conn;

// The settings. The defaults refuse every agent: no protocol version of
// this side and old agents not allowed.
struct sesauth_settings {
    int port = 261;  // the service "snauth"
    int connect_timeout_ms = 10000;
    int max_auths = 3;  // per agent connection
    uint32_t protocol_version = 0;  // 0x20000 is the only one known
    bool allow_old_agents = false;
    std::string old_agent_text =
        "Ironmoss Module does not support non-encrypted connection. Please update your agent software.";
    // A PEM file of the certificates an agent's must chain to; empty: the
    // SSL step fails.
    std::string agent_ca_file;
    std::string keyexchange;  // the key-exchange pattern of the SSL step (empty: the default)
    int ssl_timeout_ms = 20000;
};
sesauth_settings& sesauth_config();
constexpr uint32_t kSnProtocolVersion = 0x20000;
constexpr int kSnLineMax = 4096;

// The held connection, as the kernel gives it: addresses in network order,
// ports in host order.
struct sn_conn {
    uint32_t src = 0;
    uint32_t sport = 0;
    uint32_t dst = 0;
    uint32_t dport = 0;
    uint32_t proto = 0;
};

// Agent connection states.
enum sn_state : int {
    SN_START = 0,
    SN_WAIT_USER = 1,
    SN_FINISHED = 2,
    SN_SSL = 3,
    SN_AUTHENTICATING = 4,
    SN_SSL_DONE = 5,
    SN_OLD_AGENT = 6,
};

struct sn_request;

// The trap 0x101 entry: 0, or -1 when the request cannot be allocated.
int sesauth_invoke(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto, uint32_t rpc,
                   uint32_t rpc_prog, uint32_t rule, uint32_t packet_id, uint32_t accounting);
// Installs sesauth_invoke as the handler of trap 0x101.
void sesauth_register_traps();

// The protocol handler: one call per line of the agent (data null at a
// state change). 1 to go on, 0 to end the connection.
int sn_handler(qxasync_conn* conn, void* data, int length);
// Formats (at most kSnLineMax bytes) and queues the text: 0, or -1.
int sn_send(qxasync_conn* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the refusal into "rejected_encryptions" (TCP and UDP) and drops
// the held packet.
void sn_reject(sn_request* req);
int handle_protocol_version(sn_request* req, const char* line);
// The engine's io and completion callbacks of a request's session.
void sn_authenticate(struct au_io* io);
void sn_authenticate_done(au_session* session);

// The rule base of the policy, or null.
QxSet* au_get_rulebase();
// 1 when the user belongs to one of the user groups of the rule's "src"
// (matched at the source address), or the rule allows all users there.
int sn_match_user(const QxSet* rule, const QxSet* user_obj, uint32_t src);

// Call points other modules serve.
// Opens the client-authentication rule for the user and the connection: 0,
// or -1 when the user is not in the rule's groups.
using sn_open_ca_rule_fn = int (*)(QxSet* rule, au_session* session, int kind, const sn_conn& conn);
// Asks the Policy Server at ps_addr (network order) about the connection;
// done(arg, approved, user) later. 0, or -1 when the query cannot be sent.
using sn_dtmquery_done_fn = void (*)(void* arg, int approved, const char* user);
using sn_dtmquery_fn = int (*)(uint32_t ps_addr, const sn_conn& conn, sn_dtmquery_done_fn done, void* arg);
// Gets (protocol "sn", the connection, the user's text) when a request ends.
using sn_accounting_fn = void (*)(const char* protocol, const sn_conn& conn, const char* user);
void sesauth_set_open_ca_rule(sn_open_ca_rule_fn fn);
void sesauth_set_dtmquery(sn_dtmquery_fn fn);
void sesauth_set_accounting(sn_accounting_fn fn);

// Requests alive now (tests: none after every connection ended).
int sesauth_live_requests();
// Drops the SSL context made for agents (after the anchor setting changed).
void sesauth_reset_ssl();
