#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxtrackconn.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxtrack.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_trap.h"


namespace {

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }
int64_t (*g_now)() = system_now;

// The last record written, for repeat suppression.
struct Last {
    bool valid = false;
    QxConnId conn{};
    int64_t when = 0;
    int op = -1;
    // A record repeats when it has the connection and operation of the last
    // one written less than 30 seconds before.
    bool repeats(const QxConnId& c, int o, int64_t now) const {
        return valid && qxconn_same(conn, c) && op == o && now - when < 30;
    }
    void remember(const QxConnId& c, int o, int64_t now) {
        valid = true;
        conn = c;
        op = o;
        when = now;
    }
};
Last g_crypt_last;
Last g_manual_last;

const char* or_empty(const char* s) { return s ? s : ""; }

bool tracks_account(const QxSet* rule) {
    if (!rule) return false;
    const QxSet* track = rule->find_member(QxAtom("track"));
    if (!track) return false;
    const QxSet* first = track->find_member(QxAtom::empty_atom());
    const char* name = qxset_name(first ? first : track);
    return name && strcasecmp(name, "account") == 0;
}

bool is_rpc(const QxConnId& c) {
    if (c.proto != QX_PROTO_TCP && c.proto != QX_PROTO_UDP) return false;
    const uint32_t kind = (ntohl(c.entry) >> 8) & 0xf;
    return kind >= 2 && kind <= 4;
}

}  // namespace

void qxcrypt_log_set_clock(int64_t (*now)()) {
    g_now = now ? now : system_now;
    g_crypt_last = Last{};
    g_manual_last = Last{};
}

const char* qxcrypt_log_scheme_name(int scheme) {
    switch (scheme) {
    case QX_SCHEME_QXZ: return "QXZ";
    case QX_SCHEME_SKIP: return "SKIP";
    case QX_SCHEME_MANUAL: return "Manual IPSec";
    case QX_SCHEME_ISAKMP: return "IKE";
    default: return "";
    }
}

int qx_hex_bytes(const uint8_t* bytes, char* text, int count) {
    if (count < 0) return -1;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    text[2 * count] = '\0';
    return 0;
}

int qxcrypt_log(const QxCryptLogEntry& e) {
    if (e.reason && *e.reason) QXDEBUG("qxcrypt_log: protocol reason : %s", e.reason);
    const bool failure = e.op == QXLOG_OP_FAIL_DECRYPT || e.op == QXLOG_OP_FAIL;
    QxSet* settings = qx_log_option_value(e.rule_obj, nullptr, "crypt");
    std::string format = "crypt";
    const char* alert = nullptr;
    if (settings) {
        const char* f = failure ? qxobj_get_str(settings, "log-failure") : qxset_name(settings);
        format = or_empty(f);
        alert = qxobj_get_str(settings, failure ? "alert-failure" : "alert");
        if (alert && !*alert) alert = nullptr;
    }
    if (format.empty()) {
        QXDEBUG("qxcrypt_log: no logging requested");
        return 0;
    }
    const int64_t now = g_now();
    if (g_crypt_last.repeats(e.conn, e.op, now)) {
        QXDEBUG("qxcrypt_log: skipped sending log op %d\n", e.op);
        return 0;
    }
    g_crypt_last.remember(e.conn, e.op, now);

    std::string methods;
    const char* spi = "";
    if (e.methods) {
        int cipher = e.method_ids[0], keym = e.method_ids[1], md = e.method_ids[2];
        const bool known = cipher >= 0 && keym >= 0 && md >= 0;
        if (!known && qxkey_get_methods(e.methods, &cipher, &keym, &md, nullptr) != 0) {
            QXDEBUG("qxcrypt_log: get_methods() failed\n");
        } else {
            const char* mdname = qxmd_name(md);
            // Each name cut to 128 bytes; joined by hand, as this runs for
            // every logged connection.
            auto cut = [](const char* name) { return std::string_view(name).substr(0, 128); };
            methods.append(cut(or_empty(qxcrypto_scheme_name(keym))))
                .append(1, ',')
                .append(cut(or_empty(qxcrypto_scheme_name(cipher))))
                .append(1, ',')
                .append(cut(mdname && *mdname ? mdname : "NONE"));
        }
    } else if ((!e.reason || !*e.reason) && e.scheme != QX_SCHEME_QXZ) {
        if (e.scheme == QX_SCHEME_MANUAL) {
            const QxSet* action = qxkey_encrypt_action(e.rule_obj);
            spi = or_empty(action ? qxcrypt_attr(action, "manual.SPI") : nullptr);
        }
        const char* text = e.methods_text;
        if (!text && e.scheme == QX_SCHEME_MANUAL) text = qxmanual_methods_text(spi);
        methods = or_empty(text);
    }

    const QxTuple t = qxconn_tuple(e.conn);
    uint32_t service = 0, sport = 0, rpc = 0, icmp_type = 0, icmp_code = 0;
    const uint32_t arg = ntohl(e.conn.arg);
    if (t.proto == QX_PROTO_TCP || t.proto == QX_PROTO_UDP) {
        service = t.dport;
        sport = t.sport;
        if (is_rpc(e.conn)) rpc = arg;
    } else if (t.proto == QX_PROTO_ICMP) {
        icmp_type = arg >> 8;
        icmp_code = arg & 0xff;
    }
    if (format == "crypt") {
        if (t.proto == QX_PROTO_ICMP)
            format = "crypt_icmp";
        else if (is_rpc(e.conn))
            format = "crypt_rpc";
    }
    const char* reason = e.reason && *e.reason ? e.reason : nullptr;
    const char* dec_reason = reason && e.reason_kind == QXLOG_REASON_DECRYPT && e.op != QXLOG_OP_DECRYPTED ? reason : "";
    const char* enc_reason = reason && e.reason_kind == QXLOG_REASON_ENCRYPT ? reason : "";
    const char* ok_reason = reason && e.reason_kind == QXLOG_REASON_DECRYPT && e.op == QXLOG_OP_DECRYPTED ? reason : "";
    uint32_t rule = static_cast<uint32_t>(e.rule);
    if (tracks_account(e.rule_obj)) rule |= 0x80000000u;
    QXDEBUG("qxcrypt_log: sending log op %d", e.op);
    return print_message(format.c_str(), alert, e.op, 0,
                         "src dst proto rule scheme: user srckeyid dstkeyid SPI: methods: service s_port rpc_prog "
                         "icmp-type icmp-code 'decryption failure:' 'encryption failure:' 'success reason:' "
                         "xlatesrc xlatedst xlatesport xlatedport",
                         {t.src, t.dst, t.proto, rule, qxcrypt_log_scheme_name(e.scheme), or_empty(e.user),
                          or_empty(e.srckeyid), or_empty(e.dstkeyid), spi, methods.c_str(), service, sport, rpc,
                          icmp_type, icmp_code, dec_reason, enc_reason, ok_reason, e.xlatesrc, e.xlatedst,
                          e.xlatesport, e.xlatedport});
}

