#include "lib/qxcrypto/auth/qxauthdb.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxcrypto/auth/qxauthaddr.h"
#include "lib/qxcrypto/auth/qxauthmsg.h"
#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsetbin.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsvc.h"

namespace {

constexpr const char* kFiles[4] = {"authkeys.C", "kelda_authkeys.C", "sslauthkeys.C", "sslsess.C"};
constexpr const char* kMine = "MINE__";
constexpr int kPcodeBytes = 6;
// Bits of a generated local key's private value.
constexpr int kMyKeyBits = 256;

std::recursive_mutex g_mu;
QxSet* g_db[4] = {};

bool valid_index(int index) { return index >= 0 && index < 4; }

// Turns every secret attribute below the top level; the values are hex.
bool scramble_tree(QxSet* set, const uint8_t pcode[kPcodeBytes], int direction, int depth) {
    static const char* const kSecret[] = {"value", "password", "key", "pkcs8"};
    bool ok = true;
    for (int i = 0; QxSet* m = qxobj_member_at(set, i); i++) {
        const char* name = qxobj_name_at(set, i);
        bool secret = false;
        for (const char* s : kSecret) secret = secret || std::strcmp(name, s) == 0;
        if (secret && depth > 0 && qxobj_has_no_members(m)) {
            const char* text = qxset_name(m);
            size_t n = std::strlen(text) / 2;
            if (n == 0) continue;
            std::vector<uint8_t> b(n);
            if (qxobj_get_hex(set, name, b.data(), static_cast<int>(n)) != static_cast<int>(n)) {
                ok = false;
                continue;
            }
            secret_scramble(pcode, b.data(), n, direction);
            ok = qxobj_set_hex(set, name, b.data(), static_cast<int>(n)) == 0 && ok;
            OPENSSL_cleanse(b.data(), b.size());
            continue;
        }
        ok = scramble_tree(m, pcode, direction, depth + 1) && ok;
    }
    return ok;
}

bool get_pcode(const QxSet* db, uint8_t pcode[kPcodeBytes]) {
    const char* t = qxobj_get_str(db, "pcode");
    return t && std::strlen(t) >= 2 * kPcodeBytes && qxobj_get_hex(db, "pcode", pcode, kPcodeBytes) == kPcodeBytes;
}

QxSet* mine(int index) { return qxobj_find_or_add(get_authkeys(index), kMine, 0); }

QxSet* entry(int index, const char* name) {
    if (!name || !*name || std::strcmp(name, kMine) == 0) return nullptr;
    return qxobj_find_or_add(get_authkeys(index), name, 0);
}

// The local key with its private part, as a key.
std::unique_ptr<DhKey> my_dhkey(int index) {
    QxSet* obj = qxauth_my_key(index);
    return std::unique_ptr<DhKey>(obj ? dhkey_from_object(obj) : nullptr);
}

// The hash text of a key object ("" for a bad one).
std::string key_hash(const QxSet* obj) {
    std::unique_ptr<DhKey> k(obj ? dhkey_from_object(obj) : nullptr);
    const char* h = k ? k->GetHash() : nullptr;
    return h && std::strcmp(h, "Error") != 0 ? h : "";
}

std::string my_hash(int index) {
    const char* h = qxobj_get_str(mine(index), "hash");
    return h ? h : "";
}

void report_new_key(int index, const char* peer) {
    bool svc = qxsvc_is_service();
    if (svc) qxsvc_report_status(0x41000002);
    qx_error_log(0, 0, "%s: Received new control security key from %s", index == QXAUTH_DB_KELDA ? "KELDA" : "QX",
                 peer);
    if (svc) qxsvc_report_end();
}

// The peer's entry replaced by fresh attributes; the database saved.
QxSet* new_entry(int index, const char* peer) {
    QxSet* db = get_authkeys(index);
    if (!db) return nullptr;
    QxSet* e = qxset_new("");
    if (!e || qxobj_set_member(db, peer, e) < 0) {
        qxset_free(e);
        return nullptr;
    }
    return e;
}

}  // namespace

