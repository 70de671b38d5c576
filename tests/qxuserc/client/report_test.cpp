// Reports, messages, the status-line stack and the dispatcher's answers.
#include <unistd.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "lib/qxsys/qxdtab.h"
#include "qxuserc/client/qxuserc_dispatch.h"

using namespace engine_test;

namespace {

class ReportTest : public EngineTest {};

TEST_F(ReportTest, MessagesAndErrorRecords) {
    EXPECT_STREQ(get_message(1000), "O.K.");
    EXPECT_STREQ(get_message(1049),
                 "You have no rights to access hosts file. Please contact your system administrator. \n");
    EXPECT_EQ(get_message(1038), nullptr);
    EXPECT_EQ(qxuserc_error_new(999), nullptr);
    EXPECT_NE(log_text().find("get_message: message code -1 is out of range."), std::string::npos);
    auto e = qxuserc_error_new(1004, "alpha");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "Communication with site alpha has failed.");
}

TEST_F(ReportTest, WindowMessagesOfTheTypes) {
    struct Row {
        int type, message;
    } rows[] = {{1, 1025}, {2, 1025}, {3, 1026}, {5, 1027}, {6, 1028}, {7, 0},    {8, 1029},
                {10, 1031}, {11, 1033}, {12, 1030}, {13, 0},   {16, 1035}, {24, 1036}, {29, 1043}, {30, 1045}};
    for (const Row& r : rows) EXPECT_EQ(qxuserc_report_message(r.type), r.message) << r.type;
}

TEST_F(ReportTest, WithoutASinkAReportIsRefused) {
    qxuserc_set_report_sink(nullptr);
    EXPECT_EQ(qxuserc_post_to_gui(5, qxuserc_error_new(1001), qxset_new("x")), -1);
    EXPECT_NE(log_text().find("qxuserc_post_to_gui: no user interface to take report 5."), std::string::npos);
}

TEST_F(ReportTest, StatusStack) {
    int a = qxuserc_push_status(1010, "alpha");
    int b = qxuserc_push_status(1003);
    ASSERT_GE(a, 0);
    EXPECT_GT(b, a);
    EXPECT_EQ(sink.seen().back().name, "Exchanging keys with a Ironmoss.");
    // Popping the lower line leaves the top shown.
    EXPECT_EQ(qxuserc_pop_status(a), 0);
    EXPECT_EQ(sink.seen().back().name, "Exchanging keys with a Ironmoss.");
    EXPECT_EQ(qxuserc_pop_status(b), 0);
    EXPECT_EQ(sink.seen().back().name, "For Help, press F1");
    EXPECT_EQ(qxuserc_pop_status(b), -1);
    EXPECT_NE(log_text().find("qxuserc_pop_status: can't find handle " + std::to_string(b) + " in stack"),
              std::string::npos);
    EXPECT_EQ(qxuserc_status_depth(), 0);
}

// The dispatcher on one record at a time, without the engine thread.
class DispatchTest : public EngineTest {
protected:
    int run(int command, QxSet* set) {
        int r = qxuserc_exec_switch(command, nullptr, 0, set);
        if (set) QxSet_unref(set);
        return r;
    }
    static QxSet* with(const char* name, std::vector<std::pair<const char*, const char*>> members) {
        QxSet* s = qxset_new(name);
        for (auto& [k, v] : members) qxobj_set_str(s, k, v);
        return s;
    }
};

TEST_F(DispatchTest, UnknownCommandsAndBadObjects) {
    for (int c : {0, 3, 5, 6, 11, 15, 17, 21, 30, -4}) EXPECT_EQ(run(c, qxset_new("")), -1) << c;
    EXPECT_EQ(occurrences(log_text(), "qxuserc_switch_exec: unknown command."), 10u);
    EXPECT_EQ(qxuserc_exec_switch(7, nullptr, 0, nullptr), -1);
    EXPECT_NE(log_text().find("qxuserc_exec_switch: missing object."), std::string::npos);
    QxSet* s = qxset_new("");
    EXPECT_EQ(qxuserc_exec_switch(7, nullptr, -1, s), -1);
    QxSet_unref(s);
    EXPECT_NE(log_text().find("qxuserc_exec_switch: received an error."), std::string::npos);
}

