// The attribute map: an LDAP entry into the engine's user object.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/qxldap.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum Conv { kText, kMultiList, kObjList, kDays, kMethod, kExpiry, kAdTime, kType };

struct MapRow {
    const char* attr;  // in the user object
    const char* ldap;
    Conv conv;
    bool userc;  // under the "userc" member
};

const MapRow kMap[] = {
    {"name", "uid", kText, false},
    {"fromhour", "qx9hour-range-from", kText, false},
    {"tohour", "qx9hour-range-to", kText, false},
    {"expiration_date", "qx9expiration-date", kExpiry, false},
    {"days", "qx9day", kDays, false},
    {"destinations", "qx9allowed-dst", kObjList, false},
    {"sources", "qx9allowed-src", kObjList, false},
    {"auth_method", "qx9auth-method", kMethod, false},
    {"pwdLastMod", "qx9pwdLastMod", kText, false},
    {"pwdLastMod", "pwdLastSet", kAdTime, false},
    {"SKEY_seed", "qx9Skey-seed", kText, false},
    {"SKEY_passwd", "qx9Skey-passwd", kText, false},
    {"SKEY_number", "qx9Skey-number", kText, false},
    {"SKEY_method", "qx9Skey-mdm", kText, false},
    {"SKEY_gateway", "qx9auth-server", kText, false},
    {"radius_server", "qx9auth-server", kText, false},
    {"tacacs_server", "qx9auth-server", kText, false},
    {"comments", "description", kText, false},
    {"type", "objectclass", kType, false},
    {"_GroupsFromTemplate", "qx9groupTemplate", kText, false},
    {"internal_password", "userPassword", kText, false},
    {"accept_track", "qx9kv-auth-track", kText, true},
    {"enc-methods", "qx9enc-methods", kMultiList, true},
    {"keym", "qx9KV-keym", kText, true},
    {"datam", "qx9KV-datam", kText, true},
    {"mdm", "qx9KV-mdm", kText, true},
    {"expire", "qx9enc-qxz-expiration", kText, true},
    {"isakmp.encmethods", "qx9ISAKMP-EncMethod", kMultiList, true},
    {"isakmp.authmethods", "qx9ISAKMP-AuthMethods", kMultiList, true},
    {"isakmp.hashmethods", "qx9ISAKMP-HashMethods", kMultiList, true},
    {"isakmp.transform", "qx9ISAKMP-Transform", kText, true},
    {"isakmp.data.integrity", "qx9ISAKMP-DataIntegrityMethod", kText, true},
    {"isakmp.shared.secret", "qx9ISAKMP-SharedSecret", kText, true},
    {"isakmp.encryption", "qx9ISAKMP-DataEncMethod", kText, true},
};

const char* const kMethods[] = {"Undefined", "S/Key",        "SecurID", "OS Password", "IM9 Password",
                                "Internal Password", "RADIUS", "TACACS",  "Defender"};
const char* const kEncryptions[] = {"3DES", "DES", "DES-40MK", "CAST-40"};

struct ClassType {
    const char* cls;
    const char* type;
};
const ClassType kClasses[] = {
    {"qx9person", "user"},        {"inetOrgPerson", "user"},      {"organizationalPerson", "user"},
    {"person", "user"},           {"user", "user"},               {"LIPS", "user"},
    {"qx9template", "template"},  {"groupOfNames", "usrgroup"},   {"groupOfUniqueNames", "usrgroup"},
    {"group", "usrgroup"},        {"organizationalUnit", "usrgroup"},
};

const char* const kDayNames[7] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};

std::string format_date(int day, int month0, int year, bool two_digit_day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, two_digit_day ? "%02d-%s-%d" : "%d-%s-%d", day, kMonths[month0], year);
    return buf;
}

bool all_digits(const char* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
    return n > 0;
}

// A set of unnamed members, one per value.
QxSet* value_list(const char* name, const std::vector<std::string>& values) {
    QxSet* list = qxset_new(name);
    if (!list) return nullptr;
    for (const auto& v : values) {
        QxSet* item = qxset_new(v.c_str());
        if (item && qxobj_add_member(list, item) != 1) qxset_free(item);
    }
    return list;
}

