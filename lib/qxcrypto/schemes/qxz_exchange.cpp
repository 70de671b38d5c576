// The QXZ key exchange: the key request to the gateway that serves the
// destination, the checks of its answer, and the session key installed in
// the kernel.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxprint.h"
#include "qxd/qxperms.h"
#include "qxauth/qxadb.h"
#include "qxd/rdp.h"

namespace {

char g_reason[200];

void set_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_reason(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_reason, sizeof g_reason, fmt, ap);
    va_end(ap);
}

const char* name_of(const QxSet* s) {
    const char* n = s ? qxset_name(s) : nullptr;
    return n ? n : "";
}

void drop_view(const QxSet* key) { QxSet_unref(const_cast<QxSet*>(key)); }

// One key-info entry offered and the network object it stands for.
struct Offered {
    std::string name;
    QxSet* obj;  // a reference held
    const QxSet* key;  // a shared view of the object's QXZ key as offered, or null for key-sync
};

// What one exchange keeps while RDP waits for the answer; the request's
// local members in a typed form, so that nothing of it can go on the wire.
struct Exchange {
    QxSet* request = nullptr;  // "gateway1", a reference held
    QxCryptRequest* req = nullptr;
    std::vector<Offered> src, dst;
    uint8_t challenge[6] = {};
    bool sent_sig = false;

    ~Exchange() {
        for (auto* list : {&src, &dst})
            for (Offered& o : *list) {
                QxSet_unref(o.obj);
                drop_view(o.key);
            }
        QxSet_unref(request);
        qxcrypt_request_free(req);
    }
    Offered* offered(std::vector<Offered>& list, const char* name) {
        for (Offered& o : list)
            if (strcasecmp(o.name.c_str(), name) == 0) return &o;
        return nullptr;
    }
};

void log_qxz(const QxCryptRequest* req, int op, const char* reason, const QxSet* methods = nullptr,
             const char* srckeyid = nullptr, const char* dstkeyid = nullptr, const int* method_ids = nullptr) {
    QxCryptLogEntry e;
    e.conn = req->conn;
    if (op == QXLOG_OP_KEYED) qxcrypt_log_conn(&e.conn, 1);
    e.op = op;
    e.rule = req->rule_num;
    e.reason = reason;
    e.rule_obj = req->rule;
    e.methods = methods;
    if (method_ids) std::copy(method_ids, method_ids + 3, e.method_ids);
    e.srckeyid = srckeyid;
    e.dstkeyid = dstkeyid;
    e.scheme = QX_SCHEME_QXZ;
    qxcrypt_log(e);
}

// The object of that name among the network objects (cls) as they are now:
// this host's object may come from a cache that outlived a policy load.
QxSet* current(const QxSet* cls, QxSet* obj) {
    QxSet* now = cls && obj ? qxobj_find_by_name(cls, name_of(obj)) : nullptr;
    return now ? now : obj;
}

// The key-info entry of an object and, for a keyed entry, a view of its key
// (*key, a reference the caller drops): the key is read once for all that
// the entry and the exchange need of it.
QxSet* key_info(const QxSet* obj, int is_me, int full, int* counter, const QxSet** key) {
    *key = nullptr;
    if (!obj) return nullptr;
    const char* name = name_of(obj);
    QxSet* entry = nullptr;
    if (const char* id = objkey_key_attr(obj, "qx")) {
        const QxSet* k = objkey_key_view(obj, "qx");
        if (is_me && !(k && k->find_member_text("private"))) {
            drop_view(k);
            set_reason("I (%.150s) have no private key", name);
            return nullptr;
        }
        entry = qxset_new(std::string(id).substr(0, 12).c_str());
        const char* date = k ? qxobj_get_str(k, "date") : nullptr;
        qxobj_set_str(entry, "date", date && *date ? date : "0");
        *key = k;
    } else {
        QxSet* ca = is_me ? nullptr : objkey_get_ca(obj, "qx");
        if (!ca) {
            if (is_me) set_reason("I (%.150s) have no key", name);
            else set_reason("Peer (%.150s) has neither CA nor key", name);
            return nullptr;
        }
        const char* ca_key = objkey_key_attr_type1(ca, "qx");
        if (!ca_key) {
            set_reason("%.80s (the CA of %.80s) has no CA key", objkey_ca_name(ca), name);
            return nullptr;
        }
        char entry_name[32];
        std::snprintf(entry_name, sizeof entry_name, "key-sync%d", counter ? (*counter)++ : 0);
        entry = qxset_new(entry_name);
        qxobj_set_str(entry, "shash", objkey_quote_name(ca_key));
    }
    QxSet* desc = full ? objkey_netobj_desc_full(obj) : objkey_netobj_desc(obj);
    if (desc) qxobj_set_member(entry, "obj", desc);
    return entry;
}

