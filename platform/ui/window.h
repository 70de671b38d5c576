// Windows, per-thread message queues and timers, as code written for the
// Windows message model expects them. Windows live on one of two desktops;
// each thread that makes a window or reads messages has a queue of its own.
// Posting never blocks and keeps the order of the posts; a nested loop (a
// modal dialog, a box) on a thread keeps serving that thread's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

constexpr int QX_DESKTOP_DEFAULT = 0;
constexpr int QX_DESKTOP_WINLOGON = 1;

constexpr int SW_HIDE_WINDOW = 0;
constexpr int SW_SHOW_WINDOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Posts past this many waiting in one queue are refused, as on Windows.
constexpr size_t QX_QUEUE_LIMIT = 10000;
constexpr int ERROR_NOT_ENOUGH_QUOTA = 1816;

// Makes a window owned by the calling thread. parent 0 gives a top-level
// window; a child lives on its parent's desktop. proc may be null (a window
// that only holds state). 0 with ERROR_INVALID_WINDOW_HANDLE for a parent
// that is gone.
HWND CreateWindowEx(const char* class_name, const char* title, HWND parent, WNDPROC proc, void* data);
// Destroys the window and its children (WM_DESTROY to each, children first),
// their timers and the messages still waiting for them; the pointer of a
// message posted with qx_post_owned is freed. 0 for a window that is gone.
int DestroyWindow(HWND hwnd);
int IsWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
// The owning thread (and process) of a window; 0 for a window that is gone.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid);
std::string qx_window_class(HWND hwnd);

int ShowWindow(HWND hwnd, int cmd);
int IsWindowVisible(HWND hwnd);
int IsIconic(HWND hwnd);
// Returns whether the window was disabled before.
int EnableWindow(HWND hwnd, int enable);
int IsWindowEnabled(HWND hwnd);
int SetWindowText(HWND hwnd, const char* text);
std::string qx_window_text(HWND hwnd);
int SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
int qx_window_set_topmost(HWND hwnd, int topmost);
int qx_window_topmost(HWND hwnd);
// Windows on a desktop, top-level only or all, oldest first.
std::vector<HWND> qx_windows(int desktop, bool top_level_only);
std::vector<HWND> qx_window_children(HWND hwnd);
// The desktop new top-level windows of the calling thread go to.
void qx_thread_set_desktop(int desktop);
int qx_thread_desktop();
int qx_window_desktop(HWND hwnd);

// A hook that sees a window's messages before its procedure; returning true
// (with *result set) keeps the message from the procedure. Hooks run newest
// first.
using QxWindowHook = bool (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, void* data, LRESULT* result);
int qx_window_add_hook(HWND hwnd, QxWindowHook hook, void* data);
int qx_window_remove_hook(HWND hwnd, QxWindowHook hook, void* data);

// Call-window-procedure hooks of a thread (WH_CALLWNDPROC): each sees every
// message a procedure of that thread's windows is called with, newest hook
// first, before the window's own hooks and procedure, and cannot change or
// stop it. Every hook of the thread is called; CallNextHookEx does nothing
// and is there for code that calls it.
constexpr int WH_CALLWNDPROC = 4;
struct CWPSTRUCT {
    LPARAM lParam;
    WPARAM wParam;
    UINT message;
    HWND hwnd;
};
// code is 0; lParam points to the CWPSTRUCT.
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);
using HHOOK = std::uintptr_t;
// 0 with ERROR_INVALID_PARAMETER for another kind or no procedure; thread 0
// is the calling thread.
HHOOK SetWindowsHookEx(int kind, HOOKPROC proc, void* module, DWORD thread_id);
int UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// Posts to the window's thread. HWND_BROADCAST posts to every top-level
// window of this process, and to those of the other processes of the
// session when the message is a registered one or one the bus carries
// (WM_COMMAND). 0 with
// ERROR_INVALID_WINDOW_HANDLE or ERROR_NOT_ENOUGH_QUOTA.
int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posts a pointer that the receiver takes over; when the message is never
// dispatched (the window is gone, the queue refused it) free(p) runs instead.
int qx_post_owned(HWND hwnd, UINT message, void* p, void (*free)(void*), LPARAM lParam);
// Calls the window's procedure on its own thread and waits for the answer;
// while waiting the caller serves messages sent to it. 0 for a window that
// is gone.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posts a message with no window to a thread's queue; a thread of another
// process is reached over the session bus (registered messages only).
int PostThreadMessage(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exit_code);
// What a window without a procedure answers.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Waits for the next message of the calling thread: 1, or 0 for WM_QUIT.
int GetMessage(MSG* msg);
// 1 with the next message (removed when remove is set), 0 when none waits.
int PeekMessage(MSG* msg, int remove);
// Calls the window's procedure (hooks first); a message without a window
// goes to the thread's handler.
LRESULT DispatchMessage(const MSG* msg);
// The handler of the calling thread's window-less messages, in every loop.
void qx_thread_set_handler(std::function<void(const MSG&)> handler);
// Serves the calling thread's messages until done() holds or timeout_ms
// (negative: none) passes: 1 when done, 0 on time-out, -1 on WM_QUIT (which
// stays queued for the outer loop).
int qx_ui_pump_until(const std::function<bool()>& done, int64_t timeout_ms);
// Wakes the thread's loop so it checks its condition again.
void qx_ui_wake(DWORD thread_id);
// Messages waiting in a thread's queue; -1 when it has none.
long qx_queue_length(DWORD thread_id);
// Drops the keyboard and mouse messages waiting in the calling thread's queue.
void qx_discard_input();
// Who sent the message being dispatched: 0 for this process, else the
// sender's process and user as the kernel reported them.
void qx_message_sender(DWORD* pid, DWORD* uid);

// Timers: WM_TIMER with wParam = id once the interval has passed on the
// layer's clock, then every interval. Setting an existing id restarts it.
// SetTimer gives the id, 0 for a window that is gone or interval 0.
UINT SetTimer(HWND hwnd, UINT id, UINT interval_ms);
int KillTimer(HWND hwnd, UINT id);
// The clock: real (monotonic) by default; a manual clock moves only by
// qx_ui_clock_advance, which wakes every loop.
int64_t qx_ui_clock_now();
void qx_ui_clock_manual(bool manual);
void qx_ui_clock_advance(int64_t ms);

// What changes in the model, for the renderer and the scripted user. The
// observers run on the thread that made the change, without any lock held.
enum class QxUiChange {
    created,
    destroyed,
    changed,     // text, visibility, enabled state, a control's content
    box_open,    // a message box is waiting for an answer
    menu_open,   // a popup menu is waiting for a choice
    file_open,   // a file dialog is waiting for a path
    dialog_open, // a dialog finished its WM_INITDIALOG
    tray,        // the tray icons changed
    closed,      // a box, popup, file dialog or dialog was answered
};
struct QxUiEvent {
    QxUiChange change;
    HWND hwnd;
};
int qx_ui_observe(std::function<void(const QxUiEvent&)> observer);
void qx_ui_unobserve(int id);
// Tells the observers and the waiters (used by every part of the model).
void qx_ui_notify(QxUiChange change, HWND hwnd);
// Waits until pred() holds, checked at each model change; true when it did.
bool qx_ui_wait_for(const std::function<bool()>& pred, int64_t timeout_ms);

// Recorded no-ops that tests read: beeps and the wait cursor.
void MessageBeep(UINT type);
int qx_ui_beeps();
void qx_ui_wait_cursor(bool on);
bool qx_ui_wait_cursor_shown();
