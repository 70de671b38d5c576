// Remote authentication, Windows groups and the settings of the directory
// users: module-wide state the engine and its schemes read.
#pragma once

#include "platform/win/handle.h"

class QxSet;

// Remote authentication: a user in the group named by the property
// "remote_auth_group" is served by RADIUS against "remote_auth_server".
// Both are read again at every rule reload; before the first, both are
// empty and nobody is converted.
void rau_reload();
// Reads the property into the slot (its old value released first); the
// slot stays empty for an absent or empty property.
void rau_read_prop(const char* property, char** slot);
int is_in_remote_auth_group(const QxSet* user_obj);
void rau_convert(QxSet* user_obj);
// The two settings as read (null when empty), for the engine's log.
const char* rau_group();
const char* rau_server();

// Adds to the groups set every group of the token that the user database
// holds, once each. Only groups of the token user's own domain or of this
// host count, so a same-named group elsewhere grants nothing. 1, or 0 when
// the token's groups cannot be read (nothing added then).
int AddUserGroups(QxSet* groups, HANDLE token);

// Settings of the directory users: fixed defaults until account units are
// loaded.
struct qxldap_settings {
    int min_length = 0;
    int limits[4] = {0, 0, 0, 0};
    int cache_capacity = 0;
    int cache_lifetime = 0;
    int timeout = -1;
    int options = -1;
    int show_dn = 1;
    int pwd_max_age = 30;
    int max_queries = 0;
    int retries = 2;
};
// Replaces the settings (the loader's); null restores the defaults.
void qxldap_set_settings(const qxldap_settings* settings);
const qxldap_settings& qxldap_get_settings();
void qxldap_pwd_policy(int* min_length, int limits[4]);
int qxldap_cache_capacity();
int qxldap_cache_lifetime();
int qxldap_timeout();
int qxldap_options();
int qxldap_show_dn();
int qxldap_pwd_max_age();

// The account-unit and group tables of the directory users; empty until
// account units are loaded.
QxSet* qxldap_au_default_scheme(const char* unit);
QxSet* qxldap_au_default_server(const char* unit);
int qxldap_au_scheme_allowed(const char* unit, int scheme);
void qxldap_add_group_members(QxSet* result, char* group_dn);
// Installs the tables (borrowed; null for none): units holds one object per
// account unit, named by it, with "default_auth" (a set named by the
// scheme, its "server" the server's name) and "scheme_<n>" (non-zero: scheme
// n allowed); groups holds one object per group, named by its normalised DN,
// whose unnamed members are the group's members.
void qxldap_set_tables(QxSet* units, QxSet* groups);
