// The key databases: stored scrambled, peers named, keys installed from
// init and key-sync messages, "ssl" statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/auth/qxauthmsg.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxnames.h"
#include "tests/lib/qxcrypto/auth/authdb_fixture.h"

namespace {

struct SetPtr {
    QxSet* p;
    explicit SetPtr(QxSet* s) : p(s) {}
    ~SetPtr() { qxset_free(p); }
    QxSet* get() const { return p; }
};

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t x[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, x, 4);
    return v;
}

std::string key_of(int index, const char* name) {
    uint8_t k[kQxauthKeyMax];
    int n = qxauth_peer_key(index, name, k, sizeof k);
    return n > 0 ? std::string(reinterpret_cast<char*>(k), static_cast<size_t>(n)) : "";
}

class AuthDbTest : public authtest::TwoHosts {
protected:
    // Both hosts know each other by 127.0.0.1 with password pw (a's and b's
    // may differ) and exchange init messages as the daemon and client do.
    void init_both(const std::string& pw_a, const std::string& pw_b, int* rc_a, int* rc_b) {
        side(a_);
        add_peer(0, "127.0.0.1", pw_a);
        SetPtr from_a(make_init_message(0, "127.0.0.1"));
        ASSERT_NE(from_a.get(), nullptr);
        side(b_);
        add_peer(0, "127.0.0.1", pw_b);
        SetPtr from_b(make_init_message(0, "127.0.0.1"));
        ASSERT_NE(from_b.get(), nullptr);
        *rc_b = receive_init_message(0, from_a.get(), "127.0.0.1");
        side(a_);
        *rc_a = receive_init_message(0, from_b.get(), "127.0.0.1");
    }
};

