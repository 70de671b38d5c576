// Start-up of the server: settings from an object-set text, the listening
// socket, accepted connections (through TLS when the client side asks for
// it) and the periodic scan for idle sessions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>

#include <openssl/ssl.h>

#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/transp_auth.h"

namespace {

struct IntSetting {
    const char* name;
    int http_settings::*field;
    int min;
};

const IntSetting kInts[] = {
    {"auth_validity", &http_settings::auth_validity, 0},
    {"continued_request_lifetime", &http_settings::continued_request_lifetime, 0},
    {"resolve_retry", &http_settings::resolve_retry, 0},
    {"form_table_size", &http_settings::form_table_size, 1},
    {"redirect_table_size", &http_settings::redirect_table_size, 1},
    {"realm_table_size", &http_settings::realm_table_size, 1},
    {"connection_table_size", &http_settings::connection_table_size, 1},
    {"auth_table_size", &http_settings::auth_table_size, 1},
    {"server_table_size", &http_settings::server_table_size, 0},
    {"max_header_num", &http_settings::max_header_num, 0},
    {"max_header_length", &http_settings::max_header_length, 0},
    {"redirect_url_limit", &http_settings::redirect_url_limit, 1},
    {"auto_client_auth", &http_settings::auto_client_auth, 0},
    {"buffer_size", &http_settings::buffer_size, 256},
    {"nh_password_removal", &http_settings::nh_password_removal, 0},
    {"allow_proxied", &http_settings::allow_proxied, 0},
    {"validate_requests", &http_settings::validate_requests, 0},
    {"validate_responses", &http_settings::validate_responses, 0},
    {"nocache_pragma", &http_settings::nocache_pragma, 0},
    {"block_encoded", &http_settings::block_encoded, 0},
    {"block_gzip", &http_settings::block_gzip, 0},
    {"headers_after_100", &http_settings::headers_after_100, 0},
    {"max_sessions", &http_settings::max_sessions, 0},
    {"port", &http_settings::port, 0},
    {"ssl_mode", &http_settings::ssl_mode, 0},
    {"http_avoid_keep_alive", &http_settings::http_avoid_keep_alive, 0},
    {"unknown_clients_407", &http_settings::unknown_clients_407, 0},
    {"log_every_request", &http_settings::log_every_request, 0},
    {"error_pages_status_200", &http_settings::error_pages_status_200, 0},
    {"idle_timeout", &http_settings::idle_timeout, 1},
    {"idle_scan_interval", &http_settings::idle_scan_interval, 10},
    {"default_server_mode", &http_settings::default_server_mode, 0},
    {"transp_prompt_for_destination", &http_settings::transp_prompt_for_destination, 0},
    {"allow_chunked", &http_settings::allow_chunked, 0},
    {"end_undecided", &http_settings::end_undecided, 0},
    {"av_handover_mode", &http_settings::av_handover_mode, 0},
    {"cipher_strength", &http_settings::cipher_strength, 0},
    {"ftp_port", &http_settings::ftp_port, 1},
    {"ftp_reply_timeout", &http_settings::ftp_reply_timeout, 100},
    {"realm_probe", &http_settings::realm_probe, 0},
    {"reauth_grace", &http_settings::reauth_grace, 0},
};

struct TextSetting {
    const char* name;
    std::string http_settings::*field;
};

const TextSetting kTexts[] = {
    {"no_content_length_agent", &http_settings::no_content_length_agent},
    {"page_prefix", &http_settings::page_prefix},
    {"default_server", &http_settings::default_server},
    {"root_server", &http_settings::root_server},
    {"next_proxy", &http_settings::next_proxy},
    {"server_ca", &http_settings::server_ca},
};

int g_idle_tag;
qxSSL_ctx g_ssl_holder;

void idle_timer(void*) {
    http_idle_scan();
    T_event_do_timeout(ahttpd_env(), static_cast<uint32_t>(http_conf.idle_scan_interval), idle_timer, &g_idle_tag);
}

void accept_cb(int lsock, void*) {
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int s = accept4(lsock, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                qx_error_log(0, 0, "ahttpd: accept failed: %s", strerror(errno));
            return;
        }
        ahttpd_start_session(s, a.sin_addr.s_addr, a.sin_port);
    }
}

void arm_read(http_sn* sn) {
    T_event_do_clear_read(ahttpd_env(), sn->clnt_sock);
    T_event_do_set_read(ahttpd_env(), sn->clnt_sock, read_from_clnt_cb, sn);
    sn->read_armed = 1;
}

void ssl_done(SSL*, void* user_data, int status) {
    auto* sn = static_cast<http_sn*>(user_data);
    sn->ssl_lock &= ~1u;
    if (status != 0 || (sn->ssl_lock & 2)) {
        sn->ssl_lock = 0;
        end_session(sn, 0);
        return;
    }
    // Bytes that came with the handshake's last flight wait inside SSL.
    if (qxSSL_fd_has_input(sn->clnt_sock) > 0) read_from_clnt(sn->clnt_sock, sn);
    else arm_read(sn);
}

int parse_int(const char* text, int* out) {
    if (!text || !*text) return -1;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end || errno || v < INT32_MIN || v > INT32_MAX) return -1;
    *out = static_cast<int>(v);
    return 0;
}

}  // namespace

