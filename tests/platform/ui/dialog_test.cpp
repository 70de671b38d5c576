// Dialogs and controls, boxes, file dialogs, menus and the tray, driven by
// the scripted user.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/menu.h"
#include "platform/ui/resource.h"
#include "platform/ui/script.h"
#include "platform/ui/tray.h"
#include "platform/win/handle.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

constexpr int kLogin = 901;
// kFile and kToken are the two ends of the radio range that login_proc hands to CheckRadioButton,
// so another button of that group needs an id between them.
constexpr int kUser = 1007, kPassword = 1008, kRemember = 1010, kFile = 1011, kToken = 1012, kName = 1013,
              kServers = 1014;

void add_login_template() {
    // The 8 that ends the kUser row is its text limit, which the first case of
    // ResultsAndTheOwnersState relies on. kName is read-only so that a test can see typing
    // refused.
    qx_ui_add_dialog_template({kLogin,
                               "Login",
                               200,
                               120,
                               {
                                   {kUser, QX_CTL_EDIT, "", 10, 10, 100, 12, QX_WS_TABSTOP, 8},
                                   {kPassword, QX_CTL_EDIT, "", 10, 30, 100, 12, QX_ES_PASSWORD},
                                   {kRemember, QX_CTL_CHECK, "&Remember"},
                                   {kFile, QX_CTL_RADIO, "Save to &file"},
                                   {kToken, QX_CTL_RADIO, "Save to &token"},
                                   {kName, QX_CTL_EDIT, "profile.epf", 0, 0, 0, 0, QX_ES_READONLY},
                                   {kServers, QX_CTL_LISTBOX, ""},
                                   {IDOK, QX_CTL_BUTTON, "OK", 0, 0, 0, 0, QX_BS_DEFAULT},
                                   {IDCANCEL, QX_CTL_BUTTON, "Cancel"},
                               }});
}

// Filled by login_proc through the dialog's data pointer and read by the test once DialogBoxParam
// has returned. The zeros are what a cancelled dialog leaves behind.
struct LoginState {
    std::string user, password;
    int remember = 0, token = 0;
    LPARAM server = 0;
    int changes = 0;
};

// The data pointer may be null only as long as no edit changes and OK is not clicked, since those
// two branches use it unchecked. The tests that pass null cancel the dialog or end it directly.
LRESULT login_proc(HWND dlg, UINT m, WPARAM w, LPARAM, void* data) {
    auto* s = static_cast<LoginState*>(data);
    if (m == WM_INITDIALOG) {
        // Starting on kFile makes token 0 unless the user clicks kToken.
        CheckRadioButton(dlg, kFile, kToken, kFile);
        qx_item_add(GetDlgItem(dlg, kServers), "alpha", 0x0a000001);
        qx_item_add(GetDlgItem(dlg, kServers), "beta", 0x0a000002);
        return 1;
    }
    if (m == WM_COMMAND && HIWORD(w) == EN_CHANGE) ++s->changes;
    if (m == WM_COMMAND && LOWORD(w) == IDOK && HIWORD(w) == BN_CLICKED) {
        s->user = qx_dlg_item_text(dlg, kUser);
        s->password = qx_dlg_item_text(dlg, kPassword);
        s->remember = IsDlgButtonChecked(dlg, kRemember);
        s->token = IsDlgButtonChecked(dlg, kToken);
        HWND list = GetDlgItem(dlg, kServers);
        // The number attached to the selected row is stored, not its index. With no row selected
        // the tests expect 0 here.
        s->server = qx_item_data(list, qx_item_sel(list));
        // The controls are read before the dialog ends. An empty user name gives 3, so the caller
        // can tell it from a proper OK.
        EndDialog(dlg, s->user.empty() ? 3 : IDOK);
        return 1;
    }
    // Cancel is not handled here, yet the tests expect IDCANCEL from it: that result comes from
    // the dialog code's own default.
    return 0;
}

class DialogTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        add_login_template();
        owner = CreateWindowEx("frame", "Kestrevane", 0, nullptr, nullptr);
    }
    HWND owner = 0;
};

