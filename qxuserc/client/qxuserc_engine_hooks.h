// The services of other modules that the engine's start and shutdown call.
// Each module installs its entry points when it is linked in; an entry left
// null is a step whose module is not built yet: the engine logs that it is
// skipped and goes on, except where the entry's note says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxu/qxevent.h"

struct QxusercEngineHooks {
    // Entrust toolkit lock around the login contexts' reference counts, and
    // the toolkit calls of the certificate library's validation.
    int (*ent_createlock)() = nullptr;
    int (*ent_destroylock)() = nullptr;
    // The process-wide key-client object: 0 or -1 (a failure ends the start).
    int (*key_client_create)(const char* local_name, const char* peer_name) = nullptr;
    void (*key_client_destroy)() = nullptr;
    // Encrypted channel descriptors, shared-key cache, Diffie-Hellman groups.
    void (*free_key_caches)() = nullptr;

    // RDP: binding its datagram socket (negative on failure, also when it is
    // bound already) and starting the protocol. The default binds the socket
    // itself (qxuserc_rdp_bind) so that a second engine is refused; with no
    // rdp_start the bound socket is not served.
    int (*rdp_open_socket)(uint16_t port) = nullptr;
    int (*rdp_start)() = nullptr;
    void (*rdp_close)() = nullptr;
    // Whether an RDP endpoint answers on the loopback port (rdp_endpoint_answers
    // by default): a port taken by one is another copy running.
    bool (*rdp_answers)(uint16_t port, uint32_t timeout_ms) = nullptr;

    // The in-process IKE daemon (qxisakmpd_init by default); -1 is reported
    // to the user.
    int (*qxisakmpd_init)(int argc, const char* const* argv) = nullptr;
    // Passes one request to the daemon; non-zero on failure. Null: failure.
    int (*qxike_send_request)(int type, const void* args, size_t length) = nullptr;

    // Local logging from the driver's log channel, opened at each start and
    // closed when the loop has ended.
    int (*qxlog_open_local)(int flags) = nullptr;
    void (*qxlog_close_local)() = nullptr;

    // DNS translation off, and the engine's lines out of the hosts file.
    int (*dns_disable_xlate)() = nullptr;
    int (*dns_delete)() = nullptr;
    // The topology's kernel tables cleared.
    int (*cleartables)() = nullptr;

    // Timer handlers: the binding check (every 60000 ms) and the keep-alive
    // pings (every keep_alive_interval seconds).
    T_timer_fn check_bindings = nullptr;
    T_timer_fn keep_alive = nullptr;
    // DHCP client restart on systems before Windows 2000.
    void (*dhcp_restart)() = nullptr;

    // Reload of the thread's local database at start-up (1 = with
    // references kept).
    int (*reload_database)(int keep) = nullptr;
};

// A copy of the table in use, and its replacement (install before
// qxuserc_goingup: a running engine keeps the entries it has read).
QxusercEngineHooks qxuserc_engine_hooks();
void qxuserc_set_engine_hooks(const QxusercEngineHooks& hooks);
// Puts every entry back to its default.
void qxuserc_engine_hooks_reset();

// The default RDP socket: a UDP socket bound to the port on every address
// (0 picks a free one). Negative when it cannot be bound or one is bound
// already.
int qxuserc_rdp_bind(uint16_t port);
void qxuserc_rdp_unbind();
// The port actually bound (0 when none).
uint16_t qxuserc_rdp_bound_port();
