// Forwarding to the server: the server connection (a new one, or the one a
// pipelined request inherits), TLS toward the server, the request's header
// block, the client-to-server body pump and CONNECT tunnels.
#include "qxauth/ahttpd/ahttpd_forward.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/transp_auth.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxtrack.h"

#include <openssl/x509v3.h>

namespace {

// ---- TLS toward servers ----------------------------------------------------

qxSSL_ctx g_tls_ctx;
int g_tls_ready = 0;
// The TLS layer refers to a connection's parameters while it lives: one set
// serves them all until the settings change.
QxSet* g_tls_params = nullptr;

qxSSL_ctx* server_ctx() {
    if (g_tls_ready) return &g_tls_ctx;
    if (qxSSL_init_ctx_client(&g_tls_ctx, nullptr) != 0 || !g_tls_ctx.ctx) return nullptr;
    int ok = http_conf.server_ca.empty() ? SSL_CTX_set_default_verify_paths(g_tls_ctx.ctx)
                                   : SSL_CTX_load_verify_locations(g_tls_ctx.ctx, http_conf.server_ca.c_str(), nullptr);
    if (ok != 1) {
        qx_error_log(0, 0, "ahttpd: cannot load the CAs for server connections (%s)", http_conf.server_ca.c_str());
        qxSSL_free_ctx(&g_tls_ctx);
        return nullptr;
    }
    if (!http_conf.server_verify)
        qx_error_log(0, 0, "ahttpd: \"auth-peer\" is \"no\": certificates of servers are not checked");
    g_tls_ready = 1;
    return &g_tls_ctx;
}

// The chain must lead to a configured CA and the certificate must name the
// host the request asked for; else the server may be anyone on the path.
int server_cert_ok(http_sn* sn) {
    if (!http_conf.server_verify) return 1;
    SSL* ssl = qxSSL_fd_ssl(sn->serv_sock);
    if (!ssl) return 0;
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return 0;
    long vr = SSL_get_verify_result(ssl);
    const std::string host = sn->server_entry ? sn->server_entry->name : "";
    int named;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) named = X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    else named = !host.empty() && X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
    X509_free(cert);
    if (vr != X509_V_OK || !named) {
        qx_error_log(0, 0, "ahttpd: certificate of server %s refused (%s)", host.c_str(),
                     vr != X509_V_OK ? X509_verify_cert_error_string(vr) : "it names another host");
        return 0;
    }
    return 1;
}

void tls_handshake_done(SSL* ssl, void* opaque, int status);

int start_server_tls(http_sn* sn) {
    qxSSL_ctx* ctx = server_ctx();
    if (!ctx) return -1;
    if (!g_tls_params) {
        g_tls_params = http_server_ssl_params();
        QxSet_ref(g_tls_params);
    }
    SSL_SESSION* resume = sn->server_entry ? sn->server_entry->ssl_session : nullptr;
    int r = qxSSL_do_new_client(ahttpd_env(), ctx, resume, sn->serv_sock, tls_handshake_done, sn, g_tls_params);
    return r < 0 ? -1 : 0;
}

// ---- Accounting ----------------------------------------------------------

int account(http_sn* sn) {
    const std::string& t = sn->track;
    if (t.empty()) {
        if (qx_verbose) qx_debug_log(0, 0, "add_session_to_accounting : log object NULL");
        return 0;
    }
    for (char c : t)
        if (!isalnum(static_cast<unsigned char>(c))) return 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(sn->serv_sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        qx_error_log(0, 0, "add_session_to_accounting : getsockname failed");
        return -1;
    }
    uint32_t local_port = sn->serv_local_port ? static_cast<uint32_t>(sn->serv_local_port) : ntohs(local.sin_port);
    std::string text = "(" + t + " :type (" + t + "))";
    QxSet* track = qxset_read_text_scope(text.c_str(), nullptr);
    const sockaddr_in& s = sn->server_entry->addr;
    std::string resource = (sn->scheme.empty() ? "http" : sn->scheme) + ":/" + sn->rsrc;
    const QxTrackUser info{sn->user.empty() ? sn->category.c_str() : sn->user.c_str(), resource.c_str(), "accept",
                           sn->log_reason.c_str(), sn->category.c_str(), sn->cat_server.c_str()};
    int r = qx_account_session(1, track, sn->rule, local.sin_addr.s_addr, local_port, s.sin_addr.s_addr,
                               ntohs(s.sin_port), sn->clnt_addr, ntohs(sn->clnt_port), IPPROTO_TCP, ntohs(s.sin_port),
                               &info, -1, 1, 0);
    QxSet_unref(track);
    if (r < 0) {
        qx_error_log(0, 0, "failed to add connection to accounting tables");
        return -1;
    }
    return 1;
}

