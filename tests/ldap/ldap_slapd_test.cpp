// The client against a private slapd on loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/qxu/qxbase64.h"
#include "tests/ldap/ldap_fixture.h"

namespace {

using namespace ldaptest;

class SlapdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new Slapd;
        reason_ = server_->start(true);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!reason_.empty()) GTEST_SKIP() << reason_;
    }
    void TearDown() override {
        if (server_) server_->resume();
        for (auto* ld : handles_) ldap_handle_free(ld);
        run_for(5);
    }

    // An open handle (bound as the administrator when asked).
    ld_handle* open(const std::string& hosts, bool bind = true) {
        Codes opened;
        ld_handle* ld = KELDA_ldap_open(hosts.c_str(), 0, 3000, Codes::cb, &opened);
        EXPECT_NE(ld, nullptr);
        if (!ld) return nullptr;
        EXPECT_TRUE(run_until([&] { return !opened.got.empty(); }));
        EXPECT_EQ(opened.got, std::vector<int>{0});
        handles_.push_back(ld);
        if (bind) {
            EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 0);
        }
        return ld;
    }

    static int bind_code(ld_handle* ld, const char* dn, const char* pw, int timeout_ms = 3000) {
        Codes c;
        if (KELDA_ldap_bind(ld, dn, pw, LD_AUTH_SIMPLE, timeout_ms, Codes::cb, &c) < 0) return -1;
        if (!run_until([&] { return !c.got.empty(); })) return -2;
        return c.got.size() == 1 ? c.got[0] : -3;
    }

    void forget(ld_handle* ld) { std::erase(handles_, ld); }

    static Slapd* server_;
    static std::string reason_;
    std::vector<ld_handle*> handles_;
};

Slapd* SlapdTest::server_ = nullptr;
std::string SlapdTest::reason_;

std::string person(int n) { return "uid=u" + std::to_string(n) + ",ou=people," + kSuffix; }

TEST_F(SlapdTest, BindsAnswerTheServersCode) {
    struct Case {
        const char* name;
        const char* dn;
        const char* pw;
        int code;
    } cases[] = {
        {"administrator", kAdmin, kPassword, 0},
        {"wrong password", kAdmin, "nope", LD_INVALID_CREDENTIALS},
        {"entry without password", "uid=u1,ou=people,dc=example,dc=com", "x", LD_INVALID_CREDENTIALS},
        {"anonymous", "", "", 0},
    };
    ld_handle* ld = open(server_->host(), false);
    ASSERT_NE(ld, nullptr);
    for (const auto& c : cases) EXPECT_EQ(bind_code(ld, c.dn, c.pw), c.code) << c.name;
}

TEST_F(SlapdTest, VersionTwoBindIsRefusedWithoutBindV2) {
    Slapd strict;
    std::string why = strict.start(false);
    ASSERT_EQ(why, "");
    ld_handle* ld = open(strict.host(), false);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 2);  // protocol error
    ldap_handle_free(ld);
    forget(ld);
}

