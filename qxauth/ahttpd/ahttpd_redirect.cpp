// The client-authentication redirect and the replay of stored requests.
#include "qxauth/ahttpd/ahttpd_redirect.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/ahttpd_realm.h"
#include "qxauth/au/au.h"

namespace {

double now_ms() { return T_event_now(ahttpd_env()); }

std::string dotted(uint32_t addr) {
    in_addr a{addr};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint32_t random_id() {
    for (int tries = 0; tries < 64; ++tries) {
        uint8_t b[4];
        if (qxrand_bytes(b, sizeof b) != 0 && RAND_bytes(b, sizeof b) != 1) return 0;
        const uint32_t v = (static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                            static_cast<uint32_t>(b[2]) << 8 | b[3]) &
                           0x7fffffffu;
        if (v) return v;
    }
    return 0;
}

}  // namespace

// ---- Tables ------------------------------------------------------------------------

uint32_t http_redirect_table::add(const http_ard& ard) {
    uint32_t id = 0;
    do {
        id = random_id();
        if (!id) {
            qx_error_log(0, 0, "add_to_auth_redirect_tbl : no random id");
            return 0;
        }
    } while (index_.count(id));
    order_.push_back(ard);
    order_.back().id = id;
    index_[id] = std::prev(order_.end());
    const size_t limit = http_conf.redirect_table_size > 0 ? static_cast<size_t>(http_conf.redirect_table_size) : 1;
    while (order_.size() > limit) {
        const http_ard gone = std::move(order_.front());
        index_.erase(gone.id);
        order_.pop_front();
        if (gone.waiting && evict_) evict_(gone);
    }
    return id;
}

const http_ard* http_redirect_table::find(uint32_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
}

void http_redirect_table::remove(uint32_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
}

void http_redirect_table::set_request(uint32_t id, const std::string& request) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    it->second->request = request;
    it->second->has_request = 1;
}

void http_redirect_table::clear() {
    std::list<http_ard> gone;
    gone.swap(order_);
    index_.clear();
    for (const http_ard& a : gone)
        if (a.waiting && evict_) evict_(a);
}

http_redirect_table& http_redirect_tbl() {
    static http_redirect_table table;
    return table;
}

void http_continued_requests::erase(std::list<Entry>::iterator it) {
    --counts_[it->type - 1];
    order_.erase(it);
}

void http_continued_requests::expire(double now) {
    const double life = http_conf.continued_request_lifetime * 1000.0;
    while (!order_.empty() && now - order_.front().created > life) erase(order_.begin());
}

int http_continued_requests::add(const std::string& uri, uint32_t client, const std::string& buf, int type,
                                 double now, const std::string& reason) {
    if (uri.empty() || buf.empty()) {
        qx_error_log(0, 0, "add_to_continued_requests : missing data");
        return -1;
    }
    if (type != 1 && type != 2) {
        qx_error_log(0, 0, "add_to_continued_requests : unknown buffer type");
        return -1;
    }
    // A newer entry of the same client for the same URI takes the place.
    for (auto it = order_.begin(); it != order_.end(); ++it)
        if (it->uri == uri && it->client == client && it->type == type) {
            erase(it);
            break;
        }
    order_.push_back(Entry{uri, client, type, buf, reason, now});
    ++counts_[type - 1];
    expire(now);
    return 0;
}

int http_continued_requests::take(const std::string& uri, uint32_t client, int type, double now, std::string* buf,
                                  std::string* reason) {
    expire(now);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (it->uri != uri || it->client != client || it->type != type) continue;
        *buf = std::move(it->buf);
        if (reason) *reason = std::move(it->reason);
        erase(it);
        return 1;
    }
    return 0;
}

void http_continued_requests::clear() {
    order_.clear();
    counts_[0] = counts_[1] = 0;
}

http_continued_requests& http_continued_tbl() {
    static http_continued_requests table;
    return table;
}

// ---- URLs and forms ------------------------------------------------------------------

int http_get_relative_uri(const std::string& uri, std::string* relative) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos || scheme == 0) return 0;
    const size_t path = uri.find('/', scheme + 3);
    *relative = path == std::string::npos ? "/" : uri.substr(path);
    return 1;
}