const char* qxauth_db_dir() {
    static thread_local std::string dir;
    const char* base = std::getenv("AUTHKEYS_DIR");
    dir = base && *base ? std::string(base) + "/database" : "database";
    return dir.c_str();
}

QxSet* get_authkeys(int index) {
    if (!valid_index(index)) return nullptr;
    std::lock_guard<std::recursive_mutex> l(g_mu);
    if (g_db[index]) return g_db[index];
    std::string path = std::string(qxauth_db_dir()) + "/" + kFiles[index];
    QxSet* db = nullptr;
    if (access(path.c_str(), F_OK) != 0) {
        db = qxset_new("");  // a database not yet written starts empty
    } else {
        db = objfile_load(kFiles[index], qxauth_db_dir(), nullptr, 1);
        if (db && qxset_name(db)[0] == '\0' && qxset_member_count(db) == 0) {
            qx_error_log(0, 0, "Failed to open %s !!", path.c_str());
            qxset_free(db);
            return nullptr;
        }
    }
    if (!db) return nullptr;
    uint8_t pcode[kPcodeBytes];
    if (get_pcode(db, pcode) && !scramble_tree(db, pcode, 0, 0)) {
        qx_error_log(0, 0, "Failed to open %s !!", path.c_str());
        qxset_free(db);
        return nullptr;
    }
    QxSet_ref(db);
    g_db[index] = db;
    if (index == QXAUTH_DB_QXA1) {
        const char* name = qxobj_get_str(qxobj_find_or_add(db, kMine, 0), "myname");
        qxauth_set_myname(name);
        if (qx_verbose && name && *name) {
            std::vector<uint32_t> a = qxauth_my_addrs();
            qx_debug_log(0, 0, "get_authkeys: got myname %x", a.empty() ? 0u : ntohl(a.front()));
        }
    }
    return db;
}

int qxauth_update_db(int index) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* db = get_authkeys(index);
    if (!db) return -1;
    const char* file = kFiles[index];
    if (QxSet* m = qxobj_find_or_add(db, kMine, 0)) {
        std::string h = key_hash(qxobj_find_or_add(m, "", 0));
        if (!h.empty()) qxobj_set_str(m, "hash", h.c_str());
    }
    uint8_t pcode[kPcodeBytes];
    if (!get_pcode(db, pcode)) {
        if (qxrand_bytes(pcode, sizeof pcode) != 0 || qxobj_set_hex(db, "pcode", pcode, sizeof pcode) != 0) return -1;
    }
    QxSet* copy = qxobj_copy(db);
    bool ok = copy && scramble_tree(copy, pcode, 1, 0);
    std::string dir = qxauth_db_dir();
    std::string path = dir + "/" + file, tmp = path + ".tmp";
    if (ok) {
        mkdir(dir.c_str(), 0700);  // a first save makes the folder
        ok = qxobj_write_file(copy, file, dir.c_str(), nullptr) == 0;
        if (!ok) std::remove(tmp.c_str());
        ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    }
    qxset_free(copy);
    if (!ok) {
        std::remove(tmp.c_str());
        qx_error_log(0, 0, "Updating %s in database failed !!", file);
        return -1;
    }
    return 0;
}

void qxauth_forget_keys() {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    for (QxSet*& db : g_db) {
        if (db) QxSet_unref(db);
        db = nullptr;
    }
}

