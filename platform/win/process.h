// Starting programs as code written for CreateProcess expects, waiting for
// them with a time-out, and finding a running process by its program file.
// Linux has no windows or consoles: the window and console choices are kept
// in a record of started programs that tests read; a new console becomes a
// new session and a new process group a group of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/handle.h"
#include "platform/win/wintypes.h"

// Creation flags (the Windows numbers).
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;

struct STARTUPINFO {
    DWORD dwFlags = 0;
    int wShowWindow = SW_SHOWNORMAL;  // used with STARTF_USESHOWWINDOW
    const char* lpDesktop = nullptr;  // recorded only
};

struct PROCESS_INFORMATION {
    HANDLE hProcess = nullptr;
    // The main thread: a second handle on the process, signalled when it ends.
    HANDLE hThread = nullptr;
    DWORD dwProcessId = 0;
    DWORD dwThreadId = 0;
};

// Starts a program. application is the program file (null: the first word of
// command_line); command_line is the whole command line, program name first
// (null: the program alone). Words are split as Windows programs split their
// command line, and no shell ever sees it. '\\' in the program path becomes
// '/'; a name without '/' is looked up in PATH. directory (optional) is the
// child's working directory. 1 on success with both handles in *pi; 0 with
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (directory), ERROR_ACCESS_DENIED,
// ERROR_BAD_EXE_FORMAT or ERROR_INVALID_PARAMETER. Closing the handles
// without waiting is fine: an ended child is reaped all the same.
int CreateProcess(const char* application, const char* command_line, DWORD flags, const STARTUPINFO* startup,
                  const char* directory, PROCESS_INFORMATION* pi);

// CreateProcess in the context of the user who owns user_process (a handle
// on that user's shell). This system does not change accounts: the program
// runs under the caller's own account, and the record names the user it was
// meant for.
int CreateProcessAsUser(HANDLE user_process, const char* application, const char* command_line, DWORD flags,
                        const STARTUPINFO* startup, const char* directory, PROCESS_INFORMATION* pi);

// Waits up to ms for the process to end. Ended in time: WAIT_OBJECT_0 and its
// own exit code. Still running: it is killed, waited for, *exit_code gets
// kill_code and the result is WAIT_TIMEOUT, so a caller tells a child that
// hung from one that exited with any code. WAIT_FAILED for a bad handle or
// when the code cannot be read (not our child).
uint32_t qx_process_wait(HANDLE process, uint32_t ms, uint32_t kill_code, uint32_t* exit_code);

// Whether a process runs whose program file has the name file_name; only the
// part after the last '\\' or '/' is compared, without regard to case.
// 1 and *pid, else 0. Processes whose program file may not be read are passed
// over.
int qx_find_process(const char* file_name, uint32_t* pid);

// The words of a command line, split by the Windows rules: blanks separate,
// double quotes group, backslashes are literal except before a quote
// (2n backslashes and a quote: n backslashes and a grouping quote; 2n+1: n
// backslashes and a literal quote).
std::vector<std::string> qx_split_command_line(std::string_view line);

// What each start asked for, oldest first (the last 256 starts).
struct qx_process_record {
    std::string program;       // the file that was run
    std::string command_line;  // as given, or the program alone
    DWORD flags = 0;
    int show_window = -1;  // -1 when the start-up record chose none
    std::string desktop;
    std::string directory;
    std::string user;  // empty: the caller's own context
    uint32_t pid = 0;
};
std::vector<qx_process_record> qx_process_records();
void qx_process_records_clear();
