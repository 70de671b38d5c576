// The engine's side of the kernel driver: the device opened once per
// process, one request per call ({status byte, parameter block}), the request
// codes, and the lock that keeps a second local logger from running.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/driver/qxdrv.h"
#include "platform/win/handle.h"

// Request code: 5 in bits 28-31, the block length in bits 16-23, bit 11 copy
// the block to the driver, bit 10 copy it back, the command in bits 0-9.
constexpr uint32_t QX_IOCTL_IN = 0x800;
constexpr uint32_t QX_IOCTL_OUT = 0x400;
constexpr uint32_t qx_ioctl_code(uint32_t command, uint32_t block, uint32_t copy) {
    return 0x50000000u | block << 16 | copy | command;
}
constexpr uint32_t qx_ioctl_block(uint32_t code) { return (code >> 16) & 0xff; }

constexpr uint32_t QXSTARTKESTREVANE = qx_ioctl_code(0x120, 0, 0);
constexpr uint32_t QX_IOCTL_DNS_START = qx_ioctl_code(0x16c, 0, 0);
constexpr uint32_t QX_IOCTL_DNS_STOP = qx_ioctl_code(0x170, 0, 0);
constexpr uint32_t QX_IOCTL_IKE_PORT = qx_ioctl_code(0x138, 2, QX_IOCTL_IN);
constexpr uint32_t QX_IOCTL_SEED = qx_ioctl_code(0x54, 4, QX_IOCTL_IN);
constexpr uint32_t QXSENDHOLD = qx_ioctl_code(0xb4, 4, QX_IOCTL_IN);
constexpr uint32_t QXDELHOLD = qx_ioctl_code(0xb8, 4, QX_IOCTL_IN);
constexpr uint32_t QX_IOCTL_DEBUG = qx_ioctl_code(0x14, 4, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_DOMAIN_DATA = qx_ioctl_code(0x70, 8, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_LOGICAL_SERVER = qx_ioctl_code(0xd0, 8, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_RANDOM = qx_ioctl_code(0x1c0, 8, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_SETDOM = qx_ioctl_code(0x2c, 12, QX_IOCTL_IN);
constexpr uint32_t QXKBUF = qx_ioctl_code(0xa8, 16, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_FILTER_OFFSET = qx_ioctl_code(0x64, 40, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_UNLOAD_FILTER = qx_ioctl_code(0x1c, 84, QX_IOCTL_IN);
constexpr uint32_t QX_IOCTL_DOWNLOAD = qx_ioctl_code(0x08, 124, QX_IOCTL_IN);
constexpr uint32_t QX_IOCTL_TABLE = qx_ioctl_code(0x98, 192, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_TABLE_STATUS = qx_ioctl_code(0x60, 216, QX_IOCTL_IN | QX_IOCTL_OUT);
constexpr uint32_t QX_IOCTL_IFLIST = qx_ioctl_code(0x58, 244, QX_IOCTL_IN | QX_IOCTL_OUT);

// The kernel device of the driver.
extern const char* const QX_KERNEL_DEVICE;

// Sends one request, opening the device first when it is not open: -1 when
// it cannot be opened, else the result of _qxNTioctl.
int qx_kernel_ioctl(uint32_t code, void* block);
// 0 when the device is (now) open, -1 when it cannot be opened.
int qx_kernel_open();
QxDrvHandle _qxNTopen(const char* kernel_name);
// 0 when the driver answered status 0, else -1; errno and the last error hold
// the status (or the call's error when the call itself failed). The caller's
// block is copied in (bit 11) and back (bit 10, also on a non-zero status).
int _qxNTioctl(QxDrvHandle handle, uint32_t code, void* block);
// The device's log channel, for the event loop's file reader; -1 when closed.
int qx_kernel_log_fd();

// A lock under a name of its own, whose handle is kept here.
struct QxNamedLock {
    const char* name = nullptr;
    HANDLE handle = nullptr;
};
// -1 with errno 9 when the device is not open; else the local-logger lock
// "QX-MUTEX" without waiting.
int qx_kernel_lock();
// 1 lock held, 0 not obtained, -1 error.
int _qxNTlock(int wait_seconds, int announce, QxNamedLock* lock);

// Domain data of the driver (16484 bytes, or what it asks for up to 131072).
std::optional<std::vector<uint8_t>> qx_kernel_table_buffer_new();
// Tells the driver the domain bits of a host (address in network order).
int qx_setdom(uint32_t host, uint32_t domain_mask);