void qxauth_peer_mac_name(const QxPeer* peer, char out[18]) {
    uint8_t m[6] = {};
    if (peer) {
        for (size_t i = 0; i + 1 < peer->addrs.size(); i++) {
            uint8_t a[4], b[4];
            std::memcpy(a, &peer->addrs[i], 4);
            std::memcpy(b, &peer->addrs[i + 1], 4);
            if (a[0] == 255 && b[0] == 255) {
                uint8_t v[6] = {a[1], a[2], a[3], b[1], b[2], b[3]};
                std::memcpy(m, v, 6);
                break;
            }
            if (a[3] == 255 && b[3] == 255) {
                uint8_t v[6] = {a[2], a[1], a[0], b[2], b[1], b[0]};
                std::memcpy(m, v, 6);
                break;
            }
        }
    }
    std::snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

const char* qxauth_peer_name(int index, const QxPeer* peer) {
    static thread_local char name[32];
    if (!peer) return nullptr;
    std::lock_guard<std::recursive_mutex> l(g_mu);
    qxauth_peer_mac_name(peer, name);
    if (qx_verbose) qx_debug_log(0, 0, "Peer's MAC is: %s", name);
    char first[16] = "";
    if (!peer->addrs.empty()) qx_ipaddr_sprint(first, peer->addrs.front());
    if (entry(index, name)) {
        if (qx_verbose) qx_debug_log(0, 0, "qxa1 peer MAC (name) for %s is %s", first, name);
        return name;
    }
    for (uint32_t a : peer->addrs) {
        qx_ipaddr_sprint(name, a);
        if (entry(index, name)) {
            if (qx_verbose) qx_debug_log(0, 0, "qxa1 peername for %s is %s", first, name);
            return name;
        }
    }
    if (qx_verbose) qx_debug_log(0, 0, "No qxa1 record for peer %s", first);
    return nullptr;
}

const char* qxauth_myname() {
    static thread_local char name[64];
    std::lock_guard<std::recursive_mutex> l(g_mu);
    const char* m = qxobj_get_str(mine(QXAUTH_DB_QXA1), "myname");
    if (m && *m) {
        std::snprintf(name, sizeof name, "%s", m);
        return name;
    }
    std::vector<uint32_t> a = qxauth_my_addrs();
    qx_ipaddr_sprint(name, a.empty() ? 0 : a.front());
    return name;
}

QxSet* qxauth_my_key(int index) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* db = get_authkeys(index);
    if (!db) return nullptr;
    QxSet* m = qxobj_find_or_add(db, kMine, 0);
    if (QxSet* key = qxobj_find_or_add(m, "", 0)) return key;
    qx_error_log(0, 0, "qxa1_generate_mykey: generating a key");
    QxSet* key = dhkey_from_text(index == QXAUTH_DB_SSL ? "skip1024" : "", kMyKeyBits, nullptr);
    if (!key) {
        qx_error_log(0, 0, "qxa1_generate_mykey: public key creation failed");
        return nullptr;
    }
    QxSet* fresh = qxset_new("");
    const char* name = qxobj_get_str(m, "myname");
    const char* pass = qxobj_get_str(m, "password");
    if (!fresh || (name && qxobj_set_str(fresh, "myname", name) != 0) ||
        (pass && qxobj_set_str(fresh, "password", pass) != 0) || qxobj_set_member(fresh, "", key) < 0) {
        qxset_free(key);
        qxset_free(fresh);
        return nullptr;
    }
    std::string h = key_hash(key);
    if (!h.empty()) qxobj_set_str(fresh, "hash", h.c_str());
    if (qxobj_set_member(db, kMine, fresh) < 0) {
        qxset_free(fresh);
        return nullptr;
    }
    qx_error_log(0, 0, "qxa1_genrate_mykey: key generation success");
    qxauth_update_db(index);
    return qxobj_find_or_add(fresh, "", 0);
}

int qxauth_peer_has_key(int index, const char* name) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    const char* k = qxobj_get_str(entry(index, name), "key");
    return k && *k ? 1 : 0;
}

int qxauth_peer_key(int index, const char* name, uint8_t* buf, int room) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    if (!buf || room <= 0) return -1;
    const char* k = qxobj_get_str(entry(index, name), "key");
    if (!k || std::strlen(k) > 2 * static_cast<size_t>(std::min(room, kQxauthKeyMax))) return -1;
    return qxobj_get_hex(entry(index, name), "key", buf, std::min(room, kQxauthKeyMax));
}

int qxauth_in_step(int index, const char* name) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    const char* h = qxobj_get_str(entry(index, name), "hash");
    std::string m = my_hash(index);
    return h && !m.empty() && m == h ? 1 : 0;
}

