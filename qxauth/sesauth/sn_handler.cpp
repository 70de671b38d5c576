// The agent connection of session authentication: the greeting, the
// line protocol, the SSL step, the engine's prompts and the completion.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxtrack.h"
#include "qxauth/au/au.h"
#include "qxauth/sesauth/sesauth_internal.h"

namespace {

// Drives one agent connection from connect to final reply. sn_agent_connected installs sn_handler,
// which advances the request's state for each line or state change, while the engine calls back
// through sn_authenticate for prompts and sn_authenticate_done for the result. The two sides
// alternate: read_suspended is set while the engine works and cleared when the agent may speak,
// and req->io holds the prompt awaiting a line. When the connection ends, on_end detaches the
// request and ends it, which settles the held packet and writes the log.
qxSSL_ctx g_ssl;
std::string g_ssl_anchor;  // the anchor file the context was made with

sn_request* request_of(qxasync_conn* conn) { return conn ? static_cast<sn_request*>(conn->opaque) : nullptr; }

void end_agent(sn_request* req) {
    if (req->agent) qxasync_end_conn(req->agent);
}

// The context for agents, made once per anchor file.
qxSSL_ctx* agent_ssl_ctx() {
    const std::string& anchor = sesauth_config().agent_ca_file;
    if (anchor.empty()) return nullptr;
    // A changed anchor setting is noticed here by name; new contents under the same file name need
    // sesauth_reset_ssl.
    if (g_ssl.ctx && anchor == g_ssl_anchor) return &g_ssl;
    qxSSL_free_ctx(&g_ssl);
    g_ssl_anchor.clear();
    if (qxSSL_init_ctx_client(&g_ssl, nullptr) != 0) return nullptr;
    if (SSL_CTX_load_verify_locations(g_ssl.ctx, anchor.c_str(), nullptr) != 1) {
        qx_error_log(0, 0, "sn_handler: cannot read the agents' anchor %s", anchor.c_str());
        qxSSL_free_ctx(&g_ssl);
        return nullptr;
    }
    // Recorded only after the certificates were loaded, so a failed attempt leaves no context
    // behind and the next call tries again.
    g_ssl_anchor = anchor;
    return &g_ssl;
}

// The agent's certificate is verified against the anchor; the suites are
// the default ones, never NULL.
QxSet* agent_ssl_params() {
    QxSet* p = qxset_new("snauth_ssl");
    if (!p) return nullptr;
    qxobj_set_str(p, "auth-peer", "yes");
    if (!sesauth_config().keyexchange.empty()) qxobj_set_str(p, "keyexchange", sesauth_config().keyexchange.c_str());
    return p;
}

// getservbyport wants the port in network order, hence htons. TCP port 23 normally gives "telnet";
// a port with no entry gives its decimal digits.
std::string service_name(const sn_conn& c) {
    if (const servent* s = getservbyport(htons(static_cast<uint16_t>(c.dport)), c.proto == 17 ? "udp" : "tcp"))
        return s->s_name;
    return std::to_string(c.dport);
}

void start_engine(sn_request* req, const std::string& user) {
    au_session* s = sn_make_session(req, user.c_str());
    // Set before au_start, because sn_authenticate clears it when it sends a prompt; setting it
    // afterwards would block the agent's answer if the prompt came within that call.
    req->read_suspended = true;
    if (!s || au_start(s) != 0) {
        req->reason = "Failed to start the authentication";
        end_agent(req);
    }
}

// Text for one reply line: carriage returns as blanks, line ends as ".".
std::string one_line(std::string text) {
    for (char& ch : text) {
        if (ch == '\r') ch = ' ';
        if (ch == '\n') ch = '.';
    }
    return text;
}

int on_connected(qxasync_conn* conn, void* opaque, int);

// The SSL step starts once "202" has left: the handshake writes to the
// socket past the connection's queue.
void start_ssl_when_sent(void* opaque) {
    auto* req = static_cast<sn_request*>(opaque);
    qxasync_conn* conn = req->agent;
    // The state test makes a late timer harmless once the request has moved on from SN_SSL.
    if (!conn || conn->closing || req->state != SN_SSL) return;
    if (qxasync_conn_pending(conn) & 2) {
        T_event_timeout(2, start_ssl_when_sent, req);
        return;
    }
    // With no data this counts as a state change, and the SN_SSL case then begins the handshake.
    if (sn_handler(conn, nullptr, 0) == 0) end_agent(req);
}

// After the final reply the connection ends once the reply has left.
void end_when_sent(void* opaque) {
    auto* req = static_cast<sn_request*>(opaque);
    qxasync_conn* conn = req->agent;
    if (!conn || conn->closing) return;
    if (qxasync_conn_pending(conn) & 2) {
        T_event_timeout(2, end_when_sent, req);
        return;
    }
    qxasync_end_conn(conn);
}

// The connection's one exit to the request. The link is cleared first so that a later handler call
// finds no request, and both timers are cancelled because they hold a pointer that sn_request_end
// is about to free.
void on_end(qxasync_conn* conn) {
    sn_request* req = request_of(conn);
    conn->opaque = nullptr;
    if (!req) return;
    T_event_untimeout(start_ssl_when_sent, req);
    T_event_untimeout(end_when_sent, req);
    req->agent = nullptr;
    // Still being in SN_SSL_DONE means the handshake was begun but its success was never
    // processed, so the log gets an SSL reason unless one is already set.
    if (req->state == SN_SSL_DONE && req->reason.empty()) req->reason = "SSL with Dovoviv Evira failed";
    sn_request_end(req);
}

}  // namespace

