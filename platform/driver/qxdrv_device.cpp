// Device names, handles and the control call.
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

std::shared_ptr<QxDriver> device_of(QxDrvHandle h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second.lock();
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
    return h;
}

int qxdrv_close_handle(QxDrvHandle handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_handles.erase(handle) == 0) {
        fail(EBADF);
        return 0;
    }
    return 1;
}

int qxdrv_log_fd(QxDrvHandle handle) {
    auto dev = device_of(handle);
    return dev ? dev->log_fd() : -1;
}

int qxdrv_device_io_control(QxDrvHandle handle, uint32_t code, const void* in, uint32_t in_len,
                            void* out, uint32_t out_len, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    std::shared_ptr<QxDriver> dev;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_handles.find(handle);
        if (it == g_handles.end()) {
            fail(EBADF);
            return 0;
        }
        dev = it->second.lock();
    }
    if (!dev) {
        fail(ENODEV);
        return 0;
    }
    // Every request of this driver is a status byte and the block the code
    // names, passed the same way in and out.
    uint32_t block = (code >> 16) & 0xff;
    if (in == nullptr || out == nullptr || in_len != block + 1 || out_len < in_len) {
        fail(EINVAL);
        return 0;
    }
    uint8_t buf[kMaxBlock + 1];
    std::memcpy(buf, in, in_len);
    int err = dev->request(code, buf, in_len);
    if (err != 0) {
        fail(err);
        return 0;
    }
    std::memcpy(out, buf, in_len);
    if (returned != nullptr) *returned = in_len;
    return 1;
}
