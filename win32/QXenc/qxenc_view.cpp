/*
 * Runs the view window, whose procedure turns engine reports, menu commands, timer ticks, list
 * clicks and tray mouse input into calls on the document, the dialogs and the tray icon. Reports
 * arrive as messages WM_USER + 1 to WM_USER + 21; a record that comes with one is claimed once and
 * then freed or passed on. The handlers share g_view, which qxenc_view_create fills and
 * qxenc_view_destroy resets; it has no lock, while the policy log has its own. Hooks can stand in
 * for the engine calls.
 */
#include "win32/QXenc/qxenc_view.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "platform/mkprod/mkprod.h"
#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/ui/tray.h"
#include "platform/ui/window.h"
#include "platform/win/process.h"
#include "platform/win/thread.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/mainfrm.h"
#include "platform/ui/menu.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_certdlg.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "win32/QXenc/qxenc_sitedlg.h"
#include "win32/QXenc/sso_dlg.h"

namespace {

// The tables of three icons are indexed by icon_set, which on_policy_change sets to 0 for mode 0,
// 2 for mode 4 and 1 for the modes between.
constexpr int kIdle[3] = {130, 206, 208};
constexpr int kEncrypting[3] = {141, 210, 250};
constexpr int kNegotiating = 182;
constexpr int kBlocking[3] = {258, 252, 254};
constexpr int kOverlay = 260;
constexpr int kListControl = 1;
// The index is the list style and also the command's distance from QXENC_CMD_LARGE_ICONS, so the
// four command ids must stay consecutive and in this order. The names are what the database
// stores.
constexpr const char* kStyles[4] = {"LARGEICONS", "SMALLICONS", "LIST", "DETAILS"};

struct View {
    HWND hwnd = 0;
    HWND list = 0;
    bool background = false;
    bool on_user_desktop = true;
    bool tray_added = false;
    int zlan = QXENC_ZLAN_NOT_INSTALLED;
    std::string tip_idle, tip_encrypting, tip_negotiating, tip_blocking;
    QxencViewState s;
};

View g_view;
QxencViewHooks g_hooks;
UINT g_tray_message = 0;

std::mutex g_log_mu;
FILE* g_policy_log = nullptr;

int op_a() { return g_hooks.op_a ? g_hooks.op_a() : qxuserc_dtm_session_op_a(); }
int op_b() { return g_hooks.op_b ? g_hooks.op_b() : qxuserc_dtm_session_op_b(); }
int exec(int command, QxSet* set) { return g_hooks.exec ? g_hooks.exec(command, set) : qxuserc_exec(command, set); }
void end_program() {
    // Set before the hook runs, so verification reports that come in while the program closes open
    // no message box.
    g_view.s.ending = true;
    if (g_hooks.end_program) g_hooks.end_program();
}

void internal_error() { show_message_id(132, MB_OK | MB_ICONERROR, 0); }

void show_idle() { qxenc_view_set_tray(kIdle[g_view.s.icon_set], g_view.tip_idle); }

// A report with an error or a nonzero marker is shown and changes nothing. Otherwise the old mode
// moves to previous_mode, which disable_policy needs to go back to it.
void on_policy_change(const QxusercReport& r) {
    int mode = -1;
    if (r.error() || r.marker() != 0) {
        qxenc_show_report(r);
        return;
    }
    if (!r.object() || !qxobj_get_int(r.object(), "policy", &mode) || mode < 0 || mode > 4) {
        internal_error();
        return;
    }
    g_view.s.previous_mode = g_view.s.policy_mode;
    g_view.s.policy_mode = mode;
    g_view.s.icon_set = mode == 0 ? 0 : mode == 4 ? 2 : 1;
    show_idle();
}

// The eight values must all be there before the icon or the log is touched. The last two are
// required but not written to the log.
void on_blocked(const QxusercReport& r) {
    const char* names[] = {"src", "s_port", "dst", "d_port", "proto", "direction", "ifid", "ifaddr"};
    unsigned v[8] = {};
    for (int i = 0; i < 8; ++i)
        if (!r.object() || !qxobj_get_uint(r.object(), names[i], &v[i])) {
            internal_error();
            return;
        }
    // The first report puts up the blocking icon for 500 ms. Reports within that time leave the
    // timer alone, so a steady stream cannot hold off on_timer's return to the idle icon.
    if (!g_view.s.blink) {
        qxenc_view_set_tray(kBlocking[g_view.s.icon_set], g_view.tip_blocking);
        SetTimer(g_view.hwnd, QXENC_TIMER_BLINK, 500);
        g_view.s.blink = true;
    }
    std::lock_guard lock(g_log_mu);
    if (!g_policy_log) return;
    std::string line = qxenc_block_line(time(nullptr), v[0], static_cast<int>(v[1]), v[2], static_cast<int>(v[3]),
                                        static_cast<int>(v[4]), static_cast<int>(v[5])) +
                       "\n";
    // A log that cannot be written is given up for the rest of the run.
    if (std::fputs(line.c_str(), g_policy_log) < 0 || std::fflush(g_policy_log) != 0) {
        std::fclose(g_policy_log);
        g_policy_log = nullptr;
    }
}

// Requests that name a gateway are answered only for an enabled one.
void on_gateway_request(int type, QxusercReport& r) {
    unsigned gw = 0;
    QxSet* set = r.object();
    // gw is in the order the engine wrote it, the order the database's
    // look-ups take.
    QxSet* found = set && qxobj_get_uint(set, "gw", &gw) ? qxuserc_db_getgw_by_ip(gw, 1) : nullptr;
    // A missing or unknown gateway ends here with the request still in the report; take_object
    // below is the hand-over to qxenc_view_auth_request.
    if (!found) {
        qx_error_log(0, 0, "OnUserdataRequest: Site may be disabled");
        return;
    }
    qxenc_view_auth_request(type, r.take_object());
}

void on_report(UINT message, WPARAM wParam) {
    const int n = static_cast<int>(message - WM_USER);
    // Messages that carry no record.
    if (n == 18) {
        if (!g_view.s.ending && op_b() != 3)
            show_message_text("Secure configuration verfied successfully.", MB_OK | MB_ICONINFORMATION, 0);
        // Icon 0 draws the last icon again, which brings its overlay up to date with op_a.
        qxenc_view_set_tray(0, "");
        return;
    }
    if (n == 19) {
        qxenc_view_set_tray(0, "");
        if (!g_view.s.ending)
            show_message_text(wParam != 0 ? "Secure configuration of the computer has been violated. Some "
                                            "connections may be dropped."
                                          : "Secure configuration of this computer failed verification.",
                              MB_OK | MB_ICONEXCLAMATION, 0);
        return;
    }
    if (n == 21) {
        qx_error_log(0, 0, "Requested logout of dtm from debug menu");
        exec(QXUSERC_CMD_DTM_DISCONNECT, qxset_new(""));
        return;
    }
    // These numbers have no handler and must leave before the next line, which takes wParam as a
    // report.
    if (n == 16 || n == 17 || n == 20 || n > 21) return;
    // From here the report belongs to r and is freed on return, unless a case moves it or its
    // object on.
    std::unique_ptr<QxusercReport> r = qxenc_take_report(wParam);
    if (!r) return;
    switch (n) {
    case 1: qxenc_site_dialog_answer(std::move(r)); break;
    case 2:
    case 12: qxenc_view_auth_request(r->type(), r->take_object()); break;
    case 7:
    case 11: on_gateway_request(r->type(), *r); break;
    case 3: qxenc_show_report(*r); break;
    case 4: qx_error_log(0, 0, "%s", r->object() ? qxset_name(r->object()) : ""); break;
    case 5:
        show_error_record(r->error(), r->marker());
        end_program();
        break;
    case 9: show_idle(); break;
    case 6: qxenc_view_set_tray(kEncrypting[g_view.s.icon_set], g_view.tip_encrypting); break;
    case 13: qxenc_view_set_tray(kNegotiating, g_view.tip_negotiating); break;
    case 14: on_policy_change(*r); break;
    case 15: on_blocked(*r); break;
    default: break;
    }
}

// Sets the style without storing it: on_command saves the user's choice, while qxenc_view_create
// applies the stored one.
void set_list_style(int style) {
    g_view.s.list_style = style;
    if (g_view.list) qx_list_set_view(g_view.list, style);
}

void block_all() {
    if (g_view.s.policy_mode == 4) return;
    qxuserc_db_set_no_policy(0);
    if (show_message_id(g_view.s.policy_mode != 0 ? 168 : 166, MB_YESNO | MB_ICONQUESTION, 0) == IDYES)
        qxenc_doc_set_policy(4);
}

// Works as a switch. With mode 2 and the no-policy flag clear it asks, sets the flag, erases
// passwords and requests mode 0. Once a policy report has made 0 the mode and 2 the previous one,
// the next call clears the flag and requests 2. Mode 4 is left without the question.
void disable_policy() {
    const int mode = g_view.s.policy_mode;
    int next;
    if ((mode != 0 && mode != -1) || !qxuserc_db_get_no_policy()) {
        if (mode != 4 && show_message_id(255, MB_YESNO | MB_ICONQUESTION, 0) != IDYES) return;
        qxuserc_db_set_no_policy(1);
        qxenc_erase_passwords();
        next = 0;
    } else {
        qxuserc_db_set_no_policy(0);
        next = g_view.s.previous_mode;
    }
    qxenc_doc_set_policy(next);
    exec(QXUSERC_CMD_SCV_REPORT, qxuserc_dtm_get_scv_params());
}

// The policy-server log-in of the commands and the tray: the document's,
// with desktop security in use.
void policy_logon() {
    if (g_view.zlan == QXENC_ZLAN_ACTIVE) qxenc_doc_policy_logon(g_view.hwnd, g_view.s.selected);
}

void rebind() {
    std::optional<std::string> dir = GetQxdirFromRegistry();
    if (!dir || dir->empty()) {
        qx_error_log(0, 0, "OnRebindadapters: No qxdir path in registry.");
        internal_error();
        return;
    }
    std::string program = *dir + "/bin/reinstall.exe";
    // Looked for first, so that a missing program gets message 215 and a failed start gets 217.
    struct stat st {};
    if (stat(program.c_str(), &st) != 0) {
        show_message_id(215, MB_OK | MB_ICONERROR, 0);
        return;
    }
    if (qxenc_needs_user_context()) {
        DWORD pid = 0;
        HANDLE process = nullptr;
        if (qxenc_run_in_user_context(program.c_str(), program.c_str(), &pid, &process) != 0) {
            show_message_id(217, MB_OK | MB_ICONERROR, 0);
            qx_error_log(0, 0, "OnRebindadapters: failed to execute Binding Utility in user context");
            return;
        }
        if (process) CloseHandle(process);
        return;
    }
    PROCESS_INFORMATION pi;
    if (!CreateProcess(program.c_str(), program.c_str(), 0, nullptr, nullptr, &pi)) {
        show_message_id(217, MB_OK | MB_ICONERROR, 0);
        qx_error_log(0, 0, "OnRebindadapters: Can not run Binding Utility.");
        return;
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// Commands of the document that come with their own dialogs (the log-ins
// 32822 and 33925 are answered above).
constexpr UINT kNotYetAnswered[] = {32777, 32778, 32781, 32782, 32795, 32803, 32819, 32823};
// The Certificates menu; an id its command refuses stays unanswered.
constexpr UINT kCertificateCommands[] = {32804, 32805, 32806, 32807, 32821, 33928, 33930};

// Set Password for the selected site; a changed password refreshes the list.
void set_password() {
    if (g_view.s.selected < 0) return;
    QxencSiteHandle site = QxencSiteHandle::at(g_view.s.selected);
    if (!site.found()) return;
    // Result 1 is a changed password. The refresh also clears the selection unless there is just
    // one site.
    if (qxenc_auth_command(qxenc_doc_passwords(), qxenc_doc_auth_host(), QXENC_ID_SET_PASSWORD, site.name()) == 1)
        qxenc_view_refresh_list();
}

void on_command(UINT id) {
    switch (id) {
    case QXENC_CMD_LARGE_ICONS:
    case QXENC_CMD_SMALL_ICONS:
    case QXENC_CMD_LIST:
    case QXENC_CMD_DETAILS: {
        int style = static_cast<int>(id - QXENC_CMD_LARGE_ICONS);
        set_list_style(style);
        qxuserc_db_set_list_style(kStyles[style]);
        return;
    }
    case QXENC_CMD_KILL: end_program(); return;
    case QXENC_CMD_CONFIGURE_SSO: qxenc_sso_dialog(g_view.hwnd); return;
    case QXENC_CMD_SSO:
    case QXENC_CMD_SDL: qxenc_sso_command(id); return;
    case QXENC_CMD_BLOCK_ALL:
        if (g_view.zlan == QXENC_ZLAN_ACTIVE) block_all();
        return;
    case QXENC_CMD_DISABLE_POLICY:
        if (g_view.zlan == QXENC_ZLAN_ACTIVE) disable_policy();
        return;
    case QXENC_CMD_REBIND: rebind(); return;
    case QXENC_CMD_POLICY_LOGON:
    case QXENC_CMD_POLICY_LOGON_BUTTON: policy_logon(); return;
    case QXENC_ID_ERASE_PASSWORDS: qxenc_doc_erase_passwords(true); return;
    case QXENC_ID_SET_PASSWORD: set_password(); return;
    default: break;
    }
    for (UINT cert : kCertificateCommands)
        if (cert == id) {
            qxenc_cert_command(qxenc_frame() ? qxenc_frame() : g_view.hwnd, id);
            return;
        }
    // Contrary to the array's name these ids are answered, by qxenc_doc_command with the selected
    // row. An id found in neither array is dropped.
    for (UINT pending : kNotYetAnswered)
        if (pending == id) {
            qxenc_doc_command(g_view.hwnd, id, g_view.s.selected);
            return;
        }
}

// The password time limit: cached passwords are erased each time it runs
// out; without a limit the timer is off.
void arm_password_timer() {
    int minutes = 0;
    if (!qxenc_doc_auth_host().time_limit(&minutes) || minutes <= 0) {
        KillTimer(g_view.hwnd, QXENC_TIMER_PASSWORDS);
        return;
    }
    // A long limit must not wrap round to a short one.
    const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(minutes) * 60000u, UINT32_MAX);
    // 71582 minutes are 4294920000 ms and still fit; 71583 would wrap in 32 bits to about 12.7
    // seconds and are held at UINT32_MAX instead.
    SetTimer(g_view.hwnd, QXENC_TIMER_PASSWORDS, static_cast<UINT>(ms));
}

void on_timer(UINT id) {
    if (id == QXENC_TIMER_PASSWORDS) {
        qxenc_doc_erase_passwords(false);
        // Reads the limit afresh, so a changed or removed one takes effect here at the latest.
        arm_password_timer();
        return;
    }
    if (id == QXENC_TIMER_BLINK) {
        KillTimer(g_view.hwnd, QXENC_TIMER_BLINK);
        show_idle();
        g_view.s.blink = false;
        return;
    }
    // The engine is looked at just for this timer, as the id is tested first. The timer is stopped
    // before end_program, so that a further tick does not ask for the end a second time.
    if (id == QXENC_TIMER_WATCH && !qxenc_doc_engine_tick()) {
        KillTimer(g_view.hwnd, QXENC_TIMER_WATCH);
        end_program();
    }
}

// The tray icon's mouse input.
void on_tray(LPARAM mouse) {
    HWND frame = qxenc_frame();
    if (mouse == WM_LBUTTONDOWN || mouse == WM_LBUTTONDBLCLK) {
        if (frame) {
            qxenc_frame_activate(SW_RESTORE);
            SetForegroundWindow(frame);
        }
        return;
    }
    // An open modal dialog holds back the log-in and the menu, which waits for the button to come
    // up; the left button restores the frame in either case.
    if (mouse == WM_RBUTTONDBLCLK) {
        if (qxenc_frame_modal_count() == 0) policy_logon();
        return;
    }
    if (mouse != WM_RBUTTONUP || qxenc_frame_modal_count() > 0) return;
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING, QXENC_CMD_ABOUT, "About");
    AppendMenu(menu, MF_STRING, QXENC_CMD_OPEN, "Open");
    SetMenuDefaultItem(menu, QXENC_CMD_OPEN, 0);
    if (g_view.zlan != QXENC_ZLAN_NOT_INSTALLED) AppendMenu(menu, MF_STRING, QXENC_CMD_POLICY_LOGON, "Logon");
    if (qxuserc_db_get_enable_kill()) AppendMenu(menu, MF_STRING, QXENC_CMD_KILL, "Kill");
    // Win32 wants the owner in front before TrackPopupMenu, or the menu can stay open when the
    // user clicks elsewhere.
    if (frame) SetForegroundWindow(frame);
    TrackPopupMenu(menu, 0, 0, 0, frame ? frame : g_view.hwnd);
    DestroyMenu(menu);
}

// Popup 0 of menu 158, over the site under the pointer.
void site_popup(const QxencSiteHandle& site) {
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING, 32782, "&Update Site...");
    AppendMenu(menu, MF_STRING, 32778, "&Update");
    AppendMenu(menu, MF_STRING, 32781, "&Delete");
    AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING, QXENC_ID_SET_PASSWORD, "&Set Password...");
    AppendMenu(menu, MF_STRING, 32819, site.disabled() ? "En&able" : "Dis&able");
    TrackPopupMenu(menu, 0, 0, 0, g_view.hwnd);
    DestroyMenu(menu);
}

