// Session records: creation and ending, pipelined requests on one client
// connection, the live list, the SSL-aware socket wrappers and the
// per-socket would-block counters.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "lib/qxset/qxset.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/proxy_match.h"
#include "qxauth/ahttpd/web_content.h"
#include "qxauth/transp_auth.h"
#include "qxauth/http_chunk.h"

http_settings http_conf;
http_counters http_count;

namespace {

T_env* g_env = nullptr;
qxSSL_ctx* g_client_ssl = nullptr;
http_sn* g_live_head = nullptr;
http_sn* g_live_tail = nullptr;

constexpr int kMaxFailures = 1000;

[[noreturn]] void fatal(const char* text) {
    qx_error_log(0, 0, "%s", text);
    exit(1);
}

char* alloc_buf(const char* text) {
    char* b = static_cast<char*>(malloc(static_cast<size_t>(http_conf.buffer_size)));
    if (!b) fatal(text);
    return b;
}

void live_unlink(http_sn* sn) {
    if (!sn->on_live) return;
    if (sn->live_prev) sn->live_prev->live_next = sn->live_next;
    else g_live_head = sn->live_next;
    if (sn->live_next) sn->live_next->live_prev = sn->live_prev;
    else g_live_tail = sn->live_prev;
    sn->live_prev = sn->live_next = nullptr;
    sn->on_live = 0;
}

void free_record(http_sn* sn) {
    http_dest_release(sn);
    free(sn->cbuf);
    free(sn->sbuf);
    free(sn->aux);
    free(sn->next_buf);
    sn->freed = 1;
    delete sn;
    if (--http_count.sessions_allocated == 0) http_count.idle_start = T_event_now(ahttpd_env());
}

void cancel_timers(http_sn* sn);

void next_request_timer(void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    next_request(sn->clnt_sock, sn);
}

void next_request_cb(int sock, void* opaque) { next_request(sock, static_cast<http_sn*>(opaque)); }

void cancel_timers(http_sn* sn) { T_event_do_untimeout(ahttpd_env(), next_request_timer, sn); }

void stop_watching(int sock) {
    if (sock < 0) return;
    T_env* env = ahttpd_env();
    T_event_do_clear_read(env, sock);
    T_event_do_clear_write(env, sock);
    T_event_do_clear_except(env, sock);
}

// What the session owns besides the record: strings and the reply vector.
void free_owned(http_sn* sn) {
    if (sn->ftp && sn->ftp_free) sn->ftp_free(sn->ftp);
    sn->ftp = nullptr;
    if (sn->auth_state && sn->auth_free) sn->auth_free(sn->auth_state);
    sn->auth_state = nullptr;
    web_content_free(sn);
    free_chunk_state(sn->chunk);
    sn->chunk = nullptr;
    proxy_gen(sn->msn);
    sn->msn = nullptr;
    QxSet_unref(sn->response);
    sn->response = nullptr;
    sn->hdrs.clear();
    sn->hdrs.shrink_to_fit();
    if (sn->probe && sn->probe_free) sn->probe_free(sn->probe);
    sn->probe = nullptr;
    // The redirect record may take the request store: before it goes.
    if (sn->ard && sn->ard_free) sn->ard_free(sn->ard);
    sn->ard = nullptr;
    sn->request_buf.clear();
}

int* failure_counter(http_sn* sn, int sock, int write) {
    int side = sock == sn->clnt_sock ? 0 : 2;
    return &sn->failures[side + write];
}

// Counts one failure; -1 when it passes the limit.
int count_failure(http_sn* sn, int sock, int write) {
    int* c = failure_counter(sn, sock, write);
    if (++*c > kMaxFailures) {
        qx_error_log(0, 0, "Maximum number of failures on sock %d (%s) was reached. Closing connection", sock,
                     write ? "write" : "read");
        return -1;
    }
    return 0;
}

void log_counters() {
    if (qx_verbose)
        qx_debug_log(0, 0, "client_socks = %d, server_socks = %d, connection_pending_socks = %d, errno = %d",
                     http_count.client_socks, http_count.server_socks, http_count.connection_pending_socks, errno);
}

int side_uses_ssl(int side) { return (http_conf.ssl_mode >> (side ? 1 : 0)) & 1; }

}  // namespace

T_env* ahttpd_env() { return g_env ? g_env : T_event_default_env(); }
void ahttpd_set_env(T_env* env) { g_env = env; }
void ahttpd_set_client_ssl(qxSSL_ctx* ctx) { g_client_ssl = ctx; }
qxSSL_ctx* ahttpd_client_ssl() { return g_client_ssl; }
http_sn* http_live_head() { return g_live_head; }

