// The renderer under a private X server: every control kind, boxes, popups,
// file dialogs and the tray drawn as the model has them, pictures against
// their goldens, and real clicks and typing arriving as the model's input.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/dump.h"
#include "platform/ui/menu.h"
#include "platform/ui/qt/renderer.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/tray.h"
#include "platform/ui/window.h"
#include "tests/ui/screen_env.h"

namespace {

constexpr int kAll = 990;
// Numbers run on from 2001 to kTool at 2016. kRadio1 and kRadio2 have to stay neighbours, because
// CheckRadioButton is given them as the ends of a range.
enum { kStatic = 2001, kButton, kCheck, kRadio1, kRadio2, kGroup, kEdit, kPassword, kMulti, kCombo, kList, kTab,
       kBitmap, kView, kStatus, kTool };

// Each row holds id, kind, text, x, y, width and height, then optional style bits. OK starts at x
// 120 and is 44 wide, so it ends at 164 and leaves a gap of 6 before Cancel at 170. Moving or
// rewording a row changes the picture and calls for a new golden.
void add_every_control_template() {
    qx_ui_add_dialog_template({kAll,
                               "Every control",
                               220,
                               200,
                               {
                                   {kStatic, QX_CTL_STATIC, "Site name:", 6, 6, 60, 10, QX_SS_BOLD},
                                   {kEdit, QX_CTL_EDIT, "alpha", 70, 4, 80, 12, 0, 16},
                                   {kPassword, QX_CTL_EDIT, "secret", 70, 20, 80, 12, QX_ES_PASSWORD},
                                   {kMulti, QX_CTL_EDIT, "line one", 156, 4, 58, 40, QX_ES_MULTILINE | QX_ES_READONLY},
                                   {kGroup, QX_CTL_GROUP, "Save to", 6, 36, 140, 34},
                                   {kRadio1, QX_CTL_RADIO, "&File", 12, 46, 50, 10},
                                   {kRadio2, QX_CTL_RADIO, "&Token", 70, 46, 50, 10},
                                   {kCheck, QX_CTL_CHECK, "&Remember", 6, 74, 80, 10},
                                   {kCombo, QX_CTL_COMBO, "", 90, 72, 60, 12, QX_CBS_DROPLIST},
                                   {kList, QX_CTL_LISTBOX, "", 6, 90, 70, 36},
                                   {kTab, QX_CTL_TAB, "", 80, 90, 134, 14},
                                   {kBitmap, QX_CTL_BITMAP, "", 180, 106, 16, 16},
                                   {kView, QX_CTL_LISTVIEW, "", 80, 106, 96, 40},
                                   {kTool, QX_CTL_TOOLBAR, "", 6, 130, 70, 14},
                                   {kStatus, QX_CTL_STATUSBAR, "", 6, 184, 208, 12},
                                   {IDOK, QX_CTL_BUTTON, "OK", 120, 164, 44, 14, QX_BS_DEFAULT},
                                   {IDCANCEL, QX_CTL_BUTTON, "Cancel", 170, 164, 44, 14},
                                   {kButton, QX_CTL_BUTTON, "&Browse...", 6, 164, 50, 14, QX_WS_DISABLED},
                               }});
}

// Fills the controls while the dialog is being initialised, so their contents belong to the first
// dump and picture. Other messages get 0, which in a Win32 dialog procedure means not handled.
LRESULT every_control_proc(HWND d, UINT m, WPARAM, LPARAM, void*) {
    if (m != WM_INITDIALOG) return 0;
    // Starting on the first radio button makes the later click on the second one a change that the
    // test can observe.
    CheckRadioButton(d, kRadio1, kRadio2, kRadio1);
    for (const char* s : {"ike", "qxz"}) qx_item_add(GetDlgItem(d, kCombo), s, 0);
    qx_item_set_sel(GetDlgItem(d, kCombo), 0);
    for (const char* s : {"gw1.example", "gw2.example"}) qx_item_add(GetDlgItem(d, kList), s, 0);
    for (const char* s : {"User's Certificate", "CA's Certificate"}) qx_item_add(GetDlgItem(d, kTab), s, 0);
    HWND view = GetDlgItem(d, kView);
    qx_list_add_column(view, "Site");
    qx_list_add_column(view, "State");
    qx_list_set_view(view, 3);
    qx_item_add(view, "alpha", 0);
    // Row 0, column 1 is the State cell of "alpha". The row has to be added before its subitem and
    // image can be set.
    qx_list_set_subitem(view, 0, 1, "connected");
    qx_item_set_image(view, 0, 7);
    qx_bitmap_set(GetDlgItem(d, kBitmap), 5);
    qx_item_add(GetDlgItem(d, kTool), "Connect", 32791);
    qx_item_add(GetDlgItem(d, kStatus), "For Help, press F1", 0);
    return 1;
}

class ScreenTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, so the bodies can take a working display for
    // granted.
    void SetUp() override {
        if (!screen::ready()) GTEST_SKIP() << screen::why_not();
        add_every_control_template();
    }
    // Runs a model call on a thread of its own, as the model's threads run
    // beside the GUI thread.
    template <class F>
    static std::thread model(F f) {
        // The callable is copied into the thread, but the lambdas passed in capture the test's
        // locals by reference. Each test therefore has to join the thread before those locals go
        // out of scope.
        return std::thread(f);
    }
    // Asks the list again and again while Qt runs and takes its first entry. It returns 0 if
    // nothing opens within the default 5 seconds, so callers check the handle. An entry left open
    // by an earlier step would be picked up instead of the new one.
    static HWND open_of(const std::function<std::vector<HWND>()>& list) {
        HWND h = 0;
        screen::until([&] {
            auto v = list();
            h = v.empty() ? 0 : v[0];
            return h != 0;
        });
        return h;
    }
};

