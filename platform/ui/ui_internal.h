// The model's shared state, for the files of platform/ui only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/window.h"

namespace qxui {

// One entry of a list box, combo box, tab control or list control.
struct Item {
    std::string text;
    LPARAM data = 0;
    int image = -1;
    std::vector<std::string> columns;  // list control sub-items
};

struct Window {
    HWND id = 0;
    std::string cls;
    std::string text;
    HWND parent = 0;
    HWND owner = 0;  // dialogs, boxes and popups: the window they belong to
    WNDPROC proc = nullptr;
    void* data = nullptr;
    DWORD tid = 0;
    int desktop = QX_DESKTOP_DEFAULT;
    bool visible = false;
    bool enabled = true;
    bool topmost = false;
    bool minimized = false;
    std::vector<std::pair<QxWindowHook, void*>> hooks;

    // Controls (a child of a dialog or of a frame).
    int ctl_id = 0;
    int kind = -1;
    UINT style = 0;
    int limit = 0;
    int check = 0;
    std::vector<Item> items;
    std::vector<std::string> columns;  // list control headers, status panes
    int sel = -1;
    int image = -1;  // bitmap control, list control style

    // Dialogs, boxes, popups and file dialogs waiting for an answer.
    int template_id = 0;
    bool modal = false;
    bool ended = false;
    intptr_t result = 0;
    UINT box_style = 0;
    std::string caption;
    uint32_t menu = 0;
    // A dialog's own procedure (the window's is the dialog manager's).
    WNDPROC user_proc = nullptr;
    void* user_data = nullptr;
};

struct Sent;

struct Queue {
    DWORD tid = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<Sent*> sent;
    bool quit = false;
    int quit_code = 0;
    uint64_t wakeups = 0;
    std::function<void(const MSG&)> handler;
};

struct Sent {
    MSG msg;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<Queue> from;
};

struct Timer {
    HWND hwnd;
    UINT id;
    int64_t interval;
    int64_t due;
    DWORD tid;
};

struct Model {
    std::mutex mu;
    std::map<HWND, std::unique_ptr<Window>> windows;
    HWND next = 1;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::vector<Timer> timers;
    HWND foreground = 0;
};

Model& model();
// The window of a handle, or null; the caller holds model().mu.
Window* find(HWND hwnd);
// The queue of the calling thread, made on first use.
std::shared_ptr<Queue> own_queue();
// Puts a message at the end of a thread's queue; false when the thread has
// none or the queue is full (the last error says which).
bool enqueue(DWORD tid, const MSG& msg);
// In a forked child, with model().mu held: the queues are of the parent's
// threads, and a post to one of them must cross to the parent instead.
void forget_parent_queues();
// Makes a window holding the given state; the caller fills in the rest
// under the lock through the returned handle.
HWND make_window(const char* cls, const char* title, HWND parent, WNDPROC proc, void* data);
// Runs f on the window's state under the lock; false when it is gone.
bool with_window(HWND hwnd, const std::function<void(Window&)>& f);
// What f reads from the window's state, fail when it is gone.
template <class R, class F>
R read_window(HWND hwnd, R fail, F f) {
    R r = fail;
    if (!with_window(hwnd, [&](Window& w) { r = f(w); })) return fail;
    return r;
}

// Runs a modal loop on the calling thread for a box, popup or dialog until
// it is answered: the owner (if any) is disabled first, then the observers
// hear of the window (opened, unless nothing), and afterwards the owner is
// enabled again unless it was disabled before. Gives the answer and
// destroys the window.
intptr_t run_modal(HWND hwnd, HWND owner, bool announce, QxUiChange opened);
// Records the answer of a waiting window and wakes its loop; false when it
// is gone or already answered.
bool answer(HWND hwnd, intptr_t result);

// Registered message names, for the bus.
std::string registered_name(UINT message);
UINT registered_number(const std::string& name);

}  // namespace qxui
