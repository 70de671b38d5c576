// Server realms in the gateway's challenge: realms read from challenge
// headers, the challenge by client kind and proxy mode, and nginx's
// auth_basic realm learned by the HEAD probe or from its own 401.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/ahttpd_realm.h"
#include "tests/qxauth/ahttpd/netns_peer.h"
#include "tests/qxauth/ahttpd/nginx_peer.h"
#include "tests/qxauth/ahttpd/user_auth_fixture.h"

namespace {

using namespace ahttpd_test;
using namespace ahttpd_peer;

// Checks how a server's Basic realm gets into the gateway's own challenge, from parsing up to
// whole requests. The first tests call the parser, the challenge builder, the realm table and the
// resource key directly on small structs. The later ones send curl through a running gateway to
// nginx, or to a bare socket, and look at both the reply and the HEAD probes the server logged.
// Two tests time a server that stays silent. The gateway's settings are in the global http_conf,
// so tests that need other values set them before the request. In this table each case pairs a
// header value with the expected realm; the fallback text is expected where no realm can be read.
TEST(ServerRealm, IsReadFromTheChallengeHeader) {
    // Well over the 256 characters the parser is expected to keep, so both long cases must come
    // back as the first 256.
    const std::string big(10240, 'z');
    struct C {
        const char* label;
        std::string value;
        std::string realm;
    } cases[] = {
        {"quoted", "Basic realm=\"Zone\"", "Zone"},
        {"any case, blanks around the sign", "Basic REALM = \"Zone 2\", charset=\"UTF-8\"", "Zone 2"},
        {"angle brackets", "Basic realm=<inner>", "inner"},
        {"no closing quote takes the line", "Basic realm=\"open end\r\nX-Next: 1", "open end"},
        {"no closing bracket", "Basic realm=<open", "open"},
        {"a word before realm is skipped", "Digest prealm, realm=\"d\"", "d"},
        {"unquoted token", "Basic realm=Zone, other=1", "Zone"},
        {"none", "Basic charset=\"UTF-8\"", "the WWW server"},
        {"empty value", "", "the WWW server"},
        {"equals sign missing", "Basic realm \"x\"", "the WWW server"},
        {"empty quotes", "Basic realm=\"\"", "the WWW server"},
        {"a 10 KB realm is bounded", "Basic realm=\"" + big + "\"", big.substr(0, 256)},
        {"a 10 KB realm without close", "Basic realm=\"" + big, big.substr(0, 256)},
    };
    for (const C& c : cases) EXPECT_EQ(http_server_realm(c.value), c.realm) << c.label;
}

// A request as the challenge sees it: client kind, proxy request or not,
// a transparent entry or not.
struct Req {
    // The number make_unauthorized_realm_msg picks its wording by; it goes into client_word
    // together with the proxy flag.
    uint32_t kind;
    int proxy_request;
    // When 0, even a proxy request is answered with 401 and WWW-Authenticate, as the second case
    // shows.
    int proxy_challenges;
    int transparent;
};

// Builds the smallest entry the challenge needs. The port is in network byte order, as the entry
// keeps it.
http_server_entry entry_for(int transparent) {
    http_server_entry e;
    e.name = "10.0.0.5";
    e.port = htons(80);
    e.transparent = transparent;
    return e;
}

// Compares status line and challenge header in full, since the separators, the trailing marker and
// the use of the reason all differ by kind. A proxy request gets 407 when the client takes proxy
// challenges; the other cases get 401. The case with a line end in its reason expects that end to
// be gone from the header.
TEST(Challenge, FollowsTheClientKindAndTheProxyMode) {
    struct C {
        const char* label;
        Req req;
        const char* realm;
        const char* reason;
        const char* status;
        const char* header;
    } cases[] = {
        {"proxy mode, kind 0", {0, 1, 1, 0}, "Zone", "", "HTTP/1.0 407 Unauthorized",
         "Proxy-Authenticate: Basic realm=\"Zone and for IM9      IM9 \""},
        {"no proxy challenges: 401 for a proxy request", {6, 1, 0, 0}, "Zone", "", "HTTP/1.0 401 Unauthorized",
         "WWW-Authenticate: Basic realm=\"Zone and for IM9      Server \""},
        {"kind 3: short separators, no marker", {3, 1, 1, 0}, "Zone", "bad password\r\n", "HTTP/1.0 407 Unauthorized",
         "Proxy-Authenticate: Basic realm=\"Zone and IM9.  Reason: bad password\""},
        {"kind 4", {4, 0, 1, 0}, "Zone", "bad password", "HTTP/1.0 401 Unauthorized",
         "WWW-Authenticate: Basic realm=\"Zone and IM9.  Reason: bad password\""},
        {"kind 5 names the realm", {5, 1, 1, 0}, "Zone", "x", "HTTP/1.0 407 Unauthorized",
         "Proxy-Authenticate: Basic realm=\"Realm: Zone and IM9.      Reason: x\""},
        {"kind 6 transparent", {6, 0, 0, 1}, "Zone", "", "HTTP/1.0 401 Unauthorized",
         "WWW-Authenticate: Basic realm=\"Zone and for IM9      Server \""},
        {"a realm built by a gateway before loses its marker", {0, 1, 1, 0}, "Zone and for IM9      IM9 ", "",
         "HTTP/1.0 407 Unauthorized",
         "Proxy-Authenticate: Basic realm=\"Zone and for IM9      and for IM9      IM9 \""},
        {"no realm", {6, 0, 0, 0}, "", "", "HTTP/1.0 401 Unauthorized",
         "WWW-Authenticate: Basic realm=\"IM9      IM9 \""},
    };
    for (const C& c : cases) {
        http_sn sn;
        http_server_entry e = entry_for(c.req.transparent);
        sn.server_entry = &e;
        // The kind and the proxy flag share one word, so they are joined with a bitwise or.
        sn.client_word = c.req.kind | (c.req.proxy_challenges ? HTTP_CLIENT_PROXY_CHALLENGE : 0);
        sn.req_kind = c.req.proxy_request;
        sn.reason = c.reason;
        make_unauthorized_realm_msg(&sn, c.realm);
        // e is declared after sn and so destroyed before it; the borrowed pointer is cleared while
        // e still exists.
        sn.server_entry = nullptr;
        // The checks below read the status line at 0, the challenge at 1 and the page at the end,
        // so fewer than three entries would make them meaningless.
        ASSERT_GE(sn.hdrs.size(), 3u) << c.label;
        EXPECT_EQ(sn.hdrs[0], std::string(c.status) + "\r\n") << c.label;
        EXPECT_EQ(sn.hdrs[1], std::string(c.header) + "\r\n") << c.label;
        const std::string& page = sn.hdrs.back();
        if (*c.realm) {
            // The page is compared with the first 20 characters of the realm. For the realm that
            // already carries a gateway's marker this is \"Zone and for IM9\" and four blanks,
            // which ends before the marker.
            EXPECT_NE(page.find("Authorization is needed for IM9 and for " + std::string(c.realm).substr(0, 20)),
                      std::string::npos)
                << c.label << page;
        }
        // The length names the page as it went out.
        std::string length;
        // A negative result means the header is absent; the assertion also keeps stoul below from
        // getting an empty string.
        ASSERT_GE(http_find_header(sn.hdrs, "Content-Length", &length), 0) << c.label;
        EXPECT_EQ(std::stoul(length), page.size()) << c.label;
    }
}

// Puts markup into each of the three texts that come from outside: the realm, the user and the
// redirect target. The page must hold the realm and the user as entities, and no raw tag from any
// of the three.
TEST(Challenge, TheRealmUserAndRedirectTargetAreEscapedInThePage) {
    http_sn sn;
    http_server_entry e = entry_for(1);
    sn.server_entry = &e;
    sn.client_word = 6;
    sn.user = "<script>u</script>";
    // The quote and bracket at the front would close an HTML attribute and its tag if they went
    // into the page unescaped.
    sn.redirect_to = "http://10.0.0.5/\"><script>r</script>";
    make_unauthorized_realm_msg(&sn, "<img src=x onerror=alert(1)>");
    sn.server_entry = nullptr;
    const std::string& page = sn.hdrs.back();
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<img"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;u&lt;/script&gt;"), std::string::npos) << page;
}

