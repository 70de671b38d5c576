#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/handle.h"
#include "platform/win/rundir.h"
#include "tests/platform/win/rundir_fixture.h"

namespace {

using Named = RunDirTest;

TEST_F(Named, EventSetByAnotherProcessWakesCreator) {
    HANDLE ev = CreateEvent(0, 0, "EVENT_1_2");
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(in_child([] {
                  HANDLE h = OpenEvent("EVENT_1_2");
                  if (!h) return 1;
                  return SetEvent(h) && SetEvent(h) ? 0 : 2;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    // Auto reset: two sets before the wait leave nothing after it.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
    EXPECT_EQ(OpenEvent("EVENT_1_2"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Named, ManualNamedEventStaysSetForEveryHolder) {
    HANDLE ev = CreateEvent(1, 0, "manual");
    HANDLE again = CreateEvent(1, 0, "manual");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(in_child([] {
                  HANDLE h = OpenEvent("manual");
                  return h && SetEvent(h) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_EQ(in_child([] {
                  HANDLE h = OpenEvent("manual");
                  return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1;
              }),
              0);
    ResetEvent(again);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
    CloseHandle(again);
}

TEST_F(Named, StaleEventFileIsNotAnEvent) {
    // A holder that died leaves its FIFO behind.
    EXPECT_EQ(in_child([] { return CreateEvent(0, 0, "orphan") ? 0 : 1; }), 0);
    EXPECT_EQ(OpenEvent("orphan"), nullptr);
    HANDLE ev = CreateEvent(0, 0, "orphan");
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(ev);
}

TEST_F(Named, MutexExcludesOtherProcesses) {
    HANDLE m = CreateMutex(1, "QX-MUTEX");
    ASSERT_NE(m, nullptr);
    auto child_takes = [] {
        HANDLE h = OpenMutex("QX-MUTEX");
        if (!h) return 3;
        return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1;
    };
    EXPECT_EQ(in_child(child_takes), 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive for us
    ReleaseMutex(m);
    EXPECT_EQ(in_child(child_takes), 1);
    ReleaseMutex(m);
    EXPECT_EQ(in_child(child_takes), 0);
    CloseHandle(m);
}

TEST_F(Named, NamesThatLeaveTheDirectoryAreRefused) {
    for (const char* bad : {"", "a/b", "..", ".", "/etc/passwd"}) {
        EXPECT_EQ(CreateEvent(1, 0, bad), nullptr) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_EQ(CreateMutex(0, bad), nullptr) << bad;
    }
    EXPECT_EQ(qx_rundir(), dir_);
    EXPECT_EQ(qx_rundir_path("x", ".event"), dir_ + "/x.event");
}

}  // namespace