// The item under the pointer is the list's current one: a click on an item
// selects it first.
void on_mouse(UINT message) {
    g_view.s.selected = g_view.list ? qx_item_sel(g_view.list) : -1;
    if (message == WM_LBUTTONDBLCLK) {
        on_command(32782);
    } else if (message == WM_RBUTTONDOWN && g_view.s.selected >= 0) {
        QxencSiteHandle site = QxencSiteHandle::at(g_view.s.selected);
        if (site.found()) site_popup(site);
    }
}

LRESULT view_proc(HWND, UINT message, WPARAM wParam, LPARAM lParam, void*) {
    // The number comes from RegisterWindowMessage at run time. Before that it is 0, and the second
    // test keeps message 0 from being taken for tray input.
    if (message == g_tray_message && message) {
        on_tray(lParam);
        return 0;
    }
    if (message >= WM_USER + 1 && message <= WM_USER + 21) {
        on_report(message, wParam);
        return 0;
    }
    if (message == WM_COMMAND) {
        on_command(LOWORD(wParam));
        return 0;
    }
    if ((message == WM_NOTIFY && wParam == kListControl) || message == WM_LBUTTONDOWN ||
        message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN) {
        on_mouse(message);
        return 0;
    }
    if (message == WM_KEYUP && wParam == 46) {
        on_command(32781);
        return 0;
    }
    if (message == WM_TIMER) {
        on_timer(static_cast<UINT>(wParam));
        return 0;
    }
    return 0;
}

