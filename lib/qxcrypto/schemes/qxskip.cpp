#include "lib/qxcrypto/schemes/qxskip.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxskipkey.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnetmatch.h"
#include "lib/qxu/qxtrack.h"
#include "qxlog/qxlog_trap.h"

namespace {

constexpr int kKijBytes = 32;
// Offsets of the key-id record that the engine fills.
constexpr size_t kRecNsid = 0, kRecRemote = 8, kRecLocal = 12, kRecKij = 28, kRecCrypt = 29, kRecMac = 30,
                 kRecComp = 31, kRecOptions = 32;

uint8_t byte_of(uint32_t w, int k) { return static_cast<uint8_t>(w >> (8 * k)); }

void put_word(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

void sendhold(uint32_t packet_id, const char* what) {
    uint32_t id = packet_id;
    if (packet_id && qx_kernel_ioctl(QXSENDHOLD, &id) != 0) QXDEBUG("%s", what);
}

void delhold(uint32_t packet_id, const char* what) {
    uint32_t id = packet_id;
    if (packet_id && qx_kernel_ioctl(QXDELHOLD, &id) != 0) QXDEBUG("%s", what);
}

void seed_kernel() {
    uint8_t bytes[16];
    if (qxrand_bytes(bytes, sizeof bytes) < 0) return;
    for (int i = 0; i < 4; ++i) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        if (qx_kernel_ioctl(QX_IOCTL_SEED, &word) != 0) qx_error_log(0, 0, "Cannot send random seed to kernel");
    }
    explicit_bzero(bytes, sizeof bytes);
}

// The gateway's own object, its cluster's when it is a member.
const QxSet* gateway_of(const QxSet* set) {
    const QxSet* gw = set ? qxobj_member_at(set, 0) : nullptr;
    if (gw && uses_cluster_member(gw)) {
        if (const QxSet* cluster = qxGWC_getClusterObj_FromObj(gw)) gw = cluster;
    }
    return gw;
}

// The dotted "ipaddr" in host order: 1, 0 without the attribute, -1 when
// it is no address.
int gateway_addr(const QxSet* gw, uint32_t* out) {
    const char* text = qxcrypt_attr(gw, "ipaddr");
    if (!text) return 0;
    in_addr a{};
    if (!*text || inet_pton(AF_INET, text, &a) != 1) return -1;
    *out = ntohl(a.s_addr);
    return 1;
}

// Kij material: the 32 least significant bytes of g^xy mod p, most
// significant first, from the little-endian secret.
bool shared_kij(const QxSet* a, const QxSet* b, const char* scheme, uint8_t* kij, const char** why) {
    int size = 0;
    *why = nullptr;
    QxSharedKeyRef shared = objkey_shared_key(a, b, scheme, &size, why);
    if (!shared || shared->size() < static_cast<size_t>(kKijBytes)) return false;
    for (int j = 0; j < kKijBytes; ++j) kij[j] = shared->data()[kKijBytes - 1 - j];
    return true;
}

// A kernel buffer holding the bytes, or 0 with the failing step in *step
// (1 allocate, 2 put); nothing is left allocated on failure.
uint32_t kbuf_with(const void* bytes, size_t length, int* step) {
    const uint32_t h = qx_kbuf_allocate(length);
    if (!h) {
        *step = 1;
        return 0;
    }
    if (qx_kbuf_put(h, bytes, length) != 0) {
        qx_kbuf_free(h, __FILE__, __LINE__);
        *step = 2;
        return 0;
    }
    return h;
}

// The master key ids of the connection's source and destination ends, or
// the reason one of them has none.
const char* mkid_pair(const QxSet* src_end, const QxSet* dst_end, const char* scheme, uint8_t* src_id,
                      uint8_t* dst_id, const char* who) {
    const uint8_t* id = skipkey_mkid(src_end, scheme);
    if (!id) {
        QXDEBUG("%s: %s", who, "Cannot find source's key hash in database");
        return "Cannot find source's key hash in database";
    }
    std::memcpy(src_id, id, QXSKIP_MKID);
    id = skipkey_mkid(dst_end, scheme);
    if (!id) {
        QXDEBUG("%s: %s", who, "Cannot find dest's key hash in database");
        return "Cannot find destination's key hash in database";
    }
    std::memcpy(dst_id, id, QXSKIP_MKID);
    return nullptr;
}

// The key block into a kernel buffer that "skip_table" holds under the
// pair's key; the block is wiped. Null, or the reason of the failure, with
// nothing left allocated.
const char* install_key(uint8_t* block, const uint32_t pair[4], const char* who) {
    int step = 0;
    const uint32_t h = kbuf_with(block, QXSKIP_KEY_BLOCK, &step);
    explicit_bzero(block, QXSKIP_KEY_BLOCK);
    if (!h) {
        QXDEBUG("%s: %s", who, step == 1 ? "qx_kbuf_allocate" : "qx_kbuf_put");
        return step == 1 ? "Failed to allocate kernel memory" : "Failed to access kernel memory";
    }
    const uint32_t words[5] = {pair[0], pair[1], pair[2], pair[3], h};
    if (qx_dtab_set("skip_table", words, 4, 5) != 0) {
        QXDEBUG("%s: qx_dtab_set for skip_table", who);
        qx_kbuf_free(h, __FILE__, __LINE__);
        return "Failed to update the SKIP table in the kernel";
    }
    return nullptr;
}

const char* const kDataReasons[] = {
    "Cannot read the rule",
    "Cannot get the IPSEC options",
    "Rule specifies unsupported Kij Algorithm",
    "Rule specifies unsupported Crypt Algorithm",
    "Rule specifies unsupported MAC Algorithm",
    "Rule specifies unsupported Compression Algorithm",
    "Mismatch between rule and packet Kij methods",
    "Mismatch between rule and packet Crypt methods",
    "Mismatch between rule and packet Auth methods",
};

// What a failure of qxskip_invoke logs.
struct InvokeState {
    QxCryptRequest* req = nullptr;
    uint32_t packet_id = 0;
    char local_hex[33] = "";
    char remote_hex[33] = "";
    uint32_t xlate[4] = {};
};

int invoke_fail(InvokeState& s, const char* reason) {
    QxCryptLogEntry e;
    e.conn = s.req->conn;
    e.op = QXLOG_OP_FAIL;
    e.rule = s.req->rule_num;
    e.reason = reason;
    e.srckeyid = s.local_hex;
    e.dstkeyid = s.remote_hex;
    e.rule_obj = s.req->rule;
    e.scheme = QX_SCHEME_SKIP;
    qxcrypt_log(e);
    drop_encryption(s.req, s.packet_id);
    qxcrypt_request_free(s.req);
    return -1;
}

// Which algorithm row an attribute names. "Any" picks the strongest when
// initiating and the packet's otherwise.
struct Column {
    const char* attr;
    int (*by_name)(const char*);
    int (*strongest)();
    int (*by_id)(int);
    int (*code)(int);
    bool (*usable)(int);
    int byte;
};

int kij_strongest() { return qxskipcrypt_strongest(1, 1); }
int crypt_strongest() { return qxskipcrypt_strongest(1, 0); }
int kij_by_id(int id) { return qxskipcrypt_by_id(id, 1); }
int crypt_by_id(int id) { return qxskipcrypt_by_id(id, 0); }
int kij_code(int row) { return qxskipcrypt_code(row, 1) & 0xff; }
int crypt_code(int row) { return qxskipcrypt_code(row, 0) & 0xff; }
int mac_code(int row) { return qxskipmac_code(row) & 0xff; }
bool any_row(int row) { return row >= 0; }
bool crypt_allowed(int row) { return row >= 0 && qxskipcrypt_allowed(row) == 1; }

const Column kKij{"skip.kijalg", qxskipcrypt_by_name, kij_strongest, kij_by_id, kij_code, any_row, 0};
const Column kCrypt{"skip.cryptalg", qxskipcrypt_by_name, crypt_strongest, crypt_by_id, crypt_code, crypt_allowed, 1};
const Column kMac{"skip.macalg", qxskipmac_by_name, qxskipmac_strongest, qxskipmac_by_id, mac_code, any_row, 2};

// The algorithm number of the column, or the code: unsupported, or a
// mismatch with the packet's number.
int column_number(const QxSet* action, const Column& c, int direction, uint32_t word, bool required, int unsupported,
                  int mismatch) {
    const char* name = qxcrypt_attr(action, c.attr);
    if (!name) {
        QXDEBUG("qxskip_invoke: get_encryption_data: %s not found", c.attr);
        return unsupported;
    }
    if (!*name) {
        if (required) {
            QXDEBUG("qxskip_invoke: get_encryption_data: no Kij algorithm specified");
            return unsupported;
        }
        return 0;
    }
    int row;
    if (strcasecmp(name, "Any") == 0)
        row = direction == 1 ? c.strongest() : c.by_id(byte_of(word, c.byte));
    else
        row = c.by_name(name);
    if (!c.usable(row)) {
        QXDEBUG("qxskip_invoke: get_encryption_data: unsupported %s method %s", c.attr, name);
        return unsupported;
    }
    const int number = c.code(row);
    if (number == 0xff) {
        QXDEBUG("qxskip_invoke: get_encryption_data: unknown %s method %s", c.attr, name);
        return unsupported;
    }
    if (direction == 0 && number != byte_of(word, c.byte)) {
        QXDEBUG("qxskip_invoke: mismatch in %s method", c.attr);
        return mismatch;
    }
    return number;
}

}  // namespace

