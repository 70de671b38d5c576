/*
 * Keeps the table of this process's windows and one message queue per thread, and runs the loops
 * that bring messages to window procedures. A post goes to the end of the queue of the window's
 * thread; a send from another thread waits in that queue's separate list while the sender blocks.
 * Window messages of both kinds end in call_proc, which runs the hooks and then the procedure.
 * model().mu guards windows, timers and the map of queues, and each queue has its own mutex for
 * its messages. Neither is held while procedures, hooks or observers run, since those call back
 * into these functions.
 */
#include "platform/ui/window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/ui/bus.h"
#include "platform/ui/ui_internal.h"
#include "platform/win/handle.h"
#include "platform/win/thread.h"

namespace qxui {

Model& model() {
    static Model* m = new Model;  // outlives every thread's exit clean-up
    return *m;
}

// The pointer is good only while the caller keeps model().mu, because another thread may erase the
// window as soon as it is released.
Window* find(HWND hwnd) {
    auto& m = model();
    auto it = m.windows.find(hwnd);
    return it == m.windows.end() ? nullptr : it->second.get();
}

namespace {

// The desktop for windows this thread makes without a parent; a child takes its parent's desktop
// instead.
thread_local int t_desktop = QX_DESKTOP_DEFAULT;
// Who sent the message being handled on this thread, 0 outside a dispatch and for messages from
// this process.
thread_local DWORD t_sender_pid = 0;
thread_local DWORD t_sender_uid = 0;

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manual_now{0};

void free_owned(const MSG& m) {
    if (m.owned_free) m.owned_free(reinterpret_cast<void*>(m.wParam));
}

// Ends the calling thread's queue when the thread ends: its windows go (no
// procedure can run any more), owned posts are freed and senders released.
struct QueueOwner {
    // Null until the thread first calls own_queue, so a thread that never used the window layer
    // has nothing to clean up.
    std::shared_ptr<Queue> q;
    ~QueueOwner() {
        if (!q) return;
        std::vector<HWND> gone;
        {
            std::lock_guard lock(model().mu);
            auto& m = model();
            // With the queue out of the map, later posts to this thread fail with
            // ERROR_INVALID_THREAD_ID.
            m.queues.erase(q->tid);
            for (auto it = m.windows.begin(); it != m.windows.end();) {
                if (it->second->tid == q->tid) {
                    gone.push_back(it->first);
                    it = m.windows.erase(it);
                } else {
                    ++it;
                }
            }
            std::erase_if(m.timers, [&](const Timer& t) { return t.tid == q->tid; });
        }
        // Both lists are swapped out under the lock and worked through after it, so free functions
        // run without it and no two queue locks are held together.
        std::deque<MSG> left;
        std::deque<Sent*> senders;
        {
            std::lock_guard lock(q->mu);
            left.swap(q->posted);
            senders.swap(q->sent);
        }
        for (const MSG& m : left) free_owned(m);
        // A sender still waiting would block for good once this thread is gone. It is marked done
        // with its result left at 0.
        for (Sent* s : senders) {
            std::lock_guard lock(s->from->mu);
            s->done = true;
            s->from->cv.notify_all();
        }
        // Observers are told last, when the windows are already out of the table and no lock is
        // held.
        for (HWND h : gone) qx_ui_notify(QxUiChange::destroyed, h);
    }
};

thread_local QueueOwner t_queue;

int64_t real_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// WM_COMMAND (0x0111) and WM_TIMER (0x0113) lie outside both ranges, so qx_discard_input leaves
// them in the queue.
bool is_input(UINT message) {
    return (message >= WM_KEYDOWN && message <= 0x0109) || (message >= WM_MOUSEMOVE && message <= 0x020e);
}

}  // namespace

// Takes model().mu on a thread's first call, so it must not be called with that mutex held.
std::shared_ptr<Queue> own_queue() {
    if (!t_queue.q) {
        auto q = std::make_shared<Queue>();
        q->tid = GetCurrentThreadId();
        std::lock_guard lock(model().mu);
        model().queues[q->tid] = q;
        t_queue.q = q;
    }
    return t_queue.q;
}

// The forking thread gets a new queue, under its id in the child, the next time it calls
// own_queue.
void forget_parent_queues() {
    // Kept, not destroyed: a condition variable a parent's thread was waiting
    // on cannot be destroyed in the child.
    static auto* kept = new std::vector<std::shared_ptr<Queue>>;
    for (auto& [tid, q] : model().queues) kept->push_back(std::move(q));
    model().queues.clear();
    // The forking thread's is keyed by its id in the parent.
    t_queue.q.reset();
}

bool enqueue(DWORD tid, const MSG& msg) {
    // The shared pointer keeps the queue alive after model().mu is released, so the two mutexes
    // are not nested here.
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(model().mu);
        auto it = model().queues.find(tid);
        if (it != model().queues.end()) q = it->second;
    }
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    std::lock_guard lock(q->mu);
    // A refused message is not freed here; the caller still owns whatever it carries.
    if (q->posted.size() >= QX_QUEUE_LIMIT) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    q->posted.push_back(msg);
    q->cv.notify_all();
    return true;
}