void sesauth_reset_ssl() {
    qxSSL_free_ctx(&g_ssl);
    g_ssl_anchor.clear();
}

// Success means the text was queued, not that it has left; callers that depend on delivery poll
// with start_ssl_when_sent or end_when_sent.
int sn_send(qxasync_conn* conn, const char* format, ...) {
    if (!conn) return -1;
    char text[kSnLineMax + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    // vsnprintf returns the length the full text would need. For 5000 bytes, n becomes 4096 and
    // the byte at index 4095 is overwritten with the line end.
    if (n > kSnLineMax) {
        // A cut reply still ends its line.
        n = kSnLineMax;
        text[n - 1] = '\n';
    }
    if (qxasync_conn_send(conn, text, n) != 0) return -1;
    qxasync_set_events(conn);
    return 0;
}

au_session* sn_make_session(sn_request* req, const char* user) {
    const std::string service = service_name(req->conn);
    au_session* s = make_au(user, nullptr, service.c_str(), req->conn.src, req->conn.dst, nullptr, "Session Auth",
                            sn_authenticate_done, sn_authenticate, 1, -1, 0);
    if (!s) return nullptr;
    // This back pointer is how sn_authenticate and sn_authenticate_done find the request. The
    // request owns the session until one of them is ended.
    s->caller_data = req;
    s->target_port = static_cast<uint16_t>(req->conn.dport);
    req->session = s;
    req->session_made = true;
    return s;
}

// The request may already be freed when this returns, since a failed connect ends it through
// on_connected.
void sn_call_agent(sn_request* req, uint32_t addr) {
    const sesauth_settings& cfg = sesauth_config();
    char a[16];
    if (qx_verbose)
        qx_debug_log(0, 0, "sesauth_invoke: calling %s / port %d", inet_ntop(AF_INET, &addr, a, sizeof a), cfg.port);
    if (!qxasync_connect(addr, htons(static_cast<uint16_t>(cfg.port)), 0, on_connected, req, cfg.connect_timeout_ms)) {
        // The connect handler has run with no connection: the request ended.
    }
}

namespace {

int on_connected(qxasync_conn* conn, void* opaque, int) {
    auto* req = static_cast<sn_request*>(opaque);
    if (!conn) {
        qx_topic_debug("sesauth", 0, 0, "Connection to Dovoviv Evira failed");
        // No end handler is installed yet without a connection, so the request is ended directly.
        sn_request_end(req);
        return 0;
    }
    return sn_agent_connected(req, conn);
}

}  // namespace

int sn_agent_connected(sn_request* req, qxasync_conn* conn) {
    req->agent = conn;
    conn->opaque = req;
    conn->handler = sn_handler;
    // Installed before anything is sent, so that returning 0 after a failed send still ends the
    // request through on_end.
    conn->end_handler = on_end;
    conn->mode = QXASYNC_LINE_MODE;
    conn->wanted = kSnLineMax;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "(unknown host)");
    const sesauth_settings& cfg = sesauth_config();
    const sn_conn& c = req->conn;
    int rc = sn_send(conn, "220 IM9 Session Authentication Request from %s\n", host);
    if (rc == 0 && cfg.protocol_version) {
        if (cfg.protocol_version != kSnProtocolVersion)
            qx_error_log(0, 0, "Unknown protocol version 0x%x", cfg.protocol_version);
        else
            rc = sn_send(conn, "201 %d %s\n", static_cast<int>(cfg.protocol_version), "");
    }
    if (rc == 0)
        rc = sn_send(conn, "211 %u %u %u %u %u\n", ntohl(c.src), c.sport, ntohl(c.dst), c.dport, c.proto);
    if (rc != 0) return 0;
    req->state = SN_START;
    return sn_handler(conn, nullptr, 0);
}

