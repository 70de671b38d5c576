#include "lib/qxsys/qxkernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/qxu/qxprint.h"

static_assert(QXSTARTKESTREVANE == 0x50000120 && QX_IOCTL_DNS_START == 0x5000016c &&
              QX_IOCTL_DNS_STOP == 0x50000170 && QX_IOCTL_IKE_PORT == 0x50020938 &&
              QX_IOCTL_SEED == 0x50040854 && QXSENDHOLD == 0x500408b4 &&
              QXDELHOLD == 0x500408b8 && QX_IOCTL_DEBUG == 0x50040c14 &&
              QX_IOCTL_DOMAIN_DATA == 0x50080c70 && QX_IOCTL_LOGICAL_SERVER == 0x50080cd0 &&
              QX_IOCTL_RANDOM == 0x50080dc0 && QX_IOCTL_SETDOM == 0x500c082c &&
              QXKBUF == 0x50100ca8 && QX_IOCTL_FILTER_OFFSET == 0x50280c64 &&
              QX_IOCTL_UNLOAD_FILTER == 0x5054081c && QX_IOCTL_DOWNLOAD == 0x507c0808 &&
              QX_IOCTL_TABLE == 0x50c00c98 && QX_IOCTL_TABLE_STATUS == 0x50d80c60 &&
              QX_IOCTL_IFLIST == 0x50f40c58);

const char* const QX_KERNEL_DEVICE = "\\Device\\QX9";

namespace {

constexpr const char* kDevicePrefix = "\\Device\\";
constexpr const char* kLoggerLock = "QX-MUTEX";
constexpr size_t kDomainBuffer = 16484;
constexpr size_t kDomainBufferMax = 0x20000;

// The device: opened once, then kept for the life of the process. The
// mutex only serialises the opening; once open, every request reads the
// handle without it.
std::mutex g_device_mutex;
std::atomic<QxDrvHandle> g_device{QXDRV_INVALID_HANDLE};

std::mutex g_lock_mutex;
HANDLE g_lock_handle = nullptr;

QxDrvHandle device() { return g_device.load(std::memory_order_acquire); }

}  // namespace

QxDrvHandle _qxNTopen(const char* kernel_name) {
    size_t prefix = std::strlen(kDevicePrefix);
    const char* dos = std::strncmp(kernel_name, kDevicePrefix, prefix) == 0 ? kernel_name + prefix
                                                                            : kernel_name;
    char path[128];
    int n = std::snprintf(path, sizeof path, "\\\\.\\%s", dos);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return QXDRV_INVALID_HANDLE;
    if (!qxdrv_define_dos_device(QXDRV_RAW_TARGET_PATH, dos, kernel_name) && qx_verbose)
        qx_debug_log(0, 0, "_qxNTopen: failed to define dos device (%s,%s)", dos, kernel_name);
    return qxdrv_create_file(path);
}

int qx_kernel_open() {
    if (device() != QXDRV_INVALID_HANDLE) return 0;
    std::lock_guard<std::mutex> lock(g_device_mutex);
    if (device() != QXDRV_INVALID_HANDLE) return 0;
    QxDrvHandle h = _qxNTopen(QX_KERNEL_DEVICE);
    if (h == QXDRV_INVALID_HANDLE) {
        qx_error_log(0, -1, "Unable to open '%s'", QX_KERNEL_DEVICE);
        return -1;
    }
    g_device.store(h, std::memory_order_release);
    return 0;
}

