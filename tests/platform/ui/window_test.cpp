// Windows, queues, posting from threads, nested loops, sends and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/win/handle.h"
#include "platform/win/thread.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

constexpr UINT kWork = WM_USER + 1;

// A window that records every message it gets, destroyed with it.
struct Recorder {
    HWND hwnd = 0;
    explicit Recorder(const char* title) { hwnd = CreateWindowEx("test", title, 0, proc, this); }
    ~Recorder() { DestroyWindow(hwnd); }
    std::vector<MSG> seen;
    std::function<void(const MSG&)> also;
    static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l, void* data) {
        auto* r = static_cast<Recorder*>(data);
        MSG msg;
        msg.hwnd = h;
        msg.message = m;
        msg.wParam = w;
        msg.lParam = l;
        r->seen.push_back(msg);
        if (r->also) r->also(msg);
        return static_cast<LRESULT>(w) + 1;
    }
    std::vector<MSG> of(UINT message) const {
        std::vector<MSG> out;
        for (const MSG& m : seen)
            if (m.message == message) out.push_back(m);
        return out;
    }
};

class WindowTest : public UiTest {};

// Threads post numbered messages while the window's thread serves them, part
// of the time inside a modal dialog's loop; every thread's posts arrive
// complete and in the order it made them.
TEST_F(WindowTest, PostsFromThreadsKeepTheirOrderAlsoInNestedLoops) {
    qx_ui_add_dialog_template({900, "Nested", 100, 50, {{IDOK, QX_CTL_BUTTON, "OK"}}});
    Recorder r("posts");
    HWND w = r.hwnd;
    ASSERT_NE(w, 0u);
    constexpr int kThreads = 4, kEach = 2000;
    bool nested_ran = false;
    std::atomic<size_t> count{0};
    // At the 100th message a modal dialog opens and stays open until half of
    // everything has arrived.
    r.also = [&](const MSG& m) {
        if (m.message != kWork) return;
        if (++count != 100) return;
        nested_ran = true;
        QxScriptedUser user;
        std::atomic<HWND> dlg{0};
        user.on_dialog(900, [&](HWND d) { dlg = d; });
        std::thread closer([&] {
            qx_ui_wait_for([&] { return dlg.load() != 0 && count >= kThreads * kEach / 2; }, 10000);
            EndDialog(dlg, IDOK);
        });
        EXPECT_EQ(DialogBoxParam(900, w, nullptr, nullptr), IDOK);
        EXPECT_GE(count, size_t{kThreads * kEach / 2});
        closer.join();
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([=] {
            for (int i = 0; i < kEach; ++i)
                while (!PostMessage(w, kWork, static_cast<WPARAM>(t), i)) std::this_thread::yield();
        });
    ASSERT_EQ(qx_ui_pump_until([&] { return r.of(kWork).size() == kThreads * kEach; }, 20000), 1);
    for (auto& p : posters) p.join();
    EXPECT_TRUE(nested_ran);
    std::map<WPARAM, LPARAM> next;
    for (const MSG& m : r.of(kWork)) {
        EXPECT_EQ(m.lParam, next[m.wParam]) << "thread " << m.wParam;
        next[m.wParam] = m.lParam + 1;
    }
}

// A worker's box runs its own loop on the worker; the window's thread goes
// on serving posts meanwhile.
TEST_F(WindowTest, BoxOnAWorkerWhileTheWindowThreadServesPosts) {
    Recorder r("main");
    HWND w = r.hwnd;
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = MessageBox(0, "Overlap found. Continue?", "Kestrevane", MB_YESNO); });
    HWND box = QxScriptedUser::wait_box("Overlap", 5000);
    ASSERT_NE(box, 0u);
    for (int i = 0; i < 50; ++i) PostMessage(w, kWork, 0, i);
    ASSERT_EQ(qx_ui_pump_until([&] { return r.of(kWork).size() == 50; }, 5000), 1);
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(qx_box_answer(box, IDOK), 0);  // no such button
    EXPECT_EQ(qx_box_answer(box, IDNO), 1);
    worker.join();
    EXPECT_EQ(answer, IDNO);
    ASSERT_EQ(qx_ui_box_log().size(), 1u);
    EXPECT_EQ(qx_ui_box_log()[0].style, MB_YESNO);
}

