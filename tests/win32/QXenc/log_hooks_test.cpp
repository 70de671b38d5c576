// qxenc opens local logging through the engine's hook: the driver's traps
// then reach the log library's handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxtrack.h"
#include "platform/driver/qxdriver.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_sys.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "win32/QXenc/qxenc_app.h"

namespace {

// One call of the message hook. The vectors nums and texts have an entry for every value, so an
// index means the same value in both; text keeps only the last string that was not null.
struct Message {
    std::string format;
    int action;
    std::string names;
    std::vector<uint32_t> nums;
    std::string text;
    std::vector<std::string> texts;
};
std::vector<Message> g_messages;

// Copies all it is given into strings and numbers of its own, so the checks can run long after the
// call. A null name list or text becomes an empty string.
void on_message(const char* format, int action, const char* names, const QxLogValue* v, int n) {
    Message m{format, action, names ? names : "", {}, {}, {}};
    for (int i = 0; i < n; ++i) {
        m.nums.push_back(v[i].num);
        if (v[i].text) m.text = v[i].text;
        m.texts.emplace_back(v[i].text ? v[i].text : "");
    }
    g_messages.push_back(m);
}

size_t g_want = 1;
// Runs as a timer inside the event loop, setting itself again at intervals of 10 until g_want
// messages have come. The count of ticks is static, so both loops of the test share the 500 rounds
// after which it gives up.
void stop_when_seen(void*) {
    static int ticks = 0;
    if (g_messages.size() >= g_want || ++ticks > 500) T_event_do_exit(nullptr);
    else T_event_do_timeout(nullptr, 10, stop_when_seen, nullptr);
}

}  // namespace

TEST(QxencLogging, TrapsReachTheLogLibraryThroughTheEngineHook) {
    char tmpl[] = "/tmp/qxenc-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("QX_RUNDIR", tmpl, 1);
    qxuserc_engine_hooks_reset();
    qxenc_install_log_hooks();
    QxusercEngineHooks hooks = qxuserc_engine_hooks();
    ASSERT_EQ(hooks.qxlog_open_local, &qxlog_open_local);
    ASSERT_EQ(hooks.qxlog_close_local, &qxlog_close_local);

    std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
    ASSERT_TRUE(drv);
    drv->reset();
    // Logging is opened through the hook and not by a direct call, so the test covers the path the
    // engine takes.
    ASSERT_EQ(hooks.qxlog_open_local(0), 0);
    qxlog_set_message_hook(on_message);
    // A SYN-attack trap: source, source port, destination, service,
    // protocol, state 4, method 1.
    const uint32_t args[] = {0x0a000001, 1234, 0x0a000002, 80, 6, 4, 1};
    ASSERT_EQ(drv->raise_trap(0x180, args), 0);
    T_event_do_timeout(nullptr, 0, stop_when_seen, nullptr);
    T_event_do_mainloop(nullptr);

    // An account trap of a connection whose user the tracking tables hold.
    const QxTrackUser user{"bob", "ftp://files", "accept", "rule 4", "work", "ufp"};
    // These five values equal the first five of the trap below; the user and the mapped source are
    // found by them.
    const QxTrackKey key{0x0a000001, 1234, 0x0a000002, 21, 6};
    ASSERT_EQ(qxd_add_to_tracked(key, nullptr, 0, 0xc0000209, 4321, &user, 0, kQxMapSource, 0), 0);
    const uint32_t acct[14] = {0x0a000001, 1234, 0x0a000002, 21, 6, 2, 30, 500, 5, 777, 0, 0, 0, 0};
    ASSERT_EQ(drv->raise_trap(0x200, acct), 0);
    // The first message is still in the list, so the loop has to wait for a total of two.
    g_want = 2;
    T_event_do_timeout(nullptr, 0, stop_when_seen, nullptr);
    T_event_do_mainloop(nullptr);
    // Everything is undone before the checks, because a failing ASSERT leaves the test at once and
    // would skip it.
    qxlog_set_message_hook(nullptr);
    qxlog_set_acct_user_lookup(nullptr);
    qxd_track_reset();
    qxuserc_engine_hooks_reset();
    std::filesystem::remove_all(tmpl);
    ASSERT_EQ(g_messages.size(), 2u);
    const Message& a = g_messages[1];
    EXPECT_EQ(a.format, "account");
    EXPECT_EQ(a.action, 2);
    ASSERT_EQ(a.nums.size(), 18u);
    // The mapped source replaces the connection's.
    EXPECT_EQ(std::vector<uint32_t>(a.nums.begin(), a.nums.begin() + 4),
              (std::vector<uint32_t>{0xc0000209, 4321, 0x0a000002, 21}));
    // The range takes indexes 9 to 14. The URL, second in the track record, comes last here.
    EXPECT_EQ(std::vector<std::string>(a.texts.begin() + 9, a.texts.begin() + 15),
              (std::vector<std::string>{"bob", "accept", "rule 4", "work", "ufp", "ftp://files"}));
    EXPECT_EQ(g_messages[0].format, "synatk");
    EXPECT_EQ(g_messages[0].action, 1);
    EXPECT_EQ(g_messages[0].names, "src s_port dst service proto rule message");
    // The message field is a text, so its number is 0. The trap's state and method are not among
    // the numbers.
    EXPECT_EQ(g_messages[0].nums, (std::vector<uint32_t>{0x0a000001, 1234, 0x0a000002, 80, 6, 0, 0}));
    EXPECT_EQ(g_messages[0].text, "Quellbar warning: SYN -> SYN-ACK -> RST");
}
