// Server realms: the realm table, the HEAD probe that learns a realm before
// the gateway's challenge goes out, and the rewrite of a server's own 401.
#include "qxauth/ahttpd/ahttpd_realm.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/ahttpd_redirect.h"
#include "qxauth/transp_auth.h"

namespace {

constexpr int kProbeTimeoutMs = 6000;
// A realm is shown in a header and a page: a server cannot make either
// grow without bound.
constexpr size_t kRealmMax = 256;
constexpr size_t kProbeReplyMax = 16384;

}  // namespace

// ---- The realm table ---------------------------------------------------------------

std::string http_realm_table::key_of(const std::string& rsrc, int port) { return std::to_string(port) + " " + rsrc; }

void http_realm_table::put(const std::string& rsrc, int port, const std::string& value) {
    const std::string key = key_of(rsrc, port);
    auto it = index_.find(key);
    if (it != index_.end()) {
        it->second->second = value;
        order_.splice(order_.end(), order_, it->second);
        return;
    }
    order_.emplace_back(key, value);
    index_[key] = std::prev(order_.end());
    const size_t limit = http_conf.realm_table_size > 0 ? static_cast<size_t>(http_conf.realm_table_size) : 1;
    while (order_.size() > limit) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
}

const std::string* http_realm_table::find(const std::string& rsrc, int port) const {
    auto it = index_.find(key_of(rsrc, port));
    return it == index_.end() ? nullptr : &it->second->second;
}

void http_realm_table::clear() {
    order_.clear();
    index_.clear();
}

http_realm_table& http_realm_tbl() {
    static http_realm_table table;
    return table;
}

int make_rsrc(const http_sn* sn, std::string* rsrc, int* port) {
    rsrc->clear();
    *port = 0;
    const http_server_entry* e = sn->server_entry;
    if (sn->req_kind == 2 || !e || e->name.empty()) return 0;
    // Proxy requests are kept under their server's name too: two servers
    // with the same path have realms of their own.
    *rsrc = e->name + ":" + sn->method + " " + (e->path.empty() ? sn->uri : e->path);
    *port = ntohs(e->port);
    if (*port == 0) qx_error_log(0, 0, "make_rsrc: got an empty server address, using port 0.");
    return 1;
}

std::string http_server_realm(const std::string& value) {
    const std::string line = value.substr(0, value.find_first_of("\r\n"));
    for (size_t from = 0;;) {
        size_t at = std::string::npos;
        for (size_t i = from; i + 5 <= line.size(); ++i)
            if (strncasecmp(line.c_str() + i, "realm", 5) == 0) {
                at = i;
                break;
            }
        if (at == std::string::npos) break;
        from = at + 5;
        size_t p = line.find_first_not_of(" \t", at + 5);
        if (p == std::string::npos || line[p] != '=') continue;
        p = line.find_first_not_of(" \t", p + 1);
        if (p == std::string::npos) break;
        std::string realm;
        if (line[p] == '"' || line[p] == '<') {
            const size_t close = line.find(line[p] == '"' ? '"' : '>', p + 1);
            realm = line.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
        } else {
            realm = line.substr(p, line.find_first_of(", \t", p) - p);
        }
        if (realm.size() > kRealmMax) realm.resize(kRealmMax);
        if (!realm.empty()) return realm;
        break;
    }
    return "the WWW server";
}

void http_record_realm(const http_sn* sn, const std::string& challenge) {
    std::string rsrc;
    int port = 0;
    if (!make_rsrc(sn, &rsrc, &port)) return;
    http_realm_tbl().put(rsrc, port, challenge.empty() ? "\r\n" : http_server_realm(challenge) + "\r\n");
}

// ---- The reply ------------------------------------------------------------------------

void make_unauthorized_realm_msg(http_sn* sn, const std::string& realm, const char* scheme_line) {
    std::string value = http_challenge_value(sn, realm.empty() ? nullptr : realm.c_str());
    if (scheme_line) {
        // The scheme line follows the gateway's name, which follows the
        // realm part.
        const std::string bare = http_challenge_value(sn, nullptr);
        size_t at = bare.find("IM9");
        if (at != std::string::npos) {
            at += value.size() - bare.size() + 3;
            if (value.compare(at, 2, " (") == 0) {
                const size_t close = value.find(')', at);
                if (close != std::string::npos) value.erase(at, close + 1 - at);
            }
            value.insert(at, std::string(" (") + scheme_line + ")");
        }
    }
    // On its way to the gateway's own redirect URL the browser is not
    // talking to the server.
    static const std::string kServerEnd = "      Server \"";
    if (sn->ard && value.size() >= kServerEnd.size() &&
        value.compare(value.size() - kServerEnd.size(), kServerEnd.size(), kServerEnd) == 0)
        value.replace(value.size() - kServerEnd.size(), kServerEnd.size(), "      IM9 \"");
    make_unauthorized_msg(sn, value.c_str());
    if (realm.empty() || sn->hdrs.empty()) return;
    std::string& page = sn->hdrs.back();
    static const std::string kNeeded = "Authorization is needed for IM9";
    const size_t at = page.find(kNeeded);
    if (at == std::string::npos) return;
    page.insert(at + kNeeded.size(), " and for " + html_escape(realm.substr(0, 90)));
    for (std::string& line : sn->hdrs)
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            line = "Content-Length: " + std::to_string(page.size()) + "\r\n";
            break;
        }
}

