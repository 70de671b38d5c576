/*
 * Keeps the list of tray icons, keyed by window and id, and sends system notices to the top-level
 * windows of both desktops. Shell_NotifyIcon changes the list under g_mu, and qx_tray_mouse looks
 * an icon up in a copy of it and posts the icon's callback message to its window. The system
 * notices use SendMessage, so each window has handled one before the next window gets it.
 */
#include "platform/ui/tray.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/ui/window.h"

namespace {

std::mutex g_mu;
std::vector<QxTrayIcon>& icons() {
    static auto* v = new std::vector<QxTrayIcon>;
    return *v;
}

// Fields whose flag is not set keep their value, so NIM_MODIFY can change the tip alone.
void apply(QxTrayIcon& icon, const NOTIFYICONDATA& d) {
    if (d.uFlags & NIF_MESSAGE) icon.callback = d.uCallbackMessage;
    if (d.uFlags & NIF_ICON) icon.icon = d.hIcon;
    if (d.uFlags & QX_NIF_OVERLAY) icon.overlay = d.hOverlay;
    // strnlen stops at the limit even when szTip has no terminator; a tip of 80 characters keeps
    // its first 63.
    if (d.uFlags & NIF_TIP) icon.tip.assign(d.szTip, strnlen(d.szTip, QX_TRAY_TIP_MAX));
}

std::vector<HWND> top_level() {
    std::vector<HWND> all = qx_windows(QX_DESKTOP_DEFAULT, true);
    std::vector<HWND> logon = qx_windows(QX_DESKTOP_WINLOGON, true);
    all.insert(all.end(), logon.begin(), logon.end());
    return all;
}

}  // namespace

int Shell_NotifyIcon(DWORD message, const NOTIFYICONDATA* d) {
    if (!d) return 0;
    {
        std::lock_guard lock(g_mu);
        auto& v = icons();
        auto it = std::find_if(v.begin(), v.end(), [&](const QxTrayIcon& i) { return i.hwnd == d->hWnd && i.id == d->uID; });
        switch (message) {
        case NIM_ADD:
            // The pair of window and id must be new, and the window must exist.
            if (it != v.end() || !IsWindow(d->hWnd)) return 0;
            v.push_back(QxTrayIcon{d->hWnd, d->uID, 0, 0, 0, {}});
            apply(v.back(), *d);
            break;
        case NIM_MODIFY:
            if (it == v.end()) return 0;
            apply(*it, *d);
            break;
        case NIM_DELETE:
            if (it == v.end()) return 0;
            v.erase(it);
            break;
        default:
            return 0;
        }
    }
    // The lock is released by now, so an observer can call qx_tray_icons, which takes it again.
    qx_ui_notify(QxUiChange::tray, d->hWnd);
    return 1;
}

std::vector<QxTrayIcon> qx_tray_icons() {
    std::lock_guard lock(g_mu);
    auto& v = icons();
    // Icons of windows that are gone vanish, as the shell drops them.
    std::erase_if(v, [](const QxTrayIcon& i) { return !IsWindow(i.hwnd); });
    return v;
}

int qx_tray_mouse(HWND hwnd, UINT id, UINT mouse_message) {
    UINT callback = 0;
    for (const QxTrayIcon& i : qx_tray_icons())
        if (i.hwnd == hwnd && i.id == id) callback = i.callback;
    // An icon that is missing or was never given a callback message ends here.
    if (!callback) return 0;
    return PostMessage(hwnd, callback, id, static_cast<LPARAM>(mouse_message));
}

void qx_ui_time_changed() {
    for (HWND h : top_level()) SendMessage(h, WM_TIMECHANGE, 0, 0);
}

void qx_ui_power_resume(WPARAM code) {
    for (HWND h : top_level()) SendMessage(h, WM_POWERBROADCAST, code, 0);
}

int qx_ui_query_end_session() {
    int all = 1;
    std::vector<HWND> windows = top_level();
    // The loop goes on after a refusal, so the answers 1, 0, 1 still ask all three windows; each
    // then gets WM_ENDSESSION with wParam 0.
    for (HWND h : windows)
        if (SendMessage(h, WM_QUERYENDSESSION, 0, 0) == 0) all = 0;
    for (HWND h : windows) SendMessage(h, WM_ENDSESSION, static_cast<WPARAM>(all), 0);
    return all;
}
