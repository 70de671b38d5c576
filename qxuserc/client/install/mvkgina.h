// MVKGINA: the Winlogon credential module. It loads the real module
// (msgina.dll, or the one recorded at installation), forwards every entry to
// it, and around the logon adds secure domain logon (the client's tunnel
// before Netlogon) and single sign-on (the client's credentials, sealed with
// the user's Windows password, unsealed and kept sealed for the session).
#pragma once

#include <string>

#include "platform/registry/registry.h"
#include "platform/ui/uitypes.h"
#include "platform/winlogon/winlogon.h"

constexpr const char* MVKGINA_PRODUCT_KEY = "SOFTWARE\\Marvisk\\KESTREVANE";
constexpr const char* MVKGINA_TIMEOUTS_KEY = "SOFTWARE\\Marvisk\\KESTREVANE\\SdlTimeouts";
constexpr const char* MVKGINA_CREDENTIALS_KEY = "SOFTWARE\\Marvisk\\Kestrevane\\Credentials";
constexpr const char* MVKGINA_SESSION_KEY = "SOFTWARE\\Marvisk\\Kestrevane\\CurrentSessionCredentials";
constexpr const char* MVKGINA_WINLOGON_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* MVKGINA_NETLOGON_KEY = "SYSTEM\\CurrentControlSet\\Services\\Netlogon";

// The six time-outs, clamped: out-of-range values take their defaults.
struct MvkginaTimeouts {
    DWORD d = 60000;   // SdlDTimeout, ms: the client's signals
    DWORD sp = 15;     // SdlSpTimeout, polls of 1 s: Netlogon's stop
    DWORD p = 1500;    // SdlPTimeout, ms: policy
    DWORD st = 1500;   // SdlStTimeout, ms: after Netlogon's start
    DWORD o = 2000;    // SdlOTimeout, ms: before the client is told
    DWORD r = 1000;    // SdlRTimeout, ms: between the dialog broadcasts
};
MvkginaTimeouts mvkgina_read_timeouts();

// Whether SDL / SSO are on. SDL is on when either SDLEnabled is present or
// the client's logonsetd is 1 (the client writes the second name).
bool mvkgina_sdl_enabled();
bool mvkgina_sso_enabled();

// Loads the module to forward to: 1 with its entries resolved, 0 when
// neither the recorded module nor msgina.dll could be loaded.
int LoadGinaDLL();
// Unseals the client credentials stored for this Windows user with the
// typed password: 1 when both unsealed (see mvkgina_unsealed). A typed
// password that unseals neither removes the session copy.
int HandleUserAndPassword(const char* user, const char* password, const char* domain);
// Seals name and password with the installation's key for this session's
// client: 1 on success.
int RecordLoginInfo(const char* name, const char* password, int strength);
// Stops Netlogon and polls its stop (at most SdlSpTimeout seconds).
void StopService();

// Starts the client in logon mode from an argument vector: "-l", and
// "-n <client user>" when SSO unsealed the credentials (the password goes
// by the session copy, never on a command line). The thread id its
// messages go to, or -1.
long run_KV();
// Tells the client to get ready ("prepare-qxenc") and waits for it to set
// WAIT_FOR_KV_READY (at most SdlDTimeout), then closes the dialog it may
// still show: WM_COMMAND cancel and OK to every top-level window, twice.
void notify_kv_and_wait();
// Moves the client to the user's desktop ("change-qxenc").
void notify_change_desktop();
// Starts Netlogon.
void MyStartService();
// Makes or opens the event (owner-only) and waits for it up to ms: 1 when
// it was set. num names it in the log.
int create_waiting_object(int num, const char* name, DWORD ms);
// The call-window-procedure hook that captures the typed credentials.
LRESULT WndFilterProc(int code, WPARAM wParam, LPARAM lParam);
// The client's thread id of this logon, -1 when none was started.
long mvkgina_client_thread();

// The unsealed client credentials of this logon, empty when none.
bool mvkgina_unsealed(std::string* name, std::string* password, int* strength);
// Forgets the process state (loaded module, flags, credentials: wiped).
void mvkgina_reset();
// The entries this module exports, as Winlogon resolves them.
QX_GINA_ENTRIES mvkgina_entries();

extern "C" {
BOOL_W WlxNegotiate(DWORD_W winlogon_version, DWORD_W* dll_version);
BOOL_W WlxInitialize(const char* window_station, void* winlogon, void* reserved, void* dispatch, void** context);
void WlxDisplaySASNotice(void* context);
int WlxLoggedOutSAS(void* context, DWORD_W sas_type, void* logon_id, void* logon_sid, DWORD_W* options,
                    void** token, WLX_MPR_NOTIFY_INFO* notify, void** profile);
BOOL_W WlxActivateUserShell(void* context, const char* desktop, const char* script, void* environment);
int WlxLoggedOnSAS(void* context, DWORD_W sas_type, void* reserved);
void WlxDisplayLockedNotice(void* context);
BOOL_W WlxIsLockOk(void* context);
int WlxWkstaLockedSAS(void* context, DWORD_W sas_type);
BOOL_W WlxIsLogoffOk(void* context);
void WlxLogoff(void* context);
void WlxShutdown(void* context, DWORD_W shutdown_type);
BOOL_W WlxStartApplication(void* context, const char* desktop, void* environment, const char* cmd_line);
BOOL_W WlxScreenSaverNotify(void* context, BOOL_W* secure);
BOOL_W WlxGetStatusMessage(void* context, DWORD_W* options, char* message, DWORD_W size);
BOOL_W WlxDisplayStatusMessage(void* context, void* desktop, DWORD_W options, const char* title, const char* message);
BOOL_W WlxNetworkProviderLoad(void* context, WLX_MPR_NOTIFY_INFO* notify);
BOOL_W WlxRemoveStatusMessage(void* context);
}
