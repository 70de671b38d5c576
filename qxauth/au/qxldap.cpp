// Account units, their connections and searches, the user fetch with its
// groups, templates and cache, the password check and change, and the CRL
// search.
#include "qxauth/au/qxldap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldap/ldap.h"
#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxenc/qxcrypt.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxdn.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/au.h"
#include "qxauth/au/qxldap_conf.h"

using namespace qxldap;

namespace {

// Size of the buffer make_filter prints into, closing NUL included, so 511 characters still fit
// and 512 are refused. crl_next holds the filters it builds itself to the same bound.
constexpr size_t kFilterMax = 512;
// Returned by get_user for a query put in the waiting queue instead of being started. Its callback
// still comes later, from end_query or from qxldap_unload.
constexpr int kWaitingList = 1001;
constexpr int kConnectTimeoutMs = 5000;

struct Entry {
    std::string dn;
    std::vector<qxldap_attr> attrs;
};
using SearchDone = std::function<void(int rc, std::vector<Entry>&&)>;

struct Unit;

// Travels as a raw pointer through Unit::waiting and the library's callback data. Whoever delivers
// the final answer wraps it in a unique_ptr, calls done and so frees it.
struct Search {
    Unit* unit;
    std::string base;
    int scope;
    std::string filter;
    std::vector<std::string> attrs;  // empty: all
    bool binary;
    SearchDone done;
};

// Smaller priority numbers come first, as the sorts over them run upwards.
struct BaseDn {
    int priority;
    std::string dn;
};

// A configured directory with the one connection its searches share. Searches, queries and group
// lookups hold raw pointers to it, so qxldap_unload moves it to State::retired instead of
// destroying it.
struct Unit {
    std::string name;
    std::string hosts;
    int port = 389;
    bool ssl = false;
    int ssl_port = 636;
    std::string ssl_peer;
    std::string bind_dn;
    std::string bind_pw;
    std::vector<BaseDn> bases;
    std::string group_base;
    bool users = true;
    bool crls = false;
    bool ad = false;
    // 1 leaves out attributes with "binary" in their name, 2 leaves out the others, and other
    // values keep both; see crl_next.
    int crl_kind = 0;
    // 0 compares with the value stored on the user; other values check a password by binding as
    // the user.
    int pwd_mode = 1;
    bool allow_change = false;
    ld_handle* ld = nullptr;
    int state = 0;  // 0 disconnected, 1 connecting, 2 connected
    // True while KELDA_ldap_open runs, when on_open may be called although ld is not set yet.
    bool in_open = false;
    // Unloaded: searches still in flight end with 91 and nothing reconnects.
    bool retired = false;
    std::vector<Search*> waiting;
};

// The set is the cache's own copy and is freed when its map entry goes. The time is that of
// storing; a hit does not renew it.
struct CachedUser {
    QxSet* user;
    time_t at;
};

struct State {
    std::vector<std::unique_ptr<Unit>> units;
    // Units of earlier loads, kept for the queries that may still name them.
    std::vector<std::unique_ptr<Unit>> retired;
    QxSet* unit_table = nullptr;
    QxSet* group_table = nullptr;
    bool loaded = false;
    bool unloading = false;
    // Keyed by the text of the query, so a user fetched by name and by DN can have two entries.
    // That is why uncache_dn and remember_password walk the whole map and compare _dn.
    std::map<std::string, CachedUser> cache;
    // Queries started and not yet ended, held against max_queries. Those in waiting_queries() are
    // not counted.
    int active = 0;
};

State& st() {
    static State s;
    return s;
}

// Turns the configured seconds into milliseconds, 20 giving 20000; zero or less gives -1.
int timeout_ms() { return qxldap_get_settings().timeout > 0 ? qxldap_get_settings().timeout * 1000 : -1; }

// Runs fn from the event loop.
void defer(std::function<void()> fn) {
    // The event call takes a plain function and one pointer, so the closure goes on the heap. run
    // puts it back into a unique_ptr, which frees it after its single call.
    auto* f = new std::function<void()>(std::move(fn));
    auto run = [](void* p) {
        std::unique_ptr<std::function<void()>> g(static_cast<std::function<void()>*>(p));
        (*g)();
    };
    if (T_event_timeout(0, run, f) != 1) {
        // No loop to run it on: run it now rather than never.
        run(f);
    }
}

// A connection may be dropped from within a callback of the same handle, so the handle has to
// outlive the current call. A null handle is ignored.
void free_handle_later(ld_handle* ld) {
    if (!ld) return;
    defer([ld] { ldap_handle_free(ld); });
}

// ---- Connections ----

std::string hosts_of(const Unit* u) {
    if (!u->ssl) return u->hosts;
    // The SSL port replaces the plain one of every host given without one.
    std::string out;
    // Splits at spaces and skips empty pieces. With ssl_port 636, "a  b:700" becomes "a:636
    // b:700".
    size_t i = 0;
    while (i < u->hosts.size()) {
        size_t j = u->hosts.find(' ', i);
        if (j == std::string::npos) j = u->hosts.size();
        std::string h = u->hosts.substr(i, j - i);
        if (!h.empty()) {
            if (h.find(':') == std::string::npos) h += ":" + std::to_string(u->ssl_port);
            out += (out.empty() ? "" : " ") + h;
        }
        i = j + 1;
    }
    return out;
}

void send_search(Search* s);

void fail_waiting(Unit* u, int rc) {
    std::vector<Search*> w;
    // Swapped out first, so a search queued by one of the callbacks lands in a fresh list and is
    // not failed along with these.
    w.swap(u->waiting);
    for (Search* s : w) {
        defer([s, rc] {
            std::unique_ptr<Search> own(s);
            own->done(rc, {});
        });
    }
}

// Returns the unit to state 0 and fails what was waiting. rc serves the log line alone; the
// waiting searches get LD_CONN_FAILED whatever it was. A null why, as from on_lost, leaves the log
// line out.
void drop_connection(Unit* u, int rc, const char* why) {
    if (why) qx_error_log(0, 0, "qxldap> AfterInit: Could not connect to Account Unit %s.(rc=%d)", u->name.c_str(), rc);
    ld_handle* ld = u->ld;
    // Cleared before the searches are failed, so that a search made in reply opens a new
    // connection rather than using the dying one.
    u->ld = nullptr;
    u->state = 0;
    // The handle lives on until the loop frees it. Without this it could still report to on_lost
    // for a unit that has reconnected by then.
    if (ld) ldap_set_conn_data(ld, nullptr, nullptr);
    free_handle_later(ld);
    fail_waiting(u, LD_CONN_FAILED);
}

void on_lost(void* data) {
    auto* u = static_cast<Unit*>(data);
    drop_connection(u, LD_CONN_FAILED, nullptr);
}

void on_bind(void* data, int code) {
    auto* u = static_cast<Unit*>(data);
    if (code != 0) {
        drop_connection(u, code, "bind");
        return;
    }
    // Marked as connected before the queue is emptied, so later searches go straight out; the
    // queued ones are sent in order of arrival.
    u->state = 2;
    std::vector<Search*> w;
    w.swap(u->waiting);
    for (Search* s : w) send_search(s);
}

void on_open(void* data, int status) {
    auto* u = static_cast<Unit*>(data);
    if (u->in_open) return;  // the call that opens handles a failure of its own
    if (status != 0 || !u->ld) {
        drop_connection(u, status, "open");
        return;
    }
    ldap_set_conn_data(u->ld, on_lost, u);
    if (KELDA_ldap_bind(u->ld, u->bind_dn.c_str(), u->bind_pw.c_str(), LD_AUTH_SIMPLE, timeout_ms(), on_bind, u) < 0)
        drop_connection(u, ldap_last_error(u->ld), "bind");
}

// State 1 makes further searches queue up instead of opening a second connection. After a good
// open the work goes on in on_open with the bind, then in on_bind with the queued searches.
void connect_unit(Unit* u) {
    u->state = 1;
    u->in_open = true;
    const std::string hosts = hosts_of(u);
    ld_handle* ld = KELDA_ldap_open(hosts.c_str(), u->ssl ? u->ssl_port : u->port, kConnectTimeoutMs, on_open, u);
    u->in_open = false;
    if (!ld) {
        drop_connection(u, LD_CONN_FAILED, "open");
        return;
    }
    u->ld = ld;
    // The SSL options go on the handle right after opening, ahead of the bind that on_open sends.
    // If they cannot be set the connection is dropped rather than used without them.
    if (u->ssl && KELDA_ldap_sslsetex(ld, u->ssl_peer.c_str(), "", "") != 0) {
        drop_connection(u, LD_LOCAL_ERROR, "ssl");
    }
}

// ---- Searches ----

std::vector<Entry> read_entries(ld_handle* ld, ld_message* msg, bool binary) {
    std::vector<Entry> out;
    for (ld_message* e = KELDA_ldap_first_entry(ld, msg); e; e = KELDA_ldap_next_entry(ld, e)) {
        Entry entry;
        if (char* dn = KELDA_ldap_get_dn(ld, e)) {
            entry.dn = dn;
            std::free(dn);
        }
        BerElement* ber = nullptr;
        std::vector<std::string> names;
        for (char* a = KELDA_ldap_first_attribute(ld, e, &ber); a; a = KELDA_ldap_next_attribute(ld, e, ber))
            names.emplace_back(a);
        for (const auto& name : names) {
            qxldap_attr attr;
            attr.name = name;
            // A ";binary" option forces the read by length even when the caller did not ask for
            // it, as a value read as a C string would end at its first zero byte.
            const bool is_binary = strcasestr(name.c_str(), ";binary") != nullptr;
            if (binary || is_binary) {
                ld_berval** vals = KELDA_ldap_get_values_len(ld, e, name.c_str());
                for (ld_berval** v = vals; v && *v; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
                KELDA_ldap_value_free_len(vals);
            } else {
                char** vals = KELDA_ldap_get_values(ld, e, name.c_str());
                for (char** v = vals; v && *v; ++v) attr.values.emplace_back(*v);
                KELDA_ldap_value_free(vals);
            }
            entry.attrs.push_back(std::move(attr));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

void on_search(void* data, ld_message* msg, int status) {
    std::unique_ptr<Search> s(static_cast<Search*>(data));
    if (status == LD_SEARCH_PART) {
        // Whole results are asked for; a part is not expected.
        if (msg) KELDA_ldap_msgfree(msg);
        // The call is still pending and its final result comes with the same pointer, so the
        // Search is let go and not freed.
        s.release();
        return;
    }
    if (status != LD_SEARCH_DONE || !msg) {
        if (msg) KELDA_ldap_msgfree(msg);
        s->done(LD_CONN_FAILED, {});
        return;
    }
    // The unit may have lost its handle since the search was sent. The message is then freed
    // unread and the answer is LD_CONN_FAILED.
    ld_handle* ld = s->unit->ld;
    int rc = ld ? KELDA_ldap_result2error(ld, msg, 0) : LD_CONN_FAILED;
    std::vector<Entry> entries;
    if (ld) entries = read_entries(ld, msg, s->binary);
    KELDA_ldap_msgfree(msg);
    // Entries outside the searched base are not believed.
    std::vector<Entry> kept;
    for (auto& e : entries) {
        if (e.dn.empty()) continue;
        // Base-scope searches depend on dn_is_under counting a DN as under itself, since the one
        // entry they can return is the base.
        if (!dn_is_under(s->base.c_str(), e.dn.c_str())) {
            qx_error_log(0, 0, "qxldap> LDAP ANTI SPOOFING ALERT! -> Received entry with DN=%.256s from baseDN=%.256s",
                         e.dn.c_str(), s->base.c_str());
            continue;
        }
        kept.push_back(std::move(e));
    }
    s->done(rc, std::move(kept));
}

// Needs a unit in state 2. It gives the Search to the library, which hands it back through
// on_search; a negative id means it was not taken, and then it is answered and freed from here
// instead.
void send_search(Search* s) {
    Unit* u = s->unit;
    std::vector<char*> attrs;
    // The pointers lead into the strings of s, and a null ends the array. An empty list is passed
    // as a null pointer, which asks for all attributes.
    for (auto& a : s->attrs) attrs.push_back(a.data());
    attrs.push_back(nullptr);
    const int id = KELDA_ldap_search(u->ld, s->base.c_str(), s->scope, s->filter.c_str(),
                                     s->attrs.empty() ? nullptr : attrs.data(), 0, 1, timeout_ms(), on_search, s);
    if (id < 0) {
        const int rc = u->ld ? ldap_last_error(u->ld) : LD_CONN_FAILED;
        defer([s, rc] {
            std::unique_ptr<Search> own(s);
            // A last error of 0 becomes LD_LOCAL_ERROR; otherwise the caller would take the empty
            // list for a successful search without hits.
            own->done(rc ? rc : LD_LOCAL_ERROR, {});
        });
    }
}

// Searches at the unit; done always runs later, from the event loop.
void unit_search(Unit* u, std::string base, int scope, std::string filter, std::vector<std::string> attrs,
                 bool binary, SearchDone done) {
    auto* s = new Search{u, std::move(base), scope, std::move(filter), std::move(attrs), binary, std::move(done)};
    if (st().unloading || u->retired) {
        defer([s] {
            std::unique_ptr<Search> own(s);
            own->done(LD_CONN_FAILED, {});
        });
        return;
    }
    if (u->state == 2) {
        send_search(s);
        return;
    }
    // Queued before connecting, because connect_unit can fail on the spot and then answers what it
    // finds in the list. In state 1 the search just waits for on_bind.
    u->waiting.push_back(s);
    if (u->state == 0) connect_unit(u);
}

// ---- Filters ----

const char* user_class(const Unit* u) {
    // Written without outer parentheses, as the patterns given to make_filter put "(%s)" round it.
    // group_class follows the same rule.
    return u->ad ? "|(objectclass=user)(objectclass=qx9person)"
                 : "|(objectclass=qx9person)(objectclass=inetOrgPerson)(objectclass=organizationalPerson)"
                   "(objectclass=person)";
}
const char* group_class(const Unit* u) {
    return u->ad ? "objectclass=group" : "|(objectclass=groupOfNames)(objectclass=groupOfUniqueNames)";
}

// The filter, or false when it would not fit.
bool make_filter(std::string* out, const char* fmt, std::initializer_list<const char*> args) {
    char buf[kFilterMax];
    int n = -1;
    // The number of arguments must match the %s in fmt; counts other than two and three are
    // refused below.
    auto a = args.begin();
    switch (args.size()) {
    case 2: n = std::snprintf(buf, sizeof buf, fmt, a[0], a[1]); break;
    case 3: n = std::snprintf(buf, sizeof buf, fmt, a[0], a[1], a[2]); break;
    default: return false;
    }
    // snprintf returns the length it wanted, so 512 or more means the text was cut. A cut filter
    // is refused, and out stays as it was.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        qx_error_log(0, 0, "qxldap> filter too long");
        return false;
    }
    *out = buf;
    return true;
}

// ---- The user fetch ----

struct Query {
    // The name, DN or filter as the caller gave it, unescaped. It is also the key finish_user
    // stores the user under.
    std::string text;
    bool by_dn = false;
    bool by_filter = false;  // the text is a filter of a caller's own
    qxdb_fetch_cb cb = nullptr;
    void* data = nullptr;
    // Number of repeats so far. The answers of a run carry it and are dropped when it no longer
    // matches.
    int retry = 0;
    time_t queued = 0;
    // One search for one base of one unit; rc stays -1 until the answer is in.
    struct Sub {
        Unit* unit;
        int priority;
        std::string base;
        int rc = -1;
        std::vector<Entry> entries;
    };
    std::vector<Sub> subs;
    int outstanding = 0;
    // The user being completed.
    QxSet* user = nullptr;
    // The unit that supplied the user; the template and group searches go to it alone.
    Unit* unit = nullptr;
    // DNs whose groups the user gets: its own, then its templates'.
    std::vector<std::string> group_of;
    size_t next_group = 0;
};

std::vector<Query*>& waiting_queries() {
    static std::vector<Query*> w;
    return w;
}

void start_query(Query* q);

// The way out for a started query: it gives back its place, calls the callback and starts waiting
// queries. The user passes to the callback and is not freed here; null means nobody was found or
// the fetch failed.
void end_query(Query* q, QxSet* user) {
    qxdb_fetch_cb cb = q->cb;
    void* data = q->data;
    if (q->user && q->user != user) qxset_free(q->user);
    // Deleted before the callback, with cb and data copied out, because the callback may itself
    // ask for another user.
    delete q;
    State& s = st();
    // qxldap_unload may have set the counter to zero while this query was in flight, hence the
    // guard.
    if (s.active > 0) --s.active;
    cb(user, data);
    // The next waiting query takes the freed place; stale ones are dropped.
    auto& w = waiting_queries();
    while (!w.empty() && (qxldap_get_settings().max_queries == 0 || s.active < qxldap_get_settings().max_queries)) {
        Query* next = w.front();
        w.erase(w.begin());
        // With a timeout of 10, a query that waited more than 30 seconds is dropped. Without a
        // timeout nothing expires.
        const int limit = qxldap_get_settings().timeout > 0 ? 3 * qxldap_get_settings().timeout : 0;
        if (limit > 0 && time(nullptr) - next->queued > limit) {
            qx_debug_log(0, 0, "QXLDAP> check_if_the_timeout_expired : delete %.128s", next->text.c_str());
            // The place is taken just so that end_query can give it back. That nested call goes on
            // with the rest of the queue, hence the return.
            ++s.active;
            end_query(next, nullptr);
            return;
        }
        ++s.active;
        start_query(next);
    }
}

void finish_user(Query* q) {
    QxSet* user = q->user;
    // Cleared so that end_query does not free the user a second time after the qxset_free below.
    q->user = nullptr;
    qxldap_apply_defaults(user);
    const char* name = qxobj_get_str(user, "name");
    if (!name || !*name) {
        qx_error_log(0, 0, "qxldap> qxldapGetUser_S_End : Missing Essential attributes for user.");
        qxset_free(user);
        end_query(q, nullptr);
        return;
    }
    // A user without an auth_method of its own gets the default scheme of its unit. A RADIUS or
    // TACACS scheme also brings its server, if it names one.
    if (!qxobj_find_or_add(user, "auth_method", 0)) {
        if (QxSet* scheme = qxldap_au_default_scheme(q->unit->name.c_str())) {
            qxobj_set_str(user, "auth_method", qxset_name(scheme));
            const char* server = qxobj_get_str(scheme, "server");
            if (server && *server) {
                if (strcasecmp(qxset_name(scheme), "RADIUS") == 0) qxobj_set_str(user, "radius_server", server);
                if (strcasecmp(qxset_name(scheme), "TACACS") == 0) qxobj_set_str(user, "tacacs_server", server);
            }
        }
    }
    State& s = st();
    if (qxldap_get_settings().cache_capacity > 0) {
        // Makes room by dropping the copy stored longest ago: with a capacity of 2 and copies from
        // times 100 and 160, the one from 100 goes.
        if (static_cast<int>(s.cache.size()) >= qxldap_get_settings().cache_capacity) {
            auto oldest = std::min_element(s.cache.begin(), s.cache.end(),
                                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            qxset_free(oldest->second.user);
            s.cache.erase(oldest);
        }
        // Copied before the callback gets the user and can change or free it. An older copy under
        // the same text is freed first, as assigning over its pointer would leak it.
        QxSet* kept = qxobj_copy(user);
        if (kept) {
            auto old = s.cache.find(q->text);
            if (old != s.cache.end()) {
                qxset_free(old->second.user);
                s.cache.erase(old);
            }
            s.cache[q->text] = {kept, time(nullptr)};
        }
    }
    end_query(q, user);
}

void add_groups(QxSet* user, const std::vector<std::string>& dns) {
    QxSet* groups = qxobj_find_or_add(user, "groups", 1);
    if (!groups) return;
    for (const auto& dn : dns) {
        // DNs already present in any letter case are left out, so a group found by the search and
        // in the table appears once.
        if (qxobj_find_elem_nocase(groups, dn.c_str())) continue;
        QxSet* g = qxset_new(dn.c_str());
        if (!g) continue;
        qxobj_set_str(g, "type", "usrgroup");
        if (qxobj_add_member(groups, g) != 1) qxset_free(g);
    }
}

// Groups of the group table that list the user's DN.
void add_table_groups(QxSet* user, const char* dn) {
    QxSet* table = st().group_table;
    if (!table) return;
    std::string own = dn;
    dn_canonical(&own);
    std::vector<std::string> found;
    const int n = qxset_member_count(table);
    for (int i = 0; i < n; ++i) {
        QxSet* group = qxobj_member_at(table, i);
        const int m = qxset_member_count(group);
        for (int j = 0; j < m; ++j) {
            QxSet* member = qxobj_member_at(group, j);
            const char* mname = qxobj_name_at(group, j);
            // Members with a name are attributes of the group, such as type. The unnamed ones are
            // the DNs it lists, the form group_of_entry builds too.
            if (mname && *mname) continue;
            std::string md = member ? qxset_name(member) : "";
            if (dn_canonical(&md) == 0 && md == own) found.push_back(qxset_name(group));
        }
    }
    add_groups(user, found);
}

// Runs one group search at a time, calling itself from the answer until group_of is used up; then
// it adds the table's groups and finishes the user. A failed search adds nothing and does not stop
// the chain.
void fetch_groups(Query* q) {
    Unit* u = q->unit;
    if (q->next_group >= q->group_of.size() || u->group_base.empty()) {
        add_table_groups(q->user, qxobj_get_str(q->user, "_dn"));
        finish_user(q);
        return;
    }
    // next_group moves on before the search goes out, so a DN that cannot be put in a filter is
    // skipped as well and the recursion ends.
    const std::string& dn = q->group_of[q->next_group++];
    std::string filter, escaped;
    if (!qxldap_escape_value(dn, &escaped) ||
        !make_filter(&filter, "(&(|(member=%s)(uniqueMember=%s))(%s))",
                     {escaped.c_str(), escaped.c_str(), group_class(u)})) {
        fetch_groups(q);
        return;
    }
    unit_search(u, u->group_base, LD_SCOPE_SUBTREE, filter, {"cn"}, false,
                [q](int rc, std::vector<Entry>&& entries) {
                    std::vector<std::string> dns;
                    if (rc == 0)
                        for (const auto& e : entries) dns.push_back(e.dn);
                    add_groups(q->user, dns);
                    fetch_groups(q);
                });
}

// Applies the templates that list the user as a member, in the order the server returned them. The
// fetch goes on to the groups even when this search fails or cannot be made.
void fetch_templates(Query* q) {
    Unit* u = q->unit;
    std::string filter, escaped;
    const char* dn = qxobj_get_str(q->user, "_dn");
    q->group_of.assign(1, dn);
    if (u->bases.empty() || !qxldap_escape_value(dn, &escaped) ||
        !make_filter(&filter, "(&(member=%s)(%s))", {escaped.c_str(), "objectclass=qx9template"})) {
        fetch_groups(q);
        return;
    }
    unit_search(u, q->subs.empty() ? u->bases.front().dn : q->subs.front().base, LD_SCOPE_SUBTREE, filter, {},
                false, [q](int rc, std::vector<Entry>&& entries) {
                    std::vector<std::string> dns;
                    if (rc == 0)
                        for (const auto& e : entries) {
                            QxSet* t = qxldap_entry_to_user(e.dn.c_str(), e.attrs, q->unit->ad);
                            if (!t) continue;
                            qxldap_apply_template(q->user, t);
                            dns.push_back(e.dn);
                            qxset_free(t);
                        }
                    // Read after the templates were applied, so the user's state by then decides
                    // whether it also gets the groups of its templates.
                    const char* flag = qxobj_get_str(q->user, "_GroupsFromTemplate");
                    if (flag && strcasecmp(flag, "TRUE") == 0)
                        q->group_of.insert(q->group_of.end(), dns.begin(), dns.end());
                    fetch_groups(q);
                });
}

// Every sub-query answered: the best-priority answer is taken.
void subs_done(Query* q) {
    // 32, no such entry, is an ordinary miss. Other nonzero codes are errors, which matter only
    // when no sub-query found the user.
    bool error = false;
    for (const auto& sub : q->subs)
        if (sub.rc != 0 && sub.rc != 32) error = true;
    const Query::Sub* best = nullptr;
    // The list is sorted by priority, so the first hit wins. If priorities 1, 2 and 3 answer with
    // 32, one entry and one entry, the second is taken.
    for (const auto& sub : q->subs)
        if (sub.rc == 0 && !sub.entries.empty()) {
            best = &sub;
            break;
        }
    qx_debug_log(0, 0, "QXLDAP> qxldapRead_S_done : QCO->rc = %d: ", best ? 0 : (error ? 1 : 32));
    // The whole set of searches is run again, not just the failed ones. The count goes up first,
    // as start_query stamps its searches with it. With retries at 2 there are at most three runs.
    if (!best && error && q->retry < qxldap_get_settings().retries) {
        ++q->retry;
        start_query(q);
        return;
    }
    if (!best) {
        end_query(q, nullptr);
        return;
    }
    const Entry& e = best->entries.front();
    if (best->entries.size() > 1)
        qx_debug_log(0, 0, "qxldap> %d entries for %.128s, the first taken", static_cast<int>(best->entries.size()),
                     q->text.c_str());
    q->unit = best->unit;
    q->user = qxldap_entry_to_user(e.dn.c_str(), e.attrs, best->unit->ad);
    if (!q->user) {
        end_query(q, nullptr);
        return;
    }
    qxobj_set_str(q->user, "_au", best->unit->name.c_str());
    // Only the entry's base is searched for its templates.
    const std::string base = best->base;
    // best and e point into subs, which is cut down here, so base is a copy and neither of them
    // may be used from here on.
    q->subs.erase(std::remove_if(q->subs.begin(), q->subs.end(), [&](const Query::Sub& x) { return x.base != base; }),
                  q->subs.end());
    fetch_templates(q);
}

// Finds the bases that may hold the user and sends a search for them all without waiting in
// between; subs_done picks among the answers. It also serves for repeats, so it first clears what
// an earlier run left.
void start_query(Query* q) {
    State& s = st();
    q->subs.clear();
    q->outstanding = 0;
    std::string escaped;
    const bool filter_given = q->by_filter;
    // A caller's filter is not escaped, as that would spoil its operators. A DN is tested here
    // too, though it later serves as the search base.
    if (!filter_given && !qxldap_escape_value(q->text, &escaped)) {
        qx_error_log(0, 0, "qxldap> refused a user name with control characters");
        defer([q] { end_query(q, nullptr); });
        return;
    }
    for (auto& up : s.units) {
        Unit* u = up.get();
        if (!u->users) continue;
        for (const auto& b : u->bases) {
            if (q->by_dn && !dn_is_under(b.dn.c_str(), q->text.c_str())) continue;
            q->subs.push_back({u, b.priority, b.dn, -1, {}});
        }
    }
    // Stable, so bases of equal priority keep their configured order, and with it their rank in
    // subs_done.
    std::stable_sort(q->subs.begin(), q->subs.end(),
                     [](const Query::Sub& a, const Query::Sub& b) { return a.priority < b.priority; });
    if (q->subs.empty()) {
        qx_error_log(0, 0, "qxldap> Corrupt DN/AU list");
        defer([q] { end_query(q, nullptr); });
        return;
    }
    // Set to the full number before the first search goes out. Counting up in the loop could reach
    // zero early and run subs_done too soon. The answers find their place by index, so subs must
    // not change until they are all in.
    q->outstanding = static_cast<int>(q->subs.size());
    for (size_t i = 0; i < q->subs.size(); ++i) {
        Unit* u = q->subs[i].unit;
        std::string filter;
        std::string base = q->subs[i].base;
        int scope = LD_SCOPE_SUBTREE;
        bool ok;
        // A DN is read directly with a base-scope search, and the filter accepts an entry of
        // whatever class.
        if (q->by_dn) {
            base = q->text;
            scope = LD_SCOPE_BASE;
            filter = "objectclass=*";
            ok = true;
        } else if (filter_given) {
            // qxldap_get_user_by_filter has checked the outer parentheses; they come off because
            // the pattern adds its own. "(mail=a*)" goes in as "mail=a*".
            ok = make_filter(&filter, "(&(%s)(%s))",
                             {q->text.substr(1, q->text.size() >= 2 ? q->text.size() - 2 : 0).c_str(), user_class(u)});
        } else {
            ok = make_filter(&filter, "(&(%s=%s)(%s))", {u->ad ? "sAMaccountName" : "uid", escaped.c_str(), user_class(u)});
        }
        const int gen = q->retry;
        auto done = [q, i, gen](int rc, std::vector<Entry>&& entries) {
            if (gen != q->retry) return;
            q->subs[i].rc = rc;
            q->subs[i].entries = std::move(entries);
            if (--q->outstanding == 0) subs_done(q);
        };
        if (!ok) {
            // A search that cannot be made still has to answer, otherwise outstanding would not
            // reach zero and the query would never end.
            defer([done] { done(LD_FILTER_ERROR, {}); });
            continue;
        }
        unit_search(u, base, scope, filter, {}, false, done);
    }
}

}  // namespace

bool qxldap_escape_value(const std::string& text, std::string* out) {
    std::string r;
    for (char c : text) {
        // As a signed char, bytes from 0x80 up would be negative and count as control characters,
        // so UTF-8 names would be refused.
        const auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7f) return false;
        if (c == '*' || c == '(' || c == ')' || c == '\\') r.push_back('\\');
        r.push_back(c);
    }
    *out = std::move(r);
    return true;
}

namespace {

// Returns -1 without a callback, kWaitingList when queued and 1 otherwise. That nobody was found
// is told by a null user in the callback, not by the return value.
int get_user(const char* name, bool by_filter, qxdb_fetch_cb cb, void* data) {
    State& s = st();
    if (!cb) return -1;
    std::string text = name ? name : "";
    if (!by_filter && qxldap_get_settings().cache_capacity > 0) {
        auto it = s.cache.find(text);
        if (it != s.cache.end()) {
            // With a lifetime of 900, a copy stored 901 seconds ago is dropped and fetched anew.
            // Zero or less means no expiry.
            if (qxldap_get_settings().cache_lifetime > 0 && time(nullptr) - it->second.at > qxldap_get_settings().cache_lifetime) {
                qxset_free(it->second.user);
                s.cache.erase(it);
            } else {
                qx_debug_log(0, 0, "qxldap> user from cache %.128s", text.c_str());
                // The caller gets a copy, because expiry, eviction or an unload can free the
                // cached set while the caller still uses its own.
                QxSet* copy = qxobj_copy(it->second.user);
                defer([cb, data, copy] { cb(copy, data); });
                return 1;
            }
        }
    }
    auto* q = new Query;
    q->text = text;
    q->by_filter = by_filter;
    q->by_dn = !by_filter && dn_looks_like(text.c_str());
    q->cb = cb;
    q->data = data;
    q->queued = time(nullptr);
    if (qxldap_get_settings().max_queries > 0 && s.active >= qxldap_get_settings().max_queries) {
        waiting_queries().push_back(q);
        return kWaitingList;
    }
    ++s.active;
    start_query(q);
    return 1;
}

}  // namespace

int qxldap_get_user(const char* name, qxdb_fetch_cb cb, void* data) { return get_user(name, false, cb, data); }

int qxldap_get_user_by_filter(const char* filter, qxdb_fetch_cb cb, void* data) {
    std::string f = filter ? filter : "";
    // A malformed filter is reported like a user who was not found: the call returns 1 and the
    // callback gets null.
    if (f.size() < 2 || f.front() != '(' || f.back() != ')') {
        if (!cb) return -1;
        defer([cb, data] { cb(nullptr, data); });
        return 1;
    }
    return get_user(filter, true, cb, data);
}

// Tells whether the user came from a unit, by the _au mark that subs_done puts on it.
int qxldap_user_has_value(const QxSet* user) {
    const char* unit = qxobj_get_str(user, "_au");
    return unit && *unit ? 1 : 0;
}

// ---- Loading ----

namespace {

int int_of(const QxSet* obj, const char* attr, int fallback) { return qxobj_get_int_default(obj, attr, fallback); }
std::string str_of(const QxSet* obj, const char* attr) {
    const char* v = qxobj_get_str(obj, attr);
    return v ? v : "";
}

void drop_cache() {
    for (auto& [key, cached] : st().cache) qxset_free(cached.user);
    st().cache.clear();
}

// Drops the cached copies of the user with this DN.
void uncache_dn(const std::string& dn) {
    auto& cache = st().cache;
    // One DN may be cached under several texts, so the walk does not stop at the first match.
    // erase returns the next iterator, as the erased one is no longer valid.
    for (auto it = cache.begin(); it != cache.end();) {
        const char* cdn = qxobj_get_str(it->second.user, "_dn");
        if (cdn && strcasecmp(cdn, dn.c_str()) == 0) {
            qxset_free(it->second.user);
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}

// Searches the current load in any letter case. Retired units are not found, so a session whose
// unit is gone gets null.
Unit* find_unit(const char* name) {
    if (!name) return nullptr;
    for (auto& u : st().units)
        if (strcasecmp(u->name.c_str(), name) == 0) return u.get();
    return nullptr;
}

}  // namespace

// Returns -1 with the earlier load still in force when conf is null or has no units table.
// Otherwise it returns 0, even if the table held no usable unit.
int qxldap_load(const QxSet* conf) {
    if (!conf) return -1;
    QxSet* units = conf->find_member(QxAtom("units"));
    if (!units) return -1;
    // Has to run before the new state is built, as it empties the units and frees the tables.
    qxldap_unload();
    State& s = st();
    s.unit_table = qxobj_copy(units);
    if (QxSet* groups = conf->find_member(QxAtom("groups"))) s.group_table = qxobj_copy(groups);
    const int n = qxset_member_count(units);
    for (int i = 0; i < n; ++i) {
        const QxSet* c = qxobj_member_at(units, i);
        const char* name = c ? qxset_name(c) : nullptr;
        if (!name || !*name) continue;
        auto u = std::make_unique<Unit>();
        u->name = name;
        u->hosts = str_of(c, "host");
        u->port = int_of(c, "port", 389);
        u->ssl = int_of(c, "ssl", 0) != 0;
        u->ssl_port = int_of(c, "ssl_port", 636);
        u->ssl_peer = str_of(c, "ssl_peer");
        u->bind_dn = str_of(c, "bind_dn");
        u->bind_pw = str_of(c, "bind_password");
        u->group_base = str_of(c, "group_base");
        u->users = int_of(c, "users", 1) != 0;
        u->crls = int_of(c, "crls", 0) != 0;
        u->ad = int_of(c, "ad", 0) != 0;
        u->crl_kind = int_of(c, "crl_kind", 0);
        u->pwd_mode = int_of(c, "pwd_mode", 1);
        u->allow_change = int_of(c, "allow_change", 0) != 0;
        const QxSet* bases = c->find_member(QxAtom("base_dns"));
        const int nb = qxset_member_count(bases);
        for (int j = 0; j < nb; ++j) {
            const QxSet* b = qxobj_member_at(bases, j);
            std::string dn = b ? qxset_name(b) : "";
            if (dn.empty()) continue;
            u->bases.push_back({int_of(b, "priority", 0), dn});
        }
        s.units.push_back(std::move(u));
    }
    const QxSet* limits = conf->find_member(QxAtom("limits"));
    // Missing limits fall back to a fresh qxldap_settings and not to the earlier load, so a limit
    // taken out of the configuration returns to its default.
    qxldap_settings set;
    set.max_queries = int_of(limits, "max_queries", set.max_queries);
    set.timeout = int_of(limits, "timeout", set.timeout);
    set.retries = int_of(limits, "retries", set.retries);
    set.options = int_of(limits, "options", set.options);
    set.cache_capacity = int_of(limits, "cache_size", set.cache_capacity);
    set.cache_lifetime = int_of(limits, "cache_lifetime", set.cache_lifetime);
    set.min_length = int_of(limits, "pwd_min_length", set.min_length);
    // Least numbers of lower-case letters, capitals, digits and others.
    set.limits[0] = int_of(limits, "pwd_lower", 0);
    set.limits[1] = int_of(limits, "pwd_upper", 0);
    set.limits[2] = int_of(limits, "pwd_digits", 0);
    set.limits[3] = int_of(limits, "pwd_others", 0);
    set.pwd_max_age = int_of(limits, "pwd_max_age", set.pwd_max_age);
    set.show_dn = int_of(limits, "show_dn", set.show_dn);
    qxldap_set_settings(&set);
    qxldap_set_tables(s.unit_table, s.group_table);
    // Users the database does not hold are looked for in the units.
    qxdb_set_ldap_fetch(qxldap_get_user);
    // Revocation lists named by a DN are searched in the units for CRLs.
    qxCRL_set_ldap_fetch(qxldap_fetch_crl);
    s.loaded = true;
    return 0;
}

void qxldap_unload() {
    State& s = st();
    // While this is set, unit_search refuses new searches, which the callbacks called below might
    // ask for.
    s.unloading = true;
    for (auto& u : s.units) {
        u->retired = true;
        ld_handle* ld = u->ld;
        // Taken off the unit before it is freed, so a search that ends meanwhile finds no handle
        // in on_search and reads nothing from it.
        u->ld = nullptr;
        u->state = 0;
        fail_waiting(u.get(), LD_CONN_FAILED);
        if (ld) {
            ldap_set_conn_data(ld, nullptr, nullptr);
            ldap_handle_free(ld);
        }
    }
    // Moving the unique_ptr leaves the Unit at its address, so the pointers held by open queries
    // stay valid.
    for (auto& u : s.units) s.retired.push_back(std::move(u));
    s.units.clear();
    for (Query* q : waiting_queries()) {
        // These queries were never started and have no place in active. end_query is not used, as
        // it would start the next one in the queue.
        qxdb_fetch_cb cb = q->cb;
        void* data = q->data;
        delete q;
        cb(nullptr, data);
    }
    waiting_queries().clear();
    drop_cache();
    // The same table pointers were lent out by qxldap_load, so they are withdrawn before the sets
    // are freed below.
    qxldap_set_tables(nullptr, nullptr);
    qxldap_set_settings(nullptr);
    if (s.loaded) {
        qxdb_set_ldap_fetch(nullptr);
        qxCRL_set_ldap_fetch(nullptr);
    }
    qxset_free(s.unit_table);
    qxset_free(s.group_table);
    s.unit_table = nullptr;
    s.group_table = nullptr;
    s.active = 0;
    s.loaded = false;
    s.unloading = false;
}

// ---- Passwords ----

namespace {

constexpr size_t kDigestSalt = 16;

std::string to_hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(d[p[i] >> 4]);
        out.push_back(d[p[i] & 15]);
    }
    return out;
}

// "salt$digest": SHA-256 over the salt and the password, both as hex.
std::string password_digest(const std::string& password, const std::string& salt_hex) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The salt goes in as its hex text, the form digest_matches gets back from the stored value.
    // With 16 salt bytes the result has 32 + 1 + 64 = 97 characters.
    std::string input = salt_hex + password;
    // The empty string of a failure matches no stored digest, since those contain a '$'.
    if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    OPENSSL_cleanse(input.data(), input.size());
    return salt_hex + "$" + to_hex(md, len);
}

std::string new_password_digest(const std::string& password) {
    uint8_t salt[kDigestSalt];
    if (qxrand_bytes(salt, sizeof salt) != 0) return "";
    return password_digest(password, to_hex(salt, sizeof salt));
}

bool same_text(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp needs equal sizes, so the lengths come first. For texts of one length the time
    // does not show where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool digest_matches(const char* stored, const std::string& password) {
    const char* dollar = stored ? std::strchr(stored, '$') : nullptr;
    if (!dollar) return false;
    // The text before '$' is the salt. The digest is made again with it and the whole strings are
    // compared.
    return same_text(password_digest(password, std::string(stored, dollar)), stored);
}

// Mode 0: the stored value, a "{CRYPT}" hash or the password itself.
bool stored_matches(const char* stored, const std::string& password) {
    if (!stored || !*stored) return false;
    if (strncasecmp(stored, "{CRYPT}", 7) == 0) {
        // The first two characters of the hash are its salt: "{CRYPT}abXYZ" is checked by hashing
        // the password with "ab" and comparing with "abXYZ".
        const char* hash = stored + 7;
        std::string got;
        if (std::strlen(hash) < 2 || !qx_crypt_password(password.c_str(), std::string(hash, 2).c_str(), &got))
            return false;
        return same_text(got, hash);
    }
    return same_text(stored, password);
}

// One exchange on a connection of its own: open, bind as dn, then work (which
// gets the bind's code and the handle, and must end with finish()).
struct OneShot {
    // The unit's shared connection is not used, as another bind on it would change the identity
    // its searches run under.
    Unit* unit;
    std::string dn;
    std::string pw;
    std::function<void(OneShot*, int)> work;
    ld_handle* ld = nullptr;
    bool in_open = false;
    bool ended = false;

    // Repeated calls do nothing. The deletion is deferred because finish runs inside work, a
    // member of this object whose captures are needed until it returns.
    void finish() {
        if (ended) return;
        ended = true;
        ld_handle* h = ld;
        ld = nullptr;
        if (h) ldap_set_conn_data(h, nullptr, nullptr);
        free_handle_later(h);
        defer([this] { delete this; });
    }
    static void on_bind(void* data, int code) {
        auto* o = static_cast<OneShot*>(data);
        if (!o->ended) o->work(o, code);
    }
    static void on_open(void* data, int status) {
        auto* o = static_cast<OneShot*>(data);
        // While in_open is set, start() judges the result itself. After finish() the object just
        // waits for its deletion.
        if (o->in_open || o->ended) return;
        if (status != 0 || !o->ld ||
            KELDA_ldap_bind(o->ld, o->dn.c_str(), o->pw.c_str(), LD_AUTH_SIMPLE, timeout_ms(), on_bind, o) < 0)
            o->work(o, LD_CONN_FAILED);
    }
    void start() {
        in_open = true;
        const std::string hosts = hosts_of(unit);
        ld = KELDA_ldap_open(hosts.c_str(), unit->ssl ? unit->ssl_port : unit->port, kConnectTimeoutMs, on_open, this);
        in_open = false;
        if (ld && unit->ssl && KELDA_ldap_sslsetex(ld, unit->ssl_peer.c_str(), "", "") != 0) {
            ldap_handle_free(ld);
            ld = nullptr;
        }
        if (!ld) {
            defer([this] { work(this, LD_CONN_FAILED); });
        }
    }
};

// A session's request in flight; the session may be freed meanwhile.
struct SessionOp {
    // The session keeps a pointer to cancelled in ldap_cancel. Once that is nonzero, end() leaves
    // the session, the result and the callback alone.
    au_session* session;
    qxldap_session_cb cb;
    int* result;
    int cancelled = 0;

    SessionOp(au_session* s, qxldap_session_cb c, int* r) : session(s), cb(c), result(r) {
        s->ldap_cancel = &cancelled;
    }
    // To be called once, as it deletes the object. The session's pointer is cleared before the
    // callback, which may start another request on the session.
    void end(int value) {
        if (!cancelled) {
            session->ldap_cancel = nullptr;
            *result = value;
            cb(session);
        }
        delete this;
    }
};

// The good password's digest kept on the user and on its cached copies.
void remember_password(au_session* s, const std::string& password) {
    const std::string digest = new_password_digest(password);
    if (digest.empty()) return;
    qxobj_set_str(s->user_obj, "_oldpwd", digest.c_str());
    const char* dn = qxobj_get_str(s->user_obj, "_dn");
    // A later fetch from the cache then brings the digest along, and qxldap_check_password can
    // accept the password without asking the server.
    for (auto& [key, cached] : st().cache) {
        const char* cdn = qxobj_get_str(cached.user, "_dn");
        if (dn && cdn && strcasecmp(cdn, dn) == 0) qxobj_set_str(cached.user, "_oldpwd", digest.c_str());
    }
}

// Tries the password by binding as the user. The request ends with 1 when it is accepted, 0 when
// it is refused and -1 when no clear answer came.
void bind_check(SessionOp* op, Unit* u, std::string dn, std::string pw, int attempt) {
    auto* o = new OneShot{u, dn, pw, nullptr};
    o->work = [op, u, dn, pw, attempt](OneShot* self, int code) {
        self->finish();
        // Timeouts and lost connections are repeated, with retries at 2 making at most three
        // binds. A refused password is sent once.
        if ((code == LD_TIMEOUT || code == LD_CONN_FAILED) && attempt < qxldap_get_settings().retries) {
            bind_check(op, u, dn, pw, attempt + 1);
            return;
        }
        // remember_password touches the session, which may be gone, so the cancel mark is looked
        // at first.
        if (code == 0 && !op->cancelled) remember_password(op->session, pw);
        op->end(code == 0 ? 1 : code == LD_INVALID_CREDENTIALS ? 0 : -1);
    };
    o->start();
}

std::string today() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[32];
    // Fixed names, because strftime would follow the locale of the process.
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%d-%s-%d", local.tm_mday, months[local.tm_mon], local.tm_year + 1900);
    return buf;
}

}  // namespace

void qxldap_check_password(au_session* s, qxldap_session_cb cb, int* result) {
    auto* op = new SessionOp(s, cb, result);
    const std::string pw = s->password;
    const char* dn = qxobj_get_str(s->user_obj, "_dn");
    Unit* u = find_unit(qxobj_get_str(s->user_obj, "_au"));
    // An empty password would make the bind an unauthenticated one.
    if (pw.empty()) {
        defer([op] { op->end(0); });
        return;
    }
    // A digest left by an earlier good check settles it even when the unit is gone. A mismatch is
    // not final, as the password may have changed in the directory, so the check goes on.
    if (digest_matches(qxobj_get_str(s->user_obj, "_oldpwd"), pw)) {
        defer([op] { op->end(1); });
        return;
    }
    if (!u || !dn || !*dn) {
        defer([op] { op->end(-1); });
        return;
    }
    if (u->pwd_mode == 0) {
        const bool good = stored_matches(qxobj_get_str(s->user_obj, "internal_password"), pw);
        if (good) remember_password(s, pw);
        defer([op, good] { op->end(good ? 1 : 0); });
        return;
    }
    bind_check(op, u, dn, pw, 0);
}

int qxldap_unit_allows_change(const QxSet* user) {
    Unit* u = find_unit(qxobj_get_str(user, "_au"));
    return u && u->allow_change ? 1 : 0;
}

// Gives two characters, the length stored_matches takes as the salt, or an empty string when no
// random bytes can be had.
std::string qxldap_new_salt() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The closing NUL is not counted, which leaves 36. 256 % 36 is 4, so bytes 252 to 255 are
    // drawn again and the other 252 fall evenly, 7 to a character.
    constexpr unsigned kSize = sizeof kAlphabet - 1;
    std::string salt;
    while (salt.size() < 2) {
        uint8_t b = 0;
        if (qxrand_bytes(&b, 1) != 0) return "";
        // Bytes past the last whole multiple would favour the first letters.
        if (b >= 256 - 256 % kSize) continue;
        salt.push_back(kAlphabet[b % kSize]);
    }
    return salt;
}

