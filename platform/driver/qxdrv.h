// The device calls through which user code reaches the in-process kernel
// driver: define a DOS name, open the device by its user path, one
// synchronous control call with a buffer in and out, close. They behave like
// the Windows calls of the same purpose: a call returns non-zero on success
// and 0 on failure, with errno and the thread's last error set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/token.h"

using QxDrvHandle = int;
constexpr QxDrvHandle QXDRV_INVALID_HANDLE = -1;

// The only flag the driver knows: the target is a kernel device name.
constexpr uint32_t QXDRV_RAW_TARGET_PATH = 1;

// Makes dos_name (e.g. "QX9") an alias of the kernel device name target
// (e.g. "\Device\QX9"). Redefining an alias replaces it.
int qxdrv_define_dos_device(uint32_t flags, const char* dos_name, const char* target);

// Opens "\\.\<dos name>" or a kernel device name directly; the device must be
// loaded (qxdrv_load in qxdriver.h). QXDRV_INVALID_HANDLE with errno ENOENT
// when no such device is loaded.
QxDrvHandle qxdrv_create_file(const char* path);

// One request: in and out are the same buffer in every caller of this
// system (status byte + parameter block); the driver reads in_len bytes and
// writes at most out_len bytes back, *returned = bytes written. Fails when
// the handle is not open, the device was unloaded, the code is not one the
// driver serves, or the buffer length does not match the code's block length.
int qxdrv_device_io_control(QxDrvHandle handle, uint32_t code, const void* in, uint32_t in_len,
                            void* out, uint32_t out_len, uint32_t* returned);

// The same call with the block apart from its status byte: the driver reads
// and writes the code's block length of block in place, as a call whose
// block goes both ways, and answers into *status. Fails as
// qxdrv_device_io_control does; a failed call leaves both untouched.
int qxdrv_device_request(QxDrvHandle handle, uint32_t code, void* block, uint8_t* status);

// The readable descriptor of the driver's log channel for this handle: each
// read returns one whole block of items {32-bit length L, L bytes}. The
// descriptor belongs to the handle; -1 for a handle that is not open.
int qxdrv_log_fd(QxDrvHandle handle);

int qxdrv_close_handle(QxDrvHandle handle);

// Errors are reported as the Windows calls report them: GetLastError
// (platform/win/handle.h) and errno.

// Pointer words. A parameter block keeps its 32-bit fields, so a buffer the
// driver must read or write travels as a token of the process-wide table
// (platform/win/token.h) for the time of the request; the driver resolves it
// and trusts the block's own size word for its length, as a kernel would.
class QxDrvToken {
  public:
    explicit QxDrvToken(void* bytes) : id_(qx_token_put(bytes)) {}
    ~QxDrvToken() {
        if (id_ != 0) qx_token_take(id_);
    }
    QxDrvToken(const QxDrvToken&) = delete;
    QxDrvToken& operator=(const QxDrvToken&) = delete;
    uint32_t id() const { return id_; }

  private:
    uint32_t id_;
};
