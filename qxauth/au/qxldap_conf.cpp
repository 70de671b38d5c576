#include "qxauth/au/qxldap_conf.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxdn.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxset/qxsettext.h"
#include <unistd.h>
#include "platform/win/logon.h"
#include "qxauth/au/au.h"
#include "qxauth/qxadb.h"

namespace {

char* g_group = nullptr;
char* g_server = nullptr;
QxSet* g_units = nullptr;
QxSet* g_groups = nullptr;
qxldap_settings g_settings;

// The token's groups are read into this many bytes.
constexpr DWORD kTokenBuffer = 1024;
constexpr DWORD kNameBuffer = 4096;

std::string set_text(const QxSet* set) {
    const char* text = set ? qxset_to_text(nullptr, 0, set) : nullptr;
    return text ? text : "";
}

QxSet* unit_of(const char* unit) {
    if (!g_units || !unit) return nullptr;
    return qxobj_find_by_name(g_units, unit);
}

// The domain of the token's own user, or "" when it cannot be read.
std::string token_user_domain(HANDLE token) {
    alignas(8) BYTE buf[256];
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenUser, buf, sizeof buf, &needed)) return "";
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf);
    char name[kNameBuffer], domain[kNameBuffer];
    DWORD name_size = sizeof name, domain_size = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, user->User.Sid, name, &name_size, domain, &domain_size, &use)) return "";
    return domain;
}

std::string local_host() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

}  // namespace

void rau_read_prop(const char* property, char** slot) {
    if (!property) {
        qx_error_log(0, 0, "rau_read_prop: empty attr");
        return;
    }
    if (*slot) {
        qx_topic_debug("ra", 0, 0, "rau_read_prop: delete old %s", property);
        std::free(*slot);
        *slot = nullptr;
    }
    const char* value = qxobj_get_str(au_properties(), property);
    if (!value || !*value) {
        qx_topic_debug("ra", 0, 0, "rau_read_prop: no %s", property);
        return;
    }
    *slot = strdup(value);
    if (!*slot) qx_error_log(0, 0, "rau_read_prop: memory allocation error %s stays empty", property);
}

void rau_reload() {
    rau_read_prop("remote_auth_group", &g_group);
    rau_read_prop("remote_auth_server", &g_server);
}

const char* rau_group() { return g_group; }
const char* rau_server() { return g_server; }

int is_in_remote_auth_group(const QxSet* user_obj) {
    if (!g_group) {
        qx_topic_debug("ra", 0, 0, "is_in_remote_auth_group: empty remote_auth_group");
        return 0;
    }
    if (!g_server) {
        qx_topic_debug("ra", 0, 0, "is_in_remote_auth_group: empty remote_auth_server");
        return 0;
    }
    QxSet* groups = au_create_user_groups(user_obj);
    if (!groups) return 0;
    int in = qxobj_find_elem_nocase(groups, g_group) != nullptr;
    qx_topic_debug("ra", 0, 0, in ? "is_in_remote_auth_group: user in remote auth group"
                                  : "is_in_remote_auth_group: user not in remote auth group");
    qxset_free(groups);
    return in;
}

void rau_convert(QxSet* user_obj) {
    if (!user_obj) {
        qx_error_log(0, 0, "rau_convert: empty auth_obj");
        return;
    }
    qxobj_remove_member(user_obj, "radius_server");
    qxobj_remove_member(user_obj, "auth_method");
    qxobj_set_str(user_obj, "auth_method", "radius");
    QxSet* server = qxobj_make_ref_name(g_server ? g_server : "");
    if (!server || qxobj_set_member(user_obj, "radius_server", server) < 0) {
        qxset_free(server);
        qx_error_log(0, 0, "rau_convert: error while creating server obj");
    }
}