HWND make_window(const char* cls, const char* title, HWND parent, WNDPROC proc, void* data) {
    // Done before the lock, which own_queue takes itself, and so that the new window's thread has
    // a queue for posts and sends.
    own_queue();
    HWND id = 0;
    {
        std::lock_guard lock(model().mu);
        auto& m = model();
        int desktop = t_desktop;
        if (parent) {
            Window* p = find(parent);
            if (!p) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return 0;
            }
            desktop = p->desktop;
        }
        // Numbers are not reused soon, so a stale handle stays refused.
        do {
            // The counter moves on with each window and, if it wraps, skips 0, the broadcast
            // handle and handles still in use.
            id = m.next++;
        } while (id == 0 || id == HWND_BROADCAST || m.windows.count(id));
        auto w = std::make_unique<Window>();
        w->id = id;
        w->cls = cls ? cls : "";
        w->text = title ? title : "";
        w->parent = parent;
        w->proc = proc;
        w->data = data;
        w->tid = GetCurrentThreadId();
        w->desktop = desktop;
        m.windows[id] = std::move(w);
    }
    return id;
}

// f runs with model().mu held and the mutex is not recursive, so f must not call functions that
// lock it, such as IsWindow or SendMessage.
bool with_window(HWND hwnd, const std::function<void(Window&)>& f) {
    std::lock_guard lock(model().mu);
    Window* w = find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    f(*w);
    return true;
}

}  // namespace qxui

using namespace qxui;

HWND CreateWindowEx(const char* class_name, const char* title, HWND parent, WNDPROC proc, void* data) {
    HWND h = make_window(class_name, title, parent, proc, data);
    if (!h) return 0;
    // The procedure sees WM_CREATE before observers hear of the window; its result is not looked
    // at.
    SendMessage(h, WM_CREATE, 0, 0);
    qx_ui_notify(QxUiChange::created, h);
    return h;
}

int DestroyWindow(HWND hwnd) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Children go first, so a parent's WM_DESTROY handler runs when they are already gone. The
    // list is a copy, so erasing them does not disturb the loop.
    for (HWND child : qx_window_children(hwnd)) DestroyWindow(child);
    // Runs on the window's own thread with the window still in the table, so the handler can read
    // its state.
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    DWORD tid = 0;
    {
        std::lock_guard lock(model().mu);
        auto& m = model();
        Window* w = find(hwnd);
        if (!w) return 1;  // destroyed while handling WM_DESTROY
        tid = w->tid;
        m.windows.erase(hwnd);
        std::erase_if(m.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
        if (m.foreground == hwnd) m.foreground = 0;
    }
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(model().mu);
        auto it = model().queues.find(tid);
        if (it != model().queues.end()) q = it->second;
    }
    if (q) {
        std::deque<MSG> dropped;
        {
            std::lock_guard lock(q->mu);
            // Messages for other windows keep their order at the front, and those for this window
            // gather at the end to be cut off.
            auto keep = std::stable_partition(q->posted.begin(), q->posted.end(),
                                              [&](const MSG& m) { return m.hwnd != hwnd; });
            dropped.assign(keep, q->posted.end());
            q->posted.erase(keep, q->posted.end());
        }
        // Freed after the queue's lock is released, since owned_free is the poster's own code.
        for (const MSG& m : dropped) free_owned(m);
    }
    qx_ui_notify(QxUiChange::destroyed, hwnd);
    return 1;
}

