// Destinations: which server entry a request ends with, the shared name
// look-ups, the connection table, logical servers and the next proxy,
// driven through the running server with a resolver stand-in that counts
// look-ups and a forward stage that records the entry it is handed.
#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxbase64.h"
#include "platform/driver/qxdriver.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxd/qxlogical.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"
#include "tests/qxauth/ahttpd/netns_peer.h"
#include "tests/lib/qxu/dnsmasq_fixture.h"

namespace {

using namespace ahttpd_test;

uint32_t ip(const char* s) {
    uint32_t a = 0;
    inet_pton(AF_INET, s, &a);
    return a;
}

// Takes the address in network byte order, the inverse of ip(). inet_ntoa hands out a buffer it
// reuses on the next call, so the copy into a string has to be made here, before another address
// is formatted.
std::string dotted(uint32_t a) {
    in_addr x{a};
    return inet_ntoa(x);
}

// The resolver stand-in: names it knows, look-ups counted by name, and
// look-ups held back until released when asked.
struct StandIn {
    // Name to dotted address. answer() reads the map when it gives the answer, so a test can
    // change an address between two look-ups, or while one is held.
    std::map<std::string, std::string> known;
    std::map<std::string, int> calls;
    bool hold = false;
    // A look-up that has been counted but not answered: the callback and its argument are kept
    // just as the server passed them in, for release() to call.
    struct Held {
        std::string name;
        http_resolve_done done;
        void* user;
    };
    std::vector<Held> held;

    void answer(const std::string& name, int* found, uint32_t* addr) const {
        auto it = known.find(name);
        in_addr literal{};
        *found = it != known.end() || inet_pton(AF_INET, name.c_str(), &literal) == 1;
        *addr = it != known.end() ? ip(it->second.c_str()) : literal.s_addr;
    }
    // Answers every look-up held at this moment. The list is swapped out first because a callback
    // may resume a session that starts another look-up at once. With hold still set, that one is
    // pushed onto held, which would invalidate the iterators of a loop running over it. It then
    // waits for the next release().
    void release() {
        std::vector<Held> now;
        now.swap(held);
        for (const Held& h : now) {
            int found;
            uint32_t addr;
            answer(h.name, &found, &addr);
            h.done(h.user, found, addr);
        }
    }
};

// One instance for the process: the resolver hook is a plain function, so the tests and
// stand_in_resolve() have to meet through shared state. SetUp assigns a fresh StandIn, which
// clears counts, held look-ups and the hold flag.
StandIn& stand_in() {
    static StandIn s;
    return s;
}

// Return 1 means found and addr are filled in now; return 0 means that done will be called later
// with the answer. The count goes up before hold is looked at, so held look-ups count as well, and
// a session that merely joins a running look-up shows as no increase.
int stand_in_resolve(const char* name, http_resolve_done done, void* user, int* found, uint32_t* addr) {
    StandIn& s = stand_in();
    ++s.calls[name];
    if (s.hold) {
        s.held.push_back({name, done, user});
        return 0;
    }
    s.answer(name, found, addr);
    return 1;
}

// What the forward stage was handed.
struct Forwarded {
    std::string name, addr, path, request_line;
    int port = 0, kind = -1, transparent = 0;
};

// Shared because the forward stage is a plain function too. Records pile up until a test clears
// them, so several tests rely on the index or the total across requests.
std::vector<Forwarded>& forwarded() {
    static std::vector<Forwarded> f;
    return f;
}

// Stands in for the stage that would connect to the server. It copies what it needs out of the
// session's entry, with the port turned to host order, then answers with a page of its own. The
// client therefore gets a complete reply, and the word "forwarded" in it tells a test that the
// request came this far.
int record_forward(http_sn* sn) {
    Forwarded f;
    const http_server_entry* e = sn->server_entry;
    f.name = e->name;
    f.addr = dotted(e->addr.sin_addr.s_addr);
    f.port = ntohs(e->addr.sin_port);
    f.path = e->path;
    f.kind = e->kind;
    f.transparent = e->transparent;
    // The first header line is the request line and still has its line end, so comparisons must
    // include "\r\n".
    f.request_line = sn->hdrs.empty() ? "" : sn->hdrs[0];
    forwarded().push_back(f);
    sn->page = "forwarded";
    sn->status_text = "200 OK";
    http_send_page(sn);
    return 1;
}

// The caller owns the reference taken here and must give it back with QxSet_unref. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value.
QxSet* obj(const std::string& text) {
    QxSet* s = qxset_read_text(text.c_str());
    EXPECT_NE(s, nullptr) << text;
    QxSet_ref(s);
    return s;
}

// An entry that already counts as resolved, so a request sent to it needs no look-up. The port is
// given in host order and stored in network order, both in the entry and in its socket address;
// the two must agree.
http_server_entry resolved(const char* name, const char* addr, int port) {
    http_server_entry e;
    e.name = e.resolve_name = name;
    e.port = htons(static_cast<uint16_t>(port));
    e.state = HTTP_RESOLVE_DONE;
    e.addr.sin_family = AF_INET;
    e.addr.sin_addr.s_addr = ip(addr);
    e.addr.sin_port = e.port;
    return e;
}

// Runs the real server with three parts replaced: the resolver, the forward stage and the rule
// table. ask, ask_intercepted and expect_decided are public because check_cases, a free function,
// calls into the fixture through a pointer.
class DestTest : public ServerTest {
protected:
    void SetUp() override {
        // The driver is loaded and reset before qx_kernel_open, so that each test starts without
        // table rows or logical servers left by the one before.
        drv_ = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv_);
        drv_->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
        ServerTest::SetUp();
        stand_in() = StandIn{};
        stand_in().known = {{"www.a.test", "10.0.0.5"}, {"files.test", "10.0.0.6"}, {"g.test", "10.0.0.7"},
                            {"np.test", "10.0.0.8"},    {"app.test", "10.0.0.9"},   {"logical.test", "10.7.0.1"}};
        http_dest_set_resolver(stand_in_resolve);
        http_dest_reset();
        forwarded().clear();
        // ServerTest's hook for continuing a request is pointed at the destination code. A test
        // may put its own function here, since the next SetUp sets it again.
        continue_action() = http_dest_continue;
        web_set_after_match(http_handle_rulebase_match_reply);
        ahttpd_stages().forward = record_forward;
        // Rule 1 refuses /refused/..., rule 2 accepts the rest.
        resources_.push_back(obj("(refused :type (uri) :connection_method ( : (Transparent) : (Proxy)) "
                                 ":scheme (\"*\") :method (\"*\") :path (\"/refused/*\") :host (\"*:*\"))"));
        resources_.push_back(obj("(all :type (uri) :connection_method ( : (Transparent) : (Proxy) : (Tunneling)) "
                                 ":scheme (\"*\") :method (\"*\") :path (\"*\") :host (\"*:*\"))"));
        // add_rule numbers rules by position, so the refusing rule has to be added first: the
        // second resource's path "*" covers /refused/ as well. The accepting rule becomes number
        // 2, which the logical server tests use as part of their driver table key.
        add_rule(0x4, resources_[0]);
        add_rule(0x1, resources_[1]);
        web_set_rule_table(&table_);
    }
    void TearDown() override {
        // hold is dropped first so that a look-up started by a resumed session is answered on the
        // spot and not held again. The release comes before the server is torn down, while the
        // objects that the callbacks point to are still there.
        stand_in().hold = false;
        stand_in().release();
        ServerTest::TearDown();
        web_set_rule_table(nullptr);
        web_set_after_match(nullptr);
        ahttpd_stages().forward = nullptr;
        http_dest_reset();
        http_dest_set_resolver(nullptr);
        // The references go last: table_ holds bare pointers to these sets, so the server must
        // have let go of the rule table before they are freed.
        for (QxSet* s : resources_) QxSet_unref(s);
    }
    // The rule number is the table's size before the push plus one, so the first rule is 1. The
    // table stores the resource pointer without taking a reference; the caller has to keep the set
    // alive as long as the rule is in the table.
    void add_rule(uint32_t flags, QxSet* resource) {
        rule_match_entry r;
        r.flags = flags;
        r.number = static_cast<int>(table_.rules.size()) + 1;
        r.track = "Long";
        rule_service s;
        s.resources.push_back({resource, 0});
        r.services.push_back(s);
        table_.rules.push_back(r);
    }
public:
    // One raw request; the whole answer.
    std::string ask(const std::string& target, const std::string& headers = "") {
        // Each header in headers must end with "\r\n" itself. The final "\r\n" is the empty line
        // that closes the request.
        return exchange("GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
    }
    // A raw request on a connection the interception table says was meant
    // for dst:dport; the whole answer.
    std::string ask_intercepted(const char* dst, int dport, const std::string& request) {
        // Plays the interception without a packet filter. The client socket is bound first, so
        // that its port is known and the row for that address and port can be written before the
        // server sees the connection. If connecting or sending fails, the answer is an empty
        // string.
        std::string reply;
        with_client([&] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // sin_port is still 0 here, so the kernel picks a free port; getsockname then reads it
            // back for the table row.
            bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
            transp_auth_add(a.sin_addr.s_addr, a.sin_port, ip(dst), htons(static_cast<uint16_t>(dport)));
            // From here the same structure holds the server's address: loopback is already in it
            // and only the port changes. The client's port must have been passed to
            // transp_auth_add by now.
            a.sin_port = htons(static_cast<uint16_t>(port_));
            timeval tv{10, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send_all(s, request)) reply = read_all(s);
            close(s);
        });
        return reply;
    }
    // One accepting rule whose resource has the fields (those after its
    // type) decides the raw request (intercepted for dst:80, or a proxy
    // request without dst): forwarded, or refused with "Access denied.".
    void expect_decided(const char* what, const std::string& fields, const char* dst, const std::string& request,
                        bool want_forwarded) {
        // Replaces the whole table, so the two rules from SetUp play no part in the decision. At
        // the end the rules are cleared before the set is released, since they point to it, and
        // the table stays empty for whatever the test does next.
        QxSet* r = obj("(r :type (uri) " + fields + ")");
        table_.rules.clear();
        add_rule(0x1, r);
        forwarded().clear();
        std::string reply = dst ? ask_intercepted(dst, 80, request) : exchange(request);
        EXPECT_EQ(forwarded().size(), want_forwarded ? 1u : 0u) << what << "\n" << reply;
        if (!want_forwarded) {
            EXPECT_NE(reply.find("Access denied."), std::string::npos) << what << "\n" << reply;
        }
        table_.rules.clear();
        QxSet_unref(r);
    }
protected:
    // args may hold further options or several URLs. Error output is merged into the result, so a
    // curl failure appears in the text a failed check prints.
    std::string curl(const std::string& args) { return sh("curl -sS --max-time 10 -x " + proxy() + " " + args + " 2>&1"); }
    std::shared_ptr<QxDriver> drv_;
    rule_match_table table_;
    // References taken by obj() in SetUp, one for each set, and given back in TearDown.
    std::vector<QxSet*> resources_;
};