const char* qxskip_data_reason(int code) {
    if (code <= -1 && code >= -9) return kDataReasons[-code - 1];
    return "Cannot get IPSEC options/methods";
}

int qxskip_ipsec_options(const QxSet* action, const char* name) {
    QxSet* set = action ? qxobj_find_or_add(const_cast<QxSet*>(action), name, 0) : nullptr;
    if (!set) return -1;
    int bits = 0;
    QxSet** members = qxobj_get_members(set, nullptr);
    for (QxSet** m = members; m && *m; ++m) {
        const char* n = qxset_name(*m);
        if (n && strcasecmp(n, "AH") == 0) {
            bits |= 2;
        } else if (n && strcasecmp(n, "ESP") == 0) {
            bits |= 1;
        } else {
            bits = -1;
            break;
        }
    }
    std::free(members);
    return bits;
}

int get_nsid_from_rule(const QxSet* rule) {
    const QxSet* action = rule ? rule_find_action(const_cast<QxSet*>(rule), "encrypt", 0) : nullptr;
    const char* text = qxcrypt_attr(action, "skip.nsid");
    if (!text) return -1;
    if (strcasecmp(text, "None") == 0) return 0;
    if (strcasecmp(text, "IP Address") == 0) return 1;
    if (strcasecmp(text, "SKIP MD5") == 0) return 8;
    return -1;
}

