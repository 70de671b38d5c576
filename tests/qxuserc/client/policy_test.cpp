// The desktop policy in the driver and the option, the reports of its
// changes, and the driver's reports of blocked connections.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "qxlog/qxlog_trap.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "qxuserc/client/qxuserc_topo.h"
#include "tests/qxuserc/client/engine_fixture.h"

namespace {

using engine_test::EngineTest;

constexpr uint32_t kWords[] = {0x0000ffff, 0x00021211, 0x00021111, 0x00020201, 0x00020000};
constexpr uint32_t kNone = 0xdeadbeef;  // no key-0 entry

class PolicyTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        open_db(true, 2);
        qxuserc_policy_install();
    }
    void TearDown() override {
        qxlog_trap_register(0x12e, nullptr);
        qxuserc_set_load_hooks({});
        qxuserc_set_topo_hooks({});
        if (qxuserc_db_is_open()) qxuserc_db_close();
        EngineTest::TearDown();
    }
    void open_db(bool zlan, int policy) {
        open_options_db(std::string("\t\t:zlan_enabled (") + (zlan ? "true" : "false") + ")\n\t\t:policy (" +
                        std::to_string(policy) + ")\n\t\t:last_policy_server (192.0.2.7)\n");
    }
    void set_mode_word(uint32_t word) {
        drv->reset();
        drv->define_table("userc_mode", {{256, 5, 0}});
        if (word != kNone) {
            ASSERT_EQ(drv->table_put("userc_mode", {0}, {word}), 0);
        }
    }
    uint32_t mode_word() const {
        auto e = drv->table_get("userc_mode", std::vector<uint32_t>{0});
        return e && !e->value.empty() ? e->value[0] : kNone;
    }
};

struct LoadCase {
    const char* what;
    bool zlan;
    uint32_t before;  // key 0 of userc_mode
    unsigned id;
    bool refuse_writes;
    int result;
    uint32_t after;
    int option_after;  // the option starts at 2
    int report_code;   // type 20: -100 none, 0 a policy set, 1040, or the marker -1
};

TEST_F(PolicyTest, LoadPolicy) {
    const LoadCase cases[] = {
        {"empty table reads as allow all; 3 is loaded", true, kNone, 3, false, 0, kWords[3], 3, 0},
        {"the policy in force: nothing set, still reported", true, kWords[1], 1, false, 0, kWords[1], 2, 0},
        {"0 on an empty table: nothing set", true, kNone, 0, false, 0, kNone, 2, 0},
        {"the boot word is replaced by the next load", true, QXUSERC_BOOT_MODE, 2, false, 0, kWords[2], 2, 0},
        {"the boot word and policy 4", true, QXUSERC_BOOT_MODE, 4, false, 0, kWords[4], 4, 0},
        {"a word that is no policy's", true, 0x1234, 2, false, -1, 0x1234, 2, 1040},
        {"policy 5", true, kWords[0], 5, false, -1, kWords[0], 2, -1},
        {"the driver refuses the write", true, kWords[0], 3, true, -1, kWords[0], 2, 1040},
        {"ZLan off", false, kWords[0], 3, false, -1, kWords[0], 2, -100},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        open_db(c.zlan, 2);
        set_mode_word(c.before);
        if (c.refuse_writes) drv->refuse_table_writes("userc_mode", 28);
        const size_t before = sink.seen().size();
        EXPECT_EQ(qxuserc_loadpolicy(c.id), c.result);
        drv->refuse_table_writes("userc_mode", 0);
        EXPECT_EQ(mode_word(), c.after);
        EXPECT_EQ(qxuserc_db_get_policy(), c.option_after);
        const auto seen = sink.seen();
        std::vector<engine_test::Seen> reports(seen.begin() + static_cast<long>(before), seen.end());
        if (c.report_code == -100) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].type, 20);
        EXPECT_EQ(reports[0].code, c.report_code);
        if (c.report_code == 0) {
            QxSet* set = qxset_read_text(reports[0].text.c_str());
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(qxobj_get_int_default(set, "policy", -1), static_cast<int>(c.id));
            qxset_free(set);
        }
    }
}