TEST_F(SlapdTest, SearchesReturnTheEntriesOfTheirScope) {
    struct Case {
        const char* name;
        std::string base;
        int scope;
        const char* filter;
        int all;
        int sizelimit;
        size_t entries;
        int code;
    } cases[] = {
        {"base, all", kSuffix, LD_SCOPE_BASE, "(objectClass=*)", 1, 0, 1, 0},
        {"one level, all", std::string("ou=people,") + kSuffix, LD_SCOPE_ONELEVEL, "(objectClass=*)", 1, 0,
         kPeople, 0},
        {"subtree, all", kSuffix, LD_SCOPE_SUBTREE, "(objectClass=*)", 1, 0, kPeople + 2, 0},
        {"subtree, entry by entry", kSuffix, LD_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", 0, 0, kPeople, 0},
        {"filter with and/or", kSuffix, LD_SCOPE_SUBTREE, "(&(objectClass=inetOrgPerson)(|(uid=u1)(uid=u3)))", 1,
         0, 2, 0},
        {"substring", kSuffix, LD_SCOPE_SUBTREE, "(mail=user*@example.com)", 0, 0, kPeople, 0},
        {"size limit 4, all", kSuffix, LD_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", 1, 4, 4,
         LD_SIZELIMIT_EXCEEDED},
        {"size limit 4, entry by entry", kSuffix, LD_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", 0, 4, 4,
         LD_SIZELIMIT_EXCEEDED},
        {"no such base", std::string("ou=none,") + kSuffix, LD_SCOPE_BASE, "(objectClass=*)", 1, 0, 0, 32},
    };
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    for (const auto& c : cases) {
        KELDA_set_ldap_options(ld, 0, c.sizelimit);
        SearchLog log;
        int id = KELDA_ldap_search(ld, c.base.c_str(), c.scope, c.filter, nullptr, 0, c.all, 3000, SearchLog::cb,
                                   &log);
        ASSERT_GT(id, 0) << c.name;
        EXPECT_TRUE(run_until([&] { return log.finished(); })) << c.name;
        ASSERT_FALSE(log.statuses.empty()) << c.name;
        EXPECT_EQ(log.statuses.back(), LD_SEARCH_DONE) << c.name;
        EXPECT_EQ(log.dns(ld).size(), c.entries) << c.name;
        EXPECT_EQ(log.result_code(ld), c.code) << c.name;
        if (c.all) {
            EXPECT_EQ(log.statuses.size(), 1u) << c.name << ": one call with the whole chain";
        } else {
            // Entry by entry: every entry came alone, and the result last.
            size_t entry_calls = 0;
            for (auto* m : log.msgs) entry_calls += ldap_msgtype(m) == LD_RES_SEARCH_ENTRY;
            EXPECT_EQ(entry_calls, c.entries) << c.name;
            EXPECT_EQ(ldap_msgtype(log.msgs.back()), LD_RES_SEARCH_RESULT) << c.name;
        }
    }
    KELDA_set_ldap_options(ld, 0, 0);
}

TEST_F(SlapdTest, AttributesAndValuesOfAnEntry) {
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    for (int attrsonly : {0, 1}) {
        SearchLog log;
        char mail[] = "mail", cn[] = "cn";
        char* attrs[] = {mail, cn, nullptr};
        ASSERT_GT(KELDA_ldap_search(ld, person(2).c_str(), LD_SCOPE_BASE, "(objectClass=*)", attrs, attrsonly, 1,
                                    3000, SearchLog::cb, &log),
                  0);
        ASSERT_TRUE(run_until([&] { return log.finished(); }));
        ASSERT_EQ(log.msgs.size(), 1u);
        ld_message* e = KELDA_ldap_first_entry(ld, log.msgs[0]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(KELDA_ldap_count_entries(ld, log.msgs[0]), 1);
        std::vector<std::string> names;
        BerElement* ber = nullptr;
        for (char* a = KELDA_ldap_first_attribute(ld, e, &ber); a; a = KELDA_ldap_next_attribute(ld, e, ber))
            names.push_back(a);
        EXPECT_EQ(names, (std::vector<std::string>{"cn", "mail"})) << attrsonly;
        char** vals = KELDA_ldap_get_values(ld, e, "MAIL");
        ASSERT_NE(vals, nullptr);
        if (attrsonly) {
            EXPECT_EQ(KELDA_ldap_count_values(vals), 0);
        } else {
            ASSERT_EQ(KELDA_ldap_count_values(vals), 2);
            EXPECT_STREQ(vals[0], "u2@example.com");
            EXPECT_STREQ(vals[1], "user2@example.com");
        }
        KELDA_ldap_value_free(vals);
        EXPECT_EQ(KELDA_ldap_get_values(ld, e, "sn"), nullptr);
        EXPECT_EQ(ldap_last_error(ld), LD_DECODING_ERROR);
    }
}

std::string base64_of_ldif(const std::string& ldif, const std::string& attr) {
    std::string key = attr + ":: ";
    size_t at = ldif.find(key);
    if (at == std::string::npos) return "";
    size_t end = ldif.find('\n', at);
    std::string b64 = ldif.substr(at + key.size(), end - at - key.size());
    CBase64Dec dec;
    std::vector<unsigned char> out;
    dec.GetNextBuf(b64.data(), static_cast<int>(b64.size()), &out);
    return std::string(out.begin(), out.end());
}

TEST_F(SlapdTest, ModifyWritesTextAndBinaryValues) {
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    std::string binary("\x00\x01\xff\xfe binary \x80", 13);
    struct Case {
        const char* name;
        int op;
        const char* attr;
        std::vector<std::string> values;
        bool binary;
        std::string expect;  // what ldapsearch shows
    } cases[] = {
        {"text replace", 2, "description", {"hello world"}, false, "description: hello world"},
        {"text add", 0, "telephoneNumber", {"+1 555 0100"}, false, "telephoneNumber: +1 555 0100"},
        {"binary replace", 2 | LD_MOD_BVALUES, "jpegPhoto", {binary}, true, binary},
    };
    for (const auto& c : cases) {
        std::vector<std::string> store = c.values;
        std::vector<ld_berval> bvs;
        std::vector<ld_berval*> bvp;
        std::vector<char*> svs;
        for (auto& v : store) {
            bvs.push_back({v.size(), v.data()});
            svs.push_back(v.data());
        }
        for (auto& b : bvs) bvp.push_back(&b);
        bvp.push_back(nullptr);
        svs.push_back(nullptr);
        ld_mod m{};
        m.mod_op = c.op;
        m.mod_type = const_cast<char*>(c.attr);
        if (c.binary) m.mod_vals.modv_bvals = bvp.data();
        else m.mod_vals.modv_strvals = svs.data();
        ld_mod* mods[] = {&m, nullptr};
        Codes done;
        ASSERT_GT(KELDA_ldap_modify(ld, person(1).c_str(), mods, 3000, Codes::cb, &done), 0) << c.name;
        ASSERT_TRUE(run_until([&] { return !done.got.empty(); })) << c.name;
        EXPECT_EQ(done.got, std::vector<int>{0}) << c.name;
        std::string ldif = server_->ldapsearch(person(1), c.attr);
        if (c.binary) EXPECT_EQ(base64_of_ldif(ldif, c.attr), c.expect) << ldif;
        else EXPECT_NE(ldif.find(c.expect), std::string::npos) << c.name << ": " << ldif;
    }
    // A modify the server refuses reaches the callback with its code.
    ld_mod bad{};
    char* none[] = {nullptr};
    bad.mod_op = 1;
    bad.mod_type = const_cast<char*>("carLicense");
    bad.mod_vals.modv_strvals = none;
    ld_mod* mods[] = {&bad, nullptr};
    Codes done;
    ASSERT_GT(KELDA_ldap_modify(ld, person(1).c_str(), mods, 3000, Codes::cb, &done), 0);
    ASSERT_TRUE(run_until([&] { return !done.got.empty(); }));
    EXPECT_EQ(done.got, std::vector<int>{16});  // no such attribute
}

TEST_F(SlapdTest, AbandonedSearchEndsAt88AndItsRepliesAreDropped) {
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    SearchLog log;
    int id = KELDA_ldap_search(ld, kSuffix, LD_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, 0, 3000,
                               SearchLog::cb, &log);
    ASSERT_GT(id, 0);
    EXPECT_EQ(KELDA_ldap_abandon(ld, id), 0);
    EXPECT_EQ(log.statuses, std::vector<int>{LD_SEARCH_CANCELLED});
    // The server still answers; nothing of it is kept or delivered, and the
    // handle goes on working.
    EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 0);
    run_for(50);
    EXPECT_EQ(log.statuses, std::vector<int>{LD_SEARCH_CANCELLED});
    ld_message* m = nullptr;
    EXPECT_EQ(ldap_result(ld, -1, 0, nullptr, &m), -2);
}

TEST_F(SlapdTest, TimeOutsEndOperationsWith91) {
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    server_->pause();
    EXPECT_EQ(bind_code(ld, kAdmin, kPassword, 150), LD_CONN_FAILED);
    SearchLog log;
    ASSERT_GT(KELDA_ldap_search(ld, kSuffix, LD_SCOPE_BASE, "(objectClass=*)", nullptr, 0, 1, 150, SearchLog::cb,
                                &log),
              0);
    EXPECT_TRUE(run_until([&] { return log.finished(); }));
    EXPECT_EQ(log.statuses, std::vector<int>{LD_SEARCH_FAILED});
    server_->resume();
    // The late replies find nobody waiting; the next request is answered.
    EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 0);
}