const char* qxskip_scheme_name(const QxSet* a, const QxSet* b) {
    return is_skip1024host(a) && is_skip1024host(b) ? "skip" : "skip512";
}

int get_encryption_data(const QxSet* action, uint8_t* record, int direction, uint32_t* alg_word) {
    if (!action) {
        QXDEBUG("qxskip_invoke: get_encryption_data: can't read rule");
        return -1;
    }
    const uint32_t word = alg_word ? *alg_word : 0;
    const int options = qxskip_ipsec_options(action, "skip.ipsec_options");
    if (options < 0) {
        QXDEBUG("qxskip_invoke: get_encryption_data: can't get ipsec_options");
        return -2;
    }
    record[kRecOptions] = static_cast<uint8_t>(options);
    const int kij = column_number(action, kKij, direction, word, true, -3, -7);
    if (kij < 0) return kij;
    const int crypt = options & 1 ? column_number(action, kCrypt, direction, word, false, -4, -8) : 0;
    if (crypt < 0) return crypt;
    const int mac = options & 2 ? column_number(action, kMac, direction, word, false, -5, -9) : 0;
    if (mac < 0) return mac;
    const char* comp = qxcrypt_attr(action, "skip.compalg");
    if (!comp) {
        QXDEBUG("qxskip_invoke: get_encryption_data: comp method not found");
        return -6;
    }
    if (*comp) {
        QXDEBUG("qxskip_invoke: get_encryption_data: compression algorithm %s not supported", comp);
        return -6;
    }
    record[kRecKij] = static_cast<uint8_t>(kij);
    record[kRecCrypt] = static_cast<uint8_t>(crypt);
    record[kRecMac] = static_cast<uint8_t>(mac);
    record[kRecComp] = 0;
    if (direction == 1 && alg_word) *alg_word = qxskip_alg_word(kij, crypt, mac);
    return 0;
}

