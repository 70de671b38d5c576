// Destinations: the server entry of each request, the server, IP and
// connection tables, the shared name look-ups and the continuation that
// hands the request to rule matching.
#include "qxauth/ahttpd/ahttpd_dest.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxrecent.h"
#include "lib/qxu/qxresolver.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_redirect.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/transp_auth.h"

namespace {

// ---- Ordered tables -------------------------------------------------------------

struct TableRec {
    RecentLinks links;  // first: the table's list runs through it
    char* key;
    http_server_entry* entry;
};

// A hash table in order of use whose records name entries; owning tables
// free their entries with the record.
class EntryTable {
public:
    EntryTable(int owning) : owning_(owning) {}
    ~EntryTable() { clear(); }

    http_server_entry* find(const std::string& key, int touch) {
        if (!rt_.table) return nullptr;
        qx_hash_entry** slot = recent_find(&rt_, key.c_str());
        if (!slot || !*slot) return nullptr;
        if (touch) recent_touch(&rt_, *slot);
        return static_cast<TableRec*>((*slot)->value)->entry;
    }
    // Stores entry under key, replacing (and releasing) what was there. 0, or
    // -1 when no record could be added (the entry is then released).
    int put(const std::string& key, http_server_entry* entry) {
        if (!rt_.table) rt_.table = hash_create(0, hash_string_fn, hash_string_cmp, nullptr, nullptr, nullptr);
        qx_hash_entry** slot = rt_.table ? recent_find(&rt_, key.c_str()) : nullptr;
        if (slot && *slot) {
            auto* rec = static_cast<TableRec*>((*slot)->value);
            if (rec->entry != entry) release(rec->entry);
            rec->entry = entry;
            recent_touch(&rt_, *slot);
            return 0;
        }
        auto* rec = new TableRec{{nullptr, nullptr}, strdup(key.c_str()), entry};
        if (!slot || !recent_put(&rt_, rec->key, rec, slot)) {
            free(rec->key);
            delete rec;
            release(entry);
            return -1;
        }
        return 0;
    }
    void remove(const std::string& key) {
        if (!rt_.table) return;
        qx_hash_entry** slot = recent_find(&rt_, key.c_str());
        if (slot && *slot) drop(*slot);
    }
    // Removes every record that names entry (without releasing it).
    void forget(const http_server_entry* entry) {
        for (qx_hash_entry* e = rt_.head; e;) {
            qx_hash_entry* next = static_cast<TableRec*>(e->value)->links.next;
            auto* rec = static_cast<TableRec*>(e->value);
            if (rec->entry == entry) {
                rec->entry = nullptr;
                drop(e);
            }
            e = next;
        }
    }
    // The least recently used entry for which keep is false, or null.
    qx_hash_entry* oldest(int (*keep)(const http_server_entry*)) {
        for (qx_hash_entry* e = rt_.tail; e; e = static_cast<TableRec*>(e->value)->links.prev)
            if (!keep || !keep(static_cast<TableRec*>(e->value)->entry)) return e;
        return nullptr;
    }
    http_server_entry* entry_of(qx_hash_entry* e) { return static_cast<TableRec*>(e->value)->entry; }
    void drop(qx_hash_entry* e) {
        auto* rec = static_cast<TableRec*>(recent_remove(&rt_, e));
        if (!rec) return;
        release(rec->entry);
        free(rec->key);
        delete rec;
    }
    int count() const { return rt_.table ? hash_count(rt_.table) : 0; }
    void clear() {
        while (rt_.head) drop(rt_.head);
        if (rt_.table) hash_destroy(rt_.table);
        rt_ = RecentTable{nullptr, nullptr, nullptr};
    }

private:
    void release(http_server_entry* entry);
    RecentTable rt_{nullptr, nullptr, nullptr};
    int owning_;
};

// ---- Module state -------------------------------------------------------------------

http_resolver_fn g_resolver = nullptr;

struct DestState {
    EntryTable servers{1};
    EntryTable ips{0};  // points to entries of the server table
    EntryTable connections{1};
    http_server_entry* default_server = nullptr;  // owned
    http_server_entry* root_server = nullptr;     // owned
    http_server_entry* next_proxy = nullptr;      // owned
    int built = 0;
};

DestState& state() {
    static DestState s;
    return s;
}

double now_ms() { return T_event_now(ahttpd_env()); }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string server_key(const std::string& name, int port) { return lower(name) + ":" + std::to_string(port); }

std::string ip_key(uint32_t addr, uint16_t port) {
    return std::to_string(addr) + ":" + std::to_string(ntohs(port));
}

std::string conn_key(uint32_t clnt, const std::string& text) { return std::to_string(clnt) + "|" + text; }

std::string dotted(uint32_t addr) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{addr};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// An entry still being looked up is freed by the look-up's completion.
void release_entry(http_server_entry* entry) {
    if (!entry) return;
    if (entry->state == HTTP_RESOLVE_PENDING) {
        entry->free_after_resolve = 1;
        return;
    }
    http_entry_free(entry);
}

void EntryTable::release(http_server_entry* entry) {
    if (!entry) return;
    if (this == &state().servers) state().ips.forget(entry);
    if (owning_) release_entry(entry);
}

// Decimal port 1..65535 of text; -1 otherwise.
int parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return -1;
    int v = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return -1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535 ? v : -1;
}

