// A mutex that one thread may take again while it holds it: only the
// outermost take waits, and for at most a fixed time. A take that times out
// is reported to the caller and leaves nothing behind: the thread's depth is
// not raised, so its later release does not free a mutex it never got.
#pragma once

#include <atomic>
#include <memory>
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

// A process-wide QxTimedRecursiveLock made and destroyed at run time (engine
// start and stop), whose failures go to the error log in its owner's words.
struct QxProcessLockTexts {
    const char* create_failed;  // with the system error (%d)
    const char* destroy_none;
    const char* lock_none;
    const char* timed_out;
    const char* unlock_none;
    const char* unbalanced;
};

class QxProcessLock {
public:
    explicit QxProcessLock(const QxProcessLockTexts& texts) : texts_(texts) {}
    QxProcessLock(const QxProcessLock&) = delete;
    QxProcessLock& operator=(const QxProcessLock&) = delete;

    // 0 (also when it exists), -1 when it cannot be made.
    int create(int wait_ms);
    // 0, or -1 when there is none.
    int destroy();
    // 0, or -1 when there is none or the wait timed out (nothing held).
    int lock();
    // 0, or -1 when there is none or the calling thread does not hold it.
    int unlock();

private:
    const QxProcessLockTexts texts_;
    std::mutex guard_;
    std::unique_ptr<QxTimedRecursiveLock> owner_;
    std::atomic<QxTimedRecursiveLock*> lock_{nullptr};
};
