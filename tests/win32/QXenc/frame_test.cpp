// The main frame: the menu bar trimmed by configuration, the policy-server
// menu and its address table, power and end-of-session handling and the
// registered messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "tests/win32/QXenc/qxenc_fixture.h"

namespace fs = std::filesystem;

namespace {

// One entry for each request: the command number and the printed set, or an empty text when no set
// was passed.
std::vector<std::pair<int, std::string>> g_sent;
// The first is what the session check will answer; the other three count hook calls. They are
// global so that lambdas without captures can reach them.
int g_check = 0, g_relogins = 0, g_downs = 0, g_ended = 0;

// Searches the items of each popup on the bar, one level deep. A bar entry without a popup is
// skipped by the test on p.
bool has_command(HMENU bar, UINT id) {
    for (int i = 0; i < GetMenuItemCount(bar); ++i) {
        HMENU p = GetSubMenu(bar, i);
        for (int j = 0; p && j < GetMenuItemCount(p); ++j)
            if (GetMenuItemID(p, j) == id) return true;
    }
    return false;
}

// The popups' titles and each one's items, separators as "-".
std::string layout(HMENU bar) {
    // A popup "A" with items 1, separator, 2 reads "A: 1 - 2", and popups are joined by " | ". Two
    // separators in a row therefore show as "- -", and one at the start of a popup as ": -", which
    // the trimming test searches for.
    std::string out;
    for (int i = 0; i < GetMenuItemCount(bar); ++i) {
        out += (i ? " | " : "") + qx_menu_text(bar, static_cast<UINT>(i), MF_BYPOSITION) + ":";
        HMENU p = GetSubMenu(bar, i);
        for (int j = 0; p && j < GetMenuItemCount(p); ++j)
            if (GetMenuState(p, static_cast<UINT>(j), MF_BYPOSITION) & MF_SEPARATOR) out += " -";
            else out += " " + std::to_string(GetMenuItemID(p, j));
    }
    return out;
}

// Fixture that replaces the frame's outward calls by counters and puts the UI clock under the
// test's control. The base class must be set up first and torn down last.
class Frame : public qxenc_test::TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        qx_ui_clock_manual(true);
        g_sent.clear();
        g_check = g_relogins = g_downs = g_ended = 0;
        QxencFrameHooks hooks;
        hooks.session_check = [] { return g_check; };
        hooks.exec = [](int command, QxSet* set) {
            // The hook owns the set it receives: the text is copied into g_sent first and the set
            // is freed after that.
            const char* t = set ? qxset_sprint(nullptr, 0, set) : nullptr;
            g_sent.push_back({command, t ? t : ""});
            if (set) qxset_free(set);
            return 0;
        };
        hooks.policy_relogin = [] { ++g_relogins; };
        hooks.goingdown = [] { ++g_downs; };
        hooks.end_program = [] { ++g_ended; };
        qxenc_frame_set_hooks(hooks);
        // The Policy menu's servers log in through the document.
        qxenc_doc_set_exec(hooks.exec);
    }
    void TearDown() override {
        // The frame goes before the hooks are emptied, so whatever it calls while being destroyed
        // still finds them.
        qxenc_frame_destroy();
        qxenc_doc_set_exec(nullptr);
        qxenc_frame_set_hooks({});
        qx_ui_clock_manual(false);
        TempInstall::TearDown();
    }
    void servers_database(const std::string& servers, const std::string& options = "") {
        database("", options, "", servers);
    }
    // Handles what is already queued and returns; it doesn't wait for messages that are still to
    // come.
    static void pump() {
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
    }
};

