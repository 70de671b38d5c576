// Registered messages, thread posts and broadcasts between two processes,
// and datagrams the bus must refuse.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/ui/bus.h"
#include "platform/win/rundir.h"
#include "platform/win/thread.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

class BusTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_EQ(qx_bus_start(), 1);
    }
    void TearDown() override {
        qx_bus_stop();
        UiTest::TearDown();
    }
    // Sends raw bytes to this process's bus socket.
    static void send_raw(const void* data, size_t n) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = qx_rundir_path(("ui-bus-" + std::to_string(getpid())).c_str(), nullptr);
        std::memcpy(a.sun_path, path.c_str(), path.size());
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
    }
    // The next message of this thread within the time, or WM_NULL.
    static MSG next(int64_t ms) {
        MSG got;
        qx_thread_set_handler([&](const MSG& m) { got = m; });
        qx_ui_pump_until([&] { return got.message != WM_NULL; }, ms);
        qx_thread_set_handler(nullptr);
        return got;
    }
};

TEST_F(BusTest, NamesNumbersAndPostsAcrossTwoProcesses) {
    // This process registers in another order than the peer does.
    UINT ping = RegisterWindowMessage("PING-test");  // names ignore case
    UINT pong = RegisterWindowMessage("pong-test");
    UINT quit = RegisterWindowMessage("quit-test");
    ASSERT_NE(ping, 0u);
    EXPECT_GE(ping, WM_REGISTERED_FIRST);
    EXPECT_EQ(RegisterWindowMessage("ping-test"), ping);
    EXPECT_NE(pong, ping);
    FILE* peer = popen(QX_UI_PEER, "r");
    ASSERT_NE(peer, nullptr);
    unsigned peer_tid = 0, peer_ping = 0;
    ASSERT_EQ(std::fscanf(peer, "ready %u %u", &peer_tid, &peer_ping), 2);
    EXPECT_EQ(peer_ping, ping);

    // A broadcast reaches the peer's window; the peer answers this thread.
    DWORD me = GetCurrentThreadId();
    ASSERT_EQ(PostMessage(HWND_BROADCAST, ping, me, 41), 1);
    MSG m = next(5000);
    EXPECT_EQ(m.message, pong);
    EXPECT_EQ(m.lParam, 42);
    EXPECT_EQ(m.wParam, static_cast<WPARAM>(getpid()));  // the peer knew who asked
    EXPECT_EQ(m.sender_uid, geteuid());

    // A post to the peer's thread.
    ASSERT_EQ(PostThreadMessage(peer_tid, ping, me, 50), 1);
    m = next(5000);
    EXPECT_EQ(m.message, pong);
    EXPECT_EQ(m.lParam, 52);

    // Only registered messages cross; the peer's window-less queue would not
    // know what to do with a private number.
    EXPECT_EQ(PostThreadMessage(peer_tid, WM_USER + 5, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_MESSAGE));

    // WM_COMMAND broadcasts reach the peer's window, its lParam (a control
    // of ours) dropped; other system messages stay in this process.
    const struct {
        UINT message;
        WPARAM wParam;
        bool crosses;
    } system[] = {{WM_CLOSE, 0, false}, {WM_COMMAND, IDCANCEL, true}, {WM_USER + 5, 3, false}, {WM_COMMAND, IDOK, true}};
    for (const auto& c : system) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(PostMessage(HWND_BROADCAST, c.message, c.wParam, 77), 1);
        m = next(c.crosses ? 5000 : 300);
        EXPECT_EQ(m.message, c.crosses ? pong : WM_NULL);
        if (c.crosses) {
            EXPECT_EQ(m.wParam, c.wParam);
            EXPECT_EQ(m.lParam, 0);
        }
    }
    // Across to one thread only registered messages go.
    EXPECT_EQ(PostThreadMessage(peer_tid, WM_COMMAND, IDOK, 0), 0);

    ASSERT_EQ(PostThreadMessage(peer_tid, quit, 0, 0), 1);
    EXPECT_EQ(pclose(peer), 0);
    // The peer's socket went with it.
    EXPECT_EQ(PostThreadMessage(peer_tid, ping, me, 0), 0);
}

