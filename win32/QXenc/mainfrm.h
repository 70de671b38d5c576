// The main frame's start-up duties: keeping the program to one instance per
// machine before any window exists, and how many times to wait for a
// service instance that still holds the machine.
#pragma once

#include "platform/win/handle.h"

// MaxTimesToWait of the product key: 1 to 30 as stored, 12 otherwise.
int MaxTimesToWait();

// 0 when this instance may run (the names it holds stay held until
// qxenc_close_instance_names), 1 when it must end. background is -b.
//
// A name counts as held while a live process owns its mutex, so a holder
// that crashed leaves nothing behind.
int CheckForOther(bool background);
// Closes the "ServiceMutex" and "PreventSecondQXencInstance" handles (Kill).
void qxenc_close_instance_names();

#include <string>
#include <vector>

#include "platform/ui/menu.h"
#include "platform/ui/uitypes.h"

class QxSet;

// Commands of the frame.
constexpr UINT QXENC_CMD_ABOUT = 57664;
constexpr UINT QXENC_CMD_EXIT = 57665;
constexpr UINT QXENC_CMD_OPEN = 32798;
constexpr UINT QXENC_CMD_KILL_FRAME = 32791;
constexpr UINT QXENC_CMD_POLICY_SERVER_FIRST = 32900;
constexpr UINT QXENC_CMD_POLICY_SERVER_LAST = 33000;
constexpr int QXENC_POLICY_SERVER_SLOTS = QXENC_CMD_POLICY_SERVER_LAST - QXENC_CMD_POLICY_SERVER_FIRST + 1;
constexpr int QXENC_LOGOUT_DIALOG = 246;
constexpr UINT QXENC_WM_POLICY_NOTICE = 1040;
constexpr UINT QXENC_WM_LOGOUT_DONE = 1041;

// What shapes the frame's menus.
struct QxencFrameConfig {
    int zlan = 2;
    bool manual_zlan = false;
    bool kill_allowed = true;
    int supportqxz = -1;  // the DWORD, -1 when the key or value is missing
    bool background = false;
    bool logon = false;  // started on the Winlogon desktop
};

// Menu 130 as built, and trimmed for the configuration.
HMENU qxenc_menu_130();
void qxenc_trim_menu(HMENU bar, const QxencFrameConfig& config);
// The product key's supportqxz, -1 when missing or not a DWORD.
int qxenc_read_supportqxz();

// What the frame reaches outside itself; null members keep the defaults.
struct QxencFrameHooks {
    int (*session_check)() = nullptr;           // the policy-server session check
    int (*exec)(int command, QxSet* set) = nullptr;  // takes the set
    void (*policy_relogin)() = nullptr;          // the document's re-login
    void (*goingdown)() = nullptr;
    void (*end_program)() = nullptr;              // Kill
};
void qxenc_frame_set_hooks(const QxencFrameHooks& hooks);

// The hidden frame with its menu bar, system menu, status and tool bars.
HWND qxenc_frame_create(const QxencFrameConfig& config);
void qxenc_frame_destroy();
HWND qxenc_frame();
// ActivateFrame: hidden on the Winlogon desktop and at the first call.
void qxenc_frame_activate(int show);
void qxenc_frame_set_on_user_desktop(bool on);
// The address behind a policy-server command, 0 when none.
uint32_t qxenc_policy_server_address(UINT command);