TEST_F(Frame, MenuTrimming) {
    // The flags depend on each other. Value 2 in the first field removes the policy commands, so
    // the last row has no disable or block command although manual is set. For supportqxz only 0
    // removes the scheme command; -1 and 1 both keep it.
    struct Case {
        QxencFrameConfig config;
        bool policy_menu, disable_policy, block_all, kill, scheme;
    } cases[] = {
        // zlan, manual, kill, supportqxz
        {{2, false, true, -1}, false, false, false, true, true},
        {{0, false, true, -1}, true, false, false, true, true},
        {{1, false, true, 1}, true, false, false, true, true},
        {{0, true, true, -1}, true, true, true, true, true},
        {{0, true, false, 0}, true, true, true, false, false},
        {{2, true, false, 0}, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        HMENU bar = qxenc_menu_130();
        qxenc_trim_menu(bar, c.config);
        std::string where = layout(bar);
        // This command is gone under all six configurations.
        EXPECT_FALSE(has_command(bar, 32801)) << where;
        EXPECT_EQ(has_command(bar, 32813), c.policy_menu) << where;
        EXPECT_EQ(has_command(bar, 33931), c.disable_policy) << where;
        EXPECT_EQ(has_command(bar, 32817), c.block_all) << where;
        EXPECT_EQ(has_command(bar, QXENC_CMD_KILL_FRAME), c.kill) << where;
        EXPECT_EQ(has_command(bar, 32823), c.scheme) << where;
        // No separator is left doubled or at an end.
        EXPECT_EQ(where.find("- -"), std::string::npos) << where;
        EXPECT_EQ(where.find(": -"), std::string::npos) << where;
        DestroyMenu(bar);
    }
    HMENU bar = qxenc_menu_130();
    qxenc_trim_menu(bar, {0, false, false, -1});
    // Pins the order of the items and not just their presence. The closing " |" proves that 57665
    // ends the popup, while the Policy search below stops at 32822 and leaves open what follows.
    EXPECT_NE(layout(bar).find("&Sites: 32777 32781 32778 32782 32819 - 57665 |"), std::string::npos) << layout(bar);
    EXPECT_NE(layout(bar).find("P&olicy: 32813 32814 32818 32815 - 32822"), std::string::npos) << layout(bar);
    DestroyMenu(bar);
}

TEST_F(Frame, SupportQxzFromTheRegistry) {
    // -1 stands for "not set": no key, a key without the value, and a value of the wrong type all
    // give it. It must differ from 0, which takes the scheme command out of the menu.
    EXPECT_EQ(qxenc_read_supportqxz(), -1);
    HKEY k = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                   nullptr);
    EXPECT_EQ(qxenc_read_supportqxz(), -1);
    DWORD zero = 0;
    RegSetValueEx(k, "supportqxz", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
    EXPECT_EQ(qxenc_read_supportqxz(), 0);
    // The value is replaced by the text "0" with its terminator, two bytes. It must not be read as
    // the number 0.
    RegSetValueEx(k, "supportqxz", 0, REG_SZ, reinterpret_cast<const BYTE*>("0"), 2);
    EXPECT_EQ(qxenc_read_supportqxz(), -1);
    RegCloseKey(k);
}

std::string servers(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "\t\t: (s.ps" + std::to_string(i) + " :type (policy_server) :obj ( : (10.0." + std::to_string(i / 200) +
               "." + std::to_string(i % 200 + 1) + ") ) :keymanager ( :type (refobj) :refname (\"#_s\") ) )\n";
    return out;
}

TEST_F(Frame, PolicyServerMenuAndItsAddressTable) {
    // More servers than the command range holds: the extra ones are listed
    // grey, the table keeps to its size.
    servers_database(servers(QXENC_POLICY_SERVER_SLOTS + 4),
             ":last_policy_server (10.0.0.2)");
    HWND frame = qxenc_frame_create({0, true, true, -1});
    ASSERT_NE(frame, 0);
    HMENU policy = GetSubMenu(GetMenu(frame), 4);
    // The login popup is the last item of the Policy popup, so its position is counted from the
    // end.
    HMENU login = GetSubMenu(policy, GetMenuItemCount(policy) - 1);
    ASSERT_NE(login, 0u);
    // Windows sends this message just before a popup opens. The test sends it by hand, as no one
    // opens the menu here.
    SendMessage(frame, WM_INITMENUPOPUP, static_cast<WPARAM>(login), 0);
    ASSERT_EQ(GetMenuItemCount(login), QXENC_POLICY_SERVER_SLOTS + 4);
    // The name is stored as "s.ps0" and shown with a colon.
    EXPECT_EQ(qx_menu_text(login, 0, MF_BYPOSITION), "s:ps0");
    EXPECT_EQ(GetMenuItemID(login, QXENC_POLICY_SERVER_SLOTS - 1), QXENC_CMD_POLICY_SERVER_LAST);
    EXPECT_TRUE(GetMenuState(login, QXENC_POLICY_SERVER_SLOTS, MF_BYPOSITION) & MF_GRAYED);
    EXPECT_TRUE(GetMenuState(login, 1, MF_BYPOSITION) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(login, 0, MF_BYPOSITION) & MF_CHECKED);
    EXPECT_EQ(qxenc_policy_server_address(QXENC_CMD_POLICY_SERVER_LAST), ntohl(inet_addr("10.0.0.101")));
    EXPECT_EQ(qxenc_policy_server_address(QXENC_CMD_POLICY_SERVER_LAST + 1), 0u);
    // Choosing one logs in to its address.
    PostMessage(frame, WM_COMMAND, QXENC_CMD_POLICY_SERVER_FIRST + 2, 0);
    pump();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].first, 22);
    EXPECT_NE(g_sent[0].second.find("LMS GW"), std::string::npos) << g_sent[0].second;
    EXPECT_NE(g_sent[0].second.find(":LMS_ip (10.0.0.3)"), std::string::npos) << g_sent[0].second;
    // The Policy popup's login item is enabled with servers, grey in state 1.
    SendMessage(frame, WM_INITMENUPOPUP, static_cast<WPARAM>(policy), 0);
    EXPECT_FALSE(GetMenuState(policy, static_cast<UINT>(GetMenuItemCount(policy) - 1), MF_BYPOSITION) & MF_GRAYED);
    qxenc_frame_destroy();
    frame = qxenc_frame_create({1, true, true, -1});
    // The old menu handles went with the old frame and must be fetched again. The database is the
    // same as before, so the grey item comes from the state alone.
    policy = GetSubMenu(GetMenu(frame), 4);
    SendMessage(frame, WM_INITMENUPOPUP, static_cast<WPARAM>(policy), 0);
    EXPECT_TRUE(GetMenuState(policy, static_cast<UINT>(GetMenuItemCount(policy) - 1), MF_BYPOSITION) & MF_GRAYED);
}