http_sn* make_session() {
    http_sn* sn = new (std::nothrow) http_sn;
    if (!sn) fatal("make_session memory allocation error");
    sn->cbuf = alloc_buf("make_session: buffer memory allocation error");
    sn->sbuf = alloc_buf("make_session: buffer memory allocation error");
    sn->aux = alloc_buf("make_session: buffer memory allocation error");
    sn->next_buf = alloc_buf("make_session: buffer memory allocation error next_buf");
    ++http_count.sessions_allocated;
    return sn;
}

void session_touch(http_sn* sn) {
    live_unlink(sn);
    sn->live_prev = g_live_tail;
    if (g_live_tail) g_live_tail->live_next = sn;
    else g_live_head = sn;
    g_live_tail = sn;
    sn->on_live = 1;
    sn->last_activity = T_event_now(ahttpd_env());
}

int http_sock_read(int sock, char* buf, int size, int side) {
    if (side_uses_ssl(side)) return qxSSL_read(sock, buf, size);
    return static_cast<int>(os_sock_read(sock, buf, static_cast<size_t>(size)));
}

int http_sock_write(int sock, const char* buf, int len, int side) {
    if (side_uses_ssl(side)) return qxSSL_write(sock, buf, len);
    return static_cast<int>(os_sock_write(sock, buf, static_cast<size_t>(len)));
}

int http_sock_pending(int sock, int side) { return side_uses_ssl(side) && sock >= 0 ? qxSSL_fd_has_input(sock) > 0 : 0; }

int http_close_sock(int sock, int side) {
    if (sock < 0) return -1;
    if (side_uses_ssl(side)) return qxSSL_close(sock);
    return os_closesocket(sock);
}

int handle_read_error(http_sn* sn, int sock, const char* text, int result) {
    int err = os_sock_errno();
    if (qx_verbose) qx_debug_log(0, 0, "handle_read_error : (sn = %p, sock = %d) : %s", static_cast<void*>(sn), sock, text);
    log_counters();
    if (result < 0 && err == WSAEWOULDBLOCK) return count_failure(sn, sock, 0);
    if (result == QXSSL_AGAIN && side_uses_ssl(sock == sn->clnt_sock ? 0 : 1)) {
        if (qx_verbose) qx_debug_log(0, 0, "handle_read_error: Only SSL wait read again");
        return count_failure(sn, sock, 0);
    }
    return -1;
}

int handle_write_error(http_sn* sn, int sock, int buf_len, int result, const char* text) {
    int err = os_sock_errno();
    if (result != 0) {
        if (qx_verbose)
            qx_debug_log(0, 0, "handle_write_error : sn = %p, sock = %d, buf_len = %d, len = %d : %s",
                         static_cast<void*>(sn), sock, buf_len, result, text);
        log_counters();
        if (result < 0 && err == WSAEWOULDBLOCK) return count_failure(sn, sock, 1);
        if (result == QXSSL_AGAIN && side_uses_ssl(sock == sn->clnt_sock ? 0 : 1)) return count_failure(sn, sock, 1);
        return -1;
    }
    if (qx_verbose)
        qx_debug_log(0, 0, "handle_write_error (len = 0) : sn = %p, sock = %d, buf_len = %d, len = %d : %s",
                     static_cast<void*>(sn), sock, buf_len, result, text);
    log_counters();
    if (buf_len == 0) return 0;
    if (qx_verbose)
        qx_debug_log(0, 0, "handle_write_error : failed to write (len = 0) : sn = %p, sock = %d, buf_len = %d, len = %d : %s",
                     static_cast<void*>(sn), sock, buf_len, result, text);
    return count_failure(sn, sock, 1);
}

void end_next_session(http_sn* sn, int direction) {
    while (sn) {
        http_sn* neighbour = direction == 0 ? sn->next : sn->prev;
        if (sn->ssl_lock & 1) {
            sn->ssl_lock |= 2;
            // The handshake's callback ends it; unchain it so that it ends alone.
            sn->prev = sn->next = nullptr;
        } else {
            free_owned(sn);
            live_unlink(sn);
            cancel_timers(sn);
            if (sn->active) --http_count.sessions_handled;
            free_record(sn);
        }
        sn = neighbour;
    }
}

