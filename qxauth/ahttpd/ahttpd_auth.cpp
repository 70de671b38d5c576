// Basic credentials and the authentication table.
#include "qxauth/ahttpd/ahttpd_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxu/qxbase64.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth_pages.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/proxy_match.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_skey.h"
#include "qxauth/qxfc.h"
#include "qxauth/qxsecurid.h"

namespace {

// Splits a part of the credentials at its first single at sign; "@@" stands
// for one at sign. 1 when there was a single at sign.
int split_at_sign(const std::string& text, std::string* before, std::string* after) {
    std::string* cur = before;
    int split = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == '@') {
            *cur += '@';
            ++i;
        } else if (text[i] == '@' && !split) {
            split = 1;
            cur = after;
        } else {
            *cur += text[i];
        }
    }
    return split;
}

}  // namespace

int http_parse_credentials(const std::string& value, http_credentials* out) {
    *out = http_credentials{};
    const size_t b = value.find("Basic ");
    if (b == std::string::npos) {
        qx_error_log(0, 0, "\nUnknown password format.\n");
        return 0;
    }
    size_t start = value.find_first_not_of(" \t", b + 6);
    if (start == std::string::npos) start = value.size();
    const size_t end = value.find_first_of(" \t\r\n", start);
    const std::string token = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    CBase64Dec dec;
    std::vector<unsigned char> bytes;
    // A partial last group would wait in the decoder for more input.
    if (token.size() % 4 != 0 ||
        !dec.GetNextBuf(token.data(), static_cast<int>(token.size()), &bytes)) {
        qx_error_log(0, 0, "base64_to_str: received illegal data.");
        return 0;
    }
    const std::string text(bytes.begin(), bytes.end());
    const size_t colon = text.find(':');
    const std::string user_part = text.substr(0, colon);
    std::string first, second;
    if (split_at_sign(user_part, &first, &second)) {
        out->has_nh_user = 1;
        out->nh_user = first;
        out->user = second;
    } else {
        out->user = first;
    }
    if (colon == std::string::npos) return 1;
    out->has_password = 1;
    first.clear();
    second.clear();
    if (split_at_sign(text.substr(colon + 1), &first, &second)) {
        out->has_nh_password = 1;
        out->nh_password = first;
        out->password = second;
    } else {
        out->password = first;
    }
    return 1;
}

const char* http_credentials_header(const http_sn* sn) {
    return sn->req_kind == 1 && (sn->client_word & HTTP_CLIENT_PROXY_CHALLENGE) ? "Proxy-authorization"
                                                                                 : "authorization";
}

int http_session_credentials(const http_sn* sn, http_credentials* out) {
    *out = http_credentials{};
    std::string value;
    if (http_find_header(sn->hdrs, http_credentials_header(sn), &value) < 0) return 0;
    return http_parse_credentials(value, out);
}

std::string http_base64(const std::string& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string http_next_hop_credentials(const http_credentials& c) {
    return "Basic " + http_base64((c.has_nh_user ? c.nh_user : c.user) + ":" + c.nh_password);
}

// ---- Authentication table ---------------------------------------------------------

std::string http_auth_table::mac(const std::string& text) {
    static unsigned char key[32];
    static const bool keyed = [] {
        if (qxrand_bytes(key, sizeof key) != 0 && RAND_bytes(key, sizeof key) != 1) {
            qx_error_log(0, 0, "http: no random key for the authentication table");
            return false;
        }
        return true;
    }();
    (void)keyed;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
         &length);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string http_auth_table::key_of(uint32_t client, const std::string& text) const {
    return std::string(reinterpret_cast<const char*>(&client), sizeof client) + mac(text);
}

http_auth_entry* http_auth_table::find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->entry;
}

http_auth_entry* http_auth_table::find_granted(uint32_t client, const std::string& user, const std::string& password) {
    return find(key_of(client, user + ":" + password));
}

http_auth_entry* http_auth_table::find_user(uint32_t client, const std::string& user) {
    // A user name holds no colon, so this key never meets a granted one.
    return find(key_of(client, user));
}

http_auth_entry* http_auth_table::insert(const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        order_.splice(order_.end(), order_, it->second);
        return &it->second->entry;
    }
    order_.push_back(Slot{key, {}});
    index_[key] = std::prev(order_.end());
    const size_t limit = http_conf.auth_table_size > 0 ? static_cast<size_t>(http_conf.auth_table_size) : 1;
    while (order_.size() > limit) remove(&order_.front().entry);
    return &order_.back().entry;
}

void http_auth_table::remove(http_auth_entry* entry) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (&it->entry != entry) continue;
        qx_debug_log(0, 0, "http: delete_entry_from_auth_tbl");
        Slot slot = std::move(*it);
        index_.erase(slot.key);
        order_.erase(it);
        if (slot.entry.on_delete) slot.entry.on_delete(&slot.entry);
        return;
    }
}

bool http_auth_table::holds(const http_auth_entry* entry) const {
    for (const Slot& slot : order_)
        if (&slot.entry == entry) return true;
    return false;
}

void http_auth_table::clear() {
    while (!order_.empty()) remove(&order_.front().entry);
}

int http_auth_table::check(uint32_t client, const http_credentials& c, double now, int validity_s,
                           http_auth_entry** entry) {
    *entry = nullptr;
    http_auth_entry* e = find_granted(client, c.user, c.password);
    if (!e) e = find_user(client, c.user);
    if (!e) return HTTP_AUTH_FOUND_NONE;
    if (e->result == HTTP_AUTH_PENDING) {
        // The engine session judges the new answer; without one there is
        // nothing to go on with.
        if (!e->engine) return HTTP_AUTH_FOUND_NONE;
        *entry = e;
        return HTTP_AUTH_FOUND_PENDING;
    }
    // A grant counts only for the password that earned it.
    if (e->password_mac != mac(c.password)) return HTTP_AUTH_FOUND_NONE;
    *entry = e;
    if (now - e->time > validity_s * 1000.0) return HTTP_AUTH_FOUND_EXPIRED;
    return HTTP_AUTH_FOUND_VALID;
}

http_auth_entry* http_auth_table::record(uint32_t client, const http_credentials& c, int result, double now) {
    const std::string text = result == HTTP_AUTH_GRANTED ? c.user + ":" + c.password : c.user;
    http_auth_entry* e = insert(key_of(client, text));
    e->result = result;
    e->password_mac = mac(c.password);
    e->time = now;
    return e;
}

http_auth_table& http_auth_tbl() {
    static http_auth_table table;
    return table;
}

// ---- The authentication of a request ----------------------------------------------