TEST_F(BusTest, BadNames) {
    for (const char* bad : {"", "line\nbreak", "tab\there"}) EXPECT_EQ(RegisterWindowMessage(bad), 0u) << bad;
    EXPECT_EQ(RegisterWindowMessage(std::string(256, 'x').c_str()), 0u);
    EXPECT_NE(RegisterWindowMessage(std::string(255, 'x').c_str()), 0u);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

// Damaged datagrams are counted and dropped; nothing reaches the queue.
TEST_F(BusTest, DamagedDatagramsAreRefused) {
    UINT known = RegisterWindowMessage("known-test");
    ASSERT_NE(known, 0u);
    QxBusMessage good;
    good.kind = QX_BUS_THREAD;
    good.thread_id = GetCurrentThreadId();
    good.lParam = 7;
    good.name = "known-test";
    uint8_t buf[QX_BUS_MAX + 64];
    size_t n = qx_bus_encode(good, buf, sizeof buf);
    ASSERT_GT(n, QX_BUS_HEADER);

    std::vector<uint8_t> whole(buf, buf + n);
    std::vector<uint8_t> too_long(whole);
    too_long.resize(QX_BUS_MAX + 40, 'x');
    too_long[5] = 255;
    std::vector<uint8_t> unknown(whole);
    std::memcpy(unknown.data() + QX_BUS_HEADER, "nothing-te", 10);
    std::vector<uint8_t> bad_kind(whole);
    bad_kind[4] = 9;
    std::vector<uint8_t> control_char(whole);
    control_char[QX_BUS_HEADER] = '\n';
    // A system message by a registered name, or one the bus does not carry.
    std::vector<uint8_t> system_registered(whole);
    system_registered[4] = QX_BUS_SYSTEM;
    QxBusMessage close_all = good;
    close_all.kind = QX_BUS_SYSTEM;
    close_all.name = "WM_CLOSE";
    std::vector<uint8_t> system_uncarried(QX_BUS_MAX);
    system_uncarried.resize(qx_bus_encode(close_all, system_uncarried.data(), system_uncarried.size()));
    std::vector<uint8_t> cases[] = {
        std::vector<uint8_t>(whole.begin(), whole.begin() + 10),  // cut in the header
        std::vector<uint8_t>(whole.begin(), whole.end() - 1),     // cut in the name
        too_long, unknown, bad_kind, control_char, system_registered, system_uncarried, {},
    };
    unsigned long before = qx_bus_refused();
    for (auto& c : cases) send_raw(c.data(), c.size());
    qx_ui_wait_for([&] { return qx_bus_refused() >= before + std::size(cases); }, 5000);
    EXPECT_EQ(qx_bus_refused(), before + std::size(cases));
    EXPECT_EQ(next(100).message, WM_NULL);

    // The intact one arrives.
    send_raw(whole.data(), whole.size());
    MSG m = next(5000);
    EXPECT_EQ(m.message, known);
    EXPECT_EQ(m.lParam, 7);
    EXPECT_EQ(m.sender_pid, static_cast<DWORD>(getpid()));
}

// The exit status of a child within the time; -1 (and the child killed)
// when it hangs.
int wait_child(pid_t child, int ms) {
    int status = 0;
    for (int waited = 0; waited < ms; waited += 10) {
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// A child forked after this process joined the bus: its bus is its own (it
// hears what is addressed to it once it starts), and neither its start nor
// its stop, as an exit clean-up calls it, touches this process's socket.
TEST_F(BusTest, ForkedChildHasABusOfItsOwn) {
    UINT ping = RegisterWindowMessage("ping-test");
    UINT back = RegisterWindowMessage("back-test");
    ASSERT_NE(back, 0u);
    const DWORD parent_tid = GetCurrentThreadId();
    const std::string parent_socket = qx_rundir_path(("ui-bus-" + std::to_string(getpid())).c_str(), nullptr);
    // This thread has its queue before the fork, as after any earlier test.
    EXPECT_EQ(next(1).message, WM_NULL);
    enum { heard = 0, start_failed = 2, nothing_heard = 3, wrong = 4, back_failed = 5 };
    const struct {
        const char* what;
        bool child_starts;
    } cases[] = {{"child starts its own bus", true}, {"child never starts, only stops", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            int code = heard;
            if (c.child_starts && qx_bus_start() != 1) code = start_failed;
            next(1);  // a post finds the child's queue only once it has one
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(back_failed);
            if (c.child_starts && code == heard) {
                MSG m = next(5000);
                if (m.message == WM_NULL) {
                    code = nothing_heard;
                } else if (m.message != ping || m.lParam != 7 || m.sender_pid != static_cast<DWORD>(getppid())) {
                    code = wrong;
                }
            }
            qx_bus_stop();
            if (PostThreadMessage(parent_tid, back, static_cast<WPARAM>(getpid()), 0) != 1) code = back_failed;
            _exit(code);
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char one = 0;
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(read(ready[0], &one, 1), 1);
        close(ready[0]);
        if (c.child_starts) {
            EXPECT_EQ(PostThreadMessage(static_cast<DWORD>(child), ping, 0, 7), 1);
        }
        MSG m = next(5000);  // this process still hears, after the child's stop
        EXPECT_EQ(m.message, back);
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(child));
        EXPECT_EQ(wait_child(child, 5000), heard);
        struct stat st;
        EXPECT_EQ(lstat(parent_socket.c_str(), &st), 0) << "the child removed this process's socket";
    }
}

// Another account cannot post to us at all.
TEST_F(BusTest, AnotherUserIsNotHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    UINT known = RegisterWindowMessage("known-test");
    QxBusMessage msg;
    msg.kind = QX_BUS_THREAD;
    msg.thread_id = GetCurrentThreadId();
    msg.name = "known-test";
    uint8_t buf[QX_BUS_MAX];
    size_t n = qx_bus_encode(msg, buf, sizeof buf);
    std::string path = qx_rundir_path(("ui-bus-" + std::to_string(getpid())).c_str(), nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size());
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        _exit(sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(next(200).message, known);
}

}  // namespace
