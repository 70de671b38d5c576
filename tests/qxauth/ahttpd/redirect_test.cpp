// The client-authentication redirect: its tables, the id and form readers,
// and the round trip of an intercepted client through the qxauthredirect
// URL to nginx, with a stored POST replayed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "lib/qxskey/qxskey.h"
#include "lib/qxsys/qxdtab.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_redirect.h"
#include "tests/qxauth/ahttpd/netns_peer.h"
#include "tests/qxauth/ahttpd/nginx_peer.h"
#include "tests/qxauth/ahttpd/user_auth_fixture.h"

namespace {

using namespace ahttpd_test;
using namespace ahttpd_peer;

TEST(RedirectTable, IdsAreRandomPositiveAndOnlyTheNewestRecordsStay) {
    http_conf = http_settings{};
    http_conf.redirect_table_size = 50;
    http_redirect_table t;
    std::set<uint32_t> ids;
    uint32_t prev = 0;
    int sequential = 0;
    for (int i = 0; i < 200; ++i) {
        http_ard a;
        a.uri = "http://h/" + std::to_string(i);
        const uint32_t id = t.add(a);
        ASSERT_GT(id, 0u);
        ASSERT_LE(id, 0x7fffffffu);
        ids.insert(id);
        sequential += id == prev + 1;
        prev = id;
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_LT(sequential, 3);  // not a counter
    EXPECT_EQ(t.size(), 50u);
    ASSERT_NE(t.find(prev), nullptr);
    EXPECT_EQ(t.find(prev)->uri, "http://h/199");
    http_conf = http_settings{};
}

TEST(ContinuedRequests, AStoredRequestIsTakenOnceWithinItsLifetime) {
    http_conf = http_settings{};
    const uint32_t c1 = inet_addr("10.0.0.1"), c2 = inet_addr("10.0.0.2");
    http_continued_requests t;
    std::string got;
    EXPECT_EQ(t.add("", c1, "x", 1, 0), -1);
    EXPECT_EQ(t.add("http://h/x", c1, "", 1, 0), -1);
    EXPECT_EQ(t.add("http://h/x", c1, "x", 3, 0), -1);
    ASSERT_EQ(t.add("http://h/x", c1, "POST one", 1, 0), 0);
    ASSERT_EQ(t.add("http://h/x", c1, "POST two", 1, 1000), 0);  // the newer one replaces it
    EXPECT_EQ(t.count(1), 1);
    EXPECT_EQ(t.take("http://h/x", c2, 1, 2000, &got), 0);  // another client
    EXPECT_EQ(t.take("http://h/y", c1, 1, 2000, &got), 0);
    ASSERT_EQ(t.take("http://h/x", c1, 1, 2000, &got), 1);
    EXPECT_EQ(got, "POST two");
    EXPECT_EQ(t.take("http://h/x", c1, 1, 2000, &got), 0);
    EXPECT_EQ(t.count(1), 0);
    // Past 300 s it is gone.
    ASSERT_EQ(t.add("http://h/x", c1, "POST", 1, 0), 0);
    EXPECT_EQ(t.take("http://h/x", c1, 1, 300000, &got), 1);
    ASSERT_EQ(t.add("http://h/x", c1, "POST", 1, 0), 0);
    EXPECT_EQ(t.take("http://h/x", c1, 1, 300001, &got), 0);
    EXPECT_EQ(t.count(1), 0);
}

TEST(RedirectUrl, IdsAreReadBackOnlyWhenWellFormed) {
    struct C {
        const char* label;
        std::string path;
        int ok;
        uint32_t id;
    } cases[] = {
        {"plain", "/qxauthredirect127.0.0.1id1234", 1, 1234},
        {"with a query", "/qxauthredirect127.0.0.1id42?x=1", 1, 42},
        {"largest", "/qxauthredirect10.1.2.3id2147483647", 1, 2147483647u},
        {"past 2^31-1", "/qxauthredirect10.1.2.3id2147483648", 0, 0},
        {"ten nines", "/qxauthredirect10.1.2.3id9999999999", 0, 0},
        {"eleven digits", "/qxauthredirect10.1.2.3id12345678901", 0, 0},
        {"huge", "/qxauthredirect10.1.2.3id" + std::string(5000, '7'), 0, 0},
        {"zero", "/qxauthredirect10.1.2.3id0", 0, 0},
        {"negative", "/qxauthredirect10.1.2.3id-5", 0, 0},
        {"no digits", "/qxauthredirect10.1.2.3id", 0, 0},
        {"letters after", "/qxauthredirect10.1.2.3id12ab", 0, 0},
        {"no id", "/qxauthredirect10.1.2.3", 0, 0},
        {"bad address", "/qxauthredirect10.1.2id5", 0, 0},
        {"another word", "/qxauthredirecx10.1.2.3id5", 0, 0},
    };
    for (const C& c : cases) {
        uint32_t id = 99;
        EXPECT_EQ(http_redirect_id(c.path, &id), c.ok) << c.label;
        EXPECT_EQ(id, c.id) << c.label;
    }
    // The URL the server hands out is read back to its id.
    http_sn sn;
    sn.local_addr = inet_addr("192.0.2.7");
    sn.local_port = htons(8080);
    EXPECT_EQ(get_auth_redirect_url(&sn, 77, 0), "http://192.0.2.7:8080/qxauthredirect192.0.2.7id0000000077");
    EXPECT_EQ(get_auth_redirect_url(&sn, 77, 1), "/qxauthredirect192.0.2.7id0000000077");
    uint32_t id = 0;
    EXPECT_EQ(http_redirect_id("/qxauthredirect192.0.2.7id2147483647", &id), 1);
}

TEST(RedirectForm, PostedFormsAreReadOrRefused) {
    const std::string head = "POST /qxauthredirect127.0.0.1id5 HTTP/1.0\r\nContent-Length: 9\r\n\r\n";
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += (i ? "&" : "") + std::to_string(i) + "=v";
    struct C {
        const char* label;
        std::string request;
        int result;
        const char* user;
        size_t inputs;
        const char* error;
    } cases[] = {
        {"user and an answer", head + "USER=al+ice&1=p%40ss", 0, "al ice", 1, ""},
        {"other names are ignored", head + "user=a&x=1&&1=p", 0, "a", 1, ""},
        {"user twice", head + "user=a&user=b", -1, "", 0, "add_name_and_val : user given twice"},
        {"eleven numeric names", head + eleven, -1, "", 0, "add_entry_to_au_input : au_input array is full"},
        {"ten numeric names", head + eleven.substr(0, eleven.rfind('&')), 0, "", 10, ""},
        {"a value before its name", head + "=x&user=a", -1, "", 0, "add_name_and_val : name should always precede val"},
        {"a name without value", head + "user", -1, "", 0, "add_name_and_val : name should always precede val"},
        {"no blank line", "POST / HTTP/1.0\r\nuser=a", -1, "", 0, "parse_request: failed to find beginning of body"},
    };
    for (const C& c : cases) {
        http_redirect_form f;
        std::string error;
        EXPECT_EQ(http_parse_redirect_form(c.request, &f, &error), c.result) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(f.user, c.user) << c.label;
            EXPECT_EQ(f.inputs.size(), c.inputs) << c.label;
        }
    }
    http_redirect_form f;
    std::string error;
    ASSERT_EQ(http_parse_redirect_form(head + "1=p%40ss", &f, &error), 0);
    EXPECT_EQ(f.inputs[1], "p@ss");
}

// An intercepted client in a namespace of its own: its connections to
// nginx's port go to the server, which reaches nginx from outside.
class RedirectRoundTrip : public UserAuthServer {
protected:
    void SetUp() override {
        UserAuthServer::SetUp();
        if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        ns_ = std::make_unique<NetNs>("kv_redir");
        if (!ns_->ok()) GTEST_SKIP() << ns_->reason();
        drv_->define_table(kAutoClntAuthFold, {});
        http_redirect_tbl().clear();
        http_continued_tbl().clear();
        std::filesystem::create_directories(tmp_ + "/ng/www");
        std::ofstream(tmp_ + "/ng/www/x") << "the site\n";
        Nginx::Server s;
        s.conf = "  location /echo { return 200 \"echo $request_method $content_length\\n\"; }";
        nginx_.servers.push_back(s);
        ASSERT_TRUE(nginx_.start(tmp_ + "/ng"));
        ASSERT_TRUE(ns_->enter());
        lsock_ns_ = ahttpd_listen(htonl(INADDR_LOOPBACK), 0, &port_ns_);
        ns_->leave();
        ASSERT_GE(lsock_ns_, 0);
        ASSERT_EQ(ns_->nft("table ip kv {\n chain out {\n  type nat hook output priority -100; policy accept;\n"
                           "  meta mark 1 return\n  ip daddr 127.0.0.2 tcp dport " +
                           std::to_string(nginx_.servers[0].port) + " redirect to :" + std::to_string(port_ns_) +
                           "\n }\n}\n"),
                  0);
    }
    void TearDown() override {
        if (lsock_ns_ >= 0) ahttpd_stop_listen(lsock_ns_);
        nginx_.stop();
        UserAuthServer::TearDown();
        http_redirect_tbl().clear();
        http_continued_tbl().clear();
        ns_.reset();
    }
    std::string curl(const std::string& args) { return sh(ns_->exec("curl -sS -v --max-time 15 " + args + " 2>&1")); }
    std::string site(const std::string& path) const { return nginx_.url(0, path); }
    std::vector<std::string> nginx_requests() const {
        std::vector<std::string> r;
        for (const std::string& l : nginx_.log()) r.push_back(l.substr(l.find('"')));
        return r;
    }