TEST_F(SlapdTest, UnbindWhileASearchWaits) {
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    server_->pause();
    std::vector<std::string> order;
    struct Ctx {
        std::vector<std::string>* order;
    } ctx{&order};
    auto search_cb = [](void* d, ld_message* m, int status) {
        static_cast<Ctx*>(d)->order->push_back("search " + std::to_string(status));
        KELDA_ldap_msgfree(m);
    };
    auto unbind_cb = [](void* d, int code) { static_cast<Ctx*>(d)->order->push_back("unbind " + std::to_string(code)); };
    ASSERT_GT(KELDA_ldap_search(ld, kSuffix, LD_SCOPE_BASE, "(objectClass=*)", nullptr, 0, 1, 0, search_cb, &ctx),
              0);
    forget(ld);
    EXPECT_EQ(KELDA_ldap_unbind(ld, nullptr, unbind_cb, &ctx), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"search 2", "unbind 0"}));
    server_->resume();
    run_for(20);
}

TEST_F(SlapdTest, HostListTriesEntriesInOrder) {
    uint16_t closed = free_port();
    struct Case {
        const char* name;
        std::string hosts;
        int port;
        std::vector<int> open_codes;
    } cases[] = {
        {"first entry cannot start", "no-such-host.invalid " + server_->host(), 0, {0}},
        {"default port for an entry without one", "no-such-host.invalid:1   127.0.0.1", server_->port(), {0}},
        {"a started first entry is kept when it fails", "127.0.0.1:" + std::to_string(closed) + " " + server_->host(),
         0, {LD_CONN_FAILED}},
    };
    for (const auto& c : cases) {
        Codes opened;
        ld_handle* ld = KELDA_ldap_open(c.hosts.c_str(), c.port, 2000, Codes::cb, &opened);
        ASSERT_NE(ld, nullptr) << c.name;
        handles_.push_back(ld);
        EXPECT_TRUE(run_until([&] { return !opened.got.empty(); })) << c.name;
        run_for(10);
        EXPECT_EQ(opened.got, c.open_codes) << c.name;
    }
    Codes opened;
    EXPECT_EQ(KELDA_ldap_open("no-such-host.invalid other.invalid", 389, 2000, Codes::cb, &opened), nullptr);
}

