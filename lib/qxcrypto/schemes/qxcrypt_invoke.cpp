#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_ranges.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxcrypt_match.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxcrypto/schemes/qxskip.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxsys/qxtrackconn.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxnetmatch.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "lib/qxu/qxtrack.h"
#include "qxd/rdp.h"
#include "qxlog/qxlog_trap.h"


namespace {

QxSchemeHandler g_handlers[4] = {};
bool g_rand_scheduled = false;
QxConnId g_current{};

bool tcp_or_udp(uint32_t proto) { return proto == QX_PROTO_TCP || proto == QX_PROTO_UDP; }

void rand_exchange(void*) { qxrand_kernel_exchange(); }

void delhold(uint32_t packet_id, const char* what) {
    if (packet_id == 0) return;
    uint32_t id = packet_id;
    if (qx_kernel_ioctl(QXDELHOLD, &id) != 0) QXDEBUG("%s", what);
}

void sendhold(uint32_t packet_id, const char* what) {
    if (packet_id == 0) return;
    uint32_t id = packet_id;
    if (qx_kernel_ioctl(QXSENDHOLD, &id) != 0) QXDEBUG("%s", what);
}

void set_ref(QxSet*& slot, QxSet* set) {
    if (set) QxSet_ref(set);
    QxSet_unref(slot);
    slot = set;
}


const char* set_name_or(const QxSet* s, const char* fallback) {
    const char* n = qxset_name(s);
    return n && *n ? n : fallback;
}

// What one trap carries beyond the request.
struct Trap {
    QxCryptRequest* req = nullptr;
    const QxSet* action = nullptr;
    int scheme = QX_SCHEME_QXZ;  // known once the action is read
    bool scheme_known = false;
    uint32_t incoming_scheme = 0;
    bool folded = false;
    uint32_t reply_addr = 0;  // host order; 0 none
};

void log_reason(const Trap& t, const char* reason, int scheme, int op = QXLOG_OP_FAIL) {
    QxCryptLogEntry e;
    e.conn = t.req->conn;
    e.op = op;
    e.rule = t.req->rule_num;
    e.reason = reason;
    e.rule_obj = t.req->rule;
    e.scheme = scheme;
    e.xlatesrc = t.req->trap[15];
    e.xlatedst = t.req->trap[16];
    e.xlatesport = t.req->trap[17];
    e.xlatedport = t.req->trap[18];
    qxcrypt_log(e);
}

int end_drop(Trap& t) {
    drop_encryption(t.req, t.req->packet_id);
    qxcrypt_request_free(t.req);
    return -1;
}

// QXZ refuses the connection; the other schemes discard the packet.
int end_reject(Trap& t) {
    if (t.scheme == QX_SCHEME_QXZ)
        reject_encryption(t.req, t.req->packet_id);
    else
        drop_encryption(t.req, t.req->packet_id);
    qxcrypt_request_free(t.req);
    return -1;
}

// The IKE schemes propose the subnets of the two domains that hold the
// connection's ends (host order).
bool with_ranges(Trap& t, uint32_t mine, uint32_t theirs) {
    if (t.scheme != QX_SCHEME_MANUAL && t.scheme != QX_SCHEME_ISAKMP) return true;
    QxCryptRequest* req = t.req;
    if (set_possible_ranges(req->peer, mine, theirs, &req->my_range, &req->peer_range, &req->range_used) == 0)
        return true;
    QXDEBUG("qx_encrypt_invoke: problem in calculating configured ranges");
    log_reason(t, "Cannot calculate IKE ranges", t.scheme);
    return false;
}

int hand_over(Trap& t) {
    QxSchemeHandler h = g_handlers[t.scheme];
    if (!h) {
        qx_error_log(0, 0, "qx_encrypt_invoke: scheme %s not available", qxcrypt_scheme_name(t.scheme));
        log_reason(t, "Unknown scheme", t.scheme);
        return end_drop(t);
    }
    t.req->scheme = t.scheme;
    return h(t.req);
}

bool is_any(const QxSet* s) { return s && strcasecmp(set_name_or(s, ""), "any") == 0; }

QxSet* netobj_by_name(const char* name) {
    QxSet* cls = qxobj_db_class("netobj");
    return cls && name ? qxobj_find_by_name(cls, name) : nullptr;
}

int outgoing(Trap& t) {
    QxCryptRequest* req = t.req;
    if (!t.action) {
        qx_error_log(0, 0, "qx_encrypt_invoke: action 'Encrypt' not found in rule %d", req->rule_num);
        return end_drop(t);
    }
    QXDEBUG("qx_encrypt_invoke: starting encryption");
    const char* scheme_name = qxcrypt_scheme_name(t.scheme);
    QxSet* chosen = get_peergw(req->rule, 0, scheme_name);
    if (!chosen || !*set_name_or(chosen, "")) {
        qx_error_log(0, 0, "qx_encrypt_invoke: no Peer Gateway chosen in Encryption Properties of rule %d",
                     req->rule_num);
        return end_reject(t);
    }
    QxSet* chosen_obj = nullptr;
    if (!is_any(chosen)) {
        chosen_obj = netobj_by_name(qxset_name(chosen));
        if (!chosen_obj) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "Missing network object for %.80s", set_name_or(chosen, "N/A"));
            log_reason(t, reason, t.scheme);
            return end_reject(t);
        }
    }
    QxSet* me = qxobj_get_myself(0);
    if (!me) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "I (%.80s) don't have a network object", qx_my_hostname());
        log_reason(t, reason, t.scheme);
        return end_reject(t);
    }
    set_ref(req->local, me);
    if (!req->peer) {
        QxSet* gws = objkey_scheme_gateways(req->conn.dst, scheme_name, 1);
        if (!gws || qxobj_count_members(gws) == 0) {
            QxSet_unref(gws);
            log_reason(t, "No peer gateway found for the destination", t.scheme);
            return end_reject(t);
        }
        set_ref(req->peer, gws);
        QxSet_unref(gws);
    }
    if (chosen_obj) {
        bool matches = false;
        for (int i = 0; i < req->peer->member_count() && !matches; ++i)
            matches = std::strcmp(set_name_or(req->peer->member_at(i), ""), qxset_name(chosen_obj)) == 0;
        if (!matches) {
            char reason[200];
            std::snprintf(reason, sizeof reason, "Rule peer gateway (%.128s) does not match destination",
                          qxset_name(chosen));
            log_reason(t, reason, t.scheme);
            return end_reject(t);
        }
        QxSet* only = qxset_new("");
        qxobj_add_member(only, chosen_obj);
        set_ref(req->peer, only);
    }
    const uint32_t xsrc = req->trap[15], xdst = req->trap[16];
    const uint32_t mine = t.folded || xsrc == 0 ? ntohl(req->conn.src) : xsrc;
    if (!with_ranges(t, mine, xdst ? xdst : ntohl(req->conn.dst))) return end_drop(t);
    return hand_over(t);
}