int qxskip_invoke(QxCryptRequest* req, uint32_t packet_id, int direction, uint32_t* alg_word, uint32_t packet_nsid,
                  uint32_t outer_src, uint32_t outer_dst, uint32_t xlate_src, uint32_t xlate_dst,
                  uint32_t xlate_sport, uint32_t xlate_dport) {
    if (!req) return -1;
    QXDEBUG("qxskip_invoke: direction %d outer %x -> %x", direction, outer_src, outer_dst);
    InvokeState s;
    s.req = req;
    s.packet_id = packet_id;
    seed_kernel();
    uint8_t record[QXSKIP_KEYID_RECORD] = {};
    const QxTuple t = qxconn_tuple(req->conn);

    const QxSet* local = gateway_of(req->local);
    uint32_t local_addr = 0, remote_addr = 0;
    int got = gateway_addr(local, &local_addr);
    if (got != 1) {
        QXDEBUG(got == 0 ? "qxskip_invoke: don't have ipaddr of src gateway" : "qxskip_invoke: can't get ipaddr of src gateway");
        return invoke_fail(s, "Cannot find address of source gateway");
    }
    const QxSet* remote = gateway_of(req->peer);
    got = gateway_addr(remote, &remote_addr);
    if (got != 1) {
        QXDEBUG(got == 0 ? "qxskip_invoke: don't have ipaddr of dst gateway" : "qxskip_invoke: can't get ipaddr of dst gateway");
        return invoke_fail(s, "Cannot find address of destination gateway");
    }
    const char* scheme = qxskip_scheme_name(local, remote);
    const int nsid = get_nsid_from_rule(req->rule);
    if (nsid < 0) {
        QXDEBUG("qxskip_invoke: Can't get NSID from rule");
        return invoke_fail(s, "Cannot find the NSID in the rule");
    }
    if (direction == 0 && static_cast<uint32_t>(nsid) != packet_nsid) {
        QXDEBUG("qxskip_invoke: mismatch in packet and rule NSID's");
        return invoke_fail(s, "Rule NSID differs from packet NSID");
    }
    uint8_t local_mkid[QXSKIP_MKID], remote_mkid[QXSKIP_MKID];
    if (const char* why = mkid_pair(local, remote, scheme, local_mkid, remote_mkid, "qxskip_invoke"))
        return invoke_fail(s, why);
    qx_hex_bytes(local_mkid, s.local_hex, QXSKIP_MKID);
    qx_hex_bytes(remote_mkid, s.remote_hex, QXSKIP_MKID);

    const uint32_t pair[4] = {static_cast<uint32_t>(nsid), local_addr, static_cast<uint32_t>(nsid), remote_addr};
    if (qx_dtab_exists("skip_table", pair, 4) != 1) {
        if (direction == 0) {
            QXDEBUG("qxskip_invoke: should have shared key by now");
            return invoke_fail(s, "Non-initiator does not have a shared key");
        }
        uint8_t block[QXSKIP_KEY_BLOCK] = {};
        const char* why = nullptr;
        if (!shared_kij(local, remote, scheme, block, &why)) {
            QXDEBUG("qxskip_invoke: cannot get shared key");
            const std::string reason = why && *why ? std::string("Failed to compute a shared secret: ") + why
                                                   : "Failed to compute a shared secret: check if the keys are defined and valid";
            return invoke_fail(s, reason.c_str());
        }
        if (nsid == 8) {
            std::memcpy(block + 32, local_mkid, QXSKIP_MKID);
            std::memcpy(block + 48, remote_mkid, QXSKIP_MKID);
        } else if (nsid == 1) {
            put_word(block + 32, htonl(local_addr));
            put_word(block + 48, htonl(remote_addr));
        }
        if (const char* why = install_key(block, pair, "qxskip_invoke")) return invoke_fail(s, why);
    }

    put_word(record + kRecNsid, static_cast<uint32_t>(nsid));
    put_word(record + kRecNsid + 4, static_cast<uint32_t>(nsid));
    put_word(record + kRecRemote, remote_addr);
    put_word(record + kRecLocal, local_addr);
    uint32_t word = alg_word ? *alg_word : 0;
    const QxSet* action = req->rule ? rule_find_action(req->rule, "encrypt", 0) : nullptr;
    const int code = get_encryption_data(action, record, direction, &word);
    if (code < 0) return invoke_fail(s, qxskip_data_reason(code));
    if (direction == 1 && alg_word) *alg_word = word;
    // Checked before anything is written for the connection, so that a
    // refusal leaves no keyed entry behind for the dropped packet.
    const char* track = qxcrypt_attr(req->rule, "track");
    if (!track && !(req->rule && req->rule->find_member(QxAtom("track")))) {
        QXDEBUG("qxskip_invoke: no track in rule");
        return invoke_fail(s, "Cannot find track field in rule");
    }

    const uint32_t keyid_key[2] = {remote_addr, htonl(word)};
    std::vector<uint32_t> found;
    if (qx_dtab_get("skip_keyid", keyid_key, 2, &found, nullptr) < 1 || found.empty() || found[0] == 0) {
        int step = 0;
        const uint32_t h = kbuf_with(record, sizeof record, &step);
        if (!h) {
            QXDEBUG(step == 1 ? "qxskip_invoke: qx_kbuf_allocate" : "qxskip_invoke: qx_kbuf_put");
            return invoke_fail(s, "Failed to access kernel memory");
        }
        const uint32_t words[3] = {keyid_key[0], keyid_key[1], h};
        if (qx_dtab_set("skip_keyid", words, 2, 3) != 0) {
            QXDEBUG("qxskip_invoke: qx_dtab_set");
            qx_kbuf_free(h, __FILE__, __LINE__);
            return invoke_fail(s, "Failed to update the keyid table in the kernel");
        }
    }

    uint8_t conn_block[QXSKIP_CONN_BLOCK];
    put_word(conn_block, 1);
    put_word(conn_block + 4, remote_addr);
    put_word(conn_block + 8, htonl(word));
    int step = 0;
    const uint32_t conn_buf = kbuf_with(conn_block, sizeof conn_block, &step);
    if (!conn_buf) return invoke_fail(s, "Failed to access kernel memory");
    const uint32_t type = nsid == 0 ? 4 : 3;
    const uint32_t entry[8] = {t.src, t.sport, t.dst, t.dport, t.proto, conn_buf, type, 0};
    const uint32_t idle = t.proto == QX_PROTO_TCP ? 0 : t.proto == QX_PROTO_UDP ? qxcrypt_udp_timeout() : 60;
    if (qx_dtab_record_conn(entry, 8, idle) != 0) {
        QXDEBUG("qxskip_invoke: qx_dtab_record_conn");
        qx_kbuf_free(conn_buf, __FILE__, __LINE__);
        return invoke_fail(s, "Failed to update the connections table in the kernel");
    }

    if (track && strcasecmp(track, "Account") == 0 && qx_dtab_exists(QXD_TRACKED_TABLE, t.words(), 5) != 1)
        qxd_add_to_tracked(t.src, t.sport, t.dst, t.dport, t.proto, static_cast<uint32_t>(req->rule_num), 0, 0,
                           nullptr, req->ifid, 0, 1);
    if (qx_dtab_del("encryption_requests", t.words(), 5) != 0) {
        QXDEBUG("qxskip_invoke: qx_dtab_del");
        // The connection must not stay keyed for a packet that is dropped.
        qx_dtab_del("connections", t.words(), 5);
        qx_kbuf_free(conn_buf, __FILE__, __LINE__);
        return invoke_fail(s, "Failed to update the encryption requests table in the kernel");
    }
    sendhold(packet_id, "qxsendhold failed");

    QxCryptLogEntry e;
    e.conn = req->conn;
    e.op = static_cast<int>(type);
    e.rule = req->rule_num;
    e.reason = "";
    e.srckeyid = s.local_hex;
    e.dstkeyid = s.remote_hex;
    e.rule_obj = req->rule;
    e.scheme = QX_SCHEME_SKIP;
    e.methods_text = qxskip_algs_text(action, word);
    e.xlatesrc = htonl(xlate_src);
    e.xlatedst = htonl(xlate_dst);
    e.xlatesport = htons(static_cast<uint16_t>(xlate_sport));
    e.xlatedport = htons(static_cast<uint16_t>(xlate_dport));
    qxcrypt_log(e);
    QXDEBUG("qxskip_invoke: successful");
    qxcrypt_request_free(req);
    return 0;
}