// An entry of a "name:port" setting (port 80 when missing); null when the
// text names none.
http_server_entry* configured_entry(const std::string& text, int kind) {
    if (text.empty()) return nullptr;
    size_t colon = text.rfind(':');
    std::string name = colon == std::string::npos ? text : text.substr(0, colon);
    int port = colon == std::string::npos ? 80 : parse_port(text.substr(colon + 1));
    if (name.empty() || port < 0) {
        qx_error_log(0, 0, "http: bad server setting \"%s\"", text.c_str());
        return nullptr;
    }
    auto* e = new http_server_entry;
    e->name = e->resolve_name = lower(name);
    e->port = htons(static_cast<uint16_t>(port));
    e->kind = kind;
    return e;
}

int keep_configured(const http_server_entry* e) { return e && e->kind != HTTP_ENTRY_SERVER; }

// Adds entry to the server table, making room by evicting the oldest
// ordinary entry. 0 or -1.
int add_to_server_table(http_server_entry* entry) {
    DestState& s = state();
    int port = entry->kind == HTTP_ENTRY_CONFIGURED ? 80 : ntohs(entry->port);
    if (http_conf.server_table_size > 0) {
        while (s.servers.count() >= http_conf.server_table_size) {
            qx_hash_entry* old = s.servers.oldest(keep_configured);
            if (!old) break;
            s.servers.drop(old);
        }
    }
    return s.servers.put(server_key(entry->name, port), entry);
}

void build_tables() {
    DestState& s = state();
    if (s.built) return;
    s.built = 1;
    for (const std::string& text : http_conf.servers)
        if (http_server_entry* e = configured_entry(text, HTTP_ENTRY_CONFIGURED)) add_to_server_table(e);
    s.default_server = configured_entry(http_conf.default_server, HTTP_ENTRY_CONFIGURED);
    s.root_server = configured_entry(http_conf.root_server, HTTP_ENTRY_CONFIGURED);
    s.next_proxy = configured_entry(http_conf.next_proxy, HTTP_ENTRY_NEXT_PROXY);
}

http_server_entry* next_proxy() {
    build_tables();
    return state().next_proxy;
}

// ---- The look-up ----------------------------------------------------------------

struct SystemLookup {
    http_resolve_done done;
    void* user;
};

void system_answer(const hostent* he, void* user, qx_free_fn) {
    auto* l = static_cast<SystemLookup*>(user);
    uint32_t addr = 0;
    int found = he && he->h_addrtype == AF_INET && he->h_addr_list && he->h_addr_list[0];
    if (found) memcpy(&addr, he->h_addr_list[0], sizeof addr);
    http_resolve_done done = l->done;
    void* u = l->user;
    delete l;
    done(u, found, addr);
}

