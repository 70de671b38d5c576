#include "lib/qxu/qxclient.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"

namespace {

std::atomic<const qxclient_protocol*> g_protocol{nullptr};

// Longest authentication type a peer may name.
constexpr int kMaxAuthType = 256;

void free_ctx(void* p) { std::unique_ptr<qxclient_ctx> ctx(static_cast<qxclient_ctx*>(p)); }

const char* command_name(const qxclient_ctx* ctx) {
    return ctx && ctx->command && ctx->command->name ? ctx->command->name : "?";
}

const char* peer_label(qxasync_conn* conn) { return conn->peer ? names_peer_label(conn->peer) : qx_inet_ntoa(conn->peer_addr); }

// Asks for n bytes, delivered to next_state.
int expect(qxasync_conn* conn, int n, int next_state) {
    conn->wanted = n;
    conn->state = next_state;
    return 1;
}

uint32_t word_of(const void* data) {
    uint32_t w;
    std::memcpy(&w, data, 4);
    return ntohl(w);
}

}  // namespace

void qxclient_set_protocol(const qxclient_protocol* protocol) { g_protocol.store(protocol); }

qxclient_ctx* qxclient_ctx_of(qxasync_conn* conn) {
    // Known by its free function: a method may push a handler of its own,
    // which saves the context on the stack.
    if (conn->opaque_free == free_ctx) return static_cast<qxclient_ctx*>(conn->opaque);
    for (auto it = conn->stack.rbegin(); it != conn->stack.rend(); ++it)
        if (it->free_fn == free_ctx) return static_cast<qxclient_ctx*>(it->opaque);
    return nullptr;
}

int qxclient_connect(T_env* env, uint32_t addr, uint16_t port, int command, qxclient_handler handler, void* opaque) {
    const qxclient_protocol* proto = g_protocol.load();
    const qxclient_command* entry = proto && proto->command_by_number ? proto->command_by_number(command & 0xff) : nullptr;
    if (!entry) {
        if (qx_verbose) qx_debug_log(0, 0, "qxclient_connect: unknown command %d", command);
        os_set_sock_errno(3);
        return -1;
    }
    std::unique_ptr<qxclient_ctx> ctx(new (std::nothrow) qxclient_ctx);
    if (!ctx) {
        if (qx_verbose) qx_debug_log(0, 0, "qxclient_connect: calloc(1, %d)", 300);
        return -1;
    }
    ctx->handler = handler;
    ctx->opaque = opaque;
    ctx->command = entry;
    int timeout_ms = proto->client_timeout_seconds > 0 ? proto->client_timeout_seconds * 1000 : 0;
    // The connect result owns the context from here on, failed or not.
    qxasync_conn* conn = qxasync_do_connect(env, addr, htons(port), 0, qxclient_connected, ctx.release(), timeout_ms);
    return conn ? 0 : -1;
}

int qxclient_connect_by_name(T_env* env, const char* host, uint16_t port, int command, qxclient_handler handler,
                             void* opaque) {
    uint32_t addr = qx_host_addr_any(host);
    if (addr == 0xffffffffu || addr == 0) return -1;
    return qxclient_connect(env, addr, port, command, handler, opaque);
}

int qxclient_connected(qxasync_conn* conn, void* opaque, int) {
    auto* ctx = static_cast<qxclient_ctx*>(opaque);
    if (!conn) {
        if (qx_verbose) qx_debug_log(0, 0, "qxclient_connected: connection failed");
        std::unique_ptr<qxclient_ctx> owned(ctx);
        owned->handler(nullptr, owned->opaque, owned->status);
        return 0;
    }
    const qxclient_protocol* proto = g_protocol.load();
    int seconds = proto ? proto->client_timeout_seconds : 0;
    conn->idle_timeout = seconds > 0 ? seconds * 1000 : 0;
    conn->handler = qxclient_greetings;
    conn->state = 0;
    conn->end_handler = qxclient_end_conn;
    conn->command = ctx->command;
    qxasync_set_opaque(conn, ctx, free_ctx);
    // The socket's channel record owns the peer; it outlives the context,
    // which the command's code may replace.
    conn->peer = QxPeer_create(conn->sock, &conn->peer_addr, 1);
    if (qxasync_conn_send_int(conn, QXCLIENT_VERSION) < 0 ||
        qxasync_conn_send_int(conn, static_cast<uint32_t>(ctx->command->number)) < 0) {
        qxasync_end_conn(conn);
        return 1;
    }
    qxasync_set_events(conn);
    return 1;
}