// What the user does, the result the dialog gives and what it read.
TEST_F(DialogTest, ResultsAndTheOwnersState) {
    // act plays the user inside the open dialog, result is what DialogBoxParam must return, and
    // the other fields are compared with the LoginState that login_proc filled.
    struct Case {
        const char* name;
        std::function<void(HWND)> act;
        intptr_t result;
        std::string user;
        int remember, token;
        LPARAM server;
    } cases[] = {
        {"typed and OK",
         [](HWND d) {
             QxScriptedUser::type(d, kUser, "alice-the-long-name");  // cut at 8
             QxScriptedUser::type(d, kPassword, "s3cret");
             QxScriptedUser::click(d, kRemember);
             QxScriptedUser::click(d, kToken);
             // Row 1 is "beta", which login_proc added with 0x0a000002, the server value this case
             // expects.
             QxScriptedUser::select(d, kServers, 1);
             QxScriptedUser::click(d, IDOK);
         },
         IDOK, "alice-th", 1, 1, 0x0a000002},
        {"OK with nothing typed", [](HWND d) { QxScriptedUser::click(d, IDOK); }, 3, "", 0, 0, 0},
        {"Cancel", [](HWND d) { QxScriptedUser::click(d, IDCANCEL); }, IDCANCEL, "", 0, 0, 0},
        {"ended from another thread",
         [](HWND d) { std::thread([d] { EndDialog(d, -2); }).join(); }, -2, "", 0, 0, 0},
        {"read-only and checked twice",
         [](HWND d) {
             EXPECT_EQ(QxScriptedUser::type(d, kName, "x.epf"), 0);
             QxScriptedUser::click(d, kRemember);
             // The second click undoes the first, so remember is expected to be 0.
             QxScriptedUser::click(d, kRemember);
             QxScriptedUser::type(d, kUser, "bob");
             QxScriptedUser::click(d, IDOK);
         },
         IDOK, "bob", 0, 0, 0},
    };
    for (const Case& c : cases) {
        QxScriptedUser user;
        bool owner_disabled = false;
        // The handler has to be registered first, because DialogBoxParam does not return until the
        // dialog has ended.
        user.on_dialog(kLogin, [&](HWND d) {
            // The owner's state is sampled while the dialog is open; after the call it is enabled
            // again and the check would show nothing.
            owner_disabled = !IsWindowEnabled(owner);
            c.act(d);
        });
        LoginState s;
        EXPECT_EQ(DialogBoxParam(kLogin, owner, login_proc, &s), c.result) << c.name;
        EXPECT_TRUE(owner_disabled) << c.name;
        EXPECT_TRUE(IsWindowEnabled(owner)) << c.name;
        EXPECT_EQ(s.user, c.user) << c.name;
        EXPECT_EQ(s.remember, c.remember) << c.name;
        EXPECT_EQ(s.token, c.token) << c.name;
        EXPECT_EQ(s.server, c.server) << c.name;
        // Nothing pending means the handler registered for this case was really used.
        EXPECT_EQ(user.pending(), 0u) << c.name;
    }
    // An owner that was disabled before stays so; an unknown template fails.
    EnableWindow(owner, 0);
    QxScriptedUser user;
    user.on_dialog(kLogin, [](HWND d) { QxScriptedUser::click(d, IDCANCEL); });
    EXPECT_EQ(DialogBoxParam(kLogin, owner, login_proc, nullptr), IDCANCEL);
    EXPECT_FALSE(IsWindowEnabled(owner));
    EXPECT_EQ(DialogBoxParam(4242, owner, nullptr, nullptr), -1);
}

