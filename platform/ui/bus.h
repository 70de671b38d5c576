// Registered messages and the session bus. A registered message has the same
// number in every process of the session: the names live in one table file
// in the run directory. The bus carries registered messages between
// processes: each process that starts it listens on a datagram socket
// "<rundir>/ui-bus-<pid>"; the kernel tells the receiver who sent each
// datagram, and only the same user (or root) is heard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/uitypes.h"

// The number of a name (case-insensitive, 1 to 255 printable characters),
// from WM_REGISTERED_FIRST up; 0 for a bad name or when the table is full or
// cannot be read.
UINT RegisterWindowMessage(const char* name);
// The name of a number this process registered; empty otherwise.
std::string qx_registered_name(UINT message);

// Starts listening (once per process; later calls do nothing): 1, or 0 when
// the socket cannot be made.
int qx_bus_start();
void qx_bus_stop();
// Posts to a thread of another process: 1 when the datagram left, 0 (with
// ERROR_INVALID_THREAD_ID or ERROR_INVALID_MESSAGE) otherwise.
int qx_bus_post_thread(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam);
// Posts to every top-level window of every other listening process: a
// registered message, or a system message the bus carries (qx_bus_carries).
int qx_bus_broadcast(UINT message, WPARAM wParam, LPARAM lParam);
// The system messages that cross by name: those whose parameters hold no
// pointer or handle of the sender's (WM_COMMAND; its lParam, the sender's
// control, arrives as 0).
bool qx_bus_carries(UINT message);
// Posts to every top-level window of one other process.
int qx_bus_post_process(DWORD pid, UINT message, WPARAM wParam, LPARAM lParam);
// Datagrams the receiver refused (cut, too long, unknown name, sender).
unsigned long qx_bus_refused();

// The datagram: "QXB1", kind, name length, two reserved bytes, thread id,
// wParam and lParam (little-endian 64 bits), then the name: a registered
// name, or for QX_BUS_SYSTEM a carried system message's ("WM_COMMAND").
constexpr size_t QX_BUS_HEADER = 28;
constexpr size_t QX_BUS_MAX = QX_BUS_HEADER + 255;
constexpr uint8_t QX_BUS_THREAD = 1;
constexpr uint8_t QX_BUS_WINDOWS = 2;
constexpr uint8_t QX_BUS_SYSTEM = 3;  // to every top-level window

struct QxBusMessage {
    uint8_t kind = 0;
    DWORD thread_id = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    std::string name;
};
// 0 with the message read, -1 for anything malformed.
int qx_bus_decode(const uint8_t* data, size_t size, QxBusMessage* out);
// The datagram of a message; its size, or 0 when the name does not fit.
size_t qx_bus_encode(const QxBusMessage& msg, uint8_t* out, size_t size);
