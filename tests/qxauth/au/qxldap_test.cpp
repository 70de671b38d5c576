// Directory users against a private slapd: entries into user objects, groups
// and templates, account units by priority, retries and the waiting list,
// the cache, and passwords checked and changed.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/validate.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxauth/au/au.h"
#include "qxauth/au/qxldap.h"
#include "qxauth/au/qxldap_conf.h"
#include "lib/qxskey/qxskey.h"
#include "tests/ldap/ldap_fixture.h"
#include "tests/qxauth/au/au_fixture.h"
#include "tests/qxauth/au/radius_peer.h"

namespace {

using namespace ldaptest;

// Loads account units that point at a private slapd, asks for users, groups, counts and revocation
// lists, and runs an event loop until the callback has delivered the answer. QxldapTest calls the
// lookup functions directly, EngineLdapTest goes through whole sessions, and ScriptedUnitTest
// replaces the server by a peer that plays back prepared bytes. The loaded configuration is shared
// by the process, so each fixture unloads it at the end and tests that change it do so in between.
// An object handed to a callback has to outlive its query, as the answer is written into it.
std::string here() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

std::string crypt_of(const char* pw, const char* salt) {
    // crypt returns a buffer it uses again on the next call, so the text is copied at once. A
    // failure gives an empty string.
    const char* h = crypt(pw, salt);
    return h ? h : "";
}

const std::string kPeople = std::string("ou=people,") + kSuffix;
const std::string kStaff = std::string("ou=staff,") + kSuffix;
const std::string kGroups = std::string("ou=groups,") + kSuffix;

// Builds the DN without escaping, so the uid must not hold characters that are special in a DN.
std::string people(const std::string& uid) { return "uid=" + uid + "," + kPeople; }

std::string directory_data() {
    std::string d;
    // The two branches come first because a server takes an entry only when its parent exists.
    for (const auto& ou : {"staff", "groups"})
        d += std::string("dn: ou=") + ou + "," + kSuffix + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
    // The blank line that ends an LDIF entry comes from the last newline here, so "more" has to
    // end with a newline of its own.
    auto person = [&](const std::string& dn, const std::string& uid, const std::string& more) {
        d += "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: qx9person\nuid: " + uid + "\ncn: " + uid +
             "\nsn: " + uid + "\n" + more + "\n";
    };
    // alice carries nearly every attribute that is mapped, with second values for description and
    // days to show which attributes keep one value and which keep several.
    person(people("alice"), "alice",
           "userPassword: {CRYPT}" + crypt_of("alice1", "ab") +
               "\nqx9auth-method: IM9 Password\nqx9hour-range-from: 08:00\nqx9hour-range-to: 18:30\n"
               "qx9expiration-date: 20301231\nqx9day: MON\nqx9day: FRI\nqx9allowed-dst: web\nqx9allowed-dst: mail\n"
               "description: first\ndescription: second\nqx9Skey-seed: ke1234\nqx9Skey-number: 99\n"
               "qx9Skey-mdm: MD5\nqx9groupTemplate: FALSE\nqx9ISAKMP-DataEncMethod: 3DES\n"
               "qx9ISAKMP-EncMethod: DES\nqx9ISAKMP-EncMethod: 3DES\nqx9kv-auth-track: Log\n");
    // bob has a password and nothing else, so his hours, his scheme and his days show what
    // defaults and template fill in.
    person(people("bob"), "bob", "userPassword: bobpw\n");
    // "no value" is a text stored in the directory that counts as absent. The date with dashes
    // does not read as a date, and the TRUE flag lets carol take the template's groups too.
    person(people("carol"), "carol",
           "userPassword: carolpw\nqx9auth-method: no value\ndescription: no value\nqx9expiration-date: 2030-12-31\n"
           "qx9groupTemplate: TRUE\n");
    // The change date in 2000 makes dave's password expired. His entry has to keep its password,
    // which the engine test checks at its end.
    person(people("dave"), "dave", "userPassword: {CRYPT}" + crypt_of("dave1", "cd") +
                                      "\nqx9auth-method: Internal Password\nqx9pwdLastMod: 1-Jan-2000\n");
    person(people("odd"), "odd", "userPassword: oddpw\nqx9pwdLastMod: yesterday\nqx9auth-method: Internal Password\n");
    // No uid: a user without a name.
    d += "dn: cn=nameless," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: qx9person\ncn: nameless\nsn: n\n"
         "userPassword: x\n\n";
    // The same uid below another base: the better-priority base wins.
    person("uid=alice," + kStaff, "alice", "description: staff alice\nuserPassword: staffpw\n");
    // sam exists below staff alone, which makes him the probe for whether that base is searched.
    person("uid=sam," + kStaff, "sam", "description: only staff\n");
    // Users whose passwords the engine's tests change.
    person(people("hank"), "hank", "userPassword: {CRYPT}" + crypt_of("hank1", "gh") + "\nqx9auth-method: Internal Password\n");
    // erin, fred and gina start with the expired password "<name>1", and the engine tests change
    // it. The server lives for the whole suite, so each is used up by one test.
    for (const char* who : {"erin", "fred", "gina"})
        person(people(who), who, "userPassword: {CRYPT}" + crypt_of((std::string(who) + "1").c_str(), "ef") +
                                     "\nqx9auth-method: Internal Password\nqx9pwdLastMod: 1-Jan-2000\n");
    // FreeRADIUS knows "remote"; the directory names its scheme and server.
    person(people("remote"), "remote", "qx9auth-method: RADIUS\nqx9auth-server: rad\n");
    char key[17];
    // The directory stores the one-time password number 100. The next one the user owes is number
    // 99, which hashes to the stored one.
    skey_otp(key, "sky secret", "seed3", 100);
    person(people("sky"), "sky",
           std::string("qx9auth-method: S/Key\nqx9Skey-seed: seed3\nqx9Skey-number: 100\nqx9Skey-passwd: ") + key +
               "\nqx9auth-server: gw\n");
    // staff names its people through member, admins through uniqueMember; alice's list must show
    // both.
    d += "dn: cn=staff," + kGroups + "\nobjectClass: groupOfNames\ncn: staff\nmember: " + people("alice") +
         "\nmember: " + people("bob") + "\n\n";
    d += "dn: cn=admins," + kGroups + "\nobjectClass: groupOfUniqueNames\ncn: admins\nuniqueMember: " + people("alice") +
         "\n\n";
    // The only member is the template, not a person. Whoever has this group in his list got it
    // through the template.
    d += "dn: cn=tmplgroup," + kGroups + "\nobjectClass: groupOfNames\ncn: tmplgroup\nmember: cn=tmpl," + kPeople + "\n\n";
    // The template lists its users itself, so it is found by searching for the user's DN in
    // member.
    d += "dn: cn=tmpl," + kPeople +
         "\nobjectClass: qx9template\ncn: tmpl\nmember: " + people("bob") + "\nmember: " + people("carol") +
         "\nqx9auth-method: S/Key\nqx9day: SAT\ndescription: from template\n\n";
    return d;
}

// A private slapd with our schema and the entries above (an empty answer
// when it runs, else why not). anon_dn lets a DN bind with no password.
std::string start_directory(Slapd** server, bool anon_dn) {
    *server = new Slapd;
    (*server)->extra_schema = read_file(here() + "/qx9_schema.ldif");
    (*server)->extra_data = directory_data();
    // The option has to be set before start, which launches the server with it. It lets a DN with
    // an empty password bind with success, which one test below needs.
    if (anon_dn) (*server)->allows = {"bind_anon_dn"};
    // With an empty result the suite runs; any other text becomes the reason for skipping its
    // tests.
    return (*server)->start(true);
}
// Sets the pointer to null as well, so that a later test for a running server does not see a
// deleted one.
void stop_directory(Slapd** server) {
    delete *server;
    *server = nullptr;
}

// Receives one answer and owns the user in it. done is kept apart from user because null is a
// proper answer, meaning nobody was found.
struct Got {
    bool done = false;
    QxSet* user = nullptr;
    ~Got() { qxset_free(user); }
    static void cb(QxSet* u, void* d) {
        auto* g = static_cast<Got*>(d);
        g->done = true;
        g->user = u;
    }
};

class QxldapTest : public ::testing::Test {
protected:
    // One server serves the whole suite, so what a test writes to the directory is there for the
    // tests after it.
    static void SetUpTestSuite() { reason_ = start_directory(&server_, true); }
    static void TearDownTestSuite() { stop_directory(&server_); }
    void SetUp() override {
        if (!reason_.empty()) GTEST_SKIP() << reason_;
    }
    void TearDown() override {
        // A test that ends early may leave the server paused, and the next test would then wait in
        // vain.
        if (server_) server_->resume();
        // The units go first and the loop runs for a moment afterwards, so that callbacks still
        // due come now and not in the next test.
        qxldap_unload();
        run_for(5);
    }

    // One unit on the server (more text inside its set), with the limits.
    static std::string unit(const std::string& name, const std::string& host, const std::string& bases,
                            const std::string& more = "") {
        // The text starts with " : " so that several units can simply be put one after the other
        // in a list.
        return " : (" + name + " :host (\"" + host + "\") :bind_dn (\"" + kAdmin + "\") :bind_password (" +
               kPassword + ") :group_base (\"" + kGroups + "\") :base_dns (" + bases + ")" + more + ")";
    }
    static std::string base(const std::string& dn, int priority) {
        // The smaller number is the better priority, as the test with several units shows.
        return " : (\"" + dn + "\" :priority (" + std::to_string(priority) + "))";
    }
    void load(const std::string& units, const std::string& limits = "", const std::string& groups = "") {
        const std::string text = "(conf :units (" + units + ") :limits (limits" + limits + ") :groups (" + groups + "))";
        QxSet* conf = qxset_read_text(text.c_str());
        // A fatal check in a helper leaves the helper only; the test that called it goes on.
        ASSERT_NE(conf, nullptr) << text;
        ASSERT_EQ(qxldap_load(conf), 0);
        // The set is freed straight after loading, so the tests rely on the units not needing it
        // any longer.
        qxset_free(conf);
    }
    void load_one(const std::string& more = "", const std::string& limits = "") {
        load(unit("au1", server_->host(), base(kPeople, 1), more), limits);
    }

