#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win/handle.h"
#include "platform/win/thread.h"

namespace {

// Spins (bounded) until pred holds; false if it never did.
template <class F>
bool eventually(F pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

struct Waiters {
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    Waiters(HANDLE h, int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, h] {
                if (WaitForSingleObject(h, 5000) == WAIT_OBJECT_0) ++woken;
            });
    }
    ~Waiters() {
        for (auto& t : threads) t.join();
    }
};

TEST(WinWait, AutoResetEventWakesExactlyOneWaiterPerSet) {
    HANDLE ev = CreateEvent(0, 0, nullptr);
    ASSERT_NE(ev, nullptr);
    {
        Waiters w(ev, 3);
        ASSERT_EQ(SetEvent(ev), 1);
        ASSERT_TRUE(eventually([&] { return w.woken.load() == 1; }));
        // The set was taken by that waiter: nothing is left for the others.
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
        EXPECT_EQ(w.woken.load(), 1);
        SetEvent(ev);
        ASSERT_TRUE(eventually([&] { return w.woken.load() == 2; }));
        SetEvent(ev);
    }
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(WinWait, ManualResetEventWakesAllAndStaysSet) {
    HANDLE ev = CreateEvent(1, 0, nullptr);
    {
        Waiters w(ev, 3);
        SetEvent(ev);
        ASSERT_TRUE(eventually([&] { return w.woken.load() == 3; }));
    }
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ResetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(WinWait, EventDescriptorIsReadableExactlyWhileSet) {
    for (int manual : {0, 1}) {
        HANDLE ev = CreateEvent(manual, 0, nullptr);
        int fd = qx_handle_fd(ev);
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        SetEvent(ev);
        SetEvent(ev);  // a second set adds nothing
        EXPECT_EQ(poll(&p, 1, 0), 1);
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
        EXPECT_EQ(poll(&p, 1, 0), manual ? 1 : 0) << "manual=" << manual;
        CloseHandle(ev);
    }
}

TEST(WinWait, SemaphoreCountsAndMaximum) {
    HANDLE sem = CreateSemaphore(2, 3, nullptr);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

    struct Release {
        int32_t count;
        int ok;
        int32_t previous;
        uint32_t error;
    };
    const Release steps[] = {
        {4, 0, 0, ERROR_TOO_MANY_POSTS},  // past the maximum: nothing changes
        {0, 0, 0, ERROR_INVALID_PARAMETER},
        {2, 1, 0, 0},
        {1, 1, 2, 0},
        {1, 0, 0, ERROR_TOO_MANY_POSTS},
    };
    for (const auto& s : steps) {
        int32_t prev = -1;
        SetLastError(0);
        EXPECT_EQ(ReleaseSemaphore(sem, s.count, &prev), s.ok) << s.count;
        if (s.ok) {
            EXPECT_EQ(prev, s.previous);
        }
        EXPECT_EQ(GetLastError(), s.error);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CreateSemaphore(4, 3, nullptr), nullptr);
    CloseHandle(sem);
}

TEST(WinWait, WaitAnyReturnsLowestSignalledIndex) {
    HANDLE a = CreateEvent(0, 0, nullptr), b = CreateEvent(0, 1, nullptr), c = CreateEvent(0, 1, nullptr);
    HANDLE hs[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 0, 0), WAIT_TIMEOUT);
    for (HANDLE h : hs) CloseHandle(h);
}

TEST(WinWait, WaitAllTakesEverythingOrNothing) {
    HANDLE manual = CreateEvent(1, 1, nullptr);
    HANDLE sem = CreateSemaphore(1, 1, nullptr);
    HANDLE autoev = CreateEvent(0, 0, nullptr);
    HANDLE hs[] = {manual, sem, autoev};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 1, 0), WAIT_TIMEOUT);
    // The failed wait took neither the semaphore's count nor anything else.
    HANDLE two[] = {manual, sem};
    EXPECT_EQ(WaitForMultipleObjects(2, two, 1, 0), WAIT_OBJECT_0);
    ReleaseSemaphore(sem, 1, nullptr);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        SetEvent(autoev);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, hs, 1, 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    for (HANDLE h : hs) CloseHandle(h);
}

TEST(WinWait, TimeOutOnUnsignalledObject) {
    HANDLE ev = CreateEvent(1, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 3), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(WinWait, BadWaitsFail) {
    std::vector<HANDLE> many;
    for (int i = 0; i < 65; ++i) many.push_back(CreateEvent(1, 1, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), 1, 0), WAIT_OBJECT_0);
    struct Case {
        uint32_t count;
        uint32_t error;
    };
    for (Case c : {Case{65, ERROR_INVALID_PARAMETER}, Case{0, ERROR_INVALID_PARAMETER}}) {
        EXPECT_EQ(WaitForMultipleObjects(c.count, many.data(), 0, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    HANDLE closed = many.back();
    CloseHandle(closed);
    many.pop_back();
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CloseHandle(closed), 0);
    for (HANDLE h : many) CloseHandle(h);
}

TEST(WinWait, MutexIsRecursiveForItsOwnerOnly) {
    HANDLE m = CreateMutex(1, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // depth 2
    auto other_takes = [m] {
        uint32_t r = 0;
        std::thread([&] { r = WaitForSingleObject(m, 0); }).join();
        return r;
    };
    EXPECT_EQ(other_takes(), WAIT_TIMEOUT);
    std::thread([&] {
        EXPECT_EQ(ReleaseMutex(m), 0);
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(other_takes(), WAIT_TIMEOUT);
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(ReleaseMutex(m), 0);
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(ReleaseMutex(m), 1);
    }).join();
    CloseHandle(m);
}

TEST(WinWait, ThreadHandleSignalledWhenThreadEnds) {
    HANDLE go = CreateEvent(1, 0, nullptr);
    uint32_t tid = 0;
    HANDLE t = CreateThread(
        [](void* arg) -> uint32_t {
            WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
            return 42;
        },
        go, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    uint32_t code = 0;
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    ASSERT_EQ(GetExitCodeThread(t, &code), 1);
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
    CloseHandle(go);
}

TEST(WinWait, ProcessHandleSignalledWhenChildExits) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        close(pipefd[1]);
        ssize_t n = read(pipefd[0], &c, 1);
        _exit(n == 1 ? 7 : 1);
    }
    close(pipefd[0]);
    HANDLE p = OpenProcess(pid);
    ASSERT_NE(p, nullptr);
    uint32_t code = 0;
    EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_TIMEOUT);
    ASSERT_EQ(GetExitCodeProcess(p, &code), 1);
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(GetExitCodeProcess(p, &code), 1);
    EXPECT_EQ(code, 7u);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);  // still ours to reap
    CloseHandle(p);
    close(pipefd[1]);

    // The reaped child's id names no process now.
    EXPECT_EQ(OpenProcess(pid), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