int qxauth_password(int index, const char* name, char* buf) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* e = entry(index, name);
    const QxSet* from = e ? e : mine(index);
    const char* t = qxobj_get_str(from, "password");
    if (!t || !*t || std::strlen(t) > 2 * kQxauthPasswordMax) return -1;
    int n = qxobj_get_hex(from, "password", reinterpret_cast<uint8_t*>(buf), kQxauthPasswordMax);
    if (n <= 0) return -1;
    buf[n] = '\0';
    return static_cast<int>(std::strlen(buf));
}

int receive_newkey(int index, const QxSet* msg, const uint8_t* secret, size_t slen, const char* peer,
                   const char* prefix) {
    if (!msg || !peer || !qxa1_has_prefix(msg, prefix)) return -1;
    if (!qxa1_check_sign(msg, secret, slen)) {
        qx_error_log(0, 0, "Failed to install %s's control security key: bad signature", peer);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> l(g_mu);
    std::unique_ptr<DhKey> me = my_dhkey(index);
    QxSet* theirs_obj = qxobj_find_or_add(const_cast<QxSet*>(msg), "mykey", 0);
    std::unique_ptr<DhKey> theirs(theirs_obj ? dhkey_from_object(theirs_obj) : nullptr);
    uint8_t key[kQxauthKeyMax];
    int n = me && theirs ? DhKey_genkey(me.get(), theirs.get(), key, sizeof key) : -1;
    std::string hash = my_hash(index);
    QxSet* e = n > 0 && !hash.empty() ? new_entry(index, peer) : nullptr;
    bool ok = e && qxobj_set_hex(e, "key", key, n) == 0 && qxobj_set_str(e, "hash", hash.c_str()) == 0 &&
              qxauth_update_db(index) == 0;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        qx_error_log(0, 0, "Failed to update %s's control security key", peer);
        return -1;
    }
    report_new_key(index, peer);
    return 0;
}

namespace {

// {"mykey": the local key without "private"} named name.
QxSet* key_message(int index, const char* name) {
    QxSet* key = qxauth_my_key(index);
    if (!key) return nullptr;
    QxSet* copy = qxobj_copy(key);
    QxSet* m = qxset_new(name);
    if (!copy || !m) {
        qxset_free(copy);
        qxset_free(m);
        return nullptr;
    }
    qxobj_remove_member(copy, "private");
    if (qxobj_set_member(m, "mykey", copy) < 0) {
        qxset_free(copy);
        qxset_free(m);
        return nullptr;
    }
    return m;
}

}  // namespace

QxSet* make_init_message(int index, const char* peer) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* m = key_message(index, "init");
    if (!m) {
        qx_error_log(0, 0, "Failed to locate my control security key");
        return nullptr;
    }
    char pass[kQxauthPasswordMax + 1];
    int plen = qxauth_password(index, peer, pass);
    if (plen < 0) {
        qx_error_log(0, 0, "Failed to locate %s's control security key", peer ? peer : "?");
        qxset_free(m);
        return nullptr;
    }
    const char* me = qxauth_myname();
    if (qx_verbose) qx_debug_log(0, 0, "make_init_message: myname = %s, hisname = %s", me, peer ? peer : "?");
    bool ok = qxobj_set_str(m, "myname", me) == 0 && qxa1_sign(m, reinterpret_cast<uint8_t*>(pass), plen);
    OPENSSL_cleanse(pass, sizeof pass);
    if (!ok) {
        qxset_free(m);
        return nullptr;
    }
    return m;
}

int receive_init_message(int index, const QxSet* msg, const char* peer) {
    char pass[kQxauthPasswordMax + 1];
    int plen = qxauth_password(index, peer, pass);
    if (plen < 0) {
        qx_error_log(0, 0, "Failed to locate %s's control security key", peer ? peer : "?");
        return -1;
    }
    if (qx_verbose) qx_debug_log(0, 0, "receive_init_message: me=%s peer=%s", qxauth_myname(), peer);
    int rc = receive_newkey(index, msg, reinterpret_cast<uint8_t*>(pass), plen, peer, "init");
    OPENSSL_cleanse(pass, sizeof pass);
    return rc;
}