// The page for a host that cannot be resolved, for a damaged URL and for a request without scheme
// that no table or setting leads to a server.
const char* const kUnknown = "Unknown WWW server.";

// A case of the URL table: the request target and either the page text
// expected or the entry forwarded.
struct UrlCase {
    const char* target;
    const char* page;  // null: forwarded
    const char* name;
    int port;
    const char* path;
};

// The records are emptied before each case, so exactly one must be there after an accepted request
// and none after a page. Failures are not fatal: the case is skipped and the rest of the table
// still runs. After the call forwarded() holds the records of the last case alone.
void check_cases(DestTest* t, const std::vector<UrlCase>& cases, int kind) {
    for (const UrlCase& c : cases) {
        forwarded().clear();
        std::string reply = t->ask(c.target);
        if (c.page) {
            EXPECT_NE(reply.find(c.page), std::string::npos) << c.target << "\n" << reply;
            EXPECT_TRUE(forwarded().empty()) << c.target;
            continue;
        }
        EXPECT_EQ(forwarded().size(), 1u) << c.target << "\n" << reply;
        if (forwarded().size() != 1) continue;
        const Forwarded& f = forwarded()[0];
        EXPECT_EQ(f.name, c.name) << c.target;
        EXPECT_EQ(f.port, c.port) << c.target;
        EXPECT_EQ(f.path, c.path) << c.target;
        EXPECT_EQ(f.kind, kind) << c.target;
    }
}