    // The user object (a copy the caller frees) or null.
    static QxSet* fetch(const std::string& name, int* rc = nullptr) {
        Got g;
        const int r = qxldap_get_user(name.c_str(), Got::cb, &g);
        if (rc) *rc = r;
        // The callback may come long after the call returned, so the loop is run here until it
        // has.
        EXPECT_TRUE(run_until([&] { return g.done; }, 10000)) << name;
        QxSet* u = g.user;
        // The caller owns the user from here on. Without this line the destructor of Got would
        // free it on return.
        g.user = nullptr;
        return u;
    }
    static std::string text_of(const QxSet* set) {
        const char* t = set ? qxset_to_text(nullptr, 0, set) : nullptr;
        return t ? t : "(null)";
    }
    static std::string str(const QxSet* u, const char* attr) {
        const char* v = qxobj_get_str(u, attr);
        return v ? v : "<none>";
    }
    static std::string names(const QxSet* u, const char* attr) {
        std::string out;
        QxSet* list = qxobj_find_or_add(const_cast<QxSet*>(u), attr, 0);
        const int n = qxobj_count_members(list);
        // The names are joined in the order of the set and not sorted, so the expected lists fix
        // the order as well.
        for (int i = 0; i < n; ++i) out += (out.empty() ? "" : ",") + std::string(qxset_name(qxobj_member_at(list, i)));
        return out.empty() ? "<none>" : out;
    }

    static Slapd* server_;
    static std::string reason_;
};

Slapd* QxldapTest::server_ = nullptr;
std::string QxldapTest::reason_;

TEST_F(QxldapTest, EntriesBecomeUserObjects) {
    // The unit's default scheme is set on purpose although it must lose here: bob gets S/Key from
    // the template, which comes before the unit's default.
    load(unit("au1", server_->host(), base(kPeople, 1),
              " :default_auth (RADIUS :server (rad1))"));
    // The day masks add up from Monday as 1: alice's MON and FRI give 1+16 = 17, the template's
    // SAT gives 32. An expiration date that does not read turns into a day in 1971, long past, so
    // the account counts as expired.
    struct Case {
        const char* what;
        std::string name;
        const char* attr;
        std::string want;
    } cases[] = {
        {"name from uid", "alice", "name", "alice"},
        {"DN kept", "alice", "_dn", people("alice")},
        {"account unit", "alice", "_au", "au1"},
        {"IM9 Password stored as internal", "alice", "auth_method", "Internal Password"},
        {"hour range", "alice", "fromhour", "08:00"},
        {"hour range end", "alice", "tohour", "18:30"},
        {"expiration as a date", "alice", "expiration_date", "31-Dec-2030"},
        {"days as a mask", "alice", "days", "17"},
        {"several values of a single attribute: the first", "alice", "comments", "first"},
        {"S/Key members", "alice", "SKEY_seed", "ke1234"},
        {"S/Key hash", "alice", "SKEY_method", "MD5"},
        {"type from the object classes", "alice", "type", "user"},
        {"class default", "alice", "class", "SDBM"},
        {"stored password", "alice", "internal_password", "{CRYPT}" + crypt_of("alice1", "ab")},
        {"defaults: from hour", "bob", "fromhour", "00:00"},
        {"defaults: to hour", "bob", "tohour", "23:59"},
        {"defaults: S/Key hash", "bob", "SKEY_method", "MD4"},
        {"template fills a missing member", "bob", "comments", "from template"},
        {"template's scheme before the unit's", "bob", "auth_method", "S/Key"},
        {"template's days", "bob", "days", "32"},
        {"no value deletes, template fills", "carol", "comments", "from template"},
        {"bad expiration date", "carol", "expiration_date", "01-Jan-1971"},
        {"by DN", people("dave"), "name", "dave"},
        {"no uid: missing its name, no user", "cn=nameless," + kPeople, "name", "<none>"},
        {"second base not searched", "sam", "name", "<none>"},
    };
    for (const auto& c : cases) {
        QxSet* u = fetch(c.name);
        if (c.want == "<none>" && !u) continue;
        ASSERT_NE(u, nullptr) << c.what;
        EXPECT_EQ(str(u, c.attr), c.want) << c.what << ": " << text_of(u);
        qxset_free(u);
    }
}

TEST_F(QxldapTest, ListsGroupsAndUnitScheme) {
    // The group table lists bob under another spelling of his DN.
    load(unit("au1", server_->host(), base(kPeople, 1), " :default_auth (RADIUS :server (rad1))"), "",
         " : (\"cn=ext,o=elsewhere\" : (\"UID=bob, OU=people, DC=example, DC=com\"))");
    struct Case {
        const char* what;
        const char* name;
        const char* attr;
        const char* want;
    } cases[] = {
        {"several values", "alice", "destinations", "web,mail"},
        {"default list", "bob", "destinations", "Any"},
        {"groups from member and uniqueMember", "alice", "groups",
         "cn=staff,ou=groups,dc=example,dc=com,cn=admins,ou=groups,dc=example,dc=com"},
        {"template groups not taken by default; the group table's", "bob", "groups",
         "cn=staff,ou=groups,dc=example,dc=com,cn=ext,o=elsewhere"},
        {"template groups with _GroupsFromTemplate", "carol", "groups", "cn=tmplgroup,ou=groups,dc=example,dc=com"},
    };
    // bob and carol share a template but differ in the result: his groups leave out tmplgroup, and
    // hers hold it because of her groupTemplate flag.
    for (const auto& c : cases) {
        QxSet* u = fetch(c.name);
        ASSERT_NE(u, nullptr) << c.what;
        EXPECT_EQ(names(u, c.attr), c.want) << c.what << ": " << text_of(u);
        qxset_free(u);
    }
    // Neither a scheme of its own nor a template's: the unit's, with its server.
    QxSet* u = fetch("dave");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u, "auth_method"), "Internal Password");
    qxset_free(u);
}

TEST_F(QxldapTest, UnitDefaultSchemeAndServer) {
    // The search base is staff this time. sam has neither a scheme nor a template there, so the
    // unit's default is what remains.
    load(unit("au1", server_->host(), base(kStaff, 1), " :default_auth (RADIUS :server (rad1))"));
    QxSet* u = fetch("sam");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u, "auth_method"), "RADIUS");
    EXPECT_EQ(str(u, "radius_server"), "rad1");
    qxset_free(u);
}

TEST_F(QxldapTest, AFilterOfTheCallersOwn) {
    load_one();
    // A filter without its outer brackets, or with one missing, finds nobody, although uid=dave
    // names a user who exists. The callback comes in these cases too, with null.
    struct Case {
        const char* filter;
        const char* want;
    } cases[] = {
        {"(uid=dave)", "dave"},
        {"(|(uid=nobody)(sn=bob))", "bob"},
        {"uid=dave", nullptr},
        {"(uid=dave", nullptr},
    };
    for (const auto& c : cases) {
        Got g;
        qxldap_get_user_by_filter(c.filter, Got::cb, &g);
        ASSERT_TRUE(run_until([&] { return g.done; }, 10000)) << c.filter;
        if (c.want) {
            EXPECT_EQ(str(g.user, "name"), c.want) << c.filter;
        } else {
            EXPECT_EQ(g.user, nullptr) << c.filter;
        }
    }
}

TEST_F(QxldapTest, NamesThatWouldChangeTheFilterReachNobodyElse) {
    load_one();
    // Pasted in as it stands, "x)(uid=*" would close the uid term and add one that matches
    // everybody. The last name is written as two literals because c and e are hex digits and would
    // otherwise be read as part of the \x escape.
    for (const char* name : {"*", "x)(uid=*", "a*", "alice)(uid=bob", "(uid=bob)", "(|(uid=bob))", "\\2a", "ali\nce",
                             "ali\x01" "ce"}) {
        QxSet* u = fetch(name);
        EXPECT_EQ(u, nullptr) << name << ": " << text_of(u);
        qxset_free(u);
    }
}

TEST_F(QxldapTest, UnitsByPriorityAndAUnitDown) {
    // Nothing listens on this port, so a connection there fails.
    const uint16_t dead = free_port();
    // All bases in play hold an alice, so her description tells which entry was taken. With people
    // at 5 and staff at 2 the staff entry wins, since 2 is better than 5. The order also holds
    // between units, not just between the bases of one.
    struct Case {
        const char* what;
        std::string units;
        const char* want;  // the description of the alice found
    } cases[] = {
        {"people first", unit("au1", server_->host(), base(kPeople, 1) + base(kStaff, 2)), "first"},
        {"staff first", unit("au1", server_->host(), base(kPeople, 5) + base(kStaff, 2)), "staff alice"},
        {"two units", unit("au1", server_->host(), base(kPeople, 3)) + unit("au2", server_->host(), base(kStaff, 1)),
         "staff alice"},
        {"better unit down", unit("au1", server_->host(), base(kPeople, 3)) +
                                  unit("down", "127.0.0.1:" + std::to_string(dead), base(kStaff, 1)),
         "first"},
    };
    for (const auto& c : cases) {
        load(c.units);
        QxSet* u = fetch("alice");
        ASSERT_NE(u, nullptr) << c.what;
        EXPECT_EQ(str(u, "comments"), c.want) << c.what;
        qxset_free(u);
        // Unloaded in each round, so that the next set of units starts from nothing.
        qxldap_unload();
    }
    // Nothing but a unit that is down: null after the retries.
    load(unit("down", "127.0.0.1:" + std::to_string(dead), base(kPeople, 1)));
    // The callback still comes when no unit can be reached; fetch would report a failure if it did
    // not.
    EXPECT_EQ(fetch("alice"), nullptr);
}

