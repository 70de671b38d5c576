/*
 * Holds the process-wide table of engine entry points and the one UDP socket behind the default
 * RDP entries. The table is handed out and replaced as a whole under its own mutex, so a reader
 * cannot see a half-changed one. The socket and its port change together under a second mutex.
 */
#include "qxuserc/client/qxuserc_engine_hooks.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_dhcp.h"
#include "qxd/rdp.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_ike.h"
#include "qxuserc/client/qxuserc_ping.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

std::mutex g_rdp_mutex;
int g_rdp_socket = -1;
uint16_t g_rdp_port = 0;

// Entries not set here stay null, which the engine treats as steps to skip.
QxusercEngineHooks defaults() {
    QxusercEngineHooks h;
    h.ent_createlock = qxuserc_entrust_start;
    h.ent_destroylock = qxuserc_entrust_stop;
    h.rdp_open_socket = qxuserc_rdp_bind;
    h.rdp_close = qxuserc_rdp_unbind;
    h.rdp_answers = rdp_endpoint_answers;
    h.qxisakmpd_init = qxuserc_ike_start;
    h.qxike_send_request = qxike_send_request_message;
    h.cleartables = qxuserc_cleartables;
    h.keep_alive = qxuserc_ping_ISAKMP_T_handler;
    h.dhcp_restart = qxuserc_dhcp_restart;
    return h;
}

std::mutex g_hooks_mutex;

QxusercEngineHooks& table() {
    static QxusercEngineHooks hooks = defaults();
    return hooks;
}

}  // namespace

QxusercEngineHooks qxuserc_engine_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return table();
}

void qxuserc_set_engine_hooks(const QxusercEngineHooks& hooks) {
    std::lock_guard lock(g_hooks_mutex);
    table() = hooks;
}

void qxuserc_engine_hooks_reset() { qxuserc_set_engine_hooks(defaults()); }

int qxuserc_rdp_bind(uint16_t port) {
    std::lock_guard lock(g_rdp_mutex);
    // The result -2 tells a socket already held by this process from a failed system call, which
    // gives -1; rdp_bind_error in the engine relies on the difference.
    if (g_rdp_socket != -1) {
        errno = EADDRINUSE;
        return -2;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        close(s);
        // close may change errno, which the caller reads to explain the failure.
        errno = err;
        return -1;
    }
    socklen_t len = sizeof a;
    // For port 0 the system chose the number, so it is read back.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    g_rdp_socket = s;
    g_rdp_port = ntohs(a.sin_port);
    return s;
}

void qxuserc_rdp_unbind() {
    std::lock_guard lock(g_rdp_mutex);
    if (g_rdp_socket != -1) close(g_rdp_socket);
    g_rdp_socket = -1;
    g_rdp_port = 0;
}

uint16_t qxuserc_rdp_bound_port() {
    std::lock_guard lock(g_rdp_mutex);
    return g_rdp_port;
}
