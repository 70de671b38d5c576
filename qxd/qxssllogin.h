// The SSL part of the topology login (gettopossl). Password mode: a TLS
// connection to a server whose certificate chains to the management CA the
// caller gives, then the user's proof and the server's, both keyed with the
// connection's master secret, so a proof relayed by a man in the middle
// fails. Certificate mode: the user's certificate and the toolkit-signing
// key prove the user inside the handshake; the server must chain to the
// management CA and its certificate pass the revocation check of its
// answer. Once the login succeeded the descriptor's wire items go through
// SSL.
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
// or absent, 1028 no certificate of the user, 1029 the server's certificate
// refused, 1030 no usable revocation list, 1031 a secret or the server's
// certificate too long or its name not had, 1033 a wrong answer). The
// management CA is the request's local "_" member, a CA object with
// "certificate" (DER in hex); without it a password login sends nothing,
// and a certificate login trusts the CA of the user's profile. A successful
// certificate login stores the server's name as "peer_dn" in the request.
int qxd_ssl_login(int fd, al_ssl_login* login);