int IsWindow(HWND hwnd) {
    std::lock_guard lock(model().mu);
    return find(hwnd) ? 1 : 0;
}

HWND GetParent(HWND hwnd) {
    return read_window(hwnd, HWND(0), [](Window& w) { return HWND(w.parent); });
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) {
    DWORD tid = 0;
    with_window(hwnd, [&](Window& w) { tid = w.tid; });
    // The table holds windows of this process only, so a thread id found there goes with the
    // current process id.
    if (pid) *pid = tid ? GetCurrentProcessId() : 0;
    return tid;
}

std::string qx_window_class(HWND hwnd) {
    std::string c;
    with_window(hwnd, [&](Window& w) { c = w.cls; });
    return c;
}

namespace {

// Changes the window under the lock and tells observers once it is released, so they can read the
// new state. The notice goes out even when the value stays the same; a window that is gone gives 0
// and no notice.
int set_and_notify(HWND hwnd, const std::function<int(Window&)>& f) {
    int r = 0;
    if (!with_window(hwnd, [&](Window& w) { r = f(w); })) return 0;
    qx_ui_notify(QxUiChange::changed, hwnd);
    return r;
}

}  // namespace

int ShowWindow(HWND hwnd, int cmd) {
    return set_and_notify(hwnd, [&](Window& w) {
        int was = w.visible ? 1 : 0;
        // A minimized window still counts as visible; only SW_HIDE_WINDOW clears the flag.
        w.visible = cmd != SW_HIDE_WINDOW;
        if (cmd == SW_MINIMIZE) w.minimized = true;
        // SW_RESTORE clears minimized, while SW_SHOW_WINDOW leaves it as it was.
        if (cmd == SW_RESTORE || cmd == SW_SHOW_WINDOW) w.minimized = w.minimized && cmd != SW_RESTORE;
        return was;
    });
}

int IsWindowVisible(HWND hwnd) {
    return read_window(hwnd, int(0), [](Window& w) { return int(w.visible); });
}

int IsIconic(HWND hwnd) {
    return read_window(hwnd, int(0), [](Window& w) { return int(w.minimized); });
}

int EnableWindow(HWND hwnd, int enable) {
    return set_and_notify(hwnd, [&](Window& w) {
        // The result is the earlier state turned round: 1 when the window was disabled before, 0
        // when it was enabled or is gone.
        int was_disabled = w.enabled ? 0 : 1;
        w.enabled = enable != 0;
        return was_disabled;
    });
}

int IsWindowEnabled(HWND hwnd) {
    return read_window(hwnd, int(0), [](Window& w) { return int(w.enabled); });
}

int SetWindowText(HWND hwnd, const char* text) {
    return set_and_notify(hwnd, [&](Window& w) {
        w.text = text ? text : "";
        return 1;
    });
}

std::string qx_window_text(HWND hwnd) {
    std::string t;
    with_window(hwnd, [&](Window& w) { t = w.text; });
    return t;
}

int SetForegroundWindow(HWND hwnd) {
    return set_and_notify(hwnd, [&](Window&) {
        // with_window already holds model().mu here, so the field is written directly.
        model().foreground = hwnd;
        return 1;
    });
}

HWND GetForegroundWindow() {
    std::lock_guard lock(model().mu);
    return model().foreground;
}

int qx_window_set_topmost(HWND hwnd, int topmost) {
    return set_and_notify(hwnd, [&](Window& w) {
        w.topmost = topmost != 0;
        return 1;
    });
}

int qx_window_topmost(HWND hwnd) {
    return read_window(hwnd, int(0), [](Window& w) { return int(w.topmost); });
}