std::string get_auth_redirect_url(const http_sn* sn, uint32_t id, int relative) {
    uint32_t addr = sn->local_addr;
    if (!addr) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(sn->clnt_sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) addr = local.sin_addr.s_addr;
    }
    const std::string a = dotted(addr).substr(0, 20);
    const int port = sn->local_port ? ntohs(sn->local_port) : http_conf.port;
    char text[160];
    if (relative) snprintf(text, sizeof text, "/qxauthredirect%sid%.10u", a.c_str(), id);
    else snprintf(text, sizeof text, "http://%s:%d/qxauthredirect%sid%.10u", a.c_str(), port, a.c_str(), id);
    return text;
}

int http_redirect_id(const std::string& path, uint32_t* id) {
    static const char kWord[] = "qxauthredirect";
    *id = 0;
    const std::string p = path.substr(0, path.find('?'));
    const size_t seg = p.rfind('/');
    const std::string last = seg == std::string::npos ? p : p.substr(seg + 1);
    if (last.compare(0, sizeof kWord - 1, kWord) != 0) return 0;
    const std::string rest = last.substr(sizeof kWord - 1);
    const size_t at = rest.find("id");
    if (at == std::string::npos || at > 15) return 0;
    in_addr a{};
    if (inet_pton(AF_INET, rest.substr(0, at).c_str(), &a) != 1) return 0;
    const std::string digits = rest.substr(at + 2);
    if (digits.empty() || digits.size() > 10) return 0;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v == 0 || v > 0x7fffffffu) return 0;
    *id = static_cast<uint32_t>(v);
    return 1;
}

namespace {

std::string form_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

int http_parse_redirect_form(const std::string& request, http_redirect_form* form, std::string* error) {
    *form = http_redirect_form{};
    error->clear();
    size_t body = request.find("\r\n\r\n");
    if (body == std::string::npos) {
        *error = "parse_request: failed to find beginning of body";
        return -1;
    }
    const std::string text = request.substr(body + 4);
    for (size_t from = 0; from <= text.size();) {
        size_t amp = text.find('&', from);
        if (amp == std::string::npos) amp = text.size();
        const std::string pair = text.substr(from, amp - from);
        from = amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "add_name_and_val : name should always precede val";
            return -1;
        }
        const std::string name = form_decode(pair.substr(0, eq));
        const std::string value = form_decode(pair.substr(eq + 1));
        if (strcasecmp(name.c_str(), "user") == 0) {
            if (!form->user.empty()) {
                *error = "add_name_and_val : user given twice";
                return -1;
            }
            form->user = value;
            continue;
        }
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (form->inputs.size() >= 10) {
            *error = "add_entry_to_au_input : au_input array is full";
            return -1;
        }
        form->inputs[std::stoi(name)] = value;
    }
    return 0;
}

// ---- The exchange ----------------------------------------------------------------------

