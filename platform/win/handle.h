// Waitable handles for code written against the Windows wait model: events,
// semaphores, mutexes, thread and process handles, and waits over up to 64
// of them. Every handle has a descriptor that poll(2) reports readable when
// a wait might succeed, so an event loop can watch handles beside sockets.
#pragma once

#include <cstdint>

#include "platform/win/wintypes.h"

struct qx_handle_t;
using HANDLE = qx_handle_t*;

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// Results of the waits.
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Codes left by the calls below for GetLastError are those of wintypes.h.

constexpr uint32_t STILL_ACTIVE = 259;

// Per-thread last error, as the calls below leave it.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// Closing drops this handle; the object lives while any handle, wait or
// running thread still holds it. 1 on success, 0 for an unknown handle.
int CloseHandle(HANDLE h);
// A second handle to the same object (null on failure).
HANDLE DuplicateHandle(HANDLE h);

// The descriptor to poll for POLLIN, or -1 when the object has none (a
// named mutex: its waits look again every few milliseconds). The descriptor
// belongs to the handle; a readable descriptor only says a wait may succeed.
int qx_handle_fd(HANDLE h);

// Events. A named event is reachable from other processes through the run
// directory; when the name exists already its object is opened and the last
// error is ERROR_ALREADY_EXISTS.
HANDLE CreateEvent(int manual_reset, int initial_state, const char* name);
HANDLE OpenEvent(const char* name);
int SetEvent(HANDLE h);
int ResetEvent(HANDLE h);

// Semaphores (unnamed). Release fails with ERROR_TOO_MANY_POSTS when the
// count would pass the maximum; previous gets the count before the release.
HANDLE CreateSemaphore(int32_t initial, int32_t maximum, const char* name);
int ReleaseSemaphore(HANDLE h, int32_t count, int32_t* previous);

// Mutexes, recursive for their owning thread. A named mutex is a lock on a
// file of the run directory, so it also excludes other processes.
HANDLE CreateMutex(int initially_owned, const char* name);
HANDLE OpenMutex(const char* name);
int ReleaseMutex(HANDLE h);

// Waits: any (the lowest signalled index wins) or all (every object taken
// together). More than 64 handles, none, or an unknown handle fail with
// WAIT_FAILED and ERROR_INVALID_PARAMETER or ERROR_INVALID_HANDLE. Taking an
// auto-reset event resets it, a semaphore loses one count, a mutex becomes
// owned by the caller; threads and processes stay signalled once ended.
uint32_t WaitForSingleObject(HANDLE h, uint32_t ms);
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, int wait_all, uint32_t ms);