std::vector<HWND> qx_windows(int desktop, bool top_level_only) {
    std::vector<HWND> out;
    std::lock_guard lock(model().mu);
    // The map is ordered by handle, so the list comes out in ascending handle order. It is a
    // snapshot, and its windows may be gone by the time the caller uses them.
    for (auto& [h, w] : model().windows)
        if (w->desktop == desktop && (!top_level_only || w->parent == 0)) out.push_back(h);
    return out;
}

std::vector<HWND> qx_window_children(HWND hwnd) {
    std::vector<HWND> out;
    std::lock_guard lock(model().mu);
    for (auto& [h, w] : model().windows)
        if (w->parent == hwnd) out.push_back(h);
    return out;
}

void qx_thread_set_desktop(int desktop) { t_desktop = desktop; }
int qx_thread_desktop() { return t_desktop; }

int qx_window_desktop(HWND hwnd) {
    return read_window(hwnd, int(-1), [](Window& w) { return int(w.desktop); });
}

int qx_window_add_hook(HWND hwnd, QxWindowHook hook, void* data) {
    if (!hook) return 0;
    return with_window(hwnd, [&](Window& w) { w.hooks.emplace_back(hook, data); }) ? 1 : 0;
}

int qx_window_remove_hook(HWND hwnd, QxWindowHook hook, void* data) {
    int found = 0;
    with_window(hwnd, [&](Window& w) {
        // Both the function and its data must match. When the same pair was added twice, one call
        // removes only the earlier entry.
        auto it = std::find(w.hooks.begin(), w.hooks.end(), std::make_pair(hook, data));
        if (it != w.hooks.end()) {
            w.hooks.erase(it);
            found = 1;
        }
    });
    return found;
}

// ---- posting and sending ----

namespace {

int post(HWND hwnd, const MSG& msg) {
    DWORD tid = 0;
    if (!with_window(hwnd, [&](Window& w) { tid = w.tid; })) return 0;
    return enqueue(tid, msg) ? 1 : 0;
}

}  // namespace

int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == HWND_BROADCAST) {
        // Each top-level window on either desktop gets its own copy, and a post that fails is
        // passed over, as the broadcast still gives 1.
        for (int desktop : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
            for (HWND h : qx_windows(desktop, true)) PostMessage(h, message, wParam, lParam);
        // Registered numbers (0xc000 and up) also cross to other processes; a lower one such as
        // WM_USER does so only when qx_bus_carries accepts it.
        if (message >= WM_REGISTERED_FIRST || qx_bus_carries(message)) qx_bus_broadcast(message, wParam, lParam);
        return 1;
    }
    MSG m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    return post(hwnd, m);
}

// Takes over p in either case: it is freed here when the post fails, so the caller must not free
// it after a result of 0.
int qx_post_owned(HWND hwnd, UINT message, void* p, void (*free)(void*), LPARAM lParam) {
    MSG m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = reinterpret_cast<WPARAM>(p);
    m.lParam = lParam;
    m.owned_free = free;
    if (post(hwnd, m)) return 1;
    free_owned(m);
    return 0;
}