// With room for two entries, a third put pushes out the first one stored. The same resource on
// ports 80 and 81 counts as two entries, so the port is part of the key.
TEST(RealmTable, KeepsTheNewestEntriesUnderResourceAndPort) {
    http_conf = http_settings{};
    http_conf.realm_table_size = 2;
    http_realm_table t;
    t.put("a:GET /x", 80, "A\r\n");
    // A bare line end is a stored value of its own: find() returns it, while a missing entry gives
    // a null pointer. This lets the table tell a server without a realm from one not yet asked.
    t.put("a:GET /x", 81, "\r\n");
    ASSERT_NE(t.find("a:GET /x", 80), nullptr);
    EXPECT_EQ(*t.find("a:GET /x", 80), "A\r\n");
    EXPECT_EQ(*t.find("a:GET /x", 81), "\r\n");
    t.put("b:GET /x", 80, "B\r\n");
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.find("a:GET /x", 80), nullptr);  // the oldest went
    EXPECT_NE(t.find("b:GET /x", 80), nullptr);
    // http_conf is shared by the tests in this process, so the small table size is undone here.
    http_conf = http_settings{};
}

// The key is the entry's name, a colon, the method and the path, so the same path on two servers
// gives two keys. Without a path in the entry the request's uri is used. The port comes back apart
// from the text.
TEST(RealmTable, ResourceTextsKeepServersApart) {
    struct C {
        const char* label;
        int req_kind;
        const char* name;
        int port;
        const char* path;
        int made;
        const char* rsrc;
    } cases[] = {
        {"named entry with path", 1, "a.test", 8080, "/x", 1, "a.test:GET /x"},
        {"entry without path takes the uri", 0, "a.test", 80, "", 1, "a.test:GET /uri"},
        {"another server, same path", 1, "b.test", 8080, "/x", 1, "b.test:GET /x"},
        {"form post keeps no realm", 2, "a.test", 80, "/x", 0, ""},
        {"nameless entry keeps no realm", 0, "", 80, "/x", 0, ""},
    };
    for (const C& c : cases) {
        http_sn sn;
        http_server_entry e;
        e.name = c.name;
        // Stored in network order but expected back in host order: 8080 goes in through htons and
        // make_rsrc must give 8080.
        e.port = htons(static_cast<uint16_t>(c.port));
        e.path = c.path;
        sn.server_entry = &e;
        sn.req_kind = c.req_kind;
        sn.method = "GET";
        sn.uri = "/uri";
        std::string rsrc;
        int port = -1;
        EXPECT_EQ(make_rsrc(&sn, &rsrc, &port), c.made) << c.label;
        EXPECT_EQ(rsrc, c.rsrc) << c.label;
        // When no key is made the text must still be empty, which is checked above, but the port
        // is left out of the comparison.
        if (c.made) {
            EXPECT_EQ(port, c.port) << c.label;
        }
        sn.server_entry = nullptr;
    }
}