// Besides the plain form, the cases cover a host in capitals (stored in lower case), a missing
// path (becomes "/"), a colon without a port (the scheme's default) and user and password in front
// of the host (dropped). The default port is 80 for http and 21 for ftp.
TEST_F(DestTest, UrlsGiveTheirEntryOrAPage) {
    const std::vector<UrlCase> cases = {
        {"http://www.a.test/x/y?q=1", nullptr, "www.a.test", 80, "/x/y?q=1"},
        {"http://WWW.A.test:8081/x", nullptr, "www.a.test", 8081, "/x"},
        {"http://www.a.test", nullptr, "www.a.test", 80, "/"},
        {"http://www.a.test:/x", nullptr, "www.a.test", 80, "/x"},
        {"ftp://user:pw@files.test/pub/f", nullptr, "files.test", 21, "/pub/f"},
        {"ftp://files.test:2121/", nullptr, "files.test", 2121, "/"},
        {"gopher://g.test/", "Scheme <STRONG>gopher</STRONG> not supported.", nullptr, 0, nullptr},
        {"wais://g.test/", "Scheme <STRONG>wais</STRONG> not supported.", nullptr, 0, nullptr},
        {"news://g.test/", "Scheme <STRONG>news</STRONG> not supported.", nullptr, 0, nullptr},
        {"http://nx.test/", kUnknown, nullptr, 0, nullptr},
        {"/no/scheme", kUnknown, nullptr, 0, nullptr},
        {"http://www.a.test/refused/x", "Access denied.", nullptr, 0, nullptr},
    };
    check_cases(this, cases, HTTP_ENTRY_SERVER);
    // A tunnel names host and port alone; without port it has none.
    forwarded().clear();
    exchange("CONNECT www.a.test:443 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].port, 443);
    EXPECT_NE(exchange("CONNECT www.a.test HTTP/1.0\r\n\r\n").find("Scheme <STRONG>https</STRONG> not supported."),
              std::string::npos);
    // One look-up per server entry (name and port), however many requests
    // named it.
    EXPECT_EQ(stand_in().calls["www.a.test"], 3);
    // Ports 21 and 2121, one entry each.
    EXPECT_EQ(stand_in().calls["files.test"], 2);
    EXPECT_NE(http_server_lookup("www.a.test", 8081), nullptr);
}

// The forwarded entry keeps the name from the URL but has the next proxy's address and port. The
// path stays empty, since a proxy needs the full URL in the request line. Schemes refused for a
// direct connection are passed on here. After a change of next_proxy, http_dest_reset is called
// before the next request.
TEST_F(DestTest, ThroughANextProxyEverySchemeGoesToItsPort) {
    http_conf.next_proxy = "np.test:3128";
    http_dest_reset();
    const std::vector<UrlCase> cases = {
        {"http://www.a.test/x", nullptr, "www.a.test", 3128, ""},
        {"gopher://g.test/1", nullptr, "g.test", 3128, ""},
        {"wais://g.test/", nullptr, "g.test", 3128, ""},
        {"news://g.test/", nullptr, "g.test", 3128, ""},
        {"http://www.a.test:8081/x", nullptr, "www.a.test", 3128, ""},
    };
    check_cases(this, cases, HTTP_ENTRY_NEXT_PROXY);
    for (const Forwarded& f : forwarded()) EXPECT_EQ(f.addr, "10.0.0.8");
    // The entry of a URL without port carries the next proxy's port.
    EXPECT_NE(http_server_lookup("www.a.test", 3128), nullptr);
    // A URL with a port keeps that port in its entry's key, even though the request itself was
    // sent to 3128.
    EXPECT_NE(http_server_lookup("www.a.test", 8081), nullptr);

    http_conf.next_proxy = "nx.test:3128";
    http_dest_reset();
    std::string reply = ask("http://www.a.test/x");
    EXPECT_NE(reply.find("Failed to resolve next proxy."), std::string::npos) << reply;
}

TEST_F(DestTest, ASessionWaitsForTheNextProxysLookUpAfterItsServers) {
    http_conf.next_proxy = "np.test:3128";
    http_dest_reset();
    stand_in().hold = true;
    // The socket is kept outside the lambda because the request is sent in one client step and the
    // answer read in a later one, after both look-ups have been released.
    int s = -1;
    with_client([&] {
        s = connect_client();
        send_all(s, "GET http://www.a.test/x HTTP/1.0\r\n\r\n");
    });
    ASSERT_TRUE(run_until([] { return stand_in().held.size() == 1; }));
    EXPECT_EQ(stand_in().held[0].name, "www.a.test");
    // The answer resumes the session inside this call, and the session goes on to ask for the
    // proxy. hold is still set, so that second look-up lands in held and needs a release of its
    // own.
    stand_in().release();
    ASSERT_TRUE(run_until([] { return stand_in().held.size() == 1; }));
    EXPECT_EQ(stand_in().held[0].name, "np.test");
    EXPECT_TRUE(forwarded().empty());
    stand_in().release();
    // No run of the loop is needed in between: the callback carries the session through to the
    // forward stage before release() returns.
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].addr, "10.0.0.8");
    EXPECT_EQ(forwarded()[0].kind, HTTP_ENTRY_NEXT_PROXY);
    std::string reply;
    with_client([&] {
        reply = read_all(s);
        close(s);
    });
    EXPECT_NE(reply.find("forwarded"), std::string::npos);
}

// The wait for the first held look-up before the second client connects fixes the order in which
// the two sessions queue, which the checks on /first and /second depend on.
TEST_F(DestTest, WaitingSessionsShareOneLookUpAndResumeInOrder) {
    stand_in().hold = true;
    std::string first, second;
    int s1 = -1, s2 = -1;
    with_client([&] {
        s1 = connect_client();
        send_all(s1, "GET http://www.a.test/first HTTP/1.0\r\n\r\n");
    });
    ASSERT_TRUE(run_until([] { return stand_in().held.size() == 1; }));
    with_client([&] {
        s2 = connect_client();
        send_all(s2, "GET http://www.a.test/second HTTP/1.0\r\n\r\n");
    });
    // The second waits on the first one's look-up.
    run_for(50);
    // A second look-up would make this 2. The single held callback must therefore wake both
    // sessions, as the two records after the release show.
    EXPECT_EQ(stand_in().calls["www.a.test"], 1);
    EXPECT_TRUE(forwarded().empty());
    stand_in().release();
    ASSERT_EQ(forwarded().size(), 2u);
    EXPECT_EQ(forwarded()[0].path, "/first");
    EXPECT_EQ(forwarded()[1].path, "/second");
    with_client([&] {
        first = read_all(s1);
        second = read_all(s2);
        close(s1);
        close(s2);
    });
    EXPECT_NE(first.find("forwarded"), std::string::npos);
    EXPECT_NE(second.find("forwarded"), std::string::npos);
}