int system_resolver(const char* name, http_resolve_done done, void* user, int* found, uint32_t* addr) {
    in_addr literal{};
    if (inet_pton(AF_INET, name, &literal) == 1) {
        *found = 1;
        *addr = literal.s_addr;
        return 1;
    }
    auto* l = new SystemLookup{done, user};
    int status = -1;
    void* r = qx_resolve_byname(name, system_answer, l, nullptr, &status);
    if (status == 0) return 0;
    delete l;
    if (status < 0) return -1;
    const auto* he = static_cast<const hostent*>(r);
    *found = he && he->h_addrtype == AF_INET && he->h_addr_list && he->h_addr_list[0];
    if (*found) memcpy(addr, he->h_addr_list[0], sizeof *addr);
    return 1;
}

void add_to_ip_table(http_server_entry* entry) {
    DestState& s = state();
    std::string key = ip_key(entry->addr.sin_addr.s_addr, entry->addr.sin_port);
    http_server_entry* old = s.ips.find(key, 0);
    if (old == entry) return;
    if (old) {
        int better = (entry->kind == HTTP_ENTRY_CONFIGURED && old->kind != HTTP_ENTRY_CONFIGURED) ||
                     entry->validity_get < old->validity_get || entry->validity_other < old->validity_other;
        if (!better) return;
    }
    if (s.ips.put(key, entry) != 0) qx_error_log(0, 0, "add_server_to_ip_tbl : memory allocation error");
}

void lookup_done(void* user, int found, uint32_t addr) {
    auto* entry = static_cast<http_server_entry*>(user);
    save_server_addr(entry, found, addr);
    // Each waiter is unlinked before it runs: its callback may end it.
    while (http_entry_waiter* w = entry->first) {
        entry->first = w->next;
        if (!entry->first) entry->last = nullptr;
        http_sn* sn = w->sn;
        void (*done)(http_sn*) = w->done;
        delete w;
        done(sn);
    }
    if (entry->free_after_resolve) http_entry_free(entry);
}

void wait_on(http_server_entry* entry, http_sn* sn, void (*done)(http_sn*)) {
    auto* w = new http_entry_waiter{sn, done, nullptr};
    if (entry->last) entry->last->next = w;
    else entry->first = w;
    entry->last = w;
    sn->waiting_on = entry;
}

void unwait(http_sn* sn) {
    http_server_entry* entry = sn->waiting_on;
    sn->waiting_on = nullptr;
    if (!entry) return;
    http_entry_waiter* prev = nullptr;
    for (http_entry_waiter* w = entry->first; w; prev = w, w = w->next) {
        if (w->sn != sn) continue;
        if (prev) prev->next = w->next;
        else entry->first = w->next;
        if (entry->last == w) entry->last = prev;
        delete w;
        return;
    }
}

void set_session_entry(http_sn* sn, const http_server_entry* from) {
    http_entry_free(sn->server_entry);
    sn->server_entry = from ? http_entry_copy(*from) : nullptr;
    // A shared entry holds the path of the request that made it.
    if (sn->server_entry && sn->use_url_path) sn->server_entry->path = sn->url_path;
}

// The entry reached by a look-up is copied to the session, or the session
// gets error 1.
int use_entry(http_sn* sn, http_server_entry* entry, int add) {
    if (resolve_server_addr(entry, add)) {
        wait_on(entry, sn, session_server_addr_resolved);
        return 0;
    }
    if (entry->state == HTTP_RESOLVE_DONE) {
        set_session_entry(sn, entry);
    } else {
        set_session_entry(sn, nullptr);
        http_handle_error(sn, 1);
    }
    return continue_resolved_session(sn);
}

// ---- Requests without scheme ----------------------------------------------------------

// The gateway user of the request's Basic credentials.
std::string credentials_user(const http_sn* sn) {
    std::string value;
    if (http_find_header(sn->hdrs, "authorization", &value) < 0) return "";
    http_credentials c;
    return http_parse_credentials(value, &c) ? c.user : "";
}