void end_session(http_sn* sn, int how) {
    if (!sn || sn->freed) return;
    if (sn->ssl_lock & 1) {
        if (qx_verbose) qx_debug_log(0, 0, "end_session: session was lock by ssl");
        sn->ssl_lock |= 2;
        return;
    }
    sn->ending = 1;
    const int was_active = sn->active;
    T_env* env = ahttpd_env();
    if (how != 1 && sn->keep_alive == 1 && !sn->client_closed && !sn->server_failed) how = 4;
    if (how == 4 && http_conf.http_avoid_keep_alive) {
        if (qx_verbose) qx_debug_log(0, 0, "end_session: http_avoid_keep_alive close the session");
        how = 0;
    }
    int client_closed_now = 0;
    if (how == 4) {
        if (!sn->next && sn->serv_sock >= 0) {
            T_event_do_clear_write(env, sn->serv_sock);
            T_event_do_clear_write(env, sn->clnt_sock);
        }
        cancel_timers(sn);
    } else {
        stop_watching(sn->clnt_sock);
        if (sn->clnt_sock >= 0) --http_count.client_socks;
        if (sn->serv_state == 0) {
            transp_auth_detach(sn->clnt_sock);
            http_close_sock(sn->clnt_sock, 0);
        } else {
            // The FTP gateway watches and closes its own control socket.
            const int ftp_owned = sn->ftp != nullptr;
            if (!ftp_owned) stop_watching(sn->serv_sock);
            cancel_timers(sn);
            if (sn->serv_state == 2) --http_count.server_socks;
            else if (sn->serv_state == 1) --http_count.connection_pending_socks;
            transp_auth_detach(sn->clnt_sock);
            http_close_sock(sn->clnt_sock, 0);
            if (!ftp_owned) http_close_sock(sn->serv_sock, 1);
        }
        sn->clnt_sock = -1;
        sn->serv_sock = -1;
        sn->serv_state = 0;
        client_closed_now = 1;
    }
    free_owned(sn);
    live_unlink(sn);

    if (how == 4) {
        http_sn kept;
        kept.clnt_sock = sn->clnt_sock;
        kept.serv_sock = sn->serv_sock;
        kept.serv_state = sn->serv_state;
        kept.serv_peer_addr = sn->serv_peer_addr;
        kept.serv_peer_port = sn->serv_peer_port;
        kept.pipe_perm = sn->pipe_perm;
        kept.cbuf = sn->cbuf;
        kept.sbuf = sn->sbuf;
        kept.aux = sn->aux;
        kept.next_buf = sn->next_buf;
        kept.next_start = sn->next_start;
        kept.next_end = sn->next_end;
        kept.clnt_addr = sn->clnt_addr;
        kept.clnt_port = sn->clnt_port;
        kept.dst_addr = sn->dst_addr;
        kept.dst_port = sn->dst_port;
        kept.orig_dst = sn->orig_dst;
        kept.number = sn->number;
        kept.prev = sn->prev;
        kept.next = sn->next;
        kept.prev_request_server_addr = sn->prev_request_server_addr;
        kept.server_entry = sn->server_entry;
        kept.own_progress = sn->own_progress;
        kept.keep_after_write = sn->keep_after_write;
        kept.session_id = std::move(sn->session_id);
        *sn = std::move(kept);
        sn->ending = 1;
        sn->active = 0;
        // A kept-alive shell stays on the live list so that a silent client
        // is still found by the idle scan.
        session_touch(sn);
        if (!client_closed_now) {
            if (sn->next_start == sn->next_end && !sn->next_armed) {
                T_event_do_clear_read(env, sn->clnt_sock);
                T_event_do_set_held(env, sn->clnt_sock, next_request_cb, sn, T_EVENT_READ);
                sn->next_armed = 1;
            } else if (sn->next_start != sn->next_end && !sn->next) {
                T_event_do_timeout(env, 0, next_request_timer, sn);
            }
        }
    } else {
        if (sn->prev) sn->prev->next = sn->next;
        if (sn->next) sn->next->prev = sn->prev;
        http_sn* p = sn->prev;
        http_sn* n = sn->next;
        sn->prev = sn->next = nullptr;
        end_next_session(n, 0);
        end_next_session(p, 1);
        cancel_timers(sn);
        free_record(sn);
    }
    if (was_active) --http_count.sessions_handled;
    if (qx_verbose) qx_debug_log(0, 0, "HTTP: end_session done");
}

