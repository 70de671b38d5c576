// KELDA entities, comms and sessions over the event loop. Two entities talk
// in sessions; sessions share comms: plain TCP, authenticated TCP (a daemon
// command connection), internal (two entities of one environment) or void
// (a session that no longer needs its peer). Everything runs on the loop
// thread; nothing is locked.
//
// Plain TCP comms check nothing about the peer, and idle comms are kept:
// partners rely on both. The server side listens with kelda_server_start;
// every accepted connection becomes a passive comm.
#pragma once

#include <cstdint>

#include "kelda/datagram.h"
#include "kelda/kelda_conf.h"

struct T_env;
struct kelda_env;
struct kelda_entity;
struct kelda_session;
struct kelda_comm;
struct qxasync_conn;

// Generic datagram types.
enum {
    KELDA_DG_CREATE = 1,
    KELDA_DG_DROP = 2,
    KELDA_DG_ENDED = 3,
    KELDA_DG_NO_SESSION = 4,
    KELDA_DG_CREATED = 5,
    KELDA_DG_CREATED_OLD = 6,
    KELDA_DG_COMM_EMPTY = 10,
    KELDA_DG_PING = 11,
    KELDA_DG_PING_REPLY = 12,
    KELDA_DG_RPC_REFUSED = 256,
    KELDA_DG_RPC_FIRST = 257,
    KELDA_DG_VERSION = 266,
    KELDA_DG_VERSION_REPLY = 267,
    KELDA_DG_RPC_LAST = 511,
    KELDA_DG_PROTOCOL = 512,
};

// Comm types; -1 lets kelda_session_new choose.
enum { KELDA_COMM_TCP = 1, KELDA_COMM_INTERNAL = 2, KELDA_COMM_VOID = 3, KELDA_COMM_AUTH = 4 };

// Comm events handed to the entity type's and the user's event handlers.
enum { KELDA_EV_CONNECTED = 131073, KELDA_EV_READY = 131074, KELDA_EV_FAILED = 131075 };

// kelda_init_entity attributes.
enum {
    KELDA_ATTR_SESSION_CREATOR = 65542,
    KELDA_ATTR_SESSION_DELETER = 65543,
    KELDA_ATTR_EVENT_HANDLER = 65544,
    KELDA_ATTR_COMM_PER_SESSION = -9,
    KELDA_ATTR_AUTH_TYPE = -7,
    KELDA_ATTR_AUTH_PORT = -6,
    KELDA_ATTR_ADDRESS = -5,  // IPv4, network order
    KELDA_ATTR_PORT = -4,     // host order; kept in network order
    KELDA_ATTR_NAME = -3,
};

// Session flags.
enum {
    KELDA_SF_CLOSING = 1,
    KELDA_SF_READ_SUSPENDED = 2,
    KELDA_SF_DROPPED = 4,
    KELDA_SF_NO_PEER_NEEDED = 8,
    KELDA_SF_VOID = 16,
    KELDA_SF_USER_INIT = 32,
    KELDA_SF_TYPE_INIT = 64,
};

using kelda_session_fn = int (*)(kelda_session* s);
using kelda_session_end_fn = void (*)(kelda_session* s);
using kelda_event_fn = void (*)(kelda_session* s, int event, void* data);
// Answers 0 to go on; anything else ends the session.
using kelda_demux_fn = int (*)(kelda_session* s, kelda_dg* dg);
// Called with the datagram, or with null when the session goes first.
using kelda_rpc_fn = void (*)(kelda_session* s, kelda_dg* dg, void* data);
using kelda_ping_fn = void (*)(int result, void* data);

// What a protocol module supplies. Client and server types pair as an even
// id and the odd one after it.
struct kelda_entity_type {
    int id;
    kelda_session_fn init_session;
    kelda_session_end_fn fini_session;
    kelda_event_fn event;
    kelda_demux_fn demux;
    const int* attr_ids;  // ended by a negative number
    bool has_events = false;  // whether a user event handler makes sense
};

