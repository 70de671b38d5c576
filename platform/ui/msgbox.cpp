/*
 * Makes message boxes as model windows and holds the modal loop they share with tracked popups.
 * MessageBox fills in a window and calls run_modal, which pumps the caller's thread until the
 * window is marked as ended. Another thread, or a handler on the same one, ends it through
 * qx_box_answer, which checks the button and calls answer to store the result and wake the waiting
 * thread. The finished box is then logged.
 */
#include "platform/ui/msgbox.h"

#include <mutex>

#include "platform/ui/ui_internal.h"
#include "platform/ui/window.h"
#include "platform/win/handle.h"

using namespace qxui;

namespace {

// The renderer compares window classes with the same string, so both must change together.
constexpr const char* kBoxClass = "#32770box";

std::mutex g_log_mu;
std::vector<QxBoxRecord>& box_log() {
    static auto* l = new std::vector<QxBoxRecord>;
    return *l;
}

}  // namespace

namespace qxui {

// Disables the owner, pumps messages until the window has an answer or is gone, then cleans up. It
// returns the stored result, or -1 when the window vanished unanswered.
intptr_t run_modal(HWND hwnd, HWND owner, bool announce, QxUiChange opened) {
    int was_disabled = owner ? EnableWindow(owner, 0) : 0;
    if (announce) {
        // Seen from here on, with its owner already disabled.
        with_window(hwnd, [](Window& w) { w.visible = true; });
        qx_ui_notify(QxUiChange::created, hwnd);
        qx_ui_notify(opened, hwnd);
    }
    bool gone = false;
    auto ended = [&] {
        bool e = false;
        if (!with_window(hwnd, [&](Window& w) { e = w.ended; })) gone = true;
        return e || gone;
    };
    qx_ui_pump_until(ended, -1);
    intptr_t result = -1;
    with_window(hwnd, [&](Window& w) { result = w.ended ? w.result : -1; });
    // An owner that was disabled before, say by an outer box, stays disabled; that outer loop
    // enables it again.
    if (owner && !was_disabled) EnableWindow(owner, 1);
    DestroyWindow(hwnd);
    qx_ui_notify(QxUiChange::closed, hwnd);
    return result;
}

bool answer(HWND hwnd, intptr_t result) {
    DWORD tid = 0;
    bool ok = false;
    with_window(hwnd, [&](Window& w) {
        // The first answer wins; later ones get false and change nothing.
        if (w.ended) return;
        w.ended = true;
        w.result = result;
        tid = w.tid;
        ok = true;
    });
    if (ok) qx_ui_wake(tid);
    return ok;
}

}  // namespace qxui

bool qx_box_offers(UINT style, int answer) {
    switch (style & MB_TYPEMASK) {
    case MB_OK: return answer == IDOK;
    case MB_OKCANCEL: return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE: return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL: return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO: return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL: return answer == IDRETRY || answer == IDCANCEL;
    default: return false;
    }
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT style) {
    if ((style & MB_TYPEMASK) > MB_RETRYCANCEL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HWND box = make_window(kBoxClass, caption ? caption : "Error", 0, nullptr, nullptr);
    if (!box) return 0;
    // The window's caption field holds the body text here, while the title given to make_window is
    // the box's caption. qx_box_text and qx_box_caption rely on this.
    with_window(box, [&](Window& w) {
        w.caption = text ? text : "";
        w.box_style = style;
        w.owner = owner;
        w.topmost = (style & MB_TOPMOST) != 0;
        w.modal = true;
    });
    if (style & MB_SETFOREGROUND) SetForegroundWindow(box);
    int answer = static_cast<int>(run_modal(box, owner, true, QxUiChange::box_open));
    // Locked after the loop has ended, so a waiting box does not block others from being logged.
    // Records stand in the order of answers, not of opening.
    std::lock_guard lock(g_log_mu);
    box_log().push_back(QxBoxRecord{text ? text : "", caption ? caption : "Error", style, answer, owner});
    return answer;
}

int qx_box_answer(HWND box, int answer) {
    UINT style = 0;
    bool is_box = false;
    with_window(box, [&](Window& w) {
        is_box = w.cls == kBoxClass;
        style = w.box_style;
    });
    if (!is_box) return 0;
    if (answer == IDCANCEL && (style & MB_TYPEMASK) == MB_OK) answer = IDOK;
    if (!qx_box_offers(style, answer)) return 0;
    return qxui::answer(box, answer) ? 1 : 0;
}

std::vector<HWND> qx_ui_open_boxes() {
    std::vector<HWND> out;
    std::lock_guard lock(model().mu);
    // A box still being set up is not visible yet and is left out, as is one already answered.
    for (auto& [h, w] : model().windows)
        if (w->cls == kBoxClass && w->visible && !w->ended) out.push_back(h);
    return out;
}

std::string qx_box_text(HWND box) {
    std::string t;
    with_window(box, [&](Window& w) { t = w.caption; });
    return t;
}

std::string qx_box_caption(HWND box) { return qx_window_text(box); }

UINT qx_box_style(HWND box) {
    return read_window(box, UINT(0), [](Window& w) { return UINT(w.box_style); });
}

std::vector<QxBoxRecord> qx_ui_box_log() {
    std::lock_guard lock(g_log_mu);
    return box_log();
}

void qx_ui_box_log_clear() {
    std::lock_guard lock(g_log_mu);
    box_log().clear();
}