TEST_F(AuthDbTest, SecretsAreStoredScrambledAndReadBackPlain) {
    const std::string pw = "init-pass";
    add_peer(0, "10.1.2.3", pw);
    QxSet* mine = qxobj_find_or_add(get_authkeys(0), "MINE__", 0);
    ASSERT_NE(mine, nullptr);
    std::string priv = qxobj_get_str(qxobj_find_or_add(qxobj_find_or_add(mine, "", 0), "private", 0), "value");
    std::string text = authtest::slurp(file(a_, "authkeys.C"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(authtest::hex_of(pw)), std::string::npos);
    EXPECT_EQ(text.find(priv), std::string::npos);
    EXPECT_NE(text.find("pcode"), std::string::npos);

    side(a_);  // loaded again from the file
    char got[kQxauthPasswordMax + 1];
    ASSERT_EQ(qxauth_password(0, "10.1.2.3", got), static_cast<int>(pw.size()));
    EXPECT_EQ(std::string(got), pw);
    mine = qxobj_find_or_add(get_authkeys(0), "MINE__", 0);
    EXPECT_EQ(priv, qxobj_get_str(qxobj_find_or_add(qxobj_find_or_add(mine, "", 0), "private", 0), "value"));
}

TEST_F(AuthDbTest, PeerNames) {
    add_peer(0, "10.0.0.2", "p");
    add_peer(0, "01:02:03:04:05:06", "p");
    struct Case {
        std::vector<uint32_t> addrs;
        const char* mac;
        const char* name;  // null: none
    };
    const Case cases[] = {
        {{addr(255, 1, 2, 3), addr(255, 4, 5, 6)}, "01:02:03:04:05:06", "01:02:03:04:05:06"},
        {{addr(10, 0, 0, 2), addr(255, 1, 2, 3), addr(255, 4, 5, 6)}, "01:02:03:04:05:06", "01:02:03:04:05:06"},
        {{addr(3, 2, 1, 255), addr(6, 5, 4, 255)}, "01:02:03:04:05:06", "01:02:03:04:05:06"},
        {{addr(10, 0, 0, 9), addr(10, 0, 0, 2)}, "00:00:00:00:00:00", "10.0.0.2"},
        {{addr(255, 1, 2, 3), addr(10, 0, 0, 9)}, "00:00:00:00:00:00", nullptr},
        {{}, "00:00:00:00:00:00", nullptr},
    };
    for (const Case& c : cases) {
        auto peer = qxpeer_new(c.addrs.data(), static_cast<int>(c.addrs.size()));
        ASSERT_NE(peer, nullptr);
        char mac[18];
        qxauth_peer_mac_name(peer.get(), mac);
        EXPECT_STREQ(mac, c.mac);
        const char* n = qxauth_peer_name(0, peer.get());
        if (c.name)
            EXPECT_STREQ(n, c.name);
        else
            EXPECT_EQ(n, nullptr);
    }
}

TEST_F(AuthDbTest, InitExchangeGivesBothSidesTheSameKeyInStep) {
    int ra = -9, rb = -9;
    init_both("shared-pw", "shared-pw", &ra, &rb);
    ASSERT_EQ(ra, 0);
    ASSERT_EQ(rb, 0);
    std::string ka = key_of(0, "127.0.0.1");
    EXPECT_EQ(qxauth_in_step(0, "127.0.0.1"), 1);
    side(b_);
    EXPECT_EQ(qxauth_in_step(0, "127.0.0.1"), 1);
    EXPECT_EQ(key_of(0, "127.0.0.1"), ka);
    EXPECT_FALSE(ka.empty());
}

TEST_F(AuthDbTest, InitWithAnotherPasswordInstallsNothing) {
    int ra = -9, rb = -9;
    init_both("one", "other", &ra, &rb);
    EXPECT_EQ(ra, -1);
    EXPECT_EQ(rb, -1);
    EXPECT_EQ(qxauth_peer_has_key(0, "127.0.0.1"), 0);
    side(b_);
    EXPECT_EQ(qxauth_peer_has_key(0, "127.0.0.1"), 0);
}

TEST_F(AuthDbTest, KeysyncAfterANewLocalKey) {
    int ra = -9, rb = -9;
    init_both("pw", "pw", &ra, &rb);
    ASSERT_EQ(ra, 0);
    ASSERT_EQ(rb, 0);
    // a makes a new key: it is no longer in step with b.
    QxSet* mine = qxobj_find_or_add(get_authkeys(0), "MINE__", 0);
    qxobj_remove_member(mine, "");
    ASSERT_NE(qxauth_my_key(0), nullptr);
    EXPECT_EQ(qxauth_in_step(0, "127.0.0.1"), 0);
    SetPtr req_a(qxauth_keysync_request(0, "127.0.0.1"));
    ASSERT_NE(req_a.get(), nullptr);
    // Only a key-sync message passes the key-sync prefix, and only with the
    // old key.
    SetPtr init_a(make_init_message(0, "127.0.0.1"));
    side(b_);
    std::string old = key_of(0, "127.0.0.1");
    // b answers with its own request, signed with the old key, before it
    // installs a's new one.
    SetPtr req_b(qxauth_keysync_request(0, "127.0.0.1"));
    ASSERT_NE(req_b.get(), nullptr);
    struct Case {
        const QxSet* msg;
        std::string secret;
        int want;
    };
    const Case cases[] = {{init_a.get(), old, -1}, {req_a.get(), "not the key", -1}, {req_a.get(), old, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(receive_newkey(0, c.msg, reinterpret_cast<const uint8_t*>(c.secret.data()), c.secret.size(),
                                 "127.0.0.1", "keysync"),
                  c.want);
    }
    std::string kb = key_of(0, "127.0.0.1");
    EXPECT_NE(kb, old);
    side(a_);
    ASSERT_EQ(key_of(0, "127.0.0.1"), old);
    ASSERT_EQ(receive_newkey(0, req_b.get(), reinterpret_cast<const uint8_t*>(old.data()), old.size(), "127.0.0.1",
                             "keysync"),
              0);
    EXPECT_EQ(key_of(0, "127.0.0.1"), kb);
    EXPECT_EQ(qxauth_in_step(0, "127.0.0.1"), 1);
}

TEST_F(AuthDbTest, InitMessagesMissingMembersChangeNothing) {
    side(a_);
    add_peer(0, "127.0.0.1", "pw");
    SetPtr good(make_init_message(0, "127.0.0.1"));
    ASSERT_NE(good.get(), nullptr);
    side(b_);
    add_peer(0, "127.0.0.1", "pw");
    const std::string before = authtest::slurp(file(b_, "authkeys.C"));
    struct Case {
        const char* name;
        void (*damage)(QxSet* m);
        bool resign;  // signed again after the damage, as a peer with the password would
    };
    const Case cases[] = {
        {"no mykey", [](QxSet* m) { qxobj_remove_member(m, "mykey"); }, true},
        {"no sign", [](QxSet* m) { qxobj_remove_member(m, "sign"); }, false},
        {"mykey without its public value",
         [](QxSet* m) { qxobj_remove_member(qxobj_find_or_add(m, "mykey", 0), "public"); }, true},
        {"a public value of 1",
         [](QxSet* m) {
             QxSet* pub = qxobj_find_or_add(qxobj_find_or_add(m, "mykey", 0), "public", 0);
             qxobj_set_str(pub, "value", "01");
         },
         true},
        {"another name", [](QxSet* m) { qxobj_set_str(m, nullptr, "keysync-req"); }, true},
        {"a changed name, old sign", [](QxSet* m) { qxobj_set_str(m, "myname", "10.9.9.9"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPtr m(qxobj_copy(good.get()));
        c.damage(m.get());
        if (c.resign) qxa1_sign(m.get(), reinterpret_cast<const uint8_t*>("pw"), 2);
        EXPECT_EQ(receive_init_message(0, m.get(), "127.0.0.1"), -1);
        EXPECT_EQ(qxauth_peer_has_key(0, "127.0.0.1"), 0);
        EXPECT_EQ(authtest::slurp(file(b_, "authkeys.C")), before);
    }
    EXPECT_EQ(receive_init_message(0, good.get(), "127.0.0.1"), 0);  // the undamaged one does
}

TEST_F(AuthDbTest, SslStatuses) {
    add_peer(2, "10.0.0.1", "pw");
    add_peer(2, "10.0.0.2", "pw");
    uint8_t pub[300];
    int n = qxauth_my_public(2, pub, sizeof pub);
    ASSERT_GT(n, 0);
    ASSERT_EQ(qxauth_store_dhpubkey("10.0.0.2", pub, static_cast<size_t>(n)), 0);
    EXPECT_EQ(qxauth_dhpubkey_is("10.0.0.2", pub, static_cast<size_t>(n)), 1);
    EXPECT_EQ(qxauth_dhpubkey_is("10.0.0.2", pub, static_cast<size_t>(n - 1)), 0);
    struct Case {
        const char* peer;
        int want;
    };
    const Case before[] = {{"10.0.0.9", -1}, {"10.0.0.1", 1}, {"10.0.0.2", 0}};
    for (const Case& c : before) EXPECT_EQ(qxauth_ssl_status(c.peer), c.want) << c.peer;
    qxobj_remove_member(qxobj_find_or_add(get_authkeys(2), "MINE__", 0), "");
    ASSERT_NE(qxauth_my_key(2), nullptr);
    EXPECT_EQ(qxauth_ssl_status("10.0.0.2"), 2);
}

TEST_F(AuthDbTest, DamagedDatabaseGivesNone) {
    std::string dir = a_ + "/database";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char* text;
    };
    const Case cases[] = {{"(\n\t:pcode (0102030405 06)\n\t:x (\n"}, {"\x01\x02garbage"},
                          {"(\n\t:pcode (010203040506)\n\t:p (\n\t\t:key (zz)\n\t)\n)\n"}};
    for (const Case& c : cases) {
        std::ofstream(file(a_, "authkeys.C"), std::ios::binary) << c.text;
        side(a_);
        QxSet* db = get_authkeys(0);
        if (db) {
            EXPECT_EQ(qxauth_peer_has_key(0, "p"), 0);
        }
        EXPECT_EQ(authtest::slurp(file(a_, "authkeys.C")), c.text);
    }
}

}  // namespace