int qxskip_scheme_handler(QxCryptRequest* req) {
    if (!req) return -1;
    const uint32_t* w = req->trap;
    const int direction = w[10] == QX_SCHEME_SKIP ? 0 : 1;
    if (direction == 0 && !req->peer) {
        // An arriving packet: its peer is the SKIP host that sent it.
        QxSet* host = qxipsechost_from_ipaddr(htonl(w[11]), 1, 1);
        if (host) {
            QxSet* peer = qxset_new("");
            qxobj_add_member(peer, host);
            QxSet_ref(peer);
            req->peer = peer;
        }
    }
    uint32_t word = w[13];
    return qxskip_invoke(req, req->packet_id, direction, &word, w[14], w[11], w[12], w[15], w[16], w[17], w[18]);
}

void qxskip_drop_decryption(const uint32_t pending[4], uint32_t packet_id, uint32_t src_mkid, uint32_t dst_mkid) {
    if (src_mkid) qx_kbuf_free(src_mkid, __FILE__, __LINE__);
    if (dst_mkid) qx_kbuf_free(dst_mkid, __FILE__, __LINE__);
    if (pending && qx_dtab_del("skip_key_requests", pending, 4) != 0)
        QXDEBUG("qxskip_drop_decryption: qx_dtab_set for key_req table");
    delhold(packet_id, "qxskip_drop_decryption: qxdelhold failed");
}

