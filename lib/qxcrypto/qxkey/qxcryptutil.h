// Small utilities beside the key store: CA object attributes, the 64-bit
// counters of IKE cookies, the decryption routines of the PKCS#12
// password-based ciphers and the CRL fetch's size limit.
#pragma once

#include <cstdint>

class QxSet;

// "ca_type" ignoring case: "entrust" 1, "HalyxCM" 2, "internal" 3, "other" 4,
// anything else or missing 0.
int ca_type_of(const QxSet* ca);
// 0 when "use_cms_validation" is "0" or "false" in any case; else 1, also
// for no object or no attribute.
int ca_use_cms_validation(const QxSet* ca);

// 64-bit counters: two 32-bit words, the low word first. The network form
// is the two words each in network byte order, the low word first.
void u64_from_u32(uint32_t value, uint32_t counter[2]);
void u64_set(const uint32_t source[2], uint32_t destination[2]);
void u64_copy(const void* source, void* destination);
int u64_equal(const void* a, const void* b);
// 1 when a > b as unsigned 64-bit numbers.
int u64_greater(const uint32_t a[2], const uint32_t b[2]);
void u64_ntoh(const void* network, uint32_t counter[2]);
// Adds one with carry; all ones wraps to 0.
void u64_increment(uint32_t counter[2]);
void u64_clear(uint32_t counter[2]);

// PKCS#12 decryption in place (direction 1; 0 would encrypt): the plaintext
// length, or -1 for an empty or misaligned input, a missing cipher row, or
// padding that is not 1 to 8 bytes each holding the count. The key and IV
// buffers are left as they are. RC4 takes any length and removes nothing.
int qxPKCS12rc2(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv, int direction);
int qxPKCS12_3k3DES(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv,
                    int direction);
// Two-key triple DES: the third key is the first.
int qxPKCS12_2k3DES(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv,
                    int direction);
int qxPKCS12rc4(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv, int direction);

// The CRL fetch's limit: 0 reads it, -1 sets the largest int, a positive
// value sets it, other negative values read it. 4096 at start. It is the
// URL fetcher's own limit (qxauth/crl_fetch), so both names hold one value.
int crl_fetch_timeout(int value);

// The CA objects of the calling thread's objects database (the set is the
// list's; made on first use and again whenever the databases change).
QxSet* ca_list_get();
// Drops the list; the next ca_list_get makes it again.
void ca_list_reset();
// The CA's certificate key object ("cacertsignkey", entry "rsacacertkey"),
// the caller's, or null.
QxSet* ca_cert_object(const QxSet* ca);
// The CA named by "isakmp"."allowed_ca" of the object (of its cluster for a
// member), or null.
QxSet* GetTrustedCAOfNetObj(const QxSet* obj);
// The CA of the list that the object's "ca" reference names; null for
// "#_Any", a short "refname" or no reference.
QxSet* keycert_refobj(const QxSet* obj);
// The sign-key object that owner's scheme attribute names, owned by object
// (the caller's); null for a cluster member.
QxSet* get_cert_signkey(const QxSet* object, const QxSet* owner, const char* scheme);
// The certificate keys ("pki") of the owner or its cluster for the CA
// reference object; the caller's, or null.
QxSet* keycert_of_cluster(const QxSet* owner, const QxSet* obj);
// Turns the "userc" object's "isakmp.shared.secret" of the set (the object
// made when missing): direction 0 from text to scrambled hex, 1 back. 0, or
// -1 when the user database is not open or the hex is bad.
int userc_shared_secret_convert(QxSet* database, int direction);