// A caller frees its handle as soon as the open failed, before the failed
// connection's record has ended; that end must not reach the freed handle.
TEST_F(SlapdTest, HandleFreedRightAfterAFailedOpen) {
    uint16_t closed = free_port();
    struct Freer {
        ld_handle* ld = nullptr;
        int calls = 0;
        static void cb(void* data, int) {
            auto* f = static_cast<Freer*>(data);
            ++f->calls;
            T_event_timeout(0, [](void* p) {
                auto* g = static_cast<Freer*>(p);
                ldap_handle_free(g->ld);
                g->ld = nullptr;
            }, f);
        }
    } freer;
    freer.ld = KELDA_ldap_open(("127.0.0.1:" + std::to_string(closed)).c_str(), 0, 2000, Freer::cb, &freer);
    ASSERT_NE(freer.ld, nullptr);
    EXPECT_TRUE(run_until([&] { return freer.calls > 0 && !freer.ld; }));
    run_for(50);
    EXPECT_EQ(freer.calls, 1);
}

TEST_F(SlapdTest, CacheAnswersRepeatedSearchesUntilTheyExpire) {
    ld_handle* ld = open(server_->host());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_enable_cache(ld, 1, 0), 0);
    auto search = [&](int sizelimit, int timeout_ms, SearchLog* log) {
        KELDA_set_ldap_options(ld, 0, sizelimit);
        int id = KELDA_ldap_search(ld, kSuffix, LD_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", nullptr, 0, 1,
                                   timeout_ms, SearchLog::cb, log);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(log->statuses.empty()) << "never called from inside the request";
        EXPECT_TRUE(run_until([&] { return log->finished(); }));
        return id;
    };
    SearchLog first;
    int id1 = search(0, 3000, &first);
    EXPECT_EQ(first.dns(ld).size(), static_cast<size_t>(kPeople));
    // With the server stopped, only the cache can answer.
    server_->pause();
    SearchLog hit;
    int id2 = search(0, 300, &hit);
    EXPECT_NE(id2, id1);
    EXPECT_EQ(hit.statuses, std::vector<int>{LD_SEARCH_DONE});
    EXPECT_EQ(hit.dns(ld), first.dns(ld));
    ASSERT_FALSE(hit.msgs.empty());
    EXPECT_EQ(ldap_msgid(hit.msgs[0]), id2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    SearchLog expired;
    search(0, 200, &expired);
    EXPECT_EQ(expired.statuses, std::vector<int>{LD_SEARCH_FAILED});
    server_->resume();
    EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 0);

    // "Sizelimit exceeded" is kept under options 0 only.
    struct Case {
        unsigned long options;
        int second_status;
    } cases[] = {{0, LD_SEARCH_DONE}, {1, LD_SEARCH_FAILED}};
    for (const auto& c : cases) {
        ldap_flush_cache(ld);
        EXPECT_EQ(ldap_cache_memused(ld), 148);
        ldap_set_cache_options(ld, c.options);
        SearchLog limited;
        search(4, 3000, &limited);
        EXPECT_EQ(limited.result_code(ld), LD_SIZELIMIT_EXCEEDED);
        server_->pause();
        SearchLog again;
        search(4, 200, &again);
        EXPECT_EQ(again.statuses, std::vector<int>{c.second_status}) << c.options;
        server_->resume();
        EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 0);
    }
    KELDA_set_ldap_options(ld, 0, 0);
}