namespace {

// The redirect request's state: its record and the engine session running.
struct redirect_state {
    http_sn* sn = nullptr;  // null once the session ended
    http_ard ard;
    au_session* engine = nullptr;
    // The redirecting request's body is still arriving: once it is all
    // there it goes to the record of this id.
    uint32_t store_for = 0;
};

void free_state(void* p) {
    auto* st = static_cast<redirect_state*>(p);
    http_sn* sn = st->sn;
    if (sn && st->store_for && sn->request_buf_used && sn->clnt_body_len == 0 && sn->got_all_client_data) {
        http_redirect_tbl().set_request(st->store_for, sn->request_buf);
    }
    // A running exchange still calls its completion, which frees the state.
    if (st->engine) st->sn = nullptr;
    else delete st;
}

redirect_state* attach(http_sn* sn) {
    if (sn->ard && sn->ard_free) sn->ard_free(sn->ard);
    auto* st = new redirect_state;
    st->sn = sn;
    sn->ard = st;
    sn->ard_free = free_state;
    return st;
}

void page(http_sn* sn, int error) {
    http_handle_error(sn, error);
    sn->log_kind = 3;
    http_send_page(sn);
}

// The request's header lines and the body bytes read with them.
std::string request_text(const http_sn* sn) {
    std::string text;
    for (const std::string& l : sn->hdrs) {
        text += l;
        if (l == "\r\n") break;
    }
    if (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) text += "\r\n";
    // Bytes past the body belong to the next request.
    size_t n = sn->cbuf_len > sn->cbuf_pos ? static_cast<size_t>(sn->cbuf_len - sn->cbuf_pos) : 0;
    if (sn->content_length >= 0) n = std::min(n, static_cast<size_t>(sn->content_length));
    text.append(sn->cbuf + sn->cbuf_pos, n);
    return text;
}

// The record's rule for its client in the kernel table: 0, or -1.
int fold_rule(const http_ard& ard) {
    const uint32_t words[] = {ard.rule, ntohl(ard.clnt_addr), 1};
    return qx_dtab_set(kAutoClntAuthFold, words, 2, 3);
}

// Step 5: back to the first URL, the stored request waiting for it.
void open_automatic_client_auth_rule(http_sn* sn, redirect_state* st) {
    const http_ard& ard = st->ard;
    if (ard.uri.empty()) {
        sn->log_reason = "cannot redirect, original url missing";
        page(sn, 6);
        return;
    }
    std::string target = ard.uri;
    if ((ard.options & 0x10) && !http_get_relative_uri(ard.uri, &target)) {
        qx_error_log(0, 0, "http_get_relative_uri : no scheme in original url");
        sn->log_reason = "cannot redirect, original url malformed";
        page(sn, 6);
        return;
    }
    if (!sn->redirect_to.empty()) qx_error_log(0, 0, "open_automatic_client-auth_rule: %s", "sn -> redirect_to not empty");
    sn->redirect_to = target;
    sn->redirect_relative = (ard.options & 0x10) ? 1 : 0;
    if (ard.has_request && http_continued_tbl().add(ard.uri, ard.clnt_addr, ard.request, 1, now_ms()) != 0) {
        sn->log_reason = "failed to update continued request tables";
        page(sn, 7);
        return;
    }
    // A form's record opens its rule only here, for the client it was made
    // for (its only taker): the stored request comes back through it.
    if (ard.has_request && (ard.options & 2) && fold_rule(ard) != 0) {
        qx_error_log(0, 0, "add_to_fold_again: qx_dtab_set( autoclntauth_fold )");
        sn->log_reason = "failed to update continued request tables";
        page(sn, 7);
        return;
    }
    http_redirect_tbl().remove(ard.id);
    sn->log_kind = 1;
    http_send_page(sn);
}

// The user is known: the client-authentication rule is opened for the
// record's client, which is the requester (checked when the record was
// taken).
void open_rule(http_sn* sn, redirect_state* st) {
    if (fold_rule(st->ard) != 0) {
        qx_error_log(0, 0, "http_open_single_ca_rule: qx_dtab_set( autoclntauth_fold )");
        // The browser comes back anyway: its next request is granted from
        // the delayed entry instead.
        if (http_continued_tbl().add(st->ard.uri, st->ard.clnt_addr, sn->user, 2, now_ms(), sn->log_reason) != 0) {
            qx_error_log(0, 0, "failed to write to table");
            sn->log_reason = "failed to delay authorization until redirection";
            page(sn, 7);
            return;
        }
    }
    sn->log_kind = sn->track.empty() ? 1 : 2;
    open_automatic_client_auth_rule(sn, st);
}

void challenge(http_sn* sn) {
    make_unauthorized_realm_msg(sn, "");
    http_send_built(sn);
}

void engine_io(au_io* io) {
    // Only the Basic password answers here; further questions fail.
    if (io->answer) io->answer->clear();
    T_event_timeout(0, au_continue_handler, io);
}

void engine_done(au_session* s) {
    auto* st = static_cast<redirect_state*>(s->caller_data);
    st->engine = nullptr;
    http_sn* sn = st->sn;
    if (!sn) {
        au_free(s);
        delete st;
        return;
    }
    const int granted = s->status == 0 && s->authenticated;
    if (!granted) {
        http_take_refusal(sn, s);
    } else {
        sn->log_reason = s->log_reason;
    }
    au_free(s);
    // A record made before the policy was installed names a rule of the old
    // policy: the browser goes back without it, to be redirected anew.
    const bool before_policy = http_conf.policy_stamp > 0 && st->ard.created < http_conf.policy_stamp * 1000.0;
    if (granted && before_policy) open_automatic_client_auth_rule(sn, st);
    else if (granted) open_rule(sn, st);
    else challenge(sn);
}

void authenticate(http_sn* sn, redirect_state* st, const std::string& user, const std::string& password) {
    sn->user = user;
    if (user.empty() || password.empty()) {
        sn->reason = user.empty() ? "no user" : "no password";
        challenge(sn);
        return;
    }
    if (!http_start_engine(sn, user, password, st->ard.dst_addr, "Client Auth", engine_done, engine_io, st, &st->engine))
        page(sn, 7);
}

int body_pending(const http_sn* sn) { return sn->content_length > 0 || sn->clnt_body_len > 0; }

// A request's body can be replayed when one buffer holds it.
int body_storable(const http_sn* sn) {
    return body_pending(sn) && sn->content_length >= 0 && sn->content_length < http_conf.buffer_size;
}

// A record of the request: its way back, rule, client and server.
http_ard record_of(const http_sn* sn, int options) {
    http_ard ard;
    const http_server_entry* e = sn->server_entry;
    ard.uri = make_full_uri(sn, 1);
    ard.rule = sn->rule;
    ard.clnt_addr = sn->clnt_addr;
    ard.dst_addr = e ? e->addr.sin_addr.s_addr : sn->dst_addr;
    ard.dst_port = e ? e->addr.sin_port : sn->dst_port;
    ard.created = now_ms();
    ard.options = options;
    if (body_storable(sn) && sn->clnt_body_len == 0) {
        ard.request = request_text(sn);
        ard.has_request = 1;
    }
    return ard;
}

}  // namespace