namespace {

struct auth_state {
    http_sn* sn = nullptr;  // null once the session ended
    http_credentials creds;
    au_session* engine = nullptr;  // the exchange running
    int result = -1;
    int in_second_pass = 0;
    int scheme = 0;
    std::vector<std::string> groups;
    std::string log_reason;  // kept across the second rule pass
    // The form exchange: the question waiting for the user's answer, the
    // fields of the post being answered, and whether the request now waits
    // in the form table (sn is then the record that holds it).
    au_io* pending_io = nullptr;
    http_form_data posted;
    int from_form = 0;
    int parked = 0;
    int granted = 0;                  // the exchange ended with a grant while parked
    int broken = 0;                   // a page could not be made: the exchange fails
    std::string header_password;      // of the request's credentials: the table's key
    // The server's own new-PIN or new-chain exchange, once the engine's is
    // over: what its pages show, the SecurID stage to go on from, and a
    // check in flight on the chain (the state then outlives its session).
    http_auth_page_ctx reply_ctx;
    int securid_stage = 0;
    int securid_made_pin = 0;
    int skey_md5 = 0;
    int chain_pending = 0;
};

double now_ms() { return T_event_now(ahttpd_env()); }

constexpr uint32_t kSecurIdAbortMs = 240000;

void free_auth_state(void* p) {
    auto* st = static_cast<auth_state*>(p);
    if (st->sn) http_form_tbl().forget(st->sn);
    // An exchange stopped at a question has no completion to wait for.
    if (st->engine && st->pending_io) {
        au_free(st->engine);
        st->engine = nullptr;
    }
    // A running exchange or chain check still answers, and frees the state.
    if (st->engine || st->chain_pending) st->sn = nullptr;
    else delete st;
}

auth_state* state_of(http_sn* sn) { return static_cast<auth_state*>(sn->auth_state); }

void finish(auth_state* st);

void go_on(au_io* io) { T_event_timeout(0, au_continue_handler, io); }

std::string engine_text(std::string text) {
    if (text.size() > 998) text.resize(998);
    for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void http_auth_io(au_io* io);

std::vector<std::string> group_names(const QxSet* user_obj) {
    std::vector<std::string> names;
    QxSet* groups = user_obj ? au_create_user_groups(user_obj) : nullptr;
    if (!groups) return names;
    QxSetIter it(groups, QxAtom::empty_atom());
    while (QxSet* g = it.next())
        if (const char* n = qxset_name(g)) names.emplace_back(n);
    qxset_free(groups);
    return names;
}

void second_pass(auth_state* st) {
    http_sn* sn = st->sn;
    st->in_second_pass = 1;
    st->log_reason = sn->log_reason;
    mini_sn* msn = web_mini_session(sn);
    msn->user_groups = st->groups;
    sn->match_state = PM_NEED_USER_AUTH;
    compare_uri(PM_USER_PASSED, sn);
}

void replay(http_sn* sn);
void run_engine(auth_state* st);

// A grant earned through a form: kept under the credentials the waiting
// request carries, so that it passes from the table when it runs again.
void record_grant(auth_state* st) {
    http_credentials key = st->creds;
    key.password = st->header_password;
    http_auth_entry* e = http_auth_tbl().record(st->sn->clnt_addr, key, HTTP_AUTH_GRANTED, now_ms());
    e->groups = st->groups;
    e->scheme = st->scheme;
    e->message = st->sn->log_reason;
}

void engine_done(au_session* s) {
    auto* st = static_cast<auth_state*>(s->caller_data);
    st->engine = nullptr;
    st->pending_io = nullptr;
    http_sn* sn = st->sn;
    if (!sn) {
        au_free(s);
        delete st;
        return;
    }
    const int granted = s->status == 0 && s->authenticated && !st->broken;
    if (granted) {
        st->result = HTTP_AUTH_GRANTED;
        st->groups = group_names(s->user_obj);
        sn->log_reason = s->log_reason;
    } else {
        st->result = -1;
        http_take_refusal(sn, s);
    }
    st->scheme = s->user_obj ? au_get_auth_method(s->user_obj) : 0;
    const char* method = s->user_obj ? qxobj_get_str(s->user_obj, "SKEY_method") : nullptr;
    st->skey_md5 = method && strcasecmp(method, "MD5") == 0;
    au_free(s);
    if (st->parked) {
        // The page is out; the next post finds the grant, or starts again.
        st->granted = granted;
        if (granted) record_grant(st);
        return;
    }
    if (granted && st->from_form) {
        record_grant(st);
        replay(sn);
        return;
    }
    if (granted) second_pass(st);
    else finish(st);
}

void run_engine(auth_state* st) {
    http_sn* sn = st->sn;
    const uint32_t target = sn->server_entry ? sn->server_entry->addr.sin_addr.s_addr : sn->dst_addr;
    if (!http_start_engine(sn, st->creds.user, st->creds.password, target, "User Auth", engine_done, http_auth_io, st,
                           &st->engine)) {
        qx_error_log(0, 0, "get_user_from_database : failed to create au");
        sn->reason = "internal error";
        sn->log_reason = "Failed to read user from database : internal error";
        finish(st);
    }
}

// The accept checks of a granted request: 1 when it may be forwarded.
int may_forward(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    if (!e || !e->addr.sin_addr.s_addr) {
        http_handle_error(sn, sn->error_code ? sn->error_code : 1);
        return 0;
    }
    if (sn->req_kind == 1 && e->transparent) {
        http_handle_error(sn, 3);
        return 0;
    }
    return 1;
}

void drop_pending(http_auth_entry* e);

// A SecurID exchange left waiting for the next code holds the ACE server's
// state for the user: it is given up after four minutes.
void securid_abort_timer(void* p) {
    auto* e = static_cast<http_auth_entry*>(p);
    http_auth_table& tbl = http_auth_tbl();
    if (!tbl.holds(e)) {
        qx_error_log(0, 0, "http_call_securid_abort: can't find userent");
        return;
    }
    if (!e->engine) qx_error_log(0, 0, "http_call_securid_abort: can't find auth_params");
    tbl.remove(e);
}

void drop_pending(http_auth_entry* e) {
    T_event_do_untimeout(ahttpd_env(), securid_abort_timer, e);
    if (e->engine) au_free(static_cast<au_session*>(e->engine));
    e->engine = nullptr;
}

// The engine asked what the next request's password answers: the exchange
// waits in the table under (client, user).
void keep_pending(auth_state* st) {
    http_sn* sn = st->sn;
    http_auth_table& tbl = http_auth_tbl();
    if (http_auth_entry* old = tbl.find_user(sn->clnt_addr, st->creds.user)) tbl.remove(old);
    http_auth_entry* e = tbl.record(sn->clnt_addr, st->creds, HTTP_AUTH_PENDING, now_ms());
    e->engine = st->engine;
    e->engine_kind = http_engine_kind_of_scheme(st->scheme);
    e->scheme = st->scheme;
    e->reason = sn->reason;
    e->on_delete = drop_pending;
    st->engine = nullptr;
    st->pending_io = nullptr;
    if (e->engine_kind == 1) T_event_do_timeout(ahttpd_env(), kSecurIdAbortMs, securid_abort_timer, e);
}

void finish(auth_state* st) {
    http_sn* sn = st->sn;
    const http_credentials& c = st->creds;
    http_auth_table& tbl = http_auth_tbl();
    if (st->result == HTTP_AUTH_PENDING) {
        keep_pending(st);
        if (sn->log_kind != 5 && !sn->track.empty()) sn->log_kind = 1;
    } else if (st->result == HTTP_AUTH_GRANTED) {
        // A grant taken from the table keeps the time it was earned.
        if (sn->log_reason != "previous authentication") {
            http_auth_entry* e = tbl.record(sn->clnt_addr, c, HTTP_AUTH_GRANTED, now_ms());
            e->groups = st->groups;
            e->scheme = st->scheme;
            e->message = sn->log_reason;
        }
        if (sn->log_kind != 4 && !sn->track.empty()) sn->log_kind = 2;
    } else {
        if (http_auth_entry* e = tbl.find_granted(sn->clnt_addr, c.user, c.password)) tbl.remove(e);
        if (sn->log_kind != 5 && !sn->track.empty() && c.password != " ") sn->log_kind = 3;
    }
    // The gateway's own pair never goes on; a next-hop pair goes on alone.
    const char* header = http_credentials_header(sn);
    http_remove_header(sn->hdrs, header);
    if (st->result == HTTP_AUTH_GRANTED && c.has_nh_password)
        http_set_header(sn->hdrs, header, http_next_hop_credentials(c).c_str());
    if (!sn->reason.empty() && sn->reason.compare(sn->reason.size() - (sn->reason.size() > 1 ? 2 : 1),
                                                  std::string::npos, "\r\n") != 0)
        sn->reason += "\r\n";
    if (st->result != HTTP_AUTH_GRANTED) {
        sn->decision = sn->has_error ? HTTP_DECIDE_PAGE : HTTP_DECIDE_CHALLENGE;
    } else if (may_forward(sn)) {
        sn->decision = HTTP_DECIDE_FORWARD;
    } else {
        sn->decision = HTTP_DECIDE_PAGE;
    }
    http_check_logical_server(sn);
}


// ---- Form exchanges -----------------------------------------------------------------

// The request a form keeps waiting, copied without its connection.
void copy_request(const http_sn& from, http_sn* to) {
    to->hdrs = from.hdrs;
    to->method = from.method;
    to->uri = from.uri;
    to->rsrc = from.rsrc;
    to->scheme = from.scheme;
    to->protocol = from.protocol;
    to->version = from.version;
    to->version_known = from.version_known;
    to->client_word = from.client_word;
    to->req_kind = from.req_kind;
    to->content_length = from.content_length;
    to->clnt_addr = from.clnt_addr;
    to->clnt_port = from.clnt_port;
    // An exchange started anew for the post checks the user for the same target.
    to->dst_addr = from.dst_addr;
    to->dst_port = from.dst_port;
    to->user = from.user;
    to->url = from.url;
    // What a form's record of it names: the way back, the rule, the server.
    to->compare_uri = from.compare_uri;
    to->compare_uri_host = from.compare_uri_host;
    to->rule = from.rule;
    to->dst_addr = from.dst_addr;
    to->dst_port = from.dst_port;
}

void free_holder(http_sn* holder) {
    if (holder->auth_state && holder->auth_free) holder->auth_free(holder->auth_state);
    delete holder;
}

std::string relative_url(const http_sn* sn) {
    std::string url = sn->url.path.empty() ? "/" : sn->url.path;
    if (!sn->url.query.empty()) url += "?" + sn->url.query;
    return url;
}

// Sends the page on the session's connection; the request waits in the form
// table (with the exchange) for the page's post. 0, or -1 when it cannot.
int send_ahttpd_html(auth_state* st, std::string page, au_io* io) {
    http_sn* sn = st->sn;
    // The record keeps the request read so far, body and all; a body still
    // to come would be gone with this reply.
    const http_ard rec = http_form_record(sn);
    if (sn->content_length > 0 && !rec.has_request) {
        qx_error_log(0, 0, "http_auth_io : a request with a body cannot wait for a form");
        return -1;
    }
    auto* holder = new http_sn;
    copy_request(*sn, holder);
    holder->request_buf = rec.request;
    const std::string id = http_form_tbl().add(holder, rec);
    if (id.empty()) {
        delete holder;
        return -1;
    }
    // The forms post to the record's redirect URL in its relative form: a
    // path on whatever host the request named, so that the post comes back
    // through the gateway both as a proxy request and as an intercepted one.
    if (set_html_redirect_uri(&page, get_auth_redirect_url(sn, static_cast<uint32_t>(std::stoul(id)), 1),
                              relative_url(sn)) != 0) {
        qx_error_log(0, 0, "http_auth_io : failed to set redirect uri in html");
        http_form_tbl().forget(holder);
        delete holder;
        return -1;
    }
    holder->auth_state = st;
    holder->auth_free = free_auth_state;
    sn->auth_state = nullptr;
    sn->auth_free = nullptr;
    st->sn = holder;
    st->parked = 1;
    st->pending_io = io && io->answer ? io : nullptr;
    sn->prepared_page = page;
    sn->decision = HTTP_DECIDE_PAGE;
    sn->log_kind = 1;
    http_send_page(sn);
    return 0;
}

http_auth_page_ctx page_ctx(const auth_state* st, const au_session* a, const au_io* io) {
    http_auth_page_ctx ctx;
    ctx.user = st->creds.user;
    ctx.text = io->text.empty() ? a->message : io->text;
    au_pin_info pin;
    if (au_securid_pin_info(a, &pin) == 0) {
        ctx.has_pin_info = 1;
        ctx.user_selectable = pin.user_selectable;
        ctx.alphanumeric = pin.alphanumeric;
        ctx.min_pin_len = pin.min_pin_len;
        ctx.max_pin_len = pin.max_pin_len;
    }
    ctx.skey_left = au_skey_next_number(a);
    ctx.redirect = st->from_form;
    return ctx;
}

// Engine messages after which its exchange ends although the user would try
// again: a chain or PIN the engine refused.
bool ends_with_retry(uint32_t code) {
    constexpr uint32_t kSkeyBadLength = 3670070, kSkeyBadPassword = 3801142, kSidBadPin = 1835584;
    return code == kSkeyBadLength || code == kSkeyBadPassword || code == kSidBadPin;
}

// The form of the server's own exchange for the request's scheme, with the
// message (HTML); empty for a scheme without one.
std::string http_auth_form_page(const auth_state* st, const std::string& message) {
    if (st->scheme == 1) return securid_page_text(HTTP_REPLY_FORM, message, st->reply_ctx);
    if (st->scheme == 2) return skey_page_text(HTTP_REPLY_FORM, message, st->reply_ctx.skey_left);
    return "";
}

// The question handler of the engine sessions started here: an answer the
// posted form holds, else a page for the schemes that have one, else the
// question goes to the user with the next challenge.
void http_auth_io(au_io* io) {
    au_session* a = io->session;
    auto* st = static_cast<auth_state*>(a->caller_data);
    if (!st || !st->sn || st->broken) {
        if (io->answer) io->answer->clear();
        go_on(io);
        return;
    }
    http_sn* sn = st->sn;
    if (io->answer) {
        if (const std::string* v = http_form_value(st->posted, std::to_string(io->code))) {
            *io->answer = *v;
            go_on(io);
            return;
        }
    }
    const uint32_t group = au_io_group_of(io->code);
    const bool paged = group == 2 || group == 3 || group == 4;
    if (paged && (a->status == 1 || ((io->code & AU_IO_FAILURE) && st->from_form))) {
        if (st->parked) {
            // The page is out already: a question waits for its post.
            if (io->answer) st->pending_io = io;
            else go_on(io);
            return;
        }
        st->scheme = a->user_obj ? au_get_auth_method(a->user_obj) : st->scheme;
        std::string page, answer;
        int r;
        if (st->from_form && ends_with_retry(io->code)) {
            // The engine's exchange ends here: another try is the server's own.
            st->reply_ctx = page_ctx(st, a, io);
            st->securid_stage = 0;
            page = http_auth_form_page(st, "<STRONG>" + html_escape(engine_text(st->reply_ctx.text)) + "</STRONG><BR><BR>");
            r = page.empty() ? HTTP_PAGE_ERROR : HTTP_PAGE_MADE_FORM;
        } else {
            r = http_make_auth_html(page_ctx(st, a, io), io->code, &page, &answer);
        }
        if (r == HTTP_PAGE_NONE) {
            if (io->answer) *io->answer = answer;
            go_on(io);
            return;
        }
        if (r != HTTP_PAGE_ERROR && r != HTTP_PAGE_MADE_FORM && r != HTTP_PAGE_MADE_FINAL)
            qx_error_log(0, 0, "http_auth_io : unknown return code");
        if ((r == HTTP_PAGE_MADE_FORM || r == HTTP_PAGE_MADE_FINAL) && send_ahttpd_html(st, page, io) == 0) {
            if (!io->answer) go_on(io);
            return;
        }
        // No page: the exchange fails and the internal-error page goes out.
        st->broken = 1;
        http_handle_error(sn, 7);
        if (io->answer) io->answer->clear();
        go_on(io);
        return;
    }
    if (io->answer) {
        sn->reason = engine_text(io->text.empty() ? a->message : io->text);
        sn->error_code = 5;
        st->engine = a;
        st->pending_io = io;
        st->result = HTTP_AUTH_PENDING;
        st->scheme = a->user_obj ? au_get_auth_method(a->user_obj) : st->scheme;
        finish(st);
        return;
    }
    if (!io->text.empty()) sn->log_reason = engine_text(io->text);
    go_on(io);
}

// ---- The server's own exchanges after the engine's --------------------------------

// Shows a page of the server's own exchange; the request waits for its post
// again. A page that cannot go out ends in the internal-error page.
void show_own_page(auth_state* st, const std::string& page) {
    http_sn* sn = st->sn;
    if (page.empty() || send_ahttpd_html(st, page, nullptr) != 0) http_handle_error(sn, 7);
}

// The exchange's post proved the user: the waiting request goes on from the
// table once its "continue" link is followed.
void own_grant(auth_state* st) {
    st->granted = 1;
    st->result = HTTP_AUTH_GRANTED;
    record_grant(st);
}

const char* const kTransferError = "<STRONG>ERROR: Error in transferring data. Please reenter.</STRONG><BR><BR><BR>";

void securid_request_failed(auth_state* st) {
    st->sn->reason = "SecurID request failed";
    st->sn->log_reason = "SecurID request failed";
    st->result = -1;
    http_handle_error(st->sn, 7);
}

// The chain's answer for a post of the server's SecurID form.
int receive_securid_new_pin(QxSet* reply, void* user) {
    auto* st = static_cast<auth_state*>(user);
    if (!st) {
        qxset_free(reply);
        return -1;
    }
    st->chain_pending = 0;
    http_chain_reply r;
    const int read = http_read_chain_reply(reply, 1, &r);
    qxset_free(reply);
    if (!st->sn) {
        delete st;
        return 0;
    }
    http_sn* sn = st->sn;
    if (read != 0) {
        qx_error_log(0, 0, "receive_securid_new_pin : clobj corrupted");
        sn->reason = "IM9 internal error\r\n";
        sn->log_reason = "IM9 internal error\r\n";
        st->result = -1;
        http_handle_error(sn, 7);
        return -1;
    }
    // Only an exchange waiting for the next code goes on from its stage.
    st->securid_stage = r.stage > 1 ? r.stage : 0;
    if (r.has_pin_info) {
        st->reply_ctx.has_pin_info = 1;
        st->reply_ctx.user_selectable = r.user_selectable;
        st->reply_ctx.alphanumeric = r.alphanumeric;
        st->reply_ctx.min_pin_len = r.min_pin_len;
        st->reply_ctx.max_pin_len = r.max_pin_len;
    }
    if (!r.log_reason.empty()) sn->log_reason = r.log_reason;
    const char* message = nullptr;
    switch (r.stage) {
    case 0: message = "<STRONG>ERROR: New PIN rejected.</STRONG><BR><BR><BR>"; break;
    case 2: message = "<STRONG>Next Securid PASSCODE is required. Please reenter.</STRONG><BR><BR><BR>"; break;
    case -4: message = kTransferError; break;
    case -3: message = "<STRONG>ERROR: New PIN rejected. Please reenter.</STRONG><BR><BR><BR>"; break;
    case -2: {
        own_grant(st);
        // A PIN the user typed is not shown back; a made one must be.
        std::string done = "New PIN accepted<BR><BR>";
        if (st->securid_made_pin && !r.new_pin.empty())
            done = "Your new PIN is : " + html_escape(r.new_pin.substr(0, 40)) + "<BR><BR>" + done;
        explicit_bzero(r.new_pin.data(), r.new_pin.size());
        show_own_page(st, securid_page_text(HTTP_REPLY_FINAL, done, st->reply_ctx));
        return 0;
    }
    case 1: message = ""; break;
    default: message = "<STRONG>ERROR: Your Securid PASSCODE was not authorized. Please reenter.</STRONG><BR><BR><BR>";
    }
    explicit_bzero(r.new_pin.data(), r.new_pin.size());
    show_own_page(st, http_auth_form_page(st, message));
    return 0;
}

void securid_chain_lost(void* user) {
    auto* st = static_cast<auth_state*>(user);
    st->chain_pending = 0;
    if (!st->sn) {
        delete st;
        return;
    }
    securid_request_failed(st);
}

// A post of the server's SecurID form: the passcode and the new PIN (or the
// wish for a made one) go to the ACE client on the chain. 1 when taken.
int securid_new_pin_post(auth_state* st) {
    const std::string* page = http_form_value(st->posted, "page");
    const bool made = page && page->compare(0, 15, "gen_new_securid") == 0;
    if (!page || (!made && page->compare(0, 15, "new_securid_pin") != 0)) return 0;
    const std::string* password = http_form_value(st->posted, "password");
    const std::string* pin = made ? nullptr : http_form_value(st->posted, "PIN");
    if (!password || (!made && !pin)) {
        show_own_page(st, http_auth_form_page(st, kTransferError));
        return 1;
    }
    static const bool registered = [] {
        http_chain_set_receivers(receive_auth, receive_securid_new_pin);
        return true;
    }();
    (void)registered;
    QxSet* data = qxset_new("data");
    qxobj_set_str(data, "user", st->creds.user.c_str());
    qxobj_set_str(data, "password", password->c_str());
    qxobj_set_int(data, "stage", st->securid_stage);
    qxobj_set_int(data, "gen_pin", made ? 1 : 0);
    qxobj_set_str(data, "is_new_pin_proc", "true");
    qxobj_set_str(data, "new_pin", pin ? pin->c_str() : "");
    // The post's answers are spent: nothing of them stays with the state.
    st->posted.clear();
    st->securid_made_pin = made;
    fc_define_chain("http_func_list", 0);
    QxSet* request = fc_make_request("http_func_list", data, "http_securid_auth", "receive_securid_new_pin");
    if (!request) {
        securid_request_failed(st);
        return 1;
    }
    st->chain_pending = 1;
    if (fc_call(request, st, securid_chain_lost, 0) < 0 && st->chain_pending) {
        st->chain_pending = 0;
        securid_request_failed(st);
    }
    return 1;
}

// A post of the server's S/Key form: the next password of the old chain and
// the new chain. 1 when taken.
int skey_new_chain_post(auth_state* st) {
    const std::string* page = http_form_value(st->posted, "page");
    if (!page || page->rfind("new_skey_chain", 0) != 0) return 0;
    const std::string* length = http_form_value(st->posted, "length");
    const std::string* password = http_form_value(st->posted, "password");
    const std::string* chain = http_form_value(st->posted, "new_chain");
    if (!length || !password || !chain) {
        show_own_page(st, http_auth_form_page(st, kTransferError));
        return 1;
    }
    // A length of other than a few digits is no length.
    const bool digits = !length->empty() && length->size() <= 4 &&
                        length->find_first_not_of("0123456789") == std::string::npos;
    http_skey_outcome out;
    const int r = http_skey_check(st->creds.user, *password, digits ? std::stoi(*length) : 0, chain, st->skey_md5,
                                  &out);
    st->posted.clear();
    if (out.left >= 0) st->reply_ctx.skey_left = out.left;
    st->sn->log_reason = out.log_reason;
    if (r == 0) {
        own_grant(st);
        show_own_page(st, skey_page_text(HTTP_REPLY_FINAL, "<STRONG>New S/key chain accepted.</STRONG><BR><BR>", out.left));
        return 1;
    }
    if (r < -1 && out.left == 0) {
        show_own_page(st, skey_page_text(HTTP_REPLY_FINAL,
                                         "Your new S/key chain was not accepted.<BR><BR>\nYou have no more passwords "
                                         "left.<BR><BR>\nCall your system administrator for a new S/key chain.",
                                         0));
        return 1;
    }
    const char* message = r == -3   ? "ERROR: Illegal S/key chain length. Please reenter."
                          : r == -2 ? "ERROR: Illegal new S/key password. Please reenter."
                                    : "ERROR: Your S/key password was not authorized. Please reenter.";
    show_own_page(st, http_auth_form_page(st, std::string("<STRONG>") + message + "</STRONG><BR><BR>"));
    return 1;
}

// A post for a request whose engine exchange is over: the pages of the
// server's own exchange are answered by scheme; any other post goes on as
// usual. 1 when taken.
int http_auth_form_post(auth_state* st) {
    if (st->engine) return 0;
    if (st->scheme == 1) return securid_new_pin_post(st);
    if (st->scheme == 2) return skey_new_chain_post(st);
    return 0;
}

// The request that waited for its form runs again on the post's connection;
// the grant is in the table by now.
void replay(http_sn* sn) {
    if (sn->auth_state && sn->auth_free) sn->auth_free(sn->auth_state);
    sn->auth_state = nullptr;
    sn->auth_free = nullptr;
    sn->decision = HTTP_DECIDE_FORWARD;
    sn->reason.clear();
    sn->log_reason.clear();
    sn->error_code = 0;
    sn->has_error = 0;
    sn->page.clear();
    sn->prepared_page.clear();
    sn->match_state = 0;
    sn->log_kind = 1;
    http_dest_continue(sn);
}

// The form id of a post to the redirect URL of a waiting form's record, or
// empty; any other redirect URL is the client-authentication redirect's.
std::string form_id_of(const std::string& uri) {
    uint32_t id = 0;
    if (!http_redirect_id(uri, &id)) return "";
    char text[16];
    snprintf(text, sizeof text, "%.10u", id);
    return http_form_tbl().holds(text) ? text : "";
}

// A form's record that this request cannot take.
void form_refused(http_sn* sn, int r) {
    // Another address never takes over the waiting request.
    if (r == HTTP_FORM_OTHER_CLIENT) qx_error_log(0, 0, "http: authentication form posted from another address");
    sn->page = http_page(HTTP_PAGE_FORM_USED, nullptr, 0);
    sn->log_reason = "Authentication form expired or used";
    sn->log_kind = 3;
    http_send_page(sn);
}

// A form's record asked for without a post: the waiting request's exchange
// goes to the authentication table, where the browser's return with its
// credentials finds it (a grant is there already), and the browser is sent
// back.
void form_way_back(http_sn* sn) {
    const std::string id = form_id_of(sn->uri);
    const http_ard* found = http_redirect_tbl().find(static_cast<uint32_t>(std::stoul(id)));
    const http_ard rec = found ? *found : http_ard{};
    http_sn* holder = nullptr;
    const int r = http_form_tbl().take(id, sn->clnt_addr, &holder);
    if (r != HTTP_FORM_TAKEN) {
        form_refused(sn, r);
        return;
    }
    auth_state* st = state_of(holder);
    if (st && st->engine && st->pending_io) keep_pending(st);
    free_holder(holder);
    http_form_way_back(sn, rec);
}

// The post's body is in: the waiting request and its exchange take it.
void http_auth_form_dispatch(http_sn* sn) {
    http_sn* holder = nullptr;
    const int r = http_form_tbl().take(form_id_of(sn->uri), sn->clnt_addr, &holder);
    if (r != HTTP_FORM_TAKEN) {
        form_refused(sn, r);
        return;
    }
    auto* st = state_of(holder);
    holder->auth_state = nullptr;
    holder->auth_free = nullptr;
    http_form_data form;
    // A damaged body answers nothing: the form is shown again.
    if (http_parse_form(sn->request_buf, &form) != 0) form.clear();
    sn->request_buf.clear();
    copy_request(*holder, sn);
    // The waiting request's own body runs again with it.
    if (!holder->request_buf.empty()) http_restore_body(sn, holder->request_buf);
    delete holder;
    if (sn->auth_state && sn->auth_free) sn->auth_free(sn->auth_state);
    sn->auth_state = st;
    sn->auth_free = free_auth_state;
    st->sn = sn;
    st->parked = 0;
    st->from_form = 1;
    st->posted = std::move(form);
    if (http_auth_form_post(st)) return;
    if (st->granted) {
        replay(sn);
        return;
    }
    // Still finishing after its last page: its completion now answers here.
    if (st->engine && !st->pending_io) return;
    if (au_io* io = st->pending_io) {
        st->pending_io = nullptr;
        http_auth_io(io);
        return;
    }
    // The exchange ended: a new one takes the password the form gives.
    for (const char* field : {"1441858", "3276850", "6357026"}) {
        if (const std::string* v = http_form_value(st->posted, field)) {
            if (!v->empty()) st->creds.password = *v;
            break;
        }
    }
    run_engine(st);
}

void read_form_body(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    char buf[4096];
    const int want = static_cast<int>(std::min<long long>(sn->clnt_body_len, sizeof buf));
    const int n = http_sock_read(sock, buf, want, 0);
    if (n < 0 && handle_read_error(sn, sock, "read_from_ahttpd_html : failed to read", n) == 0) return;
    if (n <= 0) {
        T_event_do_clear_read(ahttpd_env(), sock);
        sn->client_closed = 1;
        end_session(sn, 0);
        return;
    }
    session_touch(sn);
    sn->request_buf.append(buf, static_cast<size_t>(n));
    sn->clnt_body_len -= n;
    if (sn->clnt_body_len > 0) return;
    sn->got_all_client_data = 1;
    T_event_do_clear_read(ahttpd_env(), sock);
    http_auth_form_dispatch(sn);
}

}  // namespace

namespace {
http_user_authority_fn g_user_authority = nullptr;
}

void http_set_user_authority(http_user_authority_fn fn) { g_user_authority = fn; }

int http_auth_before_forward(http_sn* sn) {
    const auth_state* st = state_of(sn);
    if (g_user_authority && (sn->log_kind == 2 || sn->log_kind == 4) && !sn->user.empty()) {
        std::string id;
        if (g_user_authority("http", sn->clnt_sock, (http_conf.ssl_mode & 1) ? 1 : 0, sn->user.c_str(), &id,
                             st ? st->scheme : 0) == 0 &&
            !id.empty())
            sn->session_id = id;
    }
    const bool to_next_proxy = sn->server_entry && sn->server_entry->kind == HTTP_ENTRY_NEXT_PROXY;
    if (!st && http_conf.nh_password_removal) {
        // A request that needed no authentication may still carry the
        // combined pair: only the next hop's half goes on.
        http_credentials c;
        const char* header = http_credentials_header(sn);
        if (http_session_credentials(sn, &c) && c.has_nh_password) {
            if (to_next_proxy && http_conf.keep_next_proxy_passwords) {
                if (qx_verbose) qx_debug_log(0, 0, "http_auth_switch_II: next proxy leave the passwords");
            } else {
                if (qx_verbose) qx_debug_log(0, 0, "http_auth_switch_II: next proxy remove qx password");
                http_set_header(sn->hdrs, header, http_next_hop_credentials(c).c_str());
            }
        } else if (!to_next_proxy && http_remove_header(sn->hdrs, "Proxy-authorization") >= 0) {
            if (qx_verbose)
                qx_debug_log(0, 0,
                             "http_auth_switch_II: there is a proxy password but no next proxy, so we will remove it");
        }
    }
    if (sn->response && !http_conf.allow_range_requests &&
        (http_find_header(sn->hdrs, "Range", nullptr) >= 0 || http_find_header(sn->hdrs, "If-Range", nullptr) >= 0)) {
        qx_error_log(0, 0, "range request not allowed, sn = %p", static_cast<void*>(sn));
        sn->range_refused = 1;
        sn->log_reason = "range request not allowed";
        sn->decision = HTTP_DECIDE_PAGE;
        return 1;
    }
    const uint32_t dst = sn->server_entry ? sn->server_entry->addr.sin_addr.s_addr : sn->dst_addr;
    if (!sn->session_id.empty()) {
        for (uint32_t a : http_conf.session_id_addresses) {
            if (a != dst) continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, text, sizeof text);
            if (qx_verbose) qx_debug_log(0, 0, "set session id %s to ip %s", sn->session_id.c_str(), text);
            http_set_header(sn->hdrs, "MK-session-id", sn->session_id.c_str());
            break;
        }
    }
    return 0;
}

