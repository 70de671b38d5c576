#include "win32/QXenc/mainfrm.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_options.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr int kDefaultTries = 12;

HANDLE g_service = nullptr;
HANDLE g_instance = nullptr;

// Opens the named mutex and takes it at once: the handle with *first set
// when nobody else held it (it stays owned), else the handle unowned.
HANDLE take_name(const char* name, bool* first) {
    *first = false;
    HANDLE h = CreateMutex(0, name);
    if (!h) return nullptr;
    *first = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    return h;
}

void drop(HANDLE* h) {
    if (!*h) return;
    ReleaseMutex(*h);
    CloseHandle(*h);
    *h = nullptr;
}

// Another interactive instance runs: when it waits for logon, tell it the
// user is here; otherwise ask it to show itself.
void signal_other_instance() {
    HANDLE logged_on = OpenEvent("is_logged_on");
    if (logged_on && WaitForSingleObject(logged_on, 0) == WAIT_TIMEOUT) {
        SetEvent(logged_on);
        HANDLE restart = OpenEvent("restart_kv");
        if (!restart) restart = CreateEvent(1, 0, "restart_kv");
        if (restart) {
            SetEvent(restart);
            CloseHandle(restart);
        }
    } else {
        qx_bus_start();
        UINT ping = RegisterWindowMessage("ping-qxenc");
        if (ping) qx_bus_broadcast(ping, 0, 0);
    }
    if (logged_on) CloseHandle(logged_on);
}

}  // namespace

int MaxTimesToWait() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        qx_error_log(0, 0, "MaxTimesToWait:KVRoot key not found");
        return kDefaultTries;
    }
    DWORD value = 0, type = 0, size = sizeof value;
    LONG r = RegQueryValueEx(key, "MaxTimesToWait", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return kDefaultTries;
    if (type != REG_DWORD || size != sizeof value || value < 1 || value > 30) {
        qx_error_log(0, 0, "MaxTimesToWait: %d instead of %d", static_cast<int>(value), kDefaultTries);
        return kDefaultTries;
    }
    return static_cast<int>(value);
}

int CheckForOther(bool background) {
    for (int tries = 0; tries < MaxTimesToWait(); ++tries) {
        bool first = false;
        HANDLE service = take_name("ServiceMutex", &first);
        if (service && first) {
            bool alone = false;
            HANDLE instance = take_name("PreventSecondQXencInstance", &alone);
            if (background) {
                if (alone) {
                    g_service = service;  // the service name stays held
                    g_instance = instance;
                    return 0;
                }
                if (instance) CloseHandle(instance);
                drop(&service);
                qx_error_log(0, 0,
                             "CMainFrame::CheckForOther: Application already running, "
                             "\t\t\t\t\t\t\t\t\t\tno need for KvService.");
                return 1;
            }
            drop(&service);
            if (alone) {
                g_instance = instance;
                return 0;
            }
            if (instance) CloseHandle(instance);
            signal_other_instance();
            return 1;
        }
        if (service) CloseHandle(service);
        if (background) {
            qx_error_log(0, 0, "CMainFrame::CheckForOther: Application/Service already running, no need for KvService.");
            return 1;
        }
        qx_error_log(0, 0, "CheckForOther waiting for service %d", tries + 1);
        qxenc_sleep(5000);
    }
    qx_error_log(0, 0, "CMainFrame::CheckForOther: ERROR: Service mutex is not free.");
    return 1;
}

void qxenc_close_instance_names() {
    drop(&g_instance);
    drop(&g_service);
}

// ---- The frame ----

