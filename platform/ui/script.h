// The scripted user of tests: rules that answer boxes, popups, file dialogs
// and dialogs as they open (on the thread that opened them, before its loop
// waits), direct input, waits on model states, and posts to another
// process over the session bus.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/input.h"
#include "platform/ui/uitypes.h"

class QxScriptedUser {
public:
    QxScriptedUser();
    ~QxScriptedUser();
    QxScriptedUser(const QxScriptedUser&) = delete;
    QxScriptedUser& operator=(const QxScriptedUser&) = delete;

    // Each rule is used once, oldest first among those that match. A box
    // matches when its text holds part (empty: any box).
    void answer_box(const std::string& part, int answer);
    // A file dialog gets the path (null: cancel).
    void answer_file(const char* path);
    // A popup menu gets the command (0: dismissed).
    void choose_popup(UINT id);
    // A dialog of the template gets the action once it is initialised.
    void on_dialog(int template_id, std::function<void(HWND)> action);
    // Rules not used yet.
    size_t pending() const;

    // Direct input into a dialog's control by id.
    static int type(HWND dialog, int control, const std::string& text);
    static int click(HWND dialog, int control);
    static int select(HWND dialog, int control, int index);
    static int choose_menu(HWND window, UINT id);
    static int tray(HWND window, UINT id, UINT mouse_message);
    // Posts a registered message by name to every top-level window of
    // another process.
    static int post_to_process(DWORD pid, const char* name, WPARAM wParam, LPARAM lParam);

    static bool wait_for(const std::function<bool()>& pred, int64_t timeout_ms);
    // The first open box whose text holds part, 0 after the time-out.
    static HWND wait_box(const std::string& part, int64_t timeout_ms);
    static HWND wait_dialog(int template_id, int64_t timeout_ms);

private:
    struct Rule;
    void seen(int change, HWND hwnd);
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<Rule>> rules_;
    int observer_ = 0;
};
