// The engine's start, its thread and its shutdown.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "taken_port.h"
#include "tests/qxd/rdp_served.h"
#include "lib/qxsys/qxdtab.h"
#include "platform/win/thread.h"
#include "qxisakmp/isakmpd.h"

using namespace engine_test;

namespace {

TEST_F(EngineTest, StartsOnItsLoopWithTheDriverAndTheIkeDaemon) {
    ASSERT_EQ(qxuserc_goingup(5), 0);
    EXPECT_TRUE(drv->settings().engine_up);
    EXPECT_EQ(qxuserc_kernel_debug_level(), 5u);
    HANDLE t = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(qxuserc_exec(7, qxset_new("ping")), 0);
    std::vector<Seen> seen = sink.wait_for(7, 1);
    EXPECT_EQ(seen.back().name, "ping");
    // The daemon runs on the engine's loop: it bound a port and told the
    // kernel, and nothing reported a failed start.
    EXPECT_EQ(sink.count(5), 0u);
    EXPECT_NE(qxisakmpd_bound_port(), 0);
    EXPECT_EQ(drv->settings().ike_port, htons(qxisakmpd_bound_port()));
    EXPECT_EQ(drv->settings().debug_level, 5u);
    goingdown();
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    CloseHandle(t);
    qxisakmpd_shutdown();
}

// A daemon that cannot start is reported to the user, and the engine goes
// on.
TEST_F(EngineTest, AnIkeDaemonThatCannotStartIsReported) {
    QxusercEngineHooks hooks = qxuserc_engine_hooks();
    hooks.qxisakmpd_init = [](int, const char* const*) { return -1; };
    qxuserc_set_engine_hooks(hooks);
    ASSERT_EQ(qxuserc_goingup(5), 0);
    HANDLE t = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
    ASSERT_NE(t, nullptr);
    std::vector<Seen> seen = sink.wait_for(5, 1);
    ASSERT_EQ(sink.count(5), 1u);
    EXPECT_EQ(seen[0].code, 1048);
    ASSERT_EQ(qxuserc_exec(7, qxset_new("ping")), 0);
    seen = sink.wait_for(7, 1);
    EXPECT_EQ(seen.back().name, "ping");
    goingdown();
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    CloseHandle(t);
}

// Early ends record the reason for the user interface.
TEST_F(EngineTest, EarlyEndsRecordTheStartError) {
    {
        // The RDP port is taken: by another copy (an endpoint answers there)
        // the program is running already; by anything else the user is told
        // the port, the reason and the setting that moves it.
        ServedRdpEndpoint other_copy;
        TakenUdpPort other_program;
        ASSERT_NE(other_copy.port(), 0);
        ASSERT_NE(other_program.port(), 0);
        const std::string in_use = "Cannot bind UDP port " + std::to_string(other_program.port()) +
                                   " for RDP: Address already in use.\nAnother program may hold it; QXENC_RDP_PORT "
                                   "names another port (0: any free one). \n";
        const struct {
            const char* holder;
            uint16_t port;
            int code;
            std::string text;
        } cases[] = {
            {"another copy", other_copy.port(), 1015, "Program already running."},
            {"another program", other_program.port(), 1034, in_use},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.holder);
            qxuserc_set_rdp_port(c.port);
            ASSERT_EQ(qxuserc_goingup(0), 0);
            EXPECT_EQ(qxuserc_start_slave(QXUSERC_START_DRIVER), -1);
            EXPECT_EQ(qxuserc_start_error_code(), c.code);
            EXPECT_EQ(qxuserc_start_error_text(), c.text);
        }
        qxuserc_set_rdp_port(0);
    }

    // The driver refuses the debug level.
    drv->inject_status(QX_IOCTL_DEBUG, 22);
    ASSERT_EQ(qxuserc_goingup(7), 0);
    EXPECT_EQ(qxuserc_start_slave(QXUSERC_START_DRIVER), -1);
    EXPECT_EQ(qxuserc_start_error_code(), 1016);
    EXPECT_NE(log_text().find("qxuserc_start_slave: Failed to set debug level 00000007."), std::string::npos);
    goingdown();
    EXPECT_EQ(qxuserc_start_error_code(), -1);
}

