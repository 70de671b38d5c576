// Local logging from the driver's channel, end to end on the in-process
// driver.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "log_fixture.h"
#include "platform/driver/qxdriver.h"
#include "platform/win/osinfo.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_sys.h"
#include "qxlog/qxlog_trap.h"
#include "tests/lib/qxu/log_capture.h"

namespace {

// One entry per handled trap, so the size counts dispatches and the content shows the arguments.
// It sits at file scope because on_trap is a plain function with no user pointer.
std::vector<std::vector<uint32_t>> g_args;
int g_reloads;

void on_trap(const uint32_t* a, int n, const uint8_t*, int) { g_args.emplace_back(a, a + n); }

// Wraps a record the way a block holds it: a length word, the record, then a four-byte trailer
// that begins with the kind. The word is the record size plus 4 while the whole item takes 8 bytes
// more than the record, so a 32-byte record gives a word of 36 in an item of 40 bytes.
std::vector<uint8_t> item(const std::vector<uint8_t>& rec, uint8_t kind) {
    std::vector<uint8_t> b;
    uint32_t l = static_cast<uint32_t>(rec.size() + 4);
    b.resize(4);
    std::memcpy(b.data(), &l, 4);
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), {kind, 63, 0, 0});
    return b;
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxlog-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        run_ = tmpl;
        setenv("QX_RUNDIR", run_.c_str(), 1);
        drv_ = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv_);
        drv_->reset();
        g_args.clear();
        g_reloads = 0;
        qxlog_trap_register(0x121, on_trap);
        QxLogSysHooks h;
        h.reload_policy_on_ifchange = [] { return ++g_reloads; };
        qxlog_set_sys_hooks(h);
    }
    void TearDown() override {
        qxlog_trap_register(0x121, nullptr);
        qxlog_set_sys_hooks(QxLogSysHooks{});
        // The version is process-wide and the last case of the first test leaves it at major 4, so
        // it is set again here for whatever runs next.
        qx_os_set_version(3, 0, 0);
        std::filesystem::remove_all(run_);
    }
    std::string run_;
    std::shared_ptr<QxDriver> drv_;
};

}  // namespace