// A hidden modal dialog runs its loop unseen; a control that is hidden or
// disabled takes no input.
TEST_F(DialogTest, HiddenDialogsAndControlsThatTakeNothing) {
    QxScriptedUser user;
    // Starting from true, the final check can pass only if the handler ran and found the dialog
    // hidden.
    bool visible = true;
    user.on_dialog(kLogin, [&](HWND d) {
        visible = IsWindowVisible(d);
        ShowWindow(GetDlgItem(d, kUser), SW_HIDE_WINDOW);
        EnableWindow(GetDlgItem(d, kRemember), 0);
        EXPECT_EQ(QxScriptedUser::type(d, kUser, "x"), 0);
        EXPECT_EQ(QxScriptedUser::click(d, kRemember), 0);
        EXPECT_EQ(IsDlgButtonChecked(d, kRemember), 0);
        // The dialog is ended directly with 5 because login_proc has no state to fill here and an
        // OK click would write through a null pointer.
        EndDialog(d, 5);
    });
    EXPECT_EQ(DialogBoxParam(kLogin, owner, login_proc, nullptr, true), 5);
    EXPECT_FALSE(visible);
}

TEST_F(DialogTest, BoxesOfEachStyle) {
    struct Case {
        UINT style;
        int tried, refused_or_given;  // the answer tried; what the box gives (0: refused)
    } cases[] = {
        {MB_OK | MB_ICONINFORMATION, IDCANCEL, IDOK},  // Escape on a lone OK
        {MB_OKCANCEL, IDCANCEL, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDCANCEL, 0},
        {MB_YESNO, IDYES, IDYES},
        {MB_YESNOCANCEL | MB_ICONERROR | MB_SETFOREGROUND, IDNO, IDNO},
        {MB_RETRYCANCEL, IDOK, 0},
    };
    for (const Case& c : cases) {
        int got = -1;
        // MessageBox blocks until it is answered, so it runs on a thread of its own while this one
        // plays the user. got is read only after the join.
        std::thread t([&] { got = MessageBox(owner, "Question?", "Kestrevane", c.style); });
        HWND box = QxScriptedUser::wait_box("Question?", 5000);
        ASSERT_NE(box, 0u);
        EXPECT_FALSE(IsWindowEnabled(owner));
        EXPECT_EQ(qx_box_answer(box, c.tried), c.refused_or_given ? 1 : 0) << c.style;
        // A refused answer leaves the box open, and the join would then wait forever, so a valid
        // button closes it. The mask strips the icon bits: MB_YESNO with MB_ICONQUESTION still
        // counts as MB_YESNO and gets IDNO, while MB_RETRYCANCEL gets IDCANCEL.
        if (!c.refused_or_given) qx_box_answer(box, (c.style & MB_TYPEMASK) == MB_YESNO ? IDNO : IDCANCEL);
        t.join();
        if (c.refused_or_given) { EXPECT_EQ(got, c.refused_or_given) << c.style; }
        EXPECT_TRUE(IsWindowEnabled(owner));
    }
    // The log grows by one for each box shown; the two refused answers add nothing.
    EXPECT_EQ(qx_ui_box_log().size(), std::size(cases));
    // An unknown style must fail without opening a box, as nobody is there to answer one.
    EXPECT_EQ(MessageBox(owner, "bad", "x", 0x0e), 0);
}