int incoming(Trap& t) {
    QxCryptRequest* req = t.req;
    if (t.scheme == QX_SCHEME_QXZ) {
        // The other side starts QXZ exchanges: tell it, and let the packet go.
        QXDEBUG("qx_encrypt_invoke: state problem");
        // The source knows the connection as it sent it; the request keeps
        // the kernel's form, which its verdict needs.
        QxConnId sent = req->conn;
        qxcrypt_xlate_conn(&sent, 0);
        QxSet* empty = qxset_new("");
        QxSet_ref(empty);
        rdp_sendto(ntohl(req->conn.src), rdp_peer_port(), RDP_CMD_QXZ_NOTICE, empty, &sent, sizeof sent, nullptr, 0,
                   nullptr);
        QxSet_unref(empty);
        // Discarded as the drop verdict does it, so that no stale request
        // entry stays behind in the kernel.
        drop_encryption(req, req->packet_id);
        qxcrypt_request_free(req);
        return 0;
    }
    if (t.incoming_scheme != static_cast<uint32_t>(t.scheme)) {
        if (t.scheme == QX_SCHEME_SKIP) {
            QXDEBUG("Supposed to get a SKIP packet");
            log_reason(t, "Packet is not SKIP", t.scheme);
        } else {
            QXDEBUG("Supposed to get an IPSEC packet");
            log_reason(t, "Packet is not IPSEC", t.scheme);
        }
        return end_drop(t);
    }
    QxSet* me = qxobj_get_myself(0);
    if (!me) {
        QXDEBUG("qx_encrypt_invoke: I don't have a network object");
        char reason[128];
        std::snprintf(reason, sizeof reason, "I (%.80s) don't have a network object", qx_my_hostname());
        log_reason(t, reason, t.scheme);
        return end_drop(t);
    }
    set_ref(req->local, me);
    // The tunnel's far end must be a host of the scheme that serves the
    // connection's source.
    QxSet* peer = qxipsechost_from_ipaddr(htonl(req->trap[11]), 1, t.scheme);
    if (!peer) {
        QXDEBUG("qx_encrypt_invoke: peer: no network object for %x", req->trap[11]);
        log_reason(t, "Cannot find peer host", t.scheme);
        return end_drop(t);
    }
    const QxSet* peer_domain = objkey_gw_encdomain(peer);
    if (!peer_domain || !qx_ip_in_netobj(peer_domain, req->conn.src, 1)) {
        QXDEBUG("qx_encrypt_invoke: peer %s is not responsible for source %x", qxset_name(peer), ntohl(req->conn.src));
        char reason[128];
        std::snprintf(reason, sizeof reason, "The source of the connection is not within %.30s's encryption domain",
                      set_name_or(peer, "peer"));
        log_reason(t, reason, t.scheme);
        return end_drop(t);
    }
    QxSet* only = qxset_new("");
    qxobj_add_member(only, peer);
    set_ref(req->peer, only);
    if (!with_ranges(t, t.reply_addr ? t.reply_addr : ntohl(req->conn.dst), ntohl(req->conn.src))) return end_drop(t);
    return hand_over(t);
}