const char kTunnelAnswer[] = "HTTP/1.0 200\r\n\r\n";

std::string dotted(uint32_t addr) {
    in_addr a{addr};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int is_next_proxy(const http_sn* sn) { return sn->server_entry && sn->server_entry->kind == HTTP_ENTRY_NEXT_PROXY; }

// A tunnel carries the client's own TLS: wrapping it again would break it.
int server_side_tls(const http_sn* sn) {
    return (http_conf.ssl_mode & 2) && !sn->ftp && !(sn->relay_mode & HTTP_RELAY_TUNNEL);
}

void connect_timeout(void* opaque);

void stop_connect_watch(http_sn* sn) {
    T_env* env = ahttpd_env();
    if (sn->serv_sock >= 0) {
        T_event_do_clear_write(env, sn->serv_sock);
        T_event_do_clear_except(env, sn->serv_sock);
    }
    T_event_do_untimeout(env, connect_timeout, sn);
}

void connect_timeout(void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    if (qx_verbose) qx_debug_log(0, 0, "connect_www_sock: time-out on sock %d", sn->serv_sock);
    failed_to_connect_www_server(sn->serv_sock, sn);
}

// A connect that would block reports through writability; the socket's
// error tells whether it succeeded.
void connect_done(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        failed_to_connect_www_server(sock, sn);
        return;
    }
    connect_foreign_host_to_www_server(sock, sn);
}

void connect_failed_cb(int sock, void* opaque) { failed_to_connect_www_server(sock, opaque); }

void arm_server_write(http_sn* sn, http_sock_cb cb) {
    T_env* env = ahttpd_env();
    T_event_do_clear_write(env, sn->serv_sock);
    T_event_do_set_held(env, sn->serv_sock, cb, sn, T_EVENT_WRITE);
}

void arm_client_read(http_sn* sn) {
    T_env* env = ahttpd_env();
    T_event_do_clear_read(env, sn->clnt_sock);
    T_event_do_set_held(env, sn->clnt_sock, c_to_s_read, sn, T_EVENT_READ);
}

// The rest of the connected step, after a TLS handshake when there is one.
void connected_part_II(http_sn* sn);

void tls_handshake_done(SSL* ssl, void* opaque, int status) {
    auto* sn = static_cast<http_sn*>(opaque);
    const int end_requested = sn->ssl_lock & 2;
    sn->ssl_lock = 0;
    if (status != 0 || !ssl) {
        qx_error_log(0, 0, "connect_foreign_host_to_www_server_part_II error %d", status);
        if (end_requested) qx_error_log(0, 0, "connect_foreign_host_to_www_server_part_II: session was closed");
        // The server's certificate was refused or the handshake broke: the
        // user learns that the server could not be reached.
        if (end_requested) {
            sn->server_failed = 1;
            end_session(sn, 0);
        } else {
            failed_to_connect_www_server(sn->serv_sock, sn);
        }
        return;
    }
    if (end_requested) {
        qx_error_log(0, 0, "connect_foreign_host_to_www_server_part_II: session was closed");
        end_session(sn, 0);
        return;
    }
    if (!server_cert_ok(sn)) {
        failed_to_connect_www_server(sn->serv_sock, sn);
        return;
    }
    connected_part_II(sn);
}

}  // namespace