namespace {

struct Frame {
    HWND hwnd = 0;
    QxencFrameConfig config;
    bool first_activation = true;
    bool on_user_desktop = true;
    uint32_t servers[QXENC_POLICY_SERVER_SLOTS] = {};
};
Frame g_frame;
QxencFrameHooks g_frame_hooks;
UINT g_msg_kill = 0, g_msg_ping = 0, g_msg_notify = 0;

int session_check() { return g_frame_hooks.session_check ? g_frame_hooks.session_check() : qxuserc_dtm_session_op_a(); }
int frame_exec(int command, QxSet* set) {
    return g_frame_hooks.exec ? g_frame_hooks.exec(command, set) : qxuserc_exec(command, set);
}
void frame_end() {
    if (g_frame_hooks.end_program) g_frame_hooks.end_program();
}

void popup(HMENU bar, const char* title, const std::vector<std::pair<UINT, const char*>>& items, HMENU sub = 0,
           const char* sub_title = nullptr) {
    HMENU p = CreatePopupMenu();
    for (const auto& [id, text] : items) {
        if (id == 0) AppendMenu(p, MF_SEPARATOR, 0, nullptr);
        else AppendMenu(p, MF_STRING, id, text);
    }
    if (sub) AppendMenu(p, MF_POPUP, sub, sub_title);
    AppendMenu(bar, MF_POPUP, p, title);
}

// Removes the item with the command and the separator beside it (after:
// the one following it, else the one before it), in the first popup that
// holds it.
void remove_with_separator(HMENU bar, UINT id, bool after) {
    for (int i = 0; i < GetMenuItemCount(bar); ++i) {
        HMENU p = GetSubMenu(bar, i);
        for (int j = 0; p && j < GetMenuItemCount(p); ++j) {
            if (GetMenuItemID(p, j) != id) continue;
            RemoveMenu(p, static_cast<UINT>(j), MF_BYPOSITION);
            int sep = after ? j : j - 1;
            if (sep >= 0 && sep < GetMenuItemCount(p) && (GetMenuState(p, static_cast<UINT>(sep), MF_BYPOSITION) & MF_SEPARATOR))
                RemoveMenu(p, static_cast<UINT>(sep), MF_BYPOSITION);
            return;
        }
    }
}

// Removes the command wherever it is in the menu bar's popups.
void remove_nested(HMENU bar, UINT id) {
    for (int i = 0; i < GetMenuItemCount(bar); ++i)
        if (HMENU p = GetSubMenu(bar, i)) RemoveMenu(p, id, MF_BYCOMMAND);
}

HMENU find_login_menu(HMENU bar) {
    HMENU policy = GetSubMenu(bar, 4);
    int n = policy ? GetMenuItemCount(policy) : 0;
    return n > 0 ? GetSubMenu(policy, n - 1) : 0;
}

// The policy-server menu: one item per server, in database order. Only the
// command range's worth of servers can be chosen: the others are listed
// grey, and the address table never grows past that range.
void fill_login_menu(HMENU menu) {
    while (GetMenuItemCount(menu) > 0) RemoveMenu(menu, 0, MF_BYPOSITION);
    for (uint32_t& a : g_frame.servers) a = 0;
    QxusercDbLock lock;
    QxSet* servers = lock.held() ? qxuserc_db_get_policy_servers() : nullptr;
    if (!servers) return;
    QxSetIter it(servers);
    int index = 0;
    const uint32_t last = qxuserc_db_get_last_policy_server();
    while (const QxSet* ps = it.next()) {
        std::string name = qxset_name(ps) ? qxset_name(ps) : "";
        if (name.empty()) {
            qx_error_log(0, 0, "CMainFrame::OnInitMenuPopup: Failed to get LMS name");
            return;
        }
        const char* site = qxuserc_db_getobjsmanagername(ps);
        size_t at = site ? std::strlen(site) : std::string::npos;
        if (at < name.size()) name[at] = ':';
        uint32_t address = 0;
        if (getgwip(ps, &address) != 0) {
            qx_error_log(0, 0, "CMainFrame::OnInitMenuPopup: Failed to get LMS IP address.");
            return;
        }
        if (index < QXENC_POLICY_SERVER_SLOTS) {
            UINT id = QXENC_CMD_POLICY_SERVER_FIRST + static_cast<UINT>(index);
            g_frame.servers[index] = address;
            AppendMenu(menu, MF_STRING, id, name.c_str());
            if (address == last) CheckMenuItem(menu, id, MF_BYCOMMAND | MF_CHECKED);
        } else {
            AppendMenu(menu, MF_STRING | MF_GRAYED, 0, name.c_str());
        }
        ++index;
    }
}

void init_menu_popup(HMENU menu) {
    if (g_frame.config.zlan == QXENC_ZLAN_NOT_INSTALLED) return;
    HMENU bar = GetMenu(g_frame.hwnd);
    HMENU policy = GetSubMenu(bar, 4);
    HMENU login = find_login_menu(bar);
    if (menu == policy && policy) {
        int n = GetMenuItemCount(policy);
        QxusercDbLock lock;
        QxSet* servers = lock.held() ? qxuserc_db_get_policy_servers() : nullptr;
        bool any = servers && qxobj_count_members(servers) > 0;
        bool enabled = g_frame.config.zlan != QXENC_ZLAN_UNUSABLE && any;
        EnableMenuItem(policy, static_cast<UINT>(n - 1), MF_BYPOSITION | (enabled ? MF_ENABLED : MF_GRAYED));
    } else if (menu == GetSubMenu(bar, 6) && menu && CheckEnturstDLLSize() < 10) {
        RemoveMenu(menu, 33928, MF_BYCOMMAND);
        RemoveMenu(menu, 32821, MF_BYCOMMAND);
    } else if (menu == login && login) {
        fill_login_menu(login);
    }
}

void policy_server_command(UINT id) {
    if (uint32_t address = qxenc_policy_server_address(id)) qxenc_doc_policy_login_to(address);
}

// The program's own open dialogs and boxes end with Cancel.
void cancel_dialogs() {
    for (int desktop : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
        for (HWND w : qx_windows(desktop, true))
            if (qx_dialog_template_id(w) != 0) EndDialog(w, IDCANCEL);
    for (HWND box : qx_ui_open_boxes()) qx_box_answer(box, IDCANCEL);
}

void kill_request() {
    DWORD pid = 0, uid = 0;
    qx_message_sender(&pid, &uid);
    // Another user may not end this user's program, and the option that
    // hides Kill also refuses the outside request.
    if (pid != 0 && uid != static_cast<DWORD>(getuid())) {
        qx_error_log(0, 0, "CMainFrame::OnKillMe: refused, from another user (%u)", static_cast<unsigned>(uid));
        return;
    }
    if (!g_frame.config.kill_allowed) {
        qx_error_log(0, 0, "CMainFrame::OnKillMe: refused, kill is not allowed");
        return;
    }
    cancel_dialogs();
    qxenc_close_instance_names();
    frame_end();
}

LRESULT logout_proc(HWND d, UINT message, WPARAM wParam, LPARAM, void*) {
    if (message == WM_INITDIALOG) {
        qxenc_set_logout_dialog(d);
        frame_exec(QXUSERC_CMD_DTM_DISCONNECT, qxset_new(""));
        int seconds = qxuserc_db_get_dtm_logout_timeout();
        if (seconds > 0) SetTimer(d, 1, static_cast<UINT>(seconds) * 1000u);
        return 1;
    }
    if (message == WM_TIMER || message == WM_USER + 17 || message == QXENC_WM_LOGOUT_DONE) {
        qxenc_set_logout_dialog(0);
        EndDialog(d, IDOK);
        return 1;
    }
    (void)wParam;
    return 0;
}

LRESULT end_session() {
    if (!qx_ui_dialog_template(QXENC_LOGOUT_DIALOG))
        qx_ui_add_dialog_template({QXENC_LOGOUT_DIALOG, "Log out", 160, 40,
                                   {{-1, QX_CTL_STATIC, "Logging out of Policy Server. Please wait...", 8, 8, 140, 10,
                                     0, 0}}});
    qxenc_do_modal(QXENC_LOGOUT_DIALOG, g_frame.hwnd, logout_proc, nullptr);
    qxenc_set_logout_dialog(0);
    if (qx_verbose) qx_debug_log(0, 0, "OnQueryEndSession: calling goingdown");
    if (g_frame_hooks.goingdown) g_frame_hooks.goingdown();
    else goingdown();
    qxenc_close_instance_names();
    frame_end();
    return 1;
}

LRESULT frame_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM, void*) {
    if (message == g_msg_ping && message) {
        qx_error_log(0, 0, "CMainFrame::OnActivateMe");
        ShowWindow(hwnd, SW_RESTORE);
        SetForegroundWindow(hwnd);
        return 0;
    }
    if (message == g_msg_notify && message) {
        qx_error_log(0, 0, "CMainFrame::OnLoggedOn");
        return 0;
    }
    if (message == g_msg_kill && message) {
        kill_request();
        return 0;
    }
    switch (message) {
    case WM_CLOSE: ShowWindow(hwnd, SW_HIDE_WINDOW); return 0;
    case WM_INITMENUPOPUP: init_menu_popup(static_cast<HMENU>(wParam)); return 0;
    case WM_TIMECHANGE: qxenc_auth_time_changed(qxenc_doc_passwords()); return 0;
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMRESUMESUSPEND || wParam == PBT_APMRESUMESTANDBY || wParam == PBT_APMRESUMEAUTOMATIC) {
            int check = session_check();
            if (check != -1 && check != 0 && g_frame_hooks.policy_relogin) g_frame_hooks.policy_relogin();
        }
        return 1;
    case WM_QUERYENDSESSION: return end_session();
    case QXENC_WM_POLICY_NOTICE: qxenc_policy_notice(hwnd); return 0;
    case WM_COMMAND: {
        UINT id = LOWORD(wParam);
        if (id == QXENC_CMD_KILL_FRAME) {
            qxenc_close_instance_names();
            frame_end();
        } else if (id == QXENC_CMD_ABOUT) {
            qxenc_about();
        } else if (id == QXENC_CMD_EXIT) {
            ShowWindow(hwnd, SW_HIDE_WINDOW);
        } else if (id == QXENC_CMD_OPEN) {
            ShowWindow(hwnd, SW_RESTORE);
            SetForegroundWindow(hwnd);
        } else if (id >= QXENC_CMD_POLICY_SERVER_FIRST && id <= QXENC_CMD_POLICY_SERVER_LAST) {
            policy_server_command(id);
        } else if (HWND view = qxenc_view()) {
            // Everything else is the view's.
            PostMessage(view, WM_COMMAND, wParam, 0);
        }
        return 0;
    }
    default: return 0;
    }
}

}  // namespace