// Both ends in the domain: in clear unless a gateway of the scheme serves
// the end that is not this host.
int both_inside(Trap& t) {
    QxCryptRequest* req = t.req;
    const uint32_t src = req->conn.src, dst = req->conn.dst;
    const bool src_me = qx_is_my_ip(src) != 0, dst_me = qx_is_my_ip(dst) != 0;
    uint32_t other = 0;
    if (src_me != dst_me) other = src_me ? dst : src;
    const bool covered = other && !qx_is_my_ip(other) &&
                         qxcrypt_gw_covers(other, qxcrypt_scheme_name(t.scheme), other == dst ? 1 : 0);
    if (!covered) {
        if (allow_encryption("accepted", 0, req, req->rule_num, req->packet_id, 0, 0, 0, req->ifid) != 0) {
            drop_encryption(req, req->packet_id);
            qxcrypt_request_free(req);
            return -1;
        }
        if (!t.folded) log_reason(t, "gateway connected to both endpoints", t.scheme, QXLOG_OP_CLEAR);
        qxcrypt_request_free(req);
        return 0;
    }
    QXDEBUG("qx_encrypt_invoke: yet doing encryption with %x", ntohl(other));
    return incoming(t);
}

}  // namespace

void qxcrypt_seed_kernel() {
    uint8_t bytes[8];
    if (qxrand_bytes(bytes, sizeof bytes) < 0) return;
    for (int i = 0; i < 2; ++i) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        if (qx_kernel_ioctl(QX_IOCTL_SEED, &word) != 0) qx_error_log(0, 0, "cannot send random seed to kernel");
    }
}

int qxcrypt_xlate_conn(QxConnId* conn, int direction) {
    if (!conn) return 0;
    const QxTuple t = qxconn_tuple(*conn);
    uint32_t w[5];
    std::memcpy(w, t.words(), sizeof w);
    if (proxied_xlate(w, direction) == 0) return 0;
    *conn = qxconn_make(ntohl(conn->arg), ntohl(conn->entry), w[0], w[1], w[2], w[3], w[4]);
    return 1;
}

QxCryptRequest* qxcrypt_request_new() { return new QxCryptRequest(); }

void qxcrypt_request_free(QxCryptRequest* req) {
    if (!req) return;
    QxSet_unref(req->local);
    QxSet_unref(req->peer);
    QxSet_unref(req->rule);
    QxSet_unref(req->extra);
    delete req;
}

void qxcrypt_set_scheme_handler(int scheme, QxSchemeHandler handler) {
    if (scheme >= 0 && scheme < 4) g_handlers[scheme] = handler;
}