// Ends with 0 when the password was changed, 1 when the request could not be prepared and 2 when
// the bind or the modification failed.
void qxldap_set_password(au_session* s, const char* new_password, qxldap_session_cb cb, int* result) {
    auto* op = new SessionOp(s, cb, result);
    const char* dn_text = qxobj_get_str(s->user_obj, "_dn");
    Unit* u = find_unit(qxobj_get_str(s->user_obj, "_au"));
    if (!u || !dn_text || !*dn_text || !new_password) {
        defer([op] { op->end(1); });
        return;
    }
    const std::string dn = dn_text;
    std::string value;
    if (u->ad) {
        // unicodePwd: the password in double quotes, UTF-16LE.
        const std::string quoted = std::string("\"") + new_password + "\"";
        // The password ab becomes 4 characters with its quotes and 8 bytes here. The zero bytes
        // are why the value is sent with its length.
        for (unsigned char c : quoted) {
            value.push_back(static_cast<char>(c));
            value.push_back('\0');
        }
    } else {
        const std::string salt = qxldap_new_salt();
        std::string hash;
        if (salt.empty() || !qx_crypt_password(new_password, salt.c_str(), &hash)) {
            defer([op] { op->end(1); });
            return;
        }
        value = "{CRYPT}" + hash;
    }
    // Binds with the unit's own account, not as the user.
    auto* o = new OneShot{u, u->bind_dn, u->bind_pw, nullptr};
    o->work = [op, dn, value, ad = u->ad](OneShot* self, int code) {
        if (code != 0) {
            self->finish();
            op->end(2);
            return;
        }
        std::string date = today();
        ld_berval bv{value.size(), const_cast<char*>(value.data())};
        ld_berval* bvals[] = {&bv, nullptr};
        char* dvals[] = {date.data(), nullptr};
        ld_mod pw_mod{2 | LD_MOD_BVALUES, const_cast<char*>(ad ? "unicodePwd" : "userpassword"), {}};
        pw_mod.mod_vals.modv_bvals = bvals;
        ld_mod date_mod{2, const_cast<char*>("qx9pwdLastMod"), {}};
        date_mod.mod_vals.modv_strvals = dvals;
        // For a unit with ad set the second slot is null, which ends the list early and leaves the
        // date out.
        ld_mod* mods[] = {&pw_mod, ad ? nullptr : &date_mod, nullptr};
        auto done = [](void* data, int rc) {
            auto* pair = static_cast<std::pair<OneShot*, std::function<void(int)>>*>(data);
            std::unique_ptr<std::pair<OneShot*, std::function<void(int)>>> own(pair);
            own->first->finish();
            own->second(rc);
        };
        auto* pair = new std::pair<OneShot*, std::function<void(int)>>(self, [op, dn](int rc) {
            // Cached copies may hold the digest of the old password, which would go on being
            // accepted, so they are dropped and the next fetch reads the directory.
            if (rc == 0) uncache_dn(dn);
            op->end(rc == 0 ? 0 : 2);
        });
        // After a negative return the pair is still ours, so it is freed and the request ended
        // here instead of in done.
        if (KELDA_ldap_modify(self->ld, dn.c_str(), mods, timeout_ms(), done, pair) < 0) {
            delete pair;
            self->finish();
            op->end(2);
        }
    };
    o->start();
}