HMENU qxenc_menu_130() {
    HMENU bar = CreateMenu();
    popup(bar, "&Sites",
          {{32777, "Create &New..."}, {32781, "&Delete"}, {32778, "&Update"}, {32782, "&Update Site..."},
           {32819, "Dis&able"}, {32801, "&Import..."}, {0, nullptr}, {QXENC_CMD_KILL_FRAME, "&Kill"}, {0, nullptr},
           {QXENC_CMD_EXIT, "E&xit"}});
    popup(bar, "&View",
          {{32773, "Lar&ge Icons"}, {32774, "S&mall Icons"}, {32775, "&List"}, {32776, "&Details"}});
    popup(bar, "&Passwords",
          {{32793, "&Set Password..."}, {32790, "&Erase Passwords"}, {0, nullptr}, {32809, "&Configure SSO"},
           {33944, "Ena&ble SSO"}, {33942, "En&able SDL"}});
    popup(bar, "&Tools",
          {{32795, "&Options..."}, {32803, "&Automatic Update..."}, {32823, "&Encryption Scheme..."},
           {33929, "&Re-bind Adapters..."}});
    popup(bar, "P&olicy",
          {{32813, "&Allow All"}, {32814, "Allow &Outgoing and Encrypted"}, {32818, "Allow Outgoing &Only"},
           {32815, "Allow &Encrypted Only"}, {32817, "&Block All"}, {0, nullptr}, {33931, "&Disable Policy"},
           {0, nullptr}, {32822, "Logon"}},
          CreatePopupMenu(), "&Login to Policy Server");
    popup(bar, "&Entrust",
          {{32804, "Select &INI file"}, {32807, "Con&figure INI file"}, {32805, "&Create..."},
           {32806, "&Recover..."}});
    popup(bar, "&Certificates",
          {{33928, "I&mport..."}, {32821, "Offline Registration &Utility..."},
           {33930, "&Enable/Disable Entrust Entelligence..."}});
    popup(bar, "&Help", {{QXENC_CMD_ABOUT, "&About Kestrevane..."}});
    return bar;
}

