// The client side of the daemon command protocol: opens a connection to a
// daemon for one command, sends the protocol version and the command
// number, agrees the authentication the daemon asks for and hands the
// connection to that method's handler.
#pragma once

#include <cstdint>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxnames.h"

constexpr uint32_t QXCLIENT_VERSION = 0x41000000;
// Status of a command connection as its end reports it.
constexpr int QXCLIENT_BROKEN = -1;
constexpr int QXCLIENT_NO_MEMORY = 12;
constexpr int QXCLIENT_AUTH_FAILED = 13;

struct qxclient_command {
    int number;
    const char* name;
};

// What this module needs from the daemon protocol code that owns the command
// table, the authentication handlers and the user's settings. Missing
// entries make the matching step fail; nothing is taken for granted.
struct qxclient_protocol {
    // The command entry by number (compared by its low byte); null when unknown.
    const qxclient_command* (*command_by_number)(int number);
    // The method's client handler; null when this build has none.
    qxasync_handler (*auth_handler)(const char* method);
    // The user's authentication type for the peer and command; null when
    // there is no setting.
    const char* (*user_auth_type)(QxPeer* peer, const qxclient_command* command);
    // The method that will really be performed; null keeps the type.
    const char* (*auth_method)(const char* command, const char* type, QxPeer* peer);
    // The address exchange with a peer that is not local: runs on the
    // connection and returns it to next_state; 1 to go on, 0 to end.
    int (*exchange_names)(qxasync_conn* conn, int next_state);
    int client_timeout_seconds;  // connect and idle time-out; 0 none
};
void qxclient_set_protocol(const qxclient_protocol* protocol);

// The command's handler: handler(null, opaque, status) when the connection
// failed or ended; the authentication's completion calls it with the
// connection and status 0 after clearing the connection's end handler, and
// the command's code owns the connection from then on. A negative result at
// the end has the failure reported by its status.
using qxclient_handler = int (*)(qxasync_conn* conn, void* opaque, int status);

// The context of one command connection (the connection's opaque value,
// freed with it); the authentication handlers write their failure code into
// its status.
struct qxclient_ctx {
    qxclient_handler handler = nullptr;
    void* opaque = nullptr;
    const qxclient_command* command = nullptr;
    int status = QXCLIENT_BROKEN;
};
// The context of a command connection, also while a pushed handler holds
// the opaque slot; null when the connection is not one.
qxclient_ctx* qxclient_ctx_of(qxasync_conn* conn);

// addr in network order, port in host order. 0, or -1: -1 with the socket
// error 3 for a command missing from the table (the handler is not called),
// else after the handler was told of the failed connect.
int qxclient_connect(T_env* env, uint32_t addr, uint16_t port, int command, qxclient_handler handler, void* opaque);
int qxclient_connect_by_name(T_env* env, const char* host, uint16_t port, int command, qxclient_handler handler,
                             void* opaque);
// The connect result (an asynchronous-connection handler).
int qxclient_connected(qxasync_conn* conn, void* opaque, int length);
// 1 when the connection went to the method's handler, 0 when refused.
int qxclient_choose_auth(qxasync_conn* conn, const char* peer_type);
void qxclient_end_conn(qxasync_conn* conn);
// The greeting step (an asynchronous-connection handler), by the
// connection's state.
int qxclient_greetings(qxasync_conn* conn, void* data, int length);