int PostThreadMessage(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG m;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    if (enqueue(thread_id, m)) return 1;
    // Only an id without a queue in this process is tried over the bus. A full queue is a plain
    // failure, and the last error tells the two apart.
    if (GetLastError() != static_cast<uint32_t>(ERROR_INVALID_THREAD_ID)) return 0;
    return qx_bus_post_thread(thread_id, message, wParam, lParam);
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The text into the caller's buffer of wParam characters, cut to fit.
    if (message == WM_GETTEXT) {
        auto* out = reinterpret_cast<char*>(lParam);
        if (!out || wParam == 0) return 0;
        std::string text = qx_window_text(hwnd);
        // One character is kept back for the terminator: "Hello" with a wParam of 4 copies "Hel"
        // and returns 3.
        size_t n = std::min(text.size(), static_cast<size_t>(wParam) - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    // A window that does not object lets the session end.
    return message == WM_QUERYENDSESSION ? 1 : 0;
}

namespace {

struct ThreadHook {
    HHOOK id;
    DWORD tid;
    HOOKPROC proc;
};
std::mutex g_thread_hooks_mu;
std::vector<ThreadHook>& thread_hooks() {
    static auto* v = new std::vector<ThreadHook>;
    return *v;
}
HHOOK g_next_hook = 1;

// Returns a copy, newest hook first, so a hook can be installed or removed from within a hook
// without touching the list being walked.
std::vector<HOOKPROC> hooks_of(DWORD tid) {
    std::vector<HOOKPROC> out;
    std::lock_guard lock(g_thread_hooks_mu);
    for (auto it = thread_hooks().rbegin(); it != thread_hooks().rend(); ++it)
        if (it->tid == tid) out.push_back(it->proc);
    return out;
}

}  // namespace

HHOOK SetWindowsHookEx(int kind, HOOKPROC proc, void*, DWORD thread_id) {
    if (kind != WH_CALLWNDPROC || !proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(g_thread_hooks_mu);
    HHOOK id = g_next_hook++;
    // A thread id of 0 stands for the calling thread.
    thread_hooks().push_back({id, thread_id ? thread_id : GetCurrentThreadId(), proc});
    return id;
}

int UnhookWindowsHookEx(HHOOK hook) {
    std::lock_guard lock(g_thread_hooks_mu);
    auto& v = thread_hooks();
    auto it = std::find_if(v.begin(), v.end(), [&](const ThreadHook& h) { return h.id == hook; });
    if (it == v.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    v.erase(it);
    return 1;
}

// Nothing is chained here, because call_proc already calls each hook of the thread in turn.
LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) { return 0; }

void PostQuitMessage(int exit_code) {
    auto q = own_queue();
    std::lock_guard lock(q->mu);
    // Quit is a flag and not a queued message: next_message reports it only once the posted
    // messages are used up, even those posted after this call.
    q->quit = true;
    q->quit_code = exit_code;
    q->cv.notify_all();
}

namespace {

// The procedure, its data and the hooks are copied under the lock and called without it, so a
// handler may destroy its window or change its hooks. Such a hook change counts from the next
// message on.
LRESULT call_proc(const MSG& msg) {
    WNDPROC proc = nullptr;
    void* data = nullptr;
    std::vector<std::pair<QxWindowHook, void*>> hooks;
    {
        std::lock_guard lock(model().mu);
        Window* w = find(msg.hwnd);
        if (!w) {
            // The window went away before delivery, so no procedure is left to take over an owned
            // pointer.
            free_owned(msg);
            return 0;
        }
        proc = w->proc;
        data = w->data;
        hooks = w->hooks;
    }
    // Saved and put back because a handler may send further messages, and these nested calls set
    // the sender for themselves.
    DWORD old_pid = t_sender_pid, old_uid = t_sender_uid;
    t_sender_pid = msg.sender_pid;
    t_sender_uid = msg.sender_uid;
    LRESULT r = 0;
    // Thread hooks see the message first and cannot stop it; their results are dropped.
    for (HOOKPROC hook : hooks_of(GetCurrentThreadId())) {
        CWPSTRUCT cwp{msg.lParam, msg.wParam, msg.message, msg.hwnd};
        hook(0, 0, reinterpret_cast<LPARAM>(&cwp));
    }
    bool handled = false;
    // The newest window hook goes first. One that returns true ends the chain, and what it stored
    // in r becomes the result without the procedure being called.
    for (auto it = hooks.rbegin(); it != hooks.rend() && !handled; ++it)
        handled = it->first(msg.hwnd, msg.message, msg.wParam, msg.lParam, it->second, &r);
    if (!handled) r = proc ? proc(msg.hwnd, msg.message, msg.wParam, msg.lParam, data)
                           : DefWindowProc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
    t_sender_pid = old_pid;
    t_sender_uid = old_uid;
    return r;
}

// Serves one message sent from another thread, if one waits; true when it did.
bool serve_sent(Queue& q) {
    Sent* s = nullptr;
    {
        std::lock_guard lock(q.mu);
        if (q.sent.empty()) return false;
        s = q.sent.front();
        // Taken off the list before it is handled, so a nested loop inside the procedure does not
        // serve it twice.
        q.sent.pop_front();
    }
    LRESULT r = call_proc(s->msg);
    // The entry lives on the sender's stack and is gone soon after the sender sees done, so it is
    // last touched under the sender's lock.
    std::lock_guard lock(s->from->mu);
    s->result = r;
    s->done = true;
    s->from->cv.notify_all();
    return true;
}

// A due timer of the calling thread as a WM_TIMER message.
bool due_timer(DWORD tid, MSG* out, int64_t* next_due) {
    // Timers run on the clock of qx_ui_clock_now, which may be the manual one.
    int64_t now = qx_ui_clock_now();
    *next_due = INT64_MAX;
    std::lock_guard lock(model().mu);
    for (Timer& t : model().timers) {
        if (t.tid != tid) continue;
        // With an interval of 100 and a due time of 1000, a loop that comes at 1350 gets a single
        // tick, and the next is due at 1450.
        if (t.due <= now) {
            *out = MSG{};
            out->hwnd = t.hwnd;
            out->message = WM_TIMER;
            out->wParam = t.id;
            // A late loop gets one tick, not a burst of missed ones.
            t.due = now + t.interval;
            return true;
        }
        *next_due = std::min(*next_due, t.due);
    }
    return false;
}

// 1 with a message, 0 with WM_QUIT, 2 when woken or the deadline passed.
int next_message(MSG* msg, bool remove, bool wait, int64_t deadline) {
    auto q = own_queue();
    for (;;) {
        // Sent messages come before all else, because their senders are blocked.
        while (serve_sent(*q)) {
        }
        uint64_t seen;
        {
            std::lock_guard lock(q->mu);
            if (!q->posted.empty()) {
                *msg = q->posted.front();
                if (remove) q->posted.pop_front();
                // A WM_QUIT that was posted as an ordinary message ends the loop like the flag
                // does.
                return msg->message == WM_QUIT ? 0 : 1;
            }
            if (q->quit) {
                *msg = MSG{};
                msg->message = WM_QUIT;
                msg->wParam = static_cast<WPARAM>(q->quit_code);
                // Taking the quit clears it, so one PostQuitMessage ends one loop; a mere peek
                // leaves it set.
                if (remove) q->quit = false;
                return 0;
            }
            // Remembered so that a wake arriving between here and the wait below is noticed and
            // not slept through.
            seen = q->wakeups;
        }
        int64_t next_due = INT64_MAX;
        // Timers come last, so a tick is given only when nothing is posted and no quit is pending.
        if (due_timer(q->tid, msg, &next_due)) return 1;
        if (!wait) return 2;
        std::unique_lock lock(q->mu);
        // The queue was unlocked while the timers were checked, so anything that came in meanwhile
        // sends the loop round again.
        if (!q->posted.empty() || !q->sent.empty() || q->quit) continue;
        if (q->wakeups != seen) return 2;
        int64_t until = deadline;
        // Turns the due time into a real one: due at 5030 with the clock at 5000 means waiting at
        // most 30 ms. A manual clock sets no such limit, since its time moves only through
        // qx_ui_clock_advance, which wakes the queues.
        if (!g_manual && next_due != INT64_MAX) until = std::min(until, real_now() + (next_due - qx_ui_clock_now()));
        if (until == INT64_MAX) {
            q->cv.wait(lock);
        } else {
            int64_t ms = until - real_now();
            if (ms > 0) q->cv.wait_for(lock, std::chrono::milliseconds(ms));
            // Waking for a timer is not the deadline, so the loop goes round and due_timer
            // delivers the tick.
            if (real_now() >= deadline) return 2;
        }
        if (q->wakeups != seen) return 2;
    }
}

}  // namespace

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    DWORD tid = 0;
    std::shared_ptr<Queue> target;
    {
        std::lock_guard lock(model().mu);
        Window* w = find(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        tid = w->tid;
        auto it = model().queues.find(tid);
        if (it != model().queues.end()) target = it->second;
    }
    // The window's own thread calls the procedure directly, past any posted messages. The same
    // happens when the window's thread has no queue that could serve the send.
    if (tid == GetCurrentThreadId() || !target) return call_proc(m);
    auto me = own_queue();
    // May live on the stack because this function does not return before done is set.
    Sent s;
    s.msg = m;
    s.from = me;
    {
        std::lock_guard lock(target->mu);
        target->sent.push_back(&s);
        target->cv.notify_all();
    }
    for (;;) {
        // Serving its own incoming sends while it waits keeps two threads that send to each other
        // from blocking for good. Posted messages stay queued meanwhile.
        while (serve_sent(*me)) {
        }
        std::unique_lock lock(me->mu);
        if (s.done) return s.result;
        if (!me->sent.empty()) continue;
        me->cv.wait(lock);
    }
}

int GetMessage(MSG* msg) {
    for (;;) {
        int r = next_message(msg, true, true, INT64_MAX);
        // A result of 2 is only a wake without a message, so callers see 1 for a message and 0 for
        // quit.
        if (r != 2) return r;
    }
}

// Quit counts as a message here: the result is 1 and msg holds WM_QUIT.
int PeekMessage(MSG* msg, int remove) { return next_message(msg, remove != 0, false, 0) == 2 ? 0 : 1; }

LRESULT DispatchMessage(const MSG* msg) {
    if (msg->hwnd) return call_proc(*msg);
    std::function<void(const MSG&)> handler;
    {
        auto q = own_queue();
        // The copy lets the handler replace itself through qx_thread_set_handler while it runs.
        handler = q->handler;
    }
    DWORD old_pid = t_sender_pid, old_uid = t_sender_uid;
    t_sender_pid = msg->sender_pid;
    t_sender_uid = msg->sender_uid;
    if (handler) handler(*msg);
    else free_owned(*msg);
    t_sender_pid = old_pid;
    t_sender_uid = old_uid;
    return 0;
}

void qx_thread_set_handler(std::function<void(const MSG&)> handler) { own_queue()->handler = std::move(handler); }

int qx_ui_pump_until(const std::function<bool()>& done, int64_t timeout_ms) {
    // A negative time-out means no limit. The deadline is in real time even when the timers follow
    // a manual clock.
    int64_t deadline = timeout_ms < 0 ? INT64_MAX : real_now() + timeout_ms;
    // The condition is tested before each message, so when it already holds the result is 1 and no
    // message is handled.
    while (!done()) {
        MSG m;
        int r = next_message(&m, true, true, deadline);
        if (r == 0) {
            PostQuitMessage(static_cast<int>(m.wParam));  // the outer loop ends too
            return -1;
        }
        if (r == 1) DispatchMessage(&m);
        else if (real_now() >= deadline && !done()) return 0;
    }
    return 1;
}

void qx_ui_wake(DWORD thread_id) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(model().mu);
        auto it = model().queues.find(thread_id);
        if (it != model().queues.end()) q = it->second;
    }
    if (!q) return;
    std::lock_guard lock(q->mu);
    // The counter makes next_message return without a message, which lets qx_ui_pump_until test
    // its condition again; a bare notify would only send it back to waiting.
    ++q->wakeups;
    q->cv.notify_all();
}

long qx_queue_length(DWORD thread_id) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(model().mu);
        auto it = model().queues.find(thread_id);
        // -1 marks a thread without a queue, as opposed to 0 for an empty one. Waiting sends and
        // due timers are not counted.
        if (it == model().queues.end()) return -1;
        q = it->second;
    }
    std::lock_guard lock(q->mu);
    return static_cast<long>(q->posted.size());
}

