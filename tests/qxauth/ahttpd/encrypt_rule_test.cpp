// Encryption rules of the rule-base walk against the keys the kernel used:
// this host encrypts for 10.1.0.0/16 (the schemes' fixture).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "qxauth/ahttpd/proxy_match.h"
#include "qxauth/qxadb.h"
#include "qxauth/transp_auth.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"
#include "tests/qxauth/userdb_fixture.h"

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

// Client-encryption rules: the kernel's table names the user each
// encrypting client logged in with, the user database gives the user's
// destinations.
class ClientEncryptRules : public UserDbTest {
protected:
    void SetUp() override {
        UserDbTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(ahttpd_test::open_kernel_driver(&drv_));
        ASSERT_EQ(qxa_db_init(0), 0);
        proxy_match_hooks() = pm_hooks{};
        netobj_ = qxset_read_text(
            "(netobj : (web :type (host) :ipaddr (10.0.0.5)) "
            ": (lan :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0)))");
        ASSERT_NE(netobj_, nullptr);
        QxSet_ref(netobj_);
        qxobj_db_set_class("netobj", netobj_);
        for (const char* u : {"(alice :destinations ( : (Any)))", "(bob :destinations ( : (web) : (lan)))",
                              "(carol :destinations ( : (mail)))", "(dave)"}) {
            QxSet* o = qxset_read_text(u);
            ASSERT_NE(o, nullptr) << u;
            EXPECT_EQ(qxdb_store(qxa_db_handle()->db, kQxaUserType, o), 1);
            qxset_free(o);
        }
        rule_ = rule("(rule-1 :action ( : (\"Client Encrypt\" :type (\"Client Encrypt\"))))");
        accept_ = rule("(rule-2 :action ( : (Accept :type (Accept))))");
    }
    void TearDown() override {
        proxy_match_hooks() = pm_hooks{};
        qxobj_db_set_class("netobj", nullptr);
        QxSet_unref(netobj_);
        QxSet_unref(rule_);
        QxSet_unref(accept_);
        UserDbTest::TearDown();
    }
    static QxSet* rule(const char* text) {
        QxSet* r = qxset_read_text(text);
        EXPECT_NE(r, nullptr) << text;
        QxSet_ref(r);
        return r;
    }
    // The kernel's entry for the client: the user's name in a kernel buffer
    // and the second word.
    uint32_t enter_client(uint32_t src, const std::string& user) {
        std::vector<uint8_t> text(user.begin(), user.end());
        text.push_back(0);
        const uint32_t handle = drv_->kbuf_create(text);
        EXPECT_EQ(drv_->table_put(kUsercUsersTable, {src}, {handle, 0}), 0);
        return handle;
    }
    // One rule of the flags over every service and resource.
    int walk(uint32_t src, uint32_t dst, QxSet* rule_obj, mini_sn* msn, uint32_t flags = PM_FLAG_CLIENT_ENCRYPT) {
        table_.rules.clear();
        rule_match_entry e;
        e.flags = flags;
        e.number = 4;
        e.rule = rule_obj;
        e.services.push_back({6, 0, {{proxy_any_object(), 0}}});
        table_.rules.push_back(e);
        msn->table = &table_;
        msn->src = htonl(src);
        msn->dst = htonl(dst);
        msn->sport = 1025;
        msn->dport = msn->cport = 80;
        return proxy_match_rulebase(0, msn, yes_cb, "http");
    }
    std::shared_ptr<QxDriver> drv_;
    QxSet* netobj_ = nullptr;
    QxSet* rule_ = nullptr;
    QxSet* accept_ = nullptr;
    rule_match_table table_;
};