namespace {

struct DecryptState {
    QxConnId conn{};
    uint32_t pending[4] = {};
    uint32_t packet_id = 0, src_buf = 0, dst_buf = 0;
    char src_hex[33] = "";
    char dst_hex[33] = "";
};

int decrypt_fail(DecryptState& s, const char* reason) {
    qxmanual_log(s.conn, reason, "SKIP", s.src_hex, s.dst_hex);
    qxskip_drop_decryption(s.pending, s.packet_id, s.src_buf, s.dst_buf);
    return -1;
}

// The packet's MKID: 16 bytes, of which an address identifier uses the
// first 4.
bool read_mkid(uint32_t handle, uint32_t nsid, uint8_t* out) {
    size_t got = 0;
    std::memset(out, 0, QXSKIP_MKID);
    return handle && qx_kbuf_get(handle, out, QXSKIP_MKID, &got) == 0 && got >= (nsid == 8 ? QXSKIP_MKID : 4u);
}

// One end's master key id from the packet: its hash (name space 8) or
// address (1) checked and copied into the key block's field. False with
// the reason when it does not belong to the end.
bool check_end(bool dst, uint32_t nsid, uint32_t buffer, const uint8_t* hash, const QxSet* obj, char* hex,
               uint8_t* field, std::string* reason) {
    if (nsid != 8 && nsid != 1) return true;
    uint8_t mkid[QXSKIP_MKID];
    if (!read_mkid(buffer, nsid, mkid)) {
        *reason = dst ? "NULL destination MKID" : "Null source MKID";
        return false;
    }
    qx_hex_bytes(mkid, hex, QXSKIP_MKID);
    char text[128];
    if (nsid == 8) {
        if (std::memcmp(mkid, hash, QXSKIP_MKID) != 0) {
            QXDEBUG("qxskip_decrypt_invoke: %s", dst ? "Mismatch in destination key ID" : "Mismatch in source key ID");
            std::snprintf(text, sizeof text, "Packet's %s key ID %s doesn't match database key ID", dst ? "dst" : "src",
                          hex);
            *reason = text;
            return false;
        }
        std::memcpy(field, mkid, QXSKIP_MKID);
        return true;
    }
    uint32_t a = 0;
    std::memcpy(&a, mkid, 4);
    if (dst ? !qx_is_my_ip(a) : !qx_ip_in_netobj(obj, a, 0)) {
        QXDEBUG(dst ? "NSID 1 destination address is not mine" : "NSID 1 source address mismatch");
        std::snprintf(text, sizeof text, dst ? "NSID 1 destination address %x is not mine" : "NSID 1 source address %x mismatch",
                      ntohl(a));
        *reason = text;
        return false;
    }
    std::memcpy(field, mkid, 4);
    return true;
}

}  // namespace