TEST_F(ScreenTest, EveryControlKindClickedAndTypedInto) {
    std::atomic<HWND> dlg{0};
    std::atomic<intptr_t> result{0};
    std::thread t = model([&] {
        qx_thread_set_desktop(QX_DESKTOP_DEFAULT);
        // Registered before the dialog opens, because DialogBoxParam returns only after the dialog
        // has ended; the event is how the test thread learns the handle.
        int observer = qx_ui_observe([&](const QxUiEvent& e) {
            if (e.change == QxUiChange::dialog_open) dlg = e.hwnd;
        });
        result = DialogBoxParam(kAll, 0, every_control_proc, nullptr);
        qx_ui_unobserve(observer);
    });
    ASSERT_TRUE(screen::until([&] { return dlg.load() != 0; }));
    EXPECT_TRUE(screen::shown_as_modelled(dlg));
    EXPECT_TRUE(screen::looks_like(dlg, "every_control"));

    // A real click on the check box and the second radio button, and typing
    // into the edit, change the model as the scripted user's input would.
    ASSERT_TRUE(screen::click(GetDlgItem(dlg, kCheck)));
    ASSERT_TRUE(screen::click(GetDlgItem(dlg, kRadio2)));
    // This click gives the edit the keyboard focus; xdotool types into whatever has it.
    ASSERT_TRUE(screen::click(GetDlgItem(dlg, kEdit)));
    ASSERT_TRUE(screen::type("xy"));
    EXPECT_TRUE(screen::until([&] {
        // Looks for "xy" anywhere in the text, since the click decides where the caret lands:
        // "alpha" may become "alphaxy" or "alxypha". The first radio button is checked too, to
        // show that choosing the second cleared it.
        return IsDlgButtonChecked(dlg, kCheck) && IsDlgButtonChecked(dlg, kRadio2) &&
               !IsDlgButtonChecked(dlg, kRadio1) && qx_dlg_item_text(dlg, kEdit).find("xy") != std::string::npos;
    })) << qx_ui_dump(dlg);
    // Compared again because the input changed the model, and the widgets must agree with its new
    // state.
    EXPECT_TRUE(screen::shown_as_modelled(dlg));
    // The disabled button takes no click.
    ASSERT_TRUE(screen::click(GetDlgItem(dlg, kButton)));
    // click() only tells that xdotool ran; whether the button took it is seen from the window
    // closing and from the result.
    ASSERT_TRUE(screen::click(GetDlgItem(dlg, IDOK)));
    EXPECT_TRUE(screen::until([&] { return !IsWindow(dlg); }));
    // Ends a dialog that the click left open, so that the join can finish; the -1 then fails the
    // comparison with IDOK below.
    if (IsWindow(dlg)) EndDialog(dlg, -1);
    t.join();
    EXPECT_EQ(result, IDOK);
}