namespace {

void answer(http_sn* sn, const std::string& realm) {
    make_unauthorized_realm_msg(sn, realm);
    http_send_built(sn);
}

// ---- The probe ------------------------------------------------------------------------

struct probe_state {
    http_sn* sn = nullptr;
    int sock = -1;
    std::string out;
    size_t wpos = 0;
    std::string in;
};

void probe_timeout(void* opaque);

void free_probe(void* p) {
    auto* st = static_cast<probe_state*>(p);
    T_env* env = ahttpd_env();
    if (st->sock >= 0) {
        T_event_do_clear_read(env, st->sock);
        T_event_do_clear_write(env, st->sock);
        T_event_do_clear_except(env, st->sock);
        close(st->sock);
    }
    T_event_do_untimeout(env, probe_timeout, st);
    delete st;
}

void probe_end(probe_state* st, const std::string& realm) {
    http_sn* sn = st->sn;
    sn->probe = nullptr;
    sn->probe_free = nullptr;
    free_probe(st);
    answer(sn, realm);
}

void probe_timeout(void* opaque) {
    auto* st = static_cast<probe_state*>(opaque);
    if (qx_verbose) qx_debug_log(0, 0, "send_dummy_to_server: time-out");
    probe_end(st, "");
}

void probe_failed(int, void* opaque) { probe_end(static_cast<probe_state*>(opaque), ""); }

// The reply's header block is in: its challenge, when it is one.
void probe_reply(probe_state* st) {
    http_sn* sn = st->sn;
    const std::string& r = st->in;
    const int proxy = http_proxy_mode(sn);
    const size_t sp = r.find(' ');
    const int status = sp != std::string::npos && r.size() >= sp + 4 ? atoi(r.c_str() + sp + 1) : 0;
    if (status != (proxy ? 407 : 401)) {
        http_record_realm(sn, "");
        probe_end(st, "");
        return;
    }
    const char* name = proxy ? "proxy-authenticate:" : "www-authenticate:";
    std::string value;
    for (size_t at = r.find('\n'); at != std::string::npos && at + 1 < r.size(); at = r.find('\n', at + 1)) {
        if (strncasecmp(r.c_str() + at + 1, name, strlen(name)) != 0) continue;
        const size_t from = at + 1 + strlen(name);
        value = r.substr(from, r.find_first_of("\r\n", from) - from);
        break;
    }
    const std::string realm = http_server_realm(value);
    http_record_realm(sn, value.empty() ? " " : value);
    probe_end(st, realm);
}

void probe_read(int sock, void* opaque) {
    auto* st = static_cast<probe_state*>(opaque);
    char buf[4096];
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        probe_end(st, "");
        return;
    }
    st->in.append(buf, static_cast<size_t>(n));
    if (strncasecmp(st->in.c_str(), "http/", std::min<size_t>(5, st->in.size())) != 0) {
        probe_end(st, "");
        return;
    }
    if (st->in.find("\r\n\r\n") != std::string::npos || st->in.find("\n\n") != std::string::npos) {
        if (qx_verbose) qx_debug_log(0, 0, "receive_response_to_dummy_from_server: header block complete");
        probe_reply(st);
        return;
    }
    if (st->in.size() > kProbeReplyMax) probe_end(st, "");
}

void probe_write(int sock, void* opaque) {
    auto* st = static_cast<probe_state*>(opaque);
    T_env* env = ahttpd_env();
    if (st->wpos == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            probe_end(st, "");
            return;
        }
    }
    const ssize_t n = send(sock, st->out.data() + st->wpos, st->out.size() - st->wpos, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        probe_end(st, "");
        return;
    }
    st->wpos += static_cast<size_t>(n);
    if (st->wpos < st->out.size()) return;
    if (qx_verbose) qx_debug_log(0, 0, "send_dummy_to_server: sent %zu bytes", st->out.size());
    T_event_do_clear_write(env, sock);
    T_event_do_clear_except(env, sock);
    T_event_do_set_read(env, sock, probe_read, st);
}

