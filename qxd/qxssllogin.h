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

#include "qxd/qxargs.h"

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