TEST_F(ScreenTest, BoxesOfEachStyle) {
    struct Case {
        const char* name;
        UINT style;
        // Has to be a button that the style offers. The four cases each use a different one, so a
        // fixed return value could not pass them all.
        int answer;
    } cases[] = {
        {"box_ok_information", MB_OK | MB_ICONINFORMATION, IDOK},
        {"box_okcancel_warning", MB_OKCANCEL | MB_ICONWARNING, IDCANCEL},
        {"box_yesno_question", MB_YESNO | MB_ICONQUESTION, IDYES},
        {"box_yesnocancel_error", MB_YESNOCANCEL | MB_ICONERROR, IDNO},
    };
    for (const Case& c : cases) {
        // No button has the id -1, so it cannot be mistaken for an answer.
        std::atomic<int> got{-1};
        std::thread t = model([&] { got = MessageBox(0, "The site alpha was updated.", "Kestrevane", c.style); });
        HWND box = open_of(qx_ui_open_boxes);
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(screen::shown_as_modelled(box)) << c.name;
        EXPECT_TRUE(screen::looks_like(box, c.name));
        // Answers through the model and not by a click; this releases the thread blocked in
        // MessageBox.
        qx_box_answer(box, c.answer);
        t.join();
        EXPECT_EQ(got, c.answer) << c.name;
        // Waits for the renderer to take the window down, so the old box cannot get into the next
        // case's picture.
        EXPECT_TRUE(screen::until([&] { return !qx_qt_shown(box); }));
    }
}

TEST_F(ScreenTest, PopupMenuChosenByAClick) {
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING, 32801, "&Open Kestrevane");
    AppendMenu(menu, MF_STRING | MF_GRAYED, 32817, "&Options");
    AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING | MF_CHECKED, 32798, "E&xit");
    // The last argument 0 means that 32801 is a command id and not a position.
    SetMenuDefaultItem(menu, 32801, 0);
    std::atomic<HWND> owner{0};
    // Stays -1 while the menu is open. With TPM_RETURNCMD the call gives the chosen command, or 0
    // when nothing was chosen, so any value from 0 up means the menu has closed.
    std::atomic<int> chosen{-1};
    std::thread t = model([&] {
        HWND w = CreateWindowEx("frame", "tray owner", 0, nullptr, nullptr);
        owner = w;
        chosen = TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, w);
        DestroyWindow(w);
    });
    HWND popup = open_of(qx_ui_open_popups);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(screen::until([&] { return qx_qt_shown(popup); }));
    EXPECT_TRUE(screen::looks_like(popup, "popup_menu"));
    int x, y, w, h;
    ASSERT_TRUE(qx_qt_screen_rect(popup, &x, &y, &w, &h));
    // The first item sits at the top of the menu.
    ASSERT_TRUE(screen::click_at(x + w / 2, y + 12));
    EXPECT_TRUE(screen::until([&] { return chosen.load() >= 0; }));
    // Dismisses a menu that the click did not close, so that the model thread can be joined.
    if (chosen < 0) qx_popup_choose(popup, 0);
    t.join();
    EXPECT_EQ(chosen, 32801);
    // Only after the join, as the model thread uses the menu until TrackPopupMenu returns.
    DestroyMenu(menu);
}

TEST_F(ScreenTest, FileDialog) {
    std::string dir = "/tmp/qxui-screen-files";
    // Leftovers of an interrupted run would appear in the listing and change the picture.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The two .epf files match the first filter below, while notes.txt matches only the second.
    // bob.epf must exist, because OFN_FILEMUSTEXIST is set.
    for (const char* f : {"alice.epf", "bob.epf", "notes.txt"}) std::ofstream(dir + "/" + f) << "x";
    std::atomic<int> result{-1};
    OPENFILENAME ofn;
    // Pairs of label and pattern separated by bars, with a double bar at the end.
    ofn.filter = "Entrust Profiles(*.epf)|*.epf|All Files(*.*)|*.*||";
    ofn.initial_dir = dir;
    ofn.def_ext = "epf";
    ofn.flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    std::thread t = model([&] { result = GetOpenFileName(&ofn); });
    HWND fd = open_of(qx_ui_open_file_dialogs);
    ASSERT_NE(fd, 0u);
    ASSERT_TRUE(screen::until([&] { return qx_qt_shown(fd); }));
    EXPECT_TRUE(screen::looks_like(fd, "file_dialog"));
    // Typing a name into the name field and Return chooses it.
    int x, y, w, h;
    ASSERT_TRUE(qx_qt_screen_rect(fd, &x, &y, &w, &h));
    // Measured up from the bottom edge: a window at y 100 with height 400 is clicked at y 446. A
    // change in the layout below the name field would need another offset.
    ASSERT_TRUE(screen::click_at(x + w / 2, y + h - 54));
    ASSERT_TRUE(screen::type("bob.epf"));
    ASSERT_TRUE(screen::key("Return"));
    EXPECT_TRUE(screen::until([&] { return result.load() >= 0; }));
    if (result < 0) qx_file_answer(fd, nullptr);
    t.join();
    EXPECT_EQ(result, 1);
    // Read after the join, when the model thread has finished writing to the structure.
    EXPECT_EQ(ofn.file, dir + "/bob.epf");
    std::filesystem::remove_all(dir);
}