TEST_F(Frame, PowerResumeRunsThePolicyReLogin) {
    database("");
    HWND frame = qxenc_frame_create({0, false, true, -1});
    // A re-login needs both a code that asks for it and a positive session check. Codes 7, 8 and
    // 18 qualify; 0 and -1 from the check hold it back, and so does code 4 with a check of 2. The
    // message is answered with 1 in each case.
    struct Case {
        WPARAM code;
        int check;
        int relogins;
    } cases[] = {{7, 2, 1}, {8, 3, 1}, {18, 1, 1}, {7, 0, 0}, {8, -1, 0}, {4, 2, 0}};
    for (const Case& c : cases) {
        g_check = c.check;
        g_relogins = 0;
        EXPECT_EQ(SendMessage(frame, WM_POWERBROADCAST, c.code, 0), 1);
        EXPECT_EQ(g_relogins, c.relogins) << c.code << " " << c.check;
    }
}

TEST_F(Frame, EndOfSessionLogsOutThenEnds) {
    // The two ways out of the logout dialog: a report that the logout is done, or the timeout.
    // Three seconds in the options match the 3000 ms by which the clock is advanced.
    struct Case {
        const char* timeout;  // dtm_logout_timeout
        bool by_report;
    } cases[] = {{"0", true}, {"3", false}};
    for (const Case& c : cases) {
        database("", std::string(":dtm_logout_timeout (") + c.timeout + ")");
        HWND frame = qxenc_frame_create({0, false, true, -1});
        // Cleared after the frame is made, so only what the end of the session causes is counted.
        g_sent.clear();
        g_downs = g_ended = 0;
        QxScriptedUser user;
        user.on_dialog(QXENC_LOGOUT_DIALOG, [&](HWND d) {
            if (c.by_report) PostMessage(d, QXENC_WM_LOGOUT_DONE, 0, 0);
            else qx_ui_clock_advance(3000);
        });
        // This call returns only when the logout dialog has closed, so the scripted user must be
        // in place before it.
        EXPECT_EQ(SendMessage(frame, WM_QUERYENDSESSION, 0, 0), 1);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].first, 26);
        EXPECT_EQ(g_downs, 1);
        EXPECT_EQ(g_ended, 1);
        qxenc_frame_destroy();
    }
}

