// A small service control manager: named services with a state that the
// calls below read and change, and a control side that sets states, makes
// start and stop pass through pending states, and makes calls fail.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/wintypes.h"

struct qx_sc_handle;
using SC_HANDLE = qx_sc_handle*;

// Service states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_STOP = 0x20;
constexpr DWORD SERVICE_START = 0x10;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_CONTROL_STOP = 1;

constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr int ERROR_SERVICE_REQUEST_TIMEOUT = 1053;

struct SERVICE_STATUS {
    DWORD dwCurrentState;
};

// Null with the last error set on failure; 1 or 0 for the others.
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access);
int QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
int StartService(SC_HANDLE service, DWORD argc, const char** argv);
int ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
int CloseServiceHandle(SC_HANDLE handle);

// Control side. A start or stop reports its pending state for the given
// number of queries before it settles.
void qx_svc_define(const char* name, DWORD state, int pending_queries = 1);
void qx_svc_remove_all();
DWORD qx_svc_state(const char* name);
// The next n queries, starts or stops of the service fail.
void qx_svc_fail_queries(const char* name, int n);
void qx_svc_fail_start(const char* name, int n);
void qx_svc_fail_stop(const char* name, int n);
// Starts and stops made so far.
int qx_svc_starts(const char* name);
int qx_svc_stops(const char* name);
