#include "win32/QXenc/qxenc_authmsg.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/ui/dialog.h"
#include "platform/ui/window.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

std::string qxenc_word_wrap(const std::string& text, size_t width) {
    if (width == 0) return text;
    std::string out;
    size_t pos = 0;
    const size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (pos < n) {
        while (pos < n && text[pos] == ' ') ++pos;
        if (pos >= n) break;
        const size_t take = std::min(width, n - pos);
        const std::string_view piece(text.data() + pos, take);
        size_t length = take;
        size_t next = pos + take;
        if (size_t nl = piece.find('\n'); nl != std::string_view::npos) {
            length = nl;
            next = pos + nl + 1;
        } else if (pos + take < n && !blank(text[pos + take])) {
            const size_t sp = piece.rfind(' ');
            const size_t tab = piece.rfind('\t');
            size_t cut = std::string_view::npos;
            if (sp != std::string_view::npos) cut = sp;
            if (tab != std::string_view::npos && (cut == std::string_view::npos || tab > cut)) cut = tab;
            // A word longer than the line is cut where the line ends.
            if (cut != std::string_view::npos && cut > 0) {
                length = cut;
                next = pos + cut + 1;  // the break itself is not shown
            }
        }
        std::string_view line = piece.substr(0, length);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append(line);
        out += "\r\n";
        pos = next;
    }
    if (out.size() >= 2) out.resize(out.size() - 2);
    return out;
}

int qxenc_line_count(const std::string& text) {
    int n = 1;
    for (char c : text) n += c == '\r';
    return n;
}

std::string qxenc_auth_msg_section(const std::string& file_text, const std::string& key) {
    constexpr size_t kLine = 1024;
    std::istringstream in(file_text);
    std::string line;
    bool in_section = false;
    bool found = false;
    std::string out;
    while (std::getline(in, line)) {
        if (line.size() > kLine) line.resize(kLine);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        if (!line.empty() && line[0] == '\t') {
            if (in_section) out += line.substr(1) + "\n";
            continue;
        }
        if (found) break;  // the asked section ended
        in_section = false;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        if (line.compare(0, tab, key) == 0 && tab == key.size()) {
            in_section = found = true;
            out = line.substr(tab + 1) + "\n";
        }
    }
    return out;
}

std::string qxenc_auth_msg_read(const std::string& path, const std::string& key) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::ostringstream all;
    all << f.rdbuf();
    return qxenc_auth_msg_section(all.str(), key);
}

QxencResultLayout qxenc_result_layout(const std::string& prompt, const std::string& policy,
                                      const std::string& user_message, bool authenticated) {
    QxencResultLayout l;
    l.prompt = !prompt.empty();
    l.policy = !policy.empty();
    l.user = !user_message.empty();
    // P 0, M 1, U 2, PM 3, MU 4, PMU 5, PU 6, none 7.
    static const int kLayouts[2][2][2] = {{{7, 2}, {1, 4}}, {{0, 6}, {3, 5}}};
    l.layout = kLayouts[l.prompt][l.policy][l.user];
    l.prompt_scroll = qxenc_line_count(prompt) > 4;
    l.policy_scroll = qxenc_line_count(policy) > 4;
    l.user_scroll = qxenc_line_count(user_message) > 2;
    l.prompt_colour = l.user_colour = authenticated ? QXENC_BLUE : QXENC_RED;
    l.policy_colour = QXENC_RED;
    l.topmost = !authenticated || l.policy;
    l.closes_itself = authenticated && !l.policy;
    return l;
}

namespace {

constexpr UINT kCloseTimer = 1;
constexpr UINT kCloseMs = 10000;

struct ResultState {
    std::string prompt, policy, user;
    bool authenticated;
    QxencResultLayout layout;
};

void show_text(HWND dlg, int id, const std::string& text, bool shown, bool scroll) {
    HWND c = GetDlgItem(dlg, id);
    SetDlgItemText(dlg, id, text.c_str());
    qx_control_set_style(c, QX_ES_MULTILINE, scroll);
    ShowWindow(c, shown ? SW_SHOW_WINDOW : SW_HIDE_WINDOW);
}

LRESULT result_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* s = static_cast<ResultState*>(data);
    const intptr_t result = s->authenticated ? IDOK : IDCANCEL;
    switch (msg) {
    case WM_INITDIALOG:
        show_text(dlg, QXENC_RESULT_PROMPT, s->prompt, s->layout.prompt, s->layout.prompt_scroll);
        show_text(dlg, QXENC_RESULT_POLICY, s->policy, s->layout.policy, s->layout.policy_scroll);
        show_text(dlg, QXENC_RESULT_USER, s->user, s->layout.user, s->layout.user_scroll);
        SetWindowText(dlg, qxenc_product_title().c_str());
        if (s->layout.topmost) qx_window_set_topmost(dlg, 1);
        if (s->layout.closes_itself) SetTimer(dlg, kCloseTimer, kCloseMs);
        return 1;
    case WM_TIMER:
        if (wParam == kCloseTimer) {
            KillTimer(dlg, kCloseTimer);
            EndDialog(dlg, result);
        }
        return 1;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dlg, result);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

}  // namespace

void qxenc_result_dialog_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_AUTH_RESULT;
        t.title = "Authentication";
        t.w = 260;
        t.h = 170;
        constexpr UINT ro = QX_ES_READONLY;
        t.controls = {
            {1151, QX_CTL_BITMAP, "", 0, 0, 260, 20, 0, 0},
            {QXENC_RESULT_PROMPT, QX_CTL_EDIT, "", 10, 26, 240, 36, ro, 0},
            {QXENC_RESULT_POLICY, QX_CTL_EDIT, "", 10, 66, 240, 36, ro, 0},
            {QXENC_RESULT_USER, QX_CTL_EDIT, "", 10, 106, 240, 24, ro, 0},
            {IDOK, QX_CTL_BUTTON, "OK", 105, 136, 50, 14, QX_WS_TABSTOP | QX_BS_DEFAULT, 0},
            {1150, QX_CTL_BITMAP, "", 0, 154, 260, 16, 0, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

int qxenc_result_dialog(HWND parent, const SiteCredentials& entry, bool authenticated, const std::string& install_dir,
                        bool use_file) {
    ResultState s;
    s.authenticated = authenticated;
    s.prompt = qxenc_word_wrap(entry.prompt, 42);
    s.policy = qxenc_word_wrap(entry.policy_message, 42);
    if (use_file)
        s.user = qxenc_word_wrap(
            qxenc_auth_msg_read(install_dir + "/AuthMsg.txt",
                                authenticated ? "MKSC_AUTHENTICATION_SUCCEEDED" : "MKSC_AUTHENTICATION_FAILED"),
            42);
    s.layout = qxenc_result_layout(s.prompt, s.policy, s.user, authenticated);
    // Nothing to show: as if OK were pressed.
    if (s.layout.layout == 7) return authenticated ? IDOK : IDCANCEL;
    qxenc_result_dialog_template();
    return static_cast<int>(qxenc_do_modal(QXENC_IDD_AUTH_RESULT, parent, result_proc, &s));
}