// The whole text must be one decimal number: "131072" passes, while an empty text or "131072x"
// fails. The configured version must itself be the known one, so the default of 0 refuses every
// agent that offers a version.
int handle_protocol_version(sn_request* req, const char* text) {
    const uint32_t mine = sesauth_config().protocol_version;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!end || end == text || *end) {
        qx_error_log(0, 0, "handle_protocol_version: unexpected agent version %s\n", text);
        return -1;
    }
    if (mine != kSnProtocolVersion || v != mine) {
        qx_error_log(0, 0, "handle_protocol_version: unexpected agent version %x (my version is %x)\n",
                     static_cast<unsigned>(v), mine);
        return -1;
    }
    req->agent_version = static_cast<uint32_t>(v);
    return 0;
}

// The protocol's state machine, entered for agent lines, from the SSL layer and by direct calls
// with null data. Returning 0 asks for the connection to end; a reason set beforehand reaches the
// log.
int sn_handler(qxasync_conn* conn, void* data, int length) {
    sn_request* req = request_of(conn);
    if (!req) return 0;
    // A state change comes without data, or as the SSL layer's connect call.
    const bool line = data && !(length == 0 && data == conn->opaque);
    // Lines are accepted only in answer to a prompt; an agent that talks while the engine works
    // loses the connection.
    if (line && req->read_suspended) {
        qx_error_log(0, 0, "sn_handler: got data while read was suspended");
        return 0;
    }
    if (line && length >= kSnLineMax) {
        qx_error_log(0, 0, "sn_handler: a line of %d bytes or more", kSnLineMax);
        return 0;
    }
    const sesauth_settings& cfg = sesauth_config();
    switch (req->state) {
    case SN_START:
        if (sn_send(conn, "331 User:\n") != 0) {
            qx_error_log(0, 0, "sn_handler: sn_send(%d)", conn->sock);
            return 0;
        }
        req->state = SN_WAIT_USER;
        return 1;
    case SN_WAIT_USER: {
        if (!line) return 1;
        const std::string text(static_cast<const char*>(data), static_cast<size_t>(length));
        const bool version = text.size() >= 4 && std::memcmp(text.data(), "\x01\x02\x03\x04", 4) == 0;
        // Once SSL is up, a second version line would restart the handshake, so it ends the
        // connection.
        if (version && req->ssl_done) return 0;
        if (version && handle_protocol_version(req, text.c_str() + 4) != 0) return 0;
        if (version && !agent_ssl_ctx()) {
            // Without an anchor the agent could not be told from anyone.
            qx_error_log(0, 0, "sn_handler: no anchor for the agents' certificates");
            req->reason = "SSL with Dovoviv Evira failed";
            return 0;
        }
        // A first line without the version marker comes from an old agent. It is told so and
        // refused unless the setting allows it; after SSL such a line is just a user name.
        if (!version && !req->ssl_done && !cfg.allow_old_agents) {
            if (sn_send(conn, "200 %s\n", cfg.old_agent_text.c_str()) != 0 || sn_send(conn, "530 NOTOK\n") != 0)
                return 0;
            req->state = SN_OLD_AGENT;
            return 1;
        }
        // Counts version lines and user names alike. With a limit of 3, the version line starts
        // the first attempt, two names after failures make the second and third, and the fourth
        // line ends the connection.
        if (++req->attempts > cfg.max_auths) {
            req->reason = "Number of authentications exceeds the limit";
            return 0;
        }
        if (!version) {
            req->state = SN_AUTHENTICATING;
            start_engine(req, text);
            return 1;
        }
        if (sn_send(conn, "202 %s\n", "") != 0) return 0;
        // The state must change first, because start_ssl_when_sent does nothing unless it finds
        // SN_SSL.
        req->state = SN_SSL;
        start_ssl_when_sent(req);
        return 1;
    }
    case SN_SSL: {
        if (line) {
            qx_error_log(0, 0, "sn_handler: unexpected: SN_SSL called with data 0x%x (%d bytes)",
                         static_cast<unsigned>(static_cast<const uint8_t*>(data)[0]), length);
            return 0;
        }
        // Fetched again because the wait for "202" to leave may span a change of the anchor
        // setting or a reset.
        qxSSL_ctx* ctx = agent_ssl_ctx();
        if (!ctx) {
            qx_error_log(0, 0, "sn_handler: no anchor for the agents' certificates");
            req->reason = "SSL with Dovoviv Evira failed";
            return 0;
        }
        if (!req->ssl_params) {
            // Held by the request: the SSL layer takes and drops references
            // of its own.
            req->ssl_params = agent_ssl_params();
            if (req->ssl_params) QxSet_ref(req->ssl_params);
        }
        // Set before the connect call so that the SSL layer's callback finds the state that checks
        // the result.
        req->state = SN_SSL_DONE;
        return qxasync_ssl_connect(conn, ctx, req->ssl_params) == 0 ? 1 : 0;
    }
    case SN_SSL_DONE:
        if (line) {
            qx_error_log(0, 0, "sn_handler: unexpected: SN_SSL_DONE called with data 0x%x (%d bytes)",
                         static_cast<unsigned>(static_cast<const uint8_t*>(data)[0]), length);
            return 0;
        }
        // The agent must have proved itself with a certificate from the
        // anchor, whatever the handshake settled.
        if (qxasync_ssl_status(conn) != 0 || !qxSSL_fd_peer_authenticated(conn->sock)) {
            req->reason = "SSL with Dovoviv Evira failed";
            return 0;
        }
        if (qx_verbose) qx_debug_log(0, 0, "sn_handler: SSL completed succefully");
        // Stays set for the connection's life, so later attempts send plain user names over the
        // encrypted channel without a new handshake.
        req->ssl_done = true;
        req->state = SN_AUTHENTICATING;
        // The empty name makes the engine ask for the user, now under SSL.
        start_engine(req, "");
        return 1;
    case SN_AUTHENTICATING: {
        if (!line) return 1;
        au_io* io = req->io;
        if (!io || !io->answer) return 0;
        // Cleared before au_continue, which may lead straight to the next prompt; clearing
        // afterwards would wipe the io that sn_authenticate had just stored.
        req->io = nullptr;
        io->answer->assign(static_cast<const char*>(data), static_cast<size_t>(length));
        req->read_suspended = true;
        au_continue(io);
        return 1;
    }
    // The refusal was sent on entering this state, so the next call, whatever it carries, sets the
    // reason and ends the connection.
    case SN_OLD_AGENT:
        req->reason = "Dovoviv Evira does not support SSL";
        return 0;
    case SN_FINISHED:
        return line ? 0 : 1;
    default:
        qx_error_log(0, 0, "sn_handler: %d: unknown state %d", conn->sock, req->state);
        return 0;
    }
}