    std::unique_ptr<NetNs> ns_;
    Nginx nginx_;
    int lsock_ns_ = -1;
    int port_ns_ = 0;
};

TEST_F(RedirectRoundTrip, ABrowserWithoutProxyAuthenticatesOnceAndReachesTheSite) {
    std::string out = curl("-L --location-trusted --anyauth -u alice:secret1 " + site("/x"));
    const size_t to_gateway = out.find("< Location: http://127.0.0.1:" + std::to_string(port_ns_) + "/qxauthredirect");
    ASSERT_NE(to_gateway, std::string::npos) << out;
    const size_t challenged = out.find("< HTTP/1.0 401", to_gateway);
    ASSERT_NE(challenged, std::string::npos) << out;
    // The gateway asks there, not the site.
    EXPECT_NE(out.find("Reason: no user      IM9 \"", challenged), std::string::npos) << out;
    const size_t back = out.find("< Location: " + site("/x"), challenged);
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_NE(out.find("the site", back), std::string::npos) << out;
    const uint32_t key[] = {1, ntohl(inet_addr("127.0.0.1"))};
    EXPECT_TRUE(drv_->table_get(kAutoClntAuthFold, key).has_value());
    // From now on the client's rule lets it through at once.
    out = curl(site("/x"));
    EXPECT_NE(out.find("the site"), std::string::npos) << out;
    EXPECT_EQ(out.find("qxauthredirect"), std::string::npos) << out;
}

TEST_F(RedirectRoundTrip, AStoredPostIsReplayedOnTheReturningGetWithinItsLifetime) {
    std::string out = curl("-L --location-trusted --anyauth -u alice:secret1 --data-binary 'k=vvvvvvvv' " + site("/echo"));
    EXPECT_NE(out.find("echo POST 10"), std::string::npos) << out;
    std::vector<std::string> seen = nginx_.log_with(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("\"POST /echo HTTP/1.1\" 200"), std::string::npos) << seen[0];

    // A returning request with a body of its own keeps it.
    const uint32_t key[] = {1, ntohl(inet_addr("127.0.0.1"))};
    ASSERT_EQ(drv_->table_get(kAutoClntAuthFold, key).has_value(), true);
    EXPECT_EQ(qx_dtab_del(kAutoClntAuthFold, key, 2), 0);
    out = curl("-L --max-redirs 2 --location-trusted --anyauth -u alice:secret1 --data-binary 'k=1' " + site("/echo"));
    EXPECT_NE(out.find("Maximum (2) redirects"), std::string::npos) << out;
    EXPECT_TRUE(drv_->table_get(kAutoClntAuthFold, key).has_value()) << out;  // authenticated on the way
    out = curl("-X GET --data-binary 'own=123456' " + site("/echo"));
    EXPECT_NE(out.find("echo GET 10"), std::string::npos) << out;

    // Past 300 s on the test clock the GET goes through as it is.
    EXPECT_EQ(qx_dtab_del(kAutoClntAuthFold, key, 2), 0);
    out = curl("-L --max-redirs 2 --location-trusted --anyauth -u alice:secret1 --data-binary 'k=1' " + site("/echo"));
    EXPECT_NE(out.find("Maximum (2) redirects"), std::string::npos) << out;
    clock_skew() += 301000;
    out = curl(site("/echo"));
    EXPECT_NE(out.find("echo GET"), std::string::npos) << out;
}

TEST_F(RedirectRoundTrip, ARedirectIdIsTakenOnlyFromItsClientAndNotOnceEvicted) {
    std::string out = curl("--max-time 15 " + site("/x"));
    const size_t at = out.find("< Location: ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string url = out.substr(at + 12, out.find('\r', at) - at - 12);
    // Another client of the same gateway cannot take the record.
    out = curl("--interface 127.0.0.3 -u alice:secret1 '" + url + "'");
    EXPECT_NE(out.find("IM9 form has expired."), std::string::npos) << out;
    // A malformed id.
    out = curl("'" + url + "x'");
    EXPECT_NE(out.find("< HTTP/1.0 500"), std::string::npos) << out;
    // The record's own client is challenged.
    out = curl("'" + url + "'");
    EXPECT_NE(out.find("< HTTP/1.0 401"), std::string::npos) << out;
    // Evicted by newer records.
    http_conf.redirect_table_size = 1;
    curl(site("/x"));
    out = curl("-u alice:secret1 '" + url + "'");
    EXPECT_NE(out.find("IM9 form has expired."), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(RedirectRoundTrip, FormsPostedToTheRedirectUrlAreCheckedOrRefused) {
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += (i ? "&" : "") + std::to_string(i) + "=v";
    struct C {
        const char* label;
        std::string form;
        const char* status;
        bool rule_opened;
    } cases[] = {
        {"user and the password", "user=alice&1=secret1", "< HTTP/1.0 302", true},
        {"wrong password", "user=alice&1=wrong", "< HTTP/1.0 401", false},
        {"no answer: back without a rule", "user=alice", "< HTTP/1.0 302", false},
        {"user twice", "user=alice&user=bob&1=secret1", "< HTTP/1.0 500", false},
        {"eleven numeric names", "user=alice&" + eleven, "< HTTP/1.0 500", false},
        {"a value before its name", "=secret1&user=alice", "< HTTP/1.0 500", false},
        {"a 10 KB form is refused", "user=" + std::string(10240, 'u') + "&1=x", "< HTTP/1.0 500", false},
    };
    const uint32_t key[] = {1, ntohl(inet_addr("127.0.0.1"))};
    for (const C& c : cases) {
        qx_dtab_del(kAutoClntAuthFold, key, 2);
        std::string out = curl(site("/x"));
        const size_t at = out.find("< Location: ");
        ASSERT_NE(at, std::string::npos) << c.label << out;
        const std::string url = out.substr(at + 12, out.find('\r', at) - at - 12);
        std::ofstream(tmp_ + "/form") << c.form;
        out = curl("--data-binary @" + tmp_ + "/form '" + url + "'");
        EXPECT_NE(out.find(c.status), std::string::npos) << c.label << out;
        EXPECT_EQ(drv_->table_get(kAutoClntAuthFold, key).has_value(), c.rule_opened) << c.label;
        if (std::string(c.status) == "< HTTP/1.0 302") {
            EXPECT_NE(out.find("< Location: " + site("/x")), std::string::npos) << c.label << out;
        }
    }
}

}  // namespace

namespace {

TEST_F(RedirectRoundTrip, ARuleThatCannotBeOpenedLetsTheReturningRequestThroughOnce) {
    drv_->refuse_table_writes(kAutoClntAuthFold, 5);
    // Authenticated at the redirect URL; the browser stops short of coming
    // back, and comes back without credentials.
    std::string out = curl("-L --max-redirs 2 --location-trusted --anyauth -u alice:secret1 " + site("/x"));
    EXPECT_NE(out.find("Maximum (2) redirects"), std::string::npos) << out;
    EXPECT_TRUE(drv_->table_rows(kAutoClntAuthFold).empty());
    out = curl(site("/x"));
    EXPECT_NE(out.find("the site"), std::string::npos) << out;
    // The delayed grant was for that one return.
    out = curl(site("/x"));
    EXPECT_NE(out.find("qxauthredirect"), std::string::npos) << out;
    EXPECT_EQ(out.find("the site"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(RedirectRoundTrip, ABodyThatArrivesAfterItsHeadersIsStoredWhole) {
    const std::string body(3000, 'b');
    std::ofstream(tmp_ + "/post.sh") << "(printf 'POST /echo HTTP/1.0\\r\\nHost: 127.0.0.2\\r\\nContent-Length: "
                                     << body.size() << "\\r\\n\\r\\n'; sleep 0.3; printf '" << body
                                     << "'; sleep 1) | socat - TCP:127.0.0.2:" << nginx_.servers[0].port << "\n";
    std::string out = sh(ns_->exec("sh " + tmp_ + "/post.sh"));
    const size_t at = out.find("Location: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string url = out.substr(at + 10, out.find('\r', at) - at - 10);
    out = curl("-u alice:secret1 '" + url + "'");
    EXPECT_NE(out.find("< HTTP/1.0 302"), std::string::npos) << out;
    out = curl(site("/echo"));
    EXPECT_NE(out.find("echo POST 3000"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST(RedirectUrl, TheRelativeFormIsThePartAfterTheHost) {
    struct C {
        const char* uri;
        int ok;
        const char* relative;
    } cases[] = {
        {"http://127.0.0.2:8080/a/b?q=1", 1, "/a/b?q=1"},
        {"http://127.0.0.2", 1, "/"},
        {"https://h/", 1, "/"},
        {"127.0.0.2/a", 0, ""},
        {"://h/a", 0, ""},
    };
    for (const C& c : cases) {
        std::string rel;
        EXPECT_EQ(http_get_relative_uri(c.uri, &rel), c.ok) << c.uri;
        if (c.ok) {
            EXPECT_EQ(rel, c.relative) << c.uri;
        }
    }
}

// The way back from the redirect URL: the record's full URI, or its
// relative part; a record made before the policy was installed opens no rule.
TEST_F(RedirectRoundTrip, TheWayBackFollowsTheRecordAndThePolicyStamp) {
    struct C {
        const char* label;
        int options;
        bool before_policy;
        std::string location;
        bool rule_opened;
    } cases[] = {
        {"full URI", 1, false, site("/x"), true},
        {"relative", 0x11, false, "/x", true},
        {"record from before the policy", 1, true, site("/x"), false},
        // Authenticated: the rule is earned, only the way back is missing.
        {"relative record without scheme", 0x11, false, "", true},
    };
    const uint32_t key[] = {1, ntohl(inet_addr("127.0.0.1"))};
    for (const C& c : cases) {
        SCOPED_TRACE(c.label);
        qx_dtab_del(kAutoClntAuthFold, key, 2);
        std::string out = curl(site("/x"));
        const size_t at = out.find("< Location: ");
        ASSERT_NE(at, std::string::npos) << out;
        std::string url = out.substr(at + 12, out.find('\r', at) - at - 12);
        const size_t id_at = url.rfind("id") + 2;
        uint32_t id = 0;
        ASSERT_TRUE(http_redirect_id(url, &id)) << url;
        http_ard ard = *http_redirect_tbl().find(id);
        http_redirect_tbl().remove(id);
        ard.options = c.options;
        if (c.location.empty()) ard.uri = "127.0.0.2/x";
        url = url.substr(0, id_at) + std::to_string(http_redirect_tbl().add(ard));
        if (c.before_policy) {
            http_conf.policy_stamp = static_cast<long long>(skewed_clock(nullptr) / 1000) + 1;
            clock_skew() += 2000;
        }
        out = curl("-u alice:secret1 '" + url + "'");
        http_conf.policy_stamp = 0;
        if (c.location.empty()) {
            EXPECT_NE(out.find("< HTTP/1.0 500"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("< HTTP/1.0 302"), std::string::npos) << out;
            EXPECT_NE(out.find("< Location: " + c.location + "\r"), std::string::npos) << out;
        }
        EXPECT_EQ(drv_->table_get(kAutoClntAuthFold, key).has_value(), c.rule_opened) << out;
    }
}

}  // namespace

namespace {

// An S/Key user of an intercepted client, whose request waits for the
// gateway's chain form; the form's record posts, and leads back, through
// the interception.
class FormRoundTrip : public RedirectRoundTrip {
protected:
    void SetUp() override {
        host_schemes_ = "( : (\"Internal Password\") : (\"S/Key\"))";
        keys_in_install_ = true;
        ASSERT_NO_FATAL_FAILURE(RedirectRoundTrip::SetUp());
        add_user("(dora :auth_method (\"S/Key\"))");
        ahttpd_stages().form_post = http_auth_form_request;
    }
    // dora with ten one-time passwords left after the answer given.
    std::string offer(const std::string& args) {
        char key[17], answer[17];
        skey_otp(key, "skey secret", "seed9", 11);
        skey_otp(answer, "skey secret", "seed9", 10);
        std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora 0011 seed9 " << key << "\n";
        creds_ = "-u 'dora:" + std::string(answer) + "' ";
        return curl(creds_ + args);
    }
    std::string creds_;
};

// The chain form's "continue" link, declining a new chain: the browser goes
// back to the site, and the POST that waited for the form reaches nginx with
// its body; the client's rule is opened, for that client only.
TEST_F(FormRoundTrip, AnInterceptedPostThatWaitedForAFormReachesTheSiteOnTheWayBack) {
    const std::string page = offer("--data-binary 'k=vvvvvvvv' " + site("/echo"));
    ASSERT_NE(page.find("You have only 10 one time passwords left."), std::string::npos) << page;
    const size_t at = page.find("HREF=\"");
    ASSERT_NE(at, std::string::npos) << page;
    const std::string link = page.substr(at + 6, page.find('"', at + 6) - at - 6);
    ASSERT_EQ(link.rfind("/qxauthredirect127.0.0.1id", 0), 0u) << link;
    EXPECT_TRUE(nginx_.log_with(1).empty());
    // The link is a path on the site: the interception brings it here.
    const std::string url = "http://127.0.0.2:" + std::to_string(nginx_.servers[0].port) + link;
    std::string out = curl("--interface 127.0.0.3 " + creds_ + "'" + url + "'");
    EXPECT_NE(out.find("The form has expired or has already been used."), std::string::npos) << out;
    out = curl("-L " + creds_ + "'" + url + "'");
    EXPECT_NE(out.find("< HTTP/1.0 302"), std::string::npos) << out;
    EXPECT_NE(out.find("< Location: /echo\r"), std::string::npos) << out;
    EXPECT_NE(out.find("echo POST 10"), std::string::npos) << out;
    const std::vector<QxDrvEntry> rules = drv_->table_rows(kAutoClntAuthFold);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].key[1], ntohl(inet_addr("127.0.0.1")));
}

}  // namespace