// "days" from day names (any case, several per value) or a number.
int read_days(const std::vector<std::string>& values, bool* ok) {
    int mask = 0;
    *ok = true;
    for (const auto& v : values) {
        if (all_digits(v.c_str(), v.size()) && v.size() < 4) {
            mask |= std::atoi(v.c_str()) & 127;
            continue;
        }
        bool any = false;
        for (int d = 0; d < 7; ++d)
            if (strcasestr(v.c_str(), kDayNames[d])) {
                mask |= 1 << d;
                any = true;
            }
        if (!any) *ok = false;
    }
    return mask;
}

void set_member_text(QxSet* obj, const char* attr, const std::string& text) { qxobj_set_str(obj, attr, text.c_str()); }

void apply(QxSet* user, QxSet* userc, const MapRow& row, const qxldap_attr& a, int ad) {
    QxSet* target = row.userc ? userc : user;
    if (!target || a.values.empty()) return;
    if (a.values.size() == 1 && strcasecmp(a.values[0].c_str(), "no value") == 0) {
        qxobj_remove_member(target, row.attr);
        return;
    }
    const bool multi = row.conv == kMultiList || row.conv == kObjList || row.conv == kDays || row.conv == kType;
    if (!multi && a.values.size() > 1) qx_debug_log(0, 0, "qxldap> More than one value for %s.", a.name.c_str());
    const std::string& v = a.values[0];
    switch (row.conv) {
    case kText:
        if (std::strcmp(row.attr, "isakmp.shared.secret") == 0 && v.empty()) {
            qx_debug_log(0, 0, "qxldap> empty value for %s.", row.attr);
            return;
        }
        if (std::strcmp(row.attr, "isakmp.encryption") == 0) {
            bool known = false;
            for (const char* e : kEncryptions) known = known || strcasecmp(e, v.c_str()) == 0;
            if (!known) {
                qx_debug_log(0, 0, "qxldap> unknown value %.64s for %s.", v.c_str(), row.attr);
                return;
            }
        }
        set_member_text(target, row.attr, v);
        return;
    case kMultiList:
    case kObjList:
        if (QxSet* list = value_list(row.attr, a.values)) {
            if (qxobj_set_member(target, row.attr, list) < 0) qxset_free(list);
        }
        return;
    case kDays: {
        bool ok = false;
        int mask = read_days(a.values, &ok);
        if (!ok) qx_debug_log(0, 0, "qxldap> unreadable %s.", row.ldap);
        qxobj_set_int(target, row.attr, mask);
        return;
    }
    case kMethod:
        for (const char* m : kMethods)
            if (strcasecmp(m, v.c_str()) == 0) {
                set_member_text(target, row.attr, strcasecmp(m, "IM9 Password") == 0 ? "Internal Password" : m);
                return;
            }
        qx_debug_log(0, 0, "qxldap> unknown auth method %.64s.", v.c_str());
        return;
    case kExpiry:
        set_member_text(target, row.attr, qxldap_expiration_to_date(v.c_str()));
        return;
    case kAdTime:
        if (ad) set_member_text(target, row.attr, qxldap_ad_time_to_date(v.c_str()));
        return;
    case kType:
        for (const auto& value : a.values)
            for (const auto& c : kClasses)
                if (strcasecmp(c.cls, value.c_str()) == 0) {
                    set_member_text(target, row.attr, c.type);
                    return;
                }
        return;
    }
}

}  // namespace

std::string qxldap_expiration_to_date(const char* value) {
    const char* bad = "01-Jan-1971";
    if (!value || std::strlen(value) != 8 || !all_digits(value, 8)) return bad;
    int year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
    int month = (value[4] - '0') * 10 + (value[5] - '0');
    int day = (value[6] - '0') * 10 + (value[7] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1900) return bad;
    return format_date(day, month - 1, year, false);
}