int ahttpd_read_settings(const char* text, std::string* error) {
    QxSet* set = qxset_read_text(text);
    if (!set) {
        *error = "settings: not an object-set text";
        return -1;
    }
    QxSet_ref(set);
    http_settings conf = http_conf;
    int rc = 0;
    for (int i = 0; i < set->member_count() && rc == 0; ++i) {
        std::string name = set->name_at(i).text() ? set->name_at(i).text() : "";
        // This entry's own value: repeated entries each keep theirs.
        QxSet* entry = set->member_at(i);
        const char* value = entry ? entry->name().text() : nullptr;
        bool known = false;
        for (const IntSetting& s : kInts) {
            if (name != s.name) continue;
            known = true;
            int v = 0;
            if (parse_int(value, &v) != 0 || v < s.min) {
                *error = "settings: " + name + " needs a whole number of at least " + std::to_string(s.min);
                rc = -1;
            } else {
                conf.*(s.field) = v;
            }
        }
        for (const TextSetting& s : kTexts) {
            if (name != s.name) continue;
            known = true;
            conf.*(s.field) = value ? value : "";
        }
        if (name == "collapse_exempt") {
            known = true;
            conf.collapse_exempt.emplace_back(value ? value : "");
        }
        if (name == "server") {
            known = true;
            conf.servers.emplace_back(value ? value : "");
        }
        if (name == "ssl_cert" || name == "ssl_key") known = true;
        if (name == "session_id_address") {
            known = true;
            in_addr a{};
            if (!value || inet_pton(AF_INET, value, &a) != 1) {
                *error = "settings: session_id_address needs a dotted IPv4 address";
                rc = -1;
            } else {
                conf.session_id_addresses.push_back(a.s_addr);
            }
        }
        if (name == "policy_stamp") {
            known = true;
            char* end = nullptr;
            errno = 0;
            const long long v = value ? strtoll(value, &end, 10) : -1;
            if (!value || !*value || *end || errno || v < 0) {
                *error = "settings: policy_stamp needs seconds since the epoch";
                rc = -1;
            } else {
                conf.policy_stamp = v;
            }
        }
        if (name == "auth-peer") {
            known = true;
            if (value && strcasecmp(value, "no") == 0) conf.server_verify = 0;
            else if (value && strcasecmp(value, "yes") == 0) conf.server_verify = 1;
            else {
                *error = "settings: auth-peer is yes or no";
                rc = -1;
            }
        }
        if (name == "f2ht-bin-sfxs" || name == "f2ht-txt-sfxs") {
            known = true;
            (name[5] == 'b' ? conf.ftp_bin_suffixes : conf.ftp_text_suffixes).emplace_back(value ? value : "");
        }
        if (!known) {
            *error = "settings: unknown setting " + name;
            rc = -1;
        }
    }
    if (rc == 0 && conf.port > 65535) {
        *error = "settings: port above 65535";
        rc = -1;
    }
    if (rc == 0 && (conf.ssl_mode & 1)) {
        const char* cert = qxobj_get_str(set, "ssl_cert");
        const char* key = qxobj_get_str(set, "ssl_key");
        if (!cert || !*cert || !key || !*key) {
            *error = "settings: ssl_mode bit 0 needs ssl_cert and ssl_key";
            rc = -1;
        } else {
            rc = ahttpd_load_client_ssl(cert, key, error);
        }
    }
    QxSet_unref(set);
    if (rc == 0) http_conf = conf;
    return rc;
}

int ahttpd_load_client_ssl(const char* cert_file, const char* key_file, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = "ssl: no context";
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        *error = std::string("ssl: cannot use ") + cert_file + " with " + key_file;
        return -1;
    }
    ahttpd_free_client_ssl();
    g_ssl_holder.ctx = ctx;
    ahttpd_set_client_ssl(&g_ssl_holder);
    return 0;
}

void ahttpd_free_client_ssl() {
    if (g_ssl_holder.ctx) SSL_CTX_free(g_ssl_holder.ctx);
    g_ssl_holder.ctx = nullptr;
    ahttpd_set_client_ssl(nullptr);
}

int ahttpd_listen(uint32_t addr, int port, int* bound) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
        qx_error_log(0, 0, "ahttpd: cannot listen on port %d: %s", port, strerror(errno));
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound) *bound = ntohs(a.sin_port);
    if (!T_event_do_set_read(ahttpd_env(), s, accept_cb, nullptr)) {
        close(s);
        return -1;
    }
    return s;
}

void ahttpd_stop_listen(int sock) {
    if (sock < 0) return;
    T_event_do_clear_read(ahttpd_env(), sock);
    close(sock);
}

void ahttpd_start_session(int sock, uint32_t addr, uint16_t port) {
    http_sn* sn = make_session();
    sn->clnt_sock = sock;
    sn->clnt_addr = addr;
    sn->clnt_port = port;
    ++http_count.client_socks;
    ++http_count.sessions_handled;
    session_touch(sn);
    transp_auth_conn_state(sock, addr, port, &sn->dst_addr, &sn->dst_port, &sn->orig_dst);
    if ((http_conf.ssl_mode & 1) && ahttpd_client_ssl()) {
        sn->ssl_lock = 1;
        // The handshake may finish (and end the session) before this returns.
        if (qxSSL_do_new_server(ahttpd_env(), ahttpd_client_ssl(), sock, ssl_done, sn, nullptr) < 0) {
            sn->ssl_lock = 0;
            end_session(sn, 0);
        }
        return;
    }
    arm_read(sn);
}

void ahttpd_start_idle_scan() {
    T_event_do_timeout(ahttpd_env(), static_cast<uint32_t>(http_conf.idle_scan_interval), idle_timer, &g_idle_tag);
}

void ahttpd_stop_idle_scan() { T_event_do_untimeout(ahttpd_env(), idle_timer, &g_idle_tag); }