TEST_F(QxldapTest, AServerBackInTimeAnswersTheRetry) {
    // Two retries of one second each leave room for the server to come back after the first
    // attempt has timed out.
    load_one("", " :retries (2) :timeout (1)");
    server_->pause();
    Got g;
    ASSERT_EQ(qxldap_get_user("bob", Got::cb, &g), 1);
    // 1300 ms is past the first time-out. That no answer has come by then shows the time-out led
    // to another attempt and not to a final null.
    run_for(1300);
    EXPECT_FALSE(g.done);
    server_->resume();
    ASSERT_TRUE(run_until([&] { return g.done; }, 10000));
    ASSERT_NE(g.user, nullptr);
    EXPECT_EQ(str(g.user, "name"), "bob");
}

TEST_F(QxldapTest, LimitPutsQueriesOnTheWaitingList) {
    load_one("", " :max_queries (1)");
    Got a, b;
    // With room for one running query the first call returns 1, for started, and the second 1001,
    // for put on the waiting list.
    EXPECT_EQ(qxldap_get_user("alice", Got::cb, &a), 1);
    EXPECT_EQ(qxldap_get_user("bob", Got::cb, &b), 1001);
    // Both have to finish: the end of the first query makes room for the waiting one without
    // another call from outside.
    ASSERT_TRUE(run_until([&] { return a.done && b.done; }, 10000));
    ASSERT_NE(a.user, nullptr);
    ASSERT_NE(b.user, nullptr);
    EXPECT_EQ(str(b.user, "name"), "bob");
}

TEST_F(QxldapTest, WaitingQueriesOlderThanThreeTimeoutsAreDropped) {
    // The first query's four attempts time out after a second each, so the
    // second has waited more than three time-outs when its turn comes.
    load_one("", " :max_queries (1) :timeout (1) :retries (3)");
    server_->pause();
    Got a, b;
    bool b_before_a = false, b_with_a = false;
    EXPECT_EQ(qxldap_get_user("alice", Got::cb, &a), 1);
    EXPECT_EQ(qxldap_get_user("bob", Got::cb, &b), 1001);
    // The condition is evaluated on every turn of the loop and so doubles as a recorder. It ends
    // at the first turn that finds a done, and b_with_a then holds whether b was done by that same
    // turn.
    ASSERT_TRUE(run_until([&] {
        if (b.done && !a.done) b_before_a = true;
        if (a.done) b_with_a = b.done;
        return a.done;
    }, 15000));
    server_->resume();
    EXPECT_FALSE(b_before_a);
    // All attempts of the first query met a paused server, so its answer is null as well.
    EXPECT_EQ(a.user, nullptr);
    // Dropped with a null answer at once, not sent after all.
    EXPECT_TRUE(b_with_a);
    EXPECT_EQ(b.user, nullptr);
}

TEST_F(QxldapTest, UnloadingWhileAFetchRunsEndsItOnce) {
    // At each moment of the fetch (connecting, binding, searching, groups),
    // the callback comes once and nothing touches the units that are gone.
    for (int ms : {0, 1, 2, 4, 8, 16, 32}) {
        load_one();
        int calls = 0;
        // The callback frees the user each time it is called, so a second call is counted without
        // leaking the first answer.
        struct Count {
            static void cb(QxSet* u, void* d) {
                ++*static_cast<int*>(d);
                qxset_free(u);
            }
        };
        qxldap_get_user("alice", Count::cb, &calls);
        // With 0 the unload follows the call directly, before the loop has run at all.
        if (ms) run_for(ms);
        qxldap_unload();
        EXPECT_TRUE(run_until([&] { return calls > 0; }, 5000)) << ms;
        // The loop goes on a little after the first callback, so that a second one would have the
        // time to show.
        run_for(50);
        EXPECT_EQ(calls, 1) << ms;
    }
}

TEST_F(QxldapTest, CacheOnAndOff) {
    for (int cache : {0, 10}) {
        // A size of 0 turns the cache off; 10 entries and a lifetime of 600 are ample for one
        // user.
        load_one("", " :cache_size (" + std::to_string(cache) + ") :cache_lifetime (600)");
        QxSet* first = fetch("bob");
        ASSERT_NE(first, nullptr);
        qxset_free(first);
        // With the server stopped only the cache can answer.
        server_->pause();
        int rc = 0;
        Got g;
        rc = qxldap_get_user("bob", Got::cb, &g);
        // A cached answer is announced with 1 like a query that was sent, so the return value does
        // not tell the two apart.
        EXPECT_EQ(rc, 1);
        // The result of the wait is ignored on purpose: without a cache, running out of time is
        // the expected outcome.
        run_until([&] { return g.done; }, 600);
        server_->resume();
        if (cache) {
            ASSERT_TRUE(g.done);
            EXPECT_NE(g.user, nullptr);
        } else {
            EXPECT_FALSE(g.done) << "answered without the server";
        }
        // Without a cache the query is still under way here. Unloading ends it while g exists, so
        // its callback does not write to an object that is gone.
        qxldap_unload();
        run_for(5);
    }
}

// Groups by DN, all groups below a base and the count of users, against
// the directory's own entries.
TEST_F(QxldapTest, GroupsAndUserCounts) {
    // Cuts the value out of the first part of a DN: for "cn=staff,ou=groups" the equals sign is at
    // 2 and the comma at 8, so 5 characters from 3 on give "staff".
    auto rdn = [](const std::string& dn) {
        const size_t eq = dn.find('=');
        return dn.substr(eq + 1, dn.find(',') - eq - 1);
    };
    // A group set mixes its members, which are values without a name, with named attributes such
    // as type. The named ones are passed over.
    auto members = [&](const QxSet* g) {
        std::string out;
        for (int i = 0; i < qxset_member_count(g); ++i) {
            const char* n = qxobj_name_at(g, i);
            if (n && *n) continue;
            out += (out.empty() ? "" : ",") + rdn(qxset_name(qxobj_member_at(g, i)));
        }
        return rdn(qxset_name(g)) + "(" + out + ")";
    };
    // Turns the three shapes of answer into one line of text: a count, a list of groups, or a
    // single group with its type. The list is sorted because a directory promises no order of its
    // entries.
    auto describe = [&](const QxSet* a) -> std::string {
        if (!a) return "null";
        const std::string name = qxset_name(a);
        if (name == "count") return "count " + std::to_string(qxobj_get_int_default(a, "members", -1));
        if (name != "groups") return members(a) + " " + str(a, "type");
        std::set<std::string> sorted;
        for (int i = 0; i < qxset_member_count(a); ++i) sorted.insert(members(qxobj_member_at(a, i)));
        std::string out = "groups:";
        for (const auto& g : sorted) out += " " + g;
        return out;
    };
    // The number of persons below the people base, as ldapsearch counts them.
    const std::string listed = server_->ldapsearch(kPeople, "-s sub '(objectclass=qx9person)' 1.1");
    size_t persons = 0;
    for (size_t at = listed.find("dn: "); at != std::string::npos; at = listed.find("dn: ", at + 1)) ++persons;
    // Guards the comparison: a search that failed would otherwise set the expected count to 0.
    ASSERT_GT(persons, 2u) << listed;
    const std::string whole = unit("au1", server_->host(), base(kSuffix, 1));
    const std::string down = unit("au0", "127.0.0.1:1", base(kSuffix, 1));
    using Fn = int (*)(const char*, qxdb_fetch_cb, void*);
    struct Case {
        const char* what;
        Fn fn;
        std::string text;
        std::string units;
        std::string answer;
    } cases[] = {
        {"a group of names", qxldap_get_group, "cn=staff," + kGroups, whole, "staff(alice,bob) usrgroup"},
        {"a group of unique names", qxldap_get_group, "cn=admins," + kGroups, whole, "admins(alice) usrgroup"},
        {"a person is no group", qxldap_get_group, people("bob"), whole, "null"},
        {"no such entry", qxldap_get_group, "cn=none," + kGroups, whole, "null"},
        {"a star in the DN is no wildcard", qxldap_get_group, "cn=*," + kGroups, whole, "null"},
        {"control characters refused", qxldap_get_group, "cn=staff\n," + kGroups, whole, "null"},
        {"under no unit's base", qxldap_get_group, "cn=staff,o=other", whole, "null"},
        {"the better unit down, the next answers", qxldap_get_group, "cn=staff," + kGroups,
         down + unit("au1", server_->host(), base(kSuffix, 2)), "staff(alice,bob) usrgroup"},
        {"only the unit down", qxldap_get_group, "cn=staff," + kGroups, down, "null"},
        {"Active Directory looks for its own class", qxldap_get_group, "cn=staff," + kGroups,
         unit("au1", server_->host(), base(kSuffix, 1), " :ad (1)"), "null"},
        {"all groups below a base", qxldap_get_groups, kGroups, whole,
         "groups: admins(alice) staff(alice,bob) tmplgroup(tmpl)"},
        {"a base without groups", qxldap_get_groups, kStaff, whole, "groups:"},
        {"groups under no unit's base", qxldap_get_groups, "o=other", whole, "null"},
        {"persons below the staff base", qxldap_count_users, kStaff, whole, "count 2"},
        {"persons below the people base", qxldap_count_users, kPeople, whole, "count " + std::to_string(persons)},
        {"a base that is not there", qxldap_count_users, std::string("ou=none,") + kSuffix, whole, "null"},
    };
    for (const auto& c : cases) {
        // One retry keeps the rows with a dead unit short.
        load(c.units, " :retries (1)");
        Got g;
        // The call returns 1 even for texts that will be refused, such as the DN with a control
        // character. The refusal comes as a null answer.
        EXPECT_EQ(c.fn(c.text.c_str(), Got::cb, &g), 1) << c.what;
        // The callback must not run inside the call. A caller may still be setting up what the
        // callback needs when the call returns.
        EXPECT_FALSE(g.done) << c.what << ": answered inside the call";
        ASSERT_TRUE(run_until([&] { return g.done; }, 15000)) << c.what;
        EXPECT_EQ(describe(g.user), c.answer) << c.what;
        qxldap_unload();
    }
}