TEST_F(ScreenTest, TrayStatesOverlayAndAClick) {
    constexpr UINT kNotify = WM_USER + 20;
    std::atomic<HWND> frame{0};
    std::atomic<LPARAM> mouse{0};
    std::atomic<bool> stop{false};
    // The window procedure is a lambda without captures, so it reaches this test's local atomic
    // through a static pointer. The pointer is set before the thread starts and is of use only
    // while the test runs.
    static std::atomic<LPARAM>* s_mouse;
    s_mouse = &mouse;
    std::thread t = model([&] {
        HWND w = CreateWindowEx("frame", "", 0,
                                [](HWND, UINT m, WPARAM, LPARAM l, void*) -> LRESULT {
                                    // For a tray callback lParam carries the mouse message, which
                                    // is compared with WM_LBUTTONDOWN further down.
                                    if (m == kNotify) *s_mouse = l;
                                    return 0;
                                },
                                nullptr);
        frame = w;
        // Keeps the owner thread handling messages, so the tray callback can reach the window
        // procedure. It ends when stop is set, or after 20 seconds.
        qx_ui_pump_until([&] { return stop.load(); }, 20000);
        DestroyWindow(w);
    });
    ASSERT_TRUE(screen::until([&] { return frame.load() != 0; }));
    NOTIFYICONDATA d;
    d.hWnd = frame;
    d.uID = 130;
    // The flags name the fields that count in the call: callback message, icon and tip.
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kNotify;
    d.hIcon = 128;
    std::snprintf(d.szTip, sizeof d.szTip, "Kestrevane: not connected");
    ASSERT_EQ(Shell_NotifyIcon(NIM_ADD, &d), 1);
    EXPECT_TRUE(screen::tray_looks_like(frame, 130, "tray_idle"));
    // Only the icon is flagged now, so the callback message and tip given with NIM_ADD stay in
    // force.
    d.uFlags = NIF_ICON;
    d.hIcon = 129;
    Shell_NotifyIcon(NIM_MODIFY, &d);
    EXPECT_TRUE(screen::tray_looks_like(frame, 130, "tray_connected"));
    // Sends the overlay alone; the icon set by the step before is not passed again.
    d.uFlags = QX_NIF_OVERLAY;
    d.hOverlay = 140;
    Shell_NotifyIcon(NIM_MODIFY, &d);
    EXPECT_TRUE(screen::tray_looks_like(frame, 130, "tray_overlay"));

    // A position of 0, 0 counts as not yet placed, which is why the wait below also asks for a
    // coordinate above zero.
    int x = 0, y = 0, w = 0, h = 0;
    // Placed once the tray host has embedded it (the host sits at the top right).
    bool placed =
        screen::until([&] { return qx_qt_tray_rect(frame, 130, &x, &y, &w, &h) && (x > 0 || y > 0); });
    ASSERT_TRUE(placed) << "the tray host did not take the icon";
    ASSERT_TRUE(screen::click_at(x + w / 2, y + h / 2));
    EXPECT_TRUE(screen::until([&] { return mouse.load() == WM_LBUTTONDOWN; }));
    // The window and the id together identify the icon to remove.
    Shell_NotifyIcon(NIM_DELETE, &d);
    stop = true;
    // Setting stop sends no message, so the pumping thread is woken to test it again. The flag has
    // to be set first, or the thread could wake, find it still false and go on waiting.
    qx_ui_wake(GetWindowThreadProcessId(frame, nullptr));
    t.join();
}

}  // namespace