int AddUserGroups(QxSet* groups, HANDLE token) {
    qx_topic_debug("ntgroups", 0, 0, "AddUserGroups: entering with %s", set_text(groups).c_str());
    alignas(8) BYTE buf[kTokenBuffer];
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenGroups, buf, sizeof buf, &needed)) {
        qx_error_log(0, -1, "AddUserGroups: Failed to get Token Info");
        return 0;
    }
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(buf);
    const std::string own = token_user_domain(token);
    const std::string host = local_host();
    qxa_db_ctx* db = qxa_db_handle();
    for (DWORD i = 0; i < list->GroupCount; ++i) {
        const SID* sid = list->Groups[i].Sid;
        char name[kNameBuffer], domain[kNameBuffer];
        DWORD name_size = sizeof name, domain_size = sizeof domain;
        SID_NAME_USE use;
        if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
            qx_topic_debug("ntgroups", 0, 0, "Cannot get group data for 0x%lx",
                           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sid)));
            continue;
        }
        if (strcasecmp(domain, host.c_str()) != 0 && (own.empty() || strcasecmp(domain, own.c_str()) != 0)) {
            qx_topic_debug("ntgroups", 0, 0, "NT Group %s of domain %s not taken", name, domain);
            continue;
        }
        QxSet* known = db ? qxdb_fetch(db->db, kQxaGroupType, name) : nullptr;
        if (!known) {
            qx_topic_debug("ntgroups", 0, 0, "NT Group %s not found in database", name);
            continue;
        }
        qxset_free(known);
        if (qxobj_find_elem_nocase(groups, name)) continue;
        QxSet* entry = qxset_new(name);
        if (!entry) continue;
        qxobj_set_str(entry, "type", "usrgroup");
        if (qxobj_add_member(groups, entry) != 1) {
            qxset_free(entry);
            continue;
        }
        if (qx_verbose) qx_debug_log(0, 0, "AddUserGroup:Adding group %s(%s)", name, domain);
    }
    qx_topic_debug("ntgroups", 0, 0, "Exitting with %s", set_text(groups).c_str());
    return 1;
}

void qxldap_set_settings(const qxldap_settings* settings) { g_settings = settings ? *settings : qxldap_settings{}; }
const qxldap_settings& qxldap_get_settings() { return g_settings; }

void qxldap_pwd_policy(int* min_length, int limits[4]) {
    if (min_length) *min_length = g_settings.min_length;
    if (limits)
        for (int i = 0; i < 4; ++i) limits[i] = g_settings.limits[i];
}
int qxldap_cache_capacity() { return g_settings.cache_capacity; }
int qxldap_cache_lifetime() { return g_settings.cache_lifetime; }
int qxldap_timeout() { return g_settings.timeout; }
int qxldap_options() { return g_settings.options; }
int qxldap_show_dn() { return g_settings.show_dn; }
int qxldap_pwd_max_age() { return g_settings.pwd_max_age; }

void qxldap_set_tables(QxSet* units, QxSet* groups) {
    g_units = units;
    g_groups = groups;
}

QxSet* qxldap_au_default_scheme(const char* unit) {
    QxSet* u = unit_of(unit);
    return u ? u->find_member(QxAtom("default_auth")) : nullptr;
}

QxSet* qxldap_au_default_server(const char* unit) {
    const char* server = qxobj_get_str(qxldap_au_default_scheme(unit), "server");
    if (!server || !*server) return nullptr;
    return qxobj_make_ref_name(server);
}

int qxldap_au_scheme_allowed(const char* unit, int scheme) {
    QxSet* u = unit_of(unit);
    if (!u) return 0;
    char attr[32];
    std::snprintf(attr, sizeof attr, "scheme_%d", scheme);
    return qxobj_get_int_default(u, attr, 0);
}

void qxldap_add_group_members(QxSet* result, char* group_dn) {
    if (!g_groups || !result || !group_dn) return;
    std::string dn = group_dn;
    dn_normalize(&dn);
    std::snprintf(group_dn, std::strlen(group_dn) + 1, "%s", dn.c_str());
    QxSet* group = qxobj_find_by_name(g_groups, dn.c_str());
    if (!group) return;
    QxSetIter it(group, QxAtom(""));
    while (QxSet* member = it.next()) qxobj_add_member(result, member);
}