// The path of the Referer header: after "://" and the host, or the value
// itself when it starts with "/"; "/" when it names no path. 0 without one.
int referer_path(const http_sn* sn, std::string* path) {
    std::string value;
    if (http_find_header(sn->hdrs, "referer", &value) < 0) return 0;
    if (!value.empty() && value[0] == '/') {
        *path = value;
        return 1;
    }
    size_t sch = value.find("://");
    size_t slash = sch == std::string::npos ? std::string::npos : value.find('/', sch + 3);
    *path = slash == std::string::npos ? "/" : value.substr(slash);
    return 1;
}

http_server_entry* connection_entry(http_sn* sn) {
    std::string path;
    int with_path = referer_path(sn, &path);
    std::string user = credentials_user(sn);
    for (int pass = 0; pass < 2; ++pass) {
        std::string who = pass == 0 ? user : "";
        if (pass == 1 && user.empty()) break;
        std::string text = with_path ? who + ":" + path : who;
        if (http_server_entry* e = state().connections.find(conn_key(sn->clnt_addr, text), 1)) return e;
    }
    return nullptr;
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------

void http_dest_set_resolver(http_resolver_fn fn) { g_resolver = fn; }

void http_dest_reset() {
    DestState& s = state();
    s.ips.clear();
    s.connections.clear();
    s.servers.clear();
    release_entry(s.default_server);
    release_entry(s.root_server);
    release_entry(s.next_proxy);
    s.default_server = s.root_server = s.next_proxy = nullptr;
    s.built = 0;
}

http_server_entry* http_next_proxy() { return next_proxy(); }

void http_entry_wait(http_server_entry* entry, http_sn* sn, void (*done)(http_sn* sn)) { wait_on(entry, sn, done); }

int http_server_table_count() { return state().servers.count(); }
int http_connection_table_count() { return state().connections.count(); }

const http_server_entry* http_server_lookup(const std::string& name, int port) {
    build_tables();
    return state().servers.find(server_key(name, port), 0);
}

const http_server_entry* http_connection_lookup(uint32_t clnt_addr, const std::string& text) {
    return state().connections.find(conn_key(clnt_addr, text), 0);
}

void add_connection(uint32_t clnt_addr, const std::string& user, const std::string& uri,
                    const http_server_entry& entry) {
    if (qx_verbose) qx_debug_log(0, 0, "http: add_connection %s %s", user.c_str(), uri.c_str());
    DestState& s = state();
    const std::string texts[] = {user + ":" + uri, user, ":" + uri, ""};
    for (const std::string& text : texts) {
        while (s.connections.count() >= http_conf.connection_table_size) {
            qx_hash_entry* old = s.connections.oldest(nullptr);
            if (!old) break;
            s.connections.drop(old);
        }
        if (s.connections.put(conn_key(clnt_addr, text), http_entry_copy(entry)) != 0)
            qx_error_log(0, 0, "cannot add element to connection table");
    }
}

http_server_entry* new_server(const http_server_entry& from) {
    auto* e = http_entry_copy(from);
    e->kind = HTTP_ENTRY_SERVER;
    e->validity_get = e->validity_other = 300;
    if (add_to_server_table(e) != 0) {
        qx_error_log(0, 0, "new_server : Memory allocation error");
        return nullptr;
    }
    return e;
}

int resolve_server_addr(http_server_entry* entry, int add) {
    if (entry->resolve_name.empty()) {
        entry->state = HTTP_RESOLVE_FAILED;
        entry->resolved_at = now_ms();
        return 0;
    }
    switch (entry->state) {
    case HTTP_RESOLVE_PENDING:
        entry->add_to_ip_table |= add;
        return 1;
    case HTTP_RESOLVE_DONE:
        return 0;
    case HTTP_RESOLVE_FAILED:
        if (now_ms() - entry->resolved_at < http_conf.resolve_retry * 1000.0) return 0;
        break;
    default:
        break;
    }
    entry->state = HTTP_RESOLVE_PENDING;
    entry->add_to_ip_table |= add;
    int found = 0;
    uint32_t addr = 0;
    http_resolver_fn fn = g_resolver ? g_resolver : system_resolver;
    int r = fn(entry->resolve_name.c_str(), lookup_done, entry, &found, &addr);
    if (r == 0) return 1;
    save_server_addr(entry, r == 1 && found, addr);
    return 0;
}

void save_server_addr(http_server_entry* entry, int found, uint32_t addr) {
    entry->resolved_at = now_ms();
    entry->addr = sockaddr_in{};
    entry->addr.sin_family = AF_INET;
    entry->addr.sin_port = entry->port;
    if (!found) {
        entry->state = HTTP_RESOLVE_FAILED;
        if (qx_verbose) qx_debug_log(0, 0, "save_server_addr : failed. loc = %s", entry->resolve_name.c_str());
        return;
    }
    entry->addr.sin_addr.s_addr = addr;
    entry->state = HTTP_RESOLVE_DONE;
    if (entry->add_to_ip_table && !entry->free_after_resolve) add_to_ip_table(entry);
}

void session_server_addr_resolved(http_sn* sn) {
    http_server_entry* entry = sn->waiting_on;
    sn->waiting_on = nullptr;
    if (entry && entry->state == HTTP_RESOLVE_DONE) {
        set_session_entry(sn, entry);
    } else {
        set_session_entry(sn, nullptr);
        http_handle_error(sn, 1);
    }
    continue_resolved_session(sn);
}

int http_entry_from_url(const std::string& uri, const std::string& scheme, int next_proxy_port,
                        http_server_entry* out) {
    std::string rest = !uri.empty() && uri[0] == '/' ? uri.substr(1) : uri;
    size_t host_end = rest.find_first_of(":/");
    if (scheme == "ftp" && !next_proxy_port) {
        size_t at = rest.find('@');
        size_t slash = rest.find('/');
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            rest = rest.substr(at + 1);
            host_end = rest.find_first_of(":/");
        }
    }
    out->name = lower(rest.substr(0, host_end));
    out->resolve_name = out->name;
    int port = -1;
    size_t path_at = rest.find('/', host_end == std::string::npos ? rest.size() : host_end);
    if (host_end != std::string::npos && rest[host_end] == ':') {
        std::string digits = rest.substr(host_end + 1, path_at == std::string::npos ? std::string::npos
                                                                                    : path_at - host_end - 1);
        // "host:" is the default port; anything else must be a port number.
        if (!digits.empty() && (port = parse_port(digits)) < 0) return 1;
    }
    if (port < 0) {
        if (next_proxy_port) port = next_proxy_port;
        else if (scheme.empty() || scheme == "http") port = 80;
        else if (scheme == "ftp") port = 21;
        else if (scheme == "gopher") port = 70;
        else if (scheme == "wais") port = 210;
        else return 2;
    }
    out->port = htons(static_cast<uint16_t>(port));
    out->path = path_at == std::string::npos ? "/" : rest.substr(path_at);
    return 0;
}