TEST_F(DispatchTest, CommandsAnswerAsTheirTableSays) {
    qxuserc_db_set_zlan_enabled(0);
    struct Case {
        int command;
        QxSet* set;
        int result;
        int posted_type;  // 0: none
        const char* log;
    } cases[] = {
        {7, with("loop", {{"a", "1"}}), 0, 7, "qxuserc_exec_switch: loop-back loop"},
        {16, with("", {{"authenticated", "true"}}), 0, 0, nullptr},
        {16, with("", {{"user_name", "u"}}), -1, 0, "qxuserc_exec_switch: can't get gw."},
        {2, with("", {}), -1, 0, "qxuserc_exec_switch: can't get ca_name."},
        {2, with("ca", {}), -1, 0, "qxuserc_exec_switch: can't get mobj."},
        {1, with("no-such-site.invalid", {}), -2, 1, "qxuserc_manager_create: can't get IP address."},
        {4, with("", {{"src", "1"}, {"dst", "2"}, {"gw", "3"}}), -1, 0, "qxuserc_exec_switch: can't get packet_id."},
        {20, with("", {{"policy", "2"}}), -1, 0, "qxuserc_exec_switch: zlan features not enabled."},
        {22, with("", {}), 0, 0, "qxuserc_exec_switch: policy login."},
        {23, with("", {}), 0, 8, "qxuserc_exec_switch: load boot policy."},
        {28, with("", {}), 0, 28, nullptr},
    };
    for (Case& c : cases) {
        size_t before = sink.seen().size();
        EXPECT_EQ(run(c.command, c.set), c.result) << c.command;
        std::vector<Seen> seen = sink.seen();
        if (c.posted_type) {
            ASSERT_EQ(seen.size(), before + 1) << c.command;
            EXPECT_EQ(seen.back().type, c.posted_type);
        } else {
            EXPECT_EQ(seen.size(), before) << c.command;
        }
        if (c.log) {
            EXPECT_NE(log_text().find(c.log), std::string::npos) << c.log;
        }
    }
    const uint32_t key[] = {1};
    auto mode = drv->table_get("userc_mode", key);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->value, std::vector<uint32_t>{1});
}

TEST_F(DispatchTest, PolicyValuesAreChecked) {
    qxuserc_db_set_zlan_enabled(1);
    EXPECT_EQ(run(20, with("", {{"policy", "5"}})), -1);
    EXPECT_NE(log_text().find("qxuserc_exec_switch: Illegal policy value 5."), std::string::npos);
    EXPECT_EQ(run(20, with("", {})), -1);
    EXPECT_NE(log_text().find("qxuserc_exec_switch: can't get policy."), std::string::npos);
}

// Verified connections, more than one read of the table holds, as rows of
// {key: 5 words, value: 2 words}.
void fill_verified(QxDriver& drv, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) drv.table_put("userc_verified_connections", {i, 2, 3, 4, 6}, {7, i});
}

// A misconfigured desktop moves every verified connection to the blocked
// ones and the connections table.
TEST_F(DispatchTest, MisconfiguredMovesTheVerifiedConnections) {
    fill_verified(*drv, 300);
    EXPECT_EQ(run(29, with("", {})), 0);
    EXPECT_TRUE(drv->table_rows("userc_verified_connections").empty());
    std::vector<QxDrvEntry> blocked = drv->table_rows("userc_blocked_connections");
    ASSERT_EQ(blocked.size(), 300u);
    EXPECT_EQ(drv->table_rows("connections").size(), 300u);
    const uint32_t key[] = {299, 2, 3, 4, 6};
    auto row = drv->table_get("userc_blocked_connections", key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, (std::vector<uint32_t>{7, 299}));
    EXPECT_EQ(sink.seen().back().type, 29);
}