// A listening socket on a free port of 127.0.0.2 (its address in *a), or -1.
int listen_on_2(sockaddr_in* a) {
    // The caller passes a zeroed address, so bind sees port 0 and the kernel picks one;
    // getsockname then writes it into *a in network order. On failure the socket is closed here
    // and the caller has nothing to release.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a->sin_addr);
    socklen_t len = sizeof *a;
    if (bind(ls, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 || listen(ls, 4) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(a), &len) != 0) {
        close(ls);
        return -1;
    }
    return ls;
}

// nginx asks for "Zone" under /z/, nothing elsewhere; alice/secret1 is the
// gateway's user, alice/nhpw nginx's.
class RealmPeer : public UserAuthServer {
protected:
    // Brings up the gateway first, then nginx with one open page and one folder behind auth_basic.
    // The skip returns from here and the test body does not run, but TearDown still does, where
    // stopping an nginx that was not started has no effect.
    void SetUp() override {
        UserAuthServer::SetUp();
        if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        http_conf.realm_probe = 1;
        std::filesystem::create_directories(tmp_ + "/ng/www/z");
        // nginx compares passwords against crypt() hashes, so the file holds a hash and not the
        // password itself.
        write_file(tmp_ + "/ng/htpasswd", std::string("alice:") + crypt("nhpw", "cd") + "\n");
        write_file(tmp_ + "/ng/www/z/x", "zone page\n");
        write_file(tmp_ + "/ng/www/open", "open page\n");
        Nginx::Server s;
        s.conf = "  location /z/ { auth_basic \"Zone\"; auth_basic_user_file " + tmp_ + "/ng/htpasswd; }";
        // The vector holds a copy and start() sets the port in that copy, not in s; URLs therefore
        // come from nginx_.url().
        nginx_.servers.push_back(s);
        ASSERT_TRUE(nginx_.start(tmp_ + "/ng"));
    }
    void TearDown() override {
        nginx_.stop();
        UserAuthServer::TearDown();
    }
    // curl through the gateway as a plain proxy client (kind 6: no proxy
    // challenges, so the gateway's credentials go in Authorization).
    std::string curl(const std::string& args, const std::string& path) {
        // -i puts the reply's headers into the output and 2>&1 adds curl's own errors, so a failed
        // check prints what went wrong.
        return sh("curl -sS -i --max-time 15 -x " + proxy() + " " + args + " " + nginx_.url(0, path) + " 2>&1");
    }
    // Counts the probes that reached nginx. The log puts the request line in quotes, so looking
    // for the quote before HEAD does not match a path that contains the word.
    size_t heads() const {
        size_t n = 0;
        for (const std::string& l : nginx_.log())
            if (l.find("\"HEAD ") != std::string::npos) ++n;
        return n;
    }
    static void write_file(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
    Nginx nginx_;
};

// Follows the probe count: one HEAD for the first request to the protected page, none for the
// repeat, one for the open page, and none for its repeat or for a POST.
TEST_F(RealmPeer, TheProbeLearnsTheRealmOnceAndTheTableAnswersAfter) {
    std::string out = curl("", "/z/x");
    EXPECT_EQ(out.rfind("HTTP/1.0 401", 0), 0u) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"Zone and for IM9"), std::string::npos) << out;
    EXPECT_NE(out.find("Authorization is needed for IM9 and for Zone"), std::string::npos) << out;
    // nginx logs after its reply is out, so this waits for the line before heads() reads the log.
    // Exactly one line also shows that the refused GET itself was not passed on.
    ASSERT_EQ(nginx_.log_with(1).size(), 1u);
    EXPECT_EQ(heads(), 1u);
    out = curl("", "/z/x");
    EXPECT_NE(out.find("realm=\"Zone and for IM9"), std::string::npos) << out;
    EXPECT_EQ(heads(), 1u);  // from the table

    // No 401 from the server: the gateway alone, and no second probe.
    out = curl("", "/open");
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"IM9"), std::string::npos) << out;
    out = curl("", "/open");
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"IM9"), std::string::npos) << out;
    // One probe for /z/x and one for /open. The second request for /open adds none, so finding no
    // realm is remembered too.
    EXPECT_EQ(heads(), 2u);

    // A POST is not probed; its body is read before the 401 goes.
    out = curl("--data-binary @/etc/services", "/z/post");
    EXPECT_EQ(out.rfind("HTTP/1.0 401", 0), 0u) << out;
    EXPECT_EQ(heads(), 2u);
}

