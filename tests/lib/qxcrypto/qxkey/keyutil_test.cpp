#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/lib/qxset/settext_helpers.h"
#include "tests/lib/qxu/log_capture.h"

namespace {

int64_t fixed_now() { return 1700000000; }

struct ClockHolder {
    ClockHolder() { key_set_clock(fixed_now); }
    ~ClockHolder() { key_set_clock(nullptr); }
};

}  // namespace

TEST(KeyMethods, ChoiceFromListsAndAction) {
    SetHolder key(qxset_read_text(
        "(k :cypher-method ( : (QXZ1) : (CLEAR) : (DES)) :key-method ( : (QXZ1)) :md-method ( : (MD5)))"));
    ASSERT_NE(key.get(), nullptr);
    QxSet* ciphers = qxobj_find_or_add(key.get(), "cypher-method", 0);
    struct Case {
        const char* wanted;
        int row;
    };
    for (const Case& c : {Case{"any", 2}, Case{"ANY", 2}, Case{"QXZ1", 0}, Case{"qxz1", 0}, Case{"CAST", -1}, Case{"", -1}}) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(qxkey_choose_method(ciphers, c.wanted), c.row);
    }
    SetHolder named(qxset_new("DES"));
    EXPECT_EQ(qxkey_choose_method(named.get(), nullptr), 2);
    EXPECT_EQ(qxkey_choose_method(nullptr, "any"), -1);

    SetHolder empty(qxset_new(""));
    QxSet* mds = qxobj_find_or_add(key.get(), "md-method", 0);
    struct MdCase {
        const QxSet* list;
        const char* wanted;
        int md;
    };
    const MdCase mdcases[] = {{empty.get(), "any", 0}, {empty.get(), "", 0},  {empty.get(), "MD5", 1},
                              {mds, "any", 1},         {mds, "md5", 1},       {mds, "SHA1", -1},
                              {nullptr, "MD5", 0},     {empty.get(), nullptr, 0}};
    for (const MdCase& c : mdcases) {
        SCOPED_TRACE(c.wanted ? c.wanted : "(none)");
        EXPECT_EQ(qxkey_choose_md(c.list, c.wanted), c.md);
    }

    int cipher = 9, keym = 9, md = 9;
    EXPECT_EQ(qxkey_get_methods(key.get(), &cipher, &keym, &md, nullptr), -1);  // lists unnamed, nothing wanted
    SetHolder action(qxset_read_text("(enc :type (Encrypt) :datam (QXZ1))"));
    EXPECT_EQ(qxkey_get_methods(key.get(), &cipher, &keym, &md, action.get()), 0);
    EXPECT_EQ(cipher, 0);
    EXPECT_EQ(keym, 0);
    EXPECT_EQ(md, 1);
    SetHolder cast(qxset_read_text("(enc :type (Encrypt) :datam (CAST))"));
    EXPECT_EQ(qxkey_get_methods(key.get(), &cipher, &keym, &md, cast.get()), -1);
    EXPECT_EQ(cipher, -1);
    SetHolder rule(qxset_read_text("(r :action ( : (a :type (Accept)) : (enc :type (Encrypt) :mdm (MD5))))"));
    const QxSet* found = qxkey_encrypt_action(rule.get());
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(qxobj_get_str(found, "mdm"), "MD5");
}