au_session* http_start_engine(http_sn* sn, const std::string& user, const std::string& password, uint32_t target,
                              const char* action, void (*done)(au_session*), void (*io)(au_io*), void* caller_data,
                              au_session** slot) {
    au_session* s = make_au(user.c_str(), password.c_str(), "http", sn->clnt_addr, target, nullptr, action, done, io,
                            0, -1, AU_ENC_NONE);
    *slot = nullptr;
    if (!s) return nullptr;
    s->caller_data = caller_data;
    *slot = s;
    if (au_start(s) != 0) {
        *slot = nullptr;
        au_free(s);
        return nullptr;
    }
    return s;
}

void http_take_refusal(http_sn* sn, const au_session* s) {
    sn->reason = s->message.empty() ? s->log_reason : s->message;
    while (!sn->reason.empty() && (sn->reason.back() == '\n' || sn->reason.back() == '\r')) sn->reason.pop_back();
    sn->log_reason = s->log_reason.empty() ? sn->reason : s->log_reason;
}

std::string http_scheme_line(int scheme, const std::string& user) {
    switch (scheme) {
    case 1: return "SecurID";
    case 2: {
        // The challenge the user answers next: one below the stored count.
        skey_state key;
        std::string line;
        if (skeylookup(au_skey_user_path().c_str(), &key, au_skey_record_name(user).c_str()) == 0 &&
            key.count > 1) {
            char text[64];
            snprintf(text, sizeof text, "S/key: %d %.20s", key.count - 1, key.seed);
            line = text;
        }
        skeyclose(&key);
        return line;
    }
    case 3: return "OS password";
    case 4: return "IM9 password";
    case 5: return "RADIUS";
    case 6: return "Defender";
    case 7: return "TACACS";
    default: return "";
    }
}

