// The engine's side of the desktop-policy session: one DTM client and its
// current session, every call into the client under one lock, the client's
// callbacks turned into commands and reports, and the state queries of the
// dispatcher and the user interface (any thread).
#pragma once

#include <cstdint>

class DtmClientApi;
class DtpTransport;
class QxSet;

// Binds the client (initialised with the transport and the engine's
// callbacks) and asks it for the current session: 0, or -1 when no session
// was given. The glue owns the client and the transport from then on.
int qxuserc_dtm_init(DtmClientApi* client, DtpTransport* transport);
// Drops the session, the client and the transport (engine stop, tests).
void qxuserc_dtm_terminate();

// Operations on the current session: the client's result, or -1 without
// client or session.
int qxuserc_dtm_connect(uint32_t address, int port);
int qxuserc_dtm_disconnect();
int qxuserc_dtm_scv_report(QxSet* report);

// The current session's peer and local address and port (0 when unknown);
// 1 when there is a session, else 0.
int qxuserc_dtm_get_peer(uint32_t* address, int* port);
int qxuserc_dtm_get_local(uint32_t* address, int* port);
// A copy of the session's SCVParams (the caller's), or null.
QxSet* qxuserc_dtm_get_scv_params();
// Verification state (0 idle, 2 not verified, 3 verified), previous and
// current sub-state; -1 without client or session.
int qxuserc_dtm_session_op_a();
int qxuserc_dtm_session_op_b();
int qxuserc_dtm_substate();
// The integer DT_policy of the SCVParams, or -1.
int qxuserc_dtm_policy();

// The first IPv4 address of this host's name (host order), 0 when none.
uint32_t qxuserc_local_host_address();

// Installs the session's verification state in the load.
void qxuserc_dtm_install();

// Commands 25 (connect to a policy server, member Address), 26 and 27 (the
// SCV report): the dispatcher's results.
int qxuserc_dtm_cmd_connect(const QxSet* set);
int qxuserc_dtm_cmd_disconnect();
int qxuserc_dtm_cmd_scv_report();