int style_of(const std::string& name) {
    for (int i = 0; i < 4; ++i)
        if (name == kStyles[i]) return i;
    return 0;
}

}  // namespace

void qxenc_view_set_hooks(const QxencViewHooks& hooks) { g_hooks = hooks; }

HWND qxenc_view_create(bool background, bool on_user_desktop, int zlan_state) {
    if (g_view.hwnd) return g_view.hwnd;
    if (!g_tray_message) g_tray_message = RegisterWindowMessage("KestrevaneIconNotification");
    // Starts from fresh state but leaves g_hooks alone, so hooks set before creation stay in
    // force.
    g_view = View();
    g_view.background = background;
    g_view.on_user_desktop = on_user_desktop;
    g_view.zlan = zlan_state;
    const std::string title = qxenc_product_title();
    g_view.tip_idle = title + qx_ui_string(122);
    g_view.tip_encrypting = title + qx_ui_string(123);
    g_view.tip_negotiating = title + qx_ui_string(135);
    g_view.tip_blocking = title + qx_ui_string(139);
    g_view.hwnd = CreateWindowEx("CQXencView", title.c_str(), 0, view_proc, nullptr);
    if (!g_view.hwnd) return 0;
    QxControlTemplate list{kListControl, QX_CTL_LISTVIEW, "", 0, 0, 400, 300, 0, 0};
    g_view.list = qx_control_create(g_view.hwnd, list);
    for (const char* column : {"Site Name", "IP Address", "Key ID", "Key ID Date", "Last Update"})
        qx_list_add_column(g_view.list, column);
    set_list_style(style_of(qxuserc_db_get_list_style()));
    qxenc_view_refresh_list();
    qxenc_set_view(g_view.hwnd);
    // The password cache's dialogs open over the frame; under -b nobody
    // answers them.
    QxencEngineAuthHost& host = qxenc_doc_auth_host();
    host.set_parent(qxenc_frame() ? qxenc_frame() : g_view.hwnd);
    host.set_silent(background);
    host.set_zlan_state(zlan_state);
    // Needs hwnd to be set: qxenc_view_set_tray returns early without a window, in the background
    // or off the user's desktop.
    show_idle();
    arm_password_timer();
    SetTimer(g_view.hwnd, QXENC_TIMER_WATCH, 5000);
    return g_view.hwnd;
}