// The keyed entries made last, with the key views they were made from:
// while neither the objects nor the key records change, and the object still
// names the same key, its entry is the same, and is shared by the requests
// instead of made anew for each. An entry kept here is never changed. Per
// thread, as the requests that share the entries are made, sent and ended
// on the thread that runs RDP.
class KeptInfos {
  public:
    ~KeptInfos() { clear(); }
    // The kept entry of the object that names that key record, with a
    // reference taken for the caller on the entry and on the key view
    // (*key), or null.
    QxSet* find(const QxSet* obj, int is_me, const char* record, const QxSet** key) {
        const int objects = objfile_generation();
        const uint64_t keys = qxa_keyh_generation();
        if (objects != objects_ || keys != keys_) {
            clear();
            objects_ = objects;
            keys_ = keys;
        }
        for (const Kept& k : kept_)
            if (k.obj == obj && k.is_me == is_me && k.record == record) {
                QxSet_ref(k.entry);
                QxSet_ref(const_cast<QxSet*>(k.key));
                *key = k.key;
                return k.entry;
            }
        return nullptr;
    }
    void keep(const QxSet* obj, int is_me, const char* record, QxSet* entry, const QxSet* key) {
        if (kept_.size() >= 16) clear();
        QxSet_ref(const_cast<QxSet*>(obj));
        QxSet_ref(entry);
        QxSet_ref(const_cast<QxSet*>(key));
        kept_.push_back({obj, is_me, record, entry, key});
    }

  private:
    struct Kept {
        const QxSet* obj;
        int is_me;
        std::string record;
        QxSet* entry;
        const QxSet* key;
    };
    void clear() {
        for (Kept& k : kept_) {
            QxSet_unref(const_cast<QxSet*>(k.obj));
            QxSet_unref(k.entry);
            drop_view(k.key);
        }
        kept_.clear();
    }
    int objects_ = -1;
    uint64_t keys_ = 0;
    std::vector<Kept> kept_;
};

thread_local KeptInfos t_infos;

// key_info with every part for the request (full descriptions), through
// the kept entries; the entry comes with a reference taken.
QxSet* request_key_info(const QxSet* obj, int is_me, int* counter, const QxSet** key) {
    *key = nullptr;
    if (!obj) return nullptr;
    const char* record = objkey_key_attr(obj, "qx");
    if (record)
        if (QxSet* kept = t_infos.find(obj, is_me, record, key)) return kept;
    QxSet* entry = key_info(obj, is_me, 1, counter, key);
    if (!entry) return nullptr;
    QxSet_ref(entry);
    if (record && *key) t_infos.keep(obj, is_me, record, entry, *key);
    return entry;
}

// The entries of a set's members, or null when none could be made.
QxSet* key_infos(const QxSet* objs, int is_me, std::vector<Offered>* offered) {
    QxSet* list = qxset_new("");
    int counter = 0;
    QxSet** members = qxobj_get_members(objs, nullptr);
    const QxSet* cls = qxobj_db_class("netobj");
    for (QxSet** m = members; m && *m; ++m) {
        QxSet* obj = current(cls, *m);
        const QxSet* key = nullptr;
        QxSet* entry = request_key_info(obj, is_me, &counter, &key);
        if (!entry) continue;
        QxSet_ref(obj);
        offered->push_back({name_of(entry), obj, key});
        qxobj_add_member(list, entry);
        QxSet_unref(entry);
    }
    std::free(members);
    if (offered->empty()) {
        qxset_free(list);
        return nullptr;
    }
    return list;
}