TEST_F(PolicyTest, ModesBothWays) {
    set_mode_word(kNone);
    EXPECT_EQ(qxuserc_getpolicy(), 0);
    for (unsigned p : {4u, 1u, 3u, 2u, 0u}) {
        ASSERT_EQ(qxuserc_loadpolicy(p), 0);
        EXPECT_EQ(mode_word(), kWords[p]);
        EXPECT_EQ(qxuserc_getpolicy(), static_cast<int>(p));
    }
    uint32_t mode = 0;
    EXPECT_EQ(qxuserc_getmode(nullptr), -1);
    ASSERT_EQ(qxuserc_setbootpolicy(), 0);
    EXPECT_EQ(qxuserc_getmode(&mode), 0);
    EXPECT_EQ(mode, QXUSERC_BOOT_MODE);
    EXPECT_EQ(qxuserc_getpolicy(), -1);
    // Other keys of the table are not the mode.
    set_mode_word(kNone);
    ASSERT_EQ(qxuserc_set_verification_mode(1), 0);
    EXPECT_EQ(qxuserc_getmode(&mode), 1);
    // No table at all.
    drv->reset();
    EXPECT_EQ(qxuserc_getmode(&mode), -1);
    EXPECT_EQ(qxuserc_getpolicy(), -1);
}

TEST_F(PolicyTest, PolicyCommand) {
    struct Case {
        const char* set;
        int result;
        uint32_t mode;
        uint32_t last_server;
    } cases[] = {
        {"(\n\t:policy (4)\n)", 0, kWords[4], 0},
        {"(\n\t:policy (5)\n)", -1, kNone, 0xc0000207},
        {"(\n\t:policy (-1)\n)", -1, kNone, 0xc0000207},
        {"()", -1, kNone, 0xc0000207},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        open_db(true, 2);
        set_mode_word(kNone);
        QxSet* set = qxset_read_text(c.set);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_POLICY_LOAD, nullptr, 0, set), c.result);
        qxset_free(set);
        EXPECT_EQ(mode_word(), c.mode);
        EXPECT_EQ(qxuserc_db_get_last_policy_server(), c.last_server);
    }
}

// A trap record as the driver's log channel carries it: marker, count, the
// arguments, the trap word, the alert word.
std::vector<uint32_t> trap_record(uint32_t code, const std::vector<uint32_t>& args) {
    std::vector<uint32_t> r = {0, static_cast<uint32_t>(args.size())};
    r.insert(r.end(), args.begin(), args.end());
    r.push_back(code << 12);
    r.push_back(0);
    return r;
}

TEST_F(PolicyTest, BlockedConnectionTrap) {
    // Addresses in network order, one above 2^31 as an unsigned word.
    const std::vector<uint32_t> args = {0x0102a8c0, 1025, 0xfe00000a, 80, 6, 1, 3, 0x0502a8c0};
    std::vector<uint32_t> rec = trap_record(0x12e, args);
    ASSERT_EQ(log_trap(nullptr, reinterpret_cast<uint8_t*>(rec.data()), static_cast<int>(rec.size() * 4)), 0);
    const auto seen = sink.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 21);
    QxSet* set = qxset_read_text(seen[0].text.c_str());
    ASSERT_NE(set, nullptr);
    const char* names[] = {"src", "s_port", "dst", "d_port", "proto", "direction", "ifid", "ifaddr"};
    for (size_t i = 0; i < 8; ++i) {
        unsigned v = 0;
        EXPECT_TRUE(qxobj_get_uint(set, names[i], &v)) << names[i];
        EXPECT_EQ(v, args[i]) << names[i];
    }
    qxset_free(set);
    // A record with a count other than eight is refused, nothing posted.
    rec = trap_record(0x12e, {1, 2, 3});
    EXPECT_EQ(log_trap(nullptr, reinterpret_cast<uint8_t*>(rec.data()), static_cast<int>(rec.size() * 4)), -1);
    EXPECT_EQ(sink.seen().size(), 1u);
}

// The reports of a flood of blocked connections are the user interface's:
// the engine keeps none of them (the leak check at exit sees the rest).
class CountingSink : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        if (r->type() == 21 && r->object()) ++count;
        return 0;
    }
    std::atomic<int> count{0};
};

TEST_F(PolicyTest, TrapFloodKeepsNothing) {
    CountingSink counting;
    qxuserc_set_report_sink(&counting);
    std::vector<uint32_t> rec;
    for (uint32_t i = 0; i < 100000; ++i) {
        rec = trap_record(0x12e, {i, 1, 2, 3, 17, 0, 1, 4});
        log_trap(nullptr, reinterpret_cast<uint8_t*>(rec.data()), static_cast<int>(rec.size() * 4));
    }
    qxuserc_set_report_sink(&sink);
    EXPECT_EQ(counting.count.load(), 100000);
}

}  // namespace