int drop_encryption(QxCryptRequest* req, uint32_t packet_id) {
    const QxTuple t = qxconn_tuple(req->conn);
    if (qx_dtab_del("encryption_requests", t.words(), 5) != 0)
        QXDEBUG("drop_encryption: qx_dtab_del(%s) failed", "encryption_requests");
    QXDEBUG("drop_encryption: dropping packet id %x\n", packet_id);
    delhold(packet_id, "drop_encryption: qxdelhold failed");
    return 0;
}

int reject_encryption(QxCryptRequest* req, uint32_t packet_id) {
    const QxTuple t = qxconn_tuple(req->conn);
    if (qx_dtab_del("encryption_requests", t.words(), 5) != 0)
        QXDEBUG("reject_encryption: qx_dtab_del(%s) failed", "encryption_requests");
    if (!tcp_or_udp(t.proto)) {
        delhold(packet_id, "reject_encryption: qxdelhold failed");
        return 0;
    }
    if (qx_dtab_set("rejected_encryptions", t.words(), 5, 5) != 0) {
        qx_error_log(0, 0, "rejected_encryptions: qx_dtab_set(%s) failed", "rejected_encryptions");
        // The refusal cannot be written: the packet must still end, and
        // discarding it is what refusal would have come to.
        delhold(packet_id, "reject_encryption: qxdelhold failed");
        return -1;
    }
    QXDEBUG("reject_encryption: sending packet id %x\n", packet_id);
    sendhold(packet_id, "reject_encryption: qxsendhold failed");
    return 0;
}

namespace {

uint32_t kernel_control_version() {
    static bool read = false;
    if (!read) {
        read = true;
        load_control_version("state");
    }
    return qx_control_version();
}

// A connection that arrived encrypted no longer waits: the kernel meets its
// next packet with the key now pending.
void end_pending(const QxCryptRequest* req, int rule) {
    QxTuple p = qxconn_tuple(req->conn);
    if (p.proto != QX_PROTO_TCP) p.dport = 0;
    if (!tcp_or_udp(p.proto)) {
        p.sport = static_cast<uint32_t>(rule);
        qx_dtab_del("encryption_requests", p.words(), 5);
    }
    uint32_t w[5];
    std::memcpy(w, p.words(), sizeof w);
    proxied_rev_xlate(w, 0);
    qx_dtab_del("connections", w, 5);
}

}  // namespace

int allow_encryption(const char* table, uint32_t key, QxCryptRequest* req, int rule, uint32_t packet_id,
                     int reversed, uint32_t flags, int track, uint32_t ifid) {
    QxTuple t = qxconn_tuple(req->conn);
    bool connections = std::strcmp(table, "connections") == 0;
    const bool accepted = std::strcmp(table, "accepted") == 0;
    bool pending = std::strcmp(table, "decryption_pending") == 0;
    int result = 0;
    uint32_t flag_word = flags;
    if (key) {
        if (reversed && connections) {
            t = {t.dst, t.dport, t.src, t.sport, t.proto};
            flag_word = 7 - flags;
        }
        flag_word |= ntohl(req->conn.entry) & 0xffffff00u;
        QXDEBUG("allow_encryption: table=%s, vals=<%x,%x,%x,%x,%x,%x,%x>", table, t.src, t.sport, t.dst, t.dport,
                t.proto, key, flag_word);
    } else {
        QXDEBUG("allow_encryption: table=%s, vals=<%x,%x,%x,%x,%x>", table, t.src, t.sport, t.dst, t.dport, t.proto);
    }
    if (key && pending) {
        QxTuple r{t.dst, t.dport, t.src, t.sport, t.proto};
        if (!tcp_or_udp(t.proto) && kernel_control_version() > 0x2fffffffu) {
            QXDEBUG("allow_encryption: changing rule number %d %s", rule, "to zero");
            t.sport = 0;
        } else {
            if (t.proto == QX_PROTO_UDP) r.dport = 0;
            std::vector<uint32_t> found;
            int count = 0;
            if (qx_dtab_get("connections", r.words(), 5, &found, &count) > 0) {
                if (found.size() >= 3 && found[2] == 4) {
                    qx_error_log(0, 0, "allow_encryption: illegal reversed conn");
                    return -1;
                }
                // The connection this host opened is answered: its own entry
                // takes the key, for both directions.
                QXDEBUG("allow_encryption: requesting reverse conn");
                t = {t.dst, t.dport, t.src, t.sport, t.proto};
                table = "connections";
                connections = true;
                pending = false;
                flag_word = (flag_word & ~0xfcu) | 3;
                result = 1;
            }
        }
    }
    if (!connections && !accepted) {
        uint32_t words[7] = {t.src, t.sport, t.dst, t.dport, t.proto, key, flag_word};
        if (qx_dtab_set(table, words, 5, key ? 7 : 5) != 0) {
            qx_error_log(0, 0, "allow_encryption: qx_dtab_set(%s) failed", table);
            return -1;
        }
        if (pending) end_pending(req, rule);
        return 0;
    }
    const uint32_t timeout = t.proto == QX_PROTO_TCP ? 0 : t.proto == QX_PROTO_UDP ? qxcrypt_udp_timeout() : 60;
    uint32_t words[8] = {t.src, t.sport, t.dst, t.dport, t.proto, 0, 1, 4};
    if (connections) {
        words[5] = key;
        words[6] = flag_word;
        words[7] = 0;
    }
    if (qx_dtab_record_conn(words, 8, timeout) != 0) {
        qx_error_log(0, 0, "allow_encryption: qx_dtab_record_conn failed");
        return -1;
    }
    if (track && connections && qx_dtab_exists(QXD_TRACKED_TABLE, t.words(), 5) != 1)
        qxd_add_to_tracked(t.src, t.sport, t.dst, t.dport, t.proto, static_cast<uint32_t>(rule), 0, 0, nullptr, ifid,
                           0, 1);
    const QxTuple orig = qxconn_tuple(req->conn);
    if (qx_dtab_del("encryption_requests", orig.words(), 5) != 0)
        QXDEBUG("allow_encryption: qx_dtab_del(%s) failed", "encryption_requests");
    QXDEBUG("allow_encryption: sending packet id %x", packet_id);
    sendhold(packet_id, "qxsendhold failed");
    return result;
}