int resolve_from_url(http_sn* sn) {
    build_tables();
    DestState& s = state();
    sn->use_url_path = 0;
    set_session_entry(sn, nullptr);
    if (sn->uri.empty()) {
        http_handle_error(sn, 1);
        return continue_resolved_session(sn);
    }
    http_server_entry* np = s.next_proxy;
    const int connect = sn->method == "CONNECT";
    const std::string& scheme = sn->scheme;
    if (!np && !connect && !scheme.empty() && scheme != "http" && scheme != "ftp") {
        http_handle_error(sn, 2);
        return continue_resolved_session(sn);
    }
    if (sn->req_kind < 2) sn->req_kind = 1;

    http_server_entry want;
    if (int error = http_entry_from_url(sn->uri, scheme, np ? ntohs(np->port) : 0, &want)) {
        http_handle_error(sn, error);
        return continue_resolved_session(sn);
    }
    const int port = ntohs(want.port);
    sn->use_url_path = 1;
    sn->url_path = want.path;

    http_server_entry* found = want.name.empty() ? nullptr : s.servers.find(server_key(want.name, port), 1);
    if (found && scheme.empty() && found->kind != HTTP_ENTRY_CONFIGURED) found = nullptr;
    if (found) {
        // The session's copy keeps this request's path.
        if (resolve_server_addr(found, 0)) {
            wait_on(found, sn, session_server_addr_resolved);
            return 0;
        }
        if (found->state != HTTP_RESOLVE_DONE) {
            http_handle_error(sn, 1);
            return continue_resolved_session(sn);
        }
        set_session_entry(sn, found);
        return continue_resolved_session(sn);
    }
    if (connect || !scheme.empty()) {
        if (want.name.empty()) {
            http_handle_error(sn, 1);
            return continue_resolved_session(sn);
        }
        http_server_entry* e = new_server(want);
        if (!e) {
            http_handle_error(sn, 1);
            return continue_resolved_session(sn);
        }
        return use_entry(sn, e, 0);
    }

    // A request without scheme: a configured server, or the one this client
    // reached before.
    if (sn->req_kind < 2) sn->req_kind = 0;
    sn->use_url_path = 0;
    std::string uri_path = sn->uri.substr(0, sn->uri.find('?'));
    if (http_conf.default_server_mode == 1 && s.default_server) {
        http_server_entry* e = s.default_server;
        if (resolve_server_addr(e, 0)) {
            wait_on(e, sn, session_server_addr_resolved);
            return 0;
        }
        if (e->state == HTTP_RESOLVE_DONE) {
            set_session_entry(sn, e);
            sn->server_entry->path.clear();
        } else {
            http_handle_error(sn, 1);
        }
        return continue_resolved_session(sn);
    }
    if (uri_path == "/" && s.root_server) return use_entry(sn, s.root_server, 0);
    http_server_entry* c = connection_entry(sn);
    if (!c) {
        http_handle_error(sn, 1);
        return continue_resolved_session(sn);
    }
    if (c->state == HTTP_RESOLVE_DONE) {
        set_session_entry(sn, c);
        return continue_resolved_session(sn);
    }
    const int key_port = c->kind == HTTP_ENTRY_CONFIGURED ? 80 : ntohs(c->port);
    http_server_entry* named = s.servers.find(server_key(c->name, key_port), 1);
    if (!named) {
        http_handle_error(sn, 1);
        return continue_resolved_session(sn);
    }
    return use_entry(sn, named, 1);
}

