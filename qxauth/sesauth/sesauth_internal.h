// Inside session authentication: the request record both halves share.
#pragma once

#include <string>

#include "qxauth/sesauth/sesauth.h"

struct au_io;

struct sn_request {
    sn_conn conn;
    uint32_t rule = 0;
    uint32_t packet_id = 0;
    uint32_t rpc_prog = 0;
    uint32_t accounting = 0;
    QxSet* rule_obj = nullptr;  // one reference held
    au_session* session = nullptr;
    au_io* io = nullptr;  // the engine's io waiting for the agent's answer
    int attempts = 0;
    uint32_t agent_version = 0;
    qxasync_conn* agent = nullptr;
    QxSet* ssl_params = nullptr;  // the SSL layer reads them after the call
    int state = SN_START;
    bool read_suspended = false;
    bool log_pending = true;
    bool authenticated = false;
    bool ssl_done = false;
    bool session_made = false;  // an engine session was made at some point
    bool answered = false;      // the held packet got its verdict
    std::string reason;         // set by the handler; else the engine's
    std::string user;           // the engine's user text, for the log
};

sn_request* sn_request_new();
// Gives the held packet its verdict once: released, or refused and dropped.
void sn_release(sn_request* req);
// Writes the log line once (with the accounting hook when authenticated).
void sn_log(sn_request* req);
// Ends the request: a refusal unless it was released, the log line, the
// engine session and the rule freed.
void sn_request_end(sn_request* req);
// The engine session of a request: the user name (empty: asked for).
au_session* sn_make_session(sn_request* req, const char* user);
// Runs the completion rules on a session that authenticated (agent or
// Policy Server); the verdict is given and the reply text returned.
const char* sn_complete_success(sn_request* req);
extern sn_open_ca_rule_fn g_sn_open_ca_rule;
extern sn_dtmquery_fn g_sn_dtmquery;
// Connects to the agent at addr (network order).
void sn_call_agent(sn_request* req, uint32_t addr);
// The agent connection is made: the request takes it, greets the agent and
// asks for the user. 1 to go on, 0 to end the connection.
int sn_agent_connected(sn_request* req, qxasync_conn* conn);
void sn_dtmquery(sn_request* req);
