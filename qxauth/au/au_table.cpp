// The scheme table, the user's limitations, tracks and the policy the
// engine reads.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/qxldap_conf.h"
#include "qxauth/qxadb.h"

namespace {

struct SchemeRow {
    const char* name;
    const char* display;
    const char* alias;
};
const SchemeRow kSchemes[] = {
    {"Undefined", nullptr, nullptr},
    {"SecurID", "SecurID", nullptr},
    {"S/Key", "S/Key", nullptr},
    {"Unix Password", "OS Password", "OS Password"},
    {"Internal Password", "Ironmoss Password", nullptr},
    {"RADIUS", "RADIUS", nullptr},
    {"Defender", "Defender", "Axent Pathways"},
    {"TACACS", "TACACS", nullptr},
    {"PKLogin", nullptr, nullptr},
};
constexpr int kSchemeCount = 9;

time_t (*g_clock)() = nullptr;
const QxSet* g_track = nullptr;
int g_add_ntgroups = 0;
int g_network_logon = 0;
int g_ignore_session_rules = 0;
int g_ignore_domain_rules = 0;
int g_open_ca_rules = 0;

const char* const kWeekdays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

time_t now() { return g_clock ? g_clock() : time(nullptr); }

// "day-Mon-year": false unless day > 0, a known month and year >= 1970.
bool parse_date(const char* text, int* day, int* month, int* year) {
    int d = 0, y = 0, used = 0;
    char mon[4] = "";
    if (std::sscanf(text, "%d-%3[A-Za-z]-%d%n", &d, mon, &y, &used) != 3 || text[used] != '\0') return false;
    if (d <= 0 || y < 1970 || std::strlen(mon) != 3) return false;
    for (int m = 0; m < 12; ++m)
        if (strncasecmp(mon, qx_month_names[m], 3) == 0) {
            *day = d;
            *month = m;
            *year = y;
            return true;
        }
    return false;
}

// "HH:MM" with hours below 24 and minutes below 60.
bool valid_hour(const char* t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::strlen(t) != 5 || !digit(t[0]) || !digit(t[1]) || t[2] != ':' || !digit(t[3]) || !digit(t[4]))
        return false;
    return (t[0] - '0') * 10 + (t[1] - '0') < 24 && t[3] < '6';
}

const char* present(const QxSet* obj, const char* attr) {
    const char* v = qxobj_get_str(obj, attr);
    return v && *v ? v : nullptr;
}

int limitation_failed(au_session* s) {
    s->status = -1;
    return -1;
}

}  // namespace

int au_get_auth_method(const QxSet* user_obj) {
    const char* method = qxobj_get_str(user_obj, "auth_method");
    if (!method) return -1;
    char buf[kAuMethodMax];
    std::snprintf(buf, sizeof buf, "%s", method);
    for (int i = 0; i < kSchemeCount; ++i) {
        if (strcasecmp(buf, kSchemes[i].name) == 0) return i;
        if (kSchemes[i].alias && strcasecmp(buf, kSchemes[i].alias) == 0) return i;
    }
    return -1;
}

const char* au_scheme_name(int number) {
    return number >= 0 && number < kSchemeCount ? kSchemes[number].name : nullptr;
}

const char* au_scheme_display_name(int number) {
    return number >= 0 && number < kSchemeCount ? kSchemes[number].display : nullptr;
}

const char* au_user_info(const QxSet* user_obj, const char* attribute, const char** name, int* scheme,
                         const char** value) {
    const char* v = attribute ? qxobj_get_str(user_obj, attribute) : nullptr;
    if (name) *name = qxset_name(user_obj);
    if (scheme) *scheme = au_get_auth_method(user_obj);
    if (value) *value = v;
    return v;
}

void au_set_clock(time_t (*clock)()) { g_clock = clock; }

int au_check_limitations(au_session* s) {
    const QxSet* user = s->user_obj;
    time_t t = now();
    struct tm today {};
    localtime_r(&t, &today);

    if (const char* date = present(user, "expiration_date")) {
        int d = 0, m = 0, y = 0;
        if (!parse_date(date, &d, &m, &y)) {
            qx_error_log(0, 0, "Illegal date %s", date);
            au_write_log_reason(s, "Illegal date format");
            au_set_message(s, "Illegal date in Users Database. Login failed\n");
            return limitation_failed(s);
        }
        const int ty = today.tm_year + 1900, tm = today.tm_mon, td = today.tm_mday;
        const bool after = ty != y ? ty > y : tm != m ? tm > m : td > d;
        if (after) {
            au_write_log_reason(s, "Login expired");
            au_set_message(s, "Login expired on %s.\n", date);
            return limitation_failed(s);
        }
    }
    if (present(user, "days")) {
        // A mask: read unsigned, so that high bits do not saturate it to all
        // days.
        unsigned int mask = 0;
        qxobj_get_uint(user, "days", &mask);
        const int bit = (today.tm_wday + 6) % 7;  // bit 0 is Monday
        if (!(mask & (1u << bit))) {
            au_write_log_reason(s, "Day of Week Limitation");
            au_set_message(s, "Your login is not allowed for day %s\n", kWeekdays[today.tm_wday]);
            return limitation_failed(s);
        }
    }
    const char* from = present(user, "fromhour");
    const char* to = present(user, "tohour");
    if (from || to) {
        const char* f = from ? from : "00:00";
        const char* e = to ? to : "23:59";
        char hm[8];
        std::strftime(hm, sizeof hm, "%H:%M", &today);
        bool allowed = false;
        if (!valid_hour(f) || !valid_hour(e)) {
            qx_error_log(0, 0, "Illegal hours %s-%s", f, e);
        } else if (std::strcmp(f, e) <= 0) {
            allowed = std::strcmp(f, hm) <= 0 && std::strcmp(hm, e) <= 0;
        } else {
            allowed = std::strcmp(hm, f) >= 0 || std::strcmp(hm, e) <= 0;
        }
        if (!allowed) {
            au_write_log_reason(s, "Time Limitation");
            au_set_message(s, "Your login is restricted to %s-%s\n", f, e);
            return limitation_failed(s);
        }
    }
    return s->status;
}