namespace {

// Bit 0x1 for "ESP", 0x2 for "AH" among the set's members; -1 when the set
// is missing or names something else.
int ipsec_options(const QxSet* set) {
    if (!set) return -1;
    QxSet** parts = qxobj_get_members(set, nullptr);
    int bits = 0;
    for (QxSet** p = parts; p && *p && bits >= 0; ++p) {
        const char* n = qxset_name(*p);
        if (strcasecmp(n, "ESP") == 0)
            bits |= 0x1;
        else if (strcasecmp(n, "AH") == 0)
            bits |= 0x2;
        else
            bits = -1;
    }
    std::free(parts);
    return bits;
}

}  // namespace

void qxcrypt_log_conn(QxConnId* conn, int direction) {
    if (!conn) return;
    if (direction == 1) {
        qxcrypt_xlate_conn(conn, 1);
        return;
    }
    if (direction != 0) return;
    const QxTuple t = qxconn_tuple(*conn);
    const uint32_t key[5] = {t.src, t.sport, t.dport, t.proto, 0};
    std::vector<uint32_t> entry;
    int n = 0;
    if (get_from_qxx_auth_tbl(key, 5, &entry, &n) != 1 || entry.size() < 2) return;
    conn->dst = htonl(entry[0]);
    conn->dport = htons(static_cast<uint16_t>(entry[1]));
}

const char* qxmanual_methods_text(const char* spi) {
    thread_local std::string text;
    // The SPI as a number, however its text is written.
    char* end = nullptr;
    const unsigned long n = spi && *spi ? std::strtoul(spi, &end, 16) : 0;
    if (!end || *end) return nullptr;
    char canonical[24];
    std::snprintf(canonical, sizeof canonical, "0x%lx", n);
    QxSet* key = objkey_manual_key(canonical);
    if (!key) return nullptr;
    const int options = ipsec_options(qxobj_find_or_add(key, "ipsec_options", 0));
    const char* result = nullptr;
    if (options >= 0) {
        auto alg = [&](const char* attr, int bit) {
            const char* a = options & bit ? qxobj_get_str(key, attr) : nullptr;
            return std::string(a && *a ? a : "None");
        };
        text = alg("cryptalg", 0x1) + ", " + alg("authalg", 0x2);
        result = text.c_str();
    }
    qxset_free(key);
    return result;
}