void qxenc_trim_menu(HMENU bar, const QxencFrameConfig& c) {
    remove_nested(bar, 32801);
    if (c.supportqxz == 0) remove_nested(bar, 32823);
    if (c.zlan == QXENC_ZLAN_NOT_INSTALLED) {
        RemoveMenu(bar, 4, MF_BYPOSITION);
    } else if (!c.manual_zlan) {
        remove_with_separator(bar, 33931, true);
        remove_nested(bar, 32817);
    }
    if (!c.kill_allowed) remove_with_separator(bar, QXENC_CMD_KILL_FRAME, false);
}

int qxenc_read_supportqxz() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0, type = 0, size = sizeof value;
    LONG r = RegQueryValueEx(key, "supportqxz", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? static_cast<int>(value) : -1;
}

void qxenc_frame_set_hooks(const QxencFrameHooks& hooks) { g_frame_hooks = hooks; }

HWND qxenc_frame_create(const QxencFrameConfig& config) {
    if (g_frame.hwnd) return g_frame.hwnd;
    if (!g_msg_kill) {
        g_msg_kill = RegisterWindowMessage("kill-qxenc");
        g_msg_ping = RegisterWindowMessage("ping-qxenc");
        g_msg_notify = RegisterWindowMessage("notify-qxenc");
    }
    g_frame = Frame();
    g_frame.config = config;
    g_frame.on_user_desktop = !config.logon;
    g_frame.hwnd = CreateWindowEx("CMainFrame", qxenc_product_title().c_str(), 0, frame_proc, nullptr);
    if (!g_frame.hwnd) return 0;
    QxControlTemplate toolbar{59392, QX_CTL_TOOLBAR, "", 0, 0, 400, 16, 0, 0};
    HWND tools = qx_control_create(g_frame.hwnd, toolbar);
    for (UINT id : {32777u, 32781u, 32778u, 33925u, QXENC_CMD_ABOUT}) {
        int at = qx_item_add(tools, "", static_cast<LPARAM>(id));
        if (id == 33925 && config.zlan == QXENC_ZLAN_NOT_INSTALLED) qx_item_set_image(tools, at, 1);
    }
    QxControlTemplate status{59393, QX_CTL_STATUSBAR, "", 0, 284, 400, 16, 0, 0};
    HWND bar = qx_control_create(g_frame.hwnd, status);
    for (const char* pane : {"For Help, press F1", "", "", ""}) qx_item_add(bar, pane, 0);
    HMENU system = GetSystemMenu(g_frame.hwnd, 0);
    if (config.kill_allowed) {
        AppendMenu(system, MF_SEPARATOR, 0, nullptr);
        AppendMenu(system, MF_STRING, QXENC_CMD_KILL_FRAME, "&Kill");
    }
    HMENU menu = qxenc_menu_130();
    qxenc_trim_menu(menu, config);
    SetMenu(g_frame.hwnd, menu);
    ShowWindow(g_frame.hwnd, SW_HIDE_WINDOW);
    qxenc_set_frame(g_frame.hwnd);
    return g_frame.hwnd;
}

void qxenc_frame_destroy() {
    if (!g_frame.hwnd) return;
    qxenc_set_frame(0);
    DestroyWindow(g_frame.hwnd);
    g_frame = Frame();
}

HWND qxenc_frame() { return g_frame.hwnd; }

void qxenc_frame_activate(int show) {
    if (!g_frame.hwnd) return;
    if (!g_frame.on_user_desktop || g_frame.first_activation) {
        ShowWindow(g_frame.hwnd, SW_HIDE_WINDOW);
        if (g_frame.on_user_desktop) g_frame.first_activation = false;
        return;
    }
    ShowWindow(g_frame.hwnd, show);
}

void qxenc_frame_set_on_user_desktop(bool on) { g_frame.on_user_desktop = on; }

uint32_t qxenc_policy_server_address(UINT command) {
    if (command < QXENC_CMD_POLICY_SERVER_FIRST || command > QXENC_CMD_POLICY_SERVER_LAST) return 0;
    return g_frame.servers[command - QXENC_CMD_POLICY_SERVER_FIRST];
}
