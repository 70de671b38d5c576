// The site-list view: the window the engine's reports reach, the owner of
// the tray icon (three icon sets by policy mode, the negotiation and the
// blocking icons, the policy-server overlay), the policy log kv.log and the
// view's commands and timers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"
#include "platform/win/handle.h"

class QxSet;

constexpr UINT QXENC_TRAY_ID = 130;
constexpr UINT QXENC_TIMER_WATCH = 1;
constexpr UINT QXENC_TIMER_PASSWORDS = 3;
constexpr UINT QXENC_TIMER_BLINK = 5;

// View commands.
constexpr UINT QXENC_CMD_LARGE_ICONS = 32773;
constexpr UINT QXENC_CMD_SMALL_ICONS = 32774;
constexpr UINT QXENC_CMD_LIST = 32775;
constexpr UINT QXENC_CMD_DETAILS = 32776;
constexpr UINT QXENC_CMD_KILL = 32791;
constexpr UINT QXENC_CMD_CONFIGURE_SSO = 32809;
constexpr UINT QXENC_CMD_BLOCK_ALL = 32817;
constexpr UINT QXENC_CMD_DISABLE_POLICY = 33931;
constexpr UINT QXENC_CMD_REBIND = 33929;

// What the view reaches outside itself; tests put their own in. A null
// member keeps the default (the policy-server session and qxuserc_exec).
struct QxencViewHooks {
    int (*op_a)() = nullptr;
    int (*op_b)() = nullptr;
    int (*exec)(int command, QxSet* set) = nullptr;  // takes the set
    void (*end_program)() = nullptr;                 // Kill
};
void qxenc_view_set_hooks(const QxencViewHooks& hooks);


// Makes the view (registered as the window reports go to) with its list;
// background is -b, on_user_desktop false while on the Winlogon desktop.
// ZLan state as the application found it.
HWND qxenc_view_create(bool background, bool on_user_desktop, int zlan_state);
void qxenc_view_destroy();
void qxenc_view_set_on_user_desktop(bool on);

struct QxencViewState {
    int policy_mode = 0;
    int previous_mode = -1;
    int icon_set = 0;
    bool blink = false;
    bool ending = false;
    UINT tray_id = 0;
    int icon = 0;
    std::string tip;
    int list_style = 0;  // 0 large icons, 1 small icons, 2 list, 3 details
    int selected = -1;
};
QxencViewState qxenc_view_state();

// The tray routine: icon 0 shows the current icon and tip again.
void qxenc_view_set_tray(int icon, const std::string& tip);
void qxenc_view_remove_tray();

// An authentication request (type 3, 10, 16 or 24) goes to the program's
// password cache, which asks and answers it; other types are dropped.
// Takes the set.
int qxenc_view_auth_request(int type, QxSet* request);

// The policy log kv.log: opened only when it exists; under append at its end.
int qxenc_open_policy_log(const std::string& path, bool append);
void qxenc_close_policy_log();
// The line of a blocked packet (addresses in network order, ports as the
// driver gives them), without the newline.
std::string qxenc_block_line(time_t when, uint32_t src, int s_port, uint32_t dst, int d_port, int proto,
                             int direction);

// Fills the list from the site store, one row per site in its order.
void qxenc_view_refresh_list();