std::string qxldap_ad_time_to_date(const char* value) {
    // 100-ns units between 1601-01-01 and 1970-01-01.
    constexpr unsigned long long kEpochOffset = 116444736000000000ULL;
    if (value && std::strncmp(value, "922337", 6) == 0) return "01-Jan-2041";
    const size_t n = value ? std::strlen(value) : 0;
    // Anything before the epoch (0 means "must change") reads as long ago.
    if (n < 18 || n > 19 || !all_digits(value, n)) return "01-Jan-1971";
    const unsigned long long units = std::strtoull(value, nullptr, 10);
    if (units <= kEpochOffset) return "01-Jan-1971";
    const time_t seconds = static_cast<time_t>((units - kEpochOffset) / 10000000ULL);
    tm local{};
    if (!localtime_r(&seconds, &local)) return "01-Jan-1971";
    return format_date(local.tm_mday, local.tm_mon, local.tm_year + 1900, true);
}

QxSet* qxldap_entry_to_user(const char* dn, const std::vector<qxldap_attr>& attributes, int ad) {
    if (!dn || !*dn) return nullptr;
    QxSet* user = qxset_new(dn);
    QxSet* userc = qxset_new("userc");
    if (!user || !userc) {
        qx_error_log(0, 0, "qxldap> get failed to allocate.");
        qxset_free(user);
        qxset_free(userc);
        return nullptr;
    }
    for (const auto& a : attributes)
        for (const auto& row : kMap)
            if (strcasecmp(row.ldap, a.name.c_str()) == 0) apply(user, userc, row, a, ad);
    if (ad)
        for (const auto& a : attributes)
            if (strcasecmp(a.name.c_str(), "sAMaccountName") == 0 && !a.values.empty())
                qxobj_set_str(user, "name", a.values[0].c_str());
    if (qxset_member_count(userc) > 0) {
        if (qxobj_set_member(user, "userc", userc) < 0) qxset_free(userc);
    } else {
        qxset_free(userc);
    }
    // No uid, no name: the fetch refuses such a user rather than naming it
    // by its DN.
    qxobj_set_str(user, "_dn", dn);
    return user;
}

namespace {
bool has(QxSet* obj, const char* attr) { return obj && qxobj_find_or_add(obj, attr, 0) != nullptr; }
}  // namespace

void qxldap_apply_defaults(QxSet* user) {
    struct Default {
        const char* attr;
        const char* value;
        bool userc;
    };
    static const Default kDefaults[] = {
        {"fromhour", "00:00", false},       {"tohour", "23:59", false},     {"SKEY_method", "MD4", false},
        {"_GroupsFromTemplate", "FALSE", false}, {"accept_track", "none", true}, {"expire", "None", true},
    };
    QxSet* userc = qxobj_find_or_add(user, "userc", 1);
    for (const auto& d : kDefaults) {
        QxSet* target = d.userc ? userc : user;
        if (target && !has(target, d.attr)) qxobj_set_str(target, d.attr, d.value);
    }
    if (!has(user, "days")) qxobj_set_int(user, "days", 127);
    for (const char* list : {"destinations", "sources"})
        if (!has(user, list)) {
            if (QxSet* any = value_list(list, {"Any"})) {
                if (qxobj_set_member(user, list, any) < 0) qxset_free(any);
            }
        }
    if (!has(user, "type")) qxobj_set_str(user, "type", "user");
    if (!has(user, "class")) qxobj_set_str(user, "class", "SDBM");
}

void qxldap_apply_template(QxSet* user, const QxSet* tmpl) {
    if (!user || !tmpl) return;
    const int n = qxset_member_count(tmpl);
    for (int i = 0; i < n; ++i) {
        const char* name = qxobj_name_at(tmpl, i);
        if (!name || !*name || name[0] == '_' || std::strcmp(name, "name") == 0 || std::strcmp(name, "type") == 0)
            continue;
        if (qxobj_find_or_add(user, name, 0)) continue;
        QxSet* copy = qxobj_copy(qxobj_member_at(tmpl, i));
        if (copy && qxobj_set_member(user, name, copy) < 0) qxset_free(copy);
    }
}