TEST_F(SlapdTest, LdapsChecksThePeerBeforeTheOpenCallback) {
    std::string fp = server_->md5_fingerprint();
    ASSERT_EQ(fp.size(), 47u) << fp;
    std::string wrong_fp = fp;
    wrong_fp.back() = wrong_fp.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string peer;
        int open_code;
    } cases[] = {
        {"right peer DN", "CN=127.0.0.1, O=Kestrevane Test", 0},
        {"right peer DN in other case", "cn=127.0.0.1;o=kestrevane test", 0},
        {"wrong peer DN", "CN=127.0.0.2, O=Kestrevane Test", LD_CONN_FAILED},
        {"right fingerprint", fp, 0},
        {"wrong fingerprint", wrong_fp, LD_CONN_FAILED},
        {"no peer check", "", 0},
    };
    for (const auto& c : cases) {
        Codes opened;
        ld_handle* ld = KELDA_ldap_open(server_->ssl_host().c_str(), 0, 3000, Codes::cb, &opened);
        ASSERT_NE(ld, nullptr) << c.name;
        handles_.push_back(ld);
        ASSERT_EQ(KELDA_ldap_sslsetex(ld, c.peer.c_str(), "", ""), 0) << c.name;
        EXPECT_TRUE(run_until([&] { return !opened.got.empty(); })) << c.name;
        EXPECT_EQ(opened.got, std::vector<int>{c.open_code}) << c.name;
        if (c.open_code != 0) {
            // Nothing can be sent to that peer, a bind's password least of all.
            EXPECT_EQ(ldap_connection(ld), nullptr) << c.name;
            Codes bound;
            EXPECT_EQ(KELDA_ldap_bind(ld, kAdmin, kPassword, LD_AUTH_SIMPLE, 0, Codes::cb, &bound), -1) << c.name;
            continue;
        }
        EXPECT_EQ(bind_code(ld, kAdmin, kPassword), 0) << c.name;
        SearchLog log;
        ASSERT_GT(KELDA_ldap_search(ld, kSuffix, LD_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", nullptr, 0, 1, 3000,
                                    SearchLog::cb, &log),
                  0);
        EXPECT_TRUE(run_until([&] { return log.finished(); })) << c.name;
        EXPECT_EQ(log.dns(ld).size(), static_cast<size_t>(kPeople)) << c.name;
    }
}

}  // namespace