int qxskip_decrypt_invoke(const uint32_t* w, int n) {
    if (!w || n < 7) return -1;
    const uint32_t src = w[0], dst = w[1], src_nsid = w[2], dst_nsid = w[3];
    DecryptState s;
    s.src_buf = w[4];
    s.dst_buf = w[5];
    s.packet_id = w[6];
    s.pending[0] = dst_nsid;
    s.pending[1] = dst;
    s.pending[2] = src_nsid;
    s.pending[3] = src;
    s.conn.src = htonl(src);
    s.conn.dst = htonl(dst);
    s.conn.proto = 57;
    QXDEBUG("qxskip_decrypt_invoke: %x %x %d %d %x %x %d", src, dst, src_nsid, dst_nsid, s.src_buf, s.dst_buf,
            s.packet_id);
    if (src_nsid && !s.src_buf) {
        QXDEBUG("qxskip_decrypt_invoke: got nil source MKID, aborting");
        return decrypt_fail(s, "Null source MKID");
    }
    if (dst_nsid && !s.dst_buf) {
        QXDEBUG("qxskip_decrypt_invoke: got nil dst MKID, aborting");
        return decrypt_fail(s, "NULL destination MKID");
    }
    if (!s.packet_id) {
        QXDEBUG("qxskip_decrypt_invoke: got nil packetid, aborting");
        return decrypt_fail(s, "Null packet ID");
    }
    const QxSet* src_obj = qxipsechost_from_ipaddr(htonl(src), 0, 1);
    const QxSet* dst_obj = qxipsechost_from_ipaddr(htonl(dst), 1, 1);
    if (!src_obj || !dst_obj) {
        QXDEBUG("qxskip_decrypt_invoke: can't find ipaddr in db");
        QXDEBUG("qxskip_decrypt_invoke: src: %x, dst: %x", src, dst);
        return decrypt_fail(s, src_obj ? "Destination object not in database" : "Source object not in database");
    }
    const char* scheme = qxskip_scheme_name(src_obj, dst_obj);
    uint8_t src_hash[QXSKIP_MKID], dst_hash[QXSKIP_MKID];
    if (const char* why = mkid_pair(src_obj, dst_obj, scheme, src_hash, dst_hash, "qxskip_decrypt_invoke"))
        return decrypt_fail(s, why);

    uint8_t block[QXSKIP_KEY_BLOCK] = {};
    std::string reason;
    // The source's id is the remote one of this end's key block.
    if (!check_end(false, src_nsid, s.src_buf, src_hash, src_obj, s.src_hex, block + 48, &reason) ||
        !check_end(true, dst_nsid, s.dst_buf, dst_hash, dst_obj, s.dst_hex, block + 32, &reason))
        return decrypt_fail(s, reason.c_str());
    const char* why = nullptr;
    if (!shared_kij(dst_obj, src_obj, scheme, block, &why)) {
        QXDEBUG("qxskip_decrypt_invoke: cannot get shared key. Check if");
        QXDEBUG("   the keys are defined and valid");
        const std::string text = why && *why ? std::string("Failed to compute a shared secret: ") + why
                                             : "Failed to compute a shared secret. Check if the keys are defined and valid";
        return decrypt_fail(s, text.c_str());
    }
    if (const char* why = install_key(block, s.pending, "qxskip_decrypt_invoke")) return decrypt_fail(s, why);
    if (qx_dtab_del("skip_key_requests", s.pending, 4) != 0) {
        // The key block now belongs to "skip_table".
        QXDEBUG("qxskip_decrypt_invoke: qx_dtab_set for key_req table");
        return decrypt_fail(s, "Failed to update the key requests table in the kernel");
    }
    sendhold(s.packet_id, "qxskip_decrypt_invoke: qxsendhold failed");
    if (s.src_buf) qx_kbuf_free(s.src_buf, __FILE__, __LINE__);
    if (s.dst_buf) qx_kbuf_free(s.dst_buf, __FILE__, __LINE__);
    QXDEBUG("qxskip_decrypt_invoke: trap successful");
    return 1;
}

