/*
 * Decides whether the key the kernel used for a connection is one that the rule allows.
 * qxcrypt_conn_match drives it: it reads the "connections" entry, fetches the key buffer that
 * entry names, decodes it with qxcrypt_key2methods and passes the result to qxcrypt_match_methods,
 * which hands MANUAL keys on to qxmanual_match_spi. On that path a failed lookup or an undecodable
 * key ends as undecided, so a caller can tell a fact that could not be had from a real mismatch.
 */
#include "lib/qxcrypto/schemes/qxcrypt_match.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxprint.h"


namespace {

// The index is the scheme number and equals the scheme byte of a key record, so the order is
// fixed. Both lookups below bound it with a literal 4, which has to grow with the table.
const char* const kSchemeNames[] = {"QXZ", "SKIP", "MANUAL", "ISAKMP"};

// A null on either side counts as different, so two absent names do not match each other.
bool same_nocase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The action found under "Encrypt" wins; qxkey_encrypt_action is asked only when that lookup gives
// null.
const QxSet* encrypt_action(QxSet* rule) {
    if (const QxSet* a = rule_find_action(rule, "Encrypt", 0)) return a;
    return qxkey_encrypt_action(rule);
}

// Words of a MANUAL or ISAKMP key record after its scheme word.
struct IpsecKey {
    // Order and width mirror the record, because read_ipsec_key copies raw bytes over this struct:
    // seven 32-bit words, 28 bytes, no padding.
    uint32_t peer, esp, ah, my_first, my_last, peer_first, peer_last;
};
constexpr size_t kIpsecKeySize = 4 + sizeof(IpsecKey);

// Copies instead of casting, since the byte buffer promises no alignment for 32-bit reads. On
// false, out is left untouched.
bool read_ipsec_key(const uint8_t* key, size_t length, IpsecKey* out) {
    if (length < kIpsecKeySize) return false;
    std::memcpy(out, key + 4, sizeof *out);
    return true;
}

}  // namespace

const char* qxcrypt_scheme_name(int scheme) {
    return scheme >= 0 && scheme < 4 ? kSchemeNames[scheme] : nullptr;
}

int qxcrypt_scheme_number(const char* name) {
    if (!name) return QX_SCHEME_QXZ;
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(name, kSchemeNames[i]) == 0) return i;
    return QX_SCHEME_UNKNOWN;
}

// The record does not contain the SPI. Its peer, methods word and two ranges form the six-word key
// under which the SA is looked up, and the SPI is taken from that SA.
int qxmanual_key2methods(const uint8_t* key, size_t length, char* spi, size_t size) {
    IpsecKey k;
    if (!read_ipsec_key(key, length, &k)) return -1;
    // ESP takes precedence: the AH word and table are used only when the ESP word is zero.
    const bool esp = k.esp != 0;
    const char* table = esp ? "ISAKMP_ESP_table" : "ISAKMP_AH_table";
    const uint32_t row[6] = {k.peer, esp ? k.esp : k.ah, k.my_first, k.my_last, k.peer_first, k.peer_last};
    std::vector<uint8_t> sa(esp ? 848 : 416);
    std::vector<uint32_t> value;
    // Passed in as the buffer's capacity, then read back as the number of bytes received.
    size_t got = sa.size();
    int n = qxtab_get_entries_ex(table, row, 6, &value, nullptr, nullptr, nullptr, &got, sa.data());
    // The SPI occupies bytes 12 to 15 of the SA, so fewer than 16 bytes cannot hold it.
    if (n <= 0 || got < 16) {
        QXDEBUG("qxmanual_key2methods: cannot find entry in table %s: %x %x %x-%x %x-%x", table, row[0], row[1],
                row[2], row[3], row[4], row[5]);
        return -1;
    }
    uint32_t word;
    std::memcpy(&word, sa.data() + 12, 4);
    // qxmanual_match_spi compares this text exactly, so the format matters: lower-case hex without
    // padding. The longest result, 0xffffffff, takes 11 bytes with its terminator and fits the
    // 16-byte spi field.
    std::snprintf(spi, size, "0x%x", word);
    return 0;
}