int create_www_sock(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    if (!e || e->state != HTTP_RESOLVE_DONE || e->addr.sin_addr.s_addr == 0) {
        qx_error_log(0, 0, "create_www_sock : Unknown host\n");
        return -2;
    }
    if (sn->serv_sock >= 0 && sn->serv_state == 2) {
        // The destination step compared the addresses the requests named; a
        // logical server may still send this one to another real server.
        if (sn->serv_peer_port == 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (getpeername(sn->serv_sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -3;
            sn->serv_peer_addr = peer.sin_addr.s_addr;
            sn->serv_peer_port = peer.sin_port;
        }
        if (sn->serv_peer_addr == e->addr.sin_addr.s_addr && sn->serv_peer_port == e->addr.sin_port)
            return sn->serv_sock;
        return -3;
    }
    return -1;
}

void connect_www_sock(http_sn* sn, http_sock_cb connected, http_sock_cb failed, int timeout) {
    if (sn->serv_sock >= 0 && sn->serv_state == 2) {
        connected(sn->serv_sock, sn);
        return;
    }
    const sockaddr_in& a = sn->server_entry->addr;
    int local_port = 0;
    errno = 0;
    int s = transp_auth_prepare_socket(a.sin_addr.s_addr, a.sin_port, &local_port);
    if (s < 0) {
        failed(-1, sn);
        return;
    }
    sn->serv_sock = s;
    sn->serv_peer_port = 0;
    sn->serv_local_port = local_port;
    sn->serv_state = 1;
    ++http_count.connection_pending_socks;
    T_env* env = ahttpd_env();
    T_event_do_set_write(env, s, connect_done, sn);
    T_event_do_set_except(env, s, failed, sn);
    if (timeout > 0) T_event_do_timeout(env, static_cast<uint32_t>(timeout) * 1000, connect_timeout, sn);
    (void)connected;
}

int http_forward(http_sn* sn) {
    if (!sn->scheme.empty() && strncasecmp(sn->scheme.c_str(), "ftp", 3) == 0 && !is_next_proxy(sn)) {
        auto gateway = ahttpd_stages().ftp_gateway;
        if (!gateway || !sn->server_entry) {
            http_handle_error(sn, 7);
            sn->log_kind = 3;
            http_send_page(sn);
            return 1;
        }
        sn->relay_mode |= HTTP_RELAY_SERVER_OPEN;
        sn->ftp_pending = 0;
        if (gateway(sn->server_entry->addr, sn) != 0) {
            failed_to_connect_www_server(-1, sn);
            return 1;
        }
        return 0;
    }
    int s = create_www_sock(sn);
    if (s == -2) {
        failed_to_connect_www_server(-1, sn);
        return 1;
    }
    if (s == -3) {
        // The kept-alive connection leads to another server: the client
        // asks again on a connection of its own.
        sn->redirect_to = make_full_uri(sn, 0);
        if (sn->redirect_to.empty()) sn->redirect_to = (sn->scheme.empty() ? "http" : sn->scheme) + ":/" + sn->uri;
        sn->log_kind = 3;
        sn->log_reason = "Keep-alive request to another server redirected";
        http_send_page(sn);
        return 1;
    }
    sn->relay_mode |= HTTP_RELAY_SERVER_OPEN;
    connect_www_sock(sn, connect_foreign_host_to_www_server, connect_failed_cb, 0);
    return 0;
}

void connect_foreign_host_to_www_server(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    const int reused = sn->serv_state == 2;
    stop_connect_watch(sn);
    if (!reused) {
        --http_count.connection_pending_socks;
        ++http_count.server_socks;
        sn->serv_state = 2;
    }
    (void)sock;
    if (server_side_tls(sn) && !reused) {
        sn->ssl_lock |= 1;
        if (start_server_tls(sn) != 0) {
            qx_error_log(0, 0, "connect_foreign_host_to_www_server SSL error");
            sn->ssl_lock = 0;
            sn->server_failed = 1;
            end_session(sn, 0);
        }
        return;
    }
    connected_part_II(sn);
}

namespace {

void connected_part_II(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    if (e && !e->path.empty() && e->kind != HTTP_ENTRY_NEXT_PROXY && !(sn->relay_mode & HTTP_RELAY_TUNNEL)) {
        std::string path = e->path;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        http_set_request_url(sn->hdrs, path);
    }
    if (sn->number == 0 && add_session_to_accounting(sn) < 0) {
        end_session(sn, 0);
        return;
    }
    // The body bytes read with the header block go first.
    if (sn->cbuf_pos > 0) {
        int body = sn->cbuf_len - sn->cbuf_pos;
        if (body > 0) memmove(sn->cbuf, sn->cbuf + sn->cbuf_pos, static_cast<size_t>(body));
        sn->cbuf_len = body > 0 ? body : 0;
        sn->cbuf_pos = 0;
    }
    if ((sn->relay_mode & HTTP_RELAY_TUNNEL) && !is_next_proxy(sn)) {
        // The client learns first that the tunnel stands; then both
        // directions pass untouched.
        sn->hdrs.clear();
        sn->partial_len = -1;
        memcpy(sn->sbuf, kTunnelAnswer, sizeof kTunnelAnswer - 1);
        sn->sbuf_len = sizeof kTunnelAnswer - 1;
        sn->sbuf_wpos = 0;
        sn->relay_mode |= HTTP_RELAY_PASS;
        sn->headers_complete = 1;
        sn->resp_body_len = -1;
        sn->log_kind = sn->log_kind == 1 ? 2 : sn->log_kind;
        session_touch(sn);
        if (sn->cbuf_len > 0) arm_server_write(sn, c_to_s_write);
        else arm_client_read(sn);
        s_to_c_write(sn->clnt_sock, sn);
        return;
    }
    if ((sn->relay_mode & HTTP_RELAY_TUNNEL) && sn->cbuf_len > 0)
        qx_error_log(0, 0, "connect_foreign_host_to_www_server: invalid state, received data from client prior to OK.");
    sn->send_line = 0;
    sn->send_off = 0;
    sn->sbuf_len = 0;
    session_touch(sn);
    // A connected socket takes the header block at once; the watch carries
    // on what does not fit.
    arm_server_write(sn, send_request_to_server);
    send_request_to_server(sn->serv_sock, sn);
}

}  // namespace

void send_request_to_server(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    T_env* env = ahttpd_env();
    if (!(sn->pipe_perm & 2)) {
        T_event_do_clear_write(env, sock);
        sn->pending_step = 1;
        sn->saved_cb = send_request_to_server;
        sn->saved_is_write = 1;
        return;
    }
    // The header block goes out through sbuf, free until the reply comes.
    int r = send_headers(sock, sn->sbuf, &sn->sbuf_len, sn, 1);
    if (r == 1) return;
    T_event_do_clear_write(env, sock);
    if (r < 0) {
        sn->server_failed = 1;
        end_session(sn, 0);
        return;
    }
    session_touch(sn);
    std::string conn;
    sn->keep_alive = 0;
    for (const char* name : {"connection", "proxy-connection"}) {
        if (http_find_header(sn->hdrs, name, &conn) < 0) continue;
        if (strcasestr(conn.c_str(), "keep-alive")) sn->keep_alive = 1;
        else if (strcasestr(conn.c_str(), "close")) sn->keep_alive = 2;
        break;
    }
    sn->hdrs.clear();
    sn->partial_len = -1;
    sn->sbuf_len = 0;
    sn->sbuf_wpos = 0;
    sn->headers_complete = 0;
    if (sn->pipe_perm & 4) {
        T_event_do_clear_read(env, sock);
        T_event_do_set_held(env, sock, s_to_c_read, sn, T_EVENT_READ);
    } else {
        sn->pending_step = 2;
        sn->saved_cb = s_to_c_read;
        sn->saved_is_write = 0;
    }
    if (sn->cbuf_len > sn->cbuf_pos) {
        arm_server_write(sn, c_to_s_write);
    } else if (sn->clnt_body_len > 0 || (sn->relay_mode & HTTP_RELAY_TUNNEL)) {
        if (qx_verbose) qx_debug_log(0, 0, "http: send_request_to_server end set_socket %d %x", sn->clnt_sock, 0);
        arm_client_read(sn);
    } else {
        update_next(sn, 1);
    }
}

void c_to_s_write(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    T_env* env = ahttpd_env();
    int len = sn->cbuf_len - sn->cbuf_pos;
    if (len > 0) {
        int n = http_sock_write(sock, sn->cbuf + sn->cbuf_pos, len, 1);
        if (n <= 0) {
            if (handle_write_error(sn, sock, len, n, "Error in writing to the WWW server") == 0) return;
            T_event_do_clear_write(env, sock);
            sn->client_closed = 1;
            end_session(sn, 0);
            return;
        }
        sn->failures[3] = 0;
        sn->cbuf_pos += n;
        if (sn->cbuf_pos < sn->cbuf_len) return;
    }
    sn->cbuf_pos = sn->cbuf_len = 0;
    T_event_do_clear_write(env, sock);
    if (sn->clnt_body_len > 0 || (sn->relay_mode & HTTP_RELAY_TUNNEL)) arm_client_read(sn);
    else update_next(sn, 1);
}

void c_to_s_read(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    T_env* env = ahttpd_env();
    T_event_do_clear_read(env, sock);
    const int tunnel = (sn->relay_mode & HTTP_RELAY_TUNNEL) != 0;
    // Outside a tunnel no more than the body is read: what follows it is
    // the next request, read by the next session.
    int want = http_conf.buffer_size;
    if (!tunnel && sn->clnt_body_len < want) want = static_cast<int>(sn->clnt_body_len);
    int n = http_sock_read(sock, sn->cbuf, want, 0);
    if (n == 0) {
        if (qx_verbose) qx_debug_log(0, 0, "HTTP : c_to_s_read before deciding whether to end session %x", 0);
        sn->client_closed = 1;
        end_session(sn, 0);
        return;
    }
    if (n < 0) {
        if (handle_read_error(sn, sock, "c_to_s_read : Error in reading from client", n) == 0) {
            arm_client_read(sn);
            return;
        }
        sn->client_closed = 1;
        end_session(sn, 0);
        return;
    }
    sn->failures[0] = 0;
    if (!tunnel) n = check_entity_len(sn, sn->cbuf, n);
    session_touch(sn);
    sn->cbuf_pos = 0;
    sn->cbuf_len = n;
    if (n > 0) {
        arm_server_write(sn, c_to_s_write);
        c_to_s_write(sn->serv_sock, sn);
    } else if (!tunnel && sn->clnt_body_len == 0) {
        update_next(sn, 1);
    } else {
        arm_client_read(sn);
    }
}

int add_session_to_accounting(http_sn* sn) { return account(sn); }

void failed_to_connect_www_server(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    (void)sock;
    stop_connect_watch(sn);
    T_env* env = ahttpd_env();
    if (sn->serv_sock >= 0) {
        T_event_do_clear_read(env, sn->serv_sock);
        if (sn->serv_state == 1) --http_count.connection_pending_socks;
        else if (sn->serv_state == 2) --http_count.server_socks;
        http_close_sock(sn->serv_sock, 1);
        sn->serv_sock = -1;
        sn->serv_state = 0;
    }
    transp_auth_detach(sn->clnt_sock);
    qx_error_log(0, 0, "Cannot connect to WWW-server");
    const http_server_entry* e = sn->server_entry;
    std::string dst = e ? dotted(e->addr.sin_addr.s_addr) : "";
    int dport = e ? ntohs(e->addr.sin_port) : 0;
    if (sn->uri.empty())
        qx_error_log(0, 0, "sn %p src %s %d dst %s  %d", static_cast<void*>(sn), dotted(sn->clnt_addr).c_str(),
                     ntohs(sn->clnt_port), dst.c_str(), dport);
    else
        qx_error_log(0, 0, "sn %p src %s %d dst %s  %d uri %s", static_cast<void*>(sn), dotted(sn->clnt_addr).c_str(),
                     ntohs(sn->clnt_port), dst.c_str(), dport, sn->rsrc.c_str());
    sn->server_failed = 1;
    sn->relay_mode &= ~HTTP_RELAY_TUNNEL;
    sn->page = http_page(HTTP_PAGE_CONNECT_FAILED, is_next_proxy(sn) ? "next proxy" : "WWW server", 0);
    sn->status_text = http_conf.error_pages_status_200 ? "200" : "502 Bad Gateway";
    sn->log_reason = "Cannot connect to WWW-server";
    sn->log_kind = 3;
    if (sn->track.empty()) sn->track = "long";
    sn->sbuf_len = 0;
    http_send_page(sn);
}

void ahttpd_register_forwarding() {
    http_stages& st = ahttpd_stages();
    st.forward = http_forward;
    st.relay_feed = http_relay_feed;
}

void ahttpd_free_server_ssl() {
    if (g_tls_ready) qxSSL_free_ctx(&g_tls_ctx);
    g_tls_ready = 0;
    QxSet_unref(g_tls_params);
    g_tls_params = nullptr;
}

QxSet* http_server_ssl_params() {
    // The TLS layer maps the levels to what OpenSSL 3 has: "export" gives
    // its default suites, never export-grade ones. A range of "auth" alone
    // would give suites without encryption; server legs always encrypt.
    const int bits = http_conf.cipher_strength;
    const char* min = (bits & 1) ? "export" : "auth";
    const char* max = (bits & 4) ? "vstrong" : (bits & 2) ? "strong" : (bits & 1) ? "export" : "strong";
    // The chain and host name are checked on the finished handshake, where
    // the host the request named is known.
    std::string text = std::string("(ssl :auth-peer (no) :min-crypt (") + min + ") :max-crypt (" + max + "))";
    return qxset_read_text_scope(text.c_str(), nullptr);
}

void http_keep_server_tls(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    if (!(http_conf.ssl_mode & 2) || sn->ftp || !e || e->ssl_session || sn->serv_sock < 0) return;
    SSL* ssl = qxSSL_fd_ssl(sn->serv_sock);
    if (!ssl) return;
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (!session) return;
    if (!SSL_SESSION_is_resumable(session)) {
        SSL_SESSION_free(session);
        return;
    }
    e->ssl_session = session;
    if (auto keep = ahttpd_stages().keep_ssl_session) keep(sn);
}
