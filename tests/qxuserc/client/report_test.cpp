// Reports, messages, the status-line stack and the dispatcher's answers.
#include <unistd.h>

#include "engine_fixture.h"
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
// then stops where the DNS tables would be loaded, saying so.
TEST_F(DispatchTest, LoadWithAnEmptyNameSetsTheNoncryptPorts) {
    EXPECT_EQ(run(8, qxset_new("")), -1);
    for (uint32_t port : {264u, 256u, 258u}) {
        const uint32_t key[] = {6, port};
        EXPECT_TRUE(drv->table_get("userc_noncrypt_ports", key)) << port;
    }
    EXPECT_EQ(log_text().find("qxuserc_exec: Failed to load topology."), std::string::npos);
    EXPECT_NE(log_text().find("LMhosts and DNS handling is not built"), std::string::npos);
}

}  // namespace