// ---- Groups and user counts ----

namespace {

enum DirKind { kGroupByDn = 4, kAllGroups = 6, kCountUsers = 7 };

struct DirQuery {
    DirKind kind;
    std::string base;
    qxdb_fetch_cb cb;
    void* data;
    std::vector<Unit*> units;  // by the priority of their best base holding it
    size_t next = 0;
    int retry = 0;
};

// The units for users with a base that holds dn, best priority first.
std::vector<Unit*> units_holding(const std::string& dn) {
    std::vector<std::pair<int, Unit*>> found;
    for (auto& up : st().units) {
        if (!up->users) continue;
        // any marks that a base was found, as 0 is a valid priority. A unit whose bases 5 and 2
        // both hold the DN ranks with 2.
        int best = 0;
        bool any = false;
        for (const auto& b : up->bases)
            if (dn_is_under(b.dn.c_str(), dn.c_str()) && (!any || b.priority < best)) {
                best = b.priority;
                any = true;
            }
        if (any) found.emplace_back(best, up.get());
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Unit*> out;
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

// A group entry in the group table's form: named by its DN, its members'
// DNs unnamed.
QxSet* group_of_entry(const Entry& e) {
    QxSet* g = qxset_new(e.dn.c_str());
    if (!g) return nullptr;
    qxobj_set_str(g, "type", "usrgroup");
    for (const auto& a : e.attrs) {
        if (strcasecmp(a.name.c_str(), "member") != 0 && strcasecmp(a.name.c_str(), "uniqueMember") != 0) continue;
        for (const auto& v : a.values) {
            if (v.empty()) continue;
            QxSet* m = qxset_new(v.c_str());
            if (m && qxobj_add_member(g, m) != 1) qxset_free(m);
        }
    }
    return g;
}

// For kGroupByDn the entries must not be empty; dir_next sees to that. The result is null when no
// set could be made.
QxSet* dir_answer(const DirQuery* q, const std::vector<Entry>& entries) {
    if (q->kind == kCountUsers) {
        QxSet* count = qxset_new("count");
        if (count) qxobj_set_int(count, "members", static_cast<int>(entries.size()));
        return count;
    }
    if (q->kind == kGroupByDn) return group_of_entry(entries.front());
    QxSet* list = qxset_new("groups");
    if (!list) return nullptr;
    for (const auto& e : entries) {
        QxSet* g = group_of_entry(e);
        if (g && qxobj_add_member(list, g) != 1) qxset_free(g);
    }
    return list;
}

// Asks the units in turn and answers with the first one that succeeds; results are not merged.
// Past the last unit the callback gets null.
void dir_next(DirQuery* q) {
    if (q->next >= q->units.size()) {
        std::unique_ptr<DirQuery> own(q);
        own->cb(nullptr, own->data);
        return;
    }
    Unit* u = q->units[q->next];
    // The text is only ever the search base; all three search below it.
    std::string filter = std::string("(") + (q->kind == kCountUsers ? "objectclass=qx9person" : group_class(u)) + ")";
    const int scope = q->kind == kGroupByDn ? LD_SCOPE_BASE : LD_SCOPE_SUBTREE;
    // "1.1" is LDAP's way of asking for no attributes; a count needs just the entries.
    std::vector<std::string> attrs = q->kind == kCountUsers ? std::vector<std::string>{"1.1"}
                                                            : std::vector<std::string>{"member", "uniqueMember"};
    unit_search(u, q->base, scope, filter, attrs, false, [q](int rc, std::vector<Entry>&& entries) {
        // An empty result is a full answer for a list or a count, giving no groups or 0. For a
        // single group it means that the next unit is asked.
        if (rc == 0 && (q->kind != kGroupByDn || !entries.empty())) {
            std::unique_ptr<DirQuery> own(q);
            own->cb(dir_answer(q, entries), own->data);
            return;
        }
        // An LDAP error is retried at the same unit; no such entry tries the next.
        if (rc != 0 && rc != 32 && q->retry < qxldap_get_settings().retries) {
            ++q->retry;
        } else {
            ++q->next;
            q->retry = 0;
        }
        dir_next(q);
    });
}

int dir_query(DirKind kind, const char* dn, qxdb_fetch_cb cb, void* data) {
    if (!cb) return -1;
    std::string base = dn ? dn : "";
    std::string escaped;
    auto* q = new DirQuery{kind, base, cb, data, {}, 0, 0};
    // The escaped text is not used; the call serves to refuse control characters. An empty or
    // refused DN leaves the list of units empty, and dir_next then answers null.
    if (!base.empty() && qxldap_escape_value(base, &escaped)) q->units = units_holding(base);
    if (q->units.empty()) qx_error_log(0, 0, "qxldap> Corrupt DN/AU list");
    // The answer always comes from the event loop.
    defer([q] { dir_next(q); });
    return 1;
}

}  // namespace

int qxldap_get_group(const char* dn, qxdb_fetch_cb cb, void* data) { return dir_query(kGroupByDn, dn, cb, data); }
int qxldap_get_groups(const char* base_dn, qxdb_fetch_cb cb, void* data) {
    return dir_query(kAllGroups, base_dn, cb, data);
}
int qxldap_count_users(const char* base_dn, qxdb_fetch_cb cb, void* data) {
    return dir_query(kCountUsers, base_dn, cb, data);
}

// ---- Revocation lists ----

namespace {

struct CrlSearch {
    std::string base;
    std::vector<std::string> attrs;
    std::vector<Unit*> units;
    size_t next = 0;
    qxldap_crl_cb cb;
    void* data;
};

// Writes the last byte first but keeps the digits of a byte in order: the bytes 01 a2 give "a201".
std::string reversed_hex(const std::string& bytes) {
    std::string out;
    static const char* d = "0123456789abcdef";
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const auto c = static_cast<unsigned char>(*it);
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

QxSet* crl_answer(const std::vector<Entry>& entries) {
    QxSet* answer = qxset_new("crl");
    if (!answer) return nullptr;
    for (const auto& e : entries)
        for (const auto& a : e.attrs) {
            std::string name = a.name;
            const size_t semi = name.find(';');
            // Options are cut off, so "x;binary" and "x" both arrive under the name "x".
            if (semi != std::string::npos) name.resize(semi);
            QxSet* values = qxset_new("");
            if (!values) continue;
            for (const auto& v : a.values) {
                QxSet* item = qxset_new(reversed_hex(v).c_str());
                if (item && qxobj_add_member(values, item) != 1) qxset_free(item);
            }
            if (qxobj_add_named(answer, name.c_str(), values) != 1) qxset_free(values);
        }
    if (qxset_member_count(answer) == 0) {
        qxset_free(answer);
        return nullptr;
    }
    return answer;
}

void crl_next(CrlSearch* c) {
    if (c->next >= c->units.size()) {
        delete c;
        return;
    }
    // Moved on before the callback runs, so comparing next with the size tells whether this unit
    // is the last one.
    Unit* u = c->units[c->next++];
    std::vector<std::string> attrs;
    for (const auto& a : c->attrs) {
        const bool binary = strcasestr(a.c_str(), "binary") != nullptr;
        if ((u->crl_kind == 1 && binary) || (u->crl_kind == 2 && !binary)) continue;
        attrs.push_back(a);
    }
    std::string filter;
    // Asks for an entry that has at least one of the attributes: "(a=*)" for one, "(|(a=*)(b=*))"
    // for two.
    if (attrs.size() == 1) {
        filter = "(" + attrs[0] + "=*)";
    } else {
        filter = "(|";
        for (const auto& a : attrs) filter += "(" + a + "=*)";
        filter += ")";
    }
    // A unit with nothing to ask still reports null, so the callback gets its last call. This does
    // not pass through the event loop and can happen before qxldap_fetch_crl returns.
    if (attrs.empty() || filter.size() >= kFilterMax) {
        const bool last = c->next >= c->units.size();
        if (c->cb(c->data, nullptr, last) == 0 && !last) {
            qx_debug_log(0, 0, "qxldap> Aborting searches");
            c->next = c->units.size();
        }
        crl_next(c);
        return;
    }
    unit_search(u, c->base, LD_SCOPE_BASE, filter, attrs, true, [c](int rc, std::vector<Entry>&& entries) {
        QxSet* answer = rc == 0 ? crl_answer(entries) : nullptr;
        const bool last = c->next >= c->units.size();
        // Zero stops the search by moving next to the end. The answer is freed right after the
        // callback, which therefore must not keep the pointer.
        const int go_on = c->cb(c->data, answer, last);
        qxset_free(answer);
        if (go_on == 0 && !last) {
            qx_debug_log(0, 0, "qxldap> Aborting searches");
            c->next = c->units.size();
        }
        crl_next(c);
    });
}

}  // namespace

// Returns -1 without calling back when an argument is missing or no unit fits, and 0 once the
// search was started.
int qxldap_fetch_crl(const char* base_dn, const char** attributes, const char** units, qxldap_crl_cb cb, void* data) {
    if (!base_dn || !*base_dn || !attributes || !*attributes || !cb) {
        qx_error_log(0, 0, "qxldap> crl BaseDN list is empty");
        return -1;
    }
    auto* c = new CrlSearch{base_dn, {}, {}, 0, cb, data};
    for (const char** a = attributes; *a; ++a) c->attrs.emplace_back(*a);
    // Units given by name are taken whatever their crls switch and bases say, and unknown names
    // are skipped. Without names, the units for CRLs with a base holding base_dn are asked.
    if (units) {
        for (const char** n = units; *n; ++n)
            if (Unit* u = find_unit(*n)) c->units.push_back(u);
    } else {
        for (auto& u : st().units) {
            if (!u->crls) continue;
            for (const auto& b : u->bases)
                if (dn_is_under(b.dn.c_str(), base_dn)) {
                    c->units.push_back(u.get());
                    // One matching base is enough; going on could list the unit twice.
                    break;
                }
        }
    }
    if (c->units.empty()) {
        delete c;
        qx_error_log(0, 0, "qxldap> crl BaseDN list is empty");
        return -1;
    }
    crl_next(c);
    return 0;
}
