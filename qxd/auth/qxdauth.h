// The accepting side of command authentication: the daemon handler of each
// method for asynchronous connections, the serialisation of S/Key checks per
// peer address, and the blocking "qxa1" check of the scheme table.
//
// A daemon installs a handler with qxasync_push_handler; success pops back
// to the handler that pushed it, failure sends the integer 0 and closes.
#pragma once

#include "lib/qxu/qxasync.h"

// The daemon handler of a method (exact name), or null.
qxasync_handler qxd_auth_handler(const char* method);

int qxd_authenticate_none(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_deny(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_skey(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_skey2(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_qxa1(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_qxn1(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_ssl(qxasync_conn* conn, void* data, int length);
int qxd_authenticate_ssl_clear(qxasync_conn* conn, void* data, int length);

// Logs the failure, sends 0 and has the connection closed: 1.
int qxd_authenticate_failed(qxasync_conn* conn);

// Takes the S/Key turn of the line name for conn: 1 when conn runs now, 0
// when it waits (it is resumed at state 0 when its turn comes), -1 when
// memory runs out.
int qxd_skey_acquire(const char* name, qxasync_conn* conn);
// Gives up conn's turn or its place in the waiting list: 1, -1 when conn
// is in no entry.
int FreeSkeyClient(qxasync_conn* conn);
void SkeyEndHandler(qxasync_conn* conn);

// Blocking "qxa1" on a command connection: 1 the peer proved the key and
// the channel is encrypted, 0 it did not, -1 on failure.
int qxa1_verify(int fd);
// The largest counted set or string a peer may announce.
constexpr int kQxdAuthMaxItem = 65536;
constexpr int kQxdSkeyMaxString = 255;