void qxcrypt_log_keyinst(const QxSet* obj, const QxSet* ca, int rule) {
    const char* keyid = objkey_key_attr(obj, "qx");
    if (!keyid) return;
    QXDEBUG("qxcrypt_log_keyinst: sending keyinst log");
    print_message("keyinst", nullptr, QXLOG_OP_KEYINST, 0, "rule srckeyid 'key update for' 'signed by'",
                  {rule, keyid, or_empty(qxset_name(obj)), or_empty(ca ? objkey_ca_name(ca) : nullptr)});
}

void qxmanual_log(const QxConnId& conn, const char* reason, const char* scheme, const char* srckeyid,
                  const char* dstkeyid) {
    if (reason && *reason) QXDEBUG("qxipsec_log: protocol reason : %s", reason);
    const int64_t now = g_now();
    if (g_manual_last.repeats(conn, 0, now)) {
        QXDEBUG("qxmanual_log: skipped sending log op %d\n", 0);
        return;
    }
    g_manual_last.remember(conn, 0, now);
    QXDEBUG("qxmanual_log: sending log op %d", 0);
    const QxTuple t = qxconn_tuple(conn);
    print_message("crypt", nullptr, 0, 0, "src dst proto rule 'decryption failure:' srckeyid dstkeyid scheme:",
                  {t.src, t.dst, t.proto, 0, or_empty(reason), or_empty(srckeyid), or_empty(dstkeyid),
                   or_empty(scheme)});
}

int qxcryptlogtrap(const uint32_t* w, int n) {
    if (n < 13) return 0;
    QXDEBUG("qxcryptlogtrap: src %x dst %x proto %x errorcode %d spi 0x%8.8x owner %x scheme %d", w[0], w[2], w[4],
            static_cast<int>(w[6]), w[7], w[8], static_cast<int>(w[12]));
    return 0;
}

int qxcryptlogconntrap(const uint32_t* w, int n) {
    if (n < 17) return -1;
    QXDEBUG("qxcryptlogtrapconn: got connection to log");
    const uint32_t src = w[0], sport = w[1], dst = w[2], dport = w[3], proto = w[4];
    const int scheme = static_cast<int>(w[5]);
    const bool outbound = w[8] != 0;
    const int rule = static_cast<int>(w[9]);
    if (w[10] != 0) {
        qx_error_log(0, 0, "qxcryptlogconntrap: myspi expected to be 0");
        return -1;
    }
    char spi[16] = "";
    if (w[11] != 0) std::snprintf(spi, sizeof spi, "0x%02x", w[11]);
    const QxConnId conn = qxconn_make(outbound ? 3 : 4, 0, src, sport, dst, dport, proto);
    char name[32];
    std::snprintf(name, sizeof name, "rule-%d", rule);
    QxSet* rules = open_database_rules("rules");
    QxSet* rule_obj = rules ? qxobj_find_by_name(rules, name) : nullptr;
    if (rule_obj && tracks_account(rule_obj)) {
        const uint32_t key[5] = {src, sport, dst, dport, proto};
        if (qx_dtab_exists(QXD_TRACKED_TABLE, key, 5) != 1)
            qxd_add_to_tracked(src, sport, dst, dport, proto, static_cast<uint32_t>(rule), 0, 0, nullptr, w[16], 0, 1);
    }
    switch (scheme) {
    case QX_SCHEME_ISAKMP: {
        char desc[32];
        std::snprintf(desc, sizeof desc, "%08x%08x", w[6], w[7]);
        QxCryptLogEntry e;
        e.conn = conn;
        e.op = outbound ? QXLOG_OP_KEYED : QXLOG_OP_DECRYPTED;
        e.rule = rule;
        e.rule_obj = rule_obj;
        (outbound ? e.dstkeyid : e.srckeyid) = spi;
        e.scheme = QX_SCHEME_ISAKMP;
        e.methods_text = desc;
        e.xlatesrc = w[12];
        e.xlatesport = w[13];
        e.xlatedst = w[14];
        e.xlatedport = w[15];
        qxcrypt_log(e);
        return 0;
    }
    case QX_SCHEME_SKIP: qx_error_log(0, 0, "qxcryptlogtrapconn: SKIP not supported"); return 0;
    case QX_SCHEME_MANUAL: qx_error_log(0, 0, "qxcryptlogtrapconn: MANUAL IPSEC not supported"); return 0;
    default: qx_error_log(0, 0, "qxcryptlogtrapconn: unknown scheme %d\n", scheme); return 0;
    }
}

namespace {
void trap_12b(const uint32_t* args, int nargs, const uint8_t*, int) { qxcryptlogtrap(args, nargs); }
void trap_12c(const uint32_t* args, int nargs, const uint8_t*, int) { qxcryptlogconntrap(args, nargs); }
}  // namespace

void qxcrypt_log_register_traps() {
    qxlog_trap_register(0x12b, trap_12b);
    qxlog_trap_register(0x12c, trap_12c);
}
