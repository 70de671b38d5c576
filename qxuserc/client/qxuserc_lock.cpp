#include "qxuserc/client/qxuserc_lock.h"

#include <chrono>

int QxTimedRecursiveLock::lock() {
    const std::thread::id self = std::this_thread::get_id();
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
        owner_.store(std::thread::id(), std::memory_order_release);
        mutex_.unlock();
    }
    return 0;
}

int QxTimedRecursiveLock::depth() const {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id() ? depth_ : 0;
}
