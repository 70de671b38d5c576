// Keys kept in objects: the names by which network objects refer to their
// keys, the key records ("keyh" sets) of the user database that hold them,
// and the scrambling of their secret parts.
//
// The scrambling is keyed by the user database's own identifier, which lies
// in the same file: it keeps secrets from a casual look, it does not
// protect them from whoever can read the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

class QxSet;

// "%s%skey" names in a per-thread buffer that the next call overwrites.
// netobj_keyname: the scheme, then "" / "sign" / "shared" for type 0 / 1 / 2.
// dbase_keyname: "dh" / "rsa" / "s", then the scheme ("qx" as ""). Type 1
// with a scheme beginning with "skip" (any case) names "skip". Another type
// is reported on standard output and taken as 0.
const char* netobj_keyname(const char* scheme, int type);
const char* dbase_keyname(const char* scheme, int type);
// "0x" and the text without a leading "0x" and leading zeros, in a
// per-thread buffer.
const char* objkey_spi_text(const char* text);

// Turns length bytes in place under the 6-byte value: direction 0
// scrambles, 1 unscrambles. The last chain byte. The tables follow the
// value and are kept per thread.
int secret_scramble(const uint8_t value[6], uint8_t* buffer, size_t length, int direction);
// The same under the calling thread's user-database identifier: -1 when
// that database is not open.
int secret_scramble_db(uint8_t* buffer, size_t length, int direction);

// Scrambles (direction 0) or unscrambles (1) the secret parts of a key
// object for its entry type: "manual" keys' "cryptkey", "authkey" and
// "seed", "sisakmpkey"'s "value", and every type's "private" "value" and
// "pkcs8", each whole. 0 when "pkcs8" was turned, else -1; -1 with the
// object unchanged when the user database is not open or a secret is not
// hex.
int objkey_scramble_key(QxSet* key, int direction, const char* entry_type);

// 1 when the object is the local key manager (type or name "MySign").
int objkey_is_local_signer(const QxSet* obj);

// The entry of a record for an owner (a cluster member stands for its
// cluster), of that entry type when one is given; null when none.
QxSet* objkey_keyh_entry(const QxSet* record, const char* entry_type, const QxSet* owner);
// A copy of the entry's key with its secrets unscrambled (the caller's), or
// null. For "manual" the record's first unnamed member is the entry.
QxSet* objkey_find_key(const char* record_name, const char* entry_type, const QxSet* owner);
// The same key without the copy: the kept turned key itself, with a
// reference taken for the caller (drop it with QxSet_unref), never to be
// changed, and kept on the calling thread (sets are counted without
// atomics). It outlives a change of the records; a later lookup then finds
// the new key.
const QxSet* objkey_find_key_view(const char* record_name, const char* entry_type, const QxSet* owner);
// Adds the owner's entry with a scrambled copy of key to the record (made
// when missing) and stores it: the store's result (0 or -1). 10 when the
// owner's entry of that type already holds this very key. An entry holding
// another key under the same record name takes the new key, its signature
// dropped.
int objkey_keyh_store(const char* record_name, const char* entry_type, const QxSet* owner, const QxSet* key);
// Removes the owner's entry; the record is stored while entries remain and
// deleted with its last one. 0 when nothing was found, else the store's or
// delete's result.
int objkey_keyh_remove(const char* record_name, const char* entry_type, const QxSet* owner);

class RsaKey;
class QxSharedKey;

// 1 when the descriptor describes the object: a host object by its address
// (or, with use_interfaces, an interface's), a network by address and mask,
// a domain by name; else 0.
int match_objdesc(const QxSet* obj, const QxSet* desc, int use_interfaces);
// The name of a key object: kind 1 the RSA key's hash, kind 0 the DH key's;
// null when the key cannot be made or its "date" is missing or 0. A
// per-thread buffer.
const char* objkey_key_hash(const QxSet* key, int kind);

// The key a CA's signed reply hands out for the object (a copy, the
// caller's), or null with the status of objkey_ca_reply_status: -1 bad or
// missing signature, -2 wrong format, -3 older than min_date, -4 a key of
// the wrong format. The reply is checked under ca_key; without one it is
// taken only when a ca_name is given, with a warning in the log, since a
// reply nobody checked and nobody was told of would vouch for anything.
QxSet* objkey_check_ca_reply(const QxSet* obj, long min_date, RsaKey* ca_key, const char* ca_name,
                             const QxSet* reply, int kind);
// The status of the calling thread's latest objkey_check_ca_reply, 0 after
// a success.
int objkey_ca_reply_status();