uint32_t qxcrypt_udp_timeout() {
    int v = 0;
    if (!qxobj_get_int(qxobj_db_class("props"), "udptimeout", &v)) return 40;
    if (v <= 3) return 4;
    return v > 3600 ? 3600 : static_cast<uint32_t>(v);
}

QxSet* qxcrypt_rule_by_number(int n) {
    QxSet* rules = open_database_rules("rules");
    if (!rules) return nullptr;
    // Every trap names its rule: made by hand, printf costs more than the find.
    char name[32] = "rule-";
    *std::to_chars(name + 5, name + sizeof name - 1, n).ptr = '\0';
    return qxobj_find_by_name(rules, name);
}

namespace {

bool op_not(const QxSet* set) {
    const char* op = qxobj_get_str(set, "op");
    return op && strncasecmp(op, "not", 3) == 0;
}

// A rule's address and service sets hold their objects as a group does.
void as_group(const QxSet* set) { qxobj_set_str(const_cast<QxSet*>(set), "type", "group"); }

bool match_addr(const QxSet* set, uint32_t address, bool destination, uint32_t bits) {
    if (!set || is_any(set)) return true;
    as_group(set);
    // A domain's members are known by name only: a rule that lets traffic
    // through counts them in, one that drops or refuses it does not.
    if (qx_domain_of_netobj(set)) return (bits & (QX_ACTION_DROP | QX_ACTION_REJECT)) == 0;
    bool hit;
    int user_group = 0;
    if (destination)
        hit = qx_ip_in_netobj(set, address, 1) != nullptr;
    else  // users by their location, and the networks and hosts themselves
        hit = qx_user_in_group(set, address, &user_group) != nullptr || qx_ip_in_netobj(set, address, 0) != nullptr;
    if (op_not(set) && !(hit && user_group)) return !hit;
    return hit;
}

bool match_service(const QxSet* set, const QxTuple& t, uint32_t bits) {
    if (!set || is_any(set)) return true;
    as_group(set);
    const int r = service_in_netobj(static_cast<int>(t.dport), static_cast<int>(t.sport), static_cast<int>(t.proto), set);
    if (r == 2) return (bits & (QX_ACTION_DROP | QX_ACTION_REJECT)) == 0;
    return op_not(set) ? r == 0 : r != 0;
}

}  // namespace

