// Directory users: account units (LDAP directories) searched for users,
// their groups and templates, passwords checked and changed there, and
// revocation lists searched for the CRL cache. Everything runs on the event
// loop: each operation takes a callback and returns at once.
//
// A user's entry becomes a user object of the engine through the attribute
// map; the object carries "_dn" (the entry's DN) and "_au" (its account
// unit). Mode 0 units compare the typed password with the object's
// "internal_password", which is taken from the entry's "userPassword" (the
// attribute a password change writes); a "{CRYPT}" value is a crypt hash.
#pragma once

#include <string>
#include <vector>

#include "qxauth/qxdb.h"

class QxSet;
struct au_session;

// ---- Loading ----

// Fills the account-unit and group tables, the limits and the cache
// settings from conf (copied; the caller keeps conf). Members of conf:
//   units   one set per account unit, named by it:
//           host ("host" or "host:port", blank-separated), port, ssl (1 to
//           use ssl_port with the fingerprint or DN of ssl_peer), bind_dn,
//           bind_password, base_dns (one set per base DN, named by it, with
//           "priority", lower first), group_base (the external-group base),
//           users (1: searched for users), crls (1: searched for CRLs), ad
//           (1: Active Directory), crl_kind (1 or 2), pwd_mode (0 or 1),
//           allow_change (1: an expired password may be changed), the
//           default scheme "default_auth" and "scheme_<n>" as the settings
//           accessors read them;
//   groups  the group table (one set per group, named by its DN, the
//           members unnamed);
//   limits  max_queries (0 none), timeout (seconds, -1 none), retries,
//           options, cache_size (0: no cache), cache_lifetime (seconds),
//           pwd_min_length, pwd_max_age (days), show_dn.
// Until unloaded, users the database lacks are fetched here and the
// revocation-list cache searches these units for lists named by a DN.
// 0, or -1 when conf is not usable (nothing loaded then).
int qxldap_load(const QxSet* conf);
// Drops every table, cached user and connection.
void qxldap_unload();

// ---- Users ----

// Fetches a user by name or DN (a name is a value of the filter, never a
// part of its syntax). cb gets the user object (the receiver's, count 0) or
// null, always from the event loop. 1 when finished or started, 1001 when
// put on the waiting list.
int qxldap_get_user(const char* name, qxdb_fetch_cb cb, void* data);
// The same with a filter of the caller's own, "(...)", joined with the user
// classes.
int qxldap_get_user_by_filter(const char* filter, qxdb_fetch_cb cb, void* data);
// 1 when the user object carries its account unit.
int qxldap_user_has_value(const QxSet* user);

// The typed password of the session checked for its directory user: *result
// becomes 1 (good), 0 (bad) or -1 (no answer), then cb runs. A session freed
// meanwhile gets no callback.
using qxldap_session_cb = void (*)(au_session* session);
void qxldap_check_password(au_session* session, qxldap_session_cb cb, int* result);
// Writes new_password as the session user's password: *result 0 done, 1
// system error, 2 LDAP error; then cb.
void qxldap_set_password(au_session* session, const char* new_password, qxldap_session_cb cb, int* result);

// ---- Groups and user counts ----

// Each searches only in the units for users whose base DN holds dn (the
// best priority first; an LDAP error is retried, a missing entry tries the
// next unit); dn is the search base, never part of a filter. cb gets the
// answer (the receiver's, count 0) or null, always from the event loop; 1.
// The group at dn: a set named by its DN with "type" "usrgroup" and its
// members' DNs unnamed, as in the loaded group table.
int qxldap_get_group(const char* dn, qxdb_fetch_cb cb, void* data);
// Every group at and below base_dn: a set "groups" of such groups.
int qxldap_get_groups(const char* base_dn, qxdb_fetch_cb cb, void* data);
// The "qx9person" entries at and below base_dn counted: a set "count" with
// "members".
int qxldap_count_users(const char* base_dn, qxdb_fetch_cb cb, void* data);

// ---- Revocation lists ----

// Answer of one account unit: one member per attribute (";binary" cut from
// its name) whose unnamed members are its values, binary ones as reversed
// hex text; null when the unit gave none. last is 1 on the final answer.
// Returning 0 stops the remaining searches ("Aborting searches").
using qxldap_crl_cb = int (*)(void* data, QxSet* answer, int last);
// Searches the CRL at base_dn for the attributes (null-ended), in the named
// units (null-ended) or, without names, those for CRLs whose base DN is a
// suffix of base_dn. -1 at once when there is no unit to search, else 0.
int qxldap_fetch_crl(const char* base_dn, const char** attributes, const char** units, qxldap_crl_cb cb, void* data);

// ---- Pieces with their own tests ----

// The text for a filter value: "*", "(", ")" and "\" escaped. False (out
// untouched) for a text with NUL or control characters.
bool qxldap_escape_value(const std::string& text, std::string* out);
// "pwdLastSet" (100-ns units since 1601) as the local date "dd-Mon-yyyy".
std::string qxldap_ad_time_to_date(const char* value);
// "qx9expiration-date" (yyyymmdd) as "d-Mon-yyyy"; "01-Jan-1971" when
// it does not read.
std::string qxldap_expiration_to_date(const char* value);
struct qxldap_attr {
    std::string name;
    std::vector<std::string> values;
};
// Turns one entry into a user object through the attribute map (new, count
// 0); null when the entry has no DN. Its "name" is the uid (AD:
// sAMaccountName) only; an entry without one gives a user with no name.
QxSet* qxldap_entry_to_user(const char* dn, const std::vector<qxldap_attr>& attributes, int ad);
// Missing members filled with their defaults ("type" "user", "class" "SDBM").
void qxldap_apply_defaults(QxSet* user);
// Every member of the template that the user lacks, copied in.
void qxldap_apply_template(QxSet* user, const QxSet* tmpl);
// 1 when the user's account unit lets an expired password be changed.
int qxldap_unit_allows_change(const QxSet* user);
// Two characters of "a-z0-9" from the process's random generator ("" when
// it cannot run).
std::string qxldap_new_salt();
