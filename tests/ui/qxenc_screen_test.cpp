// The tray application's windows under the renderer: the single sign-on
// dialog, the tray in its states and the boxes of the policy commands, each
// against its golden picture.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/tray.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/qt/renderer.h"
#include "platform/ui/window.h"
#include "tests/ui/screen_env.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_view.h"
#include "win32/QXenc/sso_dlg.h"

namespace {

// The windows under test are opened by other threads, so the helpers poll until one appears and
// give 0 after the time-out, which the tests check before using the handle.
class QxencScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests of this fixture need
        // no check of their own.
        if (!screen::ready()) GTEST_SKIP() << screen::why_not();
        qxenc_load_strings();
    }
    // Looks through the windows of the default desktop by template id. The loop does not stop at a
    // match, so with two windows of the same template the last one listed is returned.
    static HWND dialog_of(int template_id) {
        HWND found = 0;
        screen::until([&] {
            for (HWND w : qx_windows(QX_DESKTOP_DEFAULT, true))
                if (qx_dialog_template_id(w) == template_id) found = w;
            return found != 0;
        });
        return found;
    }
    // The first open box or popup once there is one (0 after the time-out).
    static HWND first_of(std::vector<HWND> (*list)()) {
        // The list function comes in as a pointer, so the same polling serves message boxes and
        // popups.
        HWND h = 0;
        screen::until([&] {
            auto open = list();
            h = open.empty() ? 0 : open[0];
            return h != 0;
        });
        return h;
    }
};

TEST_F(QxencScreen, SingleSignOnDialog) {
    // The start value -2 differs from IDCANCEL, so the last check holds only if the dialog call
    // really returned the value given to EndDialog.
    std::atomic<intptr_t> result{-2};
    std::thread t([&] { result = qxenc_sso_dialog(0); });
    HWND d = dialog_of(QXENC_SSO_DIALOG);
    ASSERT_NE(d, 0u);
    EXPECT_TRUE(screen::shown_as_modelled(d));
    EXPECT_TRUE(screen::looks_like(d, "qxenc_sso_dialog"));
    EndDialog(d, IDCANCEL);
    t.join();
    EXPECT_EQ(result, IDCANCEL);
}

// The id selects the message and also names the picture, so 166 is compared with qxenc_box_166.
// Each box blocks its own thread until the test answers it with IDNO, which must come back as the
// result of show_message_id.
TEST_F(QxencScreen, PolicyQuestions) {
    for (UINT id : {166u, 168u, 255u}) {
        std::atomic<int> got{-1};
        std::thread t([&] { got = show_message_id(id, MB_YESNO | MB_ICONQUESTION, 0); });
        HWND box = first_of(qx_ui_open_boxes);
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(screen::shown_as_modelled(box));
        EXPECT_TRUE(screen::looks_like(box, "qxenc_box_" + std::to_string(id)));
        qx_box_answer(box, IDNO);
        t.join();
        EXPECT_EQ(got, IDNO);
        // The box has to be off the screen before the next one opens, or it could get into that
        // picture.
        EXPECT_TRUE(screen::until([&] { return !qx_qt_shown(box); }));
    }
}

TEST_F(QxencScreen, TrayStates) {
    std::atomic<HWND> frame{0}, view{0};
    std::atomic<bool> stop{false};
    // The frame and the view are created, pumped and destroyed on this one thread. The view is
    // stored after the frame, so once the test sees a view, the frame's handle is valid too.
    std::thread t([&] {
        frame = qxenc_frame_create({0, true, true, -1});
        view = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
        ShowWindow(frame, SW_SHOW_WINDOW);
        // The limit of 30000 ends the pump even if stop is never set.
        qx_ui_pump_until([&] { return stop.load(); }, 30000);
        qxenc_view_destroy();
        qxenc_frame_destroy();
    });
    ASSERT_TRUE(screen::until([&] { return view.load() != 0; }));
    EXPECT_TRUE(screen::tray_looks_like(view, QXENC_TRAY_ID, "qxenc_tray_idle"));
    qxenc_view_set_tray(141, "Kestrevane: Encrypting");
    EXPECT_TRUE(screen::tray_looks_like(view, QXENC_TRAY_ID, "qxenc_tray_encrypting"));
    qxenc_view_set_tray(258, "Kestrevane: Blocking");
    EXPECT_TRUE(screen::tray_looks_like(view, QXENC_TRAY_ID, "qxenc_tray_blocking"));
    // Its popup, dismissed.
    ASSERT_EQ(qx_tray_mouse(view, QXENC_TRAY_ID, WM_RBUTTONUP), 1);
    HWND popup = first_of(qx_ui_open_popups);
    ASSERT_NE(popup, 0u);
    EXPECT_TRUE(screen::looks_like(popup, "qxenc_tray_popup"));
    qx_popup_choose(popup, 0);
    // The flag is set before the wake-up: a pump woken first could find it still false and go back
    // to waiting.
    stop = true;
    qx_ui_wake(GetWindowThreadProcessId(frame, nullptr));
    t.join();
}

