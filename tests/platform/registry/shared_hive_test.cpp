// Several processes over one hive: changes are seen at once, none is lost,
// and a writer killed at any moment leaves a whole hive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

// Runs body in a child process; returns its exit status.
template <typename F>
int run_child(F body) {
    // The child leaves through _exit, so it never returns into the test runner and skips the exit
    // handlers and static destructors it inherited from the parent.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports 100, a value no body here returns, so a crash can be told
    // from a failed step.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsReadByAnother) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane");
    DWORD size = 0;
    // Read first, so this process holds the hive as it was.
    ASSERT_EQ(RegQueryValueEx(k, "InstallDir", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    int status = run_child([] {
        // The path is in lower case while the parent created the key in mixed case, so this open
        // works only if key names match regardless of case.
        HKEY c = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\marvisk\\kestrevane", 0, KEY_SET_VALUE,
                         &c) != ERROR_SUCCESS)
            return 1;
        const char text[] = "/opt/kv";
        // sizeof counts the terminating zero, so 8 bytes are stored for the 7 characters, and the
        // parent can compare the data as a C string.
        return RegSetValueEx(c, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             sizeof text) == ERROR_SUCCESS
                   ? 0
                   : 2;
    });
    ASSERT_EQ(status, 0);
    DWORD type = 0;
    LONG rc = 0;
    std::vector<BYTE> got = query(k, "InstallDir", &type, &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(got.data()), "/opt/kv");

    // And the other way round, with the child deleting what the parent made.
    set_string(k, "FromParent", "p");
    status = run_child([] {
        HKEY c = nullptr;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane", &c) != ERROR_SUCCESS)
            return 1;
        DWORD n = 0;
        // With a null data pointer only the size comes back: "p" and its terminator make 2.
        if (RegQueryValueEx(c, "FromParent", nullptr, nullptr, nullptr, &n) != ERROR_SUCCESS ||
            n != 2)
            return 2;
        return RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk") == ERROR_SUCCESS ? 0 : 3;
    });
    ASSERT_EQ(status, 0);
    // The parent's handle outlives its key. It must report the deletion, not merely a missing
    // value.
    EXPECT_EQ(RegQueryValueEx(k, "FromParent", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    RegCloseKey(k);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    constexpr int kChildren = 4;
    constexpr int kEach = 40;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            HKEY k = nullptr;
            if (RegCreateKey(HKEY_LOCAL_MACHINE, "Shared", &k) != ERROR_SUCCESS) _exit(1);
            for (int i = 0; i < kEach; ++i) {
                // Each child writes names of its own, such as c2_17, so no write replaces another
                // and a count below 4 * 40 = 160 means a lost update.
                std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
                DWORD v = static_cast<DWORD>(i);
                if (RegSetValueEx(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v),
                                  sizeof v) != ERROR_SUCCESS)
                    _exit(2);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // EXPECT instead of ASSERT lets the loop go on and reap the remaining children after one
        // has failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(kChildren * kEach));
    RegCloseKey(k);
}

// A record whose every byte tells which write made it: torn data shows.
std::vector<BYTE> pattern(DWORD seq) {
    // Successive writes get different fill bytes: seq 1 gives 8, seq 2 gives 15. As 7 is odd, a
    // fill comes back only after 256 writes.
    std::vector<BYTE> data(256 * 1024, static_cast<BYTE>(seq * 7 + 1));
    // The number itself goes in front, so a reader can rebuild the expected record from what it
    // found.
    std::memcpy(data.data(), &seq, sizeof seq);
    return data;
}

TEST_F(RegistryTest, HiveSurvivesAWriterKilledMidWrite) {
    std::mt19937 rng(12345);
    DWORD last_seen = 0;
    for (int round = 0; round < 6; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            HKEY k = nullptr;
            if (RegCreateKey(HKEY_LOCAL_MACHINE, "Crash\\Test", &k) != ERROR_SUCCESS) _exit(1);
            // last_seen comes over with the fork, so numbers keep rising from round to round. The
            // loop has no normal end: the child is killed or exits with an error.
            for (DWORD seq = last_seen + 1;; ++seq) {
                std::vector<BYTE> data = pattern(seq);
                if (RegSetValueEx(k, "Record", 0, REG_BINARY, data.data(),
                                  static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
                    _exit(2);
                // The byte goes out only after the round's first write has succeeded, so the
                // parent never kills a child that has stored nothing.
                if (seq == last_seen + 1 && write(ready[1], "r", 1) != 1) _exit(3);
            }
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // below return 0 instead of blocking forever.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        // The wait of 0 to 20 ms lets the kill land at different points of the write loop.
        usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

        // A fresh reader in a fresh process state finds one whole record.
        forget_cache();
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Crash\\Test", 0, KEY_READ, &k),
                  ERROR_SUCCESS);
        DWORD type = 0;
        LONG rc = 0;
        std::vector<BYTE> got = query(k, "Record", &type, &rc);
        ASSERT_EQ(rc, ERROR_SUCCESS);
        ASSERT_EQ(got.size(), 256u * 1024u);
        DWORD seq = 0;
        std::memcpy(&seq, got.data(), sizeof seq);
        // At least record last_seen + 1 was complete before the kill, so an older number would
        // mean that a finished write was lost.
        EXPECT_GT(seq, last_seen);
        // The first four bytes choose the pattern and all the others must agree, so a mix of two
        // writes fails here.
        EXPECT_EQ(got, pattern(seq));
        last_seen = seq;
        RegCloseKey(k);
    }
    // The hive still takes writes after the crashes.
    HKEY k = create(HKEY_LOCAL_MACHINE, "Crash");
    set_string(k, "after", "ok");
    RegCloseKey(k);
}

}  // namespace