int is_qxauthredirect_for_this_qx(const std::string& path, std::string* error) {
    static const char kWord[] = "qxauthredirect";
    std::string p = path.substr(0, path.find('?'));
    size_t seg = p.rfind('/');
    std::string last = seg == std::string::npos ? p : p.substr(seg + 1);
    if (last.compare(0, sizeof kWord - 1, kWord) != 0) return 0;
    std::string rest = last.substr(sizeof kWord - 1);
    size_t id = rest.find("id");
    if (id == std::string::npos || id > 50) {
        if (error) *error = "failed to read ip address";
        return 0;
    }
    in_addr a{};
    if (inet_pton(AF_INET, rest.substr(0, id).c_str(), &a) != 1) {
        if (error) *error = "failed to read ip address";
        return 0;
    }
    return qx_is_local_address(a.s_addr);
}

int http_dest_continue(http_sn* sn) {
    build_tables();
    // The transparent destination: where an intercepted client meant to go.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(sn->clnt_sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        sn->local_addr = local.sin_addr.s_addr;
        sn->local_port = local.sin_port;
    }
    uint32_t dst = 0;
    uint16_t dport = 0;
    if (!sn->server_entry &&
        transp_auth_conn_state(sn->clnt_sock, sn->clnt_addr, sn->clnt_port, &dst, &dport, &sn->orig_dst) && dst) {
        auto* e = new http_server_entry;
        e->name = dotted(dst);
        e->port = dport;
        e->transparent = 1;
        e->state = HTTP_RESOLVE_DONE;
        e->resolved_at = now_ms();
        e->addr.sin_family = AF_INET;
        e->addr.sin_addr.s_addr = dst;
        e->addr.sin_port = dport;
        e->path.clear();
        sn->server_entry = e;
    }
    // A browser sent to this gateway's redirect URL connects to it directly:
    // no interception names another destination.
    if (!sn->server_entry && sn->scheme.empty() && is_qxauthredirect_for_this_qx(sn->uri, nullptr)) {
        http_auth_redirect_request(sn);
        return 1;
    }
    http_server_entry* e = sn->server_entry;
    const int has_scheme = !sn->scheme.empty();
    const int self = e && qx_is_local_address(e->addr.sin_addr.s_addr) &&
                     ntohs(e->addr.sin_port) == ntohs(sn->local_port) &&
                     (has_scheme || http_conf.transp_prompt_for_destination);
    if (sn->method == "CONNECT" || !e || self) return resolve_from_url(sn);
    if (!has_scheme) return continue_resolved_session(sn);
    // A proxy request on an intercepted connection: only toward the next
    // proxy itself is its URL followed.
    http_server_entry* np = next_proxy();
    if (np) {
        if (np->state != HTTP_RESOLVE_DONE && resolve_server_addr(np, 0)) {
            wait_on(np, sn, [](http_sn* s) {
                s->waiting_on = nullptr;
                http_dest_continue(s);
            });
            return 0;
        }
        if (np->state == HTTP_RESOLVE_DONE && np->addr.sin_addr.s_addr == e->addr.sin_addr.s_addr &&
            np->port == e->port)
            return resolve_from_url(sn);
    }
    return continue_resolved_session(sn);
}

