// Thread and process handles. Both become signalled when what they stand for
// has ended and stay so.
#pragma once

#include <cstdint>

#include "platform/win/handle.h"

using qx_thread_fn = uint32_t (*)(void* arg);

// Starts fn(arg) on a new thread. The handle is signalled when fn returns;
// its result is the exit code. thread_id (optional) gets the kernel thread id.
HANDLE CreateThread(qx_thread_fn fn, void* arg, uint32_t* thread_id);
// STILL_ACTIVE while the thread runs.
int GetExitCodeThread(HANDLE h, uint32_t* code);
uint32_t GetCurrentThreadId();

// A handle on a running process (a pidfd). A process that does not exist
// fails with ERROR_INVALID_PARAMETER; one that may not be seen with
// ERROR_ACCESS_DENIED.
HANDLE OpenProcess(int pid);
// Exit code of an ended child of this process (STILL_ACTIVE while it runs);
// the child is not reaped, so waitpid still sees it. 0 when the code cannot
// be known (not our child).
int GetExitCodeProcess(HANDLE h, uint32_t* code);
// Kills the process. When the kill is what ends it, GetExitCodeProcess
// through this object reads exit_code, as on Windows; a process that ended
// by itself first keeps its own code.
int TerminateProcess(HANDLE h, uint32_t exit_code);
uint32_t GetCurrentProcessId();
