/*
 * Compares build numbers, looks through the sites for a newer build and shows an upgrade dialog
 * that can start a browser. The check keeps the newest announced build with its location, tests
 * the location and passes both to the dialog, whose Go button tests it again before the words
 * reach the opener. Two flags under one mutex hold the check to one run at a time and to one
 * dialog until they are reset. The opener is a replaceable pointer.
 */
#include "win32/QXenc/qxenc_swver.h"

#include <strings.h>

#include <atomic>
#include <mutex>

#include "lib/qxu/qxprint.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"
#include "platform/win/process.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "qxuserc/client/qxuserc_manager.h"

namespace {

bool digits_only(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The program and its words, as one command line no shell reads: each word
// quoted (the location was checked to hold no quote or blank).
std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& w : argv) line += (line.empty() ? "\"" : " \"") + w + "\"";
    return line;
}

// Returns 0 once the program has started and does not wait for it; closing the handles does not
// end it.
int default_shell_open(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    const std::string line = command_line(argv);
    if (qxenc_needs_user_context()) {
        HANDLE process = nullptr;
        DWORD pid = 0;
        if (qxenc_run_in_user_context(argv[0].c_str(), line.c_str(), &pid, &process) != 0) return -1;
        if (process) CloseHandle(process);
        return 0;
    }
    PROCESS_INFORMATION pi;
    if (!CreateProcess(argv[0].c_str(), line.c_str(), 0, nullptr, nullptr, &pi)) return -1;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return 0;
}

// Null stands for default_shell_open. sw_proc loads the pointer once, so its test and its call see
// the same value.
std::atomic<QxencShellOpen> g_open{nullptr};

struct Upgrade {
    std::string build, location;
};

LRESULT sw_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto& u = *static_cast<Upgrade*>(data);
    if (msg == WM_INITDIALOG) {
        std::string text = qx_ui_string(231);
        const size_t at = text.find("%1");
        if (at != std::string::npos) text.replace(at, 2, u.build);
        SetDlgItemText(dlg, QXENC_SW_MESSAGE, text.c_str());
        SetForegroundWindow(dlg);
        SetWindowText(dlg, qxenc_product_title().c_str());
        const bool with_location = !u.location.empty();
        if (with_location) SetDlgItemText(dlg, QXENC_SW_LOCATION, u.location.c_str());
        else qx_error_log(0, 0, "CSWVersionDialog::OnInitDialog: URL path too long or empty.");
        // OK covers x 70 to 120 and would lie over Go (14 to 84) and Cancel (90 to 140), so either
        // OK shows with the note, or the other set does.
        auto show = [&](int id, bool on) { ShowWindow(GetDlgItem(dlg, id), on ? SW_SHOW_WINDOW : SW_HIDE_WINDOW); };
        show(QXENC_SW_NOTE, !with_location);
        for (int id : {QXENC_SW_LOCATION, QXENC_SW_LOCATION_LABEL, IDCANCEL, QXENC_SW_GO}) show(id, with_location);
        show(IDOK, !with_location);
        return 1;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == QXENC_SW_GO) {
        // Tested here too, because qxenc_sw_version_dialog takes any location its callers give it.
        if (qxenc_upgrade_location_ok(u.location)) {
            const QxencShellOpen open = g_open.load();
            const std::vector<std::string> argv = {"xdg-open", u.location};
            if ((open ? open(argv) : default_shell_open(argv)) != 0)
                qx_error_log(0, 0, "CSWVersionDialog::OnGoToURL: the browser could not be started.");
        } else {
            qx_error_log(0, 0, "CSWVersionDialog::OnGoToURL: refused a location that is no http or https address.");
        }
        // The result is IDOK even when nothing was opened, so callers cannot tell from it whether
        // the browser started.
        EndDialog(dlg, IDOK);
        return 1;
    }
    return 0;
}

void sw_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr UINT tab = QX_WS_TABSTOP;
        QxDialogTemplate t;
        t.id = QXENC_IDD_SW_VERSION;
        t.title = "Software Upgrade";
        t.w = 240;
        t.h = 96;
        t.controls = {
            {QXENC_SW_MESSAGE, QX_CTL_STATIC, "", 8, 8, 224, 20, 0, 0},
            {QXENC_SW_NOTE, QX_CTL_STATIC, "Please contact your system administrator for the new version location.",
             8, 32, 224, 20, 0, 0},
            {QXENC_SW_LOCATION_LABEL, QX_CTL_STATIC, "URL path:", 8, 34, 40, 10, 0, 0},
            {QXENC_SW_LOCATION, QX_CTL_EDIT, "", 50, 32, 182, 12, QX_ES_READONLY, 0},
            {IDOK, QX_CTL_BUTTON, "OK", 70, 74, 50, 14, tab | QX_BS_DEFAULT, 0},
            {QXENC_SW_GO, QX_CTL_BUTTON, "&Go to URL now", 14, 74, 70, 14, tab, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 90, 74, 50, 14, tab, 0},
            {QXENC_SW_HELP, QX_CTL_BUTTON, "&Help", 182, 74, 50, 14, tab, 0},
        };
        qx_ui_add_dialog_template(t);
        qx_ui_add_string(231, "Please upgrade Kestrevane to build number: %1.");
    });
}