// The local set of a request: this host itself, as a one-member set.
QxSet* as_list(QxSet* obj) {
    if (!obj) return nullptr;
    if (qxset_name(obj) && *qxset_name(obj)) {
        QxSet* list = qxset_new("");
        qxobj_add_member(list, obj);
        return list;
    }
    return obj;
}

// 1 when the address (host order) is the object's or one of its
// interfaces' (the members that carry "ifindex", or an "interfaces" list).
int object_has_address(const QxSet* obj, uint32_t address) {
    auto same = [&](const QxSet* o) {
        const char* text = qxobj_get_str(o, "ipaddr");
        in_addr a{};
        return text && inet_pton(AF_INET, text, &a) == 1 && ntohl(a.s_addr) == address;
    };
    if (same(obj)) return 1;
    QxSetIter it(obj);
    while (const QxSet* m = it.next())
        if (qxcrypt_attr(m, "ifindex") && same(m)) return 1;
    const QxSet* ifs = qxobj_find_or_add(const_cast<QxSet*>(obj), "interfaces", 0);
    QxSet** listed = qxobj_get_members(ifs, nullptr);
    int found = 0;
    for (QxSet** m = listed; m && *m && !found; ++m) found = same(*m) ? 1 : 0;
    std::free(listed);
    return found;
}

// The key id's six bytes (caller frees; null when it has none) and, in
// text, its twelve hex digits (zeros when none); read once for both uses.
struct KeyId {
    uint8_t* bytes = nullptr;
    char text[13] = "000000000000";
    explicit KeyId(const QxSet* obj) : bytes(objkey_hex6_attr(obj, "qx")) {
        if (bytes) qx_hex_bytes(bytes, text, 6);
    }
    ~KeyId() { std::free(bytes); }
    KeyId(const KeyId&) = delete;
    KeyId& operator=(const KeyId&) = delete;
};

// The names of the peers offered, joined by " or ".
std::string peer_names(const Exchange& x) {
    std::string s;
    for (const Offered& o : x.dst) {
        if (!s.empty()) s += " or ";
        s += name_of(o.obj);
    }
    return s.substr(0, 110);
}

// Ends the exchange with a refusal of the held packet.
int end_reject(Exchange* x) {
    reject_encryption(x->req, x->req->packet_id);
    delete x;
    return RDP_CLOSED;
}

int ignored(Exchange* x, const char* reason) {
    log_qxz(x->req, QXLOG_OP_FAIL_DECRYPT, reason);
    return RDP_KEEP;
}

int refused(Exchange* x, const char* reason) {
    log_qxz(x->req, QXLOG_OP_FAIL, reason);
    return end_reject(x);
}

// The addresses (host order) of the management stations the file "masters"
// names: an object's "ipaddr", or the name itself when it is an address.
// Read when needed, so that an edited file counts at once.
std::vector<uint32_t> master_addresses() {
    std::vector<uint32_t> out;
    QxSet* srcs = qxusr_read_srcs("masters");
    QxSet** groups = qxobj_get_members(srcs, nullptr);
    QxSet** members = groups && groups[0] ? qxobj_get_members(groups[0], nullptr) : nullptr;
    for (QxSet** m = members; m && *m; ++m) {
        const char* text = qxobj_get_str(*m, "ipaddr");
        if (!text || !*text) text = name_of(*m);
        in_addr a{};
        if (inet_pton(AF_INET, text, &a) == 1 && a.s_addr != 0) out.push_back(ntohl(a.s_addr));
    }
    std::free(members);
    std::free(groups);
    qxset_free(srcs);
    return out;
}

// Tells the management stations of the peer's newly installed signed key.
void notify_masters(const QxSet* peer, const QxSet* sync) {
    const std::vector<uint32_t> masters = master_addresses();
    if (masters.empty()) return;
    QxSet* note = qxset_new("");
    qxobj_set_member(note, "object", qxobj_make_ref_name(name_of(peer)));
    qxobj_set_member(note, "signedkey", QxSet_copy(sync, -1));
    for (uint32_t address : masters)
        if (rdp_sendto(address, rdp_peer_port(), RDP_CMD_KEY_SYNC, note, nullptr, 0, nullptr, 0, nullptr) != 0)
            QXDEBUG("qxz_key_sync_install: cannot tell %x of the new key", address);
    qxset_free(note);
}

}  // namespace