TEST_F(DialogTest, FileDialogs) {
    std::string existing = dir_ + "/entrust.ini";
    std::ofstream(existing) << "x";
    // The answers are given in order to one dialog until it closes, and prompts counts the
    // overwrite questions this must raise. In the third row "new" has no extension, so def_ext
    // turns it into new.ini.
    struct Case {
        bool open;
        DWORD flags;
        std::vector<const char*> answers;  // null cancels
        int result;
        std::string file;
        int prompts;
    } cases[] = {
        {true, OFN_FILEMUSTEXIST, {"missing.ini", "entrust.ini"}, 1, existing, 0},
        {true, OFN_FILEMUSTEXIST, {nullptr}, 0, "", 0},
        {false, OFN_OVERWRITEPROMPT, {"new"}, 1, dir_ + "/new.ini", 0},
        {false, OFN_OVERWRITEPROMPT, {"entrust.ini", "entrust.ini"}, 1, existing, 2},  // No, then Yes
        {false, 0, {"entrust.ini"}, 1, existing, 0},
    };
    for (const Case& c : cases) {
        // The number of prompts is read from this log, so boxes of the previous case must not be
        // counted.
        qx_ui_box_log_clear();
        QxScriptedUser user;
        // For the two answers of the overwrite case: No leaves the dialog open for another try,
        // Yes accepts the same file. In the cases without a prompt both stay unused, so pending()
        // is not checked here.
        user.answer_box("already exists", IDNO);
        user.answer_box("already exists", IDYES);
        OPENFILENAME ofn;
        ofn.hwndOwner = owner;
        ofn.filter = "INI Files(*.ini)|*.ini|All Files(*.*)|*.*||";
        ofn.def_ext = "ini";
        ofn.flags = c.flags;
        // The dialog call below blocks this thread, so the answers have to come from another one.
        std::thread answerer([&] {
            for (const char* a : c.answers) {
                HWND d = 0;
                // The next answer waits until a dialog is open and no box is left over it;
                // otherwise it could arrive while the overwrite question is still being answered.
                qx_ui_wait_for(
                    [&] {
                        auto open = qx_ui_open_file_dialogs();
                        d = open.empty() ? 0 : open[0];
                        return d != 0 && qx_ui_open_boxes().empty();
                    },
                    5000);
                std::string p = a ? dir_ + "/" + a : "";
                // Counted before the answer is given, so a prompt that it raises shows as growth
                // even if it is answered and gone at once.
                size_t asked = qx_ui_box_log().size();
                int taken = qx_file_answer(d, a ? p.c_str() : nullptr);
                if (a && std::string(a) == "missing.ini") { EXPECT_EQ(taken, 0); }
                // A refused name raises no box and leaves the dialog open, so there is nothing to
                // wait for and the next answer can follow.
                if (!taken) continue;
                // Taken, or asked about and left open.
                qx_ui_wait_for([&] { return !IsWindow(d) || qx_ui_box_log().size() > asked; }, 5000);
            }
        });
        int r = c.open ? GetOpenFileName(&ofn) : GetSaveFileName(&ofn);
        answerer.join();
        EXPECT_EQ(r, c.result) << c.answers.size();
        // The file name is compared only on success; the cancelled case gives none to check.
        if (r) { EXPECT_EQ(ofn.file, c.file); }
        EXPECT_EQ(qx_ui_box_log().size(), static_cast<size_t>(c.prompts));
        EXPECT_TRUE(IsWindowEnabled(owner));
    }
    // Names and patterns alternate between bars, and a double bar ends the list, so this text
    // gives two pairs. A name without a pattern, as in "Broken|", gives none.
    auto pairs = qx_filter_pairs("Entrust Profiles(*.epf)|*.epf|All Files(*.*)|*.*||");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].second, "*.*");
    EXPECT_EQ(qx_filter_pairs("Broken|").size(), 0u);
}