void qx_discard_input() {
    auto q = own_queue();
    std::lock_guard lock(q->mu);
    // Drops input for all windows of the calling thread; the remaining messages keep their order,
    // and sent ones are not touched.
    std::erase_if(q->posted, [](const MSG& m) { return is_input(m.message); });
}

void qx_message_sender(DWORD* pid, DWORD* uid) {
    if (pid) *pid = t_sender_pid;
    if (uid) *uid = t_sender_uid;
}

// ---- timers and the clock ----

UINT SetTimer(HWND hwnd, UINT id, UINT interval_ms) {
    if (interval_ms == 0) return 0;
    std::lock_guard lock(model().mu);
    Window* w = find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto& timers = model().timers;
    // Setting a timer again under the same window and id replaces it and starts its interval
    // afresh.
    std::erase_if(timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    timers.push_back(Timer{hwnd, id, interval_ms, qx_ui_clock_now() + interval_ms, w->tid});
    DWORD tid = w->tid;
    auto it = model().queues.find(tid);
    if (it != model().queues.end()) it->second->cv.notify_all();  // a loop may wait for an older due time
    // 0 means failure, so a timer with id 0 reports 1. Its ticks still carry 0 in wParam, and
    // KillTimer needs 0 as well.
    return id ? id : 1;
}

int KillTimer(HWND hwnd, UINT id) {
    std::lock_guard lock(model().mu);
    // Ticks are made by due_timer when a loop asks and are not stored in the queue, so killing a
    // timer leaves no tick behind.
    return std::erase_if(model().timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) ? 1 : 0;
}

int64_t qx_ui_clock_now() { return g_manual ? g_manual_now.load() : real_now(); }

void qx_ui_clock_manual(bool manual) {
    // The manual clock starts at the present real time, and the value is set before the flag so
    // that a reader who sees the flag finds it ready.
    g_manual_now = real_now();
    g_manual = manual;
}

void qx_ui_clock_advance(int64_t ms) {
    g_manual_now += ms;
    std::vector<DWORD> tids;
    {
        // Only the ids are collected under the lock, because qx_ui_wake takes the same mutex.
        std::lock_guard lock(model().mu);
        for (auto& [tid, q] : model().queues) tids.push_back(tid);
    }
    for (DWORD t : tids) qx_ui_wake(t);
}

// ---- observers ----

namespace {

struct Observers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, std::shared_ptr<std::function<void(const QxUiEvent&)>>> list;
    int next = 1;
    // Goes up with each notice, so a waiter can tell whether something happened since it last
    // looked.
    uint64_t version = 0;
};

Observers& observers() {
    static Observers* o = new Observers;
    return *o;
}

std::atomic<int> g_beeps{0};
std::atomic<bool> g_wait_cursor{false};

}  // namespace

