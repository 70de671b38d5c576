// The view on the running engine: a connection the in-process driver blocks
// comes up as its trap, through the engine's log channel and the program's
// report poster, to the tray and the policy log.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/qxu/qxsym.h"
#include "platform/ui/tray.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "tests/qxuserc/client/qxz_fixture.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_view.h"

using namespace qxz_test;

namespace {

class ViewEndToEnd : public QxzTest {
public:
    ViewEndToEnd() { engine_thread = true; }

protected:
    void SetUp() override {
        qxenc_test::start_engine_fixture([this] { QxzTest::SetUp(); });
        if (HasFatalFailure()) return;
        qxuserc_policy_install();
        std::filesystem::create_directories(dir_ + "/etc");
        std::ofstream(dir_ + "/etc/services") << "http 80/tcp\ndomain 53/udp\n";
        std::ofstream(dir_ + "/etc/protocols") << "icmp 1 ICMP\ntcp 6 TCP\nudp 17 UDP\n";
        sym_set_database_dir((dir_ + "/etc").c_str());
        qx_ui_clock_manual(true);
        QxencViewHooks hooks;
        hooks.end_program = [] {};
        qxenc_view_set_hooks(hooks);
        std::ofstream(dir_ + "/kv.log").close();  // the log is kept only where it exists
        ASSERT_EQ(qxenc_open_policy_log(dir_ + "/kv.log", false), 1);
        ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0u);
        qxuserc_set_report_sink(&poster);
    }
    void TearDown() override {
        qxuserc_set_report_sink(&prompts);
        qxenc_view_destroy();
        qxenc_view_set_hooks({});
        qxenc_close_policy_log();
        qx_ui_clock_manual(false);
        sym_set_database_dir(nullptr);
        QxzTest::TearDown();
    }
    static void pump() {
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
    }
    static int tray_icon() {
        std::vector<QxTrayIcon> icons = qx_tray_icons();
        return icons.empty() ? 0 : icons.back().icon;
    }
    std::vector<std::string> policy_log() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/kv.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Pumps until the policy log has n lines (or 10 s).
    bool wait_for_lines(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            pump();
            if (policy_log().size() >= n) return true;
            usleep(5000);
        }
        return false;
    }
    QxencReportPoster poster;
};

TEST_F(ViewEndToEnd, BlockedConnectionsBlinkTheTrayAndFillThePolicyLog) {
    const uint32_t here = inet_addr("10.1.2.3"), there = inet_addr("172.16.0.9");
    const int idle = tray_icon();
    ASSERT_NE(idle, 0);
    size_t n = 0;
    for (const qxenc_test::BlockLineCase& c : qxenc_test::kBlockLines) {
        SCOPED_TRACE(c.tail);
        // The driver's words: addresses in network order, ports in host order.
        const uint32_t args[] = {here,
                                 static_cast<uint32_t>(c.s_port),
                                 there,
                                 static_cast<uint32_t>(c.d_port),
                                 static_cast<uint32_t>(c.proto),
                                 static_cast<uint32_t>(c.direction),
                                 1,
                                 here};
        ASSERT_EQ(drv->raise_trap(0x12e, args), 0);
        ASSERT_TRUE(wait_for_lines(++n)) << log_text();
        const std::vector<std::string> log = policy_log();
        ASSERT_EQ(log.size(), n);
        const size_t dash = log.back().find(" - ");
        ASSERT_NE(dash, std::string::npos) << log.back();
        EXPECT_EQ(log.back().substr(dash + 3), c.tail);
        // The blocking icon for 500 ms, then the one before.
        EXPECT_EQ(tray_icon(), 258);
        EXPECT_TRUE(qxenc_view_state().blink);
        qx_ui_clock_advance(499);
        pump();
        EXPECT_EQ(tray_icon(), 258);
        qx_ui_clock_advance(1);
        pump();
        EXPECT_EQ(tray_icon(), idle);
        EXPECT_FALSE(qxenc_view_state().blink);
    }
    // A trap cut short of its eight words is no connection: nothing logged.
    // Traps are served in order, so the next line is the whole trap's.
    const uint32_t cut[] = {here, 2, there, 80, 6, 1, 1};
    ASSERT_EQ(drv->raise_trap(0x12e, cut), 0);
    const uint32_t whole[] = {here, 1, there, 80, 6, 1, 1, here};
    ASSERT_EQ(drv->raise_trap(0x12e, whole), 0);
    ASSERT_TRUE(wait_for_lines(n + 1));
    EXPECT_NE(policy_log().back().find("from port 1 to http"), std::string::npos) << policy_log().back();
}

}  // namespace