TEST_F(DialogTest, Menus) {
    // The function fills the empty bar it is handed; the menu is then asked for by its number,
    // 130.
    qx_ui_add_menu_resource(130, [](HMENU bar) {
        HMENU file = CreatePopupMenu();
        AppendMenu(file, MF_STRING, 32791, "&Create Site");
        AppendMenu(file, MF_SEPARATOR, 0, nullptr);
        AppendMenu(file, MF_STRING, 32798, "E&xit");
        AppendMenu(bar, MF_POPUP, file, "&File");
        HMENU ps = CreatePopupMenu();
        AppendMenu(bar, MF_POPUP, ps, "&Policy Server");
    });
    HMENU bar = LoadMenu(130);
    ASSERT_NE(bar, 0u);
    EXPECT_EQ(LoadMenu(131), 0u);
    HMENU file = GetSubMenu(bar, 0);
    // The steps run in order on one menu and build on each other, so moving or adding one changes
    // the results expected later.
    struct Op {
        const char* what;
        std::function<int()> op;
        int expect;
    } ops[] = {
        {"gray by command", [&] { return EnableMenuItem(bar, 32791, MF_GRAYED); }, 0},
        {"gray again gives the old state", [&] { return EnableMenuItem(bar, 32791, MF_GRAYED); }, int(MF_GRAYED)},
        {"check", [&] { return CheckMenuItem(file, 32798, MF_CHECKED); }, 0},
        {"missing item", [&] { return CheckMenuItem(file, 4711, MF_CHECKED); }, -1},
        {"text", [&] { return ModifyMenuText(bar, 32798, MF_BYCOMMAND, "&Quit"); }, 1},
        {"insert at position 1", [&] { return InsertMenu(file, 1, MF_BYPOSITION, 32817, "&Options"); }, 1},
        {"count", [&] { return GetMenuItemCount(file); }, 4},
        {"id at position 1", [&] { return int(GetMenuItemID(file, 1)); }, 32817},
        {"popup has no id", [&] { return int(GetMenuItemID(bar, 0)); }, -1},
        {"remove by position", [&] { return RemoveMenu(file, 2, MF_BYPOSITION); }, 1},
        {"count after", [&] { return GetMenuItemCount(file); }, 3},
        {"remove missing", [&] { return RemoveMenu(file, 9, MF_BYPOSITION); }, 0},
        {"default item", [&] { return SetMenuDefaultItem(file, 32798, 0); }, 1},
    };
    for (const Op& o : ops) EXPECT_EQ(o.op(), o.expect) << o.what;
    // The File popup starts with three entries: Create Site, separator, Exit. Options goes in at
    // position 1, making four, then removing position 2 drops the separator, so the renamed Quit
    // ends at position 2.
    EXPECT_EQ(qx_menu_text(file, 2, MF_BYPOSITION), "&Quit");
    EXPECT_EQ(qx_menu_default(file), 32798u);

    // Choosing from the bar: the popup is initialised first, gray items are
    // refused.
    std::vector<std::pair<UINT, WPARAM>> seen;
    // The window procedure captures nothing, so it reaches the test's vector through a static
    // pointer, which is set before the window exists.
    static std::vector<std::pair<UINT, WPARAM>>* log;
    log = &seen;
    HWND frame = CreateWindowEx("frame", "Kestrevane", 0,
                                [](HWND, UINT m, WPARAM w, LPARAM, void*) -> LRESULT {
                                    if (m == WM_COMMAND || m == WM_INITMENUPOPUP) log->emplace_back(m, w);
                                    return 0;
                                },
                                nullptr);
    SetMenu(frame, bar);
    // 32791 is still gray from the first steps, 32798 is the enabled Quit, and 5555 is in no menu,
    // so only the middle choice is taken.
    EXPECT_EQ(QxScriptedUser::choose_menu(frame, 32791), 0);
    EXPECT_EQ(QxScriptedUser::choose_menu(frame, 32798), 1);
    EXPECT_EQ(QxScriptedUser::choose_menu(frame, 5555), 0);
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, WM_INITMENUPOPUP);
    // The command comes last, with the item's id in the low word and 0 in the high word.
    EXPECT_EQ(seen[2], std::make_pair(WM_COMMAND, MAKEWPARAM(32798, 0)));

    // A popup at the cursor: a gray choice is refused, an enabled one taken.
    HMENU popup = CreatePopupMenu();
    AppendMenu(popup, MF_STRING | MF_GRAYED, 1, "Gray");
    AppendMenu(popup, MF_STRING, 2, "Open");
    // Starting at -1 tells a real refusal, 0, from a choice that was never tried.
    int refused = -1;
    int id = 0;
    // TrackPopupMenu does not return until the popup closes, so the choices come from a second
    // thread once it is open. The refused gray item must leave the popup open for the second
    // choice.
    std::thread chooser([&] {
        qx_ui_wait_for([] { return !qx_ui_open_popups().empty(); }, 5000);
        HWND p = qx_ui_open_popups()[0];
        refused = qx_popup_choose(p, 1);
        qx_popup_choose(p, 2);
    });
    id = TrackPopupMenu(popup, TPM_RETURNCMD, 10, 10, frame);
    chooser.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(id, 2);
    QxScriptedUser user;
    // A scripted choice of 0 picks no item, and the call then returns 0.
    user.choose_popup(0);
    EXPECT_EQ(TrackPopupMenu(popup, 0, 0, 0, frame), 0);
    EXPECT_EQ(DestroyMenu(popup), 1);
    EXPECT_EQ(DestroyMenu(popup), 0);
    HMENU sys = GetSystemMenu(frame, 0);
    // Asking again must give the same menu, not a new copy.
    EXPECT_EQ(GetSystemMenu(frame, 0), sys);
    EXPECT_EQ(GetMenuItemCount(sys), 4);
}