void http_auth_start(http_sn* sn) {
    if (sn->auth_state && sn->auth_free) sn->auth_free(sn->auth_state);
    auto* st = new auth_state;
    st->sn = sn;
    sn->auth_state = st;
    sn->auth_free = free_auth_state;
    http_session_credentials(sn, &st->creds);
    const http_credentials& c = st->creds;
    sn->user = c.user;
    // Until the second pass names one, the rule asking for authentication
    // is the one a refusal is logged under.
    if (sn->track.empty() && sn->msn && sn->msn->table && !sn->msn->saved_rules.empty() &&
        sn->msn->saved_rules[0] < sn->msn->table->rules.size()) {
        const rule_match_entry& r = sn->msn->table->rules[sn->msn->saved_rules[0]];
        sn->track = r.track;
        sn->rule = static_cast<uint32_t>(r.number);
    }
    if (c.password.empty()) {
        sn->reason = c.user.empty() ? "no user" : "no password";
        sn->log_reason = c.user.empty() ? "No user" : "No password";
        finish(st);
        return;
    }
    st->header_password = c.password;
    http_auth_entry* e = nullptr;
    const int found = http_auth_tbl().check(sn->clnt_addr, c, now_ms(), http_conf.auth_validity, &e);
    if (found == HTTP_AUTH_FOUND_PENDING) {
        // The waiting exchange takes this password as its answer.
        auto* a = static_cast<au_session*>(e->engine);
        e->engine = nullptr;
        st->scheme = e->scheme;
        http_auth_tbl().remove(e);
        au_io* io = a->io_head;
        if (!io || !io->answer) {
            au_free(a);
            run_engine(st);
            return;
        }
        a->caller_data = st;
        st->engine = a;
        *io->answer = c.password;
        go_on(io);
        return;
    }
    // A grant earned under an older policy may carry groups it no longer gives.
    const bool before_policy = e && http_conf.policy_stamp > 0 && e->time < http_conf.policy_stamp * 1000.0;
    if (found == HTTP_AUTH_FOUND_VALID && e->result == HTTP_AUTH_GRANTED && !before_policy) {
        sn->log_reason = "previous authentication";
        sn->log_kind = 4;
        st->result = HTTP_AUTH_GRANTED;
        st->groups = e->groups;
        st->scheme = e->scheme;
        second_pass(st);
        return;
    }
    // A renewed challenge soon after the grant expired is no refusal to log.
    if (found == HTTP_AUTH_FOUND_EXPIRED &&
        (http_conf.reauth_grace <= 0 || now_ms() - e->time < http_conf.reauth_grace * 1000.0))
        sn->log_kind = 5;
    run_engine(st);
}

