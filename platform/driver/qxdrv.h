// The device calls through which user code reaches the in-process kernel
// driver: define a DOS name, open the device by its user path, one
// synchronous control call with a buffer in and out, close. They behave like
// the Windows calls of the same purpose: a call returns non-zero on success
// and 0 on failure, with errno and the thread's last error set.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The readable descriptor of the driver's log channel for this handle: each
// read returns one whole block of items {32-bit length L, L bytes}. The
// descriptor belongs to the handle; -1 for a handle that is not open.
int qxdrv_log_fd(QxDrvHandle handle);

int qxdrv_close_handle(QxDrvHandle handle);

// The thread's last error, as the device calls and their callers set it.
uint32_t qxdrv_get_last_error();
void qxdrv_set_last_error(uint32_t error);

// Pointer words. A parameter block keeps its 32-bit fields, so a buffer the
// driver must read or write travels as a token registered here for the time
// of the request; the driver resolves it and never reaches past its length.
uint32_t qxdrv_token_new(void* bytes, size_t length);  // 0 when the table is full
void qxdrv_token_free(uint32_t token);
// The bytes of a token when it holds at least need bytes, else null.
void* qxdrv_token_bytes(uint32_t token, size_t need);
// Length registered with a token, 0 when unknown.
size_t qxdrv_token_length(uint32_t token);

// Registers a buffer for one scope.
class QxDrvToken {
  public:
    QxDrvToken(void* bytes, size_t length) : id_(qxdrv_token_new(bytes, length)) {}
    ~QxDrvToken() {
        if (id_ != 0) qxdrv_token_free(id_);
    }
    QxDrvToken(const QxDrvToken&) = delete;
    QxDrvToken& operator=(const QxDrvToken&) = delete;
    uint32_t id() const { return id_; }

  private:
    uint32_t id_;
};