http_ard http_form_record(const http_sn* sn) { return record_of(sn, 0x12); }

void http_form_way_back(http_sn* sn, const http_ard& rec) {
    redirect_state* st = attach(sn);
    st->ard = rec;
    st->ard.waiting = nullptr;
    sn->rule = rec.rule;
    open_automatic_client_auth_rule(sn, st);
}

void http_restore_body(http_sn* sn, const std::string& stored) {
    const size_t end = stored.find("\r\n\r\n");
    const size_t from = end == std::string::npos ? stored.size() : end + 4;
    const size_t n = std::min(stored.size() - from, static_cast<size_t>(http_conf.buffer_size));
    sn->content_length = static_cast<long long>(n);
    sn->clnt_body_len = 0;
    sn->got_all_client_data = 1;
    memcpy(sn->cbuf, stored.data() + from, n);
    sn->cbuf_pos = 0;
    sn->cbuf_len = static_cast<int>(n);
}

int http_redirect_on_failure(http_sn* sn) {
    if (!http_conf.auto_client_auth || sn->req_kind != 0 || sn->ard) return 0;
    const http_server_entry* e = sn->server_entry;
    if (e && !e->transparent) return 0;
    // The client came back through the redirect: it holds the rule, or
    // its authorization waited for it here.
    const uint32_t key[] = {sn->rule, ntohl(sn->clnt_addr)};
    std::string user, reason;
    const int delayed = http_continued_tbl().count(2) > 0 &&
                        http_continued_tbl().take(make_full_uri(sn, 1), sn->clnt_addr, 2, now_ms(), &user, &reason);
    if (delayed && !sn->user.empty()) qx_error_log(0, 0, "check_rulebase_for_ca : sn -> user not empty");
    if (e && e->addr.sin_addr.s_addr && (delayed || qx_dtab_exists(kAutoClntAuthFold, key, 2) == 1)) {
        http_remove_header(sn->hdrs, "authorization");
        sn->reason.clear();
        if (delayed) sn->user = user;
        sn->log_reason = delayed ? reason : "client authentication";
        sn->log_kind = sn->track.empty() ? 1 : 2;
        sn->decision = HTTP_DECIDE_FORWARD;
        http_auth_switch_II(sn);
        return 1;
    }
    const http_ard ard = record_of(sn, 1);
    if (ard.uri.empty()) {
        qx_error_log(0, 0, "http_handle_rulebase_match_reply : failed to redirect");
        page(sn, 6);
        return 1;
    }
    // The request goes with the record when its body can be replayed from
    // one buffer.
    const int store = body_storable(sn);
    const uint32_t id = http_redirect_tbl().add(ard);
    if (!id) {
        qx_error_log(0, 0, "http_handle_rulebase_match_reply : failed to redirect");
        page(sn, 6);
        return 1;
    }
    if (store && sn->clnt_body_len > 0) {
        // The rest of the body is read before the redirect goes out; the
        // session hands it to the record when it ends.
        redirect_state* st = attach(sn);
        st->store_for = id;
        sn->request_buf = request_text(sn);
        sn->request_buf_used = 1;
    }
    sn->redirect_to = get_auth_redirect_url(sn, id, 0);
    sn->log_kind = 1;
    sn->decision = HTTP_DECIDE_PAGE;
    http_send_page(sn);
    return 1;
}