// About (274) over the frame, and the end of session's wait (246).
TEST_F(QxencScreen, AboutAndLogOutDialogs) {
    // The hooks are replaced by stubs, so that asking the frame to end the session runs no real
    // command and does not end the test program.
    QxencFrameHooks hooks;
    hooks.exec = [](int, QxSet* set) {
        // The set belongs to the hook once it is called, so even a stub has to free it.
        qxset_free(set);
        return 0;
    };
    hooks.goingdown = [] {};
    hooks.end_program = [] {};
    qxenc_frame_set_hooks(hooks);
    std::atomic<HWND> frame{0};
    std::atomic<bool> stop{false};
    std::atomic<intptr_t> about{-2};
    std::atomic<UINT> step{0};
    // The thread goes forward only as step allows: 0 keeps it pumping after the frame is made, 1
    // opens About, and 2 sends the end-of-session query. About blocks the thread until it is
    // closed, so the test moves to 2 only after its result has arrived.
    std::thread t([&] {
        frame = qxenc_frame_create({0, true, true, -1});
        qx_ui_pump_until([&] { return step.load() != 0; }, 30000);
        about = qxenc_about();
        qx_ui_pump_until([&] { return step.load() == 2; }, 30000);
        // SendMessage comes back only when the frame has handled the query, so the test thread has
        // to find the log-out dialog and finish it meanwhile.
        SendMessage(frame, WM_QUERYENDSESSION, 0, 0);
        qx_ui_pump_until([&] { return stop.load(); }, 30000);
        qxenc_frame_destroy();
    });
    ASSERT_TRUE(screen::until([&] { return frame.load() != 0; }));
    // The thread id is read once while the frame exists and then serves for all three wake-ups.
    const DWORD model = GetWindowThreadProcessId(frame, nullptr);
    step = 1;
    qx_ui_wake(model);
    HWND d = dialog_of(274);
    ASSERT_NE(d, 0u);
    // The build's date is in the text: the picture is taken with a fixed one.
    SetDlgItemText(d, 1000, "Marvisk Kestrevane\nKestrevane 0.1\nBuild number:  1   Jan  1 2027");
    EXPECT_TRUE(screen::shown_as_modelled(d));
    EXPECT_TRUE(screen::looks_like(d, "qxenc_about"));
    // The click on OK is posted, so the dialog's own thread handles it; IDOK then comes back from
    // qxenc_about and is stored in about.
    PostMessage(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_TRUE(screen::until([&] { return about.load() == IDOK; }));
    step = 2;
    qx_ui_wake(model);
    HWND logout = dialog_of(QXENC_LOGOUT_DIALOG);
    ASSERT_NE(logout, 0u);
    EXPECT_TRUE(screen::shown_as_modelled(logout));
    EXPECT_TRUE(screen::looks_like(logout, "qxenc_logout"));
    // This message tells the waiting dialog that the log-out is finished, and the dialog is
    // expected to close itself on it.
    PostMessage(logout, QXENC_WM_LOGOUT_DONE, 0, 0);
    EXPECT_TRUE(screen::until([&] { return !IsWindow(logout); }));
    stop = true;
    qx_ui_wake(model);
    t.join();
    // The hooks outlive the test, so they are reset for later tests, but only after the join: the
    // frame is destroyed while the stubs are still in place.
    qxenc_frame_set_hooks({});
}

// The frame with its menu, tool and status bars, and the view's list of two
// sites in each of its four styles.
class QxencWindowsScreen : public qxenc_test::TempInstall {
protected:
    void SetUp() override {
        // The check comes before the base SetUp, so a skipped test does not set up an
        // installation.
        if (!screen::ready()) GTEST_SKIP() << screen::why_not();
        TempInstall::SetUp();
    }
};

TEST_F(QxencWindowsScreen, FrameWithItsBarsAndTheListInEachStyle) {
    // Two sites, of which beta is disabled, so the pictures cover both kinds of entry. The stored
    // style is the one that the first row below asks for; the other three rows each change it.
    database("", ":list_style (LARGEICONS)",
             ": (alpha :obj ( :type (node) : (192.0.2.1) ) ) : (beta :disable (true) :obj ( :type (node) : (192.0.2.2) ) )");
    std::atomic<HWND> frame{0}, view{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        HWND f = qxenc_frame_create({0, true, true, -1});
        HWND v = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
        ShowWindow(f, SW_SHOW_WINDOW);
        ShowWindow(v, SW_SHOW_WINDOW);
        // The handles are published only after both windows have been shown, the view last, so the
        // test's wait for the view covers the frame as well.
        frame = f;
        view = v;
        qx_ui_pump_until([&] { return stop.load(); }, 30000);
        qxenc_view_destroy();
        qxenc_frame_destroy();
    });
    ASSERT_TRUE(screen::until([&] { return view.load() != 0; }));
    EXPECT_TRUE(screen::shown_as_modelled(frame));
    EXPECT_TRUE(screen::looks_like(frame, "qxenc_frame"));
    // The list is taken as the view's first child; at() throws if there is none instead of reading
    // past the end.
    const HWND list = qx_window_children(view).at(0);
    const struct {
        UINT command;
        int style;
        const char* name;
    } styles[] = {{QXENC_CMD_LARGE_ICONS, 0, "large_icons"},
                  {QXENC_CMD_SMALL_ICONS, 1, "small_icons"},
                  {QXENC_CMD_LIST, 2, "list"},
                  {QXENC_CMD_DETAILS, 3, "details"}};
    for (const auto& c : styles) {
        SCOPED_TRACE(c.name);
        PostMessage(view, WM_COMMAND, c.command, 0);
        // The command was posted, so the style changes some time later. Waiting for it keeps the
        // picture from showing the previous style: QXENC_CMD_DETAILS must give style 3 before the
        // view is compared with qxenc_list_details.
        ASSERT_TRUE(screen::until([&] { return qx_list_view(list) == c.style; }));
        EXPECT_TRUE(screen::shown_as_modelled(view));
        EXPECT_TRUE(screen::looks_like(view, std::string("qxenc_list_") + c.name));
    }
    stop = true;
    qx_ui_wake(GetWindowThreadProcessId(frame, nullptr));
    t.join();
    // Gone from the screen before the next test's windows come.
    EXPECT_TRUE(screen::until([&] { return !qx_qt_shown(frame) && !qx_qt_shown(view); }));
}

}  // namespace