TEST_F(DialogTest, TrayIcons) {
    std::vector<std::pair<WPARAM, LPARAM>> clicks;
    static std::vector<std::pair<WPARAM, LPARAM>>* log;
    log = &clicks;
    // Being constexpr, the number can be used in the window procedure below without a capture.
    constexpr UINT kNotify = WM_USER + 17;
    HWND w = CreateWindowEx("frame", "", 0,
                            [](HWND, UINT m, WPARAM wp, LPARAM lp, void*) -> LRESULT {
                                if (m == kNotify) log->emplace_back(wp, lp);
                                return 0;
                            },
                            nullptr);
    NOTIFYICONDATA d;
    d.hWnd = w;
    d.uID = 130;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kNotify;
    d.hIcon = 128;
    std::string tip(80, 't');
    // snprintf cuts the 80 characters to the size of the field and always adds the terminator; 63
    // of them remain, as the steps below check.
    std::snprintf(d.szTip, sizeof d.szTip, "%s", tip.c_str());
    struct Step {
        DWORD op;
        UINT flags;
        int icon, overlay;
        int result;
        size_t icons;
    } steps[] = {
        {NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP, 128, 0, 1, 1},
        {NIM_ADD, NIF_ICON, 128, 0, 0, 1},  // twice
        {NIM_MODIFY, NIF_ICON | QX_NIF_OVERLAY, 129, 131, 1, 1},
        {NIM_DELETE, 0, 0, 0, 1, 0},
        {NIM_DELETE, 0, 0, 0, 0, 0},  // a second delete is harmless
        {NIM_MODIFY, NIF_ICON, 128, 0, 0, 0},
    };
    // The window and uID stay the same throughout, so each step addresses the same icon. The icons
    // column is the number left in the tray after the step.
    for (const Step& s : steps) {
        d.uFlags = s.flags;
        d.hIcon = s.icon;
        d.hOverlay = s.overlay;
        EXPECT_EQ(Shell_NotifyIcon(s.op, &d), s.result) << s.op;
        auto icons = qx_tray_icons();
        ASSERT_EQ(icons.size(), s.icons);
        if (s.op == NIM_ADD && s.result) { EXPECT_EQ(icons[0].tip, tip.substr(0, 63)); }
        if (s.op == NIM_MODIFY && s.result) {
            // These numbers belong to the one NIM_MODIFY row that succeeds; another such row with
            // different icons would need its own values here.
            EXPECT_EQ(icons[0].icon, 129);
            EXPECT_EQ(icons[0].overlay, 131);
            // That row does not set NIF_TIP, so the tip given at NIM_ADD must still be there.
            EXPECT_EQ(icons[0].tip.size(), 63u);
        }
    }
    // The steps above end with an empty tray. The icon is added again with only its callback
    // message, which is enough for clicks to be reported.
    d.uFlags = NIF_MESSAGE;
    ASSERT_EQ(Shell_NotifyIcon(NIM_ADD, &d), 1);
    EXPECT_EQ(QxScriptedUser::tray(w, 130, WM_LBUTTONDOWN), 1);
    // No icon has the id 131, so this click is refused and leaves no message; one entry is
    // expected in clicks.
    EXPECT_EQ(QxScriptedUser::tray(w, 131, WM_LBUTTONDOWN), 0);
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0], std::make_pair(WPARAM{130}, LPARAM{WM_LBUTTONDOWN}));
    // No NIM_DELETE comes first: destroying the window must take its icon out of the tray.
    DestroyWindow(w);
    EXPECT_TRUE(qx_tray_icons().empty());
}

