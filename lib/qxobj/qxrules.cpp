#include "lib/qxobj/qxrules.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "lib/qxobj/qxcontain.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"

namespace {

// Raised by rules_cache_reset; a thread's cache of an older epoch is stale.
std::atomic<unsigned long> g_epoch{0};

struct RuleCache {
    unsigned long epoch = 0;
    bool read = false;
    QxSet* parsed = nullptr;              // one reference
    std::map<std::string, QxSet*> bases;  // scoped rule lists, one reference each

    ~RuleCache() { clear(); }
    void clear() {
        for (auto& [name, set] : bases) QxSet_unref(set);
        bases.clear();
        if (parsed) QxSet_unref(parsed);
        parsed = nullptr;
        read = false;
    }
};

RuleCache& cache() {
    thread_local RuleCache c;
    unsigned long now = g_epoch.load();
    if (c.epoch != now) {
        c.clear();
        c.epoch = now;
    }
    return c;
}

QxSet* read_rules_file() {
    FILE* f = qx_fopen("rules.C", "database", "r", 0);
    if (!f) {
        if (errno != ENOENT) qx_error_log(0, 0, "Can't open database/rules.C");
        return nullptr;
    }
    // Names in the file refer to the thread's objects: the merged view of
    // its databases, or its network objects alone when only they are set.
    QxSet* scope = objfile_database(ObjfileDb::merged);
    QxSet* wrapper = nullptr;
    if (!scope) {
        if (QxSet* netobj = objfile_current_database()) {
            wrapper = qxset_new("");
            if (wrapper) {
                QxSet_ref(wrapper);
                qxobj_add_named(wrapper, "netobj", netobj);
            }
            scope = wrapper;
        }
    }
    QxSet* set = qxset_read_file(f, scope);
    std::fclose(f);
    if (wrapper) QxSet_unref(wrapper);
    if (!set) {
        qx_error_log(0, 0, "Can't open database/rules.C");
        return nullptr;
    }
    QxSet_ref(set);
    return set;
}

bool same(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

bool type_is(const QxSet* obj, const char* type) { return same(qxobj_get_type(obj), type); }

QxSet* first_elem(const QxSet* set) { return set ? set->find_member(QxAtom::empty_atom()) : nullptr; }

// A list's first value: its first element, else the set itself when it is
// named.
const QxSet* first_value(const QxSet* set) {
    if (!set) return nullptr;
    if (QxSet* e = first_elem(set)) return e;
    const char* n = qxset_name(set);
    return n && *n ? set : nullptr;
}

const char* text_or_null(const char* s) { return s && *s ? s : nullptr; }

struct ActionName {
    const char* name;
    uint32_t bit;
};
constexpr ActionName kActions[] = {
    {"accept", QX_ACTION_ACCEPT},           {"drop", QX_ACTION_DROP},
    {"reject", QX_ACTION_REJECT},           {"User Auth", QX_ACTION_USER_AUTH},
    {"auth_user", QX_ACTION_USER_AUTH},     {"Client Auth", QX_ACTION_CLIENT_AUTH},
    {"auth_client", QX_ACTION_CLIENT_AUTH}, {"Session Auth", QX_ACTION_SESSION_AUTH},
    {"auth_session", QX_ACTION_SESSION_AUTH}, {"encrypt", QX_ACTION_ENCRYPT},
    {"Client Encrypt", QX_ACTION_CLIENT_ENCRYPT}, {"userc", QX_ACTION_CLIENT_ENCRYPT},
};

int has_action(const QxSet* rule, const char* name) { return rule_find_action(rule, name, 0) ? 1 : 0; }

QxSet* select_from(const QxSet* source, QxRulePredicate predicate) {
    QxSet* out = qxset_new("My-Rules");
    if (!out || !source) return out;
    QxSetIter it(source, QxAtom::empty_atom());
    while (QxSet* rule = it.next())
        if (!predicate || predicate(rule)) qxobj_add_member(out, rule);
    return out;
}

}  // namespace

QxSet* open_database_rules(const char* rule_base) {
    if (!rule_base) return nullptr;
    RuleCache& c = cache();
    auto it = c.bases.find(rule_base);
    if (it != c.bases.end()) return it->second;
    if (!c.read) {
        c.read = true;
        c.parsed = read_rules_file();
    }
    if (!c.parsed) return nullptr;
    QxSet* base = c.parsed->find_member(QxAtom(rule_base));
    if (!base) return nullptr;
    QxSet* scoped = scope_rules(base);
    if (!scoped) return nullptr;
    QxSet_ref(scoped);
    c.bases.emplace(rule_base, scoped);
    return scoped;
}

int match_list_holds(const QxSet* list, const QxSet* obj) {
    if (!list) return 0;
    if (!first_elem(list) || qxobj_is_true(list)) return 1;
    QxSet* group = qxobj_copy_shallow(list);
    if (!group) return 0;
    QxSet_ref(group);
    qxobj_set_str(group, "type", "group");
    int in = obj_contained_in(obj, group);
    QxSet_unref(group);
    if (strncasecmp(qxobj_get_str(list, "op"), "not", 3) == 0) in = !in;
    return in;
}

int rule_installed_on(const QxSet* rule, const QxSet* host) {
    if (!rule || !host) return 0;
    QxSet* install = rule->find_member_text("install");
    if (!install) return 0;
    QxSetIter it(install, QxAtom::empty_atom());
    while (QxSet* target = it.next()) {
        const char* name = qxset_name(target);
        bool hit;
        if (same(name, "All"))
            hit = true;
        else if (same(name, "Src"))
            hit = match_list_holds(rule->find_member_text("src"), host);
        else if (same(name, "Dst"))
            hit = match_list_holds(rule->find_member_text("dst"), host);
        else if (same(name, "Gateways"))
            hit = type_is(host, "gateway") || type_is(host, "gateway_cluster");
        else if (same(name, "Routers"))
            hit = type_is(host, "router");
        else if (same(name, "Integrated Ironmosss"))
            hit = type_is(host, "blackbox");
        else
            hit = obj_contained_in(host, target);
        if (hit) return 1;
    }
    return 0;
}

QxSet* scope_rules_for(const QxSet* rules, const QxSet* host) {
    if (!rules || !host) return nullptr;
    QxSet* out = qxset_new(qxset_name(rules));
    if (!out) return nullptr;
    QxSetIter it(rules, QxAtom::empty_atom());
    while (QxSet* rule = it.next())
        if (rule_installed_on(rule, host)) qxobj_add_member(out, rule);
    return out;
}

QxSet* scope_rules(const QxSet* rules) {
    QxSet* myself = qxobj_get_myself(0);
    if (!myself) return nullptr;
    const QxSet* host = myself;
    if (uses_cluster_member(myself)) {
        host = qxGWC_getClusterObj_FromObj(myself);
        if (!host) {
            if (qx_verbose) qx_debug_log(0, 0, "scope_rules: failed to get the Cluster Object");
            return nullptr;
        }
    }
    return scope_rules_for(rules, host);
}

QxSet* rules_select(QxRulePredicate predicate, const char* fallback, QxRulePredicate fallback_predicate) {
    QxSet* base = open_database_rules("rules");
    if ((!base || !first_elem(base)) && fallback) {
        if (QxSet* other = open_database_rules(fallback)) {
            base = other;
            if (fallback_predicate) predicate = fallback_predicate;
        }
    }
    return select_from(base, predicate);
}

QxSet* rules_select_current(const QxSet* set, QxRulePredicate predicate) {
    QxSet* out = select_from(set ? set : objfile_current_database(), predicate);
    if (out) QxSet_ref(out);
    return out;
}

QxSet** make_action_array(const QxSet* rule) {
    if (!rule || rule->find_member_text("src_adtr")) return nullptr;
    QxSet* action = rule->find_member_text("action");
    QxSet** actions = action ? qxobj_get_members(action, nullptr) : nullptr;
    if (!actions) qx_error_log(0, 0, "make_action_array : action field not found in %s", qxset_name(rule));
    return actions;
}

const char** rule_action_field(const QxSet* rule, const char* attr) {
    QxSet** actions = make_action_array(rule);
    if (!actions) return nullptr;
    size_t n = 0;
    while (actions[n]) ++n;
    auto* out = static_cast<const char**>(std::calloc(n + 1, sizeof(const char*)));
    if (!out) {
        qx_error_log(0, 0, "rule_action_field : memory allocation error");
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = attr ? qxobj_get_str(actions[i], attr) : qxset_name(actions[i]);
    }
    std::free(actions);
    return out;
}

namespace {

uint32_t action_bit(const char* name) {
    for (const ActionName& a : kActions)
        if (same(name, a.name)) return a.bit;
    qx_error_log(0, 0, "make_action_bits : unknown action : %s", name);
    return 0;
}

}  // namespace

uint32_t make_action_bits(const char* const* names) {
    uint32_t bits = 0;
    for (; names && *names; ++names) bits |= action_bit(*names);
    return bits;
}

uint32_t rule_action_bits(const QxSet* rule) {
    // The actions as make_action_array finds them, read in place: every
    // trap asks, and the arrays and the names' interning cost more than the
    // answer.
    if (!rule || rule->find_member_text("src_adtr")) return 0;
    uint32_t bits = 0;
    bool any = false;
    QxSetIter it(rule->find_member_text("action"), QxAtom::empty_atom());
    while (const QxSet* a = it.next()) {
        any = true;
        bits |= action_bit(qxset_name(a));
    }
    if (!any) {
        qx_error_log(0, 0, "make_action_array : action field not found in %s", qxset_name(rule));
        return 0;
    }
    const QxSet* track = first_value(rule->find_member_text("track"));
    if (track && same(qxset_name(track), "Account")) bits |= QX_ACTION_ACCOUNT;
    return bits;
}

QxSet* rule_find_action(const QxSet* rule, const char* name, int by_type) {
    QxSet* action = rule ? rule->find_member_text("action") : nullptr;
    QxSetIter it(action, QxAtom::empty_atom());
    while (QxSet* a = it.next())
        if (!name || same(by_type ? qxobj_get_type(a) : qxset_name(a), name)) return a;
    return nullptr;
}

int rule_is_accept(const QxSet* rule) { return has_action(rule, "Accept"); }
int rule_is_user_auth(const QxSet* rule) { return has_action(rule, "User Auth"); }
int rule_is_encrypt(const QxSet* rule) { return has_action(rule, "encrypt"); }
int rule_is_client_auth(const QxSet* rule) { return has_action(rule, "Client Auth"); }
int rule_is_client_encrypt(const QxSet* rule) { return has_action(rule, "Client Encrypt"); }
int rule_is_session_auth(const QxSet* rule) { return has_action(rule, "Session Auth"); }
int rule_needs_auth(const QxSet* rule) {
    return rule_is_user_auth(rule) || rule_is_client_auth(rule) || rule_is_session_auth(rule) ||
                   rule_is_client_encrypt(rule)
               ? 1
               : 0;
}

int rule_is_standard(const QxSet* rule, const char* action) {
    QxSet* a = rule_find_action(rule, action, 0);
    return a && strncasecmp(qxobj_get_str(a, "ruletype"), "standard", 8) == 0 ? 1 : 0;
}

int rule_signon_method(const QxSet* rule) {
    QxSet* a = rule_find_action(rule, "Client Auth", 0);
    if (!a || !a->find_member_text("signon_method")) return 0;
    const char* method = qxobj_get_str(a, "signon_method");
    static const char* const kMethods[] = {"Partially", "Agent", "Fully", "SSO"};
    for (int i = 0; i < 4; ++i)
        if (strncasecmp(method, kMethods[i], std::strlen(kMethods[i])) == 0) return i + 1;
    return 0;
}

int action_allows(uint32_t bits) {
    return (bits & 0x8000u) == 0 && (bits & (QX_ACTION_DROP | QX_ACTION_REJECT)) != 0 ? 0 : 1;
}

QxSet* rule_log_settings(QxSet* rule, const char* kind) {
    if (!rule || !kind) return nullptr;
    const bool crypt = same(kind, "crypt");
    const char* slot = crypt ? "rlogcrypt" : "rlog";
    if (QxSet* kept = rule->find_member(QxAtom(slot))) return kept;
    const QxSet* track = first_value(rule->find_member_text("track"));
    const char* format = track ? text_or_null(qxobj_get_str(track, "format")) : nullptr;
    if (!format && track) format = text_or_null(qxset_name(track));
    const char* alert = track ? text_or_null(qxobj_get_str(track, "alert")) : nullptr;
    const QxSet* diag = nullptr;
    if (crypt) {
        QxSet* encrypt = rule_find_action(rule, "encrypt", 0);
        QxSet* d = encrypt ? encrypt->find_member_text("diagnostics-track") : nullptr;
        if (d && (d->find_member_text("format") || d->find_member_text("alert")))
            diag = d;
        else
            diag = first_value(d);
    }
    const bool plain = !format || same(format, "long") || same(format, "short");
    QxSet* out = qxset_new(plain ? kind : format);
    if (!out) return nullptr;
    if (!diag) {
        qxobj_set_str(out, "log-failure", "");
        if (alert) {
            qxobj_set_str(out, "alert", alert);
            qxobj_set_str(out, "alert-failure", alert);
        }
    } else {
        if (alert) qxobj_set_str(out, "alert", alert);
        if (const char* f = text_or_null(qxobj_get_str(diag, "format"))) qxobj_set_str(out, "log-failure", f);
        if (const char* a = text_or_null(qxobj_get_str(diag, "alert"))) qxobj_set_str(out, "alert-failure", a);
    }
    if (qxobj_set_member(rule, slot, out) != 0) {
        qxset_free(out);
        return nullptr;
    }
    return out;
}

QxSet* qx_log_option_value(QxSet* rule, const void*, const char* family) { return rule_log_settings(rule, family); }

QxSet* interface_object_get(const QxSet* host, const QxSet* iface, QxSet* database, int network) {
    if (!host || !iface || !database) return nullptr;
    const char* index = text_or_null(qxobj_get_str(iface, "ifindex"));
    if (!index) {
        qx_error_log(0, 0, "Object %s: missing interface index", qxset_name(host));
        return nullptr;
    }
    std::string name = std::string(qxset_name(host)) + "-" + (network ? "net-" : "") + "if" + index;
    if (QxSet* found = qxobj_find_by_name(database, name.c_str())) return found;
    QxSet* obj = qxobj_copy(iface);
    if (!obj) return nullptr;
    qxobj_set_str(obj, nullptr, name.c_str());
    if (network) {
        qxobj_set_str(obj, "type", "network");
        uint32_t addr, mask;
        if (qxobj_parse_addr(qxobj_get_str(iface, "ipaddr"), &addr) == 1) {
            if (qxobj_parse_addr(qxobj_get_str(iface, "netmask"), &mask) != 1) mask = classful_mask(addr);
            qxobj_set_str(obj, "ipaddr", qxobj_ntoa(addr & mask));
        }
    } else {
        qxobj_set_str(obj, "type", "hostif");
    }
    if (!qxobj_add_member(database, obj)) {
        qxset_free(obj);
        return nullptr;
    }
    // Holders of derived tables see the database changed.
    objfile_raise_generation();
    return obj;
}

void rules_cache_reset() {
    g_epoch.fetch_add(1);
    // The caller's own cache goes at once; other threads drop theirs on
    // their next use.
    cache();
}