QxSet* qxauth_keysync_request(int index, const char* peer) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    uint8_t key[kQxauthKeyMax];
    int n = qxauth_peer_key(index, peer, key, sizeof key);
    if (n <= 0) return nullptr;
    QxSet* m = key_message(index, "keysync-req");
    if (m && !qxa1_sign(m, key, n)) {
        qxset_free(m);
        m = nullptr;
    }
    OPENSSL_cleanse(key, sizeof key);
    return m;
}

int qxauth_ssl_status(const char* peer) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* e = entry(QXAUTH_DB_SSL, peer);
    if (!e) return -1;
    const char* pub = qxobj_get_str(e, "dhpubkey");
    if (!pub || !*pub) return 1;
    return qxauth_in_step(QXAUTH_DB_SSL, peer) ? 0 : 2;
}

int qxauth_my_public(int index, uint8_t* out, size_t room) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* key = qxauth_my_key(index);
    int n = key ? dhkey_make_payload(key, out, room) : -1;
    return n > 0 && static_cast<size_t>(n) <= 256 ? n : -1;
}

int qxauth_store_dhpubkey(const char* peer, const uint8_t* pub, size_t len) {
    if (!peer || !pub || len == 0 || len > kQxauthPubMax) return -1;
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* e = entry(QXAUTH_DB_SSL, peer);
    if (!e || qxauth_my_key(QXAUTH_DB_SSL) == nullptr) return -1;
    std::string hash = my_hash(QXAUTH_DB_SSL);
    bool ok = !hash.empty() && qxobj_set_hex(e, "dhpubkey", pub, static_cast<int>(len)) == 0 &&
              qxobj_set_str(e, "hash", hash.c_str()) == 0 && qxauth_update_db(QXAUTH_DB_SSL) == 0;
    if (!ok) return -1;
    report_new_key(QXAUTH_DB_SSL, peer);
    return 0;
}

int qxauth_dhpubkey_is(const char* peer, const uint8_t* pub, size_t len) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* e = entry(QXAUTH_DB_SSL, peer);
    const char* t = qxobj_get_str(e, "dhpubkey");
    if (!t || std::strlen(t) != 2 * len || len > kQxauthPubMax) return 0;
    std::vector<uint8_t> b(len);
    return qxobj_get_hex(e, "dhpubkey", b.data(), static_cast<int>(len)) == static_cast<int>(len) &&
                   std::memcmp(b.data(), pub, len) == 0
               ? 1
               : 0;
}

int qxauth_ssl_shared(const char* peer, uint8_t* out, size_t room) {
    std::lock_guard<std::recursive_mutex> l(g_mu);
    QxSet* e = entry(QXAUTH_DB_SSL, peer);
    uint8_t pub[kQxauthPubMax];
    int n = e ? qxobj_get_hex(e, "dhpubkey", pub, sizeof pub) : -1;
    std::unique_ptr<DhKey> me = n > 0 ? my_dhkey(QXAUTH_DB_SSL) : nullptr;
    if (!me) return -1;
    DhKey theirs(me->group().c_str(), pub, static_cast<size_t>(n));
    return theirs.IsBad() ? -1 : DhKey_genkey(me.get(), &theirs, out, room);
}

int qxauth_send_set(qxasync_conn* conn, const QxSet* set) {
    size_t n = 0;
    uint8_t* enc = set ? EncodeQxSet(set, &n, 0, nullptr) : nullptr;
    if (set && (!enc || n > static_cast<size_t>(QXASYNC_BUF_LIMIT))) {
        std::free(enc);
        return -1;
    }
    int rc = qxasync_conn_send_counted(conn, enc, static_cast<int>(n));
    std::free(enc);
    return rc < 0 ? -1 : 0;
}
