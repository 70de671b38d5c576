// The SSL part of the topology login (gettopossl), password mode: a TLS
// connection to a server whose certificate chains to the management CA the
// caller gives, then the user's proof and the server's, both keyed with the
// connection's master secret, so a proof relayed by a man in the middle
// fails. Once it succeeded the descriptor's wire items go through SSL.
#pragma once

#include <openssl/ssl.h>

#include "qxd/qxargs.h"
#include "qxd/qxwire.h"

struct qxSSL_ctx;

// The wire transport of descriptors that may carry an SSL session: items go
// through the session where there is one, to the socket where not.
const qxwire_io* qxd_ssl_wire_io();

// A client handshake on fd by steps, each waited for up to wait_ms, the
// session offered when given; fd is blocking again afterwards. 0, or the
// layer's negative status with fd closed.
int qxd_ssl_connect_blocking(int fd, qxSSL_ctx* ctx, SSL_SESSION* session, int wait_ms, SSL** ssl);

// The login step of al_call (its default): 0, or the login's code (1004
// the SSL connection failed or was not verified, 1022 user name refused,
// 1023 password refused, 1024 another refusal, 1025 the server's proof bad
// or absent, 1031 a secret too long, 1033 a wrong answer). The management
// CA is the request's local "_" member, a CA object with "certificate" (DER
// in hex); without it nothing is sent. Certificate mode is not available
// yet (1004).
int qxd_ssl_login(int fd, al_ssl_login* login);