// A CA of openssl's in its own folder: leaves it signs, revocations, and
// CRLs from "openssl ca -gencrl" stored on directory entries as
// "certificateRevocationList;binary", signed with SHA-1 (the certificate
// library checks MD5 and SHA-1 signatures). why holds the first failure.
class TestCa {
public:
    TestCa(const Slapd& server, const std::string& name, const std::string& subject) : server_(server) {
        d_ = server.dir() + "/" + name;
        ::mkdir(d_.c_str(), 0700);
        // The least that "openssl ca" works with: an index of issued certificates, the number of
        // the next CRL, the CA's key pair and the default lifetime of a list.
        write_file(d_ + "/ca.cnf", "[ ca ]\ndefault_ca = c\n[ c ]\ndatabase = " + d_ + "/index.txt\ncrlnumber = " +
                                       d_ + "/crlnumber\ncertificate = " + d_ + "/ca.pem\nprivate_key = " + d_ +
                                       "/ca.key\ndefault_md = sha1\ndefault_crl_days = 30\n");
        write_file(d_ + "/index.txt", "");
        // Taken as the number of the first CRL; openssl counts it up with each list it makes.
        write_file(d_ + "/crlnumber", "01\n");
        write_file(d_ + "/leaf.ext", "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n");
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '" + subject + "' -keyout " + d_ + "/ca.key -out " +
           d_ + "/ca.pem");
        // One key and one request serve for every leaf; the leaves differ by serial number and
        // file name.
        sh("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=leaf' -keyout " + d_ + "/leaf.key -out " + d_ +
           "/leaf.csr");
    }
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    std::string path(const std::string& file) const { return d_ + "/" + file; }

    // A leaf "<name>.pem" with the serial.
    void leaf(const std::string& name, int serial) {
        sh("openssl x509 -req -in " + d_ + "/leaf.csr -CA " + d_ + "/ca.pem -CAkey " + d_ + "/ca.key -set_serial " +
           std::to_string(serial) + " -days 2 -extfile " + d_ + "/leaf.ext -out " + d_ + "/" + name + ".pem");
    }
    // This changes the index alone. A list made earlier does not know the revocation, so make_crl
    // has to come afterwards.
    void revoke(const std::string& name) {
        sh("openssl ca -batch -config " + d_ + "/ca.cnf -revoke " + d_ + "/" + name + ".pem");
    }
    // crl.pem and crl.der; the DER bytes.
    std::string make_crl(const std::string& options = "") {
        // The options go to openssl as they are; the tests use them to date a list into the past.
        sh("openssl ca -batch -config " + d_ + "/ca.cnf -gencrl " + options + " -out " + d_ + "/crl.pem");
        sh("openssl crl -in " + d_ + "/crl.pem -outform DER -out " + d_ + "/crl.der");
        return read_file(d_ + "/crl.der");
    }
    // Entries at the DNs holding crl.der.
    void publish(const std::vector<std::string>& dns) {
        std::string ldif;
        for (const auto& dn : dns) {
            // Takes the value of the first part: "cn=ca1,ou=people" has its comma at 6, so 3
            // characters from 3 on give "ca1". The DN therefore has to start with "cn=".
            const std::string cn = dn.substr(3, dn.find(',') - 3);
            // The ":<" form makes ldapmodify read the value from the file, so the binary list
            // needs no encoding here.
            ldif += "dn: " + dn + "\nchangetype: add\nobjectClass: cRLDistributionPoint\ncn: " + cn +
                    "\ncertificateRevocationList;binary:< file://" + d_ + "/crl.der\n\n";
        }
        write_file(d_ + "/add.ldif", ldif);
        sh("ldapmodify -x -H " + server_.url() + " -D " + kAdmin + " -w " + kPassword + " -f " + d_ + "/add.ldif");
    }
    // The DER of a PEM certificate of the folder.
    std::string der(const std::string& name) {
        sh("openssl x509 -in " + d_ + "/" + name + ".pem -outform DER -out " + d_ + "/" + name + ".der");
        return read_file(d_ + "/" + name + ".der");
    }

private:
    void sh(const std::string& cmd) {
        // After a failure the remaining commands do nothing. Callers can run a whole series and
        // ask ok() once, and why() still names the command that failed first.
        if (!ok()) return;
        const std::string log = d_ + "/log";
        // The log is overwritten by each command, so its text is picked up right after the one
        // that failed.
        if (run_cmd("timeout 30 " + cmd + " >" + log + " 2>&1") != 0) why_ = cmd + ": " + read_file(log);
    }
    // A reference and no copy: the server has to live longer than the CA.
    const Slapd& server_;
    std::string d_;
    std::string why_;
};

// One CA's CRL on entries at the DNs; the DER bytes, or "" with the reason.
std::string add_crl_entries(const Slapd& server, const std::vector<std::string>& dns, std::string* why) {
    TestCa ca(server, "ca", "/CN=Test CA");
    const std::string der = ca.make_crl();
    ca.publish(dns);
    *why = ca.why();
    // The folder and its files stay when the CA object goes, since it has no destructor that
    // removes them.
    return ca.ok() ? der : "";
}

std::string unreversed_hex(const std::string& hex) {
    std::string out;
    // The value arrives as hex with its bytes in reverse, so pairs are read from the end: "0201"
    // gives 01, then 02. The loop stops below 2, so an odd first digit is passed over and the
    // index does not run below zero.
    for (size_t i = hex.size(); i >= 2; i -= 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i - 2, 2), nullptr, 16)));
    return out;
}

// Collects what a list search delivers. lasts keeps the final-answer flag of each callback in
// order, and answer_with is what the callback returns: 1 asks for the answers of further units, 0
// stops them.
struct CrlLog {
    std::vector<std::string> values;  // the attribute's values, as bytes again
    std::vector<int> lasts;
    int answer_with = 1;
    static int cb(void* data, QxSet* answer, int last) {
        auto* l = static_cast<CrlLog*>(data);
        l->lasts.push_back(last);
        QxSet* values = answer ? answer->find_member(QxAtom("certificateRevocationList")) : nullptr;
        for (int i = 0; i < qxset_member_count(values); ++i)
            l->values.push_back(unreversed_hex(qxset_name(qxobj_member_at(values, i))));
        return l->answer_with;
    }
};

TEST_F(QxldapTest, CrlSearchInUnitsWhoseBaseHoldsTheDn) {
    std::string why;
    // The same list is stored at one DN below people and one below staff, so the unit picked by
    // name can be asked for another entry than the first search.
    const std::string a = "cn=ca1," + kPeople, b = "cn=ca1," + kStaff;
    const std::string der = add_crl_entries(*server_, {a, b}, &why);
    ASSERT_FALSE(der.empty()) << why;
    const char* attrs[] = {"certificateRevocationList;binary", nullptr};
    // Four units, of which two qualify: "elsewhere" has a base that does not hold the DN, and
    // "nocrl" has no :crls setting. The flags expected below are therefore 0 for the first answer
    // and 1 for the last.
    load(unit("au1", server_->host(), base(kSuffix, 1), " :crls (1)") +
         unit("au2", server_->host(), base(kSuffix, 2), " :crls (1)") +
         unit("elsewhere", server_->host(), base("o=other", 1), " :crls (1)") +
         unit("nocrl", server_->host(), base(kSuffix, 1)));
    struct Case {
        const char* what;
        int answer_with;
        std::vector<int> lasts;
    } cases[] = {
        {"both units searched", 1, {0, 1}},
        {"a callback answering 0 stops the rest", 0, {0}},
    };
    for (const auto& c : cases) {
        CrlLog log;
        log.answer_with = c.answer_with;
        ASSERT_EQ(qxldap_fetch_crl(a.c_str(), attrs, nullptr, CrlLog::cb, &log), 0) << c.what;
        // Waits for the expected number of answers; the 100 ms after it give a surplus one the
        // time to arrive and spoil the comparison.
        run_until([&] { return log.lasts.size() == c.lasts.size(); }, 10000);
        run_for(100);
        EXPECT_EQ(log.lasts, c.lasts) << c.what;
        ASSERT_FALSE(log.values.empty()) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch does not print the binary lists.
        for (const auto& v : log.values) EXPECT_TRUE(v == der) << c.what;
    }
    // Named units only; a DN under no unit's base finds nothing to search.
    CrlLog named;
    const char* units[] = {"au2", nullptr};
    ASSERT_EQ(qxldap_fetch_crl(b.c_str(), attrs, units, CrlLog::cb, &named), 0);
    ASSERT_TRUE(run_until([&] { return !named.lasts.empty(); }, 10000));
    // With a single unit to ask, the first answer is already marked as the last.
    EXPECT_EQ(named.lasts, std::vector<int>{1});
    EXPECT_EQ(named.values.size(), 1u);
    CrlLog none;
    // -1 says that no search was started, so there is no callback to wait for.
    EXPECT_EQ(qxldap_fetch_crl("cn=x,o=nowhere", attrs, nullptr, CrlLog::cb, &none), -1);
}

