// The key files of the S/Key scheme: "qxuserauth.keys" beside the S/Key
// library's own file for users of the user database, and for directory
// users "qxldap.keys" of the database directory, brought up to date from the
// users' "SKEY_" members. Its shadow "qxldap_i.keys" holds the state last
// taken from the directory, so that a chain the gateway has moved down is
// only replaced when the directory holds a new one.
#pragma once

#include <string>

struct au_session;
struct skey_state;

std::string au_skey_user_path();
std::string au_skey_ldap_path();
std::string au_skey_shadow_path();
// The name of the user's record: blanks and tabs become '_'.
std::string au_skey_record_name(const std::string& user);
// Takes the directory user's "SKEY_seed", "SKEY_number", "SKEY_passwd" and
// "SKEY_gateway" into the key file when they differ from the shadow. 0 (also
// when the user has none of them), -1 for members that are damaged or
// files that cannot be written.
int au_skey_get_user(au_session* session);

// Puts a new chain into the user's record the state has open: 0 written; -3
// for a length outside 1..9999; -2 when the chain's last password is neither
// six words nor 16 hex digits, or the line cannot be written.
int skey_write_new_chain(skey_state* st, const std::string& user, int length, const char* last);
