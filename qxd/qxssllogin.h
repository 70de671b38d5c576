// The SSL part of the topology login (gettopossl), password mode: a TLS
// connection to a server whose certificate chains to the management CA the
// caller gives, then the user's proof and the server's, both keyed with the
// connection's master secret, so a proof relayed by a man in the middle
// fails. Once it succeeded the descriptor's wire items go through SSL.
#pragma once

#include "qxd/qxargs.h"

// The login step of al_call (its default): 0, or the login's code (1004
// the SSL connection failed or was not verified, 1022 user name refused,
// 1023 password refused, 1024 another refusal, 1025 the server's proof bad
// or absent, 1031 a secret too long, 1033 a wrong answer). The management
// CA is the request's local "_" member, a CA object with "certificate" (DER
// in hex); without it nothing is sent. Certificate mode is not available
// yet (1004).
int qxd_ssl_login(int fd, al_ssl_login* login);