// Guards the two flags below and is released before the dialog opens, so a second call made from
// the dialog's message loop returns 0 instead of waiting on the lock.
std::mutex g_check_mu;
bool g_checking = false;
bool g_shown = false;

}  // namespace

int qxenc_compare_builds(const std::string& a, const std::string& b) {
    if (digits_only(a) && digits_only(b)) {
        // Leading zeros go first, then the longer number is the larger: 1000 against 999 is 4
        // digits against 3. Nothing is converted to an integer, so long builds cannot overflow;
        // 007 equals 7, and 000 becomes empty, the same as 0.
        const size_t za = a.find_first_not_of('0'), zb = b.find_first_not_of('0');
        const std::string na = za == std::string::npos ? "" : a.substr(za);
        const std::string nb = zb == std::string::npos ? "" : b.substr(zb);
        if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
        return sign(na.compare(nb));
    }
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool qxenc_upgrade_location_ok(const std::string& location) {
    if (location.size() >= 260) return false;
    const bool http = strncasecmp(location.c_str(), "http://", 7) == 0;
    const bool https = strncasecmp(location.c_str(), "https://", 8) == 0;
    if (!http && !https) return false;
    // The scheme alone is refused: 7 characters for http and 8 for https leave nothing to open.
    if (location.size() <= (https ? 8u : 7u)) return false;
    // command_line quotes without escaping, so a quote or backslash in the location could break up
    // the words. Reading bytes as unsigned puts those from 0x80 up in the refused range, and a
    // zero byte, which would cut c_str() short, is refused with the control characters.
    for (unsigned char c : location)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '\'' || c == '`') return false;
    return true;
}

void qxenc_set_shell_open(QxencShellOpen open) { g_open = open; }

intptr_t qxenc_sw_version_dialog(HWND parent, const std::string& build, const std::string& location) {
    sw_template();
    Upgrade u{build, location};
    return qxenc_do_modal(QXENC_IDD_SW_VERSION, parent, sw_proc, &u);
}

int qxenc_check_software_version(HWND parent) {
    if (!qxenc_view()) return 0;
    {
        std::lock_guard lock(g_check_mu);
        if (g_checking || g_shown) return 0;
        g_checking = true;
    }
    const std::string own = qxenc_build_number();
    std::string best = own, location;
    const int count = qxenc_site_count();
    for (int i = 0; i < count; ++i) {
        QxencSiteHandle site = QxencSiteHandle::at(i);
        if (!site.found()) {
            qx_error_log(0, 0, "CheckSoftwareVersion: Error getting site.");
            // Ends the search, yet the best build found so far still counts.
            break;
        }
        if (site.disabled()) continue;
        const char* build = qxuserc_manager_get_build_number(site.manager());
        if (!build || !*build) continue;
        // A build text is digits; anything else is no build to offer.
        if (!digits_only(build)) {
            qx_error_log(0, 0, "CheckSoftwareVersion: site %s gives the build \"%.40s\", not a number.",
                         site.name().c_str(), build);
            continue;
        }
        // On a tie the later site's location replaces the earlier one. A site announcing the
        // program's own build gets in here too, but the strict comparison after the loop opens no
        // dialog for it.
        if (qxenc_compare_builds(build, best) >= 0) {
            best = build;
            const char* url = qxuserc_manager_get_sw_url_path(site.manager());
            location = url ? url : "";
        }
    }
    bool shown = false;
    if (qxenc_compare_builds(best, own) > 0) {
        if (!location.empty() && !qxenc_upgrade_location_ok(location)) {
            qx_error_log(0, 0, "CheckSoftwareVersion: the upgrade location of build %s is refused.", best.c_str());
            // An emptied location still leads to the dialog, which then shows the note and OK.
            location.clear();
        }
        qxenc_sw_version_dialog(parent, best, location);
        shown = true;
    }
    std::lock_guard lock(g_check_mu);
    g_checking = false;
    // Without a dialog g_shown stays false, so a later call looks again.
    g_shown = g_shown || shown;
    return shown ? 1 : 0;
}

void qxenc_reset_software_check() {
    std::lock_guard lock(g_check_mu);
    g_checking = false;
    g_shown = false;
}
