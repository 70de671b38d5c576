// The key a connection was keyed with against the rule that matches it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"
#include "lib/qxcrypto/schemes/qxcrypt_match.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxkbuf.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"
#include "tests/lib/qxset/top_set.h"

namespace {

using ConnMatch = SchemesTest;

// The encryption domain covers the first two and not the third, which decides whether a clear
// connection passes. They are host-order numbers, unlike the htonl values used by the domain test
// below.
constexpr uint32_t kIn1 = 0x0a010001, kIn2 = 0x0a010002, kOut = 0xc0a80001;

// Byte 0 is the scheme, with 0 for QXZ, followed by the data, digest and key methods in that
// order. The cases show that 2, 1, 2 stands for DES, MD5, DES. The remaining bytes stay zero.
std::vector<uint8_t> qxz_key(uint8_t method, uint8_t md, uint8_t keym) {
    std::vector<uint8_t> k(QX_SESSION_KEY_SIZE, 0);
    k[0] = 0;
    k[1] = method;
    k[2] = md;
    k[3] = keym;
    return k;
}

// Eight words in the machine's own byte order, with the scheme first: 2 for manual, 3 for ISAKMP.
// Word 1, the esp word and the four addresses together form the key under which the SA is looked
// up; ah is not part of it.
std::vector<uint8_t> ipsec_key(uint8_t scheme, uint32_t esp, uint32_t ah) {
    const uint32_t w[8] = {scheme, 0x0a000009, esp, ah, kIn1, kIn1, kOut, kOut};
    std::vector<uint8_t> k(sizeof w);
    std::memcpy(k.data(), w, sizeof w);
    return k;
}

// The three closing brackets end the Encrypt action, the action list and the rule, so the
// attributes passed in must be balanced themselves.
std::string rule_text(const char* encrypt) {
    return std::string("(rule-3 :action ( : (Encrypt :type (Encrypt) ") + encrypt + ")))";
}

// Folds verdict and reason into one string, so the table needs a single expected column. A refusal
// without a reason gets a text that no case expects and therefore fails.
const char* show(const QxKeyVerdict& v) {
    switch (v.kind) {
    case QxKeyCheck::pass: return "pass";
    case QxKeyCheck::undecided: return "undecided";
    default: return v.reason ? v.reason : "(refuse without reason)";
    }
}

TEST_F(ConnMatch, KeysOfEverySchemeAgainstRules) {
    // A manual SA whose SPI is 500, found by the key's six words.
    std::vector<uint8_t> sa(848, 0);
    // The SPI sits at byte 12 of the SA. 500 is 0x1f4, and the rule's SPI is compared as text:
    // 0x1f4 passes while 0x1F4 is refused, although the number is the same.
    const uint32_t spi = 500;
    std::memcpy(sa.data() + 12, &spi, 4);
    const uint32_t sa_handle = drv->kbuf_create(sa);
    // Only the handle goes into the table, so the buffer has to stay alive until all cases have
    // run. An esp word of 0x12 finds no entry here, which gives the case of the missing SA.
    drv->table_put("ISAKMP_ESP_table", {0x0a000009, 0x11, kIn1, kIn1, kOut, kOut}, {sa_handle});

    const char* kQxzAny = ":scheme (QXZ) :keym (any) :datam (any) :mdm (any)";
    const char* kQxzDes = ":scheme (qxz) :keym (DES) :datam (DES) :mdm (MD5)";
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> key;  // none: the connection is in clear
        uint32_t flags;
        const char* rule;  // the Encrypt action's attributes; null: no rule
        uint32_t src, dst;
        const char* expect;
    };
    // A refusal needs a key that was read and contradicts the rule, or a clear connection leaving
    // the domain. A key that cannot be read, a missing SA or a rule without mdm ends as undecided
    // instead. An empty mdm is not a missing one: it accepts any digest.
    const Case cases[] = {
        {"QXZ key, rule takes any method", qxz_key(2, 1, 0), 3, kQxzAny, kIn1, kOut, "pass"},
        {"taken-over key (flags 4)", qxz_key(1, 0, 2), 4, kQxzAny, kIn1, kOut, "pass"},
        {"scheme named without case", qxz_key(2, 1, 2), 3, kQxzDes, kIn1, kOut, "pass"},
        {"data method differs", qxz_key(1, 1, 2), 3, kQxzDes, kIn1, kOut, "Mismatching data encryption method"},
        {"key method differs", qxz_key(2, 1, 0), 3, kQxzDes, kIn1, kOut, "Mismatching key encryption method"},
        {"MD method differs", qxz_key(2, 0, 2), 3, kQxzDes, kIn1, kOut, "Mismatching message digest method"},
        {"empty mdm takes any", qxz_key(2, 0, 2), 3, ":keym (DES) :datam (DES) :mdm ()", kIn1, kOut, "pass"},
        {"rule without mdm cannot be checked", qxz_key(2, 1, 2), 3, ":keym (DES) :datam (DES)", kIn1, kOut,
         "undecided"},
        {"QXZ key under a SKIP rule", qxz_key(2, 1, 2), 3, ":scheme (SKIP)", kIn1, kOut,
         "Mismatching encryption scheme"},
        {"unknown method byte", qxz_key(9, 1, 2), 3, kQxzAny, kIn1, kOut, "undecided"},
        {"unknown MD byte", qxz_key(2, 7, 2), 3, kQxzAny, kIn1, kOut, "undecided"},
        {"unknown scheme byte", std::vector<uint8_t>(QX_SESSION_KEY_SIZE, 9), 3, kQxzAny, kIn1, kOut, "undecided"},
        {"SKIP key cannot be read here", std::vector<uint8_t>(12, 1), 3, ":scheme (SKIP)", kIn1, kOut, "undecided"},
        {"manual SPI matches exactly", ipsec_key(2, 0x11, 0), 3, ":scheme (MANUAL) :manual.SPI (0x1f4)", kIn1, kOut,
         "pass"},
        {"manual SPI in upper case differs", ipsec_key(2, 0x11, 0), 3, ":scheme (MANUAL) :manual.SPI (0x1F4)", kIn1,
         kOut, "Mismatching SPI"},
        {"manual key under a QXZ rule", ipsec_key(2, 0x11, 0), 3, kQxzAny, kIn1, kOut,
         "Mismatching encryption scheme"},
        {"manual key whose SA is gone", ipsec_key(2, 0x12, 0), 3, ":scheme (MANUAL) :manual.SPI (0x1f4)", kIn1, kOut,
         "undecided"},
        {"ISAKMP key under a QXZ rule", ipsec_key(3, 0x11, 0x22), 3, kQxzAny, kIn1, kOut,
         "Mismatching encryption scheme"},
        {"short ISAKMP record", std::vector<uint8_t>{3, 0, 0, 0, 1}, 3, ":scheme (ISAKMP)", kIn1, kOut, "undecided"},
        {"encrypted, no rule", qxz_key(2, 1, 2), 3, nullptr, kIn1, kOut, "pass"},
        {"in clear, rule encrypts", std::nullopt, 1, kQxzAny, kIn1, kOut,
         "The connection has to be but is not encrypted"},
        {"in clear inside the domain", std::nullopt, 1, kQxzAny, kIn1, kIn2, "pass"},
        {"in clear, no rule", std::nullopt, 1, nullptr, kIn1, kOut, "pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handle 0 marks a connection without a key.
        const uint32_t handle = c.key ? drv->kbuf_create(*c.key) : 0;
        // Cases share the same addresses and ports, so each put has to replace the entry of the
        // case before.
        drv->table_put("connections", {c.src, 1025, c.dst, 80, 6}, {handle, c.flags, 0});
        std::optional<Top> rule;
        if (c.rule) rule.emplace(qxset_read_text(rule_text(c.rule).c_str()));
        // These five values must equal the table key above, or the connection would not be found.
        // Without a rule the match gets a null set, which is a case of its own.
        const QxConnId conn = qxconn_make(0, 0, c.src, 1025, c.dst, 80, 6);
        EXPECT_STREQ(show(qxcrypt_conn_match(rule ? rule->set : nullptr, conn)), c.expect);
        if (handle) {
            // The buffer still belongs to the test, so freeing it must succeed; the match may not
            // have released it.
            EXPECT_EQ(qx_kbuf_free(handle, __FILE__, __LINE__), 0);
        }
    }
    EXPECT_EQ(qx_kbuf_free(sa_handle, __FILE__, __LINE__), 0);
}

}  // namespace