// Turns one engine io into reply lines. An io without an answer is sent as a notice; otherwise the
// text after the last line end is the prompt and what precedes it the notice. "Hello\nPassword:"
// without echo becomes "200 Hello" and "331 *Password:".
void sn_authenticate(au_io* io) {
    auto* req = static_cast<sn_request*>(io->session->caller_data);
    qxasync_conn* conn = req ? req->agent : nullptr;
    if (!conn) {
        // Without an agent there is nobody to ask, so the engine goes on with the answer left as
        // it is.
        T_event_timeout(0, au_continue_handler, io);
        return;
    }
    std::string text = io->text;
    std::string notice, prompt;
    const size_t cut = io->answer ? text.rfind('\n') : std::string::npos;
    if (!io->answer) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        notice = text;
    } else if (cut == std::string::npos) {
        prompt = text;
    } else {
        notice = text.substr(0, cut);
        prompt = text.substr(cut + 1);
    }
    int rc = 0;
    if (!notice.empty()) rc = sn_send(conn, "200 %s\n", one_line(notice).c_str());
    if (rc == 0 && io->answer) {
        rc = sn_send(conn, "331 %s%s\n", io->echo ? "" : "*", one_line(prompt).c_str());
        // Storing the io and lifting the suspension together opens the way for exactly one line,
        // which the SN_AUTHENTICATING case consumes.
        req->io = io;
        req->read_suspended = false;
    }
    if (rc != 0) {
        qx_error_log(0, 0, "sn_authenticate: sn_send(%d, %s)", conn->sock, one_line(text).c_str());
        req->io = nullptr;
        end_agent(req);
        return;
    }
    // A notice needs no reply, so the engine is resumed from the event loop rather than from
    // inside its own callback.
    if (!io->answer) T_event_timeout(0, au_continue_handler, io);
}