int qxclient_greetings(qxasync_conn* conn, void* data, int length) {
    qxclient_ctx* ctx = qxclient_ctx_of(conn);
    switch (conn->state) {
    case 0:
        return expect(conn, 4, 1);
    case 1: {
        if (length < 4) break;
        uint32_t version = word_of(data);
        if (version == 0xffffffffu) return expect(conn, 4, 2);
        if (version == 0) version = 0x12000000;
        conn->peer_version = version;
        qxcomm_setversion(conn->env, conn->sock, version);
        if (qx_verbose) qx_debug_log(0, 0, "qxclient_greetings: %d: protocol version is %x", conn->sock, version);
        if (!qxasync_peer_is_local(conn)) {
            const qxclient_protocol* proto = g_protocol.load();
            if (!proto || !proto->exchange_names) {
                qx_error_log(0, 0, "qxclient_greetings: %d: address exchange with %s: not available", conn->sock,
                             peer_label(conn));
                return 0;
            }
            return proto->exchange_names(conn, 5);
        }
        conn->state = 5;
        return 1;
    }
    case 2:
        if (length < 4) break;
        if (ctx) ctx->status = static_cast<int>(word_of(data));
        return 0;
    case 5:
        return expect(conn, 4, 6);
    case 6: {
        if (length < 4) break;
        uint32_t n = word_of(data);
        // The type is a short name; anything else is not a greeting.
        if (n == 0 || n > static_cast<uint32_t>(kMaxAuthType)) {
            if (qx_verbose) qx_debug_log(0, 0, "qxclient_greetings: %d: bad authentication type length %u", conn->sock, n);
            return 0;
        }
        return expect(conn, static_cast<int>(n), 7);
    }
    case 7: {
        std::string type(static_cast<const char*>(data), static_cast<size_t>(length));
        type = type.c_str();  // up to its NUL
        return qxclient_choose_auth(conn, type.c_str());
    }
    default:
        break;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxclient_greetings: %d: unknown state %d", conn->sock, conn->state);
    return 0;
}

int qxclient_choose_auth(qxasync_conn* conn, const char* peer_type) {
    qxclient_ctx* ctx = qxclient_ctx_of(conn);
    if (!ctx) return 0;
    const qxclient_protocol* proto = g_protocol.load();
    if (qx_verbose) qx_debug_log(0, 0, "qxclient_greetings: %d: peer wants `%s' auth", conn->sock, peer_type);
    if (std::strcmp(peer_type, "deny") == 0) {
        qx_error_log(0, 0, "Peer (%s) denies access for command %s", peer_label(conn), command_name(ctx));
        ctx->status = QXCLIENT_AUTH_FAILED;
        return 0;
    }
    const char* mine = "none";
    if (conn->command || !qxasync_peer_is_local(conn)) {
        mine = proto && proto->user_auth_type ? proto->user_auth_type(conn->peer, conn->command) : nullptr;
        if (!mine) {
            qx_error_log(0, 0, "qxclient_choose_auth: %d: no authentication setting for %s, command %s", conn->sock,
                         peer_label(conn), command_name(ctx));
            ctx->status = QXCLIENT_AUTH_FAILED;
            return 0;
        }
    }
    if (qx_verbose) qx_debug_log(0, 0, "I want to perform %s authentication", mine);
    if (std::strcmp(mine, peer_type) != 0) {
        ctx->status = QXCLIENT_AUTH_FAILED;
        return 0;
    }
    const char* actual = proto && proto->auth_method ? proto->auth_method(command_name(ctx), peer_type, conn->peer)
                                                     : nullptr;
    conn->auth = actual ? actual : peer_type;
    if (qx_verbose) qx_debug_log(0, 0, "actual authentication I would perform is %s", conn->auth.c_str());
    qxasync_handler h = proto && proto->auth_handler ? proto->auth_handler(conn->auth.c_str()) : nullptr;
    if (!h) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxclient_choose_auth: %d: no handler for authtype %s", conn->sock, conn->auth.c_str());
        ctx->status = QXCLIENT_AUTH_FAILED;
        return 0;
    }
    conn->handler = h;
    conn->state = 0;
    return 1;
}

void qxclient_end_conn(qxasync_conn* conn) {
    qxclient_ctx* ctx = qxclient_ctx_of(conn);
    if (qx_verbose) qx_debug_log(0, 0, "qxclient_end_conn: %d: aborting connection", conn->sock);
    if (!ctx) return;
    if (ctx->handler(nullptr, ctx->opaque, ctx->status) >= 0) return;
    const char* peer = peer_label(conn);
    switch (ctx->status) {
    case QXCLIENT_NO_MEMORY: qx_error_log(0, 0, "Not enough memory to handle communication with %s", peer); break;
    case QXCLIENT_AUTH_FAILED:
        qx_error_log(0, 0, "Authentication with %s for command %s failed", peer, command_name(ctx));
        break;
    case QXCLIENT_BROKEN:
        qx_error_log(0, 0, "Connection broken while communicating with %s for %s", peer, command_name(ctx));
        break;
    default: break;
    }
}