// The texts of netobj_keyname (scheme, 0) and (scheme, 1) on the object (its
// cluster object for a cluster member); null when missing or empty.
const char* objkey_key_attr(const QxSet* obj, const char* scheme);
const char* objkey_key_attr_type1(const QxSet* obj, const char* scheme);
// "keymanager" for "qx", else the scheme followed by "keymanager".
const char* objkey_keymanager_name(const char* scheme);
// The local key manager: the objects database's "LOCALSIGN", made (type
// "MySign", named by the host) when missing; null without a database.
QxSet* objkey_local_signer();
// The CA that vouches for the object's keys, or null.
QxSet* objkey_get_ca(const QxSet* obj, const char* scheme);
// The object's RSA signing key (the caller's, rsakey_delete), or null.
RsaKey* objkey_rsakey(const QxSet* obj, const char* scheme);
// Stores a DH key / a signing key for the object and names it in the
// object's key attribute: 0, or -1 with the attribute unchanged. A signing
// key that had a private part is kept on the object's sign-expired list,
// which holds the two newest.
int objkey_store_dh_key(QxSet* obj, const QxSet* key, const char* scheme);
int objkey_store_sign_key(QxSet* obj, const QxSet* key, const char* scheme);
// Stores the key (a signing key with sign set) and writes the objects
// database: to "objects.C" of the "database" folder with save set, else
// through the objects writer. 0 or -1. The debug line names the key by
// its hash, never its contents.
int objkey_store_key(const QxSet* key, const char* scheme, QxSet* obj, int sign, int save);
// Applies "key-updates" of the "tmp" folder: each {object, signedkey} whose
// signature checks under the object's CA stores its key; the others are
// logged and left out. The file is taken away before anything is applied,
// so no update is applied twice. With write set the objects database is
// written after. Installed as the objects writer's key-updates service.
void key_updates_to_ui(int write);

// The encryption domain group of a gateway (type "group": the object itself
// for gateways and hosts, then its domain), or null. The cache's set,
// valid until the objects databases change: every cache here is dropped
// when they do, so a new topology is seen at once.
QxSet* objkey_gw_encdomain(const QxSet* obj);
// The gateways and hosts that serve the address (network order) for the
// scheme ("QXZ", "MANUAL", "SKIP512", "SKIP", "ISAKMP", any case): a set
// with its count raised (drop it with QxSet_unref), or null when none.
QxSet* objkey_scheme_gateways(uint32_t address, const char* scheme, int destination);
// 1 when the set is null or has no unnamed member, when its first unnamed
// member has no "type", or when it has just one, of type "gateway".
int objkey_is_single_gateway(const QxSet* set);

// Lookups of an object's keys (copies the caller frees, or null).
QxSet* objkey_key_object(const QxSet* obj, const char* scheme);
// The same as a shared view (objkey_find_key_view), or null.
const QxSet* objkey_key_view(const QxSet* obj, const char* scheme);
QxSet* objkey_sign_key_object(const QxSet* obj, const char* scheme);
QxSet* objkey_manual_key(const char* spi);
// A malloc'd copy of the DH key's "date" text, or null.
char* objkey_key_date(const QxSet* obj, const char* scheme);
int objkey_has_private(const QxSet* obj, const char* scheme);
int objkey_sign_has_private(const QxSet* obj, const char* scheme);
// 6 malloc'd bytes from the first 12 hex digits of the key attribute, or null.
uint8_t* objkey_hex6_attr(const QxSet* obj, const char* scheme);
// "local CA" for the local key manager, else the object's name.
const char* objkey_ca_name(const QxSet* obj);
// The object's descriptor (the caller's), with addresses or without; null
// for types that have none.
QxSet* objkey_netobj_desc_full(const QxSet* obj);
QxSet* objkey_netobj_desc(const QxSet* obj);
// The signed key of the object's DH key entry (the caller's), or null when
// the entry carries no signature.
QxSet* objkey_signed_key(const QxSet* obj, const char* scheme);
// The local key manager's private key when it is the object's CA (the
// caller's, rsakey_delete), else null.
RsaKey* objkey_local_sign_key(const QxSet* obj, const char* scheme);
// Signs the object's DH key entry with signer (its descriptor and the
// signer's hash recorded beside it) and stores the record, or writes it to
// out when given: 0 when stored or already up to date, -1 on failure.
int update_siganture(const QxSet* obj, const char* scheme, RsaKey* signer, FILE* out);

// The shared key of two objects' DH keys for the scheme (size as
// get_shared_key takes it); for SKIP schemes both keys must be valid, the
// reason of a refusal going to *reason. Null on failure.
std::shared_ptr<const QxSharedKey> objkey_shared_key(const QxSet* a, const QxSet* b, const char* scheme,
                                                           int* size, const char** reason);
// Drops one count of a referenced set, freeing it at the last.
void objref_release(QxSet* set);