int continue_resolved_session(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    if (!e) {
        if (sn->req_kind == 2) {
            sn->page = http_page(HTTP_PAGE_FORM_USED, nullptr, 0);
        } else if (!sn->has_error) {
            http_handle_error(sn, 1);
        }
        sn->log_kind = 3;
        http_send_page(sn);
        return 1;
    }
    http_server_entry* prev = sn->prev_request_server_addr;
    const sockaddr_in* was = prev && prev->asked.sin_family ? &prev->asked : prev ? &prev->addr : nullptr;
    if (was && (was->sin_addr.s_addr != e->addr.sin_addr.s_addr || was->sin_port != e->addr.sin_port)) {
        sn->log_reason = "New request include different destination";
        sn->redirect_to = sn->scheme.empty() ? sn->uri : sn->scheme + "://" + sn->uri.substr(1);
        if (qx_verbose) qx_debug_log(0, 0, "send redirect to %s", sn->redirect_to.c_str());
        sn->log_kind = 3;
        http_send_page(sn);
        return 1;
    }
    std::string redirect_error;
    const std::string& path = e->path.empty() ? sn->uri : e->path;
    if (is_qxauthredirect_for_this_qx(path, &redirect_error)) {
        http_auth_redirect_request(sn);
        return 1;
    }
    if (!redirect_error.empty()) qx_error_log(0, 0, "is_qxauthredirect_for_this_qx : %s", redirect_error.c_str());
    if (sn->req_kind != 2) {
        if (http_server_entry* conf = state().ips.find(ip_key(e->addr.sin_addr.s_addr, e->addr.sin_port), 0)) {
            e->kind = conf->kind == HTTP_ENTRY_CONFIGURED ? conf->kind : e->kind;
            e->validity_get = conf->validity_get;
            e->validity_other = conf->validity_other;
        }
    }
    // Rule matching sees the server's address as the destination.
    e->asked = e->addr;
    sn->dst_addr = e->addr.sin_addr.s_addr;
    sn->dst_port = e->addr.sin_port;
    if (make_compare_uri(sn) == -2) return 1;
    if (continue_pending_request(sn) < 0) {
        qx_error_log(0, 0, "continue_resolved_session: %s", "failed to continue pending request");
        sn->log_kind = 3;
        http_send_page(sn);
        return 1;
    }
    if (sn->req_kind == 2) {
        sn->decision = HTTP_DECIDE_FORM;
        http_auth_switch_II(sn);
        return 1;
    }
    sn->auth_result = 0;
    sn->match_state = 0;
    compare_uri(0, sn);
    return 1;
}

void http_dest_release(http_sn* sn) {
    unwait(sn);
    http_entry_free(sn->server_entry);
    sn->server_entry = nullptr;
    http_entry_free(sn->prev_request_server_addr);
    sn->prev_request_server_addr = nullptr;
    if (sn->qxb_info_token) {
        // The check's completion finds the cell and frees it.
        static_cast<http_qxb_cell*>(sn->qxb_info_token)->sn = nullptr;
        sn->qxb_info_token = nullptr;
    }
}