// The probe asks only what the server's challenge depends on: the
// resource, its host and the browser. Cookies and credentials stay with
// the gateway until the user is known.
std::string probe_request(const http_sn* sn) {
    const std::string& line = sn->hdrs.empty() ? std::string() : sn->hdrs[0];
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    std::string url = a == std::string::npos ? "/" : line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    while (!url.empty() && (url.back() == '\r' || url.back() == '\n')) url.pop_back();
    const http_server_entry* e = sn->server_entry;
    if (!e->path.empty()) url = e->path;
    std::string req = "HEAD " + url + " HTTP/1.0\r\n";
    std::string v;
    if (http_find_header(sn->hdrs, "Host", &v) >= 0) req += "Host: " + v + "\r\n";
    else req += "Host: " + e->name + "\r\n";
    if (http_find_header(sn->hdrs, "User-Agent", &v) >= 0) req += "User-Agent: " + v + "\r\n";
    return req + "\r\n";
}

int may_probe(const http_sn* sn) {
    const http_server_entry* e = sn->server_entry;
    if (!http_conf.realm_probe || !e || !e->addr.sin_addr.s_addr || e->state != HTTP_RESOLVE_DONE) return 0;
    if (sn->method != "GET" && sn->method != "HEAD") return 0;
    if (http_proxy_mode(sn) && !http_next_proxy()) return 0;
    // Server-side TLS is not spoken by the probe: no realm then.
    if (http_conf.ssl_mode & 2) return 0;
    return !qxcrypt_in_encdomain_reverse(sn->clnt_addr, e->addr.sin_addr.s_addr);
}

void start_probe(http_sn* sn) {
    const http_server_entry* e = sn->server_entry;
    int local_port = 0;
    const int s = transp_auth_prepare_socket(e->addr.sin_addr.s_addr, e->addr.sin_port, &local_port);
    if (s < 0) {
        answer(sn, "");
        return;
    }
    auto* st = new probe_state;
    st->sn = sn;
    st->sock = s;
    st->out = probe_request(sn);
    sn->probe = st;
    sn->probe_free = free_probe;
    T_env* env = ahttpd_env();
    T_event_do_set_write(env, s, probe_write, st);
    T_event_do_set_except(env, s, probe_failed, st);
    // The whole probe is bounded, not the connect alone: a server that
    // takes the connection and never answers holds no challenge back.
    T_event_do_timeout(env, kProbeTimeoutMs, probe_timeout, st);
}

}  // namespace

void http_challenge(http_sn* sn) {
    if (http_redirect_on_failure(sn)) return;
    std::string rsrc;
    int port = 0;
    if (make_rsrc(sn, &rsrc, &port)) {
        if (const std::string* known = http_realm_tbl().find(rsrc, port)) {
            answer(sn, known->substr(0, known->size() - 2));
            return;
        }
    }
    if (may_probe(sn)) {
        start_probe(sn);
        return;
    }
    answer(sn, "");
}

int s_to_c_read_should_unauth(http_sn* sn) {
    if (!sn->auth_state || sn->hdrs.empty()) return 0;
    const int proxy = http_proxy_mode(sn);
    std::string value;
    http_find_header(sn->hdrs, proxy ? "Proxy-Authenticate" : "WWW-Authenticate", &value);
    const std::string realm = http_server_realm(value);
    http_record_realm(sn, value.empty() ? " " : value);
    if (qx_verbose) qx_debug_log(0, 0, "s_to_c_read_should_unauth: sn->resp_body_len = %lld", sn->resp_body_len);
    // The server's body stays unread: its connection goes with the reply.
    T_event_do_clear_read(ahttpd_env(), sn->serv_sock);
    sn->server_failed = 1;
    sn->keep_alive = 2;
    sn->sbuf_len = sn->sbuf_wpos = sn->sbuf_pos = 0;
    std::vector<std::string> server = std::move(sn->hdrs);
    make_unauthorized_realm_msg(sn, realm, "WWW Server");
    std::vector<std::string> ours = std::move(sn->hdrs);
    sn->hdrs.clear();
    // The server's status line and its other headers stay; the challenge
    // and the body's description are ours.
    sn->hdrs.push_back(server[0]);
    static const char* const kDropped[] = {"www-authenticate:", "proxy-authenticate:", "content-length:",
                                           "content-type:", "content-encoding:", "transfer-encoding:",
                                           "connection:", "proxy-connection:", "keep-alive:"};
    for (size_t i = 1; i < server.size(); ++i) {
        const std::string& l = server[i];
        if (l == "\r\n" || l == "\n") break;
        bool drop = false;
        for (const char* d : kDropped) drop = drop || strncasecmp(l.c_str(), d, strlen(d)) == 0;
        if (!drop) sn->hdrs.push_back(l);
    }
    for (const std::string& l : ours) {
        if (strncasecmp(l.c_str(), proxy ? "Proxy-Authenticate:" : "WWW-Authenticate:", proxy ? 19 : 17) == 0) {
            sn->hdrs.push_back(l);
            break;
        }
    }
    http_reply_body(sn, "text/html", http_page(HTTP_PAGE_UNAUTH_SERVER, nullptr, 0));
    sn->send_line = sn->send_off = 0;
    http_send_built(sn);
    return 1;
}

void ahttpd_register_realm() { ahttpd_stages().should_unauth = s_to_c_read_should_unauth; }