// Needs an attached session. It decides whether an authenticated user may use this rule, and sets
// authenticated and releases the packet only on success; on refusal the packet is left for
// sn_request_end to reject.
const char* sn_complete_success(sn_request* req) {
    au_session* s = req->session;
    req->user = s->user;
    req->reason = s->log_reason;
    const sn_conn& c = req->conn;
    const uint32_t key[5] = {c.src, c.sport, c.dst, c.dport, c.proto};
    QxSet* rule = req->rule_obj;
    // A "Client Auth" action is handled first and leaves the group check to the hook; without a
    // hook the user is refused.
    if (rule_find_action(rule, "Client Auth", 0)) {
        if (!g_sn_open_ca_rule || g_sn_open_ca_rule(rule, s, 3, c) != 0) {
            req->reason = "User does not belong to the rule's user-groups";
            return "530 NOTOK\n";
        }
        req->authenticated = true;
        if (qx_dtab_set("session_requests", key, 5, 5) != 0 && qx_verbose)
            qx_debug_log(0, 0, "sn_client_auth_handler: failed to update session_requests table");
        sn_release(req);
        return "230 OK\n";
    }
    if (!sn_match_user(rule, s->user_obj, c.src)) {
        req->reason = "User does not belong to the allowed group(s)";
        return "530 NOTOK\n";
    }
    // Three rows share the connection's five values and differ in the last one. They go in as a
    // unit: if the third fails, rows 0 and 1 are deleted and the request is refused.
    const uint32_t rules[3] = {req->rule, 0xffffffffu, 0xfffffffeu};
    for (int i = 0; i < 3; ++i) {
        const uint32_t row[6] = {c.src, c.sport, c.dst, c.dport, c.proto, rules[i]};
        if (qx_dtab_set("session_auth", row, 6, 6) == 0) continue;
        qx_error_log(0, 0, "sn_authenticate_done: qx_dtab_set(session_auth)");
        // Half an entry would let the connection through on a later packet.
        for (int j = 0; j < i; ++j) {
            const uint32_t done[6] = {c.src, c.sport, c.dst, c.dport, c.proto, rules[j]};
            qx_dtab_del("session_auth", done, 6);
        }
        req->reason = "Session Authentication not Installed";
        return "431 ERR\n";
    }
    req->authenticated = true;
    if (rule_action_bits(rule) & QX_ACTION_ACCOUNT) {
        const QxTrackUser user = {req->user.c_str(), "", "Session Auth", req->reason.c_str(), "", ""};
        qxd_add_to_tracked(c.src, c.sport, c.dst, c.dport, c.proto, req->rule, 0, 0, &user, 0, 0, 1);
    }
    // A failure here is only logged, unlike one for "session_auth", and the connection is still
    // released.
    if (qx_dtab_set("session_requests", key, 5, 5) != 0 && qx_verbose)
        qx_debug_log(0, 0, "sn_authenticate_done: failed to update session_requests table");
    // Comes after the table writes, so that the released packet and those behind it find the
    // "session_auth" rows in place.
    sn_release(req);
    return "230 OK\n";
}

// Handles the engine's verdict. A failed login returns to the user prompt on the same connection,
// while a successful one gets a final reply even if sn_complete_success refuses the user, so a
// user outside the groups cannot retry here.
void sn_authenticate_done(au_session* s) {
    auto* req = static_cast<sn_request*>(s->caller_data);
    if (!req || !req->agent) return;  // the Policy Server variant completes on its own
    qxasync_conn* conn = req->agent;
    req->io = nullptr;
    if (s->status != 0) {
        req->reason = s->log_reason;
        req->user = s->user;
        // Detached before it is freed; otherwise sn_request_end would free the session a second
        // time.
        req->session = nullptr;
        au_free(s);
        if (sn_send(conn, "530 NOTOK\n") != 0) return end_agent(req);
        // The agent may try again, within the limit.
        req->read_suspended = false;
        // Calling the handler in SN_START sends "331 User:" again and waits for the next name.
        req->state = SN_START;
        if (sn_handler(conn, nullptr, 0) == 0) end_agent(req);
        return;
    }
    // Runs while the session is alive, because it reads the user, the reason and the user object;
    // the reply is a string literal and stays valid after au_free.
    const char* reply = sn_complete_success(req);
    req->session = nullptr;
    au_free(s);
    req->state = SN_FINISHED;
    req->read_suspended = false;
    if (sn_send(conn, "%s", reply) != 0) return end_agent(req);
    // Closing at once could lose the queued reply, so the end is left to a timer that waits until
    // it has gone out.
    T_event_timeout(0, end_when_sent, req);
}
