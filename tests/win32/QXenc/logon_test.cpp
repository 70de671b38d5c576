// Logon mode: the program starts on the Winlogon desktop, "prepare-qxenc"
// from the logon module's process cancels the open dialog and signals it,
// "change-qxenc" makes the windows again on the user's desktop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "platform/win/thread.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "tests/win32/QXenc/qxenc_fixture.h"

namespace fs = std::filesystem;

namespace {

// The value -1 means that no window has been made yet, so it can't be taken for a desktop.
int g_destroyed = 0, g_created = 0, g_created_on = -1;
bool g_create_result = true;

class Logon : public qxenc_test::TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        // Each sleep becomes one millisecond whatever length is asked for, so the waiting loops
        // run through quickly.
        qxenc_set_sleep([](uint32_t) { usleep(1000); });
        g_destroyed = g_created = 0;
        g_created_on = -1;
        g_create_result = true;
        qxenc_install_logon_messages();
    }
    void TearDown() override {
        qx_thread_set_handler(nullptr);
        qxenc_set_boxes_suppressed(false);
        qxenc_set_window_maker({});
        qxenc_set_shell_finder(nullptr);
        qxenc_set_sleep(nullptr);
        qxenc_close_logon_event();
        qxenc_reset_logon_wait();
        // Both tests move the thread to desktop 0, and the thread outlives the test, so it has to
        // be moved back.
        ChangeThreadDesktop(1);
        qx_bus_stop();
        TempInstall::TearDown();
    }
};

TEST_F(Logon, PrepareFromAnotherProcessCancelsTheOpenDialog) {
    ASSERT_EQ(ChangeThreadDesktop(0), 1);
    EXPECT_FALSE(qxenc_on_user_desktop());
    ASSERT_EQ(qx_bus_start(), 1);
    // Created before the request comes, because the handler opens the event by its name. It stays
    // set once signalled, so the later check can't miss it.
    HANDLE ready = CreateEvent(1, 0, "WAIT_FOR_KV_READY");
    ASSERT_NE(ready, nullptr);
    qx_ui_add_dialog_template({4711, "Open", 100, 40, {{IDOK, QX_CTL_BUTTON, "OK"}}});
    const DWORD thread = GetCurrentThreadId();
    // A start value that shows whether the scripted user ever ran.
    int seen = -2;
    QxScriptedUser user;
    user.on_dialog(4711, [&](HWND d) {
        seen = qx_window_desktop(d);
        // The child plays the logon module. It posts while the dialog is open and has ended before
        // this callback returns, so the dialog's own loop finds the message.
        pid_t pid = fork();
        if (pid == 0) {
            qx_bus_start();
            int ok = qx_bus_post_thread(thread, RegisterWindowMessage("prepare-qxenc"), 0, 0);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    // No button is pressed, so IDCANCEL can only come from the request.
    EXPECT_EQ(DialogBoxParam(4711, 0, nullptr, nullptr), IDCANCEL);
    EXPECT_EQ(seen, QX_DESKTOP_WINLOGON);
    // With a wait of 0 the event must already be set when the dialog returns.
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    // Boxes stay silent until the move is done.
    EXPECT_EQ(show_message_text("hidden", MB_OK, 0), 0);
    CloseHandle(ready);
    // Without the event only the line is left.
    OnPrepareToCloseKV();
    // Closing the last handle removed the named event, so opening it fails, which must be logged
    // and do no more.
    EXPECT_NE(log().find("OnPrepareToCloseKV: failed to open event"), std::string::npos);
}

TEST_F(Logon, ChangeMakesTheWindowsAgainOnTheUsersDesktop) {
    qxenc_set_window_maker({[] { ++g_destroyed; },
                            [] {
                                ++g_created;
                                g_created_on = qx_thread_desktop();
                                return g_create_result;
                            }});
    // The shell is reported as present at once, which ends the wait for the logon.
    qxenc_set_shell_finder([] { return true; });
    // Success has to come first: the log keeps growing, so a failure line from an earlier round
    // would break the check that it is absent.
    for (bool made : {true, false}) {
        ASSERT_EQ(ChangeThreadDesktop(0), 1);
        // Set beforehand, so that the box shown at the end proves the change lifted it.
        qxenc_set_boxes_suppressed(true);
        g_create_result = made;
        g_destroyed = g_created = 0;
        PostThreadMessage(GetCurrentThreadId(), RegisterWindowMessage("change-qxenc"), 0, 0);
        qx_ui_pump_until([] { return g_created > 0; }, 5000);
        EXPECT_EQ(g_destroyed, 1);
        EXPECT_EQ(g_created, 1);
        // Recorded inside the maker, so it proves that the thread had changed desktop before the
        // windows were made.
        EXPECT_EQ(g_created_on, QX_DESKTOP_DEFAULT);
        EXPECT_TRUE(qxenc_on_user_desktop());
        EXPECT_TRUE(qxenc_needs_user_context());
        EXPECT_EQ(log().find("ProcessShellCommand failed") != std::string::npos, !made);
    }
    EXPECT_NE(log().find("WaitForLogon: out by Progman"), std::string::npos);
    EXPECT_NE(log().find("OnChangeDesktop: signal recieved"), std::string::npos);
    qxenc_set_user_context_state(false, false);
    // Boxes are allowed again.
    QxScriptedUser user;
    user.answer_box("shown", IDOK);
    EXPECT_EQ(show_message_text("shown", MB_OK, 0), IDOK);
}

}  // namespace