const char* qxz_reason() { return g_reason; }

QxSet* qxz_key_info(const QxSet* obj, int is_me, int full, int* counter) {
    const QxSet* key = nullptr;
    QxSet* entry = key_info(obj, is_me, full, counter, &key);
    drop_view(key);
    return entry;
}

void* qxz_exchange_begin(QxCryptRequest* req, const QxSet** key_request) {
    if (!req) return nullptr;
    g_reason[0] = '\0';
    auto* x = new Exchange;
    x->req = req;
    QxSet* local = as_list(req->local);
    QxSet* src = key_infos(local, 1, &x->src);
    if (local != req->local) qxset_free(local);
    QxSet* dst = src ? key_infos(req->peer, 0, &x->dst) : nullptr;
    if (!src || !dst) {
        qxset_free(src);
        log_qxz(req, QXLOG_OP_FAIL, g_reason);
        end_reject(x);
        return nullptr;
    }
    x->request = qxset_new("gateway1");
    QxSet_ref(x->request);
    const QxSet* action = qxkey_encrypt_action(req->rule);
    if (!qxkey_set_shared_methods(x->request, action)) {
        qxset_free(src);
        qxset_free(dst);
        QXDEBUG("qxz_invoke: encryption methods in rule unknown");
        log_qxz(req, QXLOG_OP_FAIL, "Unknown methods in rule");
        end_reject(x);
        return nullptr;
    }
    qxobj_set_member(x->request, "src", src);
    qxobj_set_member(x->request, "dst", dst);
    qxrand_bytes(x->challenge, sizeof x->challenge);
    qxobj_set_hex(x->request, "challenge", x->challenge, sizeof x->challenge);
    QXDEBUG("qxz_invoke: encryption request set:");
    if (key_request) *key_request = x->request;
    return x;
}

int qxz_invoke(QxCryptRequest* req) {
    const QxSet* request = nullptr;
    auto* x = static_cast<Exchange*>(qxz_exchange_begin(req, &request));
    if (!x) return -1;
    if (rdp_sendto(ntohl(req->conn.dst), rdp_peer_port(), RDP_CMD_QXZ_KEY, request, &req->conn,
                   sizeof req->conn, rdp_encryption_handler, 0, x) != 0) {
        // Nothing will answer: the connection must not stay held.
        log_qxz(req, QXLOG_OP_FAIL, "Failed to send the key request");
        end_reject(x);
        return -1;
    }
    return 0;
}

void qxz_register() { qxcrypt_set_scheme_handler(QX_SCHEME_QXZ, qxz_invoke); }