TEST_F(WindowTest, SendMessageAcrossThreadsServesSendsWhileWaiting) {
    Recorder mine("here");
    HWND here = mine.hwnd;
    std::atomic<HWND> there{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        // Its procedure sends back to this thread before answering.
        static HWND back;
        back = here;
        HWND w = CreateWindowEx("test", "there", 0,
                                [](HWND, UINT m, WPARAM wp, LPARAM, void*) -> LRESULT {
                                    if (m != kWork) return 0;
                                    return SendMessage(back, kWork, wp * 10, 0) + 1000;
                                },
                                nullptr);
        there = w;
        qx_ui_pump_until([&] { return stop.load(); }, 10000);
        DestroyWindow(w);
    });
    ASSERT_TRUE(qx_ui_wait_for([&] { return there.load() != 0; }, 5000));
    // The other thread's procedure sends 70 to us: we answer 71, it adds 1000.
    EXPECT_EQ(SendMessage(there, kWork, 7, 0), 1071);
    EXPECT_EQ(mine.of(kWork).size(), 1u);
    stop = true;
    qx_ui_wake(GetWindowThreadProcessId(there, nullptr));
    other.join();
    EXPECT_EQ(SendMessage(there, kWork, 7, 0), 0);  // gone with its thread
}

// The queue takes 10000 posts and refuses the next; a refused or undelivered
// pointer is freed, never leaked.
TEST_F(WindowTest, QueueBoundAndOwnedPointers) {
    Recorder r("full");
    HWND w = r.hwnd;
    for (size_t i = 0; i < QX_QUEUE_LIMIT; ++i) ASSERT_EQ(PostMessage(w, kWork, 0, 0), 1) << i;
    EXPECT_EQ(PostMessage(w, kWork, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_NOT_ENOUGH_QUOTA));
    static int freed;
    freed = 0;
    auto free_int = [](void* p) {
        ++freed;
        delete static_cast<int*>(p);
    };
    EXPECT_EQ(qx_post_owned(w, kWork, new int(1), free_int, 0), 0);
    EXPECT_EQ(freed, 1);
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
    EXPECT_EQ(r.of(kWork).size(), QX_QUEUE_LIMIT);

    // Posts waiting for a window that is destroyed go with it.
    ASSERT_EQ(qx_post_owned(w, kWork, new int(2), free_int, 0), 1);
    ASSERT_EQ(qx_post_owned(w, kWork, new int(3), free_int, 0), 1);
    EXPECT_EQ(DestroyWindow(w), 1);
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(qx_queue_length(GetCurrentThreadId()), 0);
    EXPECT_EQ(qx_post_owned(w, kWork, new int(4), free_int, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(freed, 4);
}

TEST_F(WindowTest, ThreadMessagesAndQuit) {
    std::vector<MSG> got;
    std::atomic<DWORD> tid{0};
    std::thread t([&] {
        qx_thread_set_handler([&](const MSG& m) { got.push_back(m); });
        MSG m;
        PeekMessage(&m, 0);  // makes the queue
        tid = GetCurrentThreadId();
        while (GetMessage(&m)) DispatchMessage(&m);
        got.push_back(m);
    });
    ASSERT_TRUE(qx_ui_wait_for([&] { return tid.load() != 0; }, 5000));
    EXPECT_EQ(PostThreadMessage(tid, kWork, 1, 2), 1);
    EXPECT_EQ(PostThreadMessage(tid, kWork + 1, 3, 4), 1);
    EXPECT_EQ(PostThreadMessage(tid, WM_QUIT, 0, 0), 1);
    t.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, kWork);
    EXPECT_EQ(got[1].lParam, 4);
    EXPECT_EQ(got[2].message, WM_QUIT);
    // A thread with no queue: no such thread here nor in another process.
    EXPECT_EQ(PostThreadMessage(0x7ffffff0, kWork, 0, 0), 0);
}

struct Hooked {
    static bool hook(HWND, UINT m, WPARAM, LPARAM, void* data, LRESULT* result) {
        if (m != kWork) return false;
        ++*static_cast<int*>(data);
        *result = 99;
        return true;
    }
};

TEST_F(WindowTest, HooksSeeMessagesFirst) {
    Recorder r("hooked");
    HWND w = r.hwnd;
    int hits = 0;
    ASSERT_EQ(qx_window_add_hook(w, Hooked::hook, &hits), 1);
    EXPECT_EQ(SendMessage(w, kWork, 1, 0), 99);
    EXPECT_EQ(SendMessage(w, kWork + 1, 1, 0), 2);
    EXPECT_EQ(qx_window_remove_hook(w, Hooked::hook, &hits), 1);
    EXPECT_EQ(SendMessage(w, kWork, 1, 0), 2);
    EXPECT_EQ(hits, 1);
}

TEST_F(WindowTest, DesktopsAndWindowState) {
    qx_thread_set_desktop(QX_DESKTOP_WINLOGON);
    HWND frame = CreateWindowEx("frame", "Kestrevane", 0, nullptr, nullptr);
    HWND child = CreateWindowEx("view", "", frame, nullptr, nullptr);
    qx_thread_set_desktop(QX_DESKTOP_DEFAULT);
    EXPECT_EQ(qx_window_desktop(child), QX_DESKTOP_WINLOGON);
    EXPECT_EQ(qx_windows(QX_DESKTOP_WINLOGON, true), std::vector<HWND>{frame});
    EXPECT_TRUE(qx_windows(QX_DESKTOP_DEFAULT, false).empty());
    EXPECT_EQ(EnableWindow(frame, 0), 0);
    EXPECT_EQ(EnableWindow(frame, 1), 1);
    ShowWindow(frame, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(frame) && IsWindowVisible(frame));
    ShowWindow(frame, SW_RESTORE);
    EXPECT_FALSE(IsIconic(frame));
    EXPECT_EQ(DestroyWindow(frame), 1);
    EXPECT_FALSE(IsWindow(child));
    EXPECT_EQ(DestroyWindow(frame), 0);
    EXPECT_EQ(CreateWindowEx("view", "", frame, nullptr, nullptr), 0u);
}

TEST_F(WindowTest, TimersOnTheManualClock) {
    qx_ui_clock_manual(true);
    Recorder r("timed");
    HWND w = r.hwnd;
    ASSERT_EQ(SetTimer(w, 1, 5000), 1u);
    ASSERT_EQ(SetTimer(w, 5, 500), 5u);
    struct Step {
        int64_t advance;
        size_t ticks_of_1, ticks_of_5;
    } steps[] = {
        {499, 0, 0},
        {1, 0, 1},
        {4500, 1, 2},  // a late loop gets one tick per timer, not a burst
        {500, 1, 3},
    };
    for (const Step& s : steps) {
        qx_ui_clock_advance(s.advance);
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        size_t one = 0, five = 0;
        for (const MSG& t : r.of(WM_TIMER)) (t.wParam == 1 ? one : five)++;
        EXPECT_EQ(one, s.ticks_of_1) << s.advance;
        EXPECT_EQ(five, s.ticks_of_5) << s.advance;
    }
    EXPECT_EQ(KillTimer(w, 5), 1);
    EXPECT_EQ(KillTimer(w, 5), 0);
    qx_ui_clock_advance(10000);
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
    EXPECT_EQ(r.of(WM_TIMER).size(), 5u);
    EXPECT_EQ(SetTimer(w, 2, 0), 0u);
    DestroyWindow(w);
    EXPECT_EQ(SetTimer(w, 2, 10), 0u);
}

// A loop waiting on the real clock wakes for its timer.
TEST_F(WindowTest, RealClockTimerWakesTheLoop) {
    Recorder r("timed");
    HWND w = r.hwnd;
    SetTimer(w, 3, 20);
    EXPECT_EQ(qx_ui_pump_until([&] { return !r.of(WM_TIMER).empty(); }, 5000), 1);
}

}  // namespace