TEST_F(DestTest, ASessionEndedWhileWaitingLeavesTheQueue) {
    stand_in().hold = true;
    int s = -1;
    with_client([&] {
        s = connect_client();
        send_all(s, "GET http://www.a.test/gone HTTP/1.0\r\n\r\n");
    });
    ASSERT_TRUE(run_until([] { return stand_in().held.size() == 1; }));
    // The idle scan ends the waiting session.
    http_conf.idle_timeout = 1;
    clock_skew() = 5000;
    // The clock is moved by 5000 ms, well past the idle timeout, so the scan finds the session
    // without a real wait. The return value is the number of sessions ended.
    EXPECT_EQ(http_idle_scan(), 1);
    EXPECT_EQ(http_count.sessions_allocated, 0);
    close(s);
    // The callback now arrives for a session that no longer exists. It may fill in the server
    // entry but must not resume anything, so nothing is forwarded.
    stand_in().release();
    EXPECT_TRUE(forwarded().empty());
    // The entry is resolved for whoever asks next, without a new look-up.
    stand_in().hold = false;
    // hold is off, so a new look-up would be answered at once and the request would succeed either
    // way; the count staying at 1 is what proves the entry was reused.
    EXPECT_NE(ask("http://www.a.test/next").find("forwarded"), std::string::npos);
    EXPECT_EQ(stand_in().calls["www.a.test"], 1);
}

// Puts the retry time between 899 and 901 seconds. The failure at 0 is remembered at 899 s, asked
// again at 901 s, and the renewed failure then holds from that moment, which is why one
// millisecond later there is no third look-up.
TEST_F(DestTest, AFailedHostIsRetriedOnlyAfterTheRetryTime) {
    const int64_t second = 1000;
    struct Step {
        int64_t at_ms;
        int lookups;
    } steps[] = {{0, 1}, {0, 1}, {899 * second, 1}, {901 * second, 2}, {901 * second + 1, 2}};
    for (const Step& st : steps) {
        // The skew is set, not added to, so the times in the table all count from the start of the
        // test.
        clock_skew() = static_cast<double>(st.at_ms);
        std::string reply = ask("http://nx.test/");
        EXPECT_NE(reply.find(kUnknown), std::string::npos) << st.at_ms;
        EXPECT_EQ(stand_in().calls["nx.test"], st.lookups) << st.at_ms;
    }
    // A name that starts resolving after its failure is used.
    stand_in().known["nx.test"] = "10.0.0.10";
    // 1802 s is 901 s after the second failure at 901 s, so the retry time is over once more and
    // the name is looked up again, this time with success.
    clock_skew() = 1802.0 * second;
    EXPECT_NE(ask("http://nx.test/").find("forwarded"), std::string::npos);
}

// The table has room for three entries and the configured app.test takes one for good, which
// leaves two for servers learned from requests. The fourth request needs a place, and the entry
// unused for longest gives way.
TEST_F(DestTest, AResolvedServerStaysUntilItIsEvicted) {
    http_conf.server_table_size = 3;
    http_conf.servers = {"app.test:8080"};  // configured: never evicted
    http_dest_reset();
    for (const char* target : {"http://www.a.test/", "http://g.test/", "http://www.a.test/", "http://files.test/"})
        EXPECT_NE(ask(target).find("forwarded"), std::string::npos) << target;
    // www.a.test was used again before files.test came, so g.test went.
    EXPECT_EQ(http_server_table_count(), 3);
    // app.test was configured with port 8080; the look-up is expected to find it when asked with
    // port 80.
    EXPECT_NE(http_server_lookup("app.test", 80), nullptr);
    EXPECT_EQ(http_server_lookup("g.test", 80), nullptr);
    EXPECT_NE(http_server_lookup("www.a.test", 80), nullptr);
    EXPECT_NE(http_server_lookup("files.test", 80), nullptr);
    // A name whose address changed keeps the old one while its entry lives.
    stand_in().known["files.test"] = "10.0.0.99";
    ask("http://files.test/again");
    EXPECT_EQ(forwarded().back().addr, "10.0.0.6");
    EXPECT_EQ(stand_in().calls["files.test"], 1);
    // g.test was evicted above, so naming it again costs a second look-up.
    ask("http://g.test/back");
    EXPECT_EQ(stand_in().calls["g.test"], 2);
}

