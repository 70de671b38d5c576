// Device names, handles and the control call.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/driver/qxdrv.h"
#include "platform/driver/qxdriver.h"
#include "platform/win/handle.h"

namespace {

constexpr uint32_t kMaxBlock = 255;

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<QxDriver>> g_devices;  // by kernel name
std::map<std::string, std::string> g_dos_names;              // DOS name -> kernel name
std::map<QxDrvHandle, std::weak_ptr<QxDriver>> g_handles;
QxDrvHandle g_next_handle = 3;
// Raised (under g_mutex) by everything that changes what a handle resolves
// to: an open, a close, an unload.
std::atomic<uint64_t> g_generation{1};

void handles_changed() { g_generation.fetch_add(1, std::memory_order_release); }

// What a thread last resolved a handle to, good while the generation holds.
// The weak pointer keeps no driver alive: an unloaded driver is gone when
// its last owner lets go, and the raised generation makes this thread look
// the handle up again.
struct HandleCache {
    uint64_t generation = 0;
    QxDrvHandle handle = QXDRV_INVALID_HANDLE;
    bool open = false;
    std::weak_ptr<QxDriver> device;
};
thread_local HandleCache t_cache;

constexpr uint32_t kErrorNotReady = 21;  // the device went away

// Leaves errno and the Windows-style last error as the device calls do.
void fail(int error) {
    errno = error;
    switch (error) {
        case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
        case EBADF: SetLastError(ERROR_INVALID_HANDLE); break;
        case ENODEV: SetLastError(kErrorNotReady); break;
        default: SetLastError(ERROR_INVALID_PARAMETER); break;
    }
}

// Looks the handle up afresh for this thread.
[[gnu::noinline]] void resolve(HandleCache& c, QxDrvHandle h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(h);
    c.generation = g_generation.load(std::memory_order_relaxed);
    c.handle = h;
    c.open = it != g_handles.end();
    c.device = c.open ? it->second : std::weak_ptr<QxDriver>();
}

// The handle's driver; *open tells a handle that lost its device (null,
// open) from one that is not open at all (null, not open).
inline std::shared_ptr<QxDriver> device_of(QxDrvHandle h, bool* open) {
    HandleCache& c = t_cache;
    if (c.handle != h || c.generation != g_generation.load(std::memory_order_acquire)) resolve(c, h);
    *open = c.open;
    return c.device.lock();
}

}  // namespace

std::shared_ptr<QxDriver> qxdrv_load(const char* kernel_name) {
    if (kernel_name == nullptr || *kernel_name == '\0') return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& d = g_devices[kernel_name];
    if (!d) d = std::make_shared<QxDriver>();
    return d;
}

int qxdrv_unload(const char* kernel_name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto dev = g_devices.find(kernel_name ? kernel_name : "");
    if (dev == g_devices.end()) return -1;
    // Open handles lose the device even while a test still holds it.
    for (auto& [h, d] : g_handles)
        if (d.lock() == dev->second) d.reset();
    g_devices.erase(dev);
    handles_changed();
    return 0;
}

int qxdrv_define_dos_device(uint32_t flags, const char* dos_name, const char* target) {
    if (flags != QXDRV_RAW_TARGET_PATH || dos_name == nullptr || target == nullptr ||
        *dos_name == '\0' || std::strchr(dos_name, '\\') != nullptr) {
        fail(EINVAL);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dos_names[dos_name] = target;
    return 1;
}

QxDrvHandle qxdrv_create_file(const char* path) {
    if (path == nullptr) {
        fail(EINVAL);
        return QXDRV_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string kernel = path;
    static const char kUser[] = "\\\\.\\";
    if (kernel.rfind(kUser, 0) == 0) {
        auto alias = g_dos_names.find(kernel.substr(sizeof kUser - 1));
        if (alias == g_dos_names.end()) {
            fail(ENOENT);
            return QXDRV_INVALID_HANDLE;
        }
        kernel = alias->second;
    }
    auto dev = g_devices.find(kernel);
    if (dev == g_devices.end()) {
        fail(ENOENT);
        return QXDRV_INVALID_HANDLE;
    }
    QxDrvHandle h = g_next_handle++;
    g_handles[h] = dev->second;
    handles_changed();
    return h;
}

int qxdrv_close_handle(QxDrvHandle handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_handles.erase(handle) == 0) {
        fail(EBADF);
        return 0;
    }
    handles_changed();
    return 1;
}

int qxdrv_log_fd(QxDrvHandle handle) {
    bool open = false;
    auto dev = device_of(handle, &open);
    return dev ? dev->log_fd() : -1;
}

namespace {

// The handle's driver, or null with errno and the last error set.
std::shared_ptr<QxDriver> device_for_call(QxDrvHandle handle) {
    bool open = false;
    std::shared_ptr<QxDriver> dev = device_of(handle, &open);
    if (!dev) fail(open ? ENODEV : EBADF);
    return dev;
}

}  // namespace

int qxdrv_device_io_control(QxDrvHandle handle, uint32_t code, const void* in, uint32_t in_len,
                            void* out, uint32_t out_len, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    std::shared_ptr<QxDriver> dev = device_for_call(handle);
    if (!dev) return 0;
    // Every request of this driver is a status byte and the block the code
    // names, passed the same way in and out.
    uint32_t block = (code >> 16) & 0xff;
    if (in == nullptr || out == nullptr || in_len != block + 1 || out_len < in_len) {
        fail(EINVAL);
        return 0;
    }
    // The driver leaves the buffer untouched when it refuses the call, so
    // one buffer given for both ways is served in place.
    int err;
    if (in == out) {
        auto* b = static_cast<uint8_t*>(out);
        err = dev->request(code, b, b + 1, block);
    } else {
        uint8_t buf[kMaxBlock + 1];
        std::memcpy(buf, in, in_len);
        err = dev->request(code, buf, buf + 1, block);
        if (err == 0) std::memcpy(out, buf, in_len);
    }
    if (err != 0) {
        fail(err);
        return 0;
    }
    if (returned != nullptr) *returned = in_len;
    return 1;
}

int qxdrv_device_request(QxDrvHandle handle, uint32_t code, void* block, uint8_t* status) {
    std::shared_ptr<QxDriver> dev = device_for_call(handle);
    if (!dev) return 0;
    uint32_t len = (code >> 16) & 0xff;
    if (status == nullptr || (block == nullptr && len > 0)) {
        fail(EINVAL);
        return 0;
    }
    int err = dev->request(code, status, static_cast<uint8_t*>(block), len);
    if (err != 0) {
        fail(err);
        return 0;
    }
    return 1;
}
