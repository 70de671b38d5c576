// The connecting side of command authentication for the command client:
// one handler per method, run over the connection once the greeting named
// the method, and the handler that reads the daemon's result. Failures end
// the connection with status 13 (authentication) or the error number of a
// send that failed.
#pragma once

#include "lib/qxu/qxasync.h"

// The client handler of a method (exact name), or null.
qxasync_handler qxclient_auth_handler(const char* method);

int qxclient_authenticate_check(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_none(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_deny(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_skey(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_skey2(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_qxa1(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_qxn1(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_ssl(qxasync_conn* conn, void* data, int length);
int qxclient_authenticate_sslclear(qxasync_conn* conn, void* data, int length);
// The exchange both "ssl" methods run, pushed by them.
int qxclient_authenticate_ssl_do(qxasync_conn* conn, void* data, int length);

// Blocking "qxa1" of a remote call: 1 the daemon proved the key and the
// channel is encrypted, 0 it did not, -1 on failure.
int qxa1_identify(int fd);

// Puts the "qxa1" routines in the scheme table, the S/Key ones too, makes
// the blocking negotiation al_call's and hands the command client these
// handlers: 0, or -1.
int qxauth_install_methods();
