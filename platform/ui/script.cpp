/*
 * Holds a queue of one-shot rules that answer boxes, file dialogs, popups and dialogs as they
 * open, plus helpers that drive controls and wait for windows. The constructor registers seen as
 * an observer, so a rule is picked and carried out on the thread that reports the opening. Rules
 * must therefore be added before the window they are meant for opens. mu_ guards the rule list,
 * and seen lets go of it before it acts. The static helpers use no rules and pass straight to the
 * input, tray, bus and waiting functions.
 */
#include "platform/ui/script.h"

#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/menu.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/tray.h"
#include "platform/ui/window.h"

// The change decides which other fields count: part and answer for a box, cancel and path for a
// file dialog, answer for a popup, template_id and action for a dialog.
struct QxScriptedUser::Rule {
    QxUiChange change;
    std::string part;
    int answer = 0;
    bool cancel = false;
    std::string path;
    int template_id = 0;
    std::function<void(HWND)> action;
};

QxScriptedUser::QxScriptedUser() {
    // The observer captures this, so the object has to stay at one address while it is registered.
    observer_ = qx_ui_observe([this](const QxUiEvent& e) { seen(static_cast<int>(e.change), e.hwnd); });
}

QxScriptedUser::~QxScriptedUser() { qx_ui_unobserve(observer_); }

void QxScriptedUser::answer_box(const std::string& part, int answer) {
    auto r = std::make_shared<Rule>();
    r->change = QxUiChange::box_open;
    r->part = part;
    r->answer = answer;
    std::lock_guard lock(mu_);
    rules_.push_back(r);
}

void QxScriptedUser::answer_file(const char* path) {
    auto r = std::make_shared<Rule>();
    r->change = QxUiChange::file_open;
    // The flag keeps a null path (cancel) apart from an empty one, which a string alone could not
    // do.
    r->cancel = !path;
    r->path = path ? path : "";
    std::lock_guard lock(mu_);
    rules_.push_back(r);
}

void QxScriptedUser::choose_popup(UINT id) {
    auto r = std::make_shared<Rule>();
    r->change = QxUiChange::menu_open;
    // The command id travels in answer and is cast back to UINT in seen.
    r->answer = static_cast<int>(id);
    std::lock_guard lock(mu_);
    rules_.push_back(r);
}

void QxScriptedUser::on_dialog(int template_id, std::function<void(HWND)> action) {
    auto r = std::make_shared<Rule>();
    r->change = QxUiChange::dialog_open;
    r->template_id = template_id;
    // The action must hold a callable, because seen invokes it without a check.
    r->action = std::move(action);
    std::lock_guard lock(mu_);
    rules_.push_back(r);
}

size_t QxScriptedUser::pending() const {
    std::lock_guard lock(mu_);
    return rules_.size();
}

void QxScriptedUser::seen(int change_number, HWND hwnd) {
    auto change = static_cast<QxUiChange>(change_number);
    // Other changes leave before the lock is taken, and the default case below can then only mean
    // dialog_open.
    if (change != QxUiChange::box_open && change != QxUiChange::file_open && change != QxUiChange::menu_open &&
        change != QxUiChange::dialog_open)
        return;
    std::shared_ptr<Rule> rule;
    {
        std::lock_guard lock(mu_);
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            const Rule& r = **it;
            if (r.change != change) continue;
            // With rules "Save" and then "" waiting, a box saying "Delete it?" skips the first,
            // uses the second and leaves "Save" for a later box.
            if (change == QxUiChange::box_open && qx_box_text(hwnd).find(r.part) == std::string::npos) continue;
            if (change == QxUiChange::dialog_open && qx_dialog_template_id(hwnd) != r.template_id) continue;
            // The shared pointer keeps the rule alive after it is erased from the list.
            rule = *it;
            rules_.erase(it);
            break;
        }
    }
    // From here mu_ is free, so an action may add rules, call pending or open another box that
    // comes back into seen on this thread.
    if (!rule) return;
    switch (change) {
    case QxUiChange::box_open: qx_box_answer(hwnd, rule->answer); break;
    case QxUiChange::file_open: qx_file_answer(hwnd, rule->cancel ? nullptr : rule->path.c_str()); break;
    case QxUiChange::menu_open: qx_popup_choose(hwnd, static_cast<UINT>(rule->answer)); break;
    default: rule->action(hwnd); break;
    }
}

int QxScriptedUser::type(HWND dialog, int control, const std::string& text) {
    return qx_input_type(GetDlgItem(dialog, control), text);
}

int QxScriptedUser::click(HWND dialog, int control) { return qx_input_click(GetDlgItem(dialog, control)); }

int QxScriptedUser::select(HWND dialog, int control, int index) {
    return qx_input_select(GetDlgItem(dialog, control), index);
}

int QxScriptedUser::choose_menu(HWND window, UINT id) { return qx_menu_command(window, id); }

int QxScriptedUser::tray(HWND window, UINT id, UINT mouse_message) { return qx_tray_mouse(window, id, mouse_message); }

int QxScriptedUser::post_to_process(DWORD pid, const char* name, WPARAM wParam, LPARAM lParam) {
    // A result of 0 means the name could not be registered, and nothing is posted.
    UINT m = RegisterWindowMessage(name);
    return m ? qx_bus_post_process(pid, m, wParam, lParam) : 0;
}

bool QxScriptedUser::wait_for(const std::function<bool()>& pred, int64_t timeout_ms) {
    return qx_ui_wait_for(pred, timeout_ms);
}

HWND QxScriptedUser::wait_box(const std::string& part, int64_t timeout_ms) {
    HWND found = 0;
    // The wait runs the predicate on this thread before it returns, so capturing found by
    // reference is sound.
    qx_ui_wait_for(
        [&] {
            for (HWND b : qx_ui_open_boxes())
                if (qx_box_text(b).find(part) != std::string::npos) {
                    found = b;
                    return true;
                }
            return false;
        },
        timeout_ms);
    return found;
}

HWND QxScriptedUser::wait_dialog(int template_id, int64_t timeout_ms) {
    HWND found = 0;
    qx_ui_wait_for(
        [&] {
            // The default desktop is searched first. A dialog that exists but is still hidden does
            // not count, so the wait goes on until it is shown.
            for (int d : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
                for (HWND h : qx_windows(d, true))
                    if (qx_dialog_template_id(h) == template_id && IsWindowVisible(h)) {
                        found = h;
                        return true;
                    }
            return false;
        },
        timeout_ms);
    return found;
}
