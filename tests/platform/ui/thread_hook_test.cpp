// Call-window-procedure hooks of a thread, and WM_GETTEXT of a control.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/window.h"
#include "platform/win/thread.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

std::vector<std::pair<UINT, HWND>>* g_seen;

LRESULT record(int code, WPARAM, LPARAM lParam) {
    auto* cwp = reinterpret_cast<CWPSTRUCT*>(lParam);
    if (code == 0 && g_seen) g_seen->push_back({cwp->message, cwp->hwnd});
    return 0;
}

class ThreadHookTest : public UiTest {};

TEST_F(ThreadHookTest, SeesTheThreadsWindowsOnlyAndUntilRemoved) {
    std::vector<std::pair<UINT, HWND>> seen;
    g_seen = &seen;
    EXPECT_EQ(SetWindowsHookEx(99, record, nullptr, 0), 0u);
    HHOOK hook = SetWindowsHookEx(WH_CALLWNDPROC, record, nullptr, 0);
    ASSERT_NE(hook, 0u);
    HWND mine = CreateWindowEx("frame", "mine", 0, nullptr, nullptr);
    SendMessage(mine, WM_USER + 1, 0, 0);
    // A window of another thread is that thread's business.
    std::thread([&] {
        HWND other = CreateWindowEx("frame", "other", 0, nullptr, nullptr);
        SendMessage(other, WM_USER + 2, 0, 0);
        DestroyWindow(other);
    }).join();
    // The text of a window, cut to the caller's buffer.
    char text[3] = "xx";
    EXPECT_EQ(SendMessage(mine, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text)), 2);
    EXPECT_STREQ(text, "mi");
    EXPECT_EQ(UnhookWindowsHookEx(hook), 1);
    EXPECT_EQ(UnhookWindowsHookEx(hook), 0);
    SendMessage(mine, WM_USER + 3, 0, 0);
    g_seen = nullptr;
    EXPECT_EQ(seen, (std::vector<std::pair<UINT, HWND>>{{WM_CREATE, mine}, {WM_USER + 1, mine}, {WM_GETTEXT, mine}}));
    DestroyWindow(mine);
}

}  // namespace