int http_auth_second_pass(http_sn* sn) {
    auth_state* st = state_of(sn);
    if (!st || !st->in_second_pass) return 0;
    if (sn->match_state == PM_PENDING) return 1;
    st->in_second_pass = 0;
    if (sn->match_state == PM_ACCEPT) {
        sn->log_reason = st->log_reason;
    } else {
        st->result = -1;
        sn->reason = "IM9 rule";
        sn->log_reason = "Not allowed by rulebase";
    }
    finish(st);
    return 1;
}

// ---- The challenge -----------------------------------------------------------------

namespace {

// Engine texts and realms go inside a quoted header value: a quote or a line
// end there would end the value or the header early.
std::string header_safe(std::string text) {
    for (char& ch : text) {
        if (ch == '\r' || ch == '\n') ch = ' ';
        else if (ch == '"') ch = '\'';
    }
    return text;
}

}  // namespace

int http_proxy_mode(const http_sn* sn) {
    return sn->req_kind == 1 && (sn->client_word & HTTP_CLIENT_PROXY_CHALLENGE) != 0;
}

std::string http_challenge_value(const http_sn* sn, const char* server_realm) {
    const uint32_t kind = sn->client_word & 0xff;
    const bool short_kind = kind == 3 || kind == 4 || kind == 5;
    std::string v = "Basic realm=\"";
    if (kind == 5) v += "Realm: ";
    if (server_realm && *server_realm) {
        std::string realm = server_realm;
        for (const char* marker : {" IM9 ", " Server "}) {
            const size_t n = strlen(marker);
            if (realm.size() >= n && realm.compare(realm.size() - n, n, marker) == 0) {
                realm.resize(realm.size() - n);
                break;
            }
        }
        v += header_safe(realm);
        v += short_kind ? " and " : " and for ";
    }
    v += "IM9";
    const auth_state* st = static_cast<const auth_state*>(sn->auth_state);
    const std::string scheme = st ? http_scheme_line(st->scheme, sn->user) : "";
    if (!scheme.empty()) v += " (" + scheme + ")";
    std::string reason = sn->reason;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    if (!reason.empty()) {
        v += kind == 3 || kind == 4 ? ".  " : ".      ";
        if (sn->error_code != 5) v += "Reason: ";
        v += header_safe(reason);
    }
    if (short_kind)
        v += "\"";
    else if ((sn->server_entry && sn->server_entry->transparent) ||
             (sn->req_kind == 1 && !(sn->client_word & HTTP_CLIENT_PROXY_CHALLENGE)))
        v += "      Server \"";
    else
        v += "      IM9 \"";
    return v;
}