int rdp_encryption_handler(int code, const RdpAddr* addr, QxSet* reply, const uint8_t* data, int length,
                           void* context) {
    auto* x = static_cast<Exchange*>(context);
    if (!x || !x->req) return RDP_CLOSED;
    QxCryptRequest* req = x->req;
    if (code == RDP_EXPIRED) {
        QXDEBUG("rdp_encryption_handler: RDP timout. Giving up!");
        char reason[200];
        std::snprintf(reason, sizeof reason, "Peer (%.150s) failed to reply", peer_names(*x).c_str());
        return refused(x, reason);
    }
    if (code != RDP_REPLY || !reply || !addr) {
        QXDEBUG("rdp_encryption_handler: RDP timout. Giving up!");
        return RDP_KEEP;
    }
    if (data && length >= static_cast<int>(sizeof(QxConnId))) {
        QxConnId c;
        std::memcpy(&c, data, sizeof c);
        QXDEBUG("rdp_encryption_handler: conn=<%x,%d,%x,%d,%x> arg=%x entry=%x", ntohl(c.src), ntohl(c.sport),
                ntohl(c.dst), ntohl(c.dport), ntohl(c.proto), ntohl(c.arg), ntohl(c.entry));
    }
    const uint32_t sender = ntohl(addr->peer.sin_addr.s_addr);
    // A gateway named in the rule is the only one whose answer counts.
    QxSet* peergw = get_peergw(req->rule, 0, "QXZ");
    if (peergw && !qxobj_is_any(peergw) && strcasecmp(name_of(peergw), "any") != 0) {
        QxSet* cls = qxobj_db_class("netobj");
        QxSet* gw = cls ? qxobj_find_by_name(cls, name_of(peergw)) : nullptr;
        if (gw) {
            QXDEBUG("rdp_encryption_handler: expected peer %s, rdp is from %x", name_of(gw), sender);
            if (!object_has_address(gw, sender)) return ignored(x, "Illegal peer reply");
        }
    }
    QxSet* request = x->request;
    int cipher = -1, key_method = -1, md_method = -1;
    if (!key_attr_pair(request, reply, "cypher-method") || !key_attr_pair(request, reply, "key-method")) {
        QXDEBUG("rdp_encryption_handler: no cypher and key methods");
        return ignored(x, "Illegal peer reply");
    }
    if (qxkey_get_methods(reply, &cipher, &key_method, &md_method, nullptr) != 0) {
        QXDEBUG("rdp_encryption_handler: could not get methods");
        return ignored(x, "Illegal peer reply");
    }
    QxSet* skeys = key_attr_both(request, reply, "src");
    QxSet* dkeys = key_attr_both(request, reply, "dst");
    if (!skeys || !dkeys) {
        QXDEBUG("rdp_encryption_handler: no skeys and/or dkeys");
        return ignored(x, "Illegal peer reply");
    }
    Offered* my_entry = x->offered(x->src, name_of(skeys));
    Offered* peer_entry = x->offered(x->dst, name_of(dkeys));
    QxSet* mine = my_entry ? my_entry->obj : nullptr;
    QxSet* peer = peer_entry ? peer_entry->obj : nullptr;
    if (!mine || !peer) {
        QXDEBUG("rdp_encryption_handler: bad skeys and/or dkeys");
        return ignored(x, "Internal error [ID=1]");
    }
    QXDEBUG("rdp_encryption_handler: passed membership tests");
    QxSet* reply_src = qxobj_find_or_add(reply, "src", 0);
    QxSet* reply_dst = qxobj_find_or_add(reply, "dst", 0);
    if (const QxSet* sync = key_get_sync(reply_dst)) {
        if (qxz_key_sync_install(peer, sync, req->rule_num, req->rule) < 0) {
            QXDEBUG("rdp_encryption_handler: key-sync update failure for %s", name_of(peer));
            char reason[200];
            std::snprintf(reason, sizeof reason, "Key-sync update failure for %.150s", name_of(peer));
            return ignored(x, reason);
        }
        // The key just installed is the one this answer is under.
        drop_view(peer_entry->key);
        peer_entry->key = objkey_key_view(peer, "qx");
    }
    if (const QxSet* sync = key_get_sync(reply_src)) {
        if (x->sent_sig) {
            QXDEBUG("rdp_encryption_handler: already sent sig for src %s", name_of(mine));
            return ignored(x, "Illegal peer reply");
        }
        QxSet* signed_key = objkey_signed_key(mine, "qx");
        if (!signed_key) return refused(x, "Can't find my certificate");
        if (strcasecmp(name_of(signed_key), name_of(sync)) != 0) {
            qxset_free(signed_key);
            return refused(x, "Peer hasn't got my correct CA key");
        }
        x->sent_sig = true;
        const int r = rdp_reply(addr, signed_key, data, length, rdp_encryption_handler, x);
        qxset_free(signed_key);
        if (r != 0) return refused(x, "Failed to send my certificate");
        return 0;
    }
    const int klen = qxcrypto_scheme_keylen(cipher);
    const int mdlen = qxmd_length(md_method);
    uint8_t ekey[224];
    const int want = klen + mdlen + 4;
    const int got = qxobj_get_hex(reply, "ekey", ekey, sizeof ekey);
    if (klen < 0 || mdlen < 0 || want > static_cast<int>(sizeof ekey) || got != want) {
        QXDEBUG("rdp_encryption_handler: no encrypted key");
        return ignored(x, "Illegal peer reply ");
    }
    const KeyId my_id(mine), peer_id(peer);
    int size = key_method;
    QxSharedKeyRef shared;
    if (my_entry->key && peer_entry->key) shared = get_shared_key(my_entry->key, peer_entry->key, "qx", &size);
    if (!shared || !shared->session()) {
        explicit_bzero(ekey, sizeof ekey);
        log_qxz(req, QXLOG_OP_FAIL, "Failed to generate shared key", reply, my_id.text, peer_id.text);
        return end_reject(x);
    }
    QXDEBUG("rdp_encryption_handler: got a shared key");
    session_key* key = decrypt_session_key(shared->session(), ekey, static_cast<size_t>(want), x->challenge,
                                           size, cipher, md_method, my_id.bytes, peer_id.bytes, sender);
    explicit_bzero(ekey, sizeof ekey);
    if (!key) {
        char reason[200];
        std::snprintf(reason, sizeof reason, "Peer (%.150s) failed to authenticate its reply", name_of(peer));
        return ignored(x, reason);
    }
    const int track = rule_action_bits(req->rule) & QX_ACTION_ACCOUNT ? 1 : 0;
    const uint32_t kbuf = cryptkey2kbuf(key);
    qxkey_session_key_free(key);
    if (!kbuf) {
        QXDEBUG("rdp_encryption_handler: cryptkey2kbuf() failed");
        return refused(x, "Key Processing failed");
    }
    const int reversed = qxobj_find_or_add(reply, "reversed", 0) ? 1 : 0;
    if (allow_encryption("connections", kbuf, req, req->rule_num, req->packet_id, reversed, 3, track, req->ifid) !=
        0) {
        qx_error_log(0, 0, "rdp_encryption_handler: failed to communicate with kernel");
        // The buffer is nobody's now, and the held packet still waits.
        qx_kbuf_free(kbuf, __FILE__, __LINE__);
        return refused(x, "Session key instalation failed");
    }
    const int method_ids[3] = {cipher, key_method, md_method};
    log_qxz(req, QXLOG_OP_KEYED, "", reply, my_id.text, peer_id.text, method_ids);
    delete x;
    return RDP_CLOSED;
}