// The output is reset first but filled step by step, so after -1 it may hold some of the names;
// use it only after 0.
int qxcrypt_key2methods(const uint8_t* key, size_t length, QxKeyMethods* out) {
    *out = QxKeyMethods{};
    // Four bytes cover the scheme byte and the three QXZ method bytes. The IPsec schemes need 32
    // and check the length again themselves.
    if (!key || length < 4) return -1;
    out->scheme = key[0];
    switch (key[0]) {
    case QX_SCHEME_QXZ: {
        // Byte 1 is the data method, byte 2 the digest and byte 3 the key method. Data and key
        // methods share one name table; digests have their own.
        const int method = key[1], md = key[2], keym = key[3];
        out->key = qxcrypto_scheme_name(keym);
        if (!out->key) {
            qx_error_log(0, 0, "qxcrypt_key2methods: unknown keymethod %d", keym);
            return -1;
        }
        out->data = qxcrypto_scheme_name(method);
        if (!out->data) {
            qx_error_log(0, 0, "qxcrypt_key2methods: unknown method %d", method);
            return -1;
        }
        out->md = qxmd_name(md);
        if (!out->md) {
            qx_error_log(0, 0, "qxcrypt_key2methods: unknown mdmethod %d", md);
            return -1;
        }
        return 0;
    }
    case QX_SCHEME_SKIP:
        // The SKIP key layout belongs to its scheme, which is not part of
        // this client: such a key cannot be checked.
        return -1;
    case QX_SCHEME_MANUAL:
        if (qxmanual_key2methods(key, length, out->spi, sizeof out->spi) != 0) return -1;
        // From here key points into *out itself. A copy of the struct would still point at the
        // source's buffer, so the result has to be used in place.
        out->key = out->spi;
        return 0;
    case QX_SCHEME_ISAKMP: {
        IpsecKey k;
        if (!read_ipsec_key(key, length, &k)) return -1;
        std::memcpy(out->isakmp, &k.esp, 4);
        std::memcpy(out->isakmp + 4, &k.ah, 4);
        // These are eight raw bytes without a terminator, so key must not be read as a string for
        // this scheme. qxcrypt_match_methods returns before any text comparison of it.
        out->key = reinterpret_cast<const char*>(out->isakmp);
        return 0;
    }
    default: qx_error_log(0, 0, "qxcrypt_key2methods: unknown encryption scheme %d\n", key[0]); return -1;
    }
}

// A missing rule or action is undecided, but once an action exists, an absent scheme or SPI
// attribute is a refusal.
QxKeyVerdict qxmanual_match_spi(QxSet* rule, const char* spi) {
    if (!rule) {
        QXDEBUG("qxmanual_match_spi: no rule");
        return QxKeyVerdict::undecided();
    }
    const QxSet* action = encrypt_action(rule);
    if (!action) {
        QXDEBUG("qxmanual_match_spi: Encryption action not found in %s", qxset_name(rule));
        return QxKeyVerdict::undecided();
    }
    const char* scheme = qxcrypt_attr(action, "scheme");
    if (!same_nocase(scheme, "MANUAL")) {
        QXDEBUG("qxmanual_match_spi: %s: scheme is %s != %s", qxset_name(rule), scheme ? scheme : "(nil)", "MANUAL");
        return QxKeyVerdict::refuse("Mismatching encryption scheme");
    }
    const char* want = qxcrypt_attr(action, "manual.SPI");
    // The match is on exact text: for a key printed as 0x1a2b, a rule value of 0x1A2B or
    // 0x00001a2b is refused.
    if (!want || !spi || std::strcmp(want, spi) != 0) {
        qx_error_log(0, 0, "qxmanual_match_spi: %s: spi is %s != %s", qxset_name(rule), want ? want : "(nil)",
                     spi ? spi : "(nil)");
        return QxKeyVerdict::refuse("Mismatching SPI");
    }
    return QxKeyVerdict::pass();
}

