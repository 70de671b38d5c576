#include <gtest/gtest.h>
#include <fcntl.h>
#include <time.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxsock.h"
#include "platform/win/thread.h"

namespace {

std::vector<int> runs;
T_env* current = nullptr;

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
int num(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }
void record(void* opaque) { runs.push_back(num(opaque)); }

// ---- timers on a test clock ----

struct Clock {
    double now = 1000;
    static double read(void* arg) { return static_cast<Clock*>(arg)->now; }
};

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        env = current = qxd_env_init();
        ASSERT_NE(env, nullptr);
        T_event_set_clock(env, Clock::read, &clock);
        runs.clear();
    }
    void TearDown() override { qxd_env_destroy(env); }
    T_env* env = nullptr;
    Clock clock;
};

TEST_F(Timers, DueOrderAndTies) {
    struct Case {
        const char* name;
        std::vector<uint32_t> delays;  // timer i has opaque i
        std::vector<int> order;
    };
    // Equal due times run in heap order: the last element, moved to the top,
    // does not sink below an equal child, so it runs next.
    const Case cases[] = {
        {"distinct", {30, 10, 20}, {1, 2, 0}},
        {"three equal", {5, 5, 5}, {0, 2, 1}},
        {"four equal", {5, 5, 5, 5}, {0, 3, 2, 1}},
        {"equal after earlier", {1, 5, 5, 5}, {0, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        runs.clear();
        for (size_t i = 0; i < c.delays.size(); ++i)
            ASSERT_EQ(T_event_do_timeout(env, c.delays[i], record, id(static_cast<int>(i))), 1);
        clock.now += 100;
        EXPECT_EQ(T_event_run_timers(env), 0.0) << c.name;
        EXPECT_EQ(runs, c.order) << c.name;
    }
}

TEST_F(Timers, SchedulingAPairAgainReplacesIt) {
    T_event_do_timeout(env, 10, record, id(1));
    T_event_do_timeout(env, 50, record, id(1));
    T_event_do_timeout(env, 20, record, id(2));
    T_event_do_retimeout(env, 60, record, id(2));
    clock.now += 10;
    EXPECT_EQ(T_event_run_timers(env), 40.0);
    EXPECT_TRUE(runs.empty());
    clock.now += 40;  // due exactly now: runs
    EXPECT_EQ(T_event_run_timers(env), 10.0);
    EXPECT_EQ(runs, std::vector<int>{1});
}

TEST_F(Timers, PeriodicRearmsFromTheTimeFoundDue) {
    T_event_do_sched(env, clock.now + 10, 10, record, id(7), 0);
    clock.now += 15;  // five late: the next run is due 10 after this
    EXPECT_EQ(T_event_run_timers(env), 10.0);
    clock.now += 10;
    EXPECT_EQ(T_event_run_timers(env), 10.0);
    EXPECT_EQ(runs, (std::vector<int>{7, 7}));
    EXPECT_EQ(T_event_do_untimeout(env, record, id(7)), 1);
    EXPECT_EQ(T_event_do_untimeout(env, record, id(7)), 0);
    EXPECT_EQ(T_event_run_timers(env), 0.0);
}

void cancel_two(void*) {
    runs.push_back(1);
    T_event_do_untimeout(current, record, id(2));
}
void periodic_stops_itself(void*) {
    runs.push_back(3);
    T_event_do_untimeout(current, periodic_stops_itself, nullptr);
}
void periodic_becomes_one_shot(void*) {
    runs.push_back(4);
    T_event_do_timeout(current, 30, periodic_becomes_one_shot, nullptr);
}
void adds_six_due_now(void*) {
    runs.push_back(5);
    T_event_do_timeout(current, 0, record, id(6));
}

TEST_F(Timers, HandlersChangeTimersDuringThePass) {
    T_event_do_timeout(env, 1, cancel_two, nullptr);
    T_event_do_timeout(env, 2, record, id(2));
    T_event_do_sched(env, clock.now + 3, 10, periodic_stops_itself, nullptr, 0);
    T_event_do_sched(env, clock.now + 4, 10, periodic_becomes_one_shot, nullptr, 0);
    T_event_do_timeout(env, 5, adds_six_due_now, nullptr);
    clock.now += 5;
    // Only the one-shot made by 4 is left.
    EXPECT_EQ(T_event_run_timers(env), 30.0);
    EXPECT_EQ(runs, (std::vector<int>{1, 3, 4, 5, 6}));
}

// ---- the loop ----

struct LoopFixture : ::testing::Test {
    void SetUp() override {
        env = current = qxd_env_init();
        ASSERT_NE(env, nullptr);
        runs.clear();
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        qxd_env_destroy(env);
    }
    // A connected pair; the first end is readable once a byte is written.
    int readable_socket() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        EXPECT_EQ(write(sv[1], "x", 1), 1);
        return sv[0];
    }
    T_env* env = nullptr;
    std::vector<int> fds;
};

void stop_loop(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

// Ends the loop after the batch in which it is called.
void after_batch_stop() { T_event_do_timeout(current, 0, stop_loop, current); }

TEST_F(LoopFixture, NothingLeftToDoReturnsAtOnce) {
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    T_event_do_timeout(env, 1, record, id(1));
    EXPECT_EQ(T_event_do_mainloop(env), 0);  // after the timer has run
    EXPECT_EQ(runs, std::vector<int>{1});
}

TEST_F(LoopFixture, TimersRunInTheLoopInDueOrder) {
    // Gaps wide enough that a descheduled test thread cannot reorder them.
    T_event_do_timeout(env, 300, record, id(3));
    T_event_do_timeout(env, 100, record, id(1));
    T_event_do_timeout(env, 200, record, id(2));
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
}

enum Action { kNone, kClearOwn, kSuspendOwn, kRenewOwn };
Action top_action;
int top_sock;

void bottom_handler(int, void*) {
    runs.push_back(2);
    after_batch_stop();
}
void renewed_handler(int, void*) {
    runs.push_back(3);
    after_batch_stop();
}
void top_handler(int sock, void*) {
    runs.push_back(1);
    after_batch_stop();
    switch (top_action) {
    case kNone: break;
    case kClearOwn: T_event_do_clear(current, sock, T_EVENT_READ); break;
    case kSuspendOwn: T_event_do_suspend(current, sock, T_EVENT_READ); break;
    case kRenewOwn:
        T_event_do_clear(current, sock, T_EVENT_READ);
        T_event_do_set(current, sock, renewed_handler, nullptr, T_EVENT_READ);
        break;
    }
}

TEST_F(LoopFixture, HandlerStackRunsNewestFirstUntilTheWatchChanges) {
    struct Case {
        const char* name;
        Action action;
        std::vector<int> first_batch;
        int active_after;
        std::vector<int> second_batch;
    };
    const Case cases[] = {
        {"nothing", kNone, {1, 2}, 1, {1, 2}},
        {"clear own", kClearOwn, {1}, 0, {}},
        {"suspend own", kSuspendOwn, {1}, 0, {}},
        {"renew own", kRenewOwn, {1}, 1, {3}},
    };
    for (const Case& c : cases) {
        runs.clear();
        int sock = readable_socket();
        top_action = c.action;
        ASSERT_EQ(T_event_do_set(env, sock, bottom_handler, nullptr, T_EVENT_READ), 1);
        ASSERT_EQ(T_event_do_set(env, sock, top_handler, nullptr, T_EVENT_READ), 1);
        EXPECT_EQ(T_event_active_watches(env), 1) << c.name;  // one socket, two handlers
        EXPECT_EQ(T_event_do_mainloop(env), 0);
        EXPECT_EQ(runs, c.first_batch) << c.name;
        EXPECT_EQ(T_event_active_watches(env), c.active_after) << c.name;
        runs.clear();
        EXPECT_EQ(T_event_do_mainloop(env), 0);
        EXPECT_EQ(runs, c.second_batch) << c.name;
        T_event_do_clear(env, sock, T_EVENT_READ);
        EXPECT_EQ(T_event_active_watches(env), 0) << c.name;
    }
}

int other_sock;
void clears_other(int, void*) {
    runs.push_back(1);
    T_event_do_clear(current, other_sock, T_EVENT_READ);
    after_batch_stop();
}
void suspends_other(int, void*) {
    runs.push_back(1);
    T_event_do_suspend(current, other_sock, T_EVENT_READ);
    after_batch_stop();
}
void other_handler(int, void*) {
    runs.push_back(2);
    after_batch_stop();
}

TEST_F(LoopFixture, HandlerChangesAnotherWatchOfTheSameBatch) {
    for (T_watch_fn first : {clears_other, suspends_other}) {
        runs.clear();
        int a = readable_socket();
        other_sock = readable_socket();
        T_event_do_set(env, a, first, nullptr, T_EVENT_READ);
        T_event_do_set(env, other_sock, other_handler, nullptr, T_EVENT_READ);
        EXPECT_EQ(T_event_do_mainloop(env), 0);
        EXPECT_EQ(runs, std::vector<int>{1});
        EXPECT_EQ(T_event_active_watches(env), 1);
        T_event_do_clear(env, a, T_EVENT_READ);
        if (first == suspends_other) {
            // Resumed, it runs again.
            ASSERT_EQ(T_event_do_resume(env, other_sock, T_EVENT_READ), 1);
            runs.clear();
            EXPECT_EQ(T_event_do_mainloop(env), 0);
            EXPECT_EQ(runs, std::vector<int>{2});
            T_event_do_clear(env, other_sock, T_EVENT_READ);
        }
        EXPECT_EQ(T_event_active_watches(env), 0);
    }
}

void tagged(int sock, void* opaque) {
    runs.push_back(num(opaque) * 100 + (sock == top_sock ? 1 : 2));
    after_batch_stop();
}

TEST_F(LoopFixture, BatchRunsReadThenWriteThenEachInSetOrder) {
    int later = readable_socket();
    top_sock = readable_socket();
    // Kinds: 0 read, 1 write; the socket watched first runs first.
    T_event_do_set(env, later, tagged, id(1), T_EVENT_WRITE);
    T_event_do_set(env, top_sock, tagged, id(1), T_EVENT_WRITE);
    T_event_do_set(env, later, tagged, id(0), T_EVENT_READ);
    T_event_do_set(env, top_sock, tagged, id(0), T_EVENT_READ);
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    EXPECT_EQ(runs, (std::vector<int>{2, 1, 102, 101}));
    for (int kind : {T_EVENT_READ, T_EVENT_WRITE}) {
        T_event_do_clear(env, later, kind);
        T_event_do_clear(env, top_sock, kind);
    }
}

TEST_F(LoopFixture, ClearAndSuspendKeepTheActiveCount) {
    // No poll happens here, so the socket numbers need not be open.
    T_event_do_set(env, 5, other_handler, nullptr, T_EVENT_READ);
    T_event_do_suspend(env, 5, T_EVENT_READ);
    EXPECT_EQ(T_event_active_watches(env), 0);
    T_event_do_clear(env, 5, T_EVENT_READ);
    EXPECT_EQ(T_event_active_watches(env), 0);
    EXPECT_EQ(T_event_do_resume(env, 5, T_EVENT_READ), 1);  // after a clear: nothing
    EXPECT_EQ(T_event_active_watches(env), 0);
    T_event_do_set(env, 5, other_handler, nullptr, T_EVENT_READ);
    T_event_do_set(env, 5, other_handler, nullptr, T_EVENT_READ);
    EXPECT_EQ(T_event_active_watches(env), 1);
    T_event_do_clear(env, 5, T_EVENT_READ);
    T_event_do_clear(env, 5, T_EVENT_READ);
    EXPECT_EQ(T_event_active_watches(env), 0);
    EXPECT_EQ(T_event_do_mainloop(env), 0);
}

TEST_F(LoopFixture, SocketsPastTheLimitOfAKindAreRefused) {
    for (int s = 0; s < T_EVENT_MAX_SOCKETS; ++s)
        ASSERT_EQ(T_event_do_set(env, 20000 + s, other_handler, nullptr, T_EVENT_READ), 1);
    EXPECT_EQ(T_event_do_set(env, 30000, other_handler, nullptr, T_EVENT_READ), 0);
    EXPECT_EQ(T_event_active_watches(env), T_EVENT_MAX_SOCKETS);
    // A socket already in the set takes another handler; other kinds have room.
    EXPECT_EQ(T_event_do_set(env, 20000, other_handler, nullptr, T_EVENT_READ), 1);
    EXPECT_EQ(T_event_do_set(env, 30000, other_handler, nullptr, T_EVENT_WRITE), 1);
    // A suspended socket cannot come back while its place is taken.
    T_event_do_suspend(env, 20001, T_EVENT_READ);
    EXPECT_EQ(T_event_do_set(env, 30001, other_handler, nullptr, T_EVENT_READ), 1);
    EXPECT_EQ(T_event_do_resume(env, 20001, T_EVENT_READ), 0);
    EXPECT_EQ(T_event_active_watches(env), T_EVENT_MAX_SOCKETS + 1);
}

void sem_count(HANDLE) {
    runs.push_back(1);
    if (runs.size() == 3) T_event_do_exit(current);
}
void object_fired(void* opaque) { runs.push_back(num(opaque)); }

TEST_F(LoopFixture, WaitArrayHoldsSixtyFourHandles) {
    std::vector<HANDLE> events;
    for (int i = 0; i < T_EVENT_MAX_HANDLES; ++i) events.push_back(CreateEvent(1, 0, nullptr));
    // Two slots are the loop's own.
    for (int i = 0; i < T_EVENT_MAX_HANDLES - 3; ++i) ASSERT_EQ(NT_semaphore(env, events[i], sem_count), 1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.push_back(p[0]);
    fds.push_back(p[1]);
    EXPECT_EQ(T_event_do_add_file(env, p[0], [](char*, int, void*) {}, nullptr), 0);  // needs two
    EXPECT_EQ(T_event_do_NT_add_object(env, events[61], object_fired, nullptr, 1), 0);
    EXPECT_EQ(NT_semaphore(env, events[62], sem_count), 0);
    EXPECT_EQ(T_event_do_NT_add_object(env, events[62], object_fired, nullptr, 0), -1);
    HANDLE t = CreateThread([](void*) -> uint32_t { return 0; }, nullptr, nullptr);
    EXPECT_EQ(T_event_do_add_thread(env, t, object_fired, nullptr), 0);
    CloseHandle(t);
    qxd_env_destroy(env);
    env = qxd_env_init();
    for (HANDLE h : events) CloseHandle(h);
}

TEST_F(LoopFixture, SemaphoreReleasedByAnotherThreadRunsOncePerCount) {
    HANDLE sem = CreateSemaphore(0, 10, nullptr);
    ASSERT_EQ(NT_semaphore(env, sem, sem_count), 1);
    std::thread releaser([sem] { ReleaseSemaphore(sem, 3, nullptr); });
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    releaser.join();
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // every count was taken
    qxd_env_destroy(env);
    env = qxd_env_init();
    CloseHandle(sem);
}

TEST_F(LoopFixture, ObjectClientRunsOnceWithRemoveAfterCall) {
    HANDLE ev = CreateEvent(0, 1, nullptr);
    ASSERT_EQ(T_event_do_NT_add_object(env, ev, object_fired, id(9), 1), 0);
    EXPECT_EQ(T_event_do_mainloop(env), 0);  // nothing left after it ran
    EXPECT_EQ(runs, std::vector<int>{9});
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // the wait took it
    CloseHandle(ev);
}

uint32_t loop_thread;
uint32_t handler_thread;
void thread_ended(void* opaque) {
    handler_thread = GetCurrentThreadId();
    runs.push_back(num(opaque));
}

TEST_F(LoopFixture, ThreadClientFiresOnTheLoopThreadWhenTheThreadEnds) {
    HANDLE go = CreateEvent(1, 0, nullptr);
    HANDLE t = CreateThread(
        [](void* arg) -> uint32_t {
            WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
            return 0;
        },
        go, nullptr);
    ASSERT_EQ(T_event_do_add_thread(env, t, thread_ended, id(4)), 1);  // the loop owns t now
    static HANDLE go_event;
    go_event = go;
    T_event_do_timeout(env, 1, [](void*) { SetEvent(go_event); }, nullptr);
    loop_thread = GetCurrentThreadId();
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    EXPECT_EQ(runs, std::vector<int>{4});
    EXPECT_EQ(handler_thread, loop_thread);
    CloseHandle(go);
}

std::string file_data;
int file_calls;
void file_chunk(char* buf, int count, void* opaque) {
    EXPECT_EQ(num(opaque), 5);
    file_data.append(buf, static_cast<size_t>(count));
    ++file_calls;
}

// A pipe that the fixture closes, with the chunks seen so far forgotten.
void open_pipe(std::vector<int>& fds, int p[2]) {
    ASSERT_EQ(pipe(p), 0);
    fds.push_back(p[0]);
    fds.push_back(p[1]);
    file_data.clear();
    file_calls = 0;
}

TEST_F(LoopFixture, FileClientDeliversWhatAWriterPutsIntoAPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.push_back(p[0]);
    file_data.clear();
    file_calls = 0;
    ASSERT_EQ(T_event_do_add_file(env, p[0], file_chunk, id(5)), 1);
    std::thread writer([w = p[1]] {
        std::string big(100000, 'b');
        EXPECT_EQ(write(w, "hello ", 6), 6);
        size_t off = 0;
        while (off < big.size()) {
            ssize_t n = write(w, big.data() + off, big.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(w);
    });
    // The reader ends when the writer has gone; then nothing is left.
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    writer.join();
    ASSERT_EQ(file_data.size(), 100006u);
    EXPECT_EQ(file_data.substr(0, 6), "hello ");
    EXPECT_GE(file_calls, 2);  // no chunk exceeds the reader's buffer
}

// Two readers of one blocking pipe: the one that finds the chunk gone leaves
// the loop running instead of waiting in its read.
TEST_F(LoopFixture, FileClientsSharingADescriptorNeverBlockTheLoop) {
    int p[2];
    ASSERT_NO_FATAL_FAILURE(open_pipe(fds, p));
    ASSERT_EQ(T_event_do_add_file(env, p[0], file_chunk, id(5)), 1);
    ASSERT_EQ(T_event_do_add_file(env, p[0], file_chunk, id(5)), 1);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    T_event_do_timeout(env, 200, stop_loop, env);
    // Should the loop block, a second byte frees it and the test fails.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread rescue([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
            EXPECT_EQ(write(p[1], "y", 1), 1);
        }
    });
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    rescue.join();
    EXPECT_EQ(file_data, "x");
    EXPECT_EQ(file_calls, 1);
}

// A removed reader gives its slots back and is never called again, while
// another reader of the same descriptor stays.
TEST_F(LoopFixture, RemovedFileClientFreesItsSlotsAndGetsNothing) {
    int p[2];
    ASSERT_NO_FATAL_FAILURE(open_pipe(fds, p));
    auto other = [](char*, int, void*) { ADD_FAILURE() << "a removed reader was called"; };
    // Far more adds than the wait array holds at once.
    for (int i = 0; i < 3 * T_EVENT_MAX_HANDLES; ++i) {
        ASSERT_EQ(T_event_do_add_file(env, p[0], other, id(7)), 1) << i;
        ASSERT_EQ(T_event_do_remove_file(env, p[0], other, id(7)), 1) << i;
    }
    ASSERT_EQ(T_event_do_add_file(env, p[0], other, id(7)), 1);
    ASSERT_EQ(T_event_do_add_file(env, p[0], file_chunk, id(5)), 1);
    EXPECT_EQ(T_event_do_remove_file(env, p[0], other, id(8)), 0);  // another opaque
    EXPECT_EQ(T_event_do_remove_file(env, p[0], other, id(7)), 1);
    ASSERT_EQ(write(p[1], "z", 1), 1);
    T_event_do_timeout(env, 200, stop_loop, env);
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    EXPECT_EQ(file_data, "z");
    EXPECT_EQ(file_calls, 1);
}

// ---- emulated signals ----

class Signals : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        char tmpl[] = "/tmp/qxevent-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("QX_RUNDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        LoopFixture::TearDown();
        unsetenv("QX_RUNDIR");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

void signal_caught(HANDLE) {
    runs.push_back(10);
    T_event_do_exit(current);
}

TEST_F(Signals, NtKillFromAnotherProcessReachesTheHandler) {
    std::string name = "EVENT_" + std::to_string(getpid()) + "_10";
    HANDLE ev = CreateEvent(0, 0, name.c_str());
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(NT_semaphore(env, ev, signal_caught), 1);
    T_event_do_timeout(env, 5000, stop_loop, env);  // bound only: the signal ends the loop
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(NT_kill(static_cast<int>(getppid()), 10) == 0 ? 0 : 1);
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(runs, std::vector<int>{10});
    qxd_env_destroy(env);
    env = qxd_env_init();
    CloseHandle(ev);
}

TEST_F(Signals, NtKillWithoutEventOrProcess) {
    EXPECT_EQ(NT_kill(static_cast<int>(getpid()), 99), 0);  // no such event: not an error
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    errno = 0;
    EXPECT_EQ(NT_kill(child, 10), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace

namespace {

TEST_F(LoopFixture, ExitFromAnotherThreadWakesABlockedLoop) {
    HANDLE never = CreateEvent(1, 0, nullptr);
    ASSERT_EQ(NT_semaphore(env, never, sem_count), 1);
    // Asked again and again, from before the loop waits until it returns.
    std::atomic<bool> returned{false};
    std::thread stopper([e = env, &returned] {
        for (int i = 0; i < 5000 && !returned.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            T_event_do_exit(e);
        }
    });
    EXPECT_EQ(T_event_do_mainloop(env), 0);
    returned.store(true);
    stopper.join();
    EXPECT_TRUE(runs.empty());
    qxd_env_destroy(env);
    env = qxd_env_init();
    CloseHandle(never);
}

}  // namespace

namespace {

TEST_F(LoopFixture, ClientWhoseHandleWasClosedIsDropped) {
    HANDLE ev = CreateEvent(1, 0, nullptr);
    ASSERT_EQ(T_event_do_NT_add_object(env, ev, object_fired, id(1), 0), 0);
    CloseHandle(ev);
    EXPECT_EQ(T_event_do_mainloop(env), 0);  // nothing will ever signal it
    EXPECT_TRUE(runs.empty());
}

}  // namespace

namespace {

// ---- sockets in trouble ----

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs the loop; another thread ends it after three seconds should nothing
// else. Returns the loop thread's CPU time in milliseconds.
double run_guarded(T_env* env) {
    std::atomic<bool> returned{false};
    std::thread guard([env, &returned] {
        for (int i = 0; i < 300 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned.load()) T_event_do_exit(env);
    });
    double cpu = thread_cpu_ms();
    T_event_do_mainloop(env);
    cpu = thread_cpu_ms() - cpu;
    returned.store(true);
    guard.join();
    return cpu;
}

enum Trouble { kPeerReset, kPeerClosed };

// Our end of a pair whose other end has gone: reset (a TCP connection closed
// with unread data or no linger) or closed (a local pair, which hangs up).
int troubled_socket(Trouble trouble) {
    int sv[2];
    if (trouble == kPeerReset) {
        if (qx_socketpair(AF_INET, SOCK_STREAM, 0, sv) != 0) return -1;
        linger off{1, 0};
        setsockopt(sv[1], SOL_SOCKET, SO_LINGER, &off, sizeof off);
    } else if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -1;
    }
    close(sv[1]);
    // Wait (bounded) until our end has heard of it.
    pollfd p{sv[0], POLLIN, 0};
    poll(&p, 1, 2000);
    return sv[0];
}

std::vector<int> trouble_calls;
bool trouble_timer_ran;
void trouble_watch(int sock, void* kind) {
    trouble_calls.push_back(num(kind));
    for (int k : {T_EVENT_READ, T_EVENT_WRITE, T_EVENT_EXCEPT}) T_event_do_clear(current, sock, k);
}
void trouble_timer(void*) {
    trouble_timer_ran = true;
    T_event_do_exit(current);
}

TEST_F(LoopFixture, ErrorsAndHangUpsGoToAWatchThatSeesThemOrAreLeftOut) {
    constexpr int R = T_EVENT_READ, W = T_EVENT_WRITE, E = T_EVENT_EXCEPT;
    struct Case {
        const char* name;
        Trouble trouble;
        std::vector<int> watched;
        std::vector<int> called;  // the kinds whose handler ran
    };
    const Case cases[] = {
        // An error is no sign of a writable socket (a failed connect is not).
        {"reset, write watch only", kPeerReset, {W}, {}},
        {"reset, write and exception", kPeerReset, {W, E}, {E}},
        {"reset, read and write", kPeerReset, {R, W}, {R}},
        {"hung up, exception watch only", kPeerClosed, {E}, {}},
        {"hung up, read and exception", kPeerClosed, {R, E}, {R}},
        // A hung-up local socket still takes a write (and fails it).
        {"hung up, write watch only", kPeerClosed, {W}, {W}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sock = troubled_socket(c.trouble);
        ASSERT_GE(sock, 0);
        fds.push_back(sock);
        trouble_calls.clear();
        trouble_timer_ran = false;
        for (int kind : c.watched) ASSERT_EQ(T_event_do_set(env, sock, trouble_watch, id(kind), kind), 1);
        T_event_do_timeout(env, 100, trouble_timer, nullptr);
        double cpu = run_guarded(env);
        EXPECT_TRUE(trouble_timer_ran) << "the timers starved";
        EXPECT_EQ(trouble_calls, c.called);
        // Waiting, not spinning, for the timer.
        EXPECT_LT(cpu, 50.0);
        for (int k : {R, W, E}) T_event_do_clear(env, sock, k);
        T_event_do_untimeout(env, trouble_timer, nullptr);
    }
}

TEST_F(LoopFixture, ASocketLeftOutComesBackWhenItsWatchesChange) {
    int sock = troubled_socket(kPeerClosed);
    ASSERT_GE(sock, 0);
    fds.push_back(sock);
    trouble_calls.clear();
    ASSERT_EQ(T_event_do_set(env, sock, trouble_watch, id(T_EVENT_EXCEPT), T_EVENT_EXCEPT), 1);
    trouble_timer_ran = false;
    T_event_do_timeout(env, 30, trouble_timer, nullptr);
    run_guarded(env);
    EXPECT_TRUE(trouble_timer_ran);
    EXPECT_TRUE(trouble_calls.empty());
    // A read watch sees the end of data.
    ASSERT_EQ(T_event_do_set(env, sock, trouble_watch, id(T_EVENT_READ), T_EVENT_READ), 1);
    T_event_do_timeout(env, 30, trouble_timer, nullptr);
    run_guarded(env);
    EXPECT_EQ(trouble_calls, std::vector<int>{T_EVENT_READ});
}

// A socket closed with its watch cleared, and its number taken by a new
// socket before the loop passes again, is watched under that number.
TEST_F(LoopFixture, ASocketNumberReusedBetweenPassesIsWatched) {
    for (bool cleared_first : {true, false}) {
        SCOPED_TRACE(cleared_first ? "cleared, then closed" : "closed, then set again");
        runs.clear();
        top_sock = -1;
        int old_sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, old_sv), 0);
        int number = old_sv[0];
        ASSERT_EQ(T_event_do_set(env, number, other_handler, nullptr, T_EVENT_READ), 1);
        T_event_do_timeout(env, 1, stop_loop, env);
        EXPECT_EQ(T_event_do_mainloop(env), 0);  // registered now
        if (cleared_first) T_event_do_clear(env, number, T_EVENT_READ);
        close(old_sv[0]);
        close(old_sv[1]);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        ASSERT_EQ(sv[0], number);
        EXPECT_EQ(write(sv[1], "x", 1), 1);
        if (!cleared_first) T_event_do_clear(env, number, T_EVENT_READ);
        ASSERT_EQ(T_event_do_set(env, number, tagged, id(0), T_EVENT_READ), 1);
        run_guarded(env);
        EXPECT_EQ(runs, std::vector<int>{2});
        T_event_do_clear(env, number, T_EVENT_READ);
    }
}

// A child process that still holds a socket keeps it open after the owner
// has cleared its watches and closed it; the loop must not keep waking for it.
TEST_F(LoopFixture, ASocketClosedAfterItsWatchesLeavesNothingBehindWhileAnotherHoldsIt) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds.push_back(sv[1]);
    int held = dup(sv[0]);  // the child's copy
    ASSERT_GE(held, 0);
    fds.push_back(held);
    ASSERT_EQ(T_event_do_set(env, sv[0], other_handler, nullptr, T_EVENT_READ), 1);
    T_event_do_timeout(env, 1, stop_loop, env);
    EXPECT_EQ(T_event_do_mainloop(env), 0);  // watched now
    T_event_do_clear(env, sv[0], T_EVENT_READ);
    close(sv[0]);
    EXPECT_EQ(write(sv[1], "x", 1), 1);  // readable through the copy
    runs.clear();
    trouble_timer_ran = false;
    T_event_do_timeout(env, 100, trouble_timer, nullptr);
    double cpu = run_guarded(env);
    EXPECT_TRUE(trouble_timer_ran);
    EXPECT_TRUE(runs.empty());
    EXPECT_LT(cpu, 50.0);
}

// The old socket's copy stays readable in another process while its number
// now names a quiet socket: the new one's watch must hear only its own
// socket, and the loop must not keep waking.
TEST_F(LoopFixture, ANumberTakenOverFromASocketAnotherHoldsHearsOnlyItsNewSocket) {
    int old_sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, old_sv), 0);
    fds.push_back(old_sv[1]);
    int held = dup(old_sv[0]);
    ASSERT_GE(held, 0);
    fds.push_back(held);
    int number = old_sv[0];
    ASSERT_EQ(T_event_do_set(env, number, other_handler, nullptr, T_EVENT_READ), 1);
    T_event_do_timeout(env, 1, stop_loop, env);
    EXPECT_EQ(T_event_do_mainloop(env), 0);  // watched now
    T_event_do_clear(env, number, T_EVENT_READ);
    close(number);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    ASSERT_EQ(sv[0], number);
    EXPECT_EQ(write(old_sv[1], "x", 1), 1);  // readable through the copy only
    top_sock = number;
    ASSERT_EQ(T_event_do_set(env, number, tagged, id(0), T_EVENT_READ), 1);
    runs.clear();
    trouble_timer_ran = false;
    T_event_do_timeout(env, 100, trouble_timer, nullptr);
    double cpu = run_guarded(env);
    EXPECT_TRUE(trouble_timer_ran);
    EXPECT_TRUE(runs.empty()) << "the new socket's watch ran with nothing to read";
    EXPECT_LT(cpu, 50.0);
    // Its own data still reaches it.
    EXPECT_EQ(write(sv[1], "y", 1), 1);
    run_guarded(env);
    EXPECT_EQ(runs, std::vector<int>{1});
    T_event_do_clear(env, number, T_EVENT_READ);
}