// Boot mode serves commands only: no RDP, no icon timer, no IKE daemon, and
// no pause after the loop.
TEST_F(EngineTest, BootModeServesCommandsOnly) {
    ASSERT_EQ(qxuserc_goingup(0), 0);
    HANDLE t = qxuserc_engine_start_thread(QXUSERC_START_DRIVER | QXUSERC_START_BOOT);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(qxuserc_exec(7, qxset_new("boot")), 0);
    sink.wait_for(7, 1);
    EXPECT_EQ(sink.count(5), 0u);
    EXPECT_EQ(qxuserc_rdp_bound_port(), 0);
    // Level 0 with the driver flag: no debug level is sent.
    EXPECT_EQ(drv->settings().debug_level, 0u);
    goingdown();
    CloseHandle(t);
}

std::atomic<bool> g_entered{false};
HANDLE g_release = nullptr;
std::atomic<int> g_db_open_at_end{-1};
std::atomic<int> g_channel_open_at_end{-1};
int slow_switch(int, QxusercError*, int, QxSet*) {
    g_entered = true;
    WaitForSingleObject(g_release, INFINITE);
    g_db_open_at_end = qxuserc_db_is_open();
    g_channel_open_at_end = qxuserc_master_write_fd() != -1;
    return 0;
}

// goingdown from another thread waits until the command being run has ended
// before it closes what the command uses.
TEST_F(EngineTest, ShutdownWaitsForTheEngineThread) {
    g_release = CreateEvent(1, 0, nullptr);
    qxuserc_set_switch(slow_switch);
    ASSERT_EQ(qxuserc_goingup(0), 0);
    HANDLE t = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
    ASSERT_EQ(qxuserc_exec(7, qxset_new("slow")), 0);
    while (!g_entered) std::this_thread::yield();
    std::atomic<bool> down{false};
    std::thread closer([&] {
        goingdown();
        down = true;
    });
    EXPECT_FALSE(down.load());
    SetEvent(g_release);
    closer.join();
    EXPECT_EQ(g_db_open_at_end.load(), 1);
    EXPECT_EQ(g_channel_open_at_end.load(), 1);
    EXPECT_EQ(qxuserc_db_is_open(), 0);
    EXPECT_EQ(qxuserc_master_write_fd(), -1);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    // Only the first call works.
    goingdown();
    EXPECT_EQ(occurrences(log_text(), "goingdown:"), 0u);  // level 0: not verbose
    CloseHandle(t);
    CloseHandle(g_release);
}

TEST_F(EngineTest, ASecondGoingdownDoesNothing) {
    ASSERT_EQ(qxuserc_goingup(QXUSERC_LEVEL_VERBOSE), 0);
    goingdown();
    goingdown();
    EXPECT_EQ(occurrences(log_text(), "goingdown:\n"), 1u);
    const uint32_t key[] = {4};
    auto row = drv->table_get("userc_mode", key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, std::vector<uint32_t>{1});
}

// Registered before the engine starts, so it runs after goingdown at exit:
// the exit status says whether goingdown closed what it owns.
void exit_with_what_goingdown_left() {
    _exit(qxuserc_db_is_open() == 0 && qxuserc_master_write_fd() == -1 ? 0 : 2);
}

// A process that exits without calling goingdown still gets it, and it reads
// only live state: nothing goingdown uses is destroyed before it runs.
TEST_F(EngineTest, AnExitWithoutGoingdownShutsTheEngineDown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30);  // an exit that never ends fails instead of hanging
            std::atexit(exit_with_what_goingdown_left);
            if (qxuserc_goingup(QXUSERC_LEVEL_VERBOSE) != 0) _exit(3);
            if (!qxuserc_engine_start_thread(QXUSERC_START_DRIVER)) _exit(4);
            qxuserc_exec(7, qxset_new("on its way"));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// While the driver keeps marking encryption the icon blinks; it settles on
// idle one tick after the traffic stops.
TEST_F(EngineTest, IconBlinksWhileEncrypting) {
    struct Tick {
        bool encrypting;
        int report;  // 0: none
    } ticks[] = {{false, 0}, {true, 12}, {true, 11}, {true, 12}, {false, 11}, {false, 0}};
    const uint32_t key[] = {1};
    for (const Tick& tick : ticks) {
        if (tick.encrypting) drv->table_put("enc_timer", {1}, {1});
        size_t before = sink.seen().size();
        UpdateIcon();
        std::vector<Seen> seen = sink.seen();
        if (tick.report == 0) {
            EXPECT_EQ(seen.size(), before);
        } else {
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back().type, tick.report);
        }
        EXPECT_FALSE(drv->table_get("enc_timer", key));
    }
    EXPECT_EQ(qxuserc_icon_state(), 0);
}

}  // namespace