void http_auth_redirect_request(http_sn* sn) {
    const std::string& path = sn->server_entry && !sn->server_entry->path.empty() ? sn->server_entry->path : sn->uri;
    uint32_t id = 0;
    if (!http_redirect_id(path, &id)) {
        qx_error_log(0, 0, "get_auth_redirect_url : redirect id malformed");
        page(sn, 7);
        return;
    }
    sn->req_kind = 3;
    const http_ard* rec = http_redirect_tbl().find(id);
    // A record is for the client it was made for; to anyone else it is as
    // good as gone.
    if (rec && rec->clnt_addr != sn->clnt_addr) {
        qx_error_log(0, 0, "get_auth_redirect_url : request from another client");
        rec = nullptr;
    }
    if (!rec) {
        qx_error_log(0, 0, "get_auth_redirect_url : failed to find redirected request in table (may have expired)");
        page(sn, 9);
        return;
    }
    redirect_state* st = attach(sn);
    st->ard = *rec;
    sn->rule = rec->rule;
    if (!body_pending(sn)) {
        http_credentials c;
        http_session_credentials(sn, &c);
        http_remove_header(sn->hdrs, "authorization");
        authenticate(sn, st, c.user, c.password);
        return;
    }
    // A posted form: its body must be here whole.
    if (sn->clnt_body_len > 0) {
        qx_error_log(0, 0, "handle_full_request_buf : form body not complete");
        page(sn, 7);
        return;
    }
    http_redirect_form form;
    std::string error;
    if (http_parse_redirect_form(request_text(sn), &form, &error) != 0) {
        qx_error_log(0, 0, "%s", error.c_str());
        page(sn, 7);
        return;
    }
    std::string answer;
    for (const auto& [key, value] : form.inputs)
        if (key & 1) {
            answer = value;
            break;
        }
    if (answer.empty()) {
        // Nothing to check: back without a rule, to be asked again there.
        open_automatic_client_auth_rule(sn, st);
        return;
    }
    authenticate(sn, st, form.user, answer);
}

int continue_pending_request(http_sn* sn) {
    http_continued_requests& t = http_continued_tbl();
    if (t.count(1) == 0 || sn->method != "GET") return 0;
    const std::string uri = make_full_uri(sn, 1);
    if (uri.empty()) return 0;
    std::string stored;
    if (!t.take(uri, sn->clnt_addr, 1, now_ms(), &stored)) return 0;
    // A request with a body of its own is the newer word.
    if (body_pending(sn)) return 0;
    const size_t end = stored.find("\r\n\r\n");
    if (end == std::string::npos || stored.size() - end - 4 > static_cast<size_t>(http_conf.buffer_size)) {
        qx_error_log(0, 0, "restart_session_with_orig_request : %s", "problem with original headers");
        http_handle_error(sn, 7);
        return -1;
    }
    std::vector<std::string> lines;
    for (size_t p = 0; p <= end;) {
        const size_t e = stored.find("\r\n", p);
        lines.push_back(stored.substr(p, e + 2 - p));
        p = e + 2;
    }
    lines.emplace_back("\r\n");
    const std::string body = stored.substr(end + 4);
    long long length = 0;
    if (lines.empty() || http_request_body_length(lines, &length) < 0 ||
        static_cast<size_t>(length) != body.size()) {
        qx_error_log(0, 0, "restart_session_with_orig_request : %s", "problem with original headers");
        http_handle_error(sn, 7);
        return -1;
    }
    // The returning request's credentials go on in place of the stored ones.
    for (const char* name : {"authorization", "Proxy-authorization"}) {
        std::string v;
        http_remove_header(lines, name);
        if (http_find_header(sn->hdrs, name, &v) >= 0) http_set_header(lines, name, v.c_str());
    }
    if (!sn->request_buf.empty()) {
        qx_error_log(0, 0, "restart_session_with_orig_request : %s", "sn ->request_buf not empty");
        sn->request_buf.clear();
    }
    sn->hdrs = std::move(lines);
    sn->method = sn->hdrs[0].substr(0, sn->hdrs[0].find(' '));
    http_restore_body(sn, stored);
    return 1;
}