namespace {

// errno and the last error are set on every way out of a request: by the
// failed call, or from the status the driver answered.
int call_failed() {
    int err = errno;
    qx_error_log(0, 0, "_qxNTioctl: DeviceIoControl failed (errno=%d,%d)", err,
                 static_cast<int>(GetLastError()));
    errno = err;
    return -1;
}

int answered(uint8_t status_byte) {
    int status = static_cast<int8_t>(status_byte);
    errno = status;
    SetLastError(static_cast<uint32_t>(status));
    return status == 0 ? 0 : -1;
}

// A block that goes one way or none travels in one stack buffer: the status
// byte and at most 255 bytes of block.
[[gnu::noinline]] int ioctl_buffered(QxDrvHandle handle, uint32_t code, void* block, uint32_t len) {
    const bool in = (code & QX_IOCTL_IN) != 0 && len > 0 && block != nullptr;
    const bool out = (code & QX_IOCTL_OUT) != 0 && len > 0 && block != nullptr;
    uint8_t buf[256];
    buf[0] = 0;
    if (in)
        std::memcpy(buf + 1, block, len);
    else
        std::memset(buf + 1, 0, len);
    uint32_t returned = 0;
    if (!qxdrv_device_io_control(handle, code, buf, len + 1, buf, len + 1, &returned)) return call_failed();
    if (out) std::memcpy(block, buf + 1, len);
    return answered(buf[0]);
}

// A block copied both ways is the caller's to give to the driver as it is.
inline int send_request(QxDrvHandle handle, uint32_t code, void* block) {
    uint32_t len = qx_ioctl_block(code);
    if ((code & (QX_IOCTL_IN | QX_IOCTL_OUT)) != (QX_IOCTL_IN | QX_IOCTL_OUT) || len == 0 || block == nullptr)
        return ioctl_buffered(handle, code, block, len);
    uint8_t status = 0;
    if (!qxdrv_device_request(handle, code, block, &status)) return call_failed();
    return answered(status);
}

}  // namespace

int _qxNTioctl(QxDrvHandle handle, uint32_t code, void* block) { return send_request(handle, code, block); }

int qx_kernel_ioctl(uint32_t code, void* block) {
    QxDrvHandle h = device();
    if (h == QXDRV_INVALID_HANDLE) {
        if (qx_kernel_open() != 0) return -1;
        h = device();
    }
    return send_request(h, code, block);
}

int qx_kernel_log_fd() {
    QxDrvHandle h = device();
    return h == QXDRV_INVALID_HANDLE ? -1 : qxdrv_log_fd(h);
}

int qx_kernel_lock() {
    if (device() == QXDRV_INVALID_HANDLE) {
        errno = EBADF;
        return -1;
    }
    return _qxNTlock(0, 0, nullptr);
}

int _qxNTlock(int wait_seconds, int announce, QxNamedLock* named) {
    std::lock_guard<std::mutex> guard(g_lock_mutex);
    HANDLE& h = named != nullptr ? named->handle : g_lock_handle;
    const char* name = named != nullptr ? named->name : kLoggerLock;
    if (name == nullptr) return -1;
    if (h == nullptr) {
        h = OpenMutex(name);
        if (h == nullptr) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND) {
                qx_error_log(0, -1, "_qxNTlock: failed to open mutex");
                return 0;
            }
            h = CreateMutex(1, name);
            if (h == nullptr) return -1;
            // Another process may have made it at the same moment and own
            // it: only a lock really held counts.
            return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 1 : 0;
        }
    }
    uint32_t r = WaitForSingleObject(h, 0);
    if (r == WAIT_TIMEOUT && wait_seconds > 0) {
        if (announce) qx_error_log(0, 0, "qxNTlock: going to wait for %d seconds", wait_seconds);
        r = WaitForSingleObject(h, static_cast<uint32_t>(wait_seconds) * 1000u);
    }
    if (r == WAIT_OBJECT_0) return 1;
    if (r == WAIT_TIMEOUT) return 0;
    qx_error_log(0, 0, "_qxNTlock: Unknown return code");
    return -1;
}

std::optional<std::vector<uint8_t>> qx_kernel_table_buffer_new() {
    std::vector<uint8_t> buf(kDomainBuffer, 0);
    uint32_t block[2];
    {
        QxDrvToken tok(buf.data());
        block[0] = tok.id();
        block[1] = static_cast<uint32_t>(buf.size());
        if (qx_kernel_ioctl(QX_IOCTL_DOMAIN_DATA, block) == 0) return buf;
    }
    // The driver wrote the size it needs; one more try, within reason.
    uint32_t need = block[1];
    if (need <= kDomainBuffer || need > kDomainBufferMax) return std::nullopt;
    buf.assign(need, 0);
    QxDrvToken tok(buf.data());
    block[0] = tok.id();
    block[1] = need;
    if (qx_kernel_ioctl(QX_IOCTL_DOMAIN_DATA, block) != 0) return std::nullopt;
    return buf;
}

int qx_setdom(uint32_t host, uint32_t domain_mask) {
    uint32_t block[3] = {host, 1, domain_mask};
    return qx_kernel_ioctl(QX_IOCTL_SETDOM, block);
}
