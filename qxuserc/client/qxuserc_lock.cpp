/*
 * Puts a recursive mutex with a bounded wait on top of a timed mutex, and keeps one such lock
 * behind a holder that makes and drops it at run time. The stored thread id decides whether a take
 * is nested. The holder publishes the lock through an atomic pointer, so taking and releasing do
 * not touch the guard that orders create and destroy.
 */
#include "qxuserc/client/qxuserc_lock.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "lib/qxu/qxprint.h"

int QxTimedRecursiveLock::lock() {
    const std::thread::id self = std::this_thread::get_id();
    // No other thread stores this thread's id, so a match proves the mutex is already held and the
    // depth may change without more locking.
    if (owner_.load(std::memory_order_acquire) == self) {
        ++depth_;
        return 0;
    }
    if (!mutex_.try_lock_for(std::chrono::milliseconds(wait_ms_))) return -1;
    owner_.store(self, std::memory_order_release);
    depth_ = 1;
    return 0;
}

int QxTimedRecursiveLock::unlock() {
    if (owner_.load(std::memory_order_acquire) != std::this_thread::get_id() || depth_ < 1) return -1;
    if (--depth_ == 0) {
        // The owner is cleared while the mutex is still held; done later, it could wipe the id of
        // the next holder.
        owner_.store(std::thread::id(), std::memory_order_release);
        mutex_.unlock();
    }
    return 0;
}

int QxTimedRecursiveLock::depth() const {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id() ? depth_ : 0;
}

int QxProcessLock::create(int wait_ms) {
    std::lock_guard guard(guard_);
    if (owner_) return 0;
    owner_.reset(new (std::nothrow) QxTimedRecursiveLock(wait_ms));
    if (!owner_) {
        qx_error_log(0, -1, texts_.create_failed, ENOMEM);
        return -1;
    }
    lock_.store(owner_.get());
    return 0;
}

int QxProcessLock::destroy() {
    std::lock_guard guard(guard_);
    if (!owner_) {
        qx_error_log(0, 0, "%s", texts_.destroy_none);
        return -1;
    }
    lock_.store(nullptr);
    owner_.reset();
    return 0;
}

int QxProcessLock::lock() {
    QxTimedRecursiveLock* lock = lock_.load();
    if (!lock) {
        qx_error_log(0, 0, "%s", texts_.lock_none);
        return -1;
    }
    if (lock->lock() != 0) {
        qx_error_log(0, 0, "%s", texts_.timed_out);
        return -1;
    }
    return 0;
}

int QxProcessLock::unlock() {
    QxTimedRecursiveLock* lock = lock_.load();
    if (!lock) {
        qx_error_log(0, 0, "%s", texts_.unlock_none);
        return -1;
    }
    if (lock->unlock() != 0) {
        qx_error_log(0, 0, "%s", texts_.unbalanced);
        return -1;
    }
    return 0;
}
