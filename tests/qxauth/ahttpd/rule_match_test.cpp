// The rule-base walk and the web resource matcher over hand-written rule
// tables and resources.
#include <arpa/inet.h>
#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxurl.h"
#include "lib/qxu/qxurltrie.h"
#include "platform/driver/qxdriver.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/rule_match_table.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/ahttpd/web_ufp.h"
#include "qxauth/auto_sense_ufp.h"
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/qxipufp.h"
#include "kelda/ufp.h"
#include "qxauth/ufp.h"
#include "tests/qxauth/fake_ufp.h"
#include "tests/lib/qxobj/install_fixture.h"
#include "tests/lib/qxu/dnsmasq_fixture.h"

namespace {

// The result is in network byte order, as inet_pton writes it, which is the form the sessions and
// the range calls below are given. The return code is not looked at, so callers pass valid dotted
// literals.
uint32_t ip(const char* s) {
    uint32_t a = 0;
    inet_pton(AF_INET, s, &a);
    return a;
}

// Parses the text and takes one reference for the caller, who has to drop it; in the tests that is
// mostly done by wrapping the call in keep(). The check is an EXPECT because ASSERT macros need a
// function returning void.
QxSet* obj(const std::string& text) {
    QxSet* s = qxset_read_text(text.c_str());
    EXPECT_NE(s, nullptr) << text;
    QxSet_ref(s);
    return s;
}

TEST(WildPatterns, WholeTextMatchesAndTheCacheStaysBounded) {
    // The rows fix the pattern language. "+" needs at least one character, so "a+c" takes "abc"
    // but not "ac", while "*" also takes the empty text. A backslash makes "*" literal. The
    // pattern must cover the whole text: "abc" does not fit "xabcx". An unclosed "{" matches
    // nothing, not even itself, but a lone "}" is an ordinary character.
    struct Case {
        const char* text;
        const char* pattern;
        int want;
    } cases[] = {
        {"www.a.test", "*.a.test", 1},   {"a.test", "*.a.test", 0},      {"wwwxa.test", "www.a.test", 0},
        {"abc", "a+c", 1},               {"ac", "a+c", 0},               {"/x/y", "/x/*", 1},
        {"/docs", "/{docs,img}", 1},     {"/img", "/{docs,img}", 1},     {"/css", "/{docs,img}", 0},
        {"a*b", "a\\*b", 1},             {"axb", "a\\*b", 0},            {"xabcx", "abc", 0},
        {"{", "{", 0},                   {"a}", "a}", 1},                {"a(b)", "a(b)", 1},
        {"", "*", 1},                    {"x", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(match_wild(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
    // A null text or a null pattern is a plain miss, even against "*".
    EXPECT_EQ(match_wild(nullptr, "*"), 0);
    EXPECT_EQ(match_wild("x", nullptr), 0);
    // The lower-case variant folds both sides: the text and the pattern each hold capitals here.
    // The plain matcher below stays case-sensitive.
    EXPECT_EQ(match_wild_lower("WWW.A.Test", "www.*.TEST"), 1);
    EXPECT_EQ(match_wild("WWW", "www"), 0);

    // The patterns above have already gone through the matcher, so the cache is emptied before its
    // size is measured.
    match_wild_cache_clear();
    // Fills the cache with 100 distinct patterns more than it can hold. Every one must still match
    // its own text, so running out of room may cost an entry but not a right answer.
    for (int i = 0; i < kWildCacheSize + 100; ++i) {
        std::string p = "p" + std::to_string(i) + "*";
        ASSERT_EQ(match_wild(("p" + std::to_string(i) + "x").c_str(), p.c_str()), 1);
    }
    // The count stops exactly at the capacity: a new pattern displaces an old one instead of being
    // refused or making the cache grow.
    EXPECT_EQ(match_wild_cache_count(), kWildCacheSize);
    // An evicted pattern is compiled again.
    EXPECT_EQ(match_wild("p0x", "p0*"), 1);

    // A pattern text changed in place (or freed and its memory reused) is
    // the new pattern, not the one last seen at that address.
    char buf[8] = "a*";
    // This call gets "a*" remembered. The next calls pass the same address with other text, so a
    // cache that compared pointers would still answer 1 for "ax" and 0 for "bx".
    EXPECT_EQ(match_wild("ax", buf), 1);
    strcpy(buf, "b*");
    EXPECT_EQ(match_wild("ax", buf), 0);
    EXPECT_EQ(match_wild("bx", buf), 1);
}

// The matcher must say what the regular expression of the pattern says,
// for patterns it expands itself and for those it hands on.
TEST(WildPatterns, TheMatcherAgreesWithTheRegularExpression) {
    // Mixes nested, empty, unbalanced and adjacent groups with characters that are special in a
    // regular expression but not in a pattern, such as "(", "[", "." and "|". The run of seven
    // {a,b} groups stands for 2 to the 7th, 128 alternatives.
    const char* patterns[] = {
        "*", "", "a*b*c", "*.a.test", "+", "a+", "+*+", "**a", "*a*", "{a,b}{c,d}", "x{a,{b,c}}y", "{,x}y",
        "{a*,*b}", "*{x,y}*", "a\\*b", "a\\", "\\+", "}", "a}", "a,b", "{", "{}", "a{}b", "{a,b", "{a,b}}",
        "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",  // more alternatives than are expanded
        "/docs/*/img+.png", "*.site7.{com,net,org}", "(a)", "[ab]", "a.c", "^a$", "a|b",
    };
    const char* texts[] = {
        "", "a", "b", "ab", "abc", "axbyc", "www.a.test", "a.test", "x", "xy", "y", "a*b", "axb", "a\\", "+", "}",
        "a}", "a,b", "xay", "xby", "xcy", "xdy", "ac", "bd", "aaaaaaa", "abababa", "{", "{}", "a{}b", "{a,b",
        "a}}", "/docs/x/y/img1.png", "/docs/img1.png", "www.site7.net", "www.site7.info", "(a)", "a", "[ab]",
        "abc", "a.c", "^a$", "a|b",
    };
    for (const char* p : patterns) {
        // An empty translation means that the pattern has no regular expression.
        std::string re = wild_to_regexp(p);
        regex_t compiled;
        // The order matters: regcomp is not tried on an empty translation, and compiled may be
        // used or freed only when ok is true.
        bool ok = !re.empty() && regcomp(&compiled, re.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
        for (const char* t : texts) {
            // A pattern without a usable expression must match none of the texts, so the wanted
            // answer falls to 0 instead of the pattern being skipped.
            int want = ok && regexec(&compiled, t, 0, nullptr, 0) == 0 ? 1 : 0;
            EXPECT_EQ(match_wild(t, p), want) << "\"" << t << "\" ~ \"" << p << "\"";
        }
        if (ok) regfree(&compiled);
    }
}

// A request of the HTTP server as parsed.
struct Request {
    const char* method = "GET";
    const char* scheme = "";  // empty: transparent
    // The same address that session() gives as the connection's destination. A test that changes
    // the host changes the URL alone, not dst_addr.
    const char* host = "10.0.0.5";
    const char* port = "80";
    const char* path = "/docs/a";
    const char* query = "";
};

// Base fixture for tests of the walk. It hands the walk the address of its own table_, so rules
// that a test adds or edits later take effect at the next match() without registering the table
// again. Sessions made through session() stay alive until the destructor, so a test can inspect
// one after its walk has ended or resume it.
class RuleMatch : public ::testing::Test {
protected:
    void SetUp() override {
        drv_ = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv_);
        // The driver is reset before the kernel interface is opened, so tables left by an earlier
        // test do not carry over.
        drv_->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
        web_set_rule_table(&table_);
        // The hooks are process-wide. They are put back to their defaults here and again in
        // TearDown, because tests replace single members and do not restore them.
        proxy_match_hooks() = pm_hooks{};
    }
    void TearDown() override {
        // The table is a member of the fixture, so the walk must let go of it before the fixture
        // is destroyed, and before the resources its rules point to are released below.
        web_set_rule_table(nullptr);
        proxy_match_hooks() = pm_hooks{};
        for (QxSet* s : owned_) QxSet_unref(s);
    }
    // Takes over the caller's reference, which TearDown drops, and returns the same pointer so
    // that the call can be nested inside add_rule().
    QxSet* keep(QxSet* s) {
        owned_.push_back(s);
        return s;
    }
    // Appends a rule with a single service holding a single resource. In the flags used here 0x1
    // accepts, 0x4 rejects, 0x8 asks for user, 0x10 for client and 0x20 for session
    // authentication, and 0x40 encrypts. The returned reference points into a vector, so it must
    // not be used after another add_rule() or a clear() of the rules.
    rule_match_entry& add_rule(uint32_t flags, QxSet* resource, int negate = 0) {
        rule_match_entry r;
        r.flags = flags;
        // Numbers start at 1 and follow the position, so after table_.rules.clear() the next rule
        // is number 1 again. This is the number that tests expect in sn->rule.
        r.number = static_cast<int>(table_.rules.size()) + 1;
        r.track = "Long";
        rule_service s;
        // Port 0 leaves the service open to requests on port 80 and on other ports, so the
        // resource's own host and port decide.
        s.port = 0;
        s.resources.push_back({resource, negate});
        r.services.push_back(s);
        table_.rules.push_back(r);
        return table_.rules.back();
    }
    // Builds a session as if the request had just been parsed. The fixture keeps the pointer and
    // frees it in its destructor, so callers must not delete it.
    http_sn* session(const Request& q) {
        auto* sn = new http_sn;
        sn->method = q.method;
        sn->scheme = q.scheme;
        sn->uri = std::string("http://") + q.host + q.path;
        sn->url.url = sn->uri;
        sn->url.host = q.host;
        sn->url.port = q.port;
        sn->url.host_port = std::string(q.host) + ":" + q.port;
        sn->url.path = q.path;
        sn->url.query = q.query;
        // Client and destination are fixed whatever the request's host says. Tests that depend on
        // addresses overwrite these two fields before they start the walk.
        sn->clnt_addr = ip("192.168.1.10");
        sn->dst_addr = ip("10.0.0.5");
        sns_.push_back(sn);
        return sn;
    }
    // Runs a first pass on a new session. For a second pass a test calls compare_uri() itself on
    // the session it got through out, because another match() would start from an empty one.
    int match(const Request& q, int user_bits = 0, http_sn** out = nullptr) {
        http_sn* sn = session(q);
        // Handed out before the walk runs, so the caller has the session even when the answer is
        // PM_PENDING.
        if (out) *out = sn;
        return compare_uri(user_bits, sn);
    }
    // Runs after TearDown, when the rule table is already detached and the kept resources have
    // been released.
    ~RuleMatch() override {
        for (auto* sn : sns_) {
            // A session that was sent a page is on the server's live list:
            // the server itself must let it go.
            if (sn->on_live) {
                end_session(sn, 1);
                continue;
            }
            // The mini session goes first, while the session that it belongs to still exists.
            // Tests that end it themselves set sn->msn to null, so that it is not ended a second
            // time here.
            proxy_gen(sn->msn);
            QxSet_unref(sn->response);
            delete sn;
        }
    }
    std::shared_ptr<QxDriver> drv_;
    rule_match_table table_;
    // References that keep() took over, one per entry; TearDown drops them.
    std::vector<QxSet*> owned_;
    // Sessions owned by the fixture; the destructor frees them.
    std::vector<http_sn*> sns_;
};

// Fits the default Request in every field: transparent, GET, /docs/a on 10.0.0.5. The redirect,
// the exception track and the response are there so that a test can see them carried over to the
// session.
const char* kDocs =
    "(docs :type (uri) :connection_method ( : (Transparent) : (Proxy)) :scheme (http) :method (\"{GET,POST}\") "
    ":path (\"/docs/*\") :host (10.0.0.5) :redirect_to (\"http://elsewhere/\") :except_track (Alert) "
    ":response (resp :resp_type (\"text/\") :resp_subtype (\"x-*\")))";

TEST_F(RuleMatch, WalkDecisions) {
    // No rule at all.
    EXPECT_EQ(match({}), PM_REFUSED);

    QxSet* docs = keep(obj(kDocs));
    QxSet* other = keep(obj("(other :type (uri) :connection_method ( : (Transparent)) :scheme (\"*\") :method (\"*\") "
                            ":path (/other) :host (\"*\"))"));
    add_rule(0x4, docs);                       // reject /docs
    add_rule(0x1, other);                      // accept /other
    http_sn* sn = nullptr;
    // The request fits rule 1, whose action rejects. That gives PM_CONTENT_DENIED, which is
    // distinct from the PM_REFUSED of a request that no rule fits.
    EXPECT_EQ(match({}, 0, &sn), PM_CONTENT_DENIED);
    EXPECT_EQ(sn->reason, "Content Security - access denied. \r\n");
    EXPECT_EQ(sn->rule, 1u);
    EXPECT_EQ(sn->redirect_to, "http://elsewhere/");
    EXPECT_EQ(sn->except_track, "Alert");
    ASSERT_NE(sn->response, nullptr);
    EXPECT_STREQ(qxobj_get_str(sn->response, "resp_subtype"), "x-*");

    Request q;
    q.path = "/other";
    EXPECT_EQ(match(q, 0, &sn), PM_ACCEPT);
    EXPECT_EQ(sn->rule, 2u);
    EXPECT_EQ(sn->track, "Long");
    // The accepting resource has no response member, so nothing from a rule that was passed over
    // may show up in the session.
    EXPECT_EQ(sn->response, nullptr);
    q.path = "/nothing";
    EXPECT_EQ(match(q), PM_REFUSED);

    // A user-authentication rule in front: 4 first, then 1 for a user of
    // the group, and the group's misfit refused.
    table_.rules.clear();
    rule_match_entry& ua = add_rule(0x8, keep(obj(kDocs)));
    ua.groups = {"staff"};
    ua.allow_all_servers = 1;
    EXPECT_EQ(match({}, 0, &sn), PM_NEED_USER_AUTH);
    // The rule names "staff" and the user has "Staff": group names are compared without regard to
    // case.
    sn->msn->user_groups = {"Staff"};
    // The second pass runs on the same session, now with the bit saying that the user has been
    // authenticated, and so gets past the rule that asked for it.
    EXPECT_EQ(compare_uri(PM_USER_PASSED, sn), PM_ACCEPT);
    EXPECT_EQ(sn->rule, 1u);
    // A new session starts without any groups, so it is asked to authenticate again; the pass
    // given to the previous session does not carry over.
    EXPECT_EQ(match({}, 0, &sn), PM_NEED_USER_AUTH);
    sn->msn->user_groups = {"guests"};
    // An authenticated user outside the group is refused outright and is not asked again. The text
    // for the client and the text for the log are kept in separate fields.
    EXPECT_EQ(compare_uri(PM_USER_PASSED, sn), PM_REFUSED);
    EXPECT_EQ(sn->msn->access_denied, "Access denied by IM9.");
    EXPECT_EQ(sn->log_reason, "Access denied to resource: User not in allowed group(s)");
}

// The table built from a rules.C that the rule-base reader loads from an
// installation directory of the test's own.
const char* kRulesFile = R"((rules.C
  :rules (rules
    : (web-staff :install ( : (All))
        :src ( : ("staff@any" :type (usrgroup) :at (clients :type (network) :ipaddr (192.168.1.0) :netmask (255.255.255.0))))
        :dst ( : (server :type (host) :ipaddr (10.0.0.5)))
        :services ( : ("http->docs" :service (http :type (tcp) :port (80))
                         :resource (docs :type (uri) :connection_method ( : (Transparent)) :method ("*") :scheme ("*")
                                   :path ("/docs/*") :host ("*"))))
        :action ( : ("User Auth" :type ("User Auth") :all_servers (true))) :track ( : (Long)))
    : (no-secrets :install ( : (All))
        :services ( : ("http->secret" :service (http :type (tcp) :port (80))
                         :resource (secret :type (uri) :connection_method ( : (Transparent)) :method ("*") :scheme ("*")
                                   :path ("/secret/*") :host ("*"))))
        :action ( : (reject :type (reject))))
    : (alt-port :install ( : (All)) :services ( : (alt :type (tcp) :port (8080))) :action ( : (accept :type (accept))))
    : (outsiders :install ( : (All))
        :src ( :op (not) : (clients :type (network) :ipaddr (192.168.1.0) :netmask (255.255.255.0)))
        :services ( : (http :type (tcp) :port (80))) :action ( : (accept :type (accept))) :track ( : (Alert)))
    : (not-here :install ( : (Routers)) :action ( : (accept :type (accept))))
  )
))";

// Adds what the rule-base reader needs to the base fixture: an installation directory, and a
// network object database in which this machine is a firewall gateway. The rule table then comes
// from a rules file instead of from add_rule().
class RulesFile : public RuleMatch {
protected:
    // The installation directory's fixture, run by this one.
    struct Dir : qxtest::InstallDir {
        // The directory helper is itself a test fixture, and an abstract one until it has a body.
        // The empty body lets it be created as a plain member, and the using lines make its
        // members reachable from here.
        void TestBody() override {}
        using InstallDir::root_;
        using InstallDir::SetUp;
        using InstallDir::TearDown;
    };
    void SetUp() override {
        RuleMatch::SetUp();
        dir_.SetUp();
        std::filesystem::create_directories(dir_.root_ / "database");
        char host[256] = "";
        // One byte less than the buffer is offered and the buffer starts zeroed, so the name stays
        // terminated even when it is cut short.
        gethostname(host, sizeof host - 1);
        std::string me = host;
        // Keeps the part before the first dot: "gw.example" becomes "gw". Without a dot, find()
        // returns npos and substr() keeps the whole name.
        me = me.substr(0, me.find('.'));
        netobj_ = obj("(netobj : (" + me + " :type (gateway) :firewall (installed)))");
        qxobj_db_set_class("netobj", netobj_);
        // Drops rules that an earlier test may have left in the reader's cache.
        rules_cache_reset();
    }
    void TearDown() override {
        web_set_rule_table(nullptr);
        rules_cache_reset();
        // The database has to let go of the object before its reference is dropped on the next
        // line. It was not given to keep(), so the base fixture will not release it.
        qxobj_db_set_class("netobj", nullptr);
        QxSet_unref(netobj_);
        dir_.TearDown();
        RuleMatch::TearDown();
    }
    // Replaces the rules file and rebuilds table_ from it, returning the number of rules that
    // apply to this machine. It can be called repeatedly within one test.
    int load(const char* text) {
        // The stream is a temporary that ends with this statement, so the file is written out and
        // closed before the reader opens it.
        std::ofstream(dir_.root_ / "database" / "rules.C") << text;
        // Without this the reader could answer from the rules of the previous load() and the new
        // text would go unnoticed.
        rules_cache_reset();
        int n = rule_match_table_build(open_database_rules("rules"), &table_);
        web_set_rule_table(&table_);
        return n;
    }
    Dir dir_;
    QxSet* netobj_ = nullptr;
};

TEST_F(RulesFile, TheWalkOverTheInstalledRules) {
    // The text holds five rules and the one installed on routers is left out. Those remaining are
    // numbered 1 to 4 in file order, and the cases below rely on these numbers.
    ASSERT_EQ(load(kRulesFile), 4) << "the rule for routers is not installed here";
    struct Case {
        const char* name;
        const char* client;
        const char* server;
        const char* path;
        const char* port;
        std::vector<std::string> groups;  // empty: no second pass
        int want;
        // 0 means that the rule number is not checked, as in rows that end without a chosen rule.
        uint32_t rule;
        // An empty text means that the track is not checked.
        const char* track;
    } cases[] = {
        {"a staff member's source needs the user", "192.168.1.10", "10.0.0.5", "/docs/a", "80", {}, PM_NEED_USER_AUTH, 0, ""},
        {"then the group fits", "192.168.1.10", "10.0.0.5", "/docs/a", "80", {"staff"}, PM_ACCEPT, 1, "Long"},
        {"a user outside the group", "192.168.1.10", "10.0.0.5", "/docs/a", "80", {"guests"}, PM_REFUSED, 0, ""},
        {"staff sources: any request waits for the user", "192.168.1.10", "10.0.0.5", "/secret/x", "80", {},
         PM_NEED_USER_AUTH, 0, ""},
        {"a refused resource", "10.1.1.1", "10.0.0.5", "/secret/x", "80", {}, PM_CONTENT_DENIED, 2, ""},
        {"the negated source lets outsiders in", "10.1.1.1", "10.0.0.5", "/x", "80", {}, PM_ACCEPT, 4, "Alert"},
        {"an insider to another server: no rule", "192.168.1.10", "10.0.0.6", "/x", "80", {}, PM_REFUSED, 0, ""},
        {"the other port's rule", "192.168.1.10", "10.0.0.6", "/x", "8080", {}, PM_ACCEPT, 3, ""},
        {"the staff rule holds for its port only", "192.168.1.10", "10.0.0.5", "/docs/a", "8080", {}, PM_ACCEPT, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request q;
        q.path = c.path;
        q.port = c.port;
        http_sn* sn = session(q);
        // Replaces the fixed addresses from session(), since sources and destinations are what
        // this table varies.
        sn->clnt_addr = ip(c.client);
        sn->dst_addr = ip(c.server);
        int got = compare_uri(0, sn);
        if (!c.groups.empty()) {
            // The second pass means something only if the first one asked for the user, so another
            // answer ends the test here.
            ASSERT_EQ(got, PM_NEED_USER_AUTH);
            sn->msn->user_groups = c.groups;
            got = compare_uri(PM_USER_PASSED, sn);
        }
        EXPECT_EQ(got, c.want);
        if (c.rule) {
            EXPECT_EQ(sn->rule, c.rule);
        }
        if (*c.track) {
            EXPECT_EQ(sn->track, c.track);
        }
    }
    // Without the file there is no rule: every request is refused.
    std::filesystem::remove(dir_.root_ / "database" / "rules.C");
    rules_cache_reset();
    // A failed build also leaves no old rules in force. With those, the default request would get
    // PM_NEED_USER_AUTH from rule 1 rather than the refusal expected below.
    EXPECT_EQ(rule_match_table_build(open_database_rules("rules"), &table_), -1);
    EXPECT_EQ(match({}), PM_REFUSED);
}

// What one rule's services and destinations make of a web request.
TEST_F(RulesFile, ServicesAndDestinationsOfARule) {
    // Each row is a one-rule base that accepts, so PM_REFUSED means that the service or the
    // destination did not fit. The two domain rows have the same rule and the same answer; they
    // differ in the log text, which appears only when domain support is off.
    struct Case {
        const char* name;
        const char* rule;  // members of the rule besides install and action
        int domains_supported;
        int want;
        const char* log_reason;
    } cases[] = {
        {"a UDP service on the port", ":services ( : (dns :type (udp) :port (80)))", 1, PM_REFUSED, ""},
        {"a TCP service on the port", ":services ( : (www :type (tcp) :port (80)))", 1, PM_ACCEPT, ""},
        {"no services: any", "", 1, PM_ACCEPT, ""},
        {"the Any service", ":services ( : (Any :type (any)))", 1, PM_ACCEPT, ""},
        {"a destination elsewhere", ":dst ( : (far :type (host) :ipaddr (10.9.9.9)))", 1, PM_REFUSED, ""},
        {"a domain destination, names unresolved", ":dst ( : (\".a.test\" :type (domain)))", 1, PM_REFUSED, ""},
        {"a domain destination without domain support", ":dst ( : (\".a.test\" :type (domain)))", 0, PM_REFUSED,
         "Access denied to resource: domains not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string("(rules.C :rules (rules : (r :install ( : (All)) ") + c.rule +
                           " :action ( : (accept :type (accept))))))";
        ASSERT_EQ(load(text.c_str()), 1);
        // Set anew in every round, so a row that turns domain support off does not affect the next
        // one.
        proxy_match_hooks().domains_supported = c.domains_supported;
        http_sn* sn = nullptr;
        EXPECT_EQ(match({}, 0, &sn), c.want);
        EXPECT_EQ(sn->log_reason, c.log_reason);
    }
}

TEST_F(RuleMatch, RefusalsByActionAddressesAndTime) {
    // A resource that fits the default request. It is not passed to keep(), because the test takes
    // no reference of its own on it.
    QxSet* any = proxy_any_object();
    http_sn* sn = nullptr;
    // Session authentication is not supported by this server.
    add_rule(0x20, any);
    EXPECT_EQ(match({}, 0, &sn), PM_REFUSED);
    EXPECT_EQ(sn->log_reason, "Access denied to resource: session authentication not supported");

    // A rule whose sources do not hold the client is passed over; one with
    // unresolved domains refuses when domains are not supported.
    table_.rules.clear();
    rule_match_entry& far = add_rule(0x1, any);
    far.src = QxRanges();
    far.src.add_range(ip("10.9.0.0"), ip("10.9.255.255"));
    EXPECT_EQ(match({}), PM_REFUSED);
    far.src_domain = 1;
    EXPECT_EQ(match({}), PM_REFUSED);
    proxy_match_hooks().domains_supported = 0;
    EXPECT_EQ(match({}, 0, &sn), PM_REFUSED);
    EXPECT_EQ(sn->log_reason, "Access denied to resource: domains not supported");

    // Time objects on a fixed clock: 10:00 on 1 March 2024 (UTC).
    table_.rules.clear();
    // The ranges below are times of day, so the time zone has to be fixed for the clock value to
    // mean 10:00 on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    time_set_clock([] { return static_cast<time_t>(1709287200); });
    // Start and end in minutes after midnight, closed by -1. The clock's 10:00 is minute 600,
    // inside 540 to 660 but outside the evening's 1080 to 1200. The arrays are static because the
    // time object refers to them and does not hold the minutes itself.
    static const int32_t morning[] = {9 * 60, 11 * 60, -1};
    static const int32_t evening[] = {18 * 60, 20 * 60, -1};
    rule_match_entry& timed = add_rule(0x1, any);
    // The masks have all bits set and so restrict nothing, which leaves the minute range to
    // decide. Swapping the range alone turns the refusal into an accept below.
    timed.time.push_back(QxTimeObj{~0u, ~0u, ~0u, ~0u, evening, 0});
    EXPECT_EQ(match({}), PM_REFUSED);
    table_.rules[0].time[0].ranges = morning;
    EXPECT_EQ(match({}), PM_ACCEPT);
    // The clock is process-wide, so the real one is put back for the tests that follow.
    time_set_clock(nullptr);

    // Encryption rules accept unless the key check refuses.
    table_.rules.clear();
    add_rule(0x40, any);
    proxy_match_hooks().reject_decryption = nullptr;  // no key check
    EXPECT_EQ(match({}), PM_ACCEPT);
    // A non-empty text from the check is a refusal. The walk puts it into the page's reason,
    // between the fixed sentence and the line end.
    proxy_match_hooks().decryption_check = [](const rule_match_entry&, uint32_t, uint16_t, uint32_t) {
        return std::string("neither src nor dst are in my encryption domain");
    };
    EXPECT_EQ(match({}, 0, &sn), PM_CONTENT_DENIED);
    EXPECT_EQ(sn->reason,
              "Content Security - access denied. neither src nor dst are in my encryption domain\r\n");
}

TEST_F(RuleMatch, ClientAuthenticationEntriesAreUsedUp) {
    // The rule does not accept by itself: without an entry for this client, server and port, the
    // request is refused.
    rule_match_entry& ca = add_rule(0x10, proxy_any_object());
    EXPECT_EQ(match({}), PM_REFUSED);
    // Opens an entry for TCP (protocol 6) to port 80 that is good for two sessions. The two
    // accepts below use it up, and the third request is refused again.
    ASSERT_EQ(ca_table_open(ca, ip("192.168.1.10"), ip("10.0.0.5"), 80, 6, 2, "alice"), 0);
    http_sn* sn = nullptr;
    EXPECT_EQ(match({}, 0, &sn), PM_ACCEPT);
    // The name is taken from the entry, since the request itself brings no user.
    EXPECT_EQ(sn->msn->ca_user, "alice");
    EXPECT_EQ(match({}), PM_ACCEPT);
    EXPECT_EQ(match({}), PM_REFUSED) << "the entry's last session was used";

    // Automatic sign-on: the first pass asks for authentication, the second
    // accepts through the engine session, and fails closed without one.
    table_.rules[0].signon_method = 3;
    EXPECT_EQ(match({}, 0, &sn), PM_NEED_USER_AUTH);
    // No make_au hook is set yet, so the engine session cannot be made. The result is an error and
    // not an accept, although the client has been authenticated.
    EXPECT_EQ(compare_uri(PM_CLIENT_PASSED, sn), PM_ERROR);
    // Returning 0 reports that the engine session was made, after which the same two passes end in
    // an accept.
    proxy_match_hooks().make_au = [](mini_sn*, const rule_match_entry&) { return 0; };
    EXPECT_EQ(match({}, 0, &sn), PM_NEED_USER_AUTH);
    EXPECT_EQ(compare_uri(PM_CLIENT_PASSED, sn), PM_ACCEPT);
    EXPECT_EQ(sn->log_reason, "Authenticated through user authentication");
}

TEST_F(RuleMatch, ResourceFields) {
    struct Case {
        const char* what;
        const char* resource;
        Request q;
        // Turns the resource's result round. A POST resource misses the default GET, so its
        // negation accepts; the resource that fits is refused when negated.
        int negate;
        int want;
    } cases[] = {
        {"CONNECT needs Tunneling", "(r :type (uri) :connection_method ( : (Proxy)) :host (\"*:*\"))",
         {"CONNECT", "https", "10.0.0.5", "443", "", ""}, 0, PM_REFUSED},
        {"CONNECT: only the host counts", "(r :type (uri) :connection_method ( : (Tunneling)) :host (\"10.0.0.5:443\"))",
         {"CONNECT", "https", "10.0.0.5", "443", "", ""}, 0, PM_ACCEPT},
        {"proxy request on a transparent resource", "(r :type (uri) :connection_method ( : (Transparent)) "
         ":scheme (\"*\") :method (\"*\") :path (\"*\") :host (\"*\"))", {"GET", "http", "10.0.0.5", "80", "/", ""}, 0, PM_REFUSED},
        {"no method", "(r :type (uri) :connection_method ( : (Transparent)) :scheme (\"*\") :path (\"*\") :host (\"*\"))",
         {}, 0, PM_REFUSED},
        {"no scheme", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :path (\"*\") :host (\"*\"))",
         {}, 0, PM_REFUSED},
        {"no path", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") :host (\"*\"))",
         {}, 0, PM_REFUSED},
        {"negated miss", "(r :type (uri) :connection_method ( : (Transparent)) :method (POST) :scheme (\"*\") "
         ":path (\"*\") :host (\"*\"))", {}, 1, PM_ACCEPT},
        {"negated hit", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") "
         ":path (\"*\") :host (\"*\"))", {}, 1, PM_REFUSED},
        {"* only on port 80", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") "
         ":path (\"*\") :host (\"*\"))", {"GET", "", "10.0.0.5", "8080", "/", ""}, 0, PM_REFUSED},
        {"*:* any port", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") "
         ":path (\"*\") :host (\"*:*\"))", {"GET", "", "10.0.0.5", "8080", "/", ""}, 0, PM_ACCEPT},
        {"port must equal", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") "
         ":path (\"*\") :host (\"10.0.0.5:8081\"))", {"GET", "", "10.0.0.5", "8080", "/", ""}, 0, PM_REFUSED},
        {"port equal", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") "
         ":path (\"*\") :host (\"10.0.0.5:8080\"))", {"GET", "", "10.0.0.5", "8080", "/", ""}, 0, PM_ACCEPT},
        {"query", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") :path (\"*\") "
         ":query (\"id=*\") :host (\"*\"))", {"GET", "", "10.0.0.5", "80", "/", "id=7"}, 0, PM_ACCEPT},
        {"missing query is empty", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") "
         ":scheme (\"*\") :path (\"*\") :query (\"id=*\") :host (\"*\"))", {}, 0, PM_REFUSED},
        {"unbalanced brace never matches", "(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") "
         ":scheme (\"*\") :path (\"/{docs\") :host (\"*\"))", {"GET", "", "10.0.0.5", "80", "/{docs", ""}, 0, PM_REFUSED},
        {"unknown connection method", "(r :type (uri) :connection_method ( : (Carrier)) :method (\"*\") :scheme (\"*\") "
         ":path (\"*\") :host (\"*\"))", {}, 0, PM_REFUSED},
    };
    for (const auto& c : cases) {
        // Leaves a single rule in the table, so an accept cannot come from the rule of an earlier
        // row.
        table_.rules.clear();
        add_rule(0x1, keep(obj(c.resource)), c.negate);
        EXPECT_EQ(match(c.q), c.want) << c.what;
    }
}

TEST_F(RuleMatch, UrlListsMatchTheirHostsOrEveryHost) {
    // The list is registered by address and lives on the stack, so it must be unregistered before
    // this test returns.
    UrlTrie trie;
    QxSet* hosts = qxset_new("");
    qxobj_put_elem(hosts, qxset_new("10.0.0.5"));
    // The node's values are the hosts that the path is listed for. A listed path also covers what
    // lies below it, so /docs holds for /docs/a.
    trie.insert("/docs")->set_values(hosts);
    QxSet* every = qxset_new("");
    qxobj_put_elem(every, qxset_new("zero_level_match"));
    trie.insert("/pub")->set_values(every);
    int handle = web_url_list_register(&trie);
    // The resource names the list by its handle. It has no method, scheme, path or host, since the
    // list takes their place.
    std::string text = "(r :type (uri) :connection_method ( : (Transparent)) :trie (" + std::to_string(handle) + "))";
    add_rule(0x1, keep(obj(text)));
    struct Case {
        const char* host;
        const char* path;
        int want;
    } cases[] = {
        {"10.0.0.5", "/docs/a", PM_ACCEPT},
        {"10.0.0.6", "/docs/a", PM_REFUSED},
        {"10.0.0.6", "/pub/x", PM_ACCEPT},
        {"10.0.0.5", "/img", PM_REFUSED},
    };
    for (const auto& c : cases) {
        Request q;
        q.host = c.host;
        q.path = c.path;
        EXPECT_EQ(match(q), c.want) << c.host << c.path;
    }
    // Changes the rule in place; the walk reads the same table, so the next match() already sees
    // the negation.
    table_.rules[0].services[0].resources[0].negate = 1;
    Request q;
    q.path = "/pub/x";
    q.host = "10.0.0.6";
    // Negated, the every-host entry is not taken: no host of it matched, so
    // the negation holds.
    EXPECT_EQ(match(q), PM_ACCEPT);
    q.host = "10.0.0.5";
    q.path = "/docs/a";
    // Here the host itself is listed for the path. That is a real hit, and the negation turns it
    // into a refusal.
    EXPECT_EQ(match(q), PM_REFUSED);
    web_url_list_unregister(handle);
}

}  // namespace

// Host names through the resolver, answered by dnsmasq on loopback.
namespace {

// Counts how often a suspended walk was finished and reported through the after-match hook. A walk
// that answers at once does not go through it.
int g_after_calls = 0;
int g_after_state = 0;

// Adds a private name server to the base fixture. The walk may now answer PM_PENDING, be resumed
// from the event loop and leave its result in sn->match_state.
class HostMatch : public RuleMatch {
protected:
    // The server is started once per suite, not once per test. A fixture derived from this one
    // inherits the function, so its suite starts and stops a server of its own.
    static void SetUpTestSuite() {
        setenv("QXDIR", "/nonexistent-qxdir", 1);
        dns_ = new Dnsmasq({
            "--address=/www.a.test/10.0.0.5",
            "--address=/b.test/10.0.0.7",
            "--ptr-record=5.0.0.10.in-addr.arpa,www.a.test",
            // Whoever runs this reverse zone claims a name that is not its own.
            "--ptr-record=6.0.0.10.in-addr.arpa,www.a.test",
        });
    }
    static void TearDownTestSuite() {
        delete dns_;
        dns_ = nullptr;
    }
    void SetUp() override {
        // A machine without dnsmasq skips the tests, but an installed one that fails to start is
        // an error. Both leave before the base SetUp, and TearDown still runs afterwards.
        if (!dns_->installed()) GTEST_SKIP() << dns_->reason();
        ASSERT_TRUE(dns_->ok()) << dns_->reason();
        RuleMatch::SetUp();
        qxdns_set_server(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(dns_->port()));
        // Answers cached by an earlier test could otherwise be used in place of this server's.
        qx_resolver_flush_caches();
        g_after_calls = 0;
        web_set_after_match([](http_sn* sn) {
            ++g_after_calls;
            g_after_state = sn->match_state;
        });
    }
    void TearDown() override {
        // The hook is removed first, so that nothing is counted while the base fixture is taken
        // down.
        web_set_after_match(nullptr);
        RuleMatch::TearDown();
    }
    // The walk's answer once its look-ups are done.
    int settled(const Request& q) {
        http_sn* sn = nullptr;
        g_after_calls = 0;
        int r = match(q, 0, &sn);
        // An immediate answer involves no callback, so there is nothing to wait for.
        if (r != PM_PENDING) return r;
        // Runs the look-ups. The walk is resumed from inside the loop, and its result is ready
        // when the loop returns.
        T_event_mainloop();
        // However many look-ups a request needs, forward and reverse, its walk may be reported as
        // finished only once.
        EXPECT_EQ(g_after_calls, 1) << q.host;
        return sn->match_state;
    }
    static Dnsmasq* dns_;
};
Dnsmasq* HostMatch::dns_ = nullptr;

TEST_F(HostMatch, NamesAndAddressesResolvedAndTheMatchResumed) {
    std::string long_name;
    // 1000 times "a." and then "a.test" make 2006 characters, far beyond the 255 octets that DNS
    // allows for a name.
    for (int i = 0; i < 1000; ++i) long_name += "a.";
    long_name += "a.test";
    struct Case {
        const char* spec;
        const char* host;
        int want;
    } cases[] = {
        {"www.a.test", "www.a.test", PM_ACCEPT},
        {"www.a.test", "10.0.0.5", PM_ACCEPT},      // address of the resolved name
        {"b.test", "www.a.test", PM_REFUSED},
        {"*.a.test", "www.a.test", PM_ACCEPT},
        {"*.a.test", "10.0.0.5", PM_ACCEPT},        // the reverse name holds the address
        {"*.a.test", "10.0.0.6", PM_REFUSED},       // it does not: the address alone counts
        {"10.0.0.5", "www.a.test", PM_ACCEPT},
        {"10.0.0.7", "www.a.test", PM_REFUSED},
        {"nx.test", "nx.test", PM_ACCEPT},          // both unresolved: names compared
        {"nx.test", "www.a.test", PM_REFUSED},
        // A name no resolver takes is matched as it stands.
        {"*.a.test", long_name.c_str(), PM_ACCEPT},
        {"www.a.test", long_name.c_str(), PM_REFUSED},
    };
    for (const auto& c : cases) {
        table_.rules.clear();
        // Makes every row look its names up anew, so a row does not depend on what the rows before
        // it had resolved.
        qx_resolver_flush_caches();
        std::string text = std::string("(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") "
                                       ":scheme (\"*\") :path (\"*\") :host (\"") + c.spec + "\"))";
        add_rule(0x1, keep(obj(text)));
        Request q;
        q.host = c.host;
        EXPECT_EQ(settled(q), c.want) << c.spec << " / " << c.host;
    }
}

}  // namespace

namespace {

TEST_F(HostMatch, ASessionFreedDuringItsLookUpIsNotResumed) {
    add_rule(0x1, keep(obj("(r :type (uri) :connection_method ( : (Transparent)) :method (\"*\") :scheme (\"*\") "
                           ":path (\"*\") :host (\"www.a.test\"))")));
    Request q;
    q.host = "b.test";
    http_sn* sn = nullptr;
    // The test needs a look-up that is still open at this point; an immediate answer would leave
    // nothing to cancel.
    ASSERT_EQ(match(q, 0, &sn), PM_PENDING);
    // Ends the mini session while the resolver still has work for it. The pointer is cleared next,
    // because the fixture's destructor would otherwise end it again.
    proxy_gen(sn->msn);
    sn->msn = nullptr;
    // The look-up still runs to its end, but its answer must find no walk to resume.
    T_event_mainloop();
    EXPECT_EQ(g_after_calls, 0);
}

}  // namespace

// Categorisation against a fake UFP client whose answers the test gives.
namespace {

// Requests handed to the fake client and not yet answered. The contexts are not owned here, so
// tests clear the list once a request is finished.
std::vector<web_ufp_ctx*> g_asked;
// The fail-over clock, moved by hand. SetUp does not set it back, so tests should compare with
// g_now itself and not with 1000.
time_t g_now = 1000;

// Puts a fake in place of the categorisation client. Its connect step notes the request, and the
// test later answers by calling web_ufp_cb() itself, without an event loop.
class Categories : public HostMatch {
protected:
    void SetUp() override {
        // Calls the base fixture directly and passes over HostMatch::SetUp. The requests here use
        // addresses, so these tests also run where dnsmasq is not installed.
        RuleMatch::SetUp();
        g_asked.clear();
        g_after_calls = 0;
        web_set_after_match([](http_sn* sn) {
            ++g_after_calls;
            g_after_state = sn->match_state;
        });
        // Returning 0 says that the request is on its way, so the walk stops with PM_PENDING until
        // the test gives an answer.
        web_ufp_client().connect = [](web_ufp_ctx* ctx) {
            g_asked.push_back(ctx);
            return 0;
        };
        // Failure counts and skip periods outlive a request, so every test starts from a fresh
        // state.
        web_ufp_failover() = web_ufp_failover_state{};
        web_ufp_failover().clock = [] { return g_now; };
    }
    void TearDown() override {
        web_ufp_client() = web_ufp_ops{};
        web_ufp_failover() = web_ufp_failover_state{};
        HostMatch::TearDown();
    }
    // A resource of n categories, those of `selected` chosen.
    QxSet* resource(int n, const std::vector<int>& selected) {
        std::string text = "(cat :type (uri) :connection_method ( : (Transparent)) :spec_select (ufp) "
                           ":ufpserver (ufp1 :dictionary_id (3)) :except_track (Alert) :ufp_categories (";
        for (int i = 0; i < n; ++i) {
            bool on = std::find(selected.begin(), selected.end(), i) != selected.end();
            char mask[16];
            // The mask is hexadecimal with the category's own bit: category 9 gives "200". From
            // category 32 on the mask is 0, because shifting a 32-bit value that far is undefined.
            snprintf(mask, sizeof mask, "%x", i < 32 ? 1u << i : 0u);
            text += std::string(" : (c") + std::to_string(i) + " :selected (" + (on ? "true" : "false") +
                    ") :mask (\"" + mask + "\"))";
        }
        return keep(obj(text + "))"));
    }
    // The walk, answered with these bits (status 0) when it asks.
    int answered(int status, std::vector<uint8_t> bits, http_sn** out = nullptr) {
        http_sn* sn = nullptr;
        g_after_calls = 0;
        int r = match({}, 0, &sn);
        if (out) *out = sn;
        // The walk may end without asking, for instance by an earlier decision; the given status
        // and bits are then not used.
        if (r != PM_PENDING) return r;
        EXPECT_EQ(g_asked.size(), 1u);
        web_ufp_ctx* ctx = g_asked.back();
        // Emptied before the answer is delivered, so whatever is in the list afterwards was asked
        // because of it.
        g_asked.clear();
        // The callback resumes the walk before it returns, so the count and the state can be
        // checked at once.
        web_ufp_cb(status, bits, ctx);
        EXPECT_EQ(g_after_calls, 1);
        return sn->match_state;
    }
};

TEST_F(Categories, SelectedCategoriesHitAndMiss) {
    // The answer's bytes come highest first. {0x02, 0x00} is 0x0200, bit 9, and {0x00, 0x02} is
    // bit 1; both are chosen. {0x01, 0x01} sets bits 0 and 8, which are not chosen, so the
    // refusing rule does not apply and no other rule fits.
    add_rule(0x4, resource(12, {1, 9}));
    http_sn* sn = nullptr;
    EXPECT_EQ(answered(0, {0x02, 0x00}, &sn), PM_CONTENT_DENIED);   // category 9
    EXPECT_EQ(sn->cat_server, "ufp1");
    // The category is recorded as its mask in decimal: bit 9 is 0x200, which is 512.
    EXPECT_EQ(sn->category, "512");
    EXPECT_EQ(answered(0, {0x00, 0x02}), PM_CONTENT_DENIED);        // category 1
    EXPECT_EQ(answered(0, {0x01, 0x01}), PM_REFUSED);               // 0 and 8: not chosen
    table_.rules.clear();
    // With 33 categories even an answer that has all 32 bits set does not hit the chosen
    // categories 0 to 2, so the rule is passed over.
    add_rule(0x4, resource(33, {0, 1, 2}));
    EXPECT_EQ(answered(0, {0xff, 0xff, 0xff, 0xff}), PM_REFUSED) << "33 categories select nothing";
    table_.rules.clear();
    add_rule(0x4, resource(4, {0}));
    EXPECT_EQ(answered(0, {0x01}, &sn), PM_CONTENT_DENIED) << "negation is not applied";
}

TEST_F(Categories, ServerFailuresWithAndWithoutFailOver) {
    add_rule(0x4, resource(8, {0}));   // refusing
    http_sn* sn = nullptr;
    // Without fail-over the client gets the server's failure page.
    ASSERT_EQ(match({}, 0, &sn), PM_PENDING);
    ASSERT_EQ(g_asked.size(), 1u);
    // A status other than 0 reports a failure and comes without category bits.
    web_ufp_cb(1, {}, g_asked.back());
    g_asked.clear();
    EXPECT_EQ(g_after_calls, 0) << "the walk is not resumed";
    EXPECT_EQ(sn->log_reason, "Unable to connect to ufp1");
    ASSERT_FALSE(sn->hdrs.empty());
    // 504 is HTTP's gateway timeout. The client gets this page directly, which is why the walk is
    // not resumed.
    EXPECT_NE(sn->hdrs[0].find("504"), std::string::npos);

    // With it, two failures start a skip period of 60 s: refusing
    // categorisation rules do not match then, and the server is not asked.
    auto& fo = web_ufp_failover();
    fo.on = 1;
    fo.threshold = 2;
    fo.skip_period = 60;
    // An accepting rule behind the refusing one makes the difference visible: when the first rule
    // is passed over the answer is PM_ACCEPT, not a refusal.
    add_rule(0x1, proxy_any_object());
    EXPECT_EQ(answered(1, {}, &sn), PM_ACCEPT);
    EXPECT_EQ(sn->log_reason, "UFP failover, skipping query.");
    // One failure is below the threshold of two. A start time of 0 means that no skip period is
    // running.
    EXPECT_EQ(fo.skip_start, 0);
    EXPECT_EQ(answered(1, {}), PM_ACCEPT);
    EXPECT_EQ(fo.skip_start, g_now);
    // Exactly 60 seconds after the start the period still holds. It takes one second more, 61 in
    // all, before the server is asked again.
    g_now += 60;
    EXPECT_EQ(match({}, 0, &sn), PM_ACCEPT);
    EXPECT_TRUE(g_asked.empty()) << "skipped: not asked";
    EXPECT_EQ(sn->log_reason, "UFP failover, skipping query.");
    g_now += 1;
    EXPECT_EQ(answered(0, {0x01}), PM_CONTENT_DENIED) << "asked again after the period";
    // A good answer ends the fail-over state, so later failures are counted towards a new period.
    EXPECT_EQ(fo.skip_start, 0);
}

// What an answer leaves in the IP UFP cache, by the server's kind: a
// "server" hands on its cache information, a "client" caches a transparent
// request's destination itself; records are keyed by the rule.
TEST_F(Categories, AnswersFillTheIpUfpCacheByTheServersKind) {
    constexpr const char* kTable = "ipufp_cache";
    // SetUp has reset the driver, so the table must be defined here before an answer can leave a
    // record in it.
    drv_->define_table(kTable, {{256, 5, 0}});
    struct Case {
        const char* name;
        const char* kind;
        const char* scheme;
        bool with_info;
        std::vector<uint32_t> at_dst;    // the record for 10.0.0.5:80, or none
        std::vector<uint32_t> at_info;   // the record for the information's 10.9.9.9:80, or none
    } cases[] = {
        {"client, transparent", "client", "", false, {1, 0x200}, {}},
        {"client, proxied: not cached", "client", "http", false, {}, {}},
        {"server: its cache information", "server", "", true, {}, {1, 0x200}},
        {"server without information", "server", "", false, {}, {}},
        {"client2nd caches nothing here", "client2nd", "", true, {}, {}},
        {"no kind", "", "", true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the records of the previous row, which would otherwise satisfy or spoil the
        // checks of this one.
        mkcufp_clean_cache();
        table_.rules.clear();
        std::string text = std::string("(cat :type (uri) :connection_method ( : (Transparent) : (Proxy)) ") +
                           ":scheme (\"*\") :method (\"*\") :path (\"*\") :host (\"*\") :spec_select (ufp) " +
                           ":ufpserver (ufp1 :cacheufp (" + (*c.kind ? c.kind : "none") + ")) :ufp_categories (";
        // Only category 9 is chosen. Its mask is written with the digits 200 and read as
        // hexadecimal, so it is 0x200, the bit that the answer {0x02, 0x00} sets.
        for (int i = 0; i < 12; ++i)
            text += " : (c" + std::to_string(i) + " :selected (" + (i == 9 ? "true" : "false") + ") :mask (\"" +
                    std::to_string(i == 9 ? 200 : 1) + "\"))";
        add_rule(0x4, keep(obj(text + "))")));
        Request q;
        q.scheme = c.scheme;
        http_sn* sn = session(q);
        // session() does not set the destination port, but the cache key contains it, in network
        // byte order.
        sn->dst_port = htons(80);
        ASSERT_EQ(compare_uri(0, sn), PM_PENDING);
        ASSERT_EQ(g_asked.size(), 1u);
        web_ufp_ctx* ctx = g_asked.back();
        g_asked.clear();
        ufp_cache_info* ci = nullptr;
        if (c.with_info) {
            ci = ufp_cache_info_new(60);
            unsigned char m[2] = {0x02, 0x00};
            ufp_add_to_cache_info(ci, "loc", "10.9.9.9", 0, m, 16, 0);
            // The context only borrows the information. The test still owns it and frees it once
            // the callback has run.
            ctx->cache_info = ci;
        }
        web_ufp_cb(0, {0x02, 0x00}, ctx);
        ufp_free_cache_info(ci);
        // The decision is the same for every kind of server; the rows differ only in what is left
        // in the cache.
        EXPECT_EQ(sn->match_state, PM_CONTENT_DENIED);
        for (auto [addr, want] : {std::pair{ip("10.0.0.5"), c.at_dst}, std::pair{ip("10.9.9.9"), c.at_info}}) {
            // The key is the address, the port in network byte order and the rule's number, which
            // is 1 because the table was cleared for this row.
            std::vector<uint32_t> key{addr, htons(80), 1};
            auto got = drv_->table_get(kTable, key);
            if (want.empty()) {
                EXPECT_FALSE(got) << addr;
                continue;
            }
            ASSERT_TRUE(got) << addr;
            // The comparison below reads the last two words, so a shorter record has to stop the
            // test first.
            ASSERT_GE(got->value.size(), 2u);
            EXPECT_EQ(std::vector<uint32_t>(got->value.end() - 2, got->value.end()), want);
        }
    }
    // Leaves no records behind for tests that run later in the same process.
    mkcufp_clean_cache();
}

TEST_F(Categories, TheEndOfTheSessionsConnectionFailsTheRequestOnIt) {
    add_rule(0x4, resource(8, {0}));
    http_sn* sn = nullptr;
    ASSERT_EQ(match({}, 0, &sn), PM_PENDING);
    ASSERT_EQ(g_asked.size(), 1u);
    // The fake connect step assigns no connection, so the test sets the number by which the end of
    // a connection is matched to its requests.
    g_asked.back()->ufp_id = 7;  // the connection the request went out on
    the_match1_callback(8, sn->msn);
    EXPECT_TRUE(sn->hdrs.empty()) << "another connection's end leaves the request out";
    // The number fits now, so the request is treated like a failed one: the client gets the
    // failure page.
    the_match1_callback(7, sn->msn);
    EXPECT_EQ(g_after_calls, 0) << "the walk is not resumed";
    ASSERT_FALSE(sn->hdrs.empty());
    EXPECT_NE(sn->hdrs[0].find("504"), std::string::npos);
    // The request is finished, so the noted context must not be used again.
    g_asked.clear();
}

}  // namespace

// Categorisation through the real UFP front end to a fake direct (v2) UFP
// server on 127.0.0.1: the server's answer decides the match.
namespace {

int g_front_calls = 0;
int g_front_state = 0;

// Runs the real client code against a fake server on the loopback address. Client and server share
// loop_, so nothing moves until a test runs it.
class FrontCategories : public RuleMatch {
protected:
    void SetUp() override {
        RuleMatch::SetUp();
        g_front_calls = 0;
        web_set_after_match([](http_sn* sn) {
            ++g_front_calls;
            g_front_state = sn->match_state;
        });
        web_ufp_failover() = web_ufp_failover_state{};
        // The client parts need their loop before a request is made, since connections and their
        // events are attached to it.
        kelda_env_set_loop(auto_sense_env(), loop_.get());
        ufp_direct_set_loop(loop_.get());
        // The server speaks the direct protocol: no KELDA ping first.
        ASSERT_EQ(kelda_info_set(kelda_env_info(auto_sense_env()), "server", "127.0.0.1",
                                 std::to_string(ntohs(ufp_.port())).c_str(), "protocol", nullptr),
                  0);
    }
    void TearDown() override {
        // The connections are dropped while the loop is still attached, and the short run lets
        // their closing events be handled. Then the loop is detached: loop_ is a member of this
        // class and is destroyed before the base destructor frees the sessions.
        ufp_front_reset();
        ufp_direct_reset();
        kelda_info_clear(kelda_env_info(auto_sense_env()));
        loop_.run_for(5);
        ufp_direct_set_loop(nullptr);
        kelda_env_set_loop(auto_sense_env(), nullptr);
        web_set_after_match(nullptr);
        RuleMatch::TearDown();
    }
    // A refusing rule on 12 categories, 1 and 9 chosen, served by the fake
    // server (or a closed port).
    void refuse_categories(uint16_t port) {
        // The port is taken in network byte order, as the fake server reports it, and is written
        // into the resource in host order.
        std::string text = "(cat :type (uri) :connection_method ( : (Transparent)) :spec_select (ufp) "
                           ":ufpserver (ufp1 :dictionary_id (3) :server (127.0.0.1 :ipaddr (127.0.0.1)) "
                           ":service (ufp :port (" + std::to_string(ntohs(port)) + "))) :ufp_categories (";
        for (int i = 0; i < 12; ++i) {
            // The highest mask is that of category 11, "800", so eight characters are enough.
            char mask[8];
            snprintf(mask, sizeof mask, "%x", 1u << i);
            text += std::string(" : (c") + std::to_string(i) + " :selected (" + (i == 1 || i == 9 ? "true" : "false") +
                    ") :mask (\"" + mask + "\"))";
        }
        add_rule(0x4, keep(obj(text + "))")));
    }
    // The walk's answer once the server has answered.
    int settled(http_sn** out) {
        http_sn* sn = nullptr;
        g_front_calls = 0;
        int r = match({}, 0, &sn);
        *out = sn;
        if (r != PM_PENDING) return r;
        // The request and its answer travel over a real socket, so the loop runs until the resumed
        // walk has been reported or the wait gives up.
        EXPECT_TRUE(loop_.run_until([] { return g_front_calls > 0; }));
        EXPECT_EQ(g_front_calls, 1);
        return sn->match_state;
    }
    keldatest::Loop loop_;
    ufptest::FakeUfp ufp_;
};

TEST_F(FrontCategories, TheServersAnswerDecidesTheMatch) {
    std::string answer;
    // The lambda holds a reference to the string, so assigning to answer in the loop below changes
    // what the server sends next.
    ufp_.respond = [&answer](const ufp_request& r) { return ufptest::cat_reply(r.id, 16, answer); };
    refuse_categories(ufp_.port());
    struct Case {
        const char* name;
        // The strings are built with an explicit length because they contain zero bytes, at which
        // a plain literal would be cut off.
        std::string bits;
        int want;
    } cases[] = {
        {"category 9", std::string("\x02\x00", 2), PM_CONTENT_DENIED},
        {"category 1", std::string("\x00\x02", 2), PM_CONTENT_DENIED},
        {"categories 0 and 8, not chosen", std::string("\x01\x01", 2), PM_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.bits;
        // The server keeps its requests across rows, so the check is for exactly one more than
        // before, not for a fixed number.
        size_t asked = ufp_.requests().size();
        http_sn* sn = nullptr;
        EXPECT_EQ(settled(&sn), c.want);
        auto reqs = ufp_.requests();
        ASSERT_EQ(reqs.size(), asked + 1);
        EXPECT_EQ(reqs.back().url, "http:/" + sn->compare_uri);
        // The resource's dictionary number, 3, is sent in network byte order.
        EXPECT_EQ(reqs.back().dict_id, htons(3));
        EXPECT_EQ(reqs.back().client_ip, sn->clnt_addr);
        EXPECT_EQ(reqs.back().server_ip, sn->dst_addr);
        EXPECT_EQ(ufp_front_live(), 0) << "the connection is given back once answered";
    }
}

TEST_F(FrontCategories, ASessionFreedWhileItsRequestIsOutHearsNothingMore) {
    ufp_.respond = [](const ufp_request&) { return std::string(); };  // the answer comes late
    refuse_categories(ufp_.port());
    http_sn* sn = nullptr;
    ASSERT_EQ(match({}, 0, &sn), PM_PENDING);
    // Waits until the server really has the request. Ending the session earlier would test a
    // request that was never sent.
    ASSERT_TRUE(loop_.run_until([&] { return !ufp_.requests().empty(); }));
    // Ends the mini session while the answer is outstanding. The pointer is cleared so that the
    // fixture does not end it again.
    proxy_gen(sn->msn);
    sn->msn = nullptr;
    EXPECT_EQ(ufp_front_live(), 0) << "the connection is withdrawn with the session";
    // The late answer names category 9, which is chosen and would give a decision if anything were
    // still listening.
    ufp_.push(ufptest::cat_reply(ufp_.requests().back().id, 16, std::string("\x02\x00", 2)));
    loop_.run_for(100);
    EXPECT_EQ(g_front_calls, 0);
}

TEST_F(FrontCategories, AServerThatCannotBeReachedGivesItsFailurePage) {
    uint16_t port = 0;
    // Listening for a moment yields a port number that is free; once the socket is closed, a
    // connection to it is refused. The port is in host order here, unlike the one from the fake
    // server.
    int ls = keldatest::listen_loopback(&port);
    ::close(ls);  // nobody listens there now
    // The protocol is recorded per port, so this one needs an entry besides the one that SetUp
    // made for the fake server.
    ASSERT_EQ(kelda_info_set(kelda_env_info(auto_sense_env()), "server", "127.0.0.1",
                             std::to_string(port).c_str(), "protocol", nullptr),
              0);
    // Converted because refuse_categories() expects network byte order.
    refuse_categories(htons(port));
    http_sn* sn = nullptr;
    ASSERT_EQ(match({}, 0, &sn), PM_PENDING);
    // Waits for the page and not for g_front_calls, since a failure does not resume the walk and
    // the count would stay at 0.
    EXPECT_TRUE(loop_.run_until([&] { return !sn->hdrs.empty(); }));
    EXPECT_EQ(g_front_calls, 0) << "the walk is not resumed";
    EXPECT_EQ(sn->log_reason, "Unable to connect to ufp1");
    ASSERT_FALSE(sn->hdrs.empty());
    EXPECT_NE(sn->hdrs[0].find("504"), std::string::npos);
    EXPECT_EQ(ufp_front_live(), 0);
}

}  // namespace

namespace {

// A resource callback that answers by the resource's name and counts its
// calls: "wait" is pending once, then matches.
std::vector<std::string> g_seen;
// The number of times "wait" has been asked. The test sets it to 0 to make the next call pending.
int g_waited = 0;

// Returns 1 for a match and 0 for a miss, the answers that the walk expects for a resource, or
// PM_PENDING to suspend it.
int scripted_cb(QxSet* element, QxSet*, int, int, mini_sn*) {
    std::string name = qxset_name(element);
    g_seen.push_back(name);
    // The old value decides: the first call sees 0 and is pending, and later calls see 1 or more
    // and match.
    if (name == "wait") return g_waited++ ? 1 : PM_PENDING;
    return name == "yes" ? 1 : 0;
}

TEST_F(RuleMatch, APendingWalkResumesAtTheRuleWhereItStopped) {
    add_rule(0x1, keep(obj("(no :type (uri))")));
    add_rule(0x1, keep(obj("(wait :type (uri))")));
    add_rule(0x1, keep(obj("(yes :type (uri))")));
    mini_sn msn;
    msn.table = &table_;
    // The session is made only for its request object. The walk itself runs on the local mini
    // session, with the scripted callback in place of the web matcher.
    msn.request = web_request_object(session({}));
    // The mini session's own reference to the request, dropped at the end of the test.
    QxSet_ref(msn.request);
    g_seen.clear();
    g_waited = 0;
    EXPECT_EQ(proxy_match_rulebase(0, &msn, scripted_cb, "http"), PM_PENDING);
    // The walk stops at the pending resource and does not try "yes", so a later rule cannot
    // overtake an open question.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"no", "wait"}));
    EXPECT_EQ(proxy_match_rulebase(0, &msn, scripted_cb, "http"), PM_ACCEPT);
    // On resuming, "wait" is asked again but "no" is not: the walk goes back to the rule where it
    // stopped and not to the first one.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"no", "wait", "wait"}));
    EXPECT_EQ(msn.chosen_number, 2);
    // A finished walk starts over.
    g_seen.clear();
    // The counter is not reset, so "wait" matches at once this time. Seeing "no" again shows that
    // the walk began at the first rule.
    EXPECT_EQ(proxy_match_rulebase(0, &msn, scripted_cb, "http"), PM_ACCEPT);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"no", "wait"}));
    QxSet_unref(msn.request);
}

}  // namespace