TEST_F(ClientEncryptRules, TheUserOfTheEncryptingClientDecides) {
    const uint32_t client = 0xc0a80110, web = 0x0a000005, lan_host = 0x0a010203, other = 0x0a000006;  // host order
    enum Entry { kUser, kNone, kOneWord, kThreeWords, kFreedBuffer };
    struct Case {
        const char* what;
        Entry entry;
        const char* user;
        uint32_t dst;
        bool rule_is_client_encrypt;
        bool encryption;
        int want;
    } cases[] = {
        {"a user with any destination", kUser, "alice", other, true, true, PM_ACCEPT},
        {"the host among the user's destinations", kUser, "bob", web, true, true, PM_ACCEPT},
        {"a network among them", kUser, "bob", lan_host, true, true, PM_ACCEPT},
        {"a destination the user may not reach", kUser, "bob", other, true, true, PM_REFUSED},
        {"a destination that is no network object", kUser, "carol", web, true, true, PM_REFUSED},
        {"a user without destinations", kUser, "dave", web, true, true, PM_REFUSED},
        {"a user the database does not know", kUser, "mallory", web, true, true, PM_REFUSED},
        {"an empty user", kUser, "", web, true, true, PM_REFUSED},
        {"a client that does not encrypt", kNone, "", web, true, true, PM_REFUSED},
        {"an entry of one word", kOneWord, "", web, true, true, PM_REFUSED},
        {"an entry of three words", kThreeWords, "alice", web, true, true, PM_REFUSED},
        {"a buffer the kernel no longer holds", kFreedBuffer, "alice", web, true, true, PM_REFUSED},
        {"not a client-encryption rule", kUser, "alice", web, false, true, PM_REFUSED},
        {"without encryption support", kUser, "alice", web, true, false, PM_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t key[1] = {client};
        qx_dtab_del(kUsercUsersTable, key, 1);
        uint32_t handle = 0;
        switch (c.entry) {
        case kUser:
            handle = enter_client(client, c.user);
            break;
        case kNone:
            break;
        case kOneWord:
            handle = enter_client(client, "alice");
            EXPECT_EQ(drv_->table_put(kUsercUsersTable, {client}, {handle}), 0);
            break;
        case kThreeWords:
            handle = enter_client(client, c.user);
            EXPECT_EQ(drv_->table_put(kUsercUsersTable, {client}, {handle, 0, 0}), 0);
            break;
        case kFreedBuffer:
            handle = enter_client(client, c.user);
            EXPECT_EQ(qx_kbuf_free(handle, __FILE__, __LINE__), 0);
            handle = 0;
            break;
        }
        proxy_match_hooks().encryption_supported = c.encryption ? 1 : 0;
        mini_sn msn;
        EXPECT_EQ(walk(client, c.dst, c.rule_is_client_encrypt ? rule_ : accept_, &msn), c.want);
        if (handle) {
            EXPECT_EQ(qx_kbuf_free(handle, __FILE__, __LINE__), 0);
        }
    }
}

// Without an accept callback the accepted socket is entered into the proxy
// tables with the connection the rule allowed, and leaves them on detach.
TEST_F(ClientEncryptRules, AnAcceptedSocketEntersTheProxyTables) {
    const uint32_t client = 0xc0a80110, web = 0x0a000005;
    struct Case {
        const char* what;
        uint32_t src, dst;
        int want_conn;
    } cases[] = {
        {"with the session's connection", client, web, 1},
        {"a session without addresses", 0, 0, 0},
    };
    const int sock = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mini_sn msn;
        msn.accepted_sock = sock;
        ASSERT_EQ(walk(c.src, c.dst, accept_, &msn, PM_FLAG_ACCEPT), PM_ACCEPT);
        EXPECT_EQ(msn.chosen_number, 4);
        proxy_conn conn;
        int has_conn = -1;
        ASSERT_EQ(proxy_sock_find(sock, &conn, &has_conn), 1);
        EXPECT_EQ(has_conn, c.want_conn);
        if (c.want_conn) {
            EXPECT_EQ(conn.src, htonl(c.src));
            EXPECT_EQ(conn.dst, htonl(c.dst));
            EXPECT_EQ(conn.sport, 1025);
            EXPECT_EQ(conn.dport, 80);
        }
        transp_auth_detach(sock);
        EXPECT_EQ(proxy_sock_find(sock, nullptr, nullptr), 0);
    }
    // A refused connection enters nothing; an accept callback takes the
    // socket's place.
    mini_sn refused;
    refused.accepted_sock = sock;
    EXPECT_EQ(walk(client, 0x0a000006, accept_, &refused), PM_REFUSED);
    EXPECT_EQ(proxy_sock_find(sock, nullptr, nullptr), 0);
    mini_sn called;
    called.accepted_sock = sock;
    called.accept = [](mini_sn* m) { m->user = "called"; };
    EXPECT_EQ(walk(client, web, accept_, &called, PM_FLAG_ACCEPT), PM_ACCEPT);
    EXPECT_EQ(called.user, "called");
    EXPECT_EQ(proxy_sock_find(sock, nullptr, nullptr), 0);
}

}  // namespace