TEST_F(Frame, KillRequestObeysEnableKill) {
    database("");
    for (bool allowed : {false, true}) {
        HWND frame = qxenc_frame_create({0, false, allowed, -1});
        g_ended = 0;
        // A registered message has the same number wherever the same name is registered, which
        // lets another program send it.
        SendMessage(frame, RegisterWindowMessage("kill-qxenc"), 0, 0);
        EXPECT_EQ(g_ended, allowed ? 1 : 0) << allowed;
        qxenc_frame_destroy();
    }
    EXPECT_NE(log().find("refused, kill is not allowed"), std::string::npos);
    // From another process of the same user, over the bus.
    HWND frame = qxenc_frame_create({0, false, true, -1});
    ASSERT_EQ(qx_bus_start(), 1);
    g_ended = 0;
    // Read before the fork, because in the child getpid would give the child's own number.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        qx_bus_start();
        int ok = QxScriptedUser::post_to_process(static_cast<DWORD>(parent), "kill-qxenc", 0, 0);
        // _exit ends the child without running the test program's own cleanup or flushing its
        // copied buffers.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The message arrives through the bus and needs the loop to run. The wait ends as soon as it
    // is handled, at the latest after 5000 ms.
    qx_ui_pump_until([] { return g_ended > 0; }, 5000);
    EXPECT_EQ(g_ended, 1);
    // Another user's request is not obeyed.
    if (getuid() == 0) {
        g_ended = 0;
        // Opened to everyone, so that the permissions of this directory are not what stops the
        // other user's request.
        fs::permissions(dir_ + "/run", fs::perms::all);
        pid = fork();
        if (pid == 0) {
            // The group must be changed first: once the user is no longer root, the process may
            // not change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            qx_bus_start();
            QxScriptedUser::post_to_process(static_cast<DWORD>(parent), "kill-qxenc", 0, 0);
            _exit(0);
        }
        waitpid(pid, &status, 0);
        // Nothing is expected, so this runs for its full 300 ms to give a wrongly accepted request
        // time to show.
        qx_ui_pump_until([] { return g_ended > 0; }, 300);
        EXPECT_EQ(g_ended, 0);
    }
    (void)frame;
    qx_bus_stop();
}

TEST_F(Frame, PingShowsTheFrameAndCloseOnlyHides) {
    database("");
    HWND frame = qxenc_frame_create({0, false, true, -1});
    EXPECT_FALSE(IsWindowVisible(frame));
    qxenc_frame_activate(SW_SHOW_WINDOW);  // the first activation hides
    EXPECT_FALSE(IsWindowVisible(frame));
    qxenc_frame_activate(SW_SHOW_WINDOW);
    EXPECT_TRUE(IsWindowVisible(frame));
    // Closing hides the window but keeps it alive, so the ping below can bring the same frame
    // back.
    SendMessage(frame, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(frame));
    EXPECT_TRUE(IsWindow(frame));
    SendMessage(frame, RegisterWindowMessage("ping-qxenc"), 0, 0);
    EXPECT_TRUE(IsWindowVisible(frame));
    // On the Winlogon desktop the frame stays hidden.
    qxenc_frame_destroy();
    frame = qxenc_frame_create({0, false, true, -1, false, true});
    qxenc_frame_activate(SW_SHOW_WINDOW);
    // The first activation hides in any case, so only this second one tells whether the desktop
    // keeps the frame hidden.
    qxenc_frame_activate(SW_SHOW_WINDOW);
    EXPECT_FALSE(IsWindowVisible(frame));
}

}  // namespace

namespace {

// About (57664): the title by edition, version and build; the upper
// picture by edition.
TEST_F(Frame, AboutBox) {
    database("");
    // The edition without the registry value has to come first, since nothing in the loop removes
    // the value once it is set.
    for (bool zlan : {false, true}) {
        qxenc_product_reset();
        if (zlan) qxenc_test::set_dword("SOFTWARE\\Marvisk\\Kestrevane", "ZLANEnabled", 1);
        const std::string title = zlan ? "Halyx Kestrevault" : "Halyx Kestrevane";
        // Searching backwards from position 0 can only match at the start, so this is a "begins
        // with" test.
        EXPECT_EQ(qxenc_about_text(false).rfind("Marvisk " + title + "\n" + title + " ", 0), 0u);
        EXPECT_NE(qxenc_about_text(false).find(" 3DES\nBuild number:  "), std::string::npos);
        EXPECT_NE(qxenc_about_text(true).find("\nUsing Intel(R) Security Driver"), std::string::npos);
        HWND frame = qxenc_frame_create({0, false, true, -1});
        std::string text;
        int upper = 0;
        QxScriptedUser user;
        user.on_dialog(274, [&](HWND d) {
            // The controls exist only while the dialog is open, so text and picture are read
            // before EndDialog. The dialog runs inside pump(), which keeps the captured locals
            // alive.
            text = qx_dlg_item_text(d, 1000);
            upper = qx_bitmap(GetDlgItem(d, 1001));
            EndDialog(d, IDOK);
        });
        PostMessage(frame, WM_COMMAND, QXENC_CMD_ABOUT, 0);
        pump();
        EXPECT_EQ(text, qxenc_about_text(false));
        EXPECT_EQ(upper, zlan ? 270 : 271);
        qxenc_frame_destroy();
    }
    // Makes the next test determine its edition afresh.
    qxenc_product_reset();
}

}  // namespace
