// The authentication key databases and what is built on them: the local
// DH key, each peer's control security key (the DH shared secret of the
// local key and the peer's), the initialisation passwords, the naming of
// peers, the init and key-sync messages and the "ssl" method's statuses.
//
// The databases are object-set files in "database" (or
// "$AUTHKEYS_DIR/database"), loaded on first use and kept until
// qxauth_forget_keys. Their secret attributes are stored scrambled under
// the file's own "pcode": that hides them from a casual look only.
#pragma once

#include <cstddef>
#include <cstdint>

class QxSet;
struct QxPeer;
struct qxasync_conn;

enum : int {
    QXAUTH_DB_QXA1 = 0,   // "authkeys.C"
    QXAUTH_DB_KELDA = 1,  // "kelda_authkeys.C": command number 50
    QXAUTH_DB_SSL = 2,    // "sslauthkeys.C"
    QXAUTH_DB_SESS = 3,   // "sslsess.C"
};
constexpr int kQxauthKeyMax = 128;
constexpr int kQxauthPasswordMax = 19;
constexpr int kQxauthPubMax = 512;

// The folder of the databases (per-thread buffer).
const char* qxauth_db_dir();
// The database set (the cache's), or null when it cannot be loaded.
QxSet* get_authkeys(int index);
// Writes the database back (scrambled, through a temporary file): 0, or -1
// with the old file in place.
int qxauth_update_db(int index);
// Frees the cached databases; the next use loads them again.
void qxauth_forget_keys();

// The peer's name in the database (a thread buffer), or null when neither
// its hardware-address name nor any of its addresses has an entry.
const char* qxauth_peer_name(int index, const QxPeer* peer);
// The six bytes of the peer's hardware-address name (zeros without one),
// formatted "%02X:..." into out (18 bytes).
void qxauth_peer_mac_name(const QxPeer* peer, char out[18]);
// "MINE__"."myname", else this host's address dotted.
const char* qxauth_myname();

// The local DH key object (the database's), generated and saved when
// missing; null on failure.
QxSet* qxauth_my_key(int index);
int qxauth_peer_has_key(int index, const char* name);
// The control security key into buf: its length, or -1.
int qxauth_peer_key(int index, const char* name, uint8_t* buf, int room);
int qxauth_in_step(int index, const char* name);
// The initialisation password (the peer's, else "MINE__"'s) into buf
// (kQxauthPasswordMax + 1 bytes, zero-terminated): its length, or -1.
int qxauth_password(int index, const char* name, char* buf);

// Installs the key a peer's "init" or key-sync message carries, checked
// under secret (the password, or the old key): 0, or -1 with nothing
// changed.
int receive_newkey(int index, const QxSet* msg, const uint8_t* secret, size_t slen, const char* peer,
                   const char* prefix);
// The init message for the peer, signed with the password; null when the
// local key or the password is missing.
QxSet* make_init_message(int index, const char* peer);
// The peer's init message checked with the password and its key installed.
int receive_init_message(int index, const QxSet* msg, const char* peer);
// The key-sync request signed with the peer's current key; null without one.
QxSet* qxauth_keysync_request(int index, const char* peer);

// "ssl": -1 no entry, 1 no "dhpubkey", 0 in step, 2 not in step.
int qxauth_ssl_status(const char* peer);
// The local key's public value, big-endian, into out: its length, or -1.
int qxauth_my_public(int index, uint8_t* out, size_t room);
// Stores the peer's public value as its "dhpubkey" in step with the local
// key and saves the database: 0 or -1.
int qxauth_store_dhpubkey(const char* peer, const uint8_t* pub, size_t len);
// 1 when the stored "dhpubkey" is exactly these bytes.
int qxauth_dhpubkey_is(const char* peer, const uint8_t* pub, size_t len);
// The DH shared secret of the local "ssl" key and the peer's stored
// "dhpubkey" into out: its length, or -1.
int qxauth_ssl_shared(const char* peer, uint8_t* out, size_t room);

// Sends the set as a counted item (the length 0 alone for none): 0 or -1.
int qxauth_send_set(qxasync_conn* conn, const QxSet* set);