uint32_t rule_match(const QxSet* rule, const QxConnId& conn) {
    QXDEBUG("rule_match started...");
    const uint32_t bits = rule_action_bits(rule);
    if (bits == 0) {
        qx_error_log(0, 0, "rule_match : no action for %s", set_name_or(rule, ""));
        return 0;
    }
    QXDEBUG("rule_match : action_bits = %x", bits);
    if (!(bits & QX_ACTION_ENCRYPT) || (bits & 0x8000)) return 0;
    if (!match_addr(rule->find_member(QxAtom("src")), conn.src, false, bits)) return 0;
    QXDEBUG("rule_match: src match!");
    if (!match_addr(rule->find_member(QxAtom("dst")), conn.dst, true, bits)) return 0;
    QXDEBUG("rule_match: dst match!");
    if (!match_service(rule->find_member(QxAtom("services")), qxconn_tuple(conn), bits)) return 0;
    QXDEBUG("rule_match: srv match!");
    return bits;
}

QxSet* qxcrypt_find_rule(const QxConnId& conn, int* rule_num) {
    QxSet* rules = open_database_rules("rules");
    if (!rules) return nullptr;
    for (int i = 0; i < rules->member_count(); ++i) {
        QxSet* r = rules->member_at(i);
        if (!rule_is_encrypt(r) || !rule_match(r, conn)) continue;
        int n = 0;
        if (rule_num && std::sscanf(set_name_or(r, ""), "rule-%d", &n) == 1) *rule_num = n;
        return r;
    }
    return nullptr;
}

QxSet* get_peergw(QxSet* rule, int default_flag, const char* scheme) {
    static QxSet* any = nullptr;
    if (default_flag) {
        if (!any) {
            any = qxset_new("Any");
            QxSet_ref(any);
        }
        QXDEBUG("get_peergw: default \"Any\"");
        return any;
    }
    QxSet* action = rule_find_action(rule, "encrypt", 0);
    if (!action) return nullptr;
    std::string attr = "gateway";
    if (scheme && strcasecmp(scheme, "QXZ") != 0 && std::strlen(scheme) <= 7) {
        attr.clear();
        for (const char* p = scheme; *p; ++p) attr += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        attr += ".gateway";
    }
    QxSet* gw = action->find_member_text(attr.c_str());
    if (!gw) return nullptr;
    QxSet* first = gw->find_member(QxAtom::empty_atom());
    return first ? first : gw;
}