TEST_F(Channel, OneLoggerAndItsTraps) {
    // Another process holds the local-logger lock.
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child reports its lock result as one byte; the parent goes on only if that is 1.
        char r = static_cast<char>(qx_kernel_open() == 0 ? qx_kernel_lock() : -1);
        if (write(report[1], &r, 1) != 1) _exit(2);
        char c;
        // Blocking here keeps the child alive, and the lock with it, until the parent writes to
        // go. _exit leaves without running the test program's exit handlers in the child.
        _exit(read(go[0], &c, 1) == 1 ? 0 : 3);
    }
    char r = 0;
    ASSERT_EQ(read(report[0], &r, 1), 1);
    ASSERT_EQ(r, 1);
    {
        LogCapture log;
        EXPECT_EQ(qxlog_open_local(0), -1);
        std::string text = log.text();
        EXPECT_NE(text.find("Another logger is running"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to lock qx"), std::string::npos) << text;
    }
    char c = 'x';
    ASSERT_EQ(write(go[1], &c, 1), 1);
    int st = 0;
    // The child has to be gone before the next open, which would otherwise still find the lock
    // taken.
    waitpid(pid, &st, 0);
    for (int fd : {report[0], report[1], go[0], go[1]}) close(fd);

    ASSERT_EQ(qxlog_open_local(0), 0);
    const uint32_t args[] = {11, 12, 13, 14, 15, 16};
    ASSERT_EQ(drv_->raise_trap(0x121, args), 0);
    ASSERT_TRUE(logtest::run_loop_until([] { return !g_args.empty(); }, 5000));
    EXPECT_EQ(g_args[0], (std::vector<uint32_t>{11, 12, 13, 14, 15, 16}));

    // Several items in one block; then a block whose second item runs past
    // its end, of which nothing is dispatched.
    g_args.clear();
    std::vector<uint32_t> a1 = {1, 2, 3, 4, 5, 6}, a2 = {6, 5, 4, 3, 2, 1};
    auto t1 = item(qxdrv_trap_record(0x121, a1, {}), 0), t2 = item(qxdrv_trap_record(0x121, a2, {}), 0);
    std::vector<uint8_t> two = t1;
    two.insert(two.end(), t2.begin(), t2.end());
    ASSERT_EQ(drv_->post_block(two), 0);
    ASSERT_TRUE(logtest::run_loop_until([] { return g_args.size() == 2; }, 5000));
    EXPECT_EQ(g_args[0], a1);
    EXPECT_EQ(g_args[1], a2);
    g_args.clear();
    std::vector<uint8_t> broken = two;
    // Losing 8 bytes leaves the first item whole, while the length word of the second now reaches
    // past the end of the block.
    broken.resize(broken.size() - 8);
    ASSERT_EQ(drv_->post_block(broken), 0);
    ASSERT_EQ(drv_->raise_trap(0x121, args), 0);  // a good one after it
    ASSERT_TRUE(logtest::run_loop_until([] { return !g_args.empty(); }, 5000));
    // The broken block was posted first, so a single entry that starts with 11 shows that its
    // intact first item was held back too and that the channel reads on behind it.
    EXPECT_EQ(g_args.size(), 1u);
    EXPECT_EQ(g_args[0][0], 11u);

    // System event 12: a policy reload on Windows 2000 and later only.
    struct Case {
        DWORD major;
        int reloads;
    };
    for (Case k : {Case{5, 1}, Case{4, 0}}) {
        SCOPED_TRACE(k.major);
        g_reloads = 0;
        qx_os_set_version(VER_PLATFORM_WIN32_NT, k.major, 0);
        // The zero fill also ends the name, which goes in at byte 12 behind the three words.
        std::vector<uint8_t> rec(32, 0);
        uint32_t w[3] = {12, 1, 1};
        std::memcpy(rec.data(), w, sizeof w);
        std::memcpy(rec.data() + 12, "eth9", 4);
        LogCapture log;
        ASSERT_EQ(drv_->post_record(rec, QxDrvTrailer{252, 63, 0, 0}), 0);
        ASSERT_EQ(drv_->raise_trap(0x121, args), 0);  // marks the end of the events
        // Handlers run from the loop, so clearing after the raise drops what the previous case
        // left and not the trap just raised.
        g_args.clear();
        ASSERT_TRUE(logtest::run_loop_until([] { return !g_args.empty(); }, 5000));
        EXPECT_EQ(g_reloads, k.reloads);
        // The message is expected for both versions; what differs is the reload count.
        EXPECT_NE(log.text().find("new interface was installed: eth9 (ifn=1) reloading"), std::string::npos);
    }
}

// Each engine start opens local logging anew, and each stop closes it: the
// channel keeps one reader, so starts never run out of the loop's slots and
// a trap is handled once.
TEST_F(Channel, ReopenedChannelKeepsOneReader) {
    // Odd passes close the channel and even ones leave it open, so an open is tried both on a
    // closed channel and on one still open. There are twice as many opens as the loop has slots,
    // so losing one slot per open would run them out.
    for (int i = 0; i < 2 * T_EVENT_MAX_HANDLES; ++i) {
        ASSERT_EQ(qxlog_open_local(0), 0) << i;
        if (i % 2) qxlog_close_local();
    }
    ASSERT_EQ(qxlog_open_local(0), 0);
    const uint32_t args[] = {21, 22, 23, 24, 25, 26};
    ASSERT_EQ(drv_->raise_trap(0x121, args), 0);
    ASSERT_TRUE(logtest::run_loop_until([] { return !g_args.empty(); }, 5000));
    EXPECT_EQ(g_args.size(), 1u);

    // Closed, the channel's traps wait in the driver for the next open.
    qxlog_close_local();
    g_args.clear();
    ASSERT_EQ(drv_->raise_trap(0x121, args), 0);
    // The wait is meant to time out. The same trap, raised once, must then arrive after the next
    // open.
    EXPECT_FALSE(logtest::run_loop_until([] { return !g_args.empty(); }, 200));
    ASSERT_EQ(qxlog_open_local(0), 0);
    ASSERT_TRUE(logtest::run_loop_until([] { return !g_args.empty(); }, 5000));
    qxlog_close_local();
}
