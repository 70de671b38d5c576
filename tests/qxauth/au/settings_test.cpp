// What the engine reads from the policy: remote authentication across rule
// reloads, the user's groups, tracks; and what it never writes to a log.
#include <crypt.h>

#include "au_fixture.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/qxldap_conf.h"

namespace autest {
namespace {

// Fixture with three users who differ in how their groups lead to ragroup: sec through inner, cyc
// through ca and cb, which name each other, loner not at all. Tests set their own properties
// through load_props.
class PolicyTest : public AuTest {
protected:
    void SetUp() override {
        AuTest::SetUp();
        add_user("(sec :auth_method (SecurID) :groups ( : (inner)))");
        add_user("(loner :auth_method (SecurID) :groups ( : (elsewhere)))");
        add_record(kQxaGroupType, "(inner :groups ( : (ragroup)))");
        // Groups that hold each other.
        add_record(kQxaGroupType, "(ca :groups ( : (cb)))");
        add_record(kQxaGroupType, "(cb :groups ( : (ca) : (ragroup)))");
        add_user("(cyc :auth_method (SecurID) :groups ( : (ca)))");
    }
    void TearDown() override {
        // Comes before the base teardown because it still uses the object database and the rule
        // reload.
        load_props(nullptr);
        AuTest::TearDown();
    }
    void load_props(const char* text) {
        // The class is unlinked before its set is freed, so the database does not hold a pointer
        // to released memory. The new set is linked before the reload, which reads it. A null text
        // leaves the class empty and still reloads.
        qxobj_db_set_class("props", nullptr);
        if (props_) qxset_free(props_);
        props_ = text ? qxset_read_text(text) : nullptr;
        qxobj_db_set_class("props", props_);
        au_reload_rules();
    }
    QxSet* props_ = nullptr;
};

// Conversion needs a group property, a server property and membership, which may be nested; if one
// is absent, the user keeps SecurID. A converted user gets auth_method radius and a radius_server
// reference made of #_ and the server's name, so radsrv gives #_radsrv.
TEST_F(PolicyTest, RemoteAuthenticationGroupTurnsUsersIntoRadiusUsers) {
    struct {
        const char* label;
        const char* props;
        const char* user;
        bool converted;
    } cases[] = {
        {"member through a group", "(props :remote_auth_group (ragroup) :remote_auth_server (radsrv))", "sec", true},
        {"groups in a cycle", "(props :remote_auth_group (ragroup) :remote_auth_server (radsrv))", "cyc", true},
        {"not a member", "(props :remote_auth_group (ragroup) :remote_auth_server (radsrv))", "loner", false},
        {"no server", "(props :remote_auth_group (ragroup))", "sec", false},
        {"no group", "(props :remote_auth_server (radsrv))", "sec", false},
        {"empty group", "(props :remote_auth_group (\"\") :remote_auth_server (radsrv))", "sec", false},
        {"before any policy", nullptr, "sec", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        load_props(c.props);
        fe_.reset();
        run(make(c.user, "pw"));
        EXPECT_EQ(fe_.out.completions, 1);
        // Fatal, because both branches below read through this pointer.
        ASSERT_NE(fe_.out.user, nullptr);
        if (c.converted) {
            EXPECT_STREQ(qxobj_get_str(fe_.out.user, "auth_method"), "radius");
            EXPECT_STREQ(qxobj_get_str(fe_.out.user->find_member(QxAtom("radius_server")), "refname"), "#_radsrv");
            EXPECT_EQ(fe_.seen.back().code, 0x760250u);
        } else {
            EXPECT_STREQ(qxobj_get_str(fe_.out.user, "auth_method"), "SecurID");
            EXPECT_EQ(fe_.out.user->find_member(QxAtom("radius_server")), nullptr);
            // Left to SecurID, whose client library this test does not install.
            EXPECT_EQ(fe_.seen.back().code, 0x1b0240u);
        }
    }
}

// dirk is not among the users the fixture adds; he comes from the directory fetch, and the group
// check must still turn him into a RADIUS user. The event with code 0 comes first, the RADIUS code
// last.
TEST_F(PolicyTest, ADirectoryUserShownByDnIsStillConverted) {
    load_props("(props :remote_auth_group (ragroup) :remote_auth_server (radsrv))");
    QxSet* units = qxset_read_text("(units : (au1 :scheme_5 (1)))");
    qxldap_set_tables(units, nullptr);
    static const char* kDirUser = "(dirk :auth_method (SecurID) :_dn (\"cn=dirk\") :_au (au1) :groups ( : (ragroup)))";
    qxdb_set_ldap_fetch([](const char*, qxdb_fetch_cb cb, void* arg) {
        // The set is parsed anew for each fetch and handed over before the fetch returns.
        cb(qxset_read_text(kDirUser), arg);
        return 0;
    });
    run(make("dirk", "pw"));
    ASSERT_GE(fe_.seen.size(), 2u);
    EXPECT_EQ(fe_.seen[0].code, 0x0u);
    EXPECT_STREQ(qxobj_get_str(fe_.out.user, "auth_method"), "radius");
    EXPECT_EQ(fe_.seen.back().code, 0x760250u);
    qxldap_set_tables(nullptr, nullptr);
    qxset_free(units);
}

// A property that the new policy leaves out must not keep its old value: the group goes from
// ragroup to null, while the server, still present, stays readable. The log must show the old
// value being dropped and no new one being found.
TEST_F(PolicyTest, RemovedPropertyIsEmptyAfterTheNextReload) {
    qx_topic_debug_enable_all(1);
    testing::internal::CaptureStderr();
    load_props("(props :remote_auth_group (ragroup) :remote_auth_server (radsrv))");
    EXPECT_STREQ(rau_group(), "ragroup");
    load_props("(props :remote_auth_server (radsrv))");
    const std::string err = testing::internal::GetCapturedStderr();
    qx_topic_debug_enable_all(0);
    EXPECT_EQ(rau_group(), nullptr);
    EXPECT_STREQ(rau_server(), "radsrv");
    EXPECT_NE(err.find("rau_read_prop: delete old remote_auth_group"), std::string::npos) << err;
    EXPECT_NE(err.find("rau_read_prop: no remote_auth_group"), std::string::npos) << err;
}

// The list holds the user's own groups and those reached through them, each once. ca leads to cb,
// and cb leads back to ca and on to ragroup, so the result is ca, cb, ragroup. A group without a
// record is still listed, a user without groups gives an empty set, and a null user gives null.
TEST_F(PolicyTest, UserGroupsFollowGroupsOnce) {
    struct {
        const char* user;
        std::vector<std::string> groups;
    } cases[] = {
        {"(u :groups ( : (inner)))", {"inner", "ragroup"}},
        {"(u :groups ( : (ca) : (cb)))", {"ca", "cb", "ragroup"}},
        {"(u :groups ( : (unknown)))", {"unknown"}},
        {"(u)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        QxSet* user = qxset_read_text(c.user);
        QxSet* groups = au_create_user_groups(user);
        ASSERT_NE(groups, nullptr);
        std::vector<std::string> names;
        QxSetIter it(groups, QxAtom(""));
        while (QxSet* g = it.next()) names.emplace_back(qxset_name(g));
        EXPECT_EQ(names, c.groups);
        qxset_free(groups);
        qxset_free(user);
    }
    EXPECT_EQ(au_create_user_groups(nullptr), nullptr);
}

// The flag follows the latest reload: without the property it falls from 1 back to 0, and it is
// also 0 with no props set at all.
TEST_F(PolicyTest, ReloadReadsTheFlagsAgain) {
    load_props("(props :add_ntgroups (true))");
    EXPECT_EQ(au_add_ntgroups(), 1);
    load_props("(props)");
    EXPECT_EQ(au_add_ntgroups(), 0);
    load_props(nullptr);
    EXPECT_EQ(au_add_ntgroups(), 0);
}

// au_get_track picks the track and au_track_format answers from that choice, so the calls go in
// this order. Formats come back in lower case; type 18 with is_short set turns Long into
// long_short, type 23 into long_crypt. Without a track the result is -1 with an empty format.
TEST_F(PolicyTest, TrackFormatsAndAlerts) {
    QxSet* rule = qxset_read_text(
        "(\"rule-12\" :action ( : (\"Client Auth\" :accept_track (Long :format (LONG) :alert (mail)))))");
    QxSet* plain_rule = qxset_read_text("(plain :action ( : (Accept)) :track ( : (Short :format (Short))))");
    struct {
        const char* label;
        const char* props;
        QxSet* rule;
        int by_rule;
        int type, is_short;
        int rc;
        const char* format;
        const char* alert;
    } cases[] = {
        {"the properties' default", "(props :default_track (Auth :format (Long) :alert (\"\")))", nullptr, 0, 0, 0, 0,
         "long", nullptr},
        {"a type with a suffix", "(props :default_track (Auth :format (Long)))", nullptr, 0, 18, 1, 0, "long_short",
         nullptr},
        {"the other suffix", "(props :default_track (Auth :format (Long)))", nullptr, 0, 23, 0, 0, "long_crypt",
         nullptr},
        {"named only", "(props :default_track (Account))", nullptr, 0, 0, 0, 0, "account", nullptr},
        {"no default", "(props)", nullptr, 0, 0, 0, -1, "", nullptr},
        {"the rule's accept track", "(props)", rule, 1, 0, 0, 0, "long", "mail"},
        {"the rule's log settings", "(props)", plain_rule, 0, 0, 0, 0, "auth", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        load_props(c.props);
        au_get_track(c.rule, c.by_rule);
        std::string format;
        // Neither null nor an expected alert, so finding null later proves that the call wrote it,
        // even when it returned -1.
        const char* alert = "unset";
        EXPECT_EQ(au_track_format(c.type, c.is_short, &format, &alert), c.rc);
        EXPECT_EQ(format, c.format);
        if (c.alert)
            EXPECT_STREQ(alert, c.alert);
        else
            EXPECT_EQ(alert, nullptr);
    }
    // A long format is cut to 90 characters.
    load_props(("(props :default_track (t :format (" + std::string(120, 'X') + ")))").c_str());
    au_get_track(nullptr, 0);
    std::string format;
    au_track_format(0, 0, &format, nullptr);
    EXPECT_EQ(format, std::string(90, 'x'));
    EXPECT_STREQ(au_rule_number(rule), "12");
    EXPECT_EQ(au_rule_number(plain_rule), nullptr);
    qxset_free(rule);
    qxset_free(plain_rule);
}

TEST_F(AuTest, ConfObjectsFailureIsAnErrorNotAnExit) {
    EXPECT_EQ(au_read_conf_objects(), -1);
    write_file("conf/objects.C", "(objects :props (props :add_ntgroups (true)))");
    // Whatever the loader makes of the file, the process goes on.
    const int rc = au_read_conf_objects();
    EXPECT_TRUE(rc == 0 || rc == -1);
}

// Both logins must succeed, which shows that the secrets did pass through the engine during the
// capture. A third login with a wrong password checks that rejected input stays out of the log
// too.
TEST_F(AuTest, DebugLogCarriesNoPasswordsOrOneTimeStrings) {
    const char* secret_pw = "Zq9xPw!";
    add_user("(ip :auth_method (\"Internal Password\") :internal_password (\"" + std::string(crypt(secret_pw, "ab")) +
             "\"))");
    add_user("(sk :auth_method (\"S/Key\"))");
    char key[17], answer[17], next_chain[17];
    // The keys file stores the string for count 11 and the user answers with the one for count 10,
    // which gives the stored string when hashed once more. next_chain belongs to another secret at
    // count 30 and is entered after y and 30 to start a new chain.
    skey_otp(key, "skey secret", "seed9", 11);
    skey_otp(answer, "skey secret", "seed9", 10);
    skey_otp(next_chain, "other secret", "seed9", 30);
    write_file("conf/qxuserauth.keys", std::string("sk 0011 seed9 ") + key + "\n");
    DebugCapture capture(dir_ + "/debug.log");
    fe_.answers = {secret_pw};
    run(make("ip"));
    EXPECT_EQ(fe_.out.status, 0);
    fe_.reset();
    fe_.answers = {answer, "y", "30", next_chain};
    run(make("sk"));
    EXPECT_EQ(fe_.out.status, 0);
    fe_.reset();
    fe_.answers = {"wrong one"};
    run(make("ip"));
    const std::string text = capture.finish();
    // An empty log would pass all the searches below.
    EXPECT_FALSE(text.empty());
    for (const std::string& secret : {std::string(secret_pw), std::string(answer), std::string(next_chain),
                                      std::string(key), std::string("wrong one")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

}  // namespace
}  // namespace autest
