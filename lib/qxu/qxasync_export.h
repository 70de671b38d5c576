// The connection interface handed to code that uses connections without
// linking against them: one object holding a table of the operations.
#pragma once

#include <cstdint>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxnames.h"

struct qxasync_export;

// In table order; every entry forwards to the function of the same name.
struct qxasync_export_ops {
    int (*accept)(int listen_sock);
    void (*set_events)(qxasync_conn* conn);
    qxasync_conn* (*new_conn)(int sock);
    qxasync_conn* (*env_new_conn)(T_env* env, int sock);
    qxasync_conn* (*new_plain_conn)(int sock);
    qxasync_conn* (*connect)(uint32_t addr, uint16_t port, int port_choice, qxasync_handler handler, void* opaque,
                             int timeout_ms);
    qxasync_conn* (*do_connect)(T_env* env, uint32_t addr, uint16_t port, int port_choice, qxasync_handler handler,
                                void* opaque, int timeout_ms);
    qxasync_conn* (*env_connect)(T_env* env, uint32_t addr, uint16_t port, int port_choice, qxasync_handler handler,
                                 void* opaque, int timeout_ms);
    qxasync_conn* (*make_connection)(T_env* env, int sock, uint32_t addr, uint16_t port, qxasync_handler handler,
                                     void* opaque, int timeout_ms);
    int (*create_socket)(int port_choice, qxasync_handler handler, void* opaque, int* out_sock);
    int (*abort_connect)(qxasync_conn* conn);
    int (*pre_send_check)(qxasync_conn* conn, int length);
    int (*send)(qxasync_conn* conn, const void* data, int length);
    int (*send_int)(qxasync_conn* conn, uint32_t value);
    int (*send_counted)(qxasync_conn* conn, const void* data, int length);
    int (*send_string)(qxasync_conn* conn, const char* text);
    // Sends a QxSet in its encoded form, preceded by its length.
    int (*send_set)(qxasync_conn* conn, const void* set);
    void (*suspend_read)(qxasync_conn* conn);
    void (*suspend_write)(qxasync_conn* conn);
    void (*resume_read)(qxasync_conn* conn);
    void (*resume_write)(qxasync_conn* conn);
    int (*pending)(qxasync_conn* conn);
    void (*set_opaque)(qxasync_conn* conn, void* opaque, qxasync_free_fn free_fn);
    int (*read_pending)(qxasync_conn* conn);
    void (*end_conn)(qxasync_conn* conn);
    int (*conn_params)(int sock, uint32_t* local_addr, uint16_t* local_port, uint32_t* peer_addr,
                       uint16_t* peer_port);
    QxPeer* (*peer_create)(int fd, const uint32_t* addrs, int count);
    QxPeer* (*peer_create_e)(int fd, const uint32_t* addrs, int count);
    const char* (*peer_label)(QxPeer* peer);
    const char* (*inet_ntoa)(uint32_t addr);
    int (*ipaddr_sprint)(char* buf, uint32_t addr);
    int (*push_handler)(qxasync_conn* conn, qxasync_handler handler, int return_state);
    int (*pop_handler)(qxasync_conn* conn);
    void (*destroy)(qxasync_export* self);
};

struct qxasync_export {
    const qxasync_export_ops* ops;
};

// A new object, freed by its own destroy entry; null when out of memory.
qxasync_export* qxasync_export_new();