// Sends a request with a wrong password, a cookie and a user agent, and records what the gateway
// passes to the server in its probe. The recorded bytes may hold three lines and nothing more,
// while the realm from the listener's reply must still reach the client.
TEST_F(RealmPeer, TheProbeCarriesNoCookieAndNoCredentials) {
    // The recording socket takes over the server's part, so nginx is not needed in this test.
    nginx_.stop();
    // A listener that records what reached it stands in for the server.
    sockaddr_in a{};
    const int ls = listen_on_2(&a);
    ASSERT_GE(ls, 0);
    std::string got;
    std::thread server([&] {
        int c = accept(ls, nullptr, nullptr);
        char buf[4096];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
            got.append(buf, static_cast<size_t>(n));
            // A HEAD request has no body, so the blank line ends it. Waiting for the connection to
            // close instead would deadlock if the gateway keeps it open for the reply.
            if (got.find("\r\n\r\n") != std::string::npos) break;
        }
        const char reply[] = "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"Rec\"\r\nContent-Length: 0\r\n\r\n";
        // The size is reduced by one to leave out the string's closing zero. MSG_NOSIGNAL turns a
        // connection closed by the gateway into an error instead of a SIGPIPE that ends the test
        // program.
        send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(c);
    });
    const std::string url = "http://127.0.0.2:" + std::to_string(ntohs(a.sin_port)) + "/p?q=1";
    std::string out = sh("curl -sS -i --max-time 15 -x " + proxy() +
                         " -u alice:wrong -H 'Cookie: sid=secret' -A 'Agent/1' " + url + " 2>&1");
    // The thread writes to got, so it must have ended before the text is read below.
    server.join();
    close(ls);
    EXPECT_NE(out.find("realm=\"Rec and for IM9"), std::string::npos) << out;
    // Only the request line, Host and User-Agent.
    std::vector<std::string> lines;
    // Splits at line ends and stops at the blank line, where the next line end sits right at p.
    // For a text of A, B and a blank line, p goes 0, 3, 6 and the loop ends at 6 with two lines.
    for (size_t p = 0, e; (e = got.find("\r\n", p)) != std::string::npos && e > p; p = e + 2)
        lines.push_back(got.substr(p, e - p));
    ASSERT_EQ(lines.size(), 3u) << got;
    EXPECT_EQ(lines[0].rfind("HEAD /p", 0), 0u) << lines[0];
    // The last 9 characters are the blank and the 8 of HTTP/1.0.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), " HTTP/1.0");
    EXPECT_EQ(lines[1].rfind("Host: 127.0.0.2:", 0), 0u);
    EXPECT_EQ(lines[2], "User-Agent: Agent/1");
}