// Rows that cannot be moved end the move with a log line: they would come
// back on every read of the table.
TEST_F(DispatchTest, MisconfiguredEndsOnRowsThatCannotBeMoved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int64_t claim : {int64_t{0}, int64_t{5 | 30 << 16}, int64_t{40 | 1 << 16}}) {
        SCOPED_TRACE(claim);
        EXPECT_EXIT(
            {
                alarm(30);  // a move that never ends fails instead of hanging
                fill_verified(*drv, 300);
                drv->set_row_counts_claim(claim);
                run(29, with("", {}));
                bool logged = log_text().find("verified connections could not be moved") != std::string::npos;
                _exit(logged && drv->table_rows("userc_verified_connections").size() == 300 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

// The load writes the never-encrypted ports, loads the (empty) topology and
// ends well with the later modules' steps skipped, posting nothing.
TEST_F(DispatchTest, LoadWithAnEmptyNameSetsTheNoncryptPorts) {
    EXPECT_EQ(run(8, qxset_new("")), 0);
    for (uint32_t port : {264u, 256u, 258u}) {
        const uint32_t key[] = {6, port};
        EXPECT_TRUE(drv->table_get("userc_noncrypt_ports", key)) << port;
    }
    EXPECT_EQ(log_text().find("qxuserc_exec: Failed to load topology."), std::string::npos);
    EXPECT_EQ(sink.count(8), 0u);
}

// What the later modules' steps of a load answer, and the calls they saw.
struct LoadSteps {
    int lm = 0, dnsinfo = 0, hosts_lines = 0, dns = 0, xlate = 0, routing = 0, policy = 0, state = 0;
};
LoadSteps g_answers;
std::vector<std::string> g_calls;
int g_policy_seen = -1;

QxusercLoadHooks recording_load_hooks() {
    QxusercLoadHooks h;
    h.lm_refresh = [] { return g_calls.push_back("lm"), g_answers.lm; };
    h.dnsinfo_exists = [] { return g_answers.dnsinfo; };
    h.dns_hosts_lines_exists = [] { return g_answers.hosts_lines; };
    h.dns_refresh = [] { return g_calls.push_back("dns"), g_answers.dns; };
    h.dns_refresh_dns_xlate = [] { return g_calls.push_back("xlate"), g_answers.xlate; };
    h.ip_routing_enabled = [] { return g_answers.routing; };
    h.load_policy = [](int policy) { return g_calls.push_back("policy"), g_policy_seen = policy, g_answers.policy; };
    h.verification_state = [] { return g_calls.push_back("state"), g_answers.state; };
    return h;
}

TEST_F(DispatchTest, LoadRunsTheDnsAndPolicyStepsInOrder) {
    struct Case {
        const char* what;
        LoadSteps answers;
        bool zlan;
        const char* option;  // set true
        int result;
        std::vector<std::string> calls;
        int policy;  // the one loaded
        std::vector<int> modes;  // userc_mode entries 1, 2, 3 (-1 absent)
        const char* logged;
    };
    LoadSteps with_dns;
    with_dns.dnsinfo = 1;
    auto answers = [](LoadSteps a, auto change) { return change(a), a; };
    const std::vector<Case> cases = {
        {"every step, in order", with_dns, true, nullptr, 0, {"lm", "dns", "xlate", "policy", "state"}, 3, {0, -1, 1},
         nullptr},
        {"no DNS information leaves the hosts lines alone", {}, true, nullptr, 0, {"lm", "xlate", "policy", "state"}, 3,
         {0, -1, 1}, nullptr},
        {"only the hosts file's own lines", answers({}, [](LoadSteps& a) { a.hosts_lines = 1; }), true, nullptr, 0,
         {"lm", "dns", "xlate", "policy", "state"}, 3, {0, -1, 1}, nullptr},
        {"LMhosts failing is only logged", answers({}, [](LoadSteps& a) { a.lm = -1; }), true, nullptr, 0,
         {"lm", "xlate", "policy", "state"}, 3, {0, -1, 1}, "qxuserc_exec: Failed to load LMhosts info."},
        {"hosts lines failing", answers(with_dns, [](LoadSteps& a) { a.dns = -1; }), true, nullptr, -1, {"lm", "dns"},
         -1, {-1, -1, -1}, "qxuserc_exec: Failed to load DNS info."},
        {"translation failing", answers({}, [](LoadSteps& a) { a.xlate = -1; }), true, nullptr, -1, {"lm", "xlate"}, -1,
         {-1, -1, -1}, "qxuserc_exec: Failed to load DNS xlate info."},
        {"policy failing with ZLan", answers({}, [](LoadSteps& a) { a.policy = -1; }), true, nullptr, -1,
         {"lm", "xlate", "policy"}, 3, {-1, -1, -1}, "qxuserc_start_slave: failed to load policy."},
        {"policy failing without ZLan", answers({}, [](LoadSteps& a) { a.policy = -1; }), false, nullptr, 0,
         {"lm", "xlate", "policy"}, 3, {-1, -1, -1}, nullptr},
        {"a routing machine gets policy 0", answers({}, [](LoadSteps& a) { a.routing = 1; }), true, nullptr, 0,
         {"lm", "xlate", "policy", "state"}, 0, {0, -1, 1}, nullptr},
        {"verification state failing", answers({}, [](LoadSteps& a) { a.state = -1; }), true, nullptr, -1,
         {"lm", "xlate", "policy", "state"}, 3, {-1, -1, -1}, "qxuserc_start_slave: initialize verification inpect."},
        {"verified, clear traffic allowed", answers({}, [](LoadSteps& a) { a.state = 3; }), true,
         "allow_clear_in_enc_domain", 0, {"lm", "xlate", "policy", "state"}, 3, {1, 1, 1}, nullptr},
        {"stateful DHCP disabled", {}, true, "disable_stateful_dhcp", 0, {"lm", "xlate", "policy", "state"}, 3,
         {0, -1, -1}, nullptr},
    };
    qxuserc_set_load_hooks(recording_load_hooks());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxuserc_db_set_zlan_enabled(c.zlan);
        qxuserc_db_set_policy(3);
        QxSet* options = qxuserc_db_get_options();
        ASSERT_NE(options, nullptr);
        for (const char* o : {"allow_clear_in_enc_domain", "disable_stateful_dhcp"})
            qxobj_set_str(options, o, c.option && std::string(c.option) == o ? "true" : "false");
        for (uint32_t entry : {1u, 2u, 3u}) qx_dtab_del("userc_mode", &entry, 1);
        g_answers = c.answers;
        g_calls.clear();
        g_policy_seen = -1;
        std::ofstream(log_, std::ios::trunc).flush();
        EXPECT_EQ(run(8, qxset_new("")), c.result);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(g_policy_seen, c.policy);
        for (uint32_t entry : {1u, 2u, 3u}) {
            auto mode = drv->table_get("userc_mode", std::span<const uint32_t>(&entry, 1));
            const int expected = c.modes[entry - 1];
            EXPECT_EQ(mode ? static_cast<int>(mode->value.at(0)) : -1, expected) << "userc_mode " << entry;
        }
        if (c.logged) {
            EXPECT_NE(log_text().find(c.logged), std::string::npos) << c.logged;
        }
        EXPECT_EQ(sink.count(8), 0u);
    }
    qxuserc_set_load_hooks({});
}

// Started before logon, a load that ends well tells the logon module so by
// the named event it waits on; a missing event changes nothing but the log.
TEST_F(DispatchTest, ALoadBeforeLogonSignalsTheLogon) {
    qxuserc_set_started_before_logon(1);
    EXPECT_EQ(run(8, qxset_new("")), 0);
    EXPECT_NE(log_text().find("qxuserc_exec: Failed to open KV_ALIVE_SIGNAL"), std::string::npos);
    HANDLE ev = CreateEvent(1, 0, "KV_ALIVE_SIGNAL");
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(run(8, qxset_new("")), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // A failed load leaves the logon waiting.
    ResetEvent(ev);
    qxuserc_set_load_hooks(recording_load_hooks());
    g_answers = {};
    g_answers.xlate = -1;
    EXPECT_EQ(run(8, qxset_new("")), -1);
    EXPECT_NE(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    qxuserc_set_load_hooks({});
    qxuserc_set_started_before_logon(0);
    CloseHandle(ev);
}

}  // namespace