// Builds a whole header line, line end included, with the credentials in base64: three bytes
// become four characters of six bits. "alice:pw" has eight bytes, so two full groups and two bytes
// left over give "YWxpY2U6cHc=".
std::string basic(const std::string& credentials) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for credentials shorter than
    // two bytes. The casts to uint8_t keep a byte above 127 from being sign-extended into the
    // other bits of the group.
    for (; i + 2 < credentials.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(credentials[i]) << 16) | (static_cast<uint8_t>(credentials[i + 1]) << 8) |
                     static_cast<uint8_t>(credentials[i + 2]);
        for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    size_t left = credentials.size() - i;
    // One byte left gives two characters and "==", two bytes give three characters and "=".
    if (left) {
        uint32_t v = static_cast<uint8_t>(credentials[i]) << 16;
        if (left == 2) v |= static_cast<uint8_t>(credentials[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}


TEST_F(DestTest, RequestsWithoutSchemeFindTheirServerInTheConnectionTable) {
    const uint32_t me = htonl(INADDR_LOOPBACK);
    // Each call stores the server under four keys for the client's address: user with path, user
    // alone, path alone and the empty key. Both calls write the empty key, so the total is 4 + 4 -
    // 1 = 7, and the empty key now leads to b.test.
    add_connection(me, "alice", "/app/x", resolved("app.test", "10.0.0.9", 8080));
    add_connection(me, "bob", "/b", resolved("b.test", "10.0.0.11", 80));
    EXPECT_EQ(http_connection_table_count(), 7);  // the ("") key was replaced
    struct Case {
        const char* what;
        std::string headers;
        const char* want;  // the server's name, or null for the page
    } cases[] = {
        {"user and Referer path", basic("alice:pw") + "Referer: http://gw/app/x\r\n", "app.test"},
        {"user without Referer", basic("alice:pw"), "app.test"},
        {"next-hop user in front", basic("nh@alice:nhpw@pw"), "app.test"},
        {"no credentials", "", "b.test"},
        {"an unknown user falls back to the empty user", basic("carol:pw"), "b.test"},
        {"no credentials, Referer path", "Referer: http://gw/app/x\r\n", "app.test"},
        {"Referer as a path", "Referer: /app/x\r\n", "app.test"},
        {"Referer path nobody used", "Referer: http://gw/nothing\r\n", nullptr},
        {"Referer without path names /", "Referer: http://gw\r\n", nullptr},
    };
    // A user that nobody stored falls back to the empty key and so reaches b.test, the server
    // added last. A Referer path that nobody used has no such fallback and ends with the page.
    // With a next-hop user in front, "nh@alice:nhpw@pw", the user looked for is alice.
    for (const Case& c : cases) {
        forwarded().clear();
        std::string reply = ask("/page", c.headers);
        if (!c.want) {
            EXPECT_NE(reply.find(kUnknown), std::string::npos) << c.what;
            continue;
        }
        ASSERT_EQ(forwarded().size(), 1u) << c.what << "\n" << reply;
        EXPECT_EQ(forwarded()[0].name, c.want) << c.what;
        EXPECT_EQ(forwarded()[0].path, "") << c.what;  // the request line stays
    }
    // Both servers came from resolved(), so every case was served from the table without asking
    // the resolver.
    EXPECT_TRUE(stand_in().calls.empty());
    // The table keeps its most recent keys.
    http_conf.connection_table_size = 4;
    // The four keys of this call fill a table of size 4 by themselves, so all of the older ones,
    // alice's among them, have to go.
    add_connection(me, "carol", "/c", resolved("c.test", "10.0.0.12", 80));
    EXPECT_EQ(http_connection_table_count(), 4);
    EXPECT_NE(http_connection_lookup(me, "carol:/c"), nullptr);
    EXPECT_EQ(http_connection_lookup(me, "alice"), nullptr);
}

// In mode 1 the default server takes the request whatever its path. In mode 0 "/" goes to the root
// server, and a first path segment naming a configured server selects it and is cut off:
// "/files.test/doc" becomes "/doc". An empty path in the record means that the request line was
// left as it was.
TEST_F(DestTest, ConfiguredServersServeRequestsWithoutScheme) {
    http_conf.default_server = "app.test:8080";
    http_conf.root_server = "www.a.test";
    http_conf.servers = {"files.test:8000"};
    http_dest_reset();
    struct Case {
        int mode;
        const char* target;
        const char* want;
        const char* path;
    } cases[] = {
        {1, "/any/thing", "app.test", ""},
        {0, "/", "www.a.test", ""},
        {0, "/files.test/doc", "files.test", "/doc"},
        {0, "/other", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Switched between requests without http_dest_reset, unlike the server names above, and it
        // must take effect with the next request.
        http_conf.default_server_mode = c.mode;
        forwarded().clear();
        std::string reply = ask(c.target);
        if (!c.want) {
            EXPECT_NE(reply.find(kUnknown), std::string::npos) << c.target;
            continue;
        }
        ASSERT_EQ(forwarded().size(), 1u) << c.target << "\n" << reply;
        EXPECT_EQ(forwarded()[0].name, c.want) << c.target;
        EXPECT_EQ(forwarded()[0].path, c.path) << c.target;
    }
}

TEST_F(DestTest, AServerReachedThroughTheConnectionTableLendsItsSettingsToItsAddress) {
    http_conf.servers = {"files.test:8000"};
    http_dest_reset();
    // The client's remembered server is the configured one, not yet resolved.
    http_server_entry remembered;
    // The state is left at its default, so the address is not known yet and the first request has
    // to look it up. That look-up is what ties the configured server to 10.0.0.6.
    remembered.name = remembered.resolve_name = "files.test";
    remembered.port = htons(8000);
    remembered.kind = HTTP_ENTRY_CONFIGURED;
    add_connection(htonl(INADDR_LOOPBACK), "", "/doc", remembered);
    // No credentials and no Referer: the entry is found under the empty key. The checks here are
    // fatal because the lines after them index forwarded(), which keeps growing through this test.
    ASSERT_NE(ask("/page").find("forwarded"), std::string::npos);
    EXPECT_EQ(forwarded()[0].name, "files.test");
    EXPECT_EQ(forwarded()[0].kind, HTTP_ENTRY_CONFIGURED);
    // A proxy request to that address now gets the configured settings.
    ASSERT_NE(ask("http://10.0.0.6:8000/x").find("forwarded"), std::string::npos);
    EXPECT_EQ(forwarded()[1].kind, HTTP_ENTRY_CONFIGURED);
    EXPECT_EQ(forwarded()[1].path, "/x");
    ASSERT_NE(ask("http://10.0.0.6:8001/x").find("forwarded"), std::string::npos);
    EXPECT_EQ(forwarded()[2].kind, HTTP_ENTRY_SERVER);
}

TEST_F(DestTest, CurlGetsThePagesAndAnAcceptedRequestReachesForwarding) {
    struct Case {
        std::string url;
        const char* page;
    } cases[] = {
        {"http://nx.test/", kUnknown},
        // curl tunnels gopher through a proxy: the request line is set instead.
        {"http://g.test/ --request-target news://g.test/", "Scheme <STRONG>news</STRONG> not supported."},
        {"http://www.a.test/refused/doc", "Access denied."},
        {"http://www.a.test:8081/ok", "forwarded"},
    };
    for (const Case& c : cases) {
        std::string out = curl(c.url);
        EXPECT_NE(out.find(c.page), std::string::npos) << c.url << "\n" << out;
    }
    // The records were not cleared between the cases, so a total of one also shows that none of
    // the three page cases reached the forward stage.
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].addr, "10.0.0.5");
    EXPECT_EQ(forwarded()[0].port, 8081);
    EXPECT_EQ(forwarded()[0].path, "/ok");
}

TEST_F(DestTest, ALaterRequestToAnotherServerIsRedirected) {
    // The previous request of the connection went to www.a.test:80.
    static const http_server_entry before = resolved("www.a.test", "10.0.0.5", 80);
    // Every request here comes on a new connection, so the earlier request is simulated by giving
    // the session a copy of its server entry before the normal code goes on.
    continue_action() = [](http_sn* sn) {
        sn->prev_request_server_addr = http_entry_copy(before);
        return http_dest_continue(sn);
    };
    EXPECT_NE(ask("http://www.a.test/same").find("forwarded"), std::string::npos);
    std::string reply = ask("http://g.test/two");
    EXPECT_NE(reply.find("302 Not Allowed"), std::string::npos) << reply;
    // The client is sent back to the very URL it asked for, so that it can repeat the request on a
    // new connection. The total of one record then belongs to the first request.
    EXPECT_NE(reply.find("Location: http://g.test/two"), std::string::npos) << reply;
    EXPECT_EQ(forwarded().size(), 1u);
}

TEST_F(DestTest, LogicalServersAreTranslatedByTheDriver) {
    // The driver takes addresses and ports in host order, while ip() gives network order, hence
    // the ntohl on each address passed to it.
    const uint32_t logical = ntohl(ip("10.7.0.1"));
    // Rule 2 accepts; the driver lists the logical server under it.
    ASSERT_EQ(drv_->table_put("logical_servers_list_table", {logical, 2}, {0}), 0);
    drv_->set_logical_server(logical, 80, ntohl(ip("10.6.0.1")), 8080);
    std::string reply = ask("http://logical.test/x");
    ASSERT_EQ(forwarded().size(), 1u) << reply;
    EXPECT_EQ(forwarded()[0].addr, "10.6.0.1");
    EXPECT_EQ(forwarded()[0].port, 8080);

    // Toward a next proxy the URL names the real server instead.
    http_conf.next_proxy = "np.test:3128";
    http_dest_reset();
    forwarded().clear();
    reply = ask("http://logical.test:80/x");
    ASSERT_EQ(forwarded().size(), 1u) << reply;
    EXPECT_EQ(forwarded()[0].addr, "10.0.0.8");
    EXPECT_EQ(forwarded()[0].request_line, "GET http://10.6.0.1:8080/x HTTP/1.0\r\n");

    // A logical server the driver cannot translate.
    http_conf.next_proxy.clear();
    http_dest_reset();
    forwarded().clear();
    drv_->reset();
    ASSERT_EQ(qx_kernel_open(), 0);
    ASSERT_EQ(drv_->table_put("logical_servers_list_table", {logical, 2}, {0}), 0);
    reply = ask("http://logical.test/x");
    EXPECT_NE(reply.find("Failed to connect to the WWW server."), std::string::npos) << reply;
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(DestTest, ASessionEndedDuringTheDomainCheckLeavesItsCellToTheCheck) {
    Dnsmasq dns({"--ptr-record=1.0.0.127.in-addr.arpa,pc.dept.test"});
    if (!dns.installed()) GTEST_SKIP() << dns.reason();
    ASSERT_TRUE(dns.ok()) << dns.reason();
    setenv("QXDIR", "/nonexistent-qxdir", 1);
    qx_resolver_flush_caches();
    // A "Domain" logical server: the check asks DNS for the client's name
    // on the default loop, which does not run while the session is ended.
    const uint32_t id = 12;
    // The first value packs two things: the server kind in the low bits and the id from bit 8 up,
    // here 12 << 8 = 3072. The key is again the logical address in host order with the accepting
    // rule's number.
    ASSERT_EQ(drv_->table_put("logical_servers_list_table", {ntohl(ip("10.7.0.1")), 2},
                              {static_cast<uint32_t>(QXB_DOMAIN) | id << 8, ntohl(ip("10.6.0.1"))}),
              0);
    int s = -1;
    with_client([&] {
        s = connect_client();
        send_all(s, "GET http://logical.test/x HTTP/1.0\r\n\r\n");
    });
    // The token is set once the session has handed itself to the domain check. Ending the session
    // before that would test an ordinary idle close and not the case meant here.
    ASSERT_TRUE(run_until([] {
        http_sn* sn = http_live_head();
        return sn && sn->qxb_info_token;
    }));
    http_conf.idle_timeout = 1;
    clock_skew() = 5000;
    EXPECT_EQ(http_idle_scan(), 1);
    close(s);
    // The check ends and frees the cell (the sanitizer sees a leak or a
    // use of the freed session otherwise).
    T_event_mainloop();
    EXPECT_TRUE(forwarded().empty());
    // The resolver's caches belong to the process, so the client's name learned here would
    // otherwise be visible to later tests.
    qx_resolver_flush_caches();
}

// The cases cover a host that is too long, ports that are empty of a host, out of range, zero or
// followed by a letter, broken redirect segments, and Referer and Authorization values with
// nothing usable in them.
TEST_F(DestTest, DamagedInputGetsItsPageAndChangesNothing) {
    const std::string long_host(300, 'h');
    struct Case {
        std::string target;
        std::string headers;
        const char* page;
    } cases[] = {
        {"http://" + long_host + "/", "", kUnknown},
        {"http://www.a.test:99999/", "", kUnknown},
        {"http://www.a.test:80x/", "", kUnknown},
        {"http://:/", "", kUnknown},
        {"http://:80/", "", kUnknown},
        {"http://www.a.test:0/", "", kUnknown},
        // A redirect segment that names no address of this host goes on as
        // an ordinary request.
        {"http://www.a.test/qxauthredirect" + std::string(60, '1') + "id5", "", "forwarded"},
        {"http://www.a.test/qxauthredirect127.0.0.1", "", "forwarded"},
        {"http://www.a.test/qxauthredirect10.1.2.3id7", "", "forwarded"},
        {"/x", "Referer: \r\n", kUnknown},
        {"/x", "Referer: ://\r\n", kUnknown},
        {"/x", "Referer: http://\r\n", kUnknown},
        {"/x", "Referer: " + std::string(2000, '/') + "\r\n", kUnknown},
        {"/x", "Authorization: Basic !!!!\r\n", kUnknown},
        {"/x", "Authorization: Basic\r\n", kUnknown},
    };
    for (const Case& c : cases) {
        // Counted anew for each case, since an accepted case may add entries of its own.
        const int servers = http_server_table_count();
        const int connections = http_connection_table_count();
        std::string reply = ask(c.target, c.headers);
        EXPECT_NE(reply.find(c.page), std::string::npos) << c.target << " " << c.headers << "\n" << reply;
        if (std::string(c.page) == kUnknown) {
            // One new server entry is allowed, because a well-formed but unknown host gets an
            // entry that remembers the failure. The connection table must not change at all.
            EXPECT_LE(http_server_table_count(), servers + 1) << c.target;
            EXPECT_EQ(http_connection_table_count(), connections) << c.target;
        }
    }
    EXPECT_EQ(stand_in().calls.count("www.a.test"), 1u);
}

TEST_F(DestTest, TheSelfAddressedCheckOnInterceptedConnections) {
    http_conf.next_proxy = "np.test:3128";
    http_dest_reset();
    struct Case {
        const char* what;
        const char* dst;
        int dport;  // 0: the server's own port
        std::string request;
        const char* page;  // null: forwarded
        int transparent;
        const char* addr;
        int kind;
    } cases[] = {
        {"transparent request", "10.0.0.5", 80, "GET /t HTTP/1.0\r\n\r\n", nullptr, 1, "10.0.0.5", HTTP_ENTRY_SERVER},
        {"proxy request to another host", "10.0.0.5", 80, "GET http://g.test/ HTTP/1.0\r\n\r\n", "Access denied.", 0,
         nullptr, 0},
        {"proxy request meant for the next proxy", "10.0.0.8", 3128, "GET http://g.test/x HTTP/1.0\r\n\r\n", nullptr, 0,
         "10.0.0.8", HTTP_ENTRY_NEXT_PROXY},
        {"proxy request addressed to this server", "127.0.0.1", 0, "GET http://www.a.test/s HTTP/1.0\r\n\r\n", nullptr,
         0, "10.0.0.8", HTTP_ENTRY_NEXT_PROXY},
    };
    for (const Case& c : cases) {
        forwarded().clear();
        // The server's port is known only at run time, so the table writes 0 for it and port_ is
        // put in here.
        std::string reply = ask_intercepted(c.dst, c.dport ? c.dport : port_, c.request);
        if (c.page) {
            EXPECT_NE(reply.find(c.page), std::string::npos) << c.what << "\n" << reply;
            EXPECT_TRUE(forwarded().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(forwarded().size(), 1u) << c.what << "\n" << reply;
        EXPECT_EQ(forwarded()[0].transparent, c.transparent) << c.what;
        EXPECT_EQ(forwarded()[0].addr, c.addr) << c.what;
        EXPECT_EQ(forwarded()[0].kind, c.kind) << c.what;
    }
    // The rows are keyed by client address and port. Ports get reused, so a row left behind could
    // make a later, direct connection look intercepted.
    transp_auth_clear();
}

// Resources decide on the sessions the server parsed: the request kind as
// the request line and the interception gave it, the port defaulted, the
// path made canonical, the query split off.
TEST_F(DestTest, ResourcesMatchTheRequestsAsTheServerParsedThem) {
    // Matches any scheme, method and path, which leaves the connection method and the host as the
    // fields that decide.
    const std::string all = ":scheme (\"*\") :method (\"*\") :path (\"*\")";
    struct Case {
        const char* what;
        std::string resource;  // the fields after the type
        const char* dst;       // intercepted for dst:80; null: a proxy request
        std::string request;
        bool forwarded;
    } cases[] = {
        {"proxy request on Proxy", ":connection_method ( : (Proxy)) " + all + " :host (\"*\")", nullptr,
         "GET http://www.a.test/x HTTP/1.0\r\n\r\n", true},
        {"proxy request on Transparent", ":connection_method ( : (Transparent)) " + all + " :host (\"*:*\")", nullptr,
         "GET http://www.a.test/x HTTP/1.0\r\n\r\n", false},
        {"intercepted request on Transparent", ":connection_method ( : (Transparent)) " + all + " :host (\"10.0.0.5\")",
         "10.0.0.5", "GET /x HTTP/1.0\r\nHost: www.a.test\r\n\r\n", true},
        {"intercepted request on Proxy", ":connection_method ( : (Proxy)) " + all + " :host (\"*:*\")", "10.0.0.5",
         "GET /x HTTP/1.0\r\n\r\n", false},
        {"intercepted request: the destination is the host", ":connection_method ( : (Transparent)) " + all +
         " :host (\"10.0.0.6\")", "10.0.0.5", "GET /x HTTP/1.0\r\nHost: 10.0.0.6\r\n\r\n", false},
        {"tunnel: only the host counts", ":connection_method ( : (Tunneling)) :scheme (ftp) :method (GET) "
         ":path (\"/none\") :host (\"10.0.0.5:443\")", nullptr, "CONNECT 10.0.0.5:443 HTTP/1.0\r\n\r\n", true},
        {"tunnel on Proxy", ":connection_method ( : (Proxy)) " + all + " :host (\"*:*\")", nullptr,
         "CONNECT 10.0.0.5:443 HTTP/1.0\r\n\r\n", false},
        {"the default port", ":connection_method ( : (Proxy)) " + all + " :host (\"10.0.0.5:80\")", nullptr,
         "GET http://10.0.0.5/x HTTP/1.0\r\n\r\n", true},
        {"another port needs its own", ":connection_method ( : (Proxy)) " + all + " :host (\"*\")", nullptr,
         "GET http://10.0.0.5:8081/x HTTP/1.0\r\n\r\n", false},
        {"the port named", ":connection_method ( : (Proxy)) " + all + " :host (\"10.0.0.5:8081\")", nullptr,
         "GET http://10.0.0.5:8081/x HTTP/1.0\r\n\r\n", true},
        {"path made canonical", ":connection_method ( : (Proxy)) :scheme (http) :method (GET) :path (\"/docs/*\") "
         ":host (\"*\")", nullptr, "GET http://10.0.0.5/pub/../docs/a HTTP/1.0\r\n\r\n", true},
        {"dot segments leave the folder", ":connection_method ( : (Proxy)) :scheme (http) :method (GET) "
         ":path (\"/docs/*\") :host (\"*\")", nullptr, "GET http://10.0.0.5/docs/../etc/a HTTP/1.0\r\n\r\n", false},
        {"the query is not the path", ":connection_method ( : (Proxy)) :scheme (http) :method (GET) "
         ":path (\"/a\") :query (\"id=*\") :host (\"*\")", nullptr, "GET http://10.0.0.5/a?id=7 HTTP/1.0\r\n\r\n", true},
        {"another method", ":connection_method ( : (Proxy)) :scheme (http) :method (GET) :path (\"*\") :host (\"*\")",
         nullptr, "HEAD http://10.0.0.5/a HTTP/1.0\r\n\r\n", false},
    };
    for (const Case& c : cases) expect_decided(c.what, c.resource, c.dst, c.request, c.forwarded);
    transp_auth_clear();
}

TEST_F(DestTest, InterceptedConnectionsKeepTheirDestination) {
    NetNs ns("kv_dest");
    if (!ns.ok()) GTEST_SKIP() << ns.reason();
    ASSERT_TRUE(ns.enter());
    int port = 0;
    // A socket stays in the network namespace it was created in, so the server can go on serving
    // it after ns.leave(). Port 0 lets the kernel choose, and the chosen port goes into the
    // redirect rule below.
    int lsock = ahttpd_listen(htonl(INADDR_LOOPBACK), 0, &port);
    ns.leave();
    // Checked after ns.leave() because a fatal failure returns from the test and would otherwise
    // leave it inside the namespace.
    ASSERT_GE(lsock, 0);
    // Port 80 goes to the server, except for the server's own connections.
    int rc = ns.nft("table ip kv {\n chain out {\n  type nat hook output priority -100; policy accept;\n"
                    "  meta mark 1 return\n  tcp dport 80 redirect to :" + std::to_string(port) + "\n }\n}\n");
    // ASSERT_EQ returns at once on failure, so the listening socket has to be closed before it.
    if (rc != 0) ahttpd_stop_listen(lsock);
    ASSERT_EQ(rc, 0) << "the redirect rule was not taken";
    std::string out = sh(ns.exec("curl -sS --max-time 10 http://127.0.0.2/x 2>&1"));
    ASSERT_EQ(forwarded().size(), 1u) << out;
    EXPECT_EQ(forwarded()[0].transparent, 1);
    EXPECT_EQ(forwarded()[0].addr, "127.0.0.2");
    EXPECT_EQ(forwarded()[0].port, 80);
    EXPECT_EQ(forwarded()[0].path, "");  // the request line stays
    EXPECT_EQ(forwarded()[0].request_line, "GET /x HTTP/1.1\r\n");

    // A proxy request that was intercepted goes nowhere.
    out = sh(ns.exec("curl -sS --max-time 10 -x http://127.0.0.2:80 http://www.a.test/y 2>&1"));
    EXPECT_NE(out.find("Access denied."), std::string::npos) << out;
    // Still the one record from the first request.
    EXPECT_EQ(forwarded().size(), 1u);
    bool logged = false;
    for (const LogRecord& r : records())
        for (const std::string& v : r.values) logged |= v == "Request to proxy other than next proxy";
    EXPECT_TRUE(logged);
    ahttpd_stop_listen(lsock);
}

TEST_F(DestTest, NamesAreLookedUpThroughTheResolverAgainstDnsmasq) {
    // The server knows one name. The second URL given to curl asks for another, so a single run
    // covers both an answer and a failure.
    Dnsmasq dns({"--address=/www.dns.test/10.0.0.21"});
    if (!dns.installed()) GTEST_SKIP() << dns.reason();
    ASSERT_TRUE(dns.ok()) << dns.reason();
    // No worker program: every side of the resolver runs in this process,
    // and only DNS knows the names.
    setenv("QXDIR", "/nonexistent-qxdir", 1);
    ResolverHostsFile hosts("dest_hosts", "");
    qx_resolver_flush_caches();
    http_dest_set_resolver(nullptr);
    // The resolver's DNS traffic is handled on the default event loop, not on the server's, so the
    // fixture has to run that loop too or the look-up would never finish.
    also_run_.push_back(T_event_default_env());
    std::string out = curl("http://www.dns.test/a http://nx.dns.test/b");
    ASSERT_EQ(forwarded().size(), 1u) << out;
    EXPECT_EQ(forwarded()[0].name, "www.dns.test");
    EXPECT_EQ(forwarded()[0].addr, "10.0.0.21");
    EXPECT_NE(out.find(kUnknown), std::string::npos) << out;
    qx_resolver_flush_caches();
}

// Resources that name hosts by name decide on the requests the server
// parsed: the request's host (an intercepted request's destination, never
// its Host header) is looked up in DNS and the match resumed with the answer.
TEST_F(DestTest, HostNamesOfResourcesAreLookedUpForTheParsedRequests) {
    Dnsmasq dns({"--address=/www.a.test/10.0.0.5", "--address=/b.test/10.0.0.7",
                 "--ptr-record=5.0.0.10.in-addr.arpa,www.a.test",
                 // Whoever runs this reverse zone claims a name that is not its own.
                 "--ptr-record=6.0.0.10.in-addr.arpa,www.a.test"});
    if (!dns.installed()) GTEST_SKIP() << dns.reason();
    ASSERT_TRUE(dns.ok()) << dns.reason();
    setenv("QXDIR", "/nonexistent-qxdir", 1);
    ResolverHostsFile hosts("dest_host_rows", "");
    also_run_.push_back(T_event_default_env());
    struct Case {
        const char* what;
        const char* host;  // of the resource
        const char* dst;   // intercepted for dst:80; null: a proxy request
        const char* request;
        bool forwarded;
    } cases[] = {
        {"the address of the resource's name", "www.a.test", nullptr, "GET http://10.0.0.5/x HTTP/1.0\r\n\r\n", true},
        {"the resource's address of the request's name", "10.0.0.5", nullptr,
         "GET http://www.a.test/x HTTP/1.0\r\n\r\n", true},
        {"another name", "b.test", nullptr, "GET http://www.a.test/x HTTP/1.0\r\n\r\n", false},
        {"the confirmed reverse name", "*.a.test", nullptr, "GET http://10.0.0.5/x HTTP/1.0\r\n\r\n", true},
        {"a reverse name its forward look-up denies", "*.a.test", nullptr,
         "GET http://10.0.0.6/x HTTP/1.0\r\n\r\n", false},
        {"the intercepted destination's name", "www.a.test", "10.0.0.5",
         "GET /x HTTP/1.0\r\nHost: b.test\r\n\r\n", true},
        {"not the Host header's name", "b.test", "10.0.0.5", "GET /x HTTP/1.0\r\nHost: b.test\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        // Flushed before each case so that none is decided by an answer the previous one left in
        // the cache.
        qx_resolver_flush_caches();
        expect_decided(c.what,
                       std::string(":connection_method ( : (Transparent) : (Proxy)) :scheme (\"*\") :method (\"*\") "
                                   ":path (\"*\") :host (\"") + c.host + "\")",
                       c.dst, c.request, c.forwarded);
    }
    transp_auth_clear();
    qx_resolver_flush_caches();
}

// Three outcomes are told apart: 1 for an address of this host, 0 without error text for a path
// that is no redirect or names another host, and 0 with error text for a damaged segment, such as
// one without "id", without an address or with an overlong one. The segment must be the last of
// the path, and the query, even with a slash in it, does not count.
TEST(QxauthRedirect, OnlyALocalAddressEndingAtIdCounts) {
    struct Case {
        const char* path;
        int want;
        bool error;
    } cases[] = {
        {"/qxauthredirect127.0.0.1id42", 1, false},
        {"/a/b/qxauthredirect127.0.0.1id42?x=/y", 1, false},
        {"/qxauthredirect10.1.2.3id42", 0, false},
        {"/qxauthredirect127.0.0.1", 0, true},
        {"/qxauthredirectid", 0, true},
        {"/qxauthredirect127.0.0.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1id", 0, true},
        {"/qxauthredirect127.0.0.1id/next", 0, false},
        {"/other", 0, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        // A new string for each case, so text left by a damaged path cannot be taken for an error
        // of the next one.
        std::string error;
        EXPECT_EQ(is_qxauthredirect_for_this_qx(c.path, &error), c.want) << c.path;
        EXPECT_EQ(!error.empty(), c.error) << c.path;
    }
}

}  // namespace