int qxz_key_sync_install(QxSet* peer, const QxSet* sync, int rule_num, QxSet* rule) {
    (void)rule;
    const char* name = name_of(peer);
    QxSet* ca = objkey_get_ca(peer, "qx");
    if (!ca) {
        set_reason("Peer (%.150s) has no CA defined", name);
        return -1;
    }
    const char* ca_key = objkey_key_attr_type1(ca, "qx");
    if (!ca_key) {
        set_reason(" %.80s (the CA of %.80s) has no CA key", objkey_ca_name(ca), name);
        return -1;
    }
    if (strcasecmp(objkey_quote_name(ca_key), name_of(sync)) != 0 && strcasecmp(ca_key, name_of(sync)) != 0) {
        set_reason(" %.80s (the CA of %.80s) has probably changed its key", objkey_ca_name(ca), name);
        return -1;
    }
    RsaKey* checker = objkey_rsakey(ca, "qx");
    QxSet* key = objkey_check_ca_reply(peer, 0, checker, nullptr, sync, 0);
    rsakey_delete(checker);
    if (!key) {
        switch (objkey_ca_reply_status()) {
        case -4: set_reason("received bad key for %.150s", name); break;
        case -3: set_reason("Received bad date for %.150s's key", name); break;
        case -2: set_reason("%.150s's key sent back with wrong ipaddr", name); break;
        case -1: set_reason("Bad signature of CA %.80s for %.80s's key", objkey_ca_name(ca), name); break;
        default: set_reason("bad signature of CA %.150s for %.150s's key", objkey_ca_name(ca), name); break;
        }
        return -1;
    }
    const int r = objkey_store_key(key, "qx", peer, 0, 0);
    qxset_free(key);
    if (r < 0) {
        set_reason("Failed to put %.150s's key in database", name);
        return r;
    }
    if (rule_num) qxcrypt_log_keyinst(peer, ca, rule_num);
    notify_masters(peer, sync);
    return r;
}
