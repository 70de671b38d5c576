// The small operations around keys: the cipher, key method and MAC method of
// a session key from a key object's lists and an encrypt action, the
// shared-secret signature of the session-key exchange, pairing of offered and
// chosen attributes, key dates and SKIP validity, security-association
// lifetime limits, and the key debug line.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"

class QxSet;

// The rule's action of type "Encrypt" (the rule itself when it is one), or
// null.
const QxSet* qxkey_encrypt_action(const QxSet* rule);

int qxkey_scheme_has_keydata(const char* scheme, const QxSet* action);
// From the key object's "cypher-method", "key-method" and "md-method" and
// the action's "datam", "keym", "mdm" (null action: nothing wanted). 0, or
// -1 when one has no choice.
int qxkey_get_methods(const QxSet* key, int* cipher, int* key_method, int* md_method, const QxSet* action);
// Writes the three lists of what the action names: 1 when every method it
// names is known, else 0.
int qxkey_set_methods(QxSet* key, const QxSet* action);
// The same with lists shared by every caller of the same methods, for a
// set that nobody changes below them (a request sent as it was made).
int qxkey_set_shared_methods(QxSet* key, const QxSet* action);
int qxkey_choose_method(const QxSet* list, const char* wanted);  // scheme row or -1
int qxkey_choose_md(const QxSet* list, const char* wanted);      // MD method or -1
QxSet* qxkey_method_list(const char* name);

// MD5 over the object's text without "signature", with "signature-password"
// and "signature-key" (the 6-byte QXZ1 shared key of a and b) added: 16
// bytes in a per-thread buffer, or null.
const uint8_t* qxkey_sign(const QxSet* a, const QxSet* b, const char* password, const QxSet* obj);
QxSet* qxkey_sign_set(const QxSet* a, const QxSet* b, const char* password, const QxSet* obj);  // {"md5": hex}
int qxkey_checksign(const QxSet* a, const QxSet* b, const char* password, const QxSet* obj, const QxSet* sig);

QxSet* key_get_sync(const QxSet* attrs);
QxSet* key_attr_pair(QxSet* a, QxSet* b, const char* attr);
QxSet* key_attr_both(const QxSet* a, const QxSet* b, const char* attr);

// "date" = now; for a scheme beginning with "skip" also "after_date" = now
// plus five 365-day years.
inline constexpr int64_t QX_SKIP_KEY_LIFETIME = 157680000;
void key_after_date(QxSet* key, const char* scheme);
unsigned long key_get_date(const QxSet* key);
unsigned long key_get_after_date(const QxSet* key);
// 1 valid, 0 not (reason, when given, gets the text).
int skip_key_valid(const QxSet* key, const char** reason);
// The clock of the dates (tests); null: the system clock.
void key_set_clock(int64_t (*now)());

int isakmp_sa_lifetime_min();
int ipsec_kb_lifetime_min();
int isakmp_sa_lifetime_check(long seconds);
int ipsec_sa_kb_lifetime_check(long kilobytes);

// One line on standard error about the key record, methods and lengths
// only, when debugging is on.
void key_debug(const session_key* key, const char* label);
