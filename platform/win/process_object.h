// Inside platform/win: the object behind a process handle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/win/object.h"

namespace qxwin {

// A process seen through its pidfd, signalled once it has ended.
class Process : public Object {
public:
    // child: started by this process, so it must be reaped once it ends.
    Process(int pidfd, int pid, bool child);
    ~Process() override;
    int fd() const override { return pidfd_; }
    bool signalled() override { return fd_readable(pidfd_); }
    bool acquire() override { return signalled(); }
    int pidfd() const { return pidfd_; }
    int pid() const { return pid_; }

    // Set by TerminateProcess: the exit code the kill should read as.
    void mark_terminated(uint32_t code) {
        terminate_code_.store(code);
        terminated_.store(true);
    }
    bool terminated(uint32_t* code) const {
        if (!terminated_.load()) return false;
        *code = terminate_code_.load();
        return true;
    }

private:
    int pidfd_;
    int pid_;
    bool child_;
    pid_t owner_;  // a copy inherited through fork must not reap for its parent
    std::atomic<bool> terminated_{false};
    std::atomic<uint32_t> terminate_code_{0};
};

// Takes over the pidfd of a child whose last handle was closed: reaps it now
// when it has ended, else on a later call, so started programs leave no
// zombies behind.
void adopt_child(int pidfd);

}  // namespace qxwin