const char* au_rule_number(const QxSet* rule) {
    const char* name = qxset_name(rule);
    const char* dash = name ? std::strchr(name, '-') : nullptr;
    if (!dash) {
        qx_error_log(0, 0, "Rule has no number");
        return nullptr;
    }
    return dash + 1;
}

void au_track_reset() { g_track = nullptr; }

const QxSet* au_get_track(QxSet* rule, int by_rule) {
    g_track = nullptr;
    if (rule) {
        QxSet* action = by_rule ? rule_find_action(rule, "Client Auth", 0) : nullptr;
        QxSet* track = action ? action->find_member(QxAtom("accept_track")) : nullptr;
        g_track = track ? track : rule_log_settings(rule, "auth");
        return g_track;
    }
    QxSet* props = au_properties();
    g_track = props ? props->find_member(QxAtom("default_track")) : nullptr;
    if (!g_track) qx_error_log(0, 0, "No default track in properties");
    return g_track;
}

int au_track_format(int type, int is_short, std::string* format, const char** alert) {
    if (alert) *alert = nullptr;
    if (!g_track) return -1;
    const char* f = present(g_track, "format");
    if (!f) f = qxset_name(g_track);
    std::string out(f ? f : "");
    if (out.size() > 90) out.resize(90);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == 18 || type == 23) out += is_short ? "_short" : "_crypt";
    if (format) *format = out;
    if (alert) *alert = present(g_track, "alert");
    return 0;
}

QxSet* au_properties() { return qxobj_db_class("props"); }

int au_read_conf_objects() {
    if (objfile_reload_objects("objects.C", "conf") != 0 || !au_properties()) {
        qx_error_log(0, 0, "could not read conf/objects.C");
        return -1;
    }
    return 0;
}

int au_reload_rules() {
    int rc = 0;
    if (qxa_db_init(0) != 0) {
        qx_error_log(0, 0, "Failed to init Database");
        rc = -1;
    }
    rules_cache_reset();
    QxSet* props = au_properties();
    if (!props) {
        if (qx_verbose) qx_debug_log(0, 0, "reconf_get_properties : missing qx_props");
        g_ignore_session_rules = g_ignore_domain_rules = g_open_ca_rules = g_add_ntgroups = 0;
    } else {
        g_ignore_session_rules = qxobj_get_bool(props, "qx_ignore_session_rules");
        g_ignore_domain_rules = qxobj_get_bool(props, "qx_ignore_domain_rules");
        g_open_ca_rules = qxobj_get_bool(props, "automatically_open_ca_rules");
        g_add_ntgroups = qxobj_get_bool(props, "add_ntgroups");
    }
    rau_reload();
    open_database_rules("rules");
    return rc;
}

int au_add_ntgroups() { return g_add_ntgroups; }
void au_set_network_logon(int on) { g_network_logon = on ? 1 : 0; }
int au_network_logon() { return g_network_logon; }

QxSet* au_create_user_groups(const QxSet* user_obj) {
    qxa_db_ctx* db = qxa_db_handle();
    if (!user_obj || !db) return nullptr;
    QxSet* result = qxset_new("groups");
    if (!result) return nullptr;
    std::vector<std::string> queue;
    auto take = [&](const QxSet* owner) {
        QxSetIter it(owner ? owner->find_member(QxAtom("groups")) : nullptr, QxAtom(""));
        while (QxSet* g = it.next()) {
            const char* name = qxset_name(g);
            if (!name || !*name || qxobj_find_by_name(result, name)) continue;
            QxSet* entry = qxset_new(name);
            if (entry && qxobj_add_member(result, entry) == 1)
                queue.emplace_back(name);
            else
                qxset_free(entry);
        }
    };
    take(user_obj);
    // Each group is fetched once, when first met, so groups that hold each
    // other end the walk.
    for (size_t i = 0; i < queue.size(); ++i) {
        QxSet* group = qxdb_fetch(db->db, kQxaGroupType, queue[i].c_str());
        if (!group) continue;
        take(group);
        qxset_free(group);
    }
    return result;
}