TEST(KeyMethods, SetMethodsWritesTheLists) {
    struct Case {
        const char* action;
        int result;
        const char* ciphers;  // names of "cypher-method" joined
        const char* mds;
    };
    const Case cases[] = {
        {nullptr, 1, "QXZ1,CLEAR,DES,", ""},
        {"(a :datam (DES) :keym (any) :mdm (MD5))", 1, "DES,", "MD5,"},
        {"(a :datam (CAST))", 0, "CAST,", ""},
        {"(a :mdm (SHA9))", 0, "QXZ1,CLEAR,DES,", "SHA9,"},
    };
    // The shared lists go round the table twice: the second time each
    // action's lists come from those kept, and must still be its own.
    const struct {
        const char* what;
        int (*set)(QxSet*, const QxSet*);
        int rounds;
    } setters[] = {{"own lists", qxkey_set_methods, 1}, {"shared lists", qxkey_set_shared_methods, 2}};
    for (const auto& setter : setters)
        for (int round = 0; round < setter.rounds; ++round)
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(setter.what) + ": " + (c.action ? c.action : "(none)"));
                SetHolder a(c.action ? qxset_read_text(c.action) : nullptr);
                SetHolder k(qxset_new(""));
                EXPECT_EQ(setter.set(k.get(), a.get()), c.result);
                for (auto [attr, want] : {std::pair{"cypher-method", c.ciphers}, std::pair{"md-method", c.mds}}) {
                    std::string names;
                    const char** n = qxobj_list_names(qxobj_find_or_add(k.get(), attr, 0));
                    for (const char** p = n; p && *p; ++p) names += std::string(*p) + ",";
                    std::free(n);
                    EXPECT_EQ(names, want) << attr;
                }
            }
    EXPECT_EQ(qxkey_scheme_has_keydata("QXZ", SetHolder(qxset_read_text("(a :datam (DES))")).get()), 1);
    EXPECT_EQ(qxkey_scheme_has_keydata("QXZ", SetHolder(qxset_read_text("(a :keym (DES))")).get()), 0);
    EXPECT_EQ(qxkey_scheme_has_keydata("ISAKMP", SetHolder(qxset_read_text("(a :isakmp.transform (x))")).get()), 1);
}