// The revocation-list cache fetches a CA's list from the directory by the
// CA's DN; its verdict on a leaf is set beside openssl verify -crl_check on
// the same files. The CAs' subjects are encoded CN first: a DN's text lists
// the RDNs in encoded order, and the cache searches at that text.
TEST_F(QxldapTest, CrlCacheOverLdapAgreesWithOpenssl) {
    struct Ca {
        const char* name;
        const char* subject;
        const char* crl_options;  // null: no list in the directory
        std::unique_ptr<TestCa> pki;
    } cas[] = {
        {"revoking", "/CN=Revoking CA/DC=example/DC=com", "", nullptr},
        {"stale", "/CN=Stale CA/DC=example/DC=com", "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z",
         nullptr},
        {"bare", "/CN=Bare CA/DC=example/DC=com", nullptr, nullptr},
    };
    for (auto& ca : cas) {
        ca.pki = std::make_unique<TestCa>(*server_, ca.name, ca.subject);
        // Each CA signs two leaves, serial 16 to be revoked and serial 17 to be kept, and the
        // revocation is entered before the list is made.
        ca.pki->leaf("revoked", 16);
        ca.pki->leaf("kept", 17);
        ca.pki->revoke("revoked");
        // An empty option string still makes and publishes a list with the default dates; null
        // leaves the directory without one.
        if (ca.crl_options) {
            ca.pki->make_crl(ca.crl_options);
            const std::string subject = ca.subject;
            // Turns the subject into the DN the cache will search for: in "/CN=Revoking
            // CA/DC=example/DC=com" the second slash is at 15, so 11 characters from 4 on give
            // "Revoking CA". The suffix supplies the two dc parts.
            ca.pki->publish({"cn=" + subject.substr(4, subject.find('/', 1) - 4) + "," + kSuffix});
        }
        ASSERT_TRUE(ca.pki->ok()) << ca.pki->why();
    }
    auto cert_of = [](const std::string& der) {
        return new qxCert(reinterpret_cast<const uint8_t*>(der.data()), static_cast<int32_t>(der.size()));
    };
    // 0 is good and -991 revoked. Any other result is put under "no list", which covers a missing
    // list and an expired one alike.
    auto verdict = [](int result) -> std::string {
        return result == 0 ? "good" : result == -991 ? "revoked" : "no list";
    };
    // Ours: the cache's answer on the chain leaf, CA.
    auto ours = [&](Ca& ca, const char* leaf) {
        // Emptied before each verdict, so that the list has to come from the directory and not
        // from the row before.
        qxCRLCache_clear();
        qxCertList chain;
        // The leaf comes first and its issuer second; the 0 passed below as the index points at
        // the leaf.
        chain.add(cert_of(ca.pki->der(leaf)));
        chain.add(cert_of(ca.pki->der("ca")));
        QxSet* ca_set = qxset_new(ca.name);
        struct Done {
            int calls = 0;
            // Starts at 1, which reads as "no list", so a callback that stays away cannot look
            // like a good certificate.
            int result = 1;
            static void cb(int result, int, int, int64_t, void* arg) {
                auto* d = static_cast<Done*>(arg);
                d->calls++;
                d->result = result;
            }
        } d;
        int index = 0;
        int64_t next = 0;
        // -1 means the answer is still to come through the callback; any other value is the answer
        // itself. The chain, d, index and next are all local to this lambda, so it has to wait
        // here until the callback has been.
        int rc = qxValidateRevocation(ca_set, &chain, 0, &index, &next, qxCertGrace(900, 900), Done::cb, &d, 5000);
        if (rc == -1) {
            EXPECT_TRUE(run_until([&] { return d.calls > 0; }, 10000)) << ca.name << " " << leaf;
            rc = d.result;
        }
        qxset_free(ca_set);
        return verdict(rc);
    };
    auto openssl = [&](Ca& ca, const char* leaf) {
        const std::string out = ca.pki->path("verify.out");
        // For the CA without a list none is passed, and openssl then fails for want of one.
        const std::string crl = ca.crl_options ? " -CRLfile " + ca.pki->path("crl.pem") : "";
        const int rc = run_cmd("timeout 30 openssl verify -crl_check -CAfile " + ca.pki->path("ca.pem") + crl + " " +
                               ca.pki->path(std::string(leaf) + ".pem") + " >" + out + " 2>&1");
        if (rc == 0) return std::string("good");
        // The first error decides: an expired list is reported before the
        // revocation it holds.
        const std::string text = read_file(out);
        const size_t error = text.find("error ");
        // Error 23 is openssl's number for a revoked certificate. The space after it belongs to
        // the nine characters compared, so a longer number starting with 23 does not match.
        const bool revoked = error != std::string::npos && text.compare(error, 9, "error 23 ") == 0;
        return std::string(revoked ? "revoked" : "no list");
    };
    const std::string units = unit("au1", server_->host(), base(kSuffix, 1), " :crls (1)");
    struct Row {
        const char* what;
        int ca;
        const char* leaf;
        const char* verdict;
    } rows[] = {
        {"revoked by the list", 0, "revoked", "revoked"},
        {"not on the list", 0, "kept", "good"},
        {"the list has expired", 1, "kept", "no list"},
        {"expired list of a revoked leaf", 1, "revoked", "no list"},
        {"no list in the directory", 2, "kept", "no list"},
    };
    for (const auto& r : rows) {
        load(units);
        EXPECT_EQ(ours(cas[r.ca], r.leaf), r.verdict) << r.what;
        // The same expectation is held against both, so a row fails when either the cache or
        // openssl departs from the table.
        EXPECT_EQ(openssl(cas[r.ca], r.leaf), r.verdict) << r.what;
        qxldap_unload();
    }
    // No unit loaded: the cache is refused at once and goes on without a list.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ours(cas[0], "revoked"), "no list");
    // The time limit shows that the refusal was passed on at once and that nothing sat waiting for
    // a directory.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Leaves no list of these CAs behind for later tests.
    qxCRLCache_clear();
}

// A session of the directory user, as the engine holds it.
struct Check {
    au_session s;
    bool done = false;
    explicit Check(QxSet* user, const std::string& pw) {
        // Takes the user over; the destructor frees it, so callers pass the result of fetch
        // straight in.
        s.user_obj = user;
        s.password = pw;
    }
    ~Check() { qxset_free(s.user_obj); }
    // The callback is given the session and no pointer of the test's own, so the check that is
    // waiting is kept in a static.
    static Check*& current() {
        static Check* c = nullptr;
        return c;
    }
    static void cb(au_session* session) {
        // An answer for another session does not end the wait of this one.
        if (current() && &current()->s == session) current()->done = true;
    }
    int run() {
        current() = this;
        done = false;
        // 99 is neither of the two answers 0 and 1, so a result that was never written shows up in
        // the comparison.
        s.ldap_result = 99;
        // The result is written into the session itself, so the session must stay in place until
        // the callback has come.
        qxldap_check_password(&s, cb, &s.ldap_result);
        EXPECT_TRUE(run_until([&] { return done; }, 10000));
        return s.ldap_result;
    }
};

TEST_F(QxldapTest, OverSslThePeerIsCheckedBeforeTheBindPassword) {
    const std::string fp = server_->md5_fingerprint();
    // An MD5 digest has 16 bytes: 32 hex digits and 15 colons make 47 characters.
    ASSERT_EQ(fp.size(), 47u) << fp;
    std::string wrong = fp;
    // Changes the last digit to one that is certain to differ: 0 becomes 1 and anything else
    // becomes 0.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string peer;
        bool found;
    } cases[] = {
        {"right fingerprint", fp, true},
        {"wrong fingerprint", wrong, false},
    };
    for (const auto& c : cases) {
        load(unit("au1", server_->ssl_host(), base(kPeople, 1), " :ssl (1) :ssl_peer (\"" + c.peer + "\")"));
        QxSet* u = fetch("bob");
        // With the wrong fingerprint the lookup itself finds nobody, because the unit's own
        // connection is refused.
        EXPECT_EQ(u != nullptr, c.found) << c.what;
        qxset_free(u);
        // The password check goes the same way.
        if (c.found) {
            Check k(fetch("bob"), "bobpw");
            EXPECT_EQ(k.run(), 1) << c.what;
        }
        qxldap_unload();
        run_for(5);
    }
}

TEST_F(QxldapTest, PasswordsByBindAndByStoredValue) {
    // mode goes into :pwd_mode: with 1 the server decides by a bind as the user, with 0 the stored
    // value is compared here. The row "bobp" makes sure that the beginning of a clear password is
    // not enough.
    struct Case {
        const char* what;
        int mode;
        const char* user;
        const char* pw;
        int want;
    } cases[] = {
        {"bind: right", 1, "alice", "alice1", 1},
        {"bind: wrong", 1, "alice", "alice2", 0},
        {"bind: empty refused before binding", 1, "alice", "", 0},
        {"bind: clear stored password", 1, "bob", "bobpw", 1},
        {"stored crypt: right", 0, "alice", "alice1", 1},
        {"stored crypt: wrong", 0, "alice", "alice2", 0},
        {"stored clear: right", 0, "bob", "bobpw", 1},
        {"stored clear: prefix", 0, "bob", "bobp", 0},
        {"stored: empty", 0, "bob", "", 0},
    };
    for (const auto& c : cases) {
        load_one(" :pwd_mode (" + std::to_string(c.mode) + ")");
        // The user is fetched anew after each load, as the one before belongs to units that have
        // been unloaded.
        Check k(fetch(c.user), c.pw);
        ASSERT_NE(k.s.user_obj, nullptr) << c.what;
        EXPECT_EQ(k.run(), c.want) << c.what;
        qxldap_unload();
        run_for(5);
    }
}

TEST_F(QxldapTest, AnEmptyPasswordWouldBindAsNobody) {
    // This server takes a DN with an empty password as an anonymous bind, so
    // only the check's own refusal keeps the user out.
    Codes c;
    // Opens a connection of its own and binds with an empty password. The 0 it gets, success in
    // LDAP, proves the ground the test stands on before the check itself is tried.
    ld_handle* ld = KELDA_ldap_open(server_->host().c_str(), 0, 3000, Codes::cb, &c);
    ASSERT_NE(ld, nullptr);
    ASSERT_TRUE(run_until([&] { return !c.got.empty(); }));
    Codes b;
    ASSERT_GE(KELDA_ldap_bind(ld, people("alice").c_str(), "", LD_AUTH_SIMPLE, 3000, Codes::cb, &b), 0);
    ASSERT_TRUE(run_until([&] { return !b.got.empty(); }));
    EXPECT_EQ(b.got, std::vector<int>{0});
    ldap_handle_free(ld);
    // Loads without :pwd_mode, so the check runs in its default way against the server that has
    // just said yes to an empty password.
    load_one();
    Check k(fetch("alice"), "");
    EXPECT_EQ(k.run(), 0);
}