// A watch set again on a socket its owner kept open skips the kernel's
// word on the number; the socket must still be heard whatever epoll holds
// for it by then.
TEST_F(LoopFixture, AHeldSocketSetAgainIsHeard) {
    enum Between { kNothing, kAPassWithoutWatches, kAnotherKindKept };
    struct Case {
        const char* name;
        Between between;
        bool flushed;  // the first watch reached epoll before the clear
    };
    const Case cases[] = {
        {"cleared and set again before the wait", kNothing, true},
        {"cleared and set again before the first wait", kNothing, false},
        {"set again after a pass without watches", kAPassWithoutWatches, true},
        {"set again beside a watch of another kind", kAnotherKindKept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runs.clear();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        top_sock = sv[0];
        ASSERT_EQ(T_event_do_set(env, sv[0], other_handler, nullptr, T_EVENT_READ), 1);
        if (c.flushed) {
            T_event_do_timeout(env, 1, stop_loop, env);
            EXPECT_EQ(T_event_do_mainloop(env), 0);
        }
        if (c.between == kAnotherKindKept) {
            ASSERT_EQ(T_event_do_set(env, sv[0], tagged, id(1), T_EVENT_EXCEPT), 1);
        }
        T_event_do_clear(env, sv[0], T_EVENT_READ);
        if (c.between == kAPassWithoutWatches) {
            T_event_do_timeout(env, 1, stop_loop, env);
            EXPECT_EQ(T_event_do_mainloop(env), 0);
        }
        ASSERT_EQ(T_event_do_set_held(env, sv[0], tagged, id(0), T_EVENT_READ), 1);
        EXPECT_EQ(write(sv[1], "x", 1), 1);
        run_guarded(env);
        EXPECT_EQ(runs, std::vector<int>{1});
        for (int k : {T_EVENT_READ, T_EVENT_EXCEPT}) T_event_do_clear(env, sv[0], k);
    }
}

TEST_F(LoopFixture, ExitAskedBeforeTheLoopStartsEndsItOnce) {
    for (bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "asked by another thread" : "asked by the owner");
        runs.clear();
        T_event_do_timeout(env, 0, record, id(1));  // due at once
        if (other_thread) std::thread([e = env] { T_event_do_exit(e); }).join();
        else T_event_do_exit(env);
        EXPECT_EQ(T_event_do_mainloop(env), 0);
        EXPECT_TRUE(runs.empty()) << "the loop ran instead of ending";
        // Taken once: the next run does its work.
        EXPECT_EQ(T_event_do_mainloop(env), 0);
        EXPECT_EQ(runs, std::vector<int>{1});
    }
}

}  // namespace
