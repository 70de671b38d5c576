#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "lib/qxu/qxos.h"
#include "platform/win/handle.h"
#include "platform/win/osinfo.h"

namespace {

// A child that says it is ready, then waits (at most 10 s) for its emulated
// signal sig when it handles one (sig > 0), exiting 7 when it arrives; a
// child with sig 0 handles none and just waits.
pid_t start_child(int sig) {
    int ready[2];
    if (pipe(ready) < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        HANDLE ev = nullptr;
        if (sig > 0) {
            std::string name = "EVENT_" + std::to_string(getpid()) + "_" + std::to_string(sig);
            ev = CreateEvent(0, 0, name.c_str());
            if (!ev) _exit(2);
        }
        alarm(10);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (!ev) for (;;) pause();
        _exit(WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0 ? 7 : 3);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class OsKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_grace_ = os_kill_set_grace_ms(200);
        char tmpl[] = "/tmp/qxoskillXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_RUNDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        os_kill_set_grace_ms(old_grace_);
        unsetenv("QX_RUNDIR");
        std::filesystem::remove_all(dir_);
    }
    int old_grace_ = 0;
    std::string dir_;
};

TEST_F(OsKillTest, ChildThatHandlesSignal15Ends) {
    pid_t pid = start_child(15);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(os_kill(pid, 15), 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(OsKillTest, ChildThatIgnoresSignal15IsTerminated) {
    pid_t pid = start_child(0);
    ASSERT_GT(pid, 0);
    // A successful termination reports success.
    EXPECT_EQ(os_kill(pid, 15), 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(OsKillTest, OtherSignalsAreOnlySent) {
    pid_t pid = start_child(SIGUSR1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(os_kill(pid, SIGUSR1), 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(OsKillTest, GoneProcessFails) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    wait_status(pid);
    EXPECT_EQ(os_kill(pid, 15), -1);
    EXPECT_EQ(os_kill(pid, SIGUSR1), -1);
}

// Runs fn in a child with standard error on a pipe; gives what it wrote and
// its exit status.
template <typename Fn>
std::string stderr_of(Fn fn, int* exit_status) {
    int out[2];
    if (pipe(out) < 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        fn();
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = wait_status(pid);
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

void herror(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qx_vherror(status, fmt, ap);
    va_end(ap);
}

std::string prefix() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return std::string("[") + program_invocation_short_name + "@" + host + "] ";
}

TEST(Vherror, PrefixMessageAndExitStatus) {
    int st = -1;
    EXPECT_EQ(stderr_of([] { herror(0, "value %d", 42); }, &st), prefix() + "value 42\n");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(stderr_of([] { herror(3, "fatal"); }, &st), prefix() + "fatal\n");
    EXPECT_EQ(st, 3);
}

TEST(TopicDebug, OnlyEnabledTopics) {
    int st = -1;
    std::string text = stderr_of(
        [] {
            qx_topic_debug("rs", 0, 0, "not yet");
            qx_topic_debug_enable("rs");
            qx_topic_debug("xx", 0, 0, "other topic");
            qx_topic_debug("rsvp", 0, 0, "topic %s", "on");
            qx_topic_debug_enable_all(1);
            qx_topic_debug("zz", 0, 0, "all on");
        },
        &st);
    EXPECT_EQ(text, prefix() + "topic on\n" + prefix() + "all on\n");
}

TEST(OsShims, SmallCalls) {
    char buf[] = "abcdef";
    os_bcopy(buf, buf + 1, 4);
    EXPECT_STREQ(buf, "aabcdf");
    os_bzero(buf, 2);
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(os_strcasecmp("Gateway", "gATEWAY"), 0);
    EXPECT_NE(os_strcasecmp("a", "b"), 0);
    EXPECT_EQ(os_strncasecmp("GWone", "gwtwo", 2), 0);
    EXPECT_EQ(os_is_nt5_or_later(), 1);
    qx_os_set_version(VER_PLATFORM_WIN32_NT, 4, 0);
    EXPECT_EQ(os_is_nt5_or_later(), 0);
    qx_os_set_version(3, 0, 0);  // back to the default
    EXPECT_EQ(os_is_nt5_or_later(), 1);

    os_set_spawned_parent_pid();
    ASSERT_NE(getenv("SPAWNED_PARENT_PID"), nullptr);
    EXPECT_EQ(std::stoi(getenv("SPAWNED_PARENT_PID")), getpid());

    timeval tv{};
    EXPECT_EQ(os_gettimeofday(&tv, nullptr), 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_LE(std::labs(tv.tv_sec - time(nullptr)), 1);
}

TEST(OsShims, TimeZoneOffset) {
    time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(qx_tz_offset(1), local.tm_gmtoff);
    EXPECT_EQ(qx_tz_offset(0), local.tm_gmtoff);
}

}  // namespace