// Here the gateway grants the request and nginx refuses it, so the realm comes from nginx's 401 to
// the GET. The reply is rewritten to name both, and the realm goes into the table as a probe's
// would.
TEST_F(RealmPeer, AServersOwn401IsRewrittenAndTheNextHopPairReachesIt) {
    // Granted by the gateway, refused by nginx: the combined challenge.
    std::string out = curl("-u alice:secret1", "/z/x");
    // HTTP/1.1 marks a reply that came from nginx; the gateway's own challenge starts with
    // HTTP/1.0, as the other tests expect.
    EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"Zone and for IM9 (WWW Server)"), std::string::npos) << out;
    EXPECT_NE(out.find("Your request was not authorized by the WWW server."), std::string::npos) << out;
    EXPECT_EQ(out.find("<html>"), std::string::npos) << out;  // nginx's own page is gone
    // The realm is now known: the next refusal names it without a probe.
    out = curl("", "/z/x");
    EXPECT_NE(out.find("realm=\"Zone and for IM9"), std::string::npos) << out;
    // Zero for the whole test: the first request was granted and needed no probe, and the second
    // found its realm in the table.
    EXPECT_EQ(heads(), 0u);
    // The combined pair: the gateway's to the gateway, nginx's to nginx.
    out = curl("-u 'alice:nhpw@secret1'", "/z/x");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_NE(out.find("zone page"), std::string::npos) << out;
}

// Runs gateway and client in a network namespace where packets to the server's port vanish. The
// probe's connect then hangs instead of failing at once, and the test checks that the challenge
// still comes, without a realm, after the wait.
TEST_F(UserAuthServer, AServerThatDropsTheProbesSynGivesTheChallengeWithoutRealmAfterSixSeconds) {
    NetNs ns("kv_realm");
    if (!ns.ok()) GTEST_SKIP() << ns.reason();
    http_conf.realm_probe = 1;
    // The rule drops and does not reject: a rejected connection would be reported right away and
    // nothing would be left to time.
    ASSERT_EQ(ns.nft("table ip kv {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                     "  ip daddr 127.0.0.2 tcp dport 9 drop\n }\n}\n"),
              0);
    // The server's sockets are made in the namespace from here on.
    ASSERT_TRUE(ns.enter());
    int port = 0;
    // A second listener is opened because the fixture's own was made outside the namespace. Port 0
    // asks for a free one, which comes back in port.
    int lsock = ahttpd_listen(htonl(INADDR_LOOPBACK), 0, &port);
    ASSERT_GE(lsock, 0);
    const auto t0 = std::chrono::steady_clock::now();
    // curl has to run inside the namespace as well, since this loopback is separate from the one
    // outside.
    std::string out = sh(ns.exec("curl -sS -i --max-time 20 -x http://127.0.0.1:" + std::to_string(port) +
                                 " http://127.0.0.2:9/x 2>&1"));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ahttpd_stop_listen(lsock);
    ns.leave();
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"IM9"), std::string::npos) << out;
    // The lower bound proves that the wait took place, the upper one leaves room for a slow
    // machine. Both are below curl's limit of 20 seconds, so a timeout in curl cannot pass as
    // success.
    EXPECT_GE(s, 5.5);
    EXPECT_LT(s, 12);
}

}  // namespace

