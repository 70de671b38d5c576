// Qx9DHCPmanager: a service that, once started, stops and starts the DHCP
// client when the main program asked for it (DHCPstopstart 1), clears the
// request after a good start and stops itself; and dhcpsetup, which installs
// or removes it.
#pragma once

#include <string>

#include "platform/win/service.h"
#include "platform/win/wintypes.h"

constexpr const char* QX9DHCP_SERVICE = "Qx9DHCPmanager";
constexpr const char* QX9DHCP_PARAMETERS = "SYSTEM\\CurrentControlSet\\Services\\QX9\\Parameters";
constexpr const char* QX9DHCP_DHCP_KEY = "SYSTEM\\CurrentControlSet\\Services\\DHCP";
constexpr const char* QX9DHCP_LOG = "c:\\Qx9DHCPmanager.log";
// Polls of a pending DHCP state before it counts as settled (a second each).
constexpr int QX9DHCP_SETTLE_POLLS = 120;

// The service's own routines: the engine has routines of the same names for
// its side of the DHCP restart, and a program may link both.
namespace qx9dhcp {

// Attempts to start DHCP (1..99, else 5) and the pause after a failed one
// (1..9999 ms, else 1000).
DWORD GetTriesNum();
DWORD GetTriesDelay();
// Whether QX9DHCP is present and non-zero.
int QX9DHCPenabled();
// The DHCP start type (2, 3, 4), 1 when it cannot be read.
DWORD DHCPstarttime();
// Stops DHCP when it runs or is paused: 1 when it is stopped now by us.
int StopDHCPclient();
// Starts DHCP again: 1 when it runs.
int ResumeDHCPclient();
// Writes DHCPstopstart 0 when this run stopped or started DHCP.
void DHCPstopstart();

// Reports a state of this service: the status sent (for the manager and
// tests), with the check point and accepted controls filled in.
SERVICE_STATUS ReportStatusToSCMgr(DWORD state, DWORD exit_code, DWORD wait_hint);
// The control handler: stop reports stop-pending and signals the stop
// event; any other control reports the current state again.
void ServiceCtrl(DWORD control);
// The service's work, from start-pending to stopped.
void ServiceStart(DWORD argc, char** argv);
// The service's main: registers the handler, then ServiceStart.
void qx9dhcp_service_main(DWORD argc, char** argv);
// The program: 0 when the dispatcher ran the service, 1 otherwise.
int qx9dhcp_main();
// Forgets what this process did (the flag, the log, the check point).
void qx9dhcp_reset();

// dhcpsetup: "-install" or "-uninstall". 0 on success; 1 when the service
// could not be installed or removed (or the installation folder is not
// known); 2 for any other command line (the usage is printed). Messages go
// to out and err.
int dhcpsetup_main(int argc, const char* const* argv, std::string* out, std::string* err);

}  // namespace qx9dhcp