void qxenc_view_destroy() {
    if (!g_view.hwnd) return;
    // Withdrawn first, before the window it names is gone. The tray icon goes next, because its
    // removal needs hwnd.
    qxenc_set_view(0);
    qxenc_view_remove_tray();
    DestroyWindow(g_view.hwnd);
    g_view = View();
}

void qxenc_view_set_on_user_desktop(bool on) { g_view.on_user_desktop = on; }

QxencViewState qxenc_view_state() { return g_view.s; }

// A nonzero icon is remembered with its tip and shown. 0 shows the remembered one again and
// ignores tip, or does nothing when none was set yet. Calls in the background or off the user's
// desktop are not remembered.
void qxenc_view_set_tray(int icon, const std::string& tip) {
    if (g_view.background || !g_view.on_user_desktop || !g_view.hwnd) return;
    if (icon == 0) {
        if (g_view.s.icon == 0) return;
        icon = g_view.s.icon;
    } else {
        g_view.s.icon = icon;
        g_view.s.tip = tip;
    }
    NOTIFYICONDATA data;
    data.hWnd = g_view.hwnd;
    data.uID = QXENC_TRAY_ID;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | QX_NIF_OVERLAY;
    data.uCallbackMessage = g_tray_message;
    data.hIcon = icon;
    data.hOverlay = op_a() == 3 ? kOverlay : 0;
    std::snprintf(data.szTip, QX_TRAY_TIP_MAX + 1, "%s", g_view.s.tip.c_str());
    // tray_added turns true on success alone, so a failed add is tried as an add again at the next
    // call.
    if (Shell_NotifyIcon(g_view.tray_added ? NIM_MODIFY : NIM_ADD, &data)) {
        g_view.tray_added = true;
        g_view.s.tray_id = QXENC_TRAY_ID;
    }
}

