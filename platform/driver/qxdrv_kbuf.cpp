#include "platform/driver/qxdrv_kbuf.h"

uint32_t QxDrvKbufs::allocate(size_t length) {
    if (length == 0 || length > QXDRV_KBUF_MAX) return 0;
    do {
        ++next_;
    } while (next_ == 0 || bufs_.count(next_) != 0);
    bufs_[next_].bytes.assign(length, 0);
    return next_;
}

QxDrvKbuf* QxDrvKbufs::find(uint32_t handle) {
    auto it = bufs_.find(handle);
    return it == bufs_.end() ? nullptr : &it->second;
}

const QxDrvKbuf* QxDrvKbufs::find(uint32_t handle) const {
    auto it = bufs_.find(handle);
    return it == bufs_.end() ? nullptr : &it->second;
}

bool QxDrvKbufs::free(uint32_t handle) { return bufs_.erase(handle) != 0; }
