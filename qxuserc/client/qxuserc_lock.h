// A mutex that one thread may take again while it holds it: only the
// outermost take waits, and for at most a fixed time. A take that times out
// is reported to the caller and leaves nothing behind: the thread's depth is
// not raised, so its later release does not free a mutex it never got.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class QxTimedRecursiveLock {
public:
    explicit QxTimedRecursiveLock(int wait_ms) : wait_ms_(wait_ms) {}
    QxTimedRecursiveLock(const QxTimedRecursiveLock&) = delete;
    QxTimedRecursiveLock& operator=(const QxTimedRecursiveLock&) = delete;

    // 0 when the calling thread holds the lock (again), -1 on time-out.
    int lock();
    // 0 when released (or the depth lowered), -1 when the calling thread did
    // not hold it (nothing changes).
    int unlock();
    // The calling thread's nesting depth (0 when it does not hold the lock).
    int depth() const;
    int wait_ms() const { return wait_ms_; }

private:
    const int wait_ms_;
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // touched only by the owner
};