void qxenc_view_remove_tray() {
    if (g_view.s.tray_id == 0) return;
    NOTIFYICONDATA data;
    data.hWnd = g_view.hwnd;
    data.uID = QXENC_TRAY_ID;
    Shell_NotifyIcon(NIM_DELETE, &data);
    // The icon and tip stay remembered, so a later qxenc_view_set_tray with 0 can add the icon
    // again.
    g_view.s.tray_id = 0;
    g_view.tray_added = false;
}

// Owns request from the call on: a type outside the four frees it, the others hand it to
// qxenc_auth_request. CheckTopologyOfSite is an argument and so runs first, with the request still
// intact; a site update may therefore come before the log-in is handled.
int qxenc_view_auth_request(int type, QxSet* request) {
    if (!request) return 0;
    if (type != QXENC_AUTH_EXCHANGE && type != QXENC_AUTH_CHALLENGE && type != QXENC_AUTH_IKE_FIRST &&
        type != QXENC_AUTH_IKE) {
        qxset_free(request);
        return 0;
    }
    return qxenc_auth_request(qxenc_doc_passwords(), type, request,
                              CheckTopologyOfSite(type, request, static_cast<int64_t>(time(nullptr))));
}

int qxenc_open_policy_log(const std::string& path, bool append) {
    std::lock_guard lock(g_log_mu);
    if (g_policy_log) return 1;
    struct stat st {};
    // A missing file gives 0 and is not created here. Without append the old content is lost. When
    // a log is already open, the test above has returned 1 and path is ignored.
    if (stat(path.c_str(), &st) != 0) return 0;
    g_policy_log = std::fopen(path.c_str(), append ? "a" : "w");
    return g_policy_log ? 1 : 0;
}