TEST_F(QxldapTest, AGoodPasswordIsRememberedAsASaltedDigest) {
    load_one();
    Check k(fetch("alice"), "alice1");
    ASSERT_EQ(k.run(), 1);
    // The digest is kept on the user object, under _oldpwd, and so lasts as long as that object
    // does.
    const std::string digest = str(k.s.user_obj, "_oldpwd");
    // The password must not be readable in the stored text.
    EXPECT_EQ(digest.find("alice1"), std::string::npos);
    EXPECT_GT(digest.size(), 40u);
    // Wrong after the good one: not taken from the digest.
    k.s.password = "alice2";
    // A digest that does not match is no final answer in itself: the server is running here and
    // gives the refusal.
    EXPECT_EQ(k.run(), 0);
    // With the server stopped only the digest can say yes.
    server_->pause();
    k.s.password = "alice1";
    EXPECT_EQ(k.run(), 1);
    server_->resume();
    // Another good check salts anew.
    Check k2(fetch("alice"), "alice1");
    ASSERT_EQ(k2.run(), 1);
    // The same password gives another text on a newly fetched user, which shows that the salt is
    // not fixed.
    EXPECT_NE(str(k2.s.user_obj, "_oldpwd"), digest);
}

TEST_F(QxldapTest, ABindThatTimesOutIsRetried) {
    load_one("", " :timeout (1) :retries (2)");
    // Fetched while the server still answers, so that the bind alone runs into the pause.
    Check k(fetch("alice"), "alice1");
    ASSERT_NE(k.s.user_obj, nullptr);
    server_->pause();
    // run() would wait for the end, so its steps are done by hand here, with the pause in the
    // middle.
    Check::current() = &k;
    k.s.ldap_result = 99;
    qxldap_check_password(&k.s, Check::cb, &k.s.ldap_result);
    // 1300 ms is more than the time-out of one second, so the first attempt is over and a retry
    // must be under way.
    run_for(1300);
    EXPECT_FALSE(k.done);
    server_->resume();
    ASSERT_TRUE(run_until([&] { return k.done; }, 10000));
    EXPECT_EQ(k.s.ldap_result, 1);
}

TEST_F(QxldapTest, ASessionFreedDuringTheCheckGetsNoCallback) {
    load_one();
    // On the heap, so that it can be deleted while the check is still running.
    auto* k = new Check(fetch("alice"), "alice1");
    k->s.ldap_result = 99;
    // The call hands out ldap_cancel in the session. Setting it to 1 tells the running check that
    // the session is about to go, so it has to be set before the delete.
    qxldap_check_password(&k->s, Check::cb, &k->s.ldap_result);
    // As au_free does.
    *k->s.ldap_cancel = 1;
    delete k;
    // Time for the server's answer to arrive. There is nothing to compare: a callback on the
    // deleted session would show as a crash or a memory checker's report.
    run_for(300);
}

// Directory users through the engine: the user database does not hold
// them, so the lookup falls through to the account units.
class EngineLdapTest : public autest::AuTest {
protected:
    // This server runs without the option that lets a DN bind with an empty password.
    static void SetUpTestSuite() { reason_ = start_directory(&server_, false); }
    static void TearDownTestSuite() { stop_directory(&server_); }
    void SetUp() override {
        if (!reason_.empty()) GTEST_SKIP() << reason_;
        AuTest::SetUp();
    }
    void TearDown() override {
        // The units are unloaded first, while what the base fixture set up is still there.
        qxldap_unload();
        AuTest::TearDown();
    }
    void load(const std::string& more, const std::string& limits = "") {
        // The unit has no group base and searches people alone. The :scheme_ entries say which
        // schemes it permits; the RADIUS test below adds :scheme_5 and shows the refusal without
        // it. "more" lands inside the unit, limits in the list of limits.
        const std::string text = "(conf :units ( : (au1 :host (\"" + server_->host() + "\") :bind_dn (\"" + kAdmin +
                                 "\") :bind_password (" + kPassword + ") :base_dns ( : (\"" + kPeople +
                                 "\" :priority (1))) :scheme_2 (1) :scheme_4 (1)" + more + ")) :limits (limits" +
                                 limits + "))";
        QxSet* conf = qxset_read_text(text.c_str());
        ASSERT_NE(conf, nullptr) << text;
        ASSERT_EQ(qxldap_load(conf), 0);
        qxset_free(conf);
    }
    // The stored userPassword as ldapsearch shows it (decoded), or "".
    std::string stored_password(const std::string& uid) {
        const std::string ldif = server_->ldapsearch(people(uid), "userPassword");
        // Two colons mark a base64 value in LDIF; a value shown as plain text would not be found
        // and gives "".
        const std::string tag = "userPassword:: ";
        const size_t at = ldif.find(tag);
        if (at == std::string::npos) return "";
        std::string b64 = ldif.substr(at + tag.size());
        // The first line is enough for the passwords read here: "{CRYPT}" and 13 characters are 20
        // bytes, or 28 characters in base64.
        b64 = b64.substr(0, b64.find('\n'));
        std::vector<unsigned char> out(b64.size());
        const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                      static_cast<int>(b64.size()));
        if (n < 0) return "";
        // EVP_DecodeBlock counts the padding as zero bytes: the 28 characters come out as 21
        // bytes, the last of them a NUL. The loop below takes such bytes off.
        std::string text(out.begin(), out.begin() + n);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    }

    static Slapd* server_;
    static std::string reason_;
};

Slapd* EngineLdapTest::server_ = nullptr;
std::string EngineLdapTest::reason_;

TEST_F(EngineLdapTest, InternalPasswordOfDirectoryUsers) {
    struct Case {
        const char* what;
        const char* more;
        const char* user;
        // Given in the order of the questions: the password, then the new one, then the new one
        // again. A row ends where its error does, so "same as old" never gets to the retyping.
        // "longer999" has nine characters, one more than DES crypt takes into account.
        std::vector<std::string> answers;
        uint32_t last;
        const char* text;
    } cases[] = {
        {"right by bind", "", "hank", {"hank1"}, 0x620120, "User hank authenticated by Ironmoss authentication\n"},
        {"wrong by bind", "", "hank", {"hank2"}, 0x650220, "Access denied by Ironmoss authentication\n"},
        {"right by stored value", " :pwd_mode (0)", "hank", {"hank1"}, 0x620120,
         "User hank authenticated by Ironmoss authentication\n"},
        {"wrong by stored value", " :pwd_mode (0)", "hank", {"hank2"}, 0x650220,
         "Access denied by Ironmoss authentication\n"},
        {"expired, unit forbids changes", "", "dave", {"dave1"}, 0x6c0220, "Your password has expired\n"},
        {"unreadable date", "", "odd", {"oddpw"}, 0x660220,
         "Illegal password last modified date in Users Database. Login failed\n"},
        {"expired: no new password", " :allow_change (1)", "dave", {"dave1", ""}, 0x670220, "Must supply password.\n"},
        {"expired: same as old", " :allow_change (1)", "dave", {"dave1", "dave1"}, 0x680220,
         "Change failed - new password same as old one.\n"},
        {"expired: longer than the hash keeps", " :allow_change (1)", "dave", {"dave1", "longer999"}, 0x690220,
         "Change failed - new password not strong enough.\n"},
        {"expired: retyped wrong", " :allow_change (1)", "dave", {"dave1", "new2", "new3"}, 0x6a0220,
         "Failed to retype password.\n"},
        {"name that would widen the filter", "", "alice)(uid=bob", {"x"}, 0x40200, "User alice)(uid=bob not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.more);
        fe_.reset();
        fe_.answers.assign(c.answers.begin(), c.answers.end());
        run(make(c.user));
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen.back().code, c.last);
        EXPECT_EQ(fe_.seen.back().text, c.text);
        // However the session ends, it reports its end exactly once.
        EXPECT_EQ(fe_.out.completions, 1);
        qxldap_unload();
    }
    // The password of dave is as it was.
    EXPECT_EQ(stored_password("dave"), "{CRYPT}" + crypt_of("dave1", "cd"));
}

TEST_F(EngineLdapTest, DirectoryUserIsShownByDnFirst) {
    load("");
    fe_.answers = {"hank1"};
    run(make("hank"));
    ASSERT_GE(fe_.seen.size(), 3u);
    // The line with the DN is plain information with code 0 and comes before the password prompt,
    // which is why the prompt is the second message here.
    EXPECT_EQ(fe_.seen[0].code, 0x0u);
    EXPECT_EQ(fe_.seen[0].text, "\nUser DN     : " + people("hank") + "\nAccount unit: au1\n");
    EXPECT_EQ(fe_.seen[1].code, 0x610022u);
    EXPECT_EQ(fe_.out.status, 0);
}

TEST_F(EngineLdapTest, ExpiredPasswordChangedEndToEnd) {
    load(" :allow_change (1)");
    // The old password, the new one and the new one retyped, all within one session that ends as a
    // successful logon.
    fe_.answers = {"erin1", "erin2x", "erin2x"};
    run(make("erin"));
    ASSERT_FALSE(fe_.seen.empty());
    EXPECT_EQ(fe_.seen.back().code, 0x620120u) << fe_.out.reason;
    EXPECT_EQ(fe_.out.status, 0);
    const std::string stored = stored_password("erin");
    ASSERT_EQ(stored.substr(0, 7), "{CRYPT}") << stored;
    const std::string hash = stored.substr(7);
    // Two characters of salt and eleven of hash make a DES crypt text.
    ASSERT_EQ(hash.size(), 13u) << stored;
    // Hashing the new password with the salt taken from the stored text must give the stored text
    // again, which checks the hash without knowing the salt beforehand.
    EXPECT_EQ(crypt_of("erin2x", hash.substr(0, 2).c_str()), hash);
    // The salt is drawn from lower-case letters and digits: 36 times 36 gives the 1296 salts
    // mentioned in the next test.
    for (char c : hash.substr(0, 2)) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(c)) << hash;
    EXPECT_NE(server_->ldapsearch(people("erin"), "qx9pwdLastMod").find("qx9pwdLastMod: "), std::string::npos);
    // Binds and the stored-value check both take the new password now.
    for (const char* more : {"", " :pwd_mode (0)"}) {
        qxldap_unload();
        // Neither of these units allows changes, so a change date still in 2000 would end the
        // session as expired, as it does for dave. Success shows that the date was renewed
        // together with the password.
        load(more);
        fe_.reset();
        fe_.answers = {"erin2x"};
        run(make("erin"));
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen.back().code, 0x620120u) << more;
    }
}