TEST(KeySign, SharedSecretSignature) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhgen_a.pem", "gen1024")), b_pub(dh_key_object("dhgen_b.pem", "gen1024", false));
    SetHolder b(dh_key_object("dhgen_b.pem", "gen1024")), a_pub(dh_key_object("dhgen_a.pem", "gen1024", false));
    SetHolder msg(qxset_read_text("(userc1 :name (alice) :challenge (010203040506))"));

    // The digest over the text with the 6 low bytes of the secret as key.
    const Bytes be = pki_bytes("dhgen_shared.bin");
    const Bytes secret(be.rbegin(), be.rend());
    SetHolder copy(qxobj_copy(msg.get()));
    qxobj_set_str(copy.get(), "signature-password", "pw");
    qxobj_set_hex(copy.get(), "signature-key", secret.data(), 6);
    const char* text = qxset_stripped_text(copy.get());
    const Bytes want = md5_evp(Bytes(text, text + std::strlen(text)));

    const uint8_t* d = qxkey_sign(a.get(), b_pub.get(), "pw", msg.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Bytes(d, d + 16), want);
    // The peer computes the same from its side.
    d = qxkey_sign(b.get(), a_pub.get(), "pw", msg.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Bytes(d, d + 16), want);
    // A "signature" member is not signed; the password is.
    SetHolder with_sig(qxobj_copy(msg.get()));
    qxobj_set_str(with_sig.get(), "signature", "x");
    d = qxkey_sign(a.get(), b_pub.get(), "pw", with_sig.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Bytes(d, d + 16), want);
    d = qxkey_sign(a.get(), b_pub.get(), "pw2", msg.get());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(Bytes(d, d + 16), want);

    SetHolder good(qxkey_sign_set(a.get(), b_pub.get(), "pw", msg.get()));
    ASSERT_NE(good.get(), nullptr);
    EXPECT_EQ(qxkey_checksign(b.get(), a_pub.get(), "pw", msg.get(), good.get()), 0);
    struct Case {
        const char* what;
        std::string md5;
        const char* password;
        const char* log;
    };
    const std::string h = hex(want);
    const Case cases[] = {
        {"15 bytes", h.substr(0, 30), "pw", "dhash is missing or of illegal length"},
        {"17 bytes", h + "00", "pw", "dhash is missing or of illegal length"},
        {"not hex", std::string(32, 'z'), "pw", "dhash is missing or of illegal length"},
        {"other password", h, "other", "Signature do not match"},
        {"changed", std::string(h).replace(0, 2, "00"), "pw", "Signature do not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        SetHolder sig(qxset_new(""));
        qxobj_set_str(sig.get(), "md5", c.md5.c_str());
        EXPECT_EQ(qxkey_checksign(b.get(), a_pub.get(), c.password, msg.get(), sig.get()), -1);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    shared_key_cache_free();  // the cache knows keys by their public values
    LogCapture log;
    EXPECT_EQ(qxkey_checksign(a_pub.get(), b_pub.get(), "pw", msg.get(), good.get()), -1);  // no shared key
    EXPECT_NE(log.text().find("qxkey_sign::Can't generate bsk."), std::string::npos);
}

TEST(KeyAttrs, PairingAndDates) {
    SetHolder req(qxset_read_text("(r :dst ( : (aa01 :date (1)) : (key-sync :obj (gw))))"));
    SetHolder rep(qxset_read_text("(y :dst (AA01))"));
    QxSet* both = key_attr_both(req.get(), rep.get(), "dst");
    ASSERT_NE(both, nullptr);
    EXPECT_STREQ(qxset_name(both), "aa01");
    EXPECT_STREQ(qxset_name(qxobj_find_or_add(rep.get(), "dst", 0)), "AA01");
    EXPECT_EQ(key_attr_pair(req.get(), rep.get(), "dst"), both);
    EXPECT_EQ(qxobj_find_or_add(rep.get(), "dst", 0), both);
    SetHolder other(qxset_read_text("(y :dst (bb))"));
    EXPECT_EQ(key_attr_both(req.get(), other.get(), "dst"), nullptr);

    ClockHolder clock;
    SetHolder k(qxset_new(""));
    key_after_date(k.get(), nullptr);
    EXPECT_EQ(key_get_date(k.get()), 1700000000u);
    EXPECT_EQ(qxobj_find_or_add(k.get(), "after_date", 0), nullptr);
    key_after_date(k.get(), "skip");
    EXPECT_EQ(key_get_after_date(k.get()), 1700000000u + 157680000u);

    struct Case {
        const char* what;
        const char* key;
        int valid;
        const char* reason;
    };
    const Case cases[] = {
        {"valid", "(k :date (1600000000) :after_date (1700000000))", 1, ""},
        {"one second in the future", "(k :date (1700000001) :after_date (1800000000))", 0, "one of the keys is not yet valid"},
        {"expired", "(k :date (1600000000) :after_date (1699999999))", 0, "key expired"},
        {"no end", "(k :date (1600000000))", 0, "key expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetHolder key(qxset_read_text(c.key));
        const char* reason = "";
        EXPECT_EQ(skip_key_valid(key.get(), &reason), c.valid);
        EXPECT_STREQ(reason, c.reason);
    }
    EXPECT_EQ(skip_key_valid(nullptr, nullptr), 1);
}

TEST(KeyLimits, Lifetimes) {
    struct Case {
        long value;
        int sa, kb;
    };
    for (const Case& c : {Case{4, -1, -2}, Case{5, 0, -2}, Case{0, -1, 0}, Case{127, 0, -2}, Case{128, 0, 0},
                          Case{144000, 0, 0}, Case{144001, -1, 0}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isakmp_sa_lifetime_check(c.value), c.sa);
        EXPECT_EQ(ipsec_sa_kb_lifetime_check(c.value), c.kb);
    }
    EXPECT_EQ(isakmp_sa_lifetime_min(), 5);
    EXPECT_EQ(ipsec_kb_lifetime_min(), 128);
}

TEST(KeyDebug, ShowsNoKeyBytes) {
    session_key k;
    std::memset(&k, 0, sizeof k);
    k.k_method = 2;
    k.k_mdmethod = 1;
    k.klen = 8;
    k.mdlen = 16;
    std::memset(k.key, 0xab, 8);
    std::memset(k.key + session_key_md_offset(k), 0xcd, 16);
    const int was = qx_verbose;
    qx_verbose = 1;
    testing::internal::CaptureStderr();
    key_debug(&k, "session");
    const std::string out = testing::internal::GetCapturedStderr();
    qx_verbose = was;
    EXPECT_NE(out.find("session"), std::string::npos);
    EXPECT_NE(out.find("klen 8"), std::string::npos);
    EXPECT_EQ(out.find("abab"), std::string::npos);
    EXPECT_EQ(out.find("cdcd"), std::string::npos);
    testing::internal::CaptureStderr();
    key_debug(&k, "quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