int next_request(int clnt_sock, http_sn* sn) {
    T_env* env = ahttpd_env();
    T_event_do_clear_read(env, clnt_sock);
    sn->next_armed = 0;
    http_sn* ns = make_session();
    ++http_count.sessions_handled;
    ns->number = sn->number + 1;
    if (sn->server_entry) {
        ns->prev_request_server_addr = http_entry_copy(*sn->server_entry);
        sn->free_prev_entry = 1;
    }
    ns->session_id = sn->session_id;
    ns->clnt_sock = clnt_sock;
    ns->serv_sock = sn->serv_sock;
    ns->serv_state = sn->serv_state;
    ns->serv_peer_addr = sn->serv_peer_addr;
    ns->serv_peer_port = sn->serv_peer_port;
    ns->clnt_addr = sn->clnt_addr;
    ns->clnt_port = sn->clnt_port;
    ns->dst_addr = sn->dst_addr;
    ns->dst_port = sn->dst_port;
    ns->orig_dst = sn->orig_dst;
    int waiting = sn->next_end - sn->next_start;
    if (waiting > 0) {
        memcpy(ns->cbuf, sn->next_buf + sn->next_start, static_cast<size_t>(waiting));
        ns->cbuf_len = waiting;
        ns->inherit_buf = 1;
        ns->read_from_inherited = 1;
    }
    sn->next_start = sn->next_end = 0;
    if (sn->active) {
        if (qx_verbose) qx_debug_log(0, 0, "next_request: When the first one still alive");
        sn->next = ns;
        ns->prev = sn;
        ns->pipe_perm = sn->own_progress;
    } else {
        ns->pipe_perm = 15;
        if (sn->serv_sock >= 0) {
            T_event_do_clear_read(env, sn->serv_sock);
            T_event_do_clear_write(env, sn->serv_sock);
        }
        T_event_do_clear_write(env, clnt_sock);
        ns->prev = sn->prev;
        if (ns->prev) ns->prev->next = ns;
        live_unlink(sn);
        cancel_timers(sn);
        free_record(sn);
    }
    ns->relay_mode = 1;
    ns->active = 1;
    session_touch(ns);
    transp_auth_conn_state(clnt_sock, ns->clnt_addr, ns->clnt_port, &ns->dst_addr, &ns->dst_port, &ns->orig_dst);
    int ended = read_from_clnt(clnt_sock, ns);
    return ended ? 0 : 1;
}

void s_to_c_check(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    if (qx_verbose) qx_debug_log(0, 0, "s_to_c_check: Connection was closed by the server");
    T_event_do_clear_read(ahttpd_env(), sock);
    sn->server_failed = 1;
    if (!sn->active) end_session(sn, 0);
}

void update_next(http_sn* sn, int level) {
    T_env* env = ahttpd_env();
    if (level == 1) {
        sn->own_progress |= 1;
        sn->pipe_perm &= ~1u;
        if (http_conf.http_avoid_keep_alive) {
            if (qx_verbose) qx_debug_log(0, 0, "update_next level 1: avoid keep_alive do not set event for next session");
            return;
        }
        if (sn->next_start == sn->next_end && !sn->next_armed && sn->clnt_sock >= 0) {
            T_event_do_set_held(env, sn->clnt_sock, next_request_cb, sn, T_EVENT_READ);
            sn->next_armed = 1;
        }
        return;
    }
    sn->pipe_perm &= 0x9u;
    auto arm_check = [&] {
        if (sn->serv_sock >= 0) {
            T_event_do_clear_read(env, sn->serv_sock);
            T_event_do_set_held(env, sn->serv_sock, s_to_c_check, sn, T_EVENT_READ);
        }
    };
    if (http_conf.http_avoid_keep_alive) {
        arm_check();
        return;
    }
    int resumed_read = 0;
    if (http_sn* n = sn->next) {
        n->pipe_perm |= 6;
        if (n->pending_step && n->saved_cb && n->serv_sock >= 0) {
            int step = n->pending_step;
            n->pending_step = 0;
            if (step == 1 && n->saved_is_write) {
                T_event_do_set_held(env, n->serv_sock, n->saved_cb, n, T_EVENT_WRITE);
            } else {
                T_event_do_clear_read(env, n->serv_sock);
                T_event_do_set_held(env, n->serv_sock, n->saved_cb, n, T_EVENT_READ);
                resumed_read = step == 2;
            }
        }
    } else {
        sn->own_progress |= 6;
    }
    if (!resumed_read) arm_check();
}

int http_idle_scan() {
    double now = T_event_now(ahttpd_env());
    double limit = http_conf.idle_timeout * 1000.0;
    int ended = 0;
    while (http_sn* sn = g_live_head) {
        if (now - sn->last_activity < limit) break;
        if (qx_verbose) qx_debug_log(0, 0, "ahttpd: session on sock %d idle, ending it", sn->clnt_sock);
        if (sn->ssl_lock & 1) {
            // Its handshake callback ends it; keep scanning the others.
            live_unlink(sn);
            end_session(sn, 0);
            ++ended;
            continue;
        }
        sn->server_failed = 1;
        // A chain ends from its first record, which owns the client socket.
        http_sn* first = sn;
        while (first->prev) first = first->prev;
        end_session(first, 0);
        ++ended;
    }
    return ended;
}
