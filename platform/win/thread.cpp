/*
 * Builds thread and process handles on std::thread, eventfd and pidfds. CreateThread shares one
 * Thread object between the handle and the running thread, which reports its id at the start and
 * its result at the end through that object. Once a process is opened, calls on it use its pidfd,
 * so they keep meaning the same process even if its number is reused.
 */
#include "platform/win/thread.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/win/object.h"
#include "platform/win/process_object.h"

namespace qxwin {

namespace {

// Signalled (its eventfd readable) once the thread function has returned.
class Thread : public Object {
public:
    Thread() : efd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Thread() override {
        if (efd_ >= 0) close(efd_);
    }
    bool ok() const { return efd_ >= 0; }
    int fd() const override { return efd_; }
    bool signalled() override { return done_.load(); }
    bool acquire() override { return done_.load(); }
    // The order matters: the code is stored before done_, so whoever sees done_ true reads the
    // final code, and the eventfd is written last, so a woken waiter finds done_ set. Nothing in
    // Thread reads the eventfd back, which keeps it readable.
    void finish(uint32_t code) {
        code_ = code;
        done_.store(true);
        uint64_t one = 1;
        while (write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    bool exit_code(uint32_t* code) const {
        *code = done_.load() ? code_ : STILL_ACTIVE;
        return true;
    }
    // 0 means the thread has not started yet; CreateThread waits for it to change.
    std::atomic<uint32_t> tid{0};

private:
    int efd_;
    std::atomic<bool> done_{false};
    uint32_t code_ = 0;
};

}  // namespace

}  // namespace qxwin

using namespace qxwin;

// Not cached: a child made by fork must not answer with its parent's id.
uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

HANDLE CreateThread(qx_thread_fn fn, void* arg, uint32_t* thread_id) {
    auto t = std::make_shared<Thread>();
    if (!fn || !t->ok()) {
        SetLastError(fn ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Made before the thread starts, so a failure here leaves nothing running.
    HANDLE h = make_handle(t);
    if (!h) return nullptr;
    try {
        // The thread holds the object, so closing the handle early is safe.
        std::thread([t, fn, arg] {
            t->tid.store(GetCurrentThreadId());
            t->tid.notify_one();
            t->finish(fn(arg));
        }).detach();
    } catch (...) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Returns at once if the id is already stored. This waits for the thread to start, not for fn
    // to end.
    t->tid.wait(0);
    if (thread_id) *thread_id = t->tid.load();
    return h;
}

int GetExitCodeThread(HANDLE h, uint32_t* code) {
    auto t = lookup_as<Thread>(h);
    if (!t || !code) return 0;
    return t->exit_code(code) ? 1 : 0;
}

HANDLE OpenProcess(int pid) {
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return make_handle(std::make_shared<Process>(fd, pid, false));
}

int GetExitCodeProcess(HANDLE h, uint32_t* code) {
    auto p = lookup_as<Process>(h);
    if (!p || !code) return 0;
    // With WNOHANG, waitid also succeeds while the child runs; si_pid is then 0, which tells that
    // case apart. A child killed by SIGSEGV (11) reports 128 + 11 = 139.
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(p->pidfd()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (info.si_pid == 0) {
        *code = STILL_ACTIVE;
    } else if (info.si_code == CLD_EXITED) {
        *code = static_cast<uint32_t>(info.si_status);
    } else if (info.si_code == CLD_KILLED && info.si_status == SIGKILL && p->terminated(code)) {
        // Our TerminateProcess ended it: the code it was given.
    } else {
        // Killed: report 128 + signal as a shell would.
        *code = 128u + static_cast<uint32_t>(info.si_status);
    }
    return 1;
}

int TerminateProcess(HANDLE h, uint32_t exit_code) {
    auto p = lookup_as<Process>(h);
    if (!p) return 0;
    // Marked before the signal goes out, so that a GetExitCodeProcess that sees the SIGKILL can
    // already find the code. A process that has ended is not marked.
    if (!p->signalled()) p->mark_terminated(exit_code);
    if (syscall(SYS_pidfd_send_signal, p->pidfd(), SIGKILL, nullptr, 0) != 0) {
        SetLastError(errno == ESRCH ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        return errno == ESRCH ? 1 : 0;
    }
    return 1;
}