TEST_F(EngineLdapTest, NewPasswordSaltsComeFromTheRandomGenerator) {
    // Two changes within one second, then the salts themselves.
    load(" :allow_change (1)");
    // Both users choose the same new password, each after giving the old one.
    for (const char* who : {"fred", "gina"}) {
        fe_.reset();
        fe_.answers = {std::string(who) + "1", "same9", "same9"};
        run(make(who));
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen.back().code, 0x620120u) << who;
        EXPECT_EQ(stored_password(who).substr(0, 7), "{CRYPT}") << who;
    }
    std::set<std::string> salts;
    // Drawn directly, because two changes are too few to judge a generator by. The set drops
    // repeats, so its size is the number of different salts.
    for (int i = 0; i < 64; ++i) salts.insert(qxldap_new_salt());
    // 64 draws from 1296 salts nearly never repeat much; a clock-seeded
    // generator gives one salt per second.
    EXPECT_GT(salts.size(), 40u);
}

TEST_F(EngineLdapTest, SkeyUserFromTheDirectory) {
    load("");
    char answer[17];
    // The directory holds number 100, so the answer due is number 99, the one the challenge names.
    skey_otp(answer, "sky secret", "seed3", 99);
    fe_.answers = {answer};
    run(make("sky"));
    ASSERT_GE(fe_.seen.size(), 2u);
    bool challenge = false;
    // The challenge may be anywhere among the messages, so all of them are looked through.
    for (const auto& io : fe_.seen) challenge = challenge || io.text == "SKEY CHALLENGE: 99 seed3.\n";
    EXPECT_TRUE(challenge);
    EXPECT_EQ(fe_.out.status, 0) << fe_.out.reason;
    // The number used is recorded in a local file, padded to four digits, below the fixture's
    // database folder.
    EXPECT_NE(file("database/qxldap.keys").find("sky 0099"), std::string::npos) << file("database/qxldap.keys");
}

TEST_F(EngineLdapTest, RadiusUserFromTheDirectory) {
    autest::FreeRadius radius;
    const std::string why = radius.start(dir_ + "/raddb");
    if (!why.empty()) {
        // Where the server program is missing the test skips. Where it is installed and does not
        // start, that is a failure.
        if (access("/usr/sbin/freeradius", X_OK) != 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    const std::string text = "(servers : (rad :type (radius) :host (127.0.0.1) :port (" + std::to_string(radius.port1) +
                             ") :secret (\"" + autest::kRadiusSecret + "\") :timeout (150) :retries (1)))";
    QxSet* servers = qxset_read_text(text.c_str());
    ASSERT_NE(servers, nullptr) << text;
    qxobj_db_set_class("servers", servers);
    // Runs when the test leaves early through a fatal check, too. The class is cleared before its
    // set is freed, and as the guard was made after the RADIUS server it goes before it.
    struct Unset {
        QxSet* servers;
        ~Unset() {
            qxobj_db_set_class("servers", nullptr);
            qxset_free(servers);
        }
    } unset{servers};
    struct Case {
        const char* more;
        const char* password;
        // The complete sequence of codes is compared. In the last row the refusal follows directly
        // on the DN line, so a unit that does not permit RADIUS never asks for the password.
        std::vector<uint32_t> codes;
        const char* reason;
    } cases[] = {
        {" :scheme_5 (1)", "remotepw", {0x0, 0x710052, 0x730150}, "Authenticated by RADIUS"},
        {" :scheme_5 (1)", "wrong", {0x0, 0x710052, 0x750250}, "Access denied by RADIUS authentication"},
        {"", "remotepw", {0x0, 0x80200}, "RADIUS not allowed on user's Account Unit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.more) + " " + c.password);
        load(c.more);
        fe_.reset();
        fe_.answers = {c.password};
        run(make("remote"));
        EXPECT_EQ(fe_.codes(), c.codes);
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen[0].text, "\nUser DN     : " + people("remote") + "\nAccount unit: au1\n");
        EXPECT_EQ(fe_.out.reason, c.reason);
        EXPECT_EQ(fe_.out.completions, 1);
        qxldap_unload();
    }
}

// Replies of a scripted directory.
using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Encodes one search result entry by hand, which allows entries a real server would not send. The
// id must be that of the search request, or the client will not match the entry to its query.
std::string entry_of(int id, const std::string& dn, const Attrs& attrs) {
    BerElement* b = ber_alloc_t(LBER_USE_DER);
    // The t gives the next bracket the tag 0x64, which is what marks a message as a search result
    // entry in LDAP.
    ber_printf(b, "{it{s{", id, static_cast<ber_tag_t>(0x64), dn.c_str());
    for (const auto& [name, values] : attrs) {
        ber_printf(b, "{s[", name.c_str());
        // Written with an explicit length, so values with NUL or high bytes arrive whole.
        for (const auto& v : values) ber_printf(b, "o", v.data(), static_cast<ber_len_t>(v.size()));
        ber_printf(b, "]}");
    }
    ber_printf(b, "}}}");
    return flatten(b);
}

using Step = Scripted::Step;
// The two steps scripts are made of: wait for a request, or send bytes.
Step rd() { return {Step::read_request, ""}; }
Step wr(std::string bytes) { return {Step::write, std::move(bytes)}; }

class ScriptedUnitTest : public ::testing::Test {
protected:
    void TearDown() override {
        qxldap_unload();
        run_for(5);
    }
    static void load_at(const Scripted& peer, const std::string& more = "") {
        // The base is "o=org", so an entry with a DN below "o=evil" lies outside it. There are no
        // retries, as the script answers each request once.
        const std::string text = "(conf :units ( : (au1 :host (\"" + peer.host() + "\") :bind_dn (\"cn=admin,o=org\")"
                                 " :bind_password (pw) :base_dns ( : (\"o=org\" :priority (1)))" + more +
                                 ")) :limits (limits :retries (0) :timeout (2)))";
        QxSet* conf = qxset_read_text(text.c_str());
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(qxldap_load(conf), 0);
        qxset_free(conf);
    }
    // Serves the bind, answers the user search with the entries, and the
    // template search with nothing; the fetched user or null.
    static QxSet* fetch_from(const std::vector<std::string>& entries, const std::string& more = "",
                             std::vector<std::string>* requests = nullptr, const char* name = "ann") {
        std::string replies;
        for (const auto& e : entries) replies += e;
        // The ids 1, 2 and 3 are those of the bind, the user search and the template search in the
        // order the client sends them. Entries passed in have to carry id 2. The hold at the end
        // keeps the connection open, so the client does not see a disconnect.
        Scripted peer({rd(), wr(result_reply(1, LD_RES_BIND, 0)), rd(), wr(replies + result_reply(2, LD_RES_SEARCH_RESULT, 0)),
                       rd(), wr(result_reply(3, LD_RES_SEARCH_RESULT, 0)), {Step::hold, ""}});
        load_at(peer, more);
        Got g;
        qxldap_get_user(name, Got::cb, &g);
        EXPECT_TRUE(run_until([&] { return g.done; }, 8000));
        // Read while the peer still exists, which is gone when this function returns.
        if (requests) *requests = peer.requests();
        // The units are unloaded before the peer goes out of scope, so none of them is left with a
        // connection to it.
        qxldap_unload();
        run_for(5);
        QxSet* u = g.user;
        g.user = nullptr;
        return u;
    }
    static std::string str(const QxSet* u, const char* attr) {
        const char* v = qxobj_get_str(u, attr);
        return v && *v ? v : "<none>";
    }
};

TEST_F(ScriptedUnitTest, DamagedEntries) {
    const std::string huge(300000, 'x');
    struct Case {
        // Damage to one attribute costs that attribute, while a missing DN, a foreign DN or an
        // unusable uid costs the whole user. Dates fall back to a day in 1971 and days to 0, so a
        // value that does not read gives a locked account and not an open one.
        const char* what;
        std::vector<std::string> entries;
        const char* attr;
        std::string want;  // "<null>": no user
    } cases[] = {
        {"entry outside the base is not believed", {entry_of(2, "cn=ann,o=evil", {{"uid", {"ann"}}})}, "name", "<null>"},
        {"the spoofed entry skipped, the good one taken",
         {entry_of(2, "cn=ann,o=evil", {{"uid", {"evil"}}}), entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}})}, "name",
         "ann"},
        {"entry without DN", {entry_of(2, "", {{"uid", {"ann"}}})}, "name", "<null>"},
        {"no uid: no name, no user", {entry_of(2, "cn=ann,o=org", {{"cn", {"ann"}}})}, "name", "<null>"},
        {"empty uid: no name, no user", {entry_of(2, "cn=ann,o=org", {{"uid", {""}}})}, "name", "<null>"},
        {"uid of no value: no name, no user", {entry_of(2, "cn=ann,o=org", {{"uid", {"no value"}}})}, "name", "<null>"},
        {"date that does not read", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"qx9expiration-date", {"2030"}}})},
         "expiration_date", "01-Jan-1971"},
        {"month 13", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"qx9expiration-date", {"20301331"}}})}, "expiration_date",
         "01-Jan-1971"},
        {"days that do not read", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"qx9day", {"someday"}}})}, "days", "0"},
        {"unknown scheme dropped", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"qx9auth-method", {"Telepathy"}}})}, "auth_method",
         "<none>"},
        {"huge value kept whole", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"description", {huge}}})}, "comments", huge},
        {"value with NUL and high bytes", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"qx9Skey-seed", {std::string("a\0\xff", 3)}}})},
         "SKEY_seed", "a"},
        {"attribute without values", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"description", {}}})}, "comments", "<none>"},
        {"several entries: the first", {entry_of(2, "cn=ann,o=org", {{"uid", {"ann"}}, {"description", {"one"}}}),
                                        entry_of(2, "cn=ann2,o=org", {{"description", {"two"}}})},
         "comments", "one"},
    };
    for (const auto& c : cases) {
        QxSet* u = fetch_from(c.entries);
        if (c.want == "<null>") {
            EXPECT_EQ(u, nullptr) << c.what;
        } else {
            ASSERT_NE(u, nullptr) << c.what;
            EXPECT_EQ(str(u, c.attr), c.want) << c.what;
        }
        qxset_free(u);
    }
}