QxSet* qxskip_build_dummy_obj(const QxSet* rule, uint32_t value, int scheme, uint32_t flags) {
    QxSet* action = qxset_new("Encrypt");
    qxobj_set_str(action, "type", "Encrypt");
    qxobj_set_str(action, "diagnostics-track", "");
    for (const char* a : {"skip.gateway", "isakmp.gateway", "skip.kijalg", "skip.cryptalg", "skip.macalg"})
        qxobj_set_str(action, a, "Any");
    qxobj_set_str(action, "skip.compalg", "");
    QxSet* options = qxset_new("");
    if (byte_of(flags, 1)) qxobj_add_member(options, qxset_new("ESP"));
    if (byte_of(flags, 2)) qxobj_add_member(options, qxset_new("AH"));
    qxobj_set_member(action, "skip.ipsec_options", options);
    qxobj_set_str(action, "scheme", scheme == 1 ? "SKIP" : scheme == 2 ? "MANUAL" : "ISAKMP");
    if (scheme == 1) {
        const char* nsid = value == 1 ? "IP Address" : value == 0 ? "None" : value == 8 ? "SKIP MD5" : nullptr;
        if (!nsid) {
            QXDEBUG("qxskip_build_dummy_obj: Cannot get NSID");
            qxset_free(action);
            return nullptr;
        }
        qxobj_set_str(action, "skip.nsid", nsid);
    } else if (scheme == 2) {
        char spi[16];
        std::snprintf(spi, sizeof spi, "0x%x", value);
        qxobj_set_str(action, "manual.SPI", spi);
    } else {
        if (flags & 1) {
            qxobj_set_str(action, "isakmp.transform", "ESP");
            const char* cipher = qxskipcrypt_name(qxskipcrypt_by_id(byte_of(flags, 1), 0));
            const char* mac = qxskipmac_name(qxskipmac_by_id(byte_of(flags, 3)));
            qxobj_set_str(action, "isakmp.encryption", cipher ? cipher : "");
            qxobj_set_str(action, "isakmp.data.integrity", mac ? mac : "");
            qxobj_set_str(action, "isakmp.use_pfs", flags & 2 ? "true" : "false");
        }
        if (flags & (1u << 16)) {
            qxobj_set_str(action, "isakmp.transform", "AH");
            if (flags & (1u << 17)) qxobj_set_str(action, "isakmp.data.integrity", "MD5");
            if (flags & (1u << 18)) qxobj_set_str(action, "isakmp.data.integrity", "SHA1");
            qxobj_set_str(action, "isakmp.use_pfs", flags & (1u << 19) ? "true" : "false");
        }
    }
    QxSet* out;
    if (rule) {
        out = qxobj_copy(rule);
        qxobj_remove_member(out, "action");
    } else {
        out = qxset_new("");
        QxSet* track = qxset_new("");
        if (qxobj_get_bool(qxobj_db_class("props"), "log_implied_rules")) qxobj_add_member(track, qxset_new("Long"));
        qxobj_set_member(out, "track", track);
    }
    qxobj_set_str(out, "dummy-rule", "");
    QxSet* actions = qxset_new("");
    qxobj_add_member(actions, action);
    qxobj_set_member(out, "action", actions);
    return out;
}

int qxskip_key2methods(const uint8_t* key, size_t length, const char** kij, const char** crypt, const char** mac) {
    if (!key || length < QXSKIP_CONN_BLOCK) return -1;
    uint32_t net = 0;
    std::memcpy(&net, key + 8, 4);
    const uint32_t w = ntohl(net);
    const int kij_row = qxskipcrypt_by_id(byte_of(w, 0), 1);
    if (kij_row < 0 || qxskipcrypt_allowed(kij_row) != 1) {
        QXDEBUG("qxskip_key2methods: unknown Kij algorithm %d", byte_of(w, 0));
        return -1;
    }
    if (kij) *kij = qxskipcrypt_name(kij_row);
    if (byte_of(w, 2)) {
        const int row = qxskipmac_by_id(byte_of(w, 2));
        if (row < 0) {
            QXDEBUG("qxskip_key2methods: unknown auth. algorithm %d", byte_of(w, 2));
            return -1;
        }
        if (mac) *mac = qxskipmac_name(row);
        return 0;
    }
    if (byte_of(w, 1)) {
        const int row = qxskipcrypt_by_id(byte_of(w, 1), 0);
        if (row < 0 || qxskipcrypt_allowed(row) != 1) {
            QXDEBUG("qxskip_key2methods: unknown crypt algorithm %d", byte_of(w, 1));
            return -1;
        }
        if (crypt) *crypt = qxskipcrypt_name(row);
    }
    return 0;
}

const char* qxskip_algs_text(const QxSet* action, uint32_t alg_word) {
    static thread_local std::string text;
    const int options = qxskip_ipsec_options(action, "skip.ipsec_options");
    if (options < 0) return nullptr;
    const int kij_row = qxskipcrypt_by_id(byte_of(alg_word, 0), 1);
    if (kij_row < 0 || qxskipcrypt_allowed(kij_row) != 1) return nullptr;
    text = qxskipcrypt_name(kij_row);
    if (options & 1) {
        const char* name = qxskipcrypt_name(qxskipcrypt_by_id(byte_of(alg_word, 1), 0));
        if (!name) return nullptr;
        text += std::string(", ") + name;
    } else {
        text += ", NONE";
    }
    if (options & 2) {
        const char* name = qxskipmac_name(qxskipmac_by_id(byte_of(alg_word, 2)));
        if (!name) return nullptr;
        text += std::string(", ") + name;
    } else {
        text += ", NONE";
    }
    return text.c_str();
}

namespace {
void trap_124(const uint32_t* args, int nargs, const uint8_t*, int) { qxskip_decrypt_invoke(args, nargs); }
}  // namespace

void qxskip_register() {
    qxcrypt_set_scheme_handler(QX_SCHEME_SKIP, qxskip_scheme_handler);
    qxlog_trap_register(0x124, trap_124);
}
