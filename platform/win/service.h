// A service control manager for code written against the Windows one. The
// services are records in one file of the run directory, guarded by flock,
// so every process of the system sees the same states. Nothing runs behind
// a record: what StartService and ControlService lead to is a scripted
// sequence of states that tests set per service name, and a service program
// of this system reports its own states with SetServiceStatus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/handle.h"
#include "platform/win/wintypes.h"

// Service states (the Windows numbers).
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

// Controls a service accepts, in SERVICE_STATUS.dwControlsAccepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

// Start types.
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_DELETE = 0x10000;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Results left for GetLastError.
constexpr int ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr int ERROR_SERVICE_DISABLED = 1058;
constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr int ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr int ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr int ERROR_SERVICE_EXISTS = 1073;

struct SERVICE_STATUS {
    DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

// Handles of the manager and of services are handles of handle.h (not
// waitable); CloseServiceHandle or CloseHandle drops them.
// machine must be null or empty (this machine); database null or
// "ServicesActive", else ERROR_DATABASE_DOES_NOT_EXIST.
HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);
// Service names compare without regard to case. ERROR_SERVICE_DOES_NOT_EXIST.
HANDLE OpenService(HANDLE manager, const char* name, DWORD access);
int CloseServiceHandle(HANDLE h);

// Reports the current state, then moves the service on to the next state of
// its script: successive queries see the scripted states one by one, the
// last one stays.
int QueryServiceStatus(HANDLE service, SERVICE_STATUS* status);
// A stopped service enters its start script (ERROR_SERVICE_ALREADY_RUNNING
// when not stopped, ERROR_SERVICE_DISABLED for start type 4, or the start
// error the script sets).
int StartService(HANDLE service, DWORD argc, const char** argv);
// Stop, pause, continue or interrogate; status gets the state after the
// control. ERROR_SERVICE_NOT_ACTIVE when stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// while a state is pending. A service whose program reports its own states
// takes controls only through a handler registered in this process; for one
// in another process the control is refused with ERROR_SERVICE_REQUEST_TIMEOUT.
int ControlService(HANDLE service, DWORD control, SERVICE_STATUS* status);

// Installing and removing (ERROR_SERVICE_EXISTS; the manager needs
// SC_MANAGER_CREATE_SERVICE, the service SERVICE_DELETE). dependencies
// holds names separated by '/' (none: null). The new service is stopped.
HANDLE CreateService(HANDLE manager, const char* name, const char* display_name, DWORD access, DWORD service_type,
                     DWORD start_type, DWORD error_control, const char* binary_path, const char* dependencies);
int DeleteService(HANDLE service);

// The service program's side. The handler gets the controls sent to the
// service while it runs in this process.
using qx_service_handler = void (*)(DWORD control);
using qx_service_main = void (*)(DWORD argc, char** argv);
// Runs the service's main function on this thread and returns 1 when it
// returns (0 for a service that is not installed).
int StartServiceCtrlDispatcher(const char* name, qx_service_main main);
HANDLE RegisterServiceCtrlHandler(const char* name, qx_service_handler handler);
// The service's state from now on is the one reported; a script in
// progress is dropped.
int SetServiceStatus(HANDLE status_handle, const SERVICE_STATUS* status);

// Scripts, for tests. A service gets the given state and pending states
// (the ones queries see next); each of the four lists is what the control
// leads through, the last state being the one it settles in. Sets up or
// replaces the service of that name (its counters start at 0).
struct qx_service_script {
    DWORD state = SERVICE_STOPPED;
    std::vector<DWORD> pending;
    std::vector<DWORD> on_start{SERVICE_START_PENDING, SERVICE_RUNNING};
    std::vector<DWORD> on_stop{SERVICE_STOP_PENDING, SERVICE_STOPPED};
    std::vector<DWORD> on_pause{SERVICE_PAUSE_PENDING, SERVICE_PAUSED};
    std::vector<DWORD> on_continue{SERVICE_CONTINUE_PENDING, SERVICE_RUNNING};
    DWORD start_error = 0;  // non-zero: StartService fails with it
    DWORD start_type = SERVICE_DEMAND_START;
};
int qx_service_set_script(const char* name, const qx_service_script& script);

// What a service holds now, and how often it was started and controlled.
struct qx_service_info {
    std::string name;
    std::string display_name;
    std::string binary_path;
    std::string dependencies;
    DWORD start_type = 0;
    DWORD state = 0;
    std::vector<DWORD> pending;
    DWORD starts = 0;
    DWORD stops = 0;
    DWORD pauses = 0;
    DWORD continues = 0;
};
int qx_service_info_get(const char* name, qx_service_info* info);
// Forgets every service.
void qx_service_reset();
