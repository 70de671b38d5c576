// The notification area (tray): icons by window and id with an icon, an
// optional overlay, a tip and a callback message; mouse input on an icon
// arrives at its window as the callback message with the mouse message in
// lParam. Also the system's notifications that windows get.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
// Ours: hOverlay is valid (an image drawn over the icon; 0 for none).
constexpr UINT QX_NIF_OVERLAY = 0x100;
// Tips longer than this are cut, as the platform's 64-byte field did.
constexpr size_t QX_TRAY_TIP_MAX = 63;

struct NOTIFYICONDATA {
    HWND hWnd = 0;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    int hIcon = 0;
    int hOverlay = 0;
    char szTip[128] = {};
};

// 1 on success; 0 for adding an icon that exists, changing or deleting one
// that does not, or a window that is gone.
int Shell_NotifyIcon(DWORD message, const NOTIFYICONDATA* data);

struct QxTrayIcon {
    HWND hwnd = 0;
    UINT id = 0;
    UINT callback = 0;
    int icon = 0;
    int overlay = 0;
    std::string tip;
};
std::vector<QxTrayIcon> qx_tray_icons();
// Input: a mouse message on an icon. 1 when the callback was posted.
int qx_tray_mouse(HWND hwnd, UINT id, UINT mouse_message);

// The system's notifications, sent to every top-level window of both
// desktops: the time changed, the power came back (7, 8 or 18), and the end
// of the session (a window answering 0 keeps it; the answer goes out with
// WM_ENDSESSION). The last gives 1 when every window agreed.
void qx_ui_time_changed();
void qx_ui_power_resume(WPARAM code);
int qx_ui_query_end_session();