namespace {

// Sends the same refused request with six different user agents and compares the challenge line,
// so the kind is worked out from the agent by the gateway and not set by the test. The reason is
// the same in each, as no request carries credentials.
TEST_F(RealmPeer, EveryClientKindGetsItsChallengeWithTheKnownRealm) {
    // Learned once by a client the probe serves; then taken from the table
    // for every kind, proxy challenges or not.
    ASSERT_NE(curl("", "/z/x").find("realm=\"Zone"), std::string::npos);
    // agent is a piece of the curl command: an empty User-Agent header in -H removes the header,
    // while an empty string leaves curl's own agent in place. line is the header as curl -v prints
    // it, with its mark for received lines.
    struct C {
        const char* label;
        const char* agent;
        const char* line;
    } cases[] = {
        {"kind 0, no agent", "-H 'User-Agent:'",
         "< WWW-Authenticate: Basic realm=\"Zone and for IM9.      Reason: no user      Server \""},
        {"kind 1 takes proxy challenges", "-A 'Mozilla/5.0'",
         "< Proxy-Authenticate: Basic realm=\"Zone and for IM9.      Reason: no user      IM9 \""},
        {"kind 3", "-A 'Microsoft Internet Explorer/1.0'",
         "< WWW-Authenticate: Basic realm=\"Zone and IM9.  Reason: no user\""},
        {"kind 4", "-A 'Mozilla/4.0 (compatible; MSIE 6.0)'",
         "< Proxy-Authenticate: Basic realm=\"Zone and IM9.  Reason: no user\""},
        {"kind 5", "-A 'NetManage Chameleon WebSurfer/armadillo'",
         "< WWW-Authenticate: Basic realm=\"Realm: Zone and IM9.      Reason: no user\""},
        {"kind 6", "", "< WWW-Authenticate: Basic realm=\"Zone and for IM9.      Reason: no user      Server \""},
    };
    for (const C& c : cases) {
        const std::string out =
            sh("curl -sS -v --max-time 15 -x " + proxy() + " " + c.agent + " " + nginx_.url(0, "/z/x") + " 2>&1");
        // The line end is part of the search, so a challenge with extra text after the expected
        // part does not match.
        EXPECT_NE(out.find(std::string(c.line) + "\r\n"), std::string::npos) << c.label << "\n" << out;
    }
    // Seven requests and one probe: the first request filled the table and the six kinds were
    // answered from it.
    EXPECT_EQ(heads(), 1u);
}

}  // namespace

namespace {

// The counterpart of the dropped SYN: here the connection succeeds at once and the reply is what
// is missing. The time limit must therefore cover the wait for an answer as well as the connect.
TEST_F(UserAuthServer, AServerThatTakesTheProbeAndNeverAnswersHoldsTheChallengeSixSecondsAtMost) {
    http_conf.realm_probe = 1;
    sockaddr_in a{};
    const int ls = listen_on_2(&a);  // connections complete in the backlog; nothing is read or sent
    ASSERT_GE(ls, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::string out = sh("curl -sS -i --max-time 20 -x " + proxy() + " http://127.0.0.2:" +
                         std::to_string(ntohs(a.sin_port)) + "/x 2>&1");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Kept open until curl is done; closing it earlier would reset the waiting connection and end
    // the probe before its time limit.
    close(ls);
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"IM9"), std::string::npos) << out;
    // The same bounds as for the dropped SYN, around the same six seconds.
    EXPECT_GE(s, 5.5);
    EXPECT_LT(s, 12);
}

}  // namespace
