// The local-logger lock between processes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/lib/qxsys/kernel_fixture.h"

namespace {

// A child that takes the lock, reports its answer on a pipe, and holds the
// lock until told to end.
struct Holder {
    pid_t pid = -1;
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};

    template <class F>
    int start(F take) {
        if (pipe(report) != 0 || pipe(go) != 0) return -99;
        pid = fork();
        if (pid == 0) {
            char r = static_cast<char>(take());
            if (write(report[1], &r, 1) != 1) _exit(2);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(3);
            _exit(0);
        }
        char r = -99;
        if (read(report[0], &r, 1) != 1) return -99;
        return r;
    }
    int finish() {
        char c = 'x';
        if (write(go[1], &c, 1) != 1) return -1;
        int st = 0;
        waitpid(pid, &st, 0);
        for (int fd : {report[0], report[1], go[0], go[1]}) close(fd);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

class LockTest : public KernelTest {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxsys-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("QX_RUNDIR", dir.c_str(), 1);
        KernelTest::SetUp();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string name(const char* tag) { return std::string("qxsys-") + tag + std::to_string(getpid()); }
    std::string dir;
};

}  // namespace

TEST_F(LockTest, SecondLoggerIsRefusedUntilTheFirstEnds) {
    Holder child;
    // The child finds no lock and creates it owned.
    EXPECT_EQ(child.start([] { return qx_kernel_lock(); }), 1);
    EXPECT_EQ(qx_kernel_lock(), 0);  // held elsewhere, no wait
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(qx_kernel_lock(), 1);  // its holder is gone
    EXPECT_EQ(qx_kernel_lock(), 1);  // and this process keeps it
}

TEST_F(LockTest, NamedRecordKeepsItsOwnHandle) {
    std::string n = name("rec");
    Holder child;
    EXPECT_EQ(child.start([&] {
                  QxNamedLock mine{n.c_str(), nullptr};
                  return _qxNTlock(0, 0, &mine);
              }),
              1);
    QxNamedLock lock{n.c_str(), nullptr};
    EXPECT_EQ(_qxNTlock(0, 0, &lock), 0);
    EXPECT_NE(lock.handle, nullptr);
    // A waiting caller gets the lock when the holder lets go while it waits.
    LogCapture log;
    // Told to let go only once this caller is well into its wait.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char c = 'x';
        EXPECT_EQ(write(child.go[1], &c, 1), 1);
    });
    EXPECT_EQ(_qxNTlock(10, 1, &lock), 1);
    release.join();
    EXPECT_NE(log.text().find("qxNTlock: going to wait for 10 seconds"), std::string::npos);
    int st = 0;
    waitpid(child.pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
}

TEST_F(LockTest, UnusableNameIsReported) {
    LogCapture log;
    QxNamedLock bad{"../escape", nullptr};
    EXPECT_EQ(_qxNTlock(0, 0, &bad), 0);
    EXPECT_NE(log.text().find("_qxNTlock: failed to open mutex"), std::string::npos);
}
