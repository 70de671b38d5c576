#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "platform/registry/registry.h"
#include "qxauth/qxadb.h"
#include "tests/qxauth/userdb_fixture.h"

namespace {

TEST(KeyNames, FollowSchemeAndType) {
    struct Case {
        const char* scheme;
        int type;
        const char* netobj;
        const char* dbase;
    };
    const Case cases[] = {
        {"isakmp", 0, "isakmpkey", "dhisakmpkey"}, {"skip512", 0, "skip512key", "dhskip512key"},
        {"skip512", 1, "skipsignkey", "rsaskipkey"}, {"SKIP", 1, "skipsignkey", "rsaskipkey"},
        {"qx", 0, "qxkey", "dhkey"},               {"qx", 1, "qxsignkey", "rsakey"},
        {"isakmp", 2, "isakmpsharedkey", "sisakmpkey"}, {"skip", 2, "skipsharedkey", "sskipkey"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(netobj_keyname(c.scheme, c.type), c.netobj) << c.scheme << c.type;
        EXPECT_STREQ(dbase_keyname(c.scheme, c.type), c.dbase) << c.scheme << c.type;
    }
    // Over-long scheme names are cut at 255 characters, never overrun.
    const std::string near(250, 'n'), far(300, 'f');
    EXPECT_EQ(netobj_keyname(near.c_str(), 2), near + "share");
    EXPECT_EQ(netobj_keyname(far.c_str(), 0), far.substr(0, 255));
    EXPECT_EQ(dbase_keyname(far.c_str(), 0), "dh" + far.substr(0, 253));
    testing::internal::CaptureStdout();
    EXPECT_STREQ(netobj_keyname("isakmp", 3), "isakmpkey");
    EXPECT_STREQ(dbase_keyname("qx", -1), "dhkey");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "netobj_keyname: wrong key type 3\ndbase_keyname: wrong key type -1\n");
}

TEST(KeyNames, SpiTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"0x000A", "0xA"}, {"0", "0x"}, {"1f", "0x1f"}, {"0X0100", "0x100"}, {"", "0x"}};
    for (auto [in, out] : cases) EXPECT_STREQ(objkey_spi_text(in), out) << in;
}

using Bytes = std::vector<uint8_t>;

Bytes scrambled(const uint8_t v[6], Bytes b, int direction) {
    secret_scramble(v, b.data(), b.size(), direction);
    return b;
}

TEST(SecretScramble, TurnsBackOnlyUnderItsValue) {
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {1, 2, 3, 4, 5, 7};
    for (const std::string& text : std::vector<std::string>{"abc", "", "x", std::string(5000, 'q'), std::string("\0\0\xff", 3)}) {
        Bytes plain(text.begin(), text.end());
        Bytes s = scrambled(a, plain, 0);
        EXPECT_EQ(scrambled(a, s, 1), plain) << text.size();
        if (!plain.empty()) {
            EXPECT_NE(s, plain);
            EXPECT_NE(scrambled(b, s, 1), plain);
            // The tables follow the value back.
            EXPECT_EQ(scrambled(a, s, 1), plain);
        }
    }
    // One byte at a time is a permutation of the byte values.
    std::set<uint8_t> seen;
    for (int i = 0; i < 256; ++i) seen.insert(scrambled(a, Bytes{uint8_t(i)}, 0)[0]);
    EXPECT_EQ(seen.size(), 256u);
    // The result is the last chain byte.
    Bytes x{'a', 'b'};
    EXPECT_EQ(secret_scramble(a, x.data(), x.size(), 0), ('a' + 'b') & 0xff);
}

// Threads whose databases have different values scramble at once without
// taking each other's tables.
TEST(SecretScramble, ThreadsKeepTheirOwnTables) {
    const uint8_t va[6] = {9, 9, 9, 9, 9, 9}, vb[6] = {7, 1, 7, 1, 7, 1};
    const Bytes plain(64, 'p');
    const Bytes want_a = scrambled(va, plain, 0), want_b = scrambled(vb, plain, 0);
    int bad = 0;
    auto run = [&](const uint8_t* v, const Bytes& want) {
        for (int i = 0; i < 20000; ++i)
            if (scrambled(v, plain, 0) != want) __atomic_add_fetch(&bad, 1, __ATOMIC_RELAXED);
    };
    std::thread t1(run, va, want_a), t2(run, vb, want_b);
    t1.join();
    t2.join();
    EXPECT_EQ(bad, 0);
}

class ObjKeyTest : public UserDbTest {
protected:
    void SetUp() override {
        UserDbTest::SetUp();
        ASSERT_EQ(qxa_db_init(0), 0);
    }
    static QxSet* parse(const char* text) { return qxset_read_text(text); }
    static std::string text_of(const QxSet* s) { return s ? qxset_sprint(nullptr, 0, s) : "(null)"; }
};

