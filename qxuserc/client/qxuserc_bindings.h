// Whether the driver protects every adapter and whether non-IP protocols are
// in use (the binding report), and the registry tests around it: routing,
// dial-up-only installation, a dial-up binding.
//
// Binding report from Windows 2000 on: 0x01 "qxkern -x" could not be run or waited for, 0x02 it
// exited above 0 (an adapter is not bound); 0x10 and 0x20 the same for
// "qxkern -y" (non-IP protocols). On older Windows, read from the protocols'
// registry bindings: 1 the driver is bound to no adapter, + 2 it is not bound
// to every adapter, + 16 a protocol besides TCP/IP is bound. Low four bits: not every interface is
// protected; bits 4-7: non-IP protocols are in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One protocol of the older-Windows binding scan and, during a scan, the
// devices its service is bound to.
struct QxProtocolBinding {
    uint32_t bit;
    const char* service;  // null: the "Unknown" row
    const char* display;
    std::vector<std::string> devices;
};

// The ten protocol rows, devices empty.
std::vector<QxProtocolBinding> qxuserc_protocol_rows();

uint32_t GetBindingsReport();
// The NT 4 scan: the bits of the protocols whose Linkage "Bind" value names
// devices, with the devices put in rows (the protocol rows when empty; may
// be null). With DialupOnly set only the driver's NdisWan devices count.
uint32_t GetInstalledProtocols(std::vector<QxProtocolBinding>* rows = nullptr);
// The periodic check: the report, and command 27 (a fresh SCV report) when
// it differs from the one before. The first check only records it.
uint32_t CheckBindingsChange();
// Forgets the recorded report: the next check only records again.
void qxuserc_bindings_forget();
// The timer handler that runs the check on the worker pool, so that the
// engine thread never waits on qxkern.
void qxuserc_check_bindings_timer(void* data);

// Runs the command line (program by its path) and waits for it: 1 with its
// exit code, 0 when it could not be started or did not end in time (it is
// then killed); *exit_code is -1 until the program has ended.
int RunAndWait(const std::string& command_line, int* exit_code);
// How long RunAndWait waits (60000 ms unless set; tests shorten it).
void qxuserc_set_run_timeout_ms(int ms);

// Any value under HKEY_LOCAL_MACHINE: 1 read, 0 not.
int GetRegParamDword(const char* key, const char* name, void* data, uint32_t* size);
// 1 when the machine routes (RoutingEnabled from Windows 2000 on, else
// IPForwarding), else 0.
int qxuserc_get_routing_enabled();
int qxuserc_dialup_only();
int qxuserc_ndiswan_bound();
int IsWindowsNT();

// Installs the routing check in the load and the periodic check in the
// engine start.
void qxuserc_bindings_install();