void make_unauthorized_msg(http_sn* sn, const char* challenge) {
    const int proxy = http_proxy_mode(sn);
    const std::string value = challenge ? challenge : http_challenge_value(sn, nullptr);
    http_reply_reset(sn);
    http_reply_add(sn, "HTTP/1.0 ", proxy ? "407 Unauthorized" : "401 Unauthorized");
    http_reply_add(sn, proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ", value.c_str());
    http_reply_nocache(sn);
    const auth_state* st = static_cast<const auth_state*>(sn->auth_state);
    const std::string scheme = st ? http_scheme_line(st->scheme, sn->user) : "";
    std::string reason = sn->reason;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::string page = std::string("<TITLE>Error</TITLE>\n<BODY>\n<H1>Error ") + (proxy ? "407" : "401") +
                       "</H1>\n\n" + http_conf.page_prefix +
                       " Unauthorized to access the document.<BR><BR><LI>Authorization is needed for IM9.<BR><BR>"
                       "<LI>The authentication required by IM9 for " +
                       (sn->user.empty() ? std::string("the user")
                                         : "<STRONG>" + html_escape(sn->user.substr(0, 50)) + "</STRONG>") +
                       " is:  <STRONG>" + html_escape(scheme.empty() ? "unknown" : scheme.substr(0, 30)) +
                       "</STRONG>.<BR><BR><LI>" +
                       (sn->error_code == 5 ? "Last message to user" : "Reason for failure of last attempt") +
                       ":  <STRONG>" + html_escape(reason.substr(0, 100)) + "</STRONG>";
    const std::string& to = sn->redirect_to;
    if (!to.empty()) {
        if (static_cast<int>(to.size()) > http_conf.redirect_url_limit)
            qx_error_log(0, 0, " http:make_unauthorized_msg: URL too long");
        else
            page += "<BR><BR>Your request is being redirected to :<a href=\"" + html_escape(to) + "\">here</a>.";
    }
    page += "\n</BODY>\r\n";
    http_reply_body(sn, "text/html", page);
}

void send_unauthorized_msg(http_sn* sn, const char* challenge) {
    make_unauthorized_msg(sn, challenge);
    http_send_built(sn);
}

// ---- Authentication forms ----------------------------------------------------------

http_form_table::http_form_table(evict_fn evict, http_redirect_table& records) : evict_(evict), records_(records) {
    records_.set_evict([this](const http_ard& gone) {
        order_.remove(gone.id);
        if (evict_) evict_(gone.waiting);
    });
}

std::string http_form_table::add(http_sn* waiting, http_ard ard) {
    ard.options = 0x12;
    ard.clnt_addr = waiting->clnt_addr;
    ard.waiting = waiting;
    const uint32_t id = records_.add(ard);
    if (!id) return "";
    order_.push_back(id);
    const size_t limit = http_conf.form_table_size > 0 ? static_cast<size_t>(http_conf.form_table_size) : 1;
    while (order_.size() > limit) evict_oldest();
    char text[16];
    snprintf(text, sizeof text, "%.10u", id);
    return text;
}

const http_ard* http_form_table::record_of(const std::string& id) const {
    if (id.size() != 10 || id.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    const unsigned long v = std::stoul(id);
    if (v == 0 || v > 0x7fffffffu) return nullptr;
    const http_ard* rec = records_.find(static_cast<uint32_t>(v));
    return rec && rec->waiting ? rec : nullptr;
}

int http_form_table::holds(const std::string& id) const { return record_of(id) != nullptr; }

void http_form_table::evict_oldest() {
    if (order_.empty()) return;
    const uint32_t id = order_.front();
    order_.pop_front();
    const http_ard* rec = records_.find(id);
    http_sn* oldest = rec ? rec->waiting : nullptr;
    records_.remove(id);
    if (oldest && evict_) evict_(oldest);
}

int http_form_table::take(const std::string& id, uint32_t client, http_sn** waiting) {
    *waiting = nullptr;
    const http_ard* rec = record_of(id);
    if (!rec) return HTTP_FORM_UNKNOWN;
    // Only the client the form was sent to may answer it; anyone else would
    // take over the waiting request and its reply.
    if (rec->clnt_addr != client) return HTTP_FORM_OTHER_CLIENT;
    *waiting = rec->waiting;
    order_.remove(rec->id);
    records_.remove(rec->id);
    return HTTP_FORM_TAKEN;
}

void http_form_table::forget(const http_sn* waiting) {
    for (auto it = order_.begin(); it != order_.end();) {
        const http_ard* rec = records_.find(*it);
        if (!rec || rec->waiting == waiting) {
            records_.remove(*it);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

void http_form_table::clear() {
    for (uint32_t id : order_) records_.remove(id);
    order_.clear();
}

http_form_table& http_form_tbl() {
    // The table holds requests waiting without a connection.
    static http_form_table table(free_holder, http_redirect_tbl());
    return table;
}

int http_auth_form_request(http_sn* sn) {
    if (form_id_of(sn->uri).empty()) return 0;
    sn->req_kind = 2;
    if (sn->content_length <= 0 && sn->clnt_body_len <= 0) {
        form_way_back(sn);
        return 1;
    }
    if (sn->content_length > static_cast<long long>(kHttpFormBodyLimit)) {
        http_refuse(sn, HTTP_PAGE_INVALID_REQUEST, "400 Bad Request", "Malformed request");
        return 1;
    }
    sn->request_buf.assign(sn->cbuf + sn->cbuf_pos, static_cast<size_t>(sn->cbuf_len - sn->cbuf_pos));
    if (sn->clnt_body_len > 0) {
        T_env* env = ahttpd_env();
        T_event_do_clear_read(env, sn->clnt_sock);
        sn->read_armed = 0;
        T_event_do_set_read(env, sn->clnt_sock, read_form_body, sn);
        return 1;
    }
    http_auth_form_dispatch(sn);
    return 1;
}

void http_form_tbl_drain() {
    http_form_table& t = http_form_tbl();
    while (t.size()) t.evict_oldest();
}

// ---- Chain replies ------------------------------------------------------------------

int http_read_chain_reply(QxSet* reply, int default_scheme, http_chain_reply* out) {
    *out = http_chain_reply{};
    out->scheme = default_scheme;
    QxSet* data = reply ? qxobj_find_or_add(reply, "data", 0) : nullptr;
    if (!data) return -1;
    auto text = [data](const char* name) {
        const char* v = qxobj_get_str(data, name);
        return std::string(v ? v : "");
    };
    out->stage = qxobj_get_int_default(data, "stage", -1);
    out->scheme = qxobj_get_int_default(data, "auth_scheme", default_scheme);
    out->prompt = text("auth_prompt");
    out->reason = text("reason_msg");
    out->log_reason = text("log_reason");
    out->new_pin = text("new_pin");
    au_pin_info pin;
    if (securid_info_read(data, &pin) == 0) {
        out->has_pin_info = 1;
        out->user_selectable = pin.user_selectable;
        out->alphanumeric = pin.alphanumeric;
        out->min_pin_len = pin.min_pin_len;
        out->max_pin_len = pin.max_pin_len;
    }
    return 0;
}

int receive_auth(QxSet* reply, void* user) {
    auto* sn = static_cast<http_sn*>(user);
    http_chain_reply r;
    const int read = http_read_chain_reply(reply, 0, &r);
    qxset_free(reply);
    explicit_bzero(r.new_pin.data(), r.new_pin.size());
    if (!sn) return -1;
    auth_state* st = state_of(sn);
    if (read != 0) {
        qx_error_log(0, 0, "receive_auth : clobj corrupted");
        sn->reason = "IM9 internal error";
        sn->log_reason = "IM9 internal error";
        sn->has_error = 1;
        if (st) st->result = -1;
        return -1;
    }
    sn->reason = r.reason;
    sn->log_reason = r.log_reason;
    if (st) {
        st->scheme = r.scheme;
        st->securid_stage = r.stage > 1 ? r.stage : 0;
        st->result = r.stage == 0 || r.stage == 1 ? HTTP_AUTH_GRANTED : r.stage == 2 ? HTTP_AUTH_PENDING : -1;
    }
    return r.stage;
}