int qx_ui_observe(std::function<void(const QxUiEvent&)> observer) {
    auto& o = observers();
    std::lock_guard lock(o.mu);
    int id = o.next++;
    // Held by shared pointer so that qx_ui_notify can call it without the lock, even when the
    // observer removes itself during the call.
    o.list[id] = std::make_shared<std::function<void(const QxUiEvent&)>>(std::move(observer));
    return id;
}

void qx_ui_unobserve(int id) {
    auto& o = observers();
    std::lock_guard lock(o.mu);
    o.list.erase(id);
}

// Runs the observers on the calling thread, in the order they registered, and returns when all are
// done. Callers must not hold model().mu, since an observer may read window state.
void qx_ui_notify(QxUiChange change, HWND hwnd) {
    auto& o = observers();
    std::vector<std::shared_ptr<std::function<void(const QxUiEvent&)>>> list;
    {
        std::lock_guard lock(o.mu);
        ++o.version;
        for (auto& [id, f] : o.list) list.push_back(f);
    }
    QxUiEvent e{change, hwnd};
    for (auto& f : list) (*f)(e);
    // Waiters are woken after the observers have run.
    o.cv.notify_all();
}

// Blocks without serving the calling thread's queue, unlike qx_ui_pump_until, so a predicate that
// depends on this thread handling messages does not come true here.
bool qx_ui_wait_for(const std::function<bool()>& pred, int64_t timeout_ms) {
    auto& o = observers();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(o.mu);
            // Read before the predicate, so a notice that comes while it runs ends the wait below
            // at once.
            seen = o.version;
        }
        if (pred()) return true;
        std::unique_lock lock(o.mu);
        // A short slice also catches states that changed without a notice.
        o.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return o.version != seen; });
        // The predicate gets a last try at the time-out. The limit is checked only after a slice,
        // so with no notices a time-out of 50 ms ends at about 60.
        if (std::chrono::steady_clock::now() >= until) return pred();
    }
}

void MessageBeep(UINT) { ++g_beeps; }
int qx_ui_beeps() { return g_beeps; }
void qx_ui_wait_cursor(bool on) { g_wait_cursor = on; }
bool qx_ui_wait_cursor_shown() { return g_wait_cursor; }