int qx_encrypt_invoke(const uint32_t* w, int n, const uint8_t*, int) {
    if (!w || n < 19) {
        qx_error_log(0, 0, "qx_encrypt_invoke: trap with %d words", n);
        return -1;
    }
    Trap t;
    t.req = qxcrypt_request_new();
    QxCryptRequest* req = t.req;
    std::memcpy(req->trap, w, sizeof req->trap);
    if (!g_rand_scheduled) {
        g_rand_scheduled = true;
        qxrand_kernel_exchange();
        T_event_periodic(600000, rand_exchange, nullptr);
    }
    qxcrypt_seed_kernel();

    uint32_t src = w[0], sport = w[1], dst = w[2], dport = w[3];
    const uint32_t proto = w[4];
    int rule_num = static_cast<int>(w[5]);
    const uint32_t packet_id = w[6], entry = w[7], arg = w[8];
    t.incoming_scheme = w[10];
    uint32_t& xsrc = req->trap[15];
    uint32_t& xdst = req->trap[16];
    if (!tcp_or_udp(proto)) {
        const uint32_t reverse[5] = {dst, static_cast<uint32_t>(rule_num), src, 0, proto};
        if (qx_dtab_lookup("connections", reverse, 5) == 1) {
            t.reply_addr = xdst ? xdst : dst;
            xsrc = 0;
        }
        sport = static_cast<uint32_t>(rule_num);
        dport = 0;
    }
    if (xsrc == src) xsrc = 0;
    if (xdst == dst) xdst = 0;
    req->conn = qxconn_make(arg, entry, src, sport, dst, dport, proto);
    req->packet_id = packet_id;
    req->ifid = w[9];
    req->rule_num = rule_num;
    g_current = req->conn;

    QxSet* rule = nullptr;
    if (rule_num > 0) {
        t.folded = is_newly_folded_connection(req->conn.src, req->conn.sport, req->conn.dst, req->conn.dport,
                                              proto) != 0;
        rule = qxcrypt_rule_by_number(rule_num);
        if (!rule) {
            qx_error_log(0, 0, "qx_encrypt_invoke: crypt rule %d not found", rule_num);
            return end_drop(t);
        }
    } else if (rule_num == 0) {
        // Only a proxied connection is searched for: the proxy's translation
        // names the connection the rules were written for.
        t.folded = qxcrypt_xlate_conn(&g_current, 1) != 0;
        if (t.folded) rule = qxcrypt_find_rule(g_current, &rule_num);
    } else if (rule_num == -1 || rule_num == -2) {
        t.folded = qxcrypt_xlate_conn(&g_current, rule_num == -1 ? 0 : 1) != 0;
        rule = qxcrypt_find_rule(g_current, &rule_num);
    }
    req->rule_num = rule_num;
    set_ref(req->rule, rule);
    t.action = rule ? rule_find_action(rule, "encrypt", 0) : nullptr;
    const bool accept_decrypt = qxobj_get_bool(qxobj_db_class("props"), "acceptdecrypt") != 0;
    if (!t.action && t.incoming_scheme == 0 && !accept_decrypt) {
        qx_error_log(0, 0, "qx_encrypt_invoke: action 'Encrypt' not found in rule %d", rule_num);
        return end_drop(t);
    }
    if (!t.action && t.incoming_scheme != 0 && accept_decrypt) {
        // An arriving encrypted packet that no rule of its own covers passes
        // under a substitute rule of the scheme it came in.
        QxSet* substitute = qxskip_build_dummy_obj(rule, w[14], static_cast<int>(t.incoming_scheme), w[13]);
        if (!substitute) return end_drop(t);
        set_ref(req->rule, substitute);
        t.action = rule_find_action(req->rule, "encrypt", 0);
    }
    const char* scheme_text = t.action ? qxcrypt_attr(t.action, "scheme") : nullptr;
    t.scheme = qxcrypt_scheme_number(scheme_text);
    if (t.scheme == QX_SCHEME_UNKNOWN) {
        QXDEBUG("qx_encrypt_invoke: unknown scheme %s", scheme_text);
        t.scheme = QX_SCHEME_QXZ;
        log_reason(t, "Unknown scheme", QX_SCHEME_UNKNOWN);
        return end_drop(t);
    }
    t.scheme_known = true;
    QXDEBUG(" ==> qx_encrypt_invoke: scheme is %s", qxcrypt_scheme_name(t.scheme));
    QXDEBUG("qx_encrypt_invoke: pckid=%x entry=%x conn=<%x,%d,%x,%d,%d> arg=%x", packet_id, entry, src, sport, dst,
            dport, proto, arg);
    QXDEBUG("qx_encrypt_invoke: ifid=%d, rule=%d", req->ifid, rule_num);
    QXDEBUG("qx_encrypt_invoke: xlatesrc=%x, xlatedst=%x", xsrc, xdst);
    QXDEBUG("qx_encrypt_invoke: xlatesport=%x, xlatedport=%x", req->trap[17], req->trap[18]);

    const bool dst_in = qxcrypt_domain_has_dst(req->conn.dst);
    const bool src_in = qxcrypt_domain_has_src(req->conn.src);
    if (!dst_in && !src_in) {
        QXDEBUG("qx_encrypt_invoke: gateway in the middle reject");
        log_reason(t, "Neither source nor destination are in my domain", t.scheme);
        return end_reject(t);
    }
    if (src_in && !dst_in) return outgoing(t);
    if (src_in && dst_in) return both_inside(t);
    return incoming(t);
}

namespace {
void trap_120(const uint32_t* args, int nargs, const uint8_t* data, int len) {
    qx_encrypt_invoke(args, nargs, data, len);
}
void trap_11f(const uint32_t* args, int nargs, const uint8_t*, int) { qx_decrypt_invoke(args, nargs); }
void trap_121(const uint32_t* args, int nargs, const uint8_t* data, int len) {
    qx_encrypt_intrcpt(args, nargs, data, len);
}
}  // namespace

void qxcrypt_register_traps() {
    qxlog_trap_register(0x120, trap_120);
    qxlog_trap_register(0x121, trap_121);
    qxlog_trap_register(0x11f, trap_11f);
    qxcrypt_log_register_traps();
    qxz_register();
    qxskip_register();
    qxipsec_spi_register();
    qxipsec_register();
}