TEST_F(ObjKeyTest, EverySecretPartIsScrambledWholeAndComesBack) {
    // 5000 bytes, past the 4096 that were once turned
    const Bytes pkcs8_bytes(5000, 0xa5);
    std::string long_pkcs8;
    for (size_t i = 0; i < pkcs8_bytes.size(); ++i) long_pkcs8 += "a5";
    struct Case {
        const char* type;
        std::string key;
        std::vector<std::pair<std::string, std::string>> secrets;  // (path, plain text)
        int result;
    };
    const Case cases[] = {
        {"manual", "(k :cryptkey (0011223344) :authkey (aabbcc) :seed (\"my seed text\"))",
         {{"cryptkey", "0011223344"}, {"authkey", "aabbcc"}, {"seed", "my seed text"}}, -1},
        {"sisakmpkey", "(k :value (shared-secret))", {{"value", "shared-secret"}}, -1},
        {"dhkey", "(k :public ( :value (0102)) :private ( :value (a1a2a3) :pkcs8 (00)))",
         {{"private.value", "a1a2a3"}, {"private.pkcs8", long_pkcs8}}, 0},
        {"rsakey", "(k :modulus ( :value (ff)) :private ( :value (0f0e)))", {{"private.value", "0f0e"}}, -1},
    };
    auto get = [](QxSet* key, const std::string& path) {
        size_t dot = path.find('.');
        if (dot == std::string::npos) return std::string(qxobj_get_str(key, path.c_str()));
        QxSet* inner = qxobj_find_or_add(key, path.substr(0, dot).c_str(), 0);
        return std::string(qxobj_get_str(inner, path.substr(dot + 1).c_str()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        QxSet* key = parse(c.key.c_str());
        ASSERT_NE(key, nullptr);
        if (QxSet* priv = qxobj_find_or_add(key, "private", 0); priv && *qxobj_get_str(priv, "pkcs8"))
            qxobj_set_hex(priv, "pkcs8", pkcs8_bytes.data(), int(pkcs8_bytes.size()));
        const std::string before = text_of(key);
        EXPECT_EQ(objkey_scramble_key(key, 0, c.type), c.result);
        for (const auto& [path, plain] : c.secrets) {
            std::string stored = get(key, path);
            EXPECT_NE(stored, plain) << path;
            EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << path;
        }
        EXPECT_EQ(get(key, "public.value").size() || std::string(c.type) != "dhkey", true);
        EXPECT_EQ(objkey_scramble_key(key, 1, c.type), c.result);
        EXPECT_EQ(text_of(key), before);
        qxset_free(key);
    }
    // A secret that is no hex leaves the whole key as it was.
    QxSet* bad = parse("(k :private ( :value (a1a2) :pkcs8 (zz)))");
    const std::string before = text_of(bad);
    EXPECT_EQ(objkey_scramble_key(bad, 1, "dhkey"), -1);
    EXPECT_EQ(text_of(bad), before);
    qxset_free(bad);
}

TEST_F(ObjKeyTest, RecordsAreSharedStoredOnceAndDroppedWithTheirLastEntry) {
    QxSet* gw = parse("(gw1 :type (gateway) :ipaddr (10.0.0.1))");
    QxSet* host = parse("(host2 :type (host) :ipaddr (10.0.0.2))");
    QxSet* me = parse("(MySign :type (MySign))");
    QxSet* key = parse("(k :date (100) :public ( :value (0a0b)) :private ( :value (c0c1c2)))");
    QxSet* other = parse("(k :date (200) :public ( :value (0c0d)) :private ( :value (d0d1)))");
    const char* rec = "a1b2c3d4e5f6";

    ASSERT_NE(key, nullptr);
    EXPECT_EQ(objkey_keyh_store(rec, "dhkey", gw, key), 0);
    EXPECT_EQ(objkey_keyh_store(rec, "dhkey", host, key), 0);
    EXPECT_EQ(objkey_keyh_store(rec, "dhkey", me, key), 0);
    EXPECT_EQ(objkey_keyh_store(rec, "dhkey", gw, key), 10);  // stored twice: one entry
    QxSet* stored = qxa_keyh_fetch(rec);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(qxobj_get_type(stored), "keyh");
    QxSet** entries = qxobj_get_members(stored, nullptr);
    int n = 0;
    while (entries && entries[n]) ++n;
    std::free(entries);
    EXPECT_EQ(n, 3);
    // The secret is scrambled in the record, plain through find_key.
    QxSet* entry = objkey_keyh_entry(stored, "dhkey", gw);
    ASSERT_NE(entry, nullptr);
    QxSet* held = qxobj_find_or_add(qxobj_find_or_add(entry, "key", 0), "private", 0);
    EXPECT_STRNE(qxobj_get_str(held, "value"), "c0c1c2");
    EXPECT_STREQ(qxobj_get_str(qxobj_find_or_add(entry, "obj", 0), "refname"), "#_gw1");
    EXPECT_STREQ(qxobj_get_type(qxobj_find_or_add(objkey_keyh_entry(stored, nullptr, me), "obj", 0)), "MySign");
    qxset_free(stored);
    for (QxSet* owner : {gw, host, me}) {
        QxSet* found = objkey_find_key(rec, "dhkey", owner);
        EXPECT_EQ(text_of(found), text_of(key)) << qxset_name(owner);
        qxset_free(found);
    }
    EXPECT_EQ(objkey_find_key(rec, "rsakey", gw), nullptr);
    EXPECT_EQ(objkey_find_key("000000000000", "dhkey", gw), nullptr);

    // Another key under the same name replaces the owner's old one.
    EXPECT_EQ(objkey_keyh_store(rec, "dhkey", host, other), 0);
    QxSet* found = objkey_find_key(rec, "dhkey", host);
    EXPECT_EQ(text_of(found), text_of(other));
    qxset_free(found);
    found = objkey_find_key(rec, "dhkey", gw);
    EXPECT_EQ(text_of(found), text_of(key));
    // The key found is the caller's to change ...
    qxobj_set_str(found, "date", "999");
    qxset_free(found);
    found = objkey_find_key(rec, "dhkey", gw);
    EXPECT_EQ(text_of(found), text_of(key));
    qxset_free(found);
    // A view is the plain key too, and one held stays whole across a change.
    const QxSet* view = objkey_find_key_view(rec, "dhkey", gw);
    EXPECT_EQ(text_of(view), text_of(key));
    EXPECT_EQ(objkey_find_key_view(rec, "rsakey", gw), nullptr);
    // ... and a key changed through another handle of the file is seen.
    std::thread([&] {
        ASSERT_EQ(qxa_db_init(0), 0);
        EXPECT_EQ(objkey_keyh_store(rec, "dhkey", gw, other), 0);
        qxa_db_close();
    }).join();
    found = objkey_find_key(rec, "dhkey", gw);
    EXPECT_EQ(text_of(found), text_of(other));
    qxset_free(found);
    EXPECT_EQ(text_of(view), text_of(key));
    QxSet_unref(const_cast<QxSet*>(view));
    view = objkey_find_key_view(rec, "dhkey", gw);
    EXPECT_EQ(text_of(view), text_of(other));
    QxSet_unref(const_cast<QxSet*>(view));

    EXPECT_EQ(objkey_keyh_remove(rec, "dhkey", gw), 0);
    EXPECT_EQ(objkey_keyh_remove(rec, "dhkey", gw), 0);
    QxSet* kept = qxa_keyh_fetch(rec);
    EXPECT_NE(kept, nullptr);
    qxset_free(kept);
    EXPECT_EQ(objkey_keyh_remove(rec, "dhkey", host), 0);
    EXPECT_EQ(objkey_keyh_remove(rec, "dhkey", me), 0);
    EXPECT_EQ(qxa_keyh_fetch(rec), nullptr);
    for (QxSet* s : {gw, host, me, key, other}) qxset_free(s);
}

TEST_F(ObjKeyTest, NothingIsStoredWithoutTheDatabase) {
    qxa_db_close();
    QxSet* gw = parse("(gw1 :type (gateway))");
    QxSet* key = parse("(k :private ( :value (c0)))");
    EXPECT_EQ(objkey_keyh_store("r", "dhkey", gw, key), -1);
    EXPECT_EQ(objkey_find_key("r", "dhkey", gw), nullptr);
    EXPECT_EQ(objkey_scramble_key(key, 0, "dhkey"), -1);
    EXPECT_STREQ(qxobj_get_str(qxobj_find_or_add(key, "private", 0), "value"), "c0");
    qxset_free(gw);
    qxset_free(key);
}

}  // namespace

// The six bytes of a key id: digits of either case; a pair strtol would
// read (a sign or a blank before one digit) still counts, anything else
// (a blank behind a digit) or fewer than twelve characters gives none.
TEST(ObjKeyId, SixBytesFromTheKeyAttribute) {
    struct Case {
        const char* attr;
        std::vector<uint8_t> bytes;  // empty: none
    };
    const Case cases[] = {
        {"0123456789ab", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
        {"ABCDEFabcdef0000", {0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
        {"+f 9fFfF0a0b", {0x0f, 0x09, 0xff, 0xff, 0x0a, 0x0b}},
        {"0123456789ag", {}},
        {"0123456789a", {}},
        {"012 456789abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr);
        QxSet* obj = qxset_new("gw");
        qxobj_set_str(obj, netobj_keyname("qx", 0), c.attr);
        uint8_t* id = objkey_hex6_attr(obj, "qx");
        EXPECT_EQ(id ? std::vector<uint8_t>(id, id + 6) : std::vector<uint8_t>{}, c.bytes);
        std::free(id);
        qxset_free(obj);
    }
}