namespace {

using LocalDomain = SchemesTest;

// Has to return void, because ASSERT_EQ leaves the function with a bare return. A failure there
// ends this helper but not the test that called it.
void store_domain(const char* text) {
    QxSet* rec = qxset_new("LocalHost_hash");
    qxobj_set_member(rec, "encdomain", qxset_read_text(text));
    ASSERT_EQ(qxa_keyh_update(rec), 0);
    qxset_free(rec);
}

TEST_F(LocalDomain, ANewPolicyIsSeenWithoutARestart) {
    const uint32_t old_net = htonl(0x0a010005), new_net = htonl(0x0a090005);
    // Both hosts are asked about before the change, so an answer remembered from the old domain
    // would show up as wrong after it.
    EXPECT_TRUE(qxcrypt_domain_has_dst(old_net));
    EXPECT_FALSE(qxcrypt_domain_has_dst(new_net));
    store_domain("(encdomain :type (group) : (moved :type (network) :ipaddr (10.9.0.0) :netmask (255.255.0.0)))");
    // What every load of the objects databases does.
    objfile_raise_generation();
    // Under the new mask 0x0a090005 becomes 0x0a090000, the stored network, while 0x0a010005
    // becomes 0x0a010000 and falls outside.
    EXPECT_FALSE(qxcrypt_domain_has_dst(old_net));
    EXPECT_TRUE(qxcrypt_domain_has_dst(new_net));
    EXPECT_TRUE(qxcrypt_domain_has_src(new_net));
    // No domain at all: encryption is off, nothing is inside.
    QxSet* rec = qxset_new("LocalHost_hash");
    // The record only needs its name to be deleted. With no domain left the new host is outside
    // again, and the warning is the visible sign that encryption is off.
    EXPECT_EQ(qxa_keyh_delete(rec), 0);
    qxset_free(rec);
    objfile_raise_generation();
    EXPECT_FALSE(qxcrypt_domain_has_dst(new_net));
    EXPECT_NE(log.text().find("WARNING: No Encryption Domain. Encryption is Disabled."), std::string::npos);
}

}  // namespace