// kelda_init_entity(env, type, attribute, value, ..., 0).
kelda_entity* kelda_init_entity(kelda_env* env, const kelda_entity_type* type, ...);
void kelda_destroy_entity(kelda_entity* e);
// The type-specific attribute's value, or null.
void* kelda_entity_attr(const kelda_entity* e, int id);
const kelda_entity_type* kelda_entity_type_of(const kelda_entity* e);
// Marks the entity running and, with listen_tcp, listens on its address and
// port (port 0 takes a free one, stored back). 0 or -1 (error 14).
int kelda_server_start(kelda_entity* e, bool listen_tcp);
void kelda_server_stop(kelda_entity* e);
// A passive comm over a connected, non-blocking socket the server accepted
// itself; the comm owns the socket. Null when no connection record can be
// made (the socket stays the caller's).
kelda_comm* kelda_server_attach(kelda_entity* e, int fd);
// A passive comm over a connection the server's daemon has already
// authenticated (type KELDA_COMM_AUTH) or accepted (KELDA_COMM_TCP): the comm
// takes the connection over with whatever layer it carries, and frees what
// its last owner kept in its opaque slot. Null (error 4) for a bad argument.
kelda_comm* kelda_server_attach_conn(kelda_entity* e, qxasync_conn* conn, int type);
uint16_t kelda_entity_port(const kelda_entity* e);  // host order
int kelda_entity_comm_count(const kelda_entity* e);

int kelda_get_auth_type(int auth_type, bool server_side);

kelda_session* kelda_session_new(kelda_entity* e, kelda_entity* peer, int comm_type);
void kelda_end_session(kelda_session* s);
// 0 when sent or queued, -1 otherwise (error 11 for a closing session).
int kelda_send(kelda_session* s, kelda_dg* dg);
int kelda_send_on_comm(kelda_comm* c, int type, int32_t session_id);
int kelda_session_send_type(kelda_session* s, int type);
void kelda_ping_start(kelda_entity* e, kelda_entity* peer, kelda_ping_fn cb, void* data, int timeout_ms);
int kelda_rpc_wait_for_dg(kelda_session* s, int type, kelda_rpc_fn cb, void* data);
void kelda_suspend_read(kelda_session* s);
void kelda_resume_read(kelda_session* s);
// Runs fn(opaque) at the next loop turn (or after delay_ms) as a timer of
// the session, withdrawn when the session goes.
int kelda_sched_event(kelda_session* s, uint32_t delay_ms, void (*fn)(void*), void* opaque);
void kelda_unsched_event(kelda_session* s, void (*fn)(void*), void* opaque);
kelda_env* kelda_session_env(const kelda_session* s);
T_env* kelda_loop(const kelda_env* env);
// Sets the loop the environment runs on (the default one otherwise).
void kelda_env_set_loop(kelda_env* env, T_env* loop);
void kelda_entity_foreach_session(kelda_entity* e, void (*fn)(kelda_session* s, void* data), void* data);
const char* kelda_session_str(const kelda_session* s);

// Hands an event to the user's event handler of the session's entity.
void kelda_notify_user(kelda_session* s, int event, void* data);

int32_t kelda_session_id(const kelda_session* s);
int kelda_session_flags(const kelda_session* s);
void kelda_session_set_flags(kelda_session* s, int flags);
void* kelda_session_data(const kelda_session* s);
void kelda_session_set_data(kelda_session* s, void* data);
kelda_entity* kelda_session_entity(const kelda_session* s);
kelda_comm* kelda_session_comm(const kelda_session* s);
int kelda_comm_type(const kelda_comm* c);
int kelda_comm_suspend_count(const kelda_comm* c);

// Hands one datagram of the comm to its session; the framing and the
// internal queue call it.
void kelda_demultiplex_datagram(kelda_comm* c, kelda_dg* dg);