TEST_F(DialogTest, ListControlsBarsAndResources) {
    HWND frame = CreateWindowEx("frame", "", 0, nullptr, nullptr);
    HWND list = qx_control_create(frame, {59648, QX_CTL_LISTVIEW, ""});
    HWND status = qx_control_create(frame, {59393, QX_CTL_STATUSBAR, ""});
    qx_list_add_column(list, "Site");
    qx_list_add_column(list, "Status");
    EXPECT_EQ(qx_item_add(list, "alpha", 7), 0);
    EXPECT_EQ(qx_item_add(list, "beta", 8), 1);
    EXPECT_EQ(qx_list_set_subitem(list, 1, 1, "connected"), 1);
    EXPECT_EQ(qx_list_subitem(list, 1, 1), "connected");
    // A cell that was never set reads as an empty string, whereas writing to row 5, which does not
    // exist, fails.
    EXPECT_EQ(qx_list_subitem(list, 0, 1), "");
    EXPECT_EQ(qx_list_set_subitem(list, 5, 1, "x"), 0);
    EXPECT_EQ(qx_list_set_view(list, 3), 1);
    // View 4 is refused and must leave the earlier choice of 3 in place.
    EXPECT_EQ(qx_list_set_view(list, 4), 0);
    EXPECT_EQ(qx_list_view(list), 3);
    qx_item_set_sel(list, 1);
    EXPECT_EQ(qx_item_delete(list, 0), 1);
    EXPECT_EQ(qx_item_sel(list), 0);  // the selection follows its row
    // The data 8 shows that the row now at 0 is "beta", the one selected before "alpha" was
    // deleted.
    EXPECT_EQ(qx_item_data(list, 0), 8);
    qx_item_add(status, "For Help, press F1", 0);
    EXPECT_EQ(qx_item_text(status, 0), "For Help, press F1");
    EXPECT_EQ(qx_item_text(status, 3), "");

    qx_ui_add_string(113, "Error: %1");
    // Six bytes hold five characters and the terminator, so "Error: %1" is cut to "Error" and 5 is
    // returned, not counting the terminator.
    char buf[6];
    EXPECT_EQ(LoadString(113, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "Error");
    EXPECT_EQ(LoadString(9999, buf, sizeof buf), 0);
    // The new table wins over the text added before under the same number.
    qx_ui_set_strings({{113, "Fehler: %1"}}, "1.2.0.0");
    EXPECT_EQ(qx_ui_string(113), "Fehler: %1");
    EXPECT_EQ(qx_ui_strings_version(), "1.2.0.0");
}

TEST_F(DialogTest, SystemNotifications) {
    static std::vector<std::pair<UINT, WPARAM>>* log;
    std::vector<std::pair<UINT, WPARAM>> seen;
    log = &seen;
    // One procedure serves both windows: its data pointer decides the answer, null agreeing to the
    // end of the session and anything else refusing it.
    auto proc = [](HWND, UINT m, WPARAM w, LPARAM, void* refuse) -> LRESULT {
        if (m == WM_TIMECHANGE || m == WM_POWERBROADCAST || m == WM_QUERYENDSESSION || m == WM_ENDSESSION)
            log->emplace_back(m, w);
        return m == WM_QUERYENDSESSION ? (refuse ? 0 : 1) : 0;
    };
    HWND a = CreateWindowEx("frame", "", 0, proc, nullptr);
    qx_ui_time_changed();
    qx_ui_power_resume(PBT_APMRESUMEAUTOMATIC);
    // Window a is alone and agrees, so it is asked and then told with 1 that the session ends.
    EXPECT_EQ(qx_ui_query_end_session(), 1);
    int refuse = 1;
    HWND b = CreateWindowEx("frame", "", 0, proc, &refuse);
    EXPECT_EQ(qx_ui_query_end_session(), 0);
    // The first row is the run with a alone. In the second, a and b are both asked, b refuses, and
    // both are then told with 0 that the session goes on. 18 is PBT_APMRESUMEAUTOMATIC.
    std::vector<std::pair<UINT, WPARAM>> want = {
        {WM_TIMECHANGE, 0},      {WM_POWERBROADCAST, 18}, {WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, 1},
        {WM_QUERYENDSESSION, 0}, {WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, 0},      {WM_ENDSESSION, 0},
    };
    EXPECT_EQ(seen, want);
    // Both windows go while seen still exists, since their procedure writes to it through log.
    DestroyWindow(a);
    DestroyWindow(b);
}

}  // namespace