// Group and count answers of a server that lies: entries outside the base,
// without a DN, odd member values.
TEST_F(ScriptedUnitTest, DamagedGroupAnswers) {
    using Fn = int (*)(const char*, qxdb_fetch_cb, void*);
    auto summary = [](const QxSet* a) -> std::string {
        if (!a) return "<null>";
        if (std::string(qxset_name(a)) == "count") return "count " + std::to_string(qxobj_get_int_default(a, "members", -1));
        std::string out = qxset_name(a);
        for (int i = 0; i < qxset_member_count(a); ++i) {
            const char* n = qxobj_name_at(a, i);
            if (!n || !*n) out += " [" + std::string(qxset_name(qxobj_member_at(a, i))) + "]";
        }
        return out;
    };
    // The length is given because the text holds a NUL: 4 characters before it, the NUL, and 7
    // after it make 12.
    const std::string nul("cn=b\0x,o=org", 12);
    struct Case {
        const char* what;
        Fn fn;
        const char* text;
        std::vector<std::string> entries;
        std::string more;
        std::string want;
        const char* filter_word;  // in the search request
    } cases[] = {
        // Text values end at a NUL, as the user attributes do.
        {"a member cut at its NUL, an empty one dropped", qxldap_get_group, "cn=g,o=org",
         {entry_of(2, "cn=g,o=org", {{"member", {"cn=a,o=org", nul, ""}}, {"cn", {"g"}}})}, "",
         "cn=g,o=org [cn=a,o=org] [cn=b]",
         "groupOfNames"},
        {"a group from outside the base is not believed", qxldap_get_group, "cn=g,o=org",
         {entry_of(2, "cn=g,o=evil", {{"member", {"cn=a,o=org"}}})}, "", "<null>", "groupOfNames"},
        {"spoofed and nameless entries left out of the list", qxldap_get_groups, "o=org",
         {entry_of(2, "cn=x,o=evil", {}), entry_of(2, "", {}), entry_of(2, "cn=g,o=org", {})}, "",
         "groups [cn=g,o=org]", "groupOfUniqueNames"},
        {"spoofed entries not counted", qxldap_count_users, "o=org",
         {entry_of(2, "cn=x,o=evil", {}), entry_of(2, "cn=a,o=org", {}), entry_of(2, "cn=b,o=org", {})}, "", "count 2",
         "qx9person"},
        {"Active Directory groups", qxldap_get_groups, "o=org", {entry_of(2, "cn=g,o=org", {})}, " :ad (1)",
         "groups [cn=g,o=org]", "group"},
    };
    for (const auto& c : cases) {
        std::string replies;
        for (const auto& e : c.entries) replies += e;
        // One step fewer than for users: groups and counts need the bind and a single search.
        Scripted peer({rd(), wr(result_reply(1, LD_RES_BIND, 0)), rd(), wr(replies + result_reply(2, LD_RES_SEARCH_RESULT, 0)),
                       {Step::hold, ""}});
        load_at(peer, c.more);
        Got g;
        EXPECT_EQ(c.fn(c.text, Got::cb, &g), 1) << c.what;
        ASSERT_TRUE(run_until([&] { return g.done; }, 8000)) << c.what;
        EXPECT_EQ(summary(g.user), c.want) << c.what;
        const auto requests = peer.requests();
        // Request 0 is the bind, so the search with the filter is request 1.
        ASSERT_GE(requests.size(), 2u) << c.what;
        EXPECT_NE(requests[1].find(c.filter_word), std::string::npos) << c.what;
        if (!c.more.empty()) {
            // "group" is also the beginning of "groupOfNames", so finding the word does not tell
            // the two filters apart. Only the row for Active Directory sets "more", and its filter
            // must not hold the longer name.
            EXPECT_EQ(requests[1].find("groupOfNames"), std::string::npos) << c.what;
        }
        qxldap_unload();
        run_for(5);
    }
}

TEST_F(ScriptedUnitTest, ActiveDirectoryFilterAndTimes) {
    std::vector<std::string> requests;
    // The entry has no uid: with :ad (1) the name comes from sAMaccountName. The pwdLastSet of 0
    // is turned into a day in 1971, so the password counts as long out of date.
    QxSet* u = fetch_from({entry_of(2, "cn=Ann,o=org",
                                    {{"sAMaccountName", {"ann"}}, {"pwdLastSet", {"0"}}, {"objectClass", {"top", "user"}}})},
                          " :ad (1)", &requests);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u, "name"), "ann");
    EXPECT_EQ(str(u, "pwdLastMod"), "01-Jan-1971");
    EXPECT_EQ(str(u, "type"), "user");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].find("sAMaccountName"), std::string::npos);
    EXPECT_EQ(requests[1].find("inetOrgPerson"), std::string::npos);
    qxset_free(u);
}

TEST_F(ScriptedUnitTest, ActiveDirectoryPasswordIsQuotedUtf16) {
    // Setting a password takes a bind and one modify, answered under the ids 1 and 2.
    Scripted peer({rd(), wr(result_reply(1, LD_RES_BIND, 0)), rd(), wr(result_reply(2, LD_RES_MODIFY, 0)),
                   {Step::hold, ""}});
    load_at(peer, " :ad (1)");
    au_session s;
    // The DN and the name of the unit are all the user object needs to have; no lookup comes
    // before the change.
    s.user_obj = qxset_read_text("(ann :_dn (\"cn=ann,o=org\") :_au (au1))");
    bool done = false;
    // The callback has to be a plain function pointer, so the lambda cannot capture done and
    // reaches it through a static pointer.
    static bool* flag;
    flag = &done;
    s.ldap_result = 99;
    qxldap_set_password(&s, "Pw1", [](au_session*) { *flag = true; }, &s.ldap_result);
    ASSERT_TRUE(run_until([&] { return done; }, 8000));
    // 0 is success here, the result code of LDAP, where the password check above answers 1 for
    // yes.
    EXPECT_EQ(s.ldap_result, 0);
    const auto reqs = peer.requests();
    ASSERT_GE(reqs.size(), 2u);
    // The quotes belong to the value, and each character takes two bytes, low byte first: five
    // characters make 10 bytes. The zero before the 1 is written with three octal digits, so that
    // the 1 is not drawn into the escape.
    const std::string want("\"\0P\0w\0001\0\"\0", 10);
    EXPECT_NE(reqs[1].find("unicodePwd"), std::string::npos);
    EXPECT_NE(reqs[1].find(want), std::string::npos);
    qxset_free(s.user_obj);
}

TEST(QxldapMapTest, ActiveDirectoryTimes) {
    // The values count steps of 100 ns from the year 1601, and 116444736000000000 is the start of
    // 1970. The row for 2021 lies 16095024000000000 steps later, which is 1609502400 seconds.
    // Values that are too early or do not read give the first day of 1971, and the largest
    // possible value a day in 2041.
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {
        {"9223372036854775807", "01-Jan-2041"},
        {"0", "01-Jan-1971"},
        {"12345", "01-Jan-1971"},
        {"1164447360000000000x", "01-Jan-1971"},
        {"116444736000000000", "01-Jan-1971"},
        // 2021-01-01 12:00:00 UTC: the date in any time zone within 12 hours.
        {"132539760000000000", "01-Jan-2021"},
    };
    // The result is a date without a time, so the zone is fixed for the comparison.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const auto& c : cases) EXPECT_EQ(qxldap_ad_time_to_date(c.value), c.want) << c.value;
    unsetenv("TZ");
    tzset();
}

TEST(QxldapMapTest, EscapesFilterSyntaxAndRefusesControls) {
    // Characters that mean something in a filter get a backslash in front; control characters, DEL
    // among them, make the call fail. For a failed call the output is not looked at.
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"alice", true, "alice"},
        {"*", true, "\\*"},
        {"x)(uid=*", true, "x\\)\\(uid=\\*"},
        {"a\\b", true, "a\\\\b"},
        {"tab\there", false, ""},
        {"del\x7f", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(qxldap_escape_value(c.in, &out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
    std::string out;
    // The string is built with its length, since a plain literal would end at the NUL and leave
    // just "a".
    EXPECT_FALSE(qxldap_escape_value(std::string("a\0b", 3), &out));
}

TEST(QxldapMapTest, NoUnitsMeansNoUserAndNoCrlSearch) {
    Got g;
    // A user query without units is accepted with 1 and answered with null through the callback,
    // while the list search below refuses at once with -1 and calls nobody.
    EXPECT_EQ(qxldap_get_user("alice", Got::cb, &g), 1);
    ASSERT_TRUE(run_until([&] { return g.done; }));
    EXPECT_EQ(g.user, nullptr);
    const char* attrs[] = {"certificateRevocationList;binary", nullptr};
    EXPECT_EQ(qxldap_fetch_crl("cn=ca,dc=example,dc=com", attrs, nullptr,
                               [](void*, QxSet*, int) { return 1; }, nullptr),
              -1);
}

}  // namespace