// The lock keeps this from closing the file between on_blocked's write and its flush.
void qxenc_close_policy_log() {
    std::lock_guard lock(g_log_mu);
    if (g_policy_log) std::fclose(g_policy_log);
    g_policy_log = nullptr;
}

std::string qxenc_block_line(time_t when, uint32_t src, int s_port, uint32_t dst, int d_port, int proto,
                             int direction) {
    char stamp[128];
    struct tm tm {};
    localtime_r(&when, &tm);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S %A, %B %d, %Y", &tm);
    char address[INET_ADDRSTRLEN] = {};
    in_addr a;
    // Outgoing lines name the destination and incoming ones the source. The value must be in
    // network order, as in_addr holds it.
    a.s_addr = direction ? dst : src;
    inet_ntop(AF_INET, &a, address, sizeof address);
    const char* proto_name = names_proto_name(proto);
    std::string ports;
    const bool ported = proto == 6 || proto == 17;
    if (ported) ports = " from port " + std::to_string(s_port) + " to ";
    // d_port is in host order and the look-up is given network order. With proto 6, s_port 1045
    // and d_port 80 the line ends in "from port 1045 to" and the service's name, or "port 80" and
    // the protocol's name when no service is known.
    const char* service = ported ? names_service_name_proto(htons(static_cast<uint16_t>(d_port)), proto) : nullptr;
    std::string tail;
    if (service) tail = service;
    else if (ported) tail = "port " + std::to_string(d_port) + " " + (proto_name ? proto_name : "");
    else tail = proto_name ? proto_name : std::to_string(proto);
    // Both phrases are 19 characters long, so the addresses start in the same column for stamps of
    // equal length.
    return std::string(stamp) + " - " + (direction ? "Block Outgoing  to " : "Block Incoming from") + " " + address +
           " " + ports + tail;
}

// An earlier selection is dropped, since row numbers may now name other sites. A count below 1
// leaves the list empty.
void qxenc_view_refresh_list() {
    if (!g_view.list) return;
    qx_item_clear(g_view.list);
    const int count = qxenc_site_count();
    for (int i = 0; i < count; ++i) {
        QxencSiteHandle site = QxencSiteHandle::at(i);
        // A site that is not found still gets an empty row, so row numbers stay equal to the site
        // indexes that QxencSiteHandle::at takes.
        int row = qx_item_add(g_view.list, site.found() ? site.name().c_str() : "", i);
        if (!site.found()) continue;
        qx_list_set_subitem(g_view.list, row, 1, site.address().c_str());
        qx_list_set_subitem(g_view.list, row, 2, site.key_id().c_str());
        qx_list_set_subitem(g_view.list, row, 3, site.date_of_key().c_str());
        qx_list_set_subitem(g_view.list, row, 4, site.date_of_update().c_str());
        qx_item_set_image(g_view.list, row, site.disabled() ? 1 : 0);
    }
    // A single site is selected from the start.
    g_view.s.selected = count == 1 ? 0 : -1;
    if (count == 1) qx_item_set_sel(g_view.list, 0);
}