QxKeyVerdict qxcrypt_match_methods(QxSet* rule, const QxKeyMethods& m) {
    // A rule that does not encrypt asks nothing of the key, so there is nothing to compare.
    if (!rule_is_encrypt(rule)) return QxKeyVerdict::pass();
    const char* scheme = qxcrypt_scheme_name(m.scheme);
    if (!scheme) return QxKeyVerdict::refuse("Unknown encryption scheme");
    // Has to leave before the name comparisons: a MANUAL key carries SPI text in key and no data
    // or digest name.
    if (m.scheme == QX_SCHEME_MANUAL) return qxmanual_match_spi(rule, m.key);
    const QxSet* action = encrypt_action(rule);
    if (!action) {
        qx_error_log(0, 0, "qxcrypt_match_methods: action field not found in %s", qxset_name(rule));
        return QxKeyVerdict::undecided();
    }
    const char* rule_scheme = qxcrypt_attr(action, "scheme");
    // The dispatcher keys a connection by the scheme name read without
    // case; the check must read it the same way.
    if (rule_scheme && qxcrypt_scheme_number(rule_scheme) != m.scheme) {
        QXDEBUG("qxcrypt_match_methods: %s: scheme is %s != %s", qxset_name(rule), rule_scheme, scheme);
        return QxKeyVerdict::refuse("Mismatching encryption scheme");
    }
    if (m.scheme == QX_SCHEME_ISAKMP) {
        // The descriptor a rule's IKE settings make belongs to the IKE
        // client; without it there is nothing to compare against.
        QXDEBUG("qxcrypt_match_methods: %s: no methods descriptor for ISAKMP", qxset_name(rule));
        return QxKeyVerdict::undecided();
    }
    if (m.scheme == QX_SCHEME_SKIP) return QxKeyVerdict::undecided();
    // Only QXZ keys get this far. All three attributes are fetched before the first comparison, so
    // a missing mdm gives undecided even where datam would have mismatched.
    const char* keym = qxcrypt_attr(action, "keym");
    if (!keym) {
        qx_error_log(0, 0, "qxcrypt_match_methods: keym not found in %s", qxset_name(rule));
        return QxKeyVerdict::undecided();
    }
    const char* datam = qxcrypt_attr(action, "datam");
    if (!datam) {
        qx_error_log(0, 0, "qxcrypt_match_methods: datam not found in %s", qxset_name(rule));
        return QxKeyVerdict::undecided();
    }
    const char* mdm = qxcrypt_attr(action, "mdm");
    if (!mdm) {
        qx_error_log(0, 0, "qxcrypt_match_methods: mdm not found in %s", qxset_name(rule));
        return QxKeyVerdict::undecided();
    }
    QXDEBUG("qxcrypt_match_methods: %s: schemes=%s/%s/%s", qxset_name(rule), keym, datam, mdm);
    if (!same_nocase(datam, "any") && !same_nocase(datam, m.data)) {
        QXDEBUG("qxcrypt_match_methods: encryption methods mismatch: %s != %s", datam, m.data ? m.data : "");
        return QxKeyVerdict::refuse("Mismatching data encryption method");
    }
    if (!same_nocase(keym, "any") && !same_nocase(keym, m.key)) {
        QXDEBUG("qxcrypt_match_methods: key methods mismatch: %s != %s", keym, m.key ? m.key : "");
        return QxKeyVerdict::refuse("Mismatching key encryption method");
    }
    // An empty mdm is accepted like "any"; an empty keym or datam has no such exception and is
    // refused.
    if (*mdm && !same_nocase(mdm, "any") && !same_nocase(mdm, m.md)) {
        QXDEBUG("qxcrypt_match_methods: md methods mismatch: %s != %s", mdm, m.md ? m.md : "");
        return QxKeyVerdict::refuse("Mismatching message digest method");
    }
    return QxKeyVerdict::pass();
}

QxKeyVerdict qxcrypt_conn_match(QxSet* rule, const QxConnId& conn) {
    const QxTuple t = qxconn_tuple(conn);
    std::vector<uint32_t> value;
    int count = 0;
    if (qx_dtab_get("connections", t.words(), 5, &value, &count) < 0) {
        QXDEBUG("qxcrypt_conn_match: qx_dtab_get(connections)");
        return QxKeyVerdict::undecided();
    }
    // Only the low byte of the second word counts: 0x103 gives 3 and is taken as encrypted. An
    // entry of fewer than two words gives 0 and is taken as not encrypted.
    const uint32_t flags = value.size() >= 2 ? value[1] & 0xff : 0;
    if (flags != 3 && flags != 4) {
        QXDEBUG("qxcrypt_conn_match: <%x,%d,%x,%d,%d> not encrypted", t.src, t.sport, t.dst, t.dport, t.proto);
        // An unencrypted connection passes without a rule, under a rule that does not encrypt, or
        // when both domain checks succeed; otherwise it is refused.
        if (!rule || !rule_is_encrypt(rule) || (qxcrypt_domain_has_src(conn.src) && qxcrypt_domain_has_dst(conn.dst)))
            return QxKeyVerdict::pass();
        QXDEBUG("qxcrypt_conn_match: the connection has to be encrypted");
        return QxKeyVerdict::refuse("The connection has to be but is not encrypted");
    }
    uint8_t key[QXCRYPT_KEY_RECORD] = {};
    size_t got = 0;
    // value[0] exists here, because flags of 3 or 4 need at least two words.
    if (qx_kbuf_get(value[0], key, sizeof key, &got) != 0) {
        QXDEBUG("qxcrypt_conn_match: failed to read key %x", value[0]);
        return QxKeyVerdict::undecided();
    }
    QxKeyMethods m;
    if (qxcrypt_key2methods(key, got, &m) != 0) {
        QXDEBUG("qxcrypt_conn_match: qxcrypt_key2methods() failed");
        return QxKeyVerdict::undecided();
    }
    // Tested after decoding, so an encrypted connection whose key cannot be read is undecided even
    // when there is no rule.
    if (!rule || !rule_is_encrypt(rule)) return QxKeyVerdict::pass();
    return qxcrypt_match_methods(rule, m);
}
