// Encryption rules of the rule-base walk against the keys the kernel used:
// this host encrypts for 10.1.0.0/16 (the schemes' fixture).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkbuf.h"
#include "qxauth/ahttpd/proxy_match.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"

namespace {

using EncryptRules = SchemesTest;

int yes_cb(QxSet*, QxSet*, int, int, mini_sn*) { return 1; }

std::vector<uint8_t> qxz_key(uint8_t method, uint8_t md, uint8_t keym) {
    std::vector<uint8_t> k(QX_SESSION_KEY_SIZE, 0);
    k[1] = method;
    k[2] = md;
    k[3] = keym;
    return k;
}

TEST_F(EncryptRules, TheKeyOfTheConnectionDecides) {
    const uint32_t in1 = 0x0a010001, in2 = 0x0a010002, out1 = 0xc0a80001, out2 = 0xc0a80002;  // host order
    QxSet* rule = qxset_read_text(
        "(rule-1 :action ( : (Encrypt :type (Encrypt) :scheme (qxz) :keym (DES) :datam (DES) :mdm (MD5))))");
    ASSERT_NE(rule, nullptr);
    QxSet_ref(rule);
    QxSet* bare = qxset_read_text("(rule-2 :action ( : (Encrypt :type (Encrypt) :keym (DES) :datam (DES))))");
    ASSERT_NE(bare, nullptr);
    QxSet_ref(bare);
    struct Case {
        const char* what;
        uint32_t src, dst;
        std::optional<std::vector<uint8_t>> key;  // none: in clear
        QxSet* rule;
        int want;
        const char* reason;
    } cases[] = {
        {"the methods the rule asks for", out1, in1, qxz_key(2, 1, 2), rule, PM_ACCEPT, ""},
        {"another data method", out1, in1, qxz_key(1, 1, 2), rule, PM_CONTENT_DENIED,
         "Content Security - access denied. Mismatching data encryption method"},
        {"in clear", out1, in1, std::nullopt, rule, PM_CONTENT_DENIED,
         "Content Security - access denied. The connection has to be but is not encrypted"},
        {"a rule that cannot be checked", out1, in1, qxz_key(2, 1, 2), bare, PM_CONTENT_DENIED,
         "Content Security - access denied. "},
        {"neither end inside", out1, out2, qxz_key(2, 1, 2), rule, PM_CONTENT_DENIED,
         "Content Security - access denied. neither src nor dst are in my encryption domain"},
        {"from inside out: nothing to decrypt", in1, out2, std::nullopt, rule, PM_ACCEPT, ""},
        {"both ends inside, in clear", in1, in2, std::nullopt, rule, PM_ACCEPT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t handle = c.key ? drv->kbuf_create(*c.key) : 0;
        drv->table_put("connections", {c.src, 1025, c.dst, 80, 6}, {handle, c.key ? 3u : 1u, 0});
        rule_match_table table;
        rule_match_entry e;
        e.flags = PM_FLAG_ENCRYPT;
        e.number = 1;
        e.rule = c.rule;
        e.services.push_back({6, 0, {{proxy_any_object(), 0}}});
        table.rules.push_back(e);
        mini_sn msn;
        msn.table = &table;
        msn.src = htonl(c.src);
        msn.dst = htonl(c.dst);
        msn.sport = 1025;
        msn.dport = msn.cport = 80;
        EXPECT_EQ(proxy_match_rulebase(0, &msn, yes_cb, "http"), c.want);
        if (*c.reason) {
            EXPECT_EQ(msn.reason, c.reason);
        }
        if (handle) {
            EXPECT_EQ(qx_kbuf_free(handle, __FILE__, __LINE__), 0);
        }
    }
    QxSet_unref(rule);
    QxSet_unref(bare);
}

}  // namespace
