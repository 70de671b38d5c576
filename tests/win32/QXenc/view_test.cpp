// The site-list view: engine reports posted through the program's report
// sink reach the view's window and change the tray, the policy log and the
// answers sent back to the engine; its commands and timers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/input.h"
#include "platform/ui/menu.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/tray.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_error.h"
#include "qxuserc/client/qxuserc_report.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_options.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "win32/QXenc/qxenc_view.h"
#include "tests/win32/QXenc/auth_fixture.h"
#include "tests/win32/QXenc/qxenc_fixture.h"

namespace fs = std::filesystem;

namespace {

// One command handed to the engine, with its set rendered as text so a test can search it after
// the set itself is freed. The text is empty when the command came without a set.
struct Sent {
    int command;
    std::string text;
};
// Shared by all tests of the fixture and emptied in SetUp. A test also clears it just before the
// step it checks, so that commands sent by earlier reports do not count.
std::vector<Sent> g_sent;
// What the op_a and op_b hooks answer. The hooks read them at each call, so a test changes the
// engine's apparent state between two reports without installing new hooks.
int g_op_a = 0, g_op_b = 0;
int g_ended = 0;

// Stands in for the engine on both paths that send commands, the view's hook and the document's
// exec. It owns the set it is given: the text is copied into g_sent first and the set freed after,
// and the 0 tells the caller that the command went through.
int record_exec(int command, QxSet* set) {
    const char* t = set ? qxset_sprint(nullptr, 0, set) : nullptr;
    g_sent.push_back({command, t ? t : ""});
    if (set) qxset_free(set);
    return 0;
}

// A report's set from its text; an unnamed one gets a name to read.
QxSet* set_of(std::string text) {
    // "(:policy (4))" becomes "(r :policy (4))" and "()" becomes "(r )". A text that already
    // starts with a name is read as it stands.
    if (text.size() >= 2 && text[0] == '(' && (text[1] == ':' || text[1] == ')')) text.insert(1, "r ");
    QxSet* set = qxset_read_text(text.c_str());
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a failed
    // read the caller goes on with a null set.
    EXPECT_NE(set, nullptr) << text;
    return set;
}

// Runs until the queue is empty, so a message posted by a handler during the loop is dispatched in
// the same call. Reports and menu commands are posted, not sent, and have no effect on the view
// before this runs.
void pump_messages() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

// The user of dialog 211 types a name and password and presses OK.
void type_and_ok(HWND d) {
    QxScriptedUser::type(d, QXENC_AUTH_USER, "alice");
    QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, "s3cret");
    // Dispatches whatever the typing posted before OK is pressed, so the dialog has both fields
    // when it reads them.
    pump_messages();
    QxScriptedUser::click(d, IDOK);
}

// Runs the view without an engine: reports go in through the real poster, commands come out in
// g_sent, and the clock moves when the test says so. The temporary directory and the site database
// come from the base class, so a test fills the database before it creates the view.
class View : public qxenc_test::TempInstall {
protected:
    void SetUp() override {
        // First, because the lines below write under dir_, which the base class provides.
        TempInstall::SetUp();
        fs::create_directories(dir_ + "/etc");
        // A small table of its own makes the names in the policy log independent of the machine:
        // port 80 over TCP prints as "http" wherever the test runs.
        std::ofstream(dir_ + "/etc/services") << "http 80/tcp\ndomain 53/udp\n";
        std::ofstream(dir_ + "/etc/protocols") << "icmp 1 ICMP\ntcp 6 TCP\nudp 17 UDP\n";
        sym_set_database_dir((dir_ + "/etc").c_str());
        qx_ui_box_log_clear();
        // From here on timers run out through qx_ui_clock_advance, so a 500 ms blink or a limit of
        // several days can be tested to the millisecond without waiting.
        qx_ui_clock_manual(true);
        g_sent.clear();
        g_op_a = g_op_b = 0;
        g_ended = 0;
        QxencViewHooks hooks;
        hooks.op_a = [] { return g_op_a; };
        hooks.op_b = [] { return g_op_b; };
        hooks.exec = record_exec;
        hooks.end_program = [] { ++g_ended; };
        qxenc_view_set_hooks(hooks);
        // The document sends commands by its own route, apart from the view's hooks. Both lead to
        // the same recorder, so g_sent holds the commands of the two in the order they were sent.
        qxenc_doc_set_exec(record_exec);
        // The sink is kept as a pointer to a member of this fixture, so TearDown has to take it
        // out again before the fixture is destroyed.
        qxuserc_set_report_sink(&poster_);
    }
    void TearDown() override {
        // Goes first, while the hooks, the log and the manual clock the view was using are still
        // in place. Several tests have destroyed their view by then, so this call must also work
        // with no view left.
        qxenc_view_destroy();
        qxenc_doc_reset();
        qxenc_doc_set_exec(nullptr);
        qxuserc_set_report_sink(nullptr);
        qxenc_view_set_hooks({});
        qxenc_close_policy_log();
        qx_ui_clock_manual(false);
        sym_set_database_dir(nullptr);
        TempInstall::TearDown();
    }
    // Posts a report as the engine does and lets the view handle it.
    void report(int type, const char* set_text = nullptr, std::unique_ptr<QxusercError> error = nullptr) {
        // A null text posts a report with no set at all, which is not the same as "()", a set
        // without members. The set and the error are given away with the post and not freed here.
        // A failed ASSERT leaves this helper but not the test that called it.
        QxSet* set = set_text ? set_of(set_text) : nullptr;
        ASSERT_EQ(qxuserc_post_to_gui(type, std::move(error), set), 0);
        pump();
    }
    static void pump() { pump_messages(); }
    static QxTrayIcon tray() {
        std::vector<QxTrayIcon> icons = qx_tray_icons();
        // With no icon in the tray this gives an empty QxTrayIcon instead of reading past the end;
        // tests that expect no icon ask qx_tray_icons() directly.
        return icons.empty() ? QxTrayIcon{} : icons.back();
    }
    static std::string file(const std::string& path) { return qxenc_test::read_text(path); }
    QxencReportPoster poster_;
};

TEST_F(View, IconSetsFollowThePolicyMode) {
    database("");
    ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0);
    EXPECT_EQ(tray().icon, 130);
    EXPECT_EQ(tray().id, QXENC_TRAY_ID);
    const std::string title = qxenc_product_title();
    EXPECT_EQ(tray().tip, title + ": Idle");
    // The steps build on each other, so their order matters. Type 12 gives icon 141 in mode 0, 250
    // after ":policy (4)" and 210 after ":policy (2)": the mode picks the set, the report picks
    // the icon within it. A valid policy report also puts the tip back to Idle.
    struct Step {
        int type;
        const char* set;
        int icon;
        const char* tip;  // after the title
    } steps[] = {
        {12, "()", 141, ": Encrypting"},
        {17, "()", 182, ":\nPerforming IKE Negotiation."},
        {11, "()", 130, ": Idle"},
        {20, "(:policy (4))", 208, ": Idle"},
        {12, "()", 250, ": Encrypting"},
        {20, "(:policy (2))", 206, ": Idle"},
        {12, "()", 210, ": Encrypting"},
        // Out of range: string 132, the icon stays.
        {20, "(:policy (5))", 210, ": Encrypting"},
        {20, "()", 210, ": Encrypting"},
        {20, "(:policy (0))", 130, ": Idle"},
    };
    // One answer for each of the two policy reports that cannot be used, the one with mode 5 and
    // the one without a mode. The pending count of 0 after the loop shows that both boxes came up.
    QxScriptedUser user;
    user.answer_box("Internal Error", IDOK);
    user.answer_box("Internal Error", IDOK);
    for (const Step& s : steps) {
        report(s.type, s.set);
        EXPECT_EQ(tray().icon, s.icon) << s.type << " " << s.set;
        // The expected tip is cut to the tray's limit as well, so the comparison holds however
        // long the product title is.
        EXPECT_EQ(tray().tip, (title + s.tip).substr(0, QX_TRAY_TIP_MAX)) << s.type << " " << s.set;
    }
    EXPECT_EQ(user.pending(), 0u);
    // The last change was from mode 2 to mode 0. The two refused reports came in between, so a 5
    // or a missing value that had been taken as a mode would show here.
    EXPECT_EQ(qxenc_view_state().previous_mode, 2);
    // One icon all along, added once.
    EXPECT_EQ(qx_tray_icons().size(), 1u);
    // The policy server's verified session draws the overlay.
    g_op_a = 3;
    // Changing g_op_a draws nothing by itself. The view asks the hook while it handles a report,
    // so a report follows each change before the overlay is checked.
    report(12, "()");
    EXPECT_EQ(tray().overlay, 260);
    g_op_a = 0;
    report(11, "()");
    EXPECT_EQ(tray().overlay, 0);
    // Removing twice is harmless.
    qxenc_view_remove_tray();
    qxenc_view_remove_tray();
    EXPECT_TRUE(qx_tray_icons().empty());
}

TEST_F(View, NoTrayInTheBackgroundOrBeforeTheUsersDesktop) {
    database("");
    for (bool background : {true, false}) {
        // The second argument works out equal to background, so the two rounds are (true, true)
        // and (false, false). Each differs from the usual (false, true) in one flag, which shows
        // that either flag alone is enough to keep the icon away.
        ASSERT_NE(qxenc_view_create(background, !background ? false : true, QXENC_ZLAN_ACTIVE), 0);
        report(12, "()");
        report(20, "(:policy (4))");
        EXPECT_TRUE(qx_tray_icons().empty()) << background;
        qxenc_view_destroy();
    }
}

TEST_F(View, BlockedPacketsBlinkAndWriteThePolicyLog) {
    database("");
    // Leaves a line in the log so that the check below can tell that opening it with false starts
    // it afresh.
    std::ofstream(dir_ + "/kv.log") << "old line\n";
    ASSERT_EQ(qxenc_open_policy_log(dir_ + "/kv.log", false), 1);
    ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0);
    // The addresses are in network order as read on a little-endian machine: 33663168 is
    // 0x0201A8C0, its bytes in memory are C0 A8 01 02, and the log line shows 192.168.1.2. The
    // ports are plain host-order numbers.
    const char* packet = "(:src (16885952) :s_port (1025) :dst (33663168) :d_port (80) :proto (6) :direction (1)"
                         " :ifid (1) :ifaddr (16885952))";
    report(21, packet);
    EXPECT_EQ(tray().icon, 258);
    EXPECT_TRUE(qxenc_view_state().blink);
    // A second packet within 500 ms is logged but does not restart the timer.
    qx_ui_clock_advance(300);
    pump();
    report(21, packet);
    // 300 + 200 ms brings the clock to exactly 500 ms after the first packet. Had the second
    // packet restarted the timer, the blink would last until 800 ms and icon 258 would still be
    // up.
    qx_ui_clock_advance(200);
    pump();
    EXPECT_EQ(tray().icon, 130);
    EXPECT_FALSE(qxenc_view_state().blink);
    std::string log = file(dir_ + "/kv.log");
    EXPECT_EQ(log.find("old line"), std::string::npos);
    // One line for each packet, although the two shared a single blink: the log does not depend on
    // the state of the timer.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" - Block Outgoing  to  192.168.1.2  from port 1025 to http\n"), std::string::npos) << log;
    // A record missing a member gives string 132 and nothing logged.
    QxScriptedUser user;
    user.answer_box("Internal Error", IDOK);
    report(21, "(:src (1) :s_port (1))");
    EXPECT_EQ(user.pending(), 0u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(View, PolicyLogLines) {
    const uint32_t a = inet_addr("10.1.2.3"), b = inet_addr("172.16.0.9");
    // The same table drives the end-to-end test, where the values arrive as a trap. Here the line
    // is built directly, so a failure in both tests points to the wording and a failure there
    // alone points to the path of the report.
    for (const qxenc_test::BlockLineCase& c : qxenc_test::kBlockLines) {
        std::string line = qxenc_block_line(0, a, c.s_port, b, c.d_port, c.proto, c.direction);
        // The part before the dash is a time in the local zone, so the table holds just what
        // follows it; the stamp is checked on its own below.
        const size_t dash = line.find(" - ");
        ASSERT_NE(dash, std::string::npos) << line;
        EXPECT_EQ(line.substr(dash + 3), c.tail);
    }
    // The time stamp: "%H:%M:%S %A, %B %d, %Y".
    std::string line = qxenc_block_line(86400 * 365, a, 0, b, 0, 1, 0);
    char expected[128];
    time_t t = 86400 * 365;
    struct tm tm {};
    // The expected stamp is made with the local zone too. The time is 365 days after the epoch, 1
    // January 1971 in UTC, and where the zone is behind UTC both sides show the day before.
    localtime_r(&t, &tm);
    std::strftime(expected, sizeof expected, "%H:%M:%S %A, %B %d, %Y", &tm);
    EXPECT_EQ(line.substr(0, line.find(" - ")), expected);
}

TEST_F(View, VerificationReportsLookAtThePreviousSubState) {
    database("");
    ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0);
    // op_b is the state before the report, as the hook still gives it when the view handles the
    // report. For type 28 that state decides whether the user is told at all; the two type 29 rows
    // differ in both op_b and the initial state, and each has its own message.
    struct Case {
        int type;
        int op_b;
        int initial_state;  // type 29
        const char* box;    // null: none
    } cases[] = {
        {28, 2, 0, "verfied successfully"},
        {28, 3, 0, nullptr},  // verified already: no second message
        {29, 0, 1, "has been violated"},
        {29, 3, 0, "failed verification"},
    };
    for (const Case& c : cases) {
        g_op_b = c.op_b;
        qx_ui_box_log_clear();
        QxScriptedUser user;
        if (c.box) user.answer_box(c.box, IDOK);
        report(c.type, c.type == 29 ? (std::string("(:InitialState (") + std::to_string(c.initial_state) + "))").c_str()
                                    : nullptr);
        // The log counts every box, so an extra one is caught here, while the pending count below
        // catches one that never came.
        EXPECT_EQ(qx_ui_box_log().size(), c.box ? 1u : 0u) << c.type << " " << c.op_b;
        EXPECT_EQ(user.pending(), 0u);
    }
    // While ending, neither speaks.
    QxScriptedUser user;
    user.answer_box("", IDOK);
    // Puts the view into its ending state. The end_program hook counts the call and does not quit,
    // which is why the view is still there to receive the next reports.
    report(8, nullptr, qxuserc_error_new(1040));
    EXPECT_EQ(g_ended, 1);
    qx_ui_box_log_clear();
    // The value that brought up a box in the first case above, so the silence that follows comes
    // from the ending state and not from op_b.
    g_op_b = 2;
    report(28);
    report(29, "(:InitialState (1))");
    EXPECT_TRUE(qx_ui_box_log().empty());
}

// Requests reach the program's password cache: its dialog 211 asks the
// user, the answer goes back under the request's own command. Requests of
// a disabled or unknown gateway, or without one, get no answer.
TEST_F(View, AuthenticationRequestsReachThePasswordCache) {
    // 10.1.2.3 is a gateway of site acme, 10.9.8.7 one of a disabled
    // gateway. gw is written in the engine's order (host order), whose
    // bytes differ from the network order's.
    database(": (s.fw :keymanager ( :type (refobj) :refname (\"#_acme\")) :obj ( : (10.1.2.3) ) ) "
             ": (t.fw :disable (true) :keymanager ( :type (refobj) :refname (\"#_acme\")) :obj ( : (10.9.8.7) ) )",
             ":use_entelligence (false)", ": (acme :obj ( :type (node) : (10.1.2.3) ) )");
    ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0);
    const std::string enabled = std::to_string(ntohl(inet_addr("10.1.2.3")));
    const std::string swapped = std::to_string(inet_addr("10.1.2.3"));
    const std::string disabled = std::to_string(ntohl(inet_addr("10.9.8.7")));
    const std::string exchange = "(:src (167772161) :dst (167837701) :gw (" + enabled + ") :packet_id (7))";
    // What the scripted user does with dialog 211: kNone means that the dialog must not open,
    // kTypes fills it in and presses OK, kCancels presses Cancel. A cancelled type 3 request is
    // still answered, with an empty user name.
    enum User { kNone, kTypes, kCancels };
    struct Case {
        int type;
        std::string set;
        User user;
        int command;  // -1: none sent
        std::vector<const char*> has;
        const char* box = nullptr;  // the box the user sees
    } cases[] = {
        {3, exchange, kTypes, 4, {":user_name (alice)", ":user_password (s3cret)"}},
        {10, "challenge", kTypes, 10, {":user_password (s3cret)", ":opaque (0a0b0c)"}},
        {16, "(:gw (" + enabled + "))", kTypes, 16, {":user_name (alice)", ":user_password (s3cret)"}},
        {10, "(:gw (" + swapped + ") :packet_id (1))", kNone, -1, {}},
        {16, "(:gw (" + disabled + "))", kNone, -1, {}},
        {16, "(:packet_id (1))", kNone, -1, {}},
        // A damaged request: no answer, the internal error shown.
        {3, "(:gw (1) :packet_id (7))", kNone, -1, {}, "Internal Error"},
        {3, exchange, kCancels, 4, {":user_name ()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.set);
        g_sent.clear();
        // Each case starts with an empty cache. Otherwise the password typed in one case could
        // answer the next without dialog 211, and that case's scripted user would stay pending.
        qxenc_doc_passwords().erase_passwords(false);
        QxScriptedUser user;
        if (c.box) user.answer_box(c.box, IDOK);
        if (c.user != kNone)
            user.on_dialog(QXENC_IDD_AUTH, [&c](HWND d) {
                if (c.user == kCancels) QxScriptedUser::click(d, IDCANCEL);
                else type_and_ok(d);
            });
        if (c.set == "challenge") {
            // The gateway's next-step prompt, with its members the reply
            // must carry back.
            QxSet* set = auth_test::challenge_request("Next", {});
            // The challenge set is built in code and not read from text, so the gateway is added
            // here in the typed form. Without it the request would have no gateway and, like the
            // one above with only a packet id, would get no answer.
            qxobj_set_typed(set, "gw", kQxTypedHex, static_cast<int32_t>(std::stoul(enabled)));
            // Posted directly because report() takes a text and this set already exists. As there,
            // the set is given away with the post.
            ASSERT_EQ(qxuserc_post_to_gui(c.type, nullptr, set), 0);
            pump();
        } else {
            report(c.type, c.set.c_str());
        }
        EXPECT_EQ(user.pending(), 0u);
        if (c.command < 0) {
            EXPECT_TRUE(g_sent.empty());
            continue;
        }
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].command, c.command);
        for (const char* part : c.has) EXPECT_NE(g_sent[0].text.find(part), std::string::npos) << g_sent[0].text;
    }
    // Refused requests leave no trace in g_sent, so the program's log is where they show. It is
    // read once after the loop, which means that at least one of the cases must have written this
    // line.
    EXPECT_NE(file(dir_ + "/qxenc.log").find("OnUserdataRequest: Site may be disabled"), std::string::npos);
}

// Set Password from the frame's menu, the user typing into dialog 211.
void set_password(HWND frame) {
    QxScriptedUser user;
    // The handler has to be in place before the menu command is chosen, because the dialog may
    // open and wait for its user before choose_menu returns.
    user.on_dialog(QXENC_IDD_AUTH, type_and_ok);
    EXPECT_NE(QxScriptedUser::choose_menu(frame, QXENC_ID_SET_PASSWORD), 0);
    pump_messages();
    EXPECT_EQ(user.pending(), 0u);
}

// The frame's Passwords menu: Set Password stores the typed password for
// the selected site; Erase Passwords asks first, then forgets it and tells
// the engine (command 9).
TEST_F(View, PasswordMenuCommandsReachTheCache) {
    database("", "", ": (acme :obj ( :type (node) : (10.1.2.3) ) )");
    HWND frame = qxenc_frame_create({QXENC_ZLAN_ACTIVE, false, true, -1});
    ASSERT_NE(frame, 0u);
    HWND view = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
    ASSERT_NE(view, 0u);
    // The database has a single site and the view selects it on its own. Set Password works on the
    // selected site, so the calls below need no click in the list.
    ASSERT_EQ(qxenc_view_state().selected, 0);
    set_password(frame);
    const SiteCredentials* stored = qxenc_doc_passwords().find("acme");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->password, "s3cret");
    // No comes first: it must leave the password stored, and the round with Yes then has one to
    // erase. In the other order the first round would empty the cache and the second would prove
    // nothing.
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        g_sent.clear();
        QxScriptedUser user;
        user.answer_box("", answer);
        EXPECT_NE(QxScriptedUser::choose_menu(frame, QXENC_ID_ERASE_PASSWORDS), 0);
        pump();
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(qxenc_doc_passwords().size(), answer == IDYES ? 0u : 1u);
        ASSERT_EQ(g_sent.size(), answer == IDYES ? 1u : 0u);
        if (answer == IDYES) {
            EXPECT_EQ(g_sent[0].command, 9);
        }
    }
    // A site the document reports gone (type 15) loses its entry.
    set_password(frame);
    ASSERT_NE(qxenc_doc_passwords().find("acme"), nullptr);
    QxSet* gone = set_of("(:sitename (acme))");
    qxenc_doc_site_removed(gone);
    // qxenc_doc_site_removed reads the set without taking it over, so it is freed here, unlike a
    // set posted as a report.
    qxset_free(gone);
    EXPECT_EQ(qxenc_doc_passwords().find("acme"), nullptr);
    qxenc_view_destroy();
    qxenc_frame_destroy();
}

TEST_F(View, ListStyles) {
    database("", ":list_style (SMALLICONS)");
    HWND view = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
    ASSERT_NE(view, 0);
    EXPECT_EQ(qxenc_view_state().list_style, 1);
    struct Case {
        UINT command;
        int style;
        const char* stored;
    } cases[] = {{QXENC_CMD_DETAILS, 3, "DETAILS"},
                 {QXENC_CMD_LIST, 2, "LIST"},
                 {QXENC_CMD_LARGE_ICONS, 0, "LARGEICONS"},
                 {QXENC_CMD_SMALL_ICONS, 1, "SMALLICONS"}};
    for (const Case& c : cases) {
        PostMessage(view, WM_COMMAND, c.command, 0);
        pump();
        // Three places have to agree after a command: the view's state, the list window itself and
        // the stored option that the next view starts from.
        EXPECT_EQ(qxenc_view_state().list_style, c.style);
        EXPECT_EQ(qx_list_view(qx_window_children(view).at(0)), c.style);
        EXPECT_EQ(qxuserc_db_get_list_style(), c.stored);
    }
    qxenc_view_destroy();
    // An unknown stored style counts as large icons.
    qxuserc_db_set_list_style("TILES");
    qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
    EXPECT_EQ(qxenc_view_state().list_style, 0);
}

TEST_F(View, BlockAllAndDisablePolicy) {
    // Each case sets up an option and one or two reported modes, then posts one command. The
    // command for disabling is a toggle: with no_policy set it goes back to the previous mode, so
    // reports of 3 and then 0 make it send ":policy (3)".
    struct Case {
        const char* what;
        int zlan;
        int mode;        // reported before
        int previous;    // reported before that (-1: none)
        bool no_policy;  // option before
        UINT command;
        std::vector<std::pair<const char*, int>> answers;
        std::vector<int> sent;  // engine commands
        const char* policy_sent;
        bool no_policy_after;
    } cases[] = {
        {"block all from mode 0", QXENC_ZLAN_ACTIVE, 0, -1, false, QXENC_CMD_BLOCK_ALL,
         {{"Do you want to block all IP connectivity?", IDYES}}, {20}, ":policy (4)", false},
        {"block all from mode 2 asks about the policy", QXENC_ZLAN_ACTIVE, 2, -1, false, QXENC_CMD_BLOCK_ALL,
         {{"lose your current policy", IDNO}}, {}, nullptr, false},
        {"block all in mode 4 does nothing", QXENC_ZLAN_ACTIVE, 4, -1, false, QXENC_CMD_BLOCK_ALL, {}, {}, nullptr,
         false},
        {"block all needs desktop security", QXENC_ZLAN_UNUSABLE, 0, -1, false, QXENC_CMD_BLOCK_ALL, {}, {}, nullptr,
         false},
        {"disable policy, yes", QXENC_ZLAN_ACTIVE, 2, -1, false, QXENC_CMD_DISABLE_POLICY,
         {{"disable the security policy", IDYES}}, {9, 20, 27}, ":policy (0)", true},
        {"disable policy, no", QXENC_ZLAN_ACTIVE, 2, -1, false, QXENC_CMD_DISABLE_POLICY,
         {{"disable the security policy", IDNO}}, {}, nullptr, false},
        {"disable policy in mode 4 does not ask", QXENC_ZLAN_ACTIVE, 4, -1, false, QXENC_CMD_DISABLE_POLICY, {},
         {9, 20, 27}, ":policy (0)", true},
        {"enable the policy again: the previous mode", QXENC_ZLAN_ACTIVE, 0, 3, true, QXENC_CMD_DISABLE_POLICY, {},
         {20, 27}, ":policy (3)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database("", c.no_policy ? ":no_policy (true)" : "");
        HWND view = qxenc_view_create(false, true, c.zlan);
        ASSERT_NE(view, 0);
        // Reported first, so that the report of c.mode below moves it into the place of the
        // previous mode.
        if (c.previous >= 0) report(20, ("(:policy (" + std::to_string(c.previous) + "))").c_str());
        report(20, ("(:policy (" + std::to_string(c.mode) + "))").c_str());
        // Drops whatever the reports caused, so the list compared below holds the commands of the
        // menu command alone.
        g_sent.clear();
        QxScriptedUser user;
        for (const auto& a : c.answers) user.answer_box(a.first, a.second);
        PostMessage(view, WM_COMMAND, c.command, 0);
        pump();
        EXPECT_EQ(user.pending(), 0u);
        std::vector<int> sent;
        for (const Sent& s : g_sent) sent.push_back(s.command);
        // Compares the whole list in order. Disabling sends 9, the command that also goes out when
        // passwords are erased, before the new policy; enabling again leaves it out.
        EXPECT_EQ(sent, c.sent);
        if (c.policy_sent) {
            auto policy = std::find_if(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.command == 20; });
            ASSERT_NE(policy, g_sent.end());
            EXPECT_NE(policy->text.find(c.policy_sent), std::string::npos) << policy->text;
        }
        EXPECT_EQ(qxuserc_db_get_no_policy(), c.no_policy_after ? 1 : 0);
        qxenc_view_destroy();
    }
}

TEST_F(View, RebindRunsTheInstallationsUtility) {
    database("");
    HWND view = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
    ASSERT_NE(view, 0);
    // Called in three stages: no InstallDir in the registry, an InstallDir without the utility,
    // and the utility in place. Each stage fails or succeeds for its own reason, so the setup
    // between the calls must keep this order.
    auto rebind = [&] {
        PostMessage(view, WM_COMMAND, QXENC_CMD_REBIND, 0);
        pump();
    };
    {
        QxScriptedUser user;
        user.answer_box("Internal Error", IDOK);
        rebind();
        EXPECT_EQ(user.pending(), 0u);
    }
    const std::string install = dir_ + "/qx";
    qxenc_test::set_text("SOFTWARE\\Marvisk\\Kestrevane", "InstallDir", install);
    {
        QxScriptedUser user;
        user.answer_box("Cannot find the requested application", IDOK);
        rebind();
        EXPECT_EQ(user.pending(), 0u);
    }
    const std::string stub = install + "/bin/reinstall.exe";
    // A shell script in place of the utility. All it does is create a marker file, which proves
    // that the program at this path was run.
    std::ofstream(stub) << "#!/bin/sh\ntouch \"" << dir_ << "/rebound\"\n";
    // The file has just been written as plain data; without the execute permission it could not be
    // started.
    fs::permissions(stub, fs::perms::owner_all);
    rebind();
    // The utility runs as a process of its own, so the marker may appear some time after the
    // command has been handled and has to be waited for.
    EXPECT_TRUE(QxScriptedUser::wait_for([&] { return fs::exists(dir_ + "/rebound"); }, 5000));
}

// Reports whose view is gone, and a type-8 report, end cleanly.
TEST_F(View, AnEngineErrorReportEndsTheProgram) {
    database("");
    ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0);
    QxScriptedUser user;
    user.answer_box("", IDOK);
    report(8, nullptr, qxuserc_error_new(1040));
    EXPECT_EQ(g_ended, 1);
    EXPECT_TRUE(qxenc_view_state().ending);
}

}  // namespace

namespace {

// The list shows the store's sites; one site alone is selected.
TEST_F(View, TheListShowsTheSitesOfTheStore) {
    const std::string two = ": (alpha :obj ( :type (node) : (192.0.2.1) ) ) : (beta :disable (true) :obj ( :type (node) : (192.0.2.2) ) )";
    database("", "", two);
    // Checked before any view exists: the site functions read the store and do not depend on the
    // list window.
    EXPECT_EQ(qxenc_site_count(), 2);
    EXPECT_FALSE(qxenc_site_name_is_new("beta"));
    EXPECT_TRUE(qxenc_site_name_is_new("gamma"));
    EXPECT_EQ(QxencSiteHandle::at(1).address(), "192.0.2.2");
    EXPECT_TRUE(QxencSiteHandle::named("beta").disabled());
    // An index past the end gives a handle that says it was not found, so a caller can test it
    // instead of checking the count first.
    EXPECT_FALSE(QxencSiteHandle::at(5).found());
    HWND view = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
    HWND list = qx_window_children(view).at(0);
    ASSERT_EQ(qx_item_count(list), 2);
    EXPECT_EQ(qx_item_text(list, 0), "alpha");
    EXPECT_EQ(qx_list_subitem(list, 1, 1), "192.0.2.2");
    EXPECT_EQ(qx_item_image(list, 1), 1);
    // With two sites nothing is selected, and -1 says so. The view picks a site by itself when it
    // is the only one, as the end of this test shows.
    EXPECT_EQ(qxenc_view_state().selected, -1);
    ASSERT_EQ(qxenc_site_remove(QxencSiteHandle::named("alpha")), 0);
    // After the removal the list is rebuilt by this call. Row 0 is then beta, which was row 1
    // before, and as the one site left it becomes the selected one.
    qxenc_view_refresh_list();
    ASSERT_EQ(qx_item_count(list), 1);
    EXPECT_EQ(qxenc_view_state().selected, 0);
    EXPECT_EQ(qx_item_sel(list), 0);
}

}  // namespace

namespace {

// The tray's popup offers what the configuration allows; Open shows the frame.
TEST_F(View, TrayPopupAndClicks) {
    struct Case {
        int zlan;
        const char* options;
        std::vector<UINT> items;
    } cases[] = {
        {QXENC_ZLAN_ACTIVE, "", {QXENC_CMD_ABOUT, QXENC_CMD_OPEN, 32822, QXENC_CMD_KILL}},
        {QXENC_ZLAN_NOT_INSTALLED, "", {QXENC_CMD_ABOUT, QXENC_CMD_OPEN, QXENC_CMD_KILL}},
        {QXENC_ZLAN_ACTIVE, ":enable_kill (false)", {QXENC_CMD_ABOUT, QXENC_CMD_OPEN, 32822}},
    };
    for (const Case& c : cases) {
        database("", c.options);
        HWND frame = qxenc_frame_create({c.zlan, false, true, -1});
        HWND view = qxenc_view_create(false, true, c.zlan);
        qxenc_frame_activate(SW_SHOW_WINDOW);  // the first one keeps it hidden
        std::vector<UINT> seen;
        UINT default_item = 0;
        // The menu is read at the moment it opens, when it is complete and still exists. The item
        // numbers are collected in order, so the comparison below also fixes the order of the
        // items.
        int observer = qx_ui_observe([&](const QxUiEvent& e) {
            if (e.change != QxUiChange::menu_open) return;
            HMENU m = qx_popup_menu(e.hwnd);
            for (int i = 0; i < GetMenuItemCount(m); ++i) seen.push_back(GetMenuItemID(m, i));
            default_item = qx_menu_default(m);
        });
        QxScriptedUser user;
        user.choose_popup(QXENC_CMD_OPEN);
        ASSERT_EQ(qx_tray_mouse(view, QXENC_TRAY_ID, WM_RBUTTONUP), 1);
        pump();
        pump();
        // The observer holds references to locals of this round, so it has to go before they do.
        qx_ui_unobserve(observer);
        EXPECT_EQ(seen, c.items);
        EXPECT_EQ(default_item, QXENC_CMD_OPEN);
        EXPECT_TRUE(IsWindowVisible(frame));
        // The caption's close hides it again; a left click brings it back.
        SendMessage(frame, WM_CLOSE, 0, 0);
        ASSERT_EQ(qx_tray_mouse(view, QXENC_TRAY_ID, WM_LBUTTONDOWN), 1);
        pump();
        EXPECT_TRUE(IsWindowVisible(frame));
        qxenc_view_destroy();
        qxenc_frame_destroy();
    }
}

}  // namespace

namespace {

// Timer 3: with a site's password time limit the cached passwords are
// erased each time the limit runs out (the engine told, command 9); without
// one they stay. The shortest limit is 15 minutes; a long one never wraps
// round to a short timer.
TEST_F(View, PasswordTimeLimitErasesTheCache) {
    const struct {
        const char* site_options;
        // 64 bits, since 100000 minutes are 6,000,000,000 ms and more than 32 bits can hold. Cut
        // to 32 bits that would be 1,705,032,704 ms, about 20 days; the expected limit is the
        // largest 32-bit value instead, about 49.7 days.
        int64_t limit_ms;  // 0: never erased
    } cases[] = {
        {"", 0},
        {":to_expire (true) :expire (20)", 20 * 60000},
        {":to_expire (true) :expire (5)", 15 * 60000},
        {":to_expire (true) :expire (100000)", int64_t{UINT32_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site_options);
        database("", "", std::string(": (acme ") + c.site_options + " :obj ( :type (node) : (10.1.2.3) ) )");
        HWND frame = qxenc_frame_create({QXENC_ZLAN_ACTIVE, false, true, -1});
        ASSERT_NE(qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE), 0u);
        // Without a limit there is no moment to aim at, so the test waits four hours, far longer
        // than the shortest limit, and expects the password to be there still.
        const int64_t wait = c.limit_ms ? c.limit_ms : 4 * 3600 * 1000;
        // The second round shows that the timer keeps running after it has fired once: a password
        // typed after the first erasure lasts one more full limit and is erased as well.
        for (int round = 0; round < 2; ++round) {
            set_password(frame);
            ASSERT_NE(qxenc_doc_passwords().find("acme"), nullptr);
            g_sent.clear();
            // Typing takes no time on the manual clock, so the password must survive to the last
            // millisecond before the limit and be gone on the next step of 1 ms.
            qx_ui_clock_advance(wait - 1);
            pump();
            EXPECT_NE(qxenc_doc_passwords().find("acme"), nullptr);
            qx_ui_clock_advance(1);
            pump();
            EXPECT_EQ(qxenc_doc_passwords().find("acme") == nullptr, c.limit_ms != 0);
            const bool told = std::any_of(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.command == 9; });
            EXPECT_EQ(told, c.limit_ms != 0);
            if (!c.limit_ms) break;
        }
        qxenc_view_destroy();
        qxenc_frame_destroy();
        // Every case uses a site named acme, and the case without a limit leaves its password in
        // the cache. The reset keeps that from reaching the next case.
        qxenc_doc_reset();
    }
}

}  // namespace

namespace {

std::string site(const char* name, bool disabled = false) {
    return std::string(": (") + name + (disabled ? " :disable (true)" : "") + " :obj ( :type (node) : (192.0.2.1) ) )\n";
}
std::string server(const char* site, int n, const char* address) {
    return std::string("\t\t: (") + site + ".ps" + std::to_string(n) +
           " :type (policy_server) :obj ( : (" + address + ") ) :keymanager ( :type (refobj) :refname (\"#_" + site +
           "\") ) )\n";
}
// The policy-server log-in: the selected site's server, else the server of
// the one site all enabled servers belong to, else the last one used; a
// site with several servers asks dialog 240.
TEST_F(View, PolicyLoginPicksTheServer) {
    // A row with site s alone has it selected from the start. The rows that add site t have no
    // selection, which makes the log-in fall back on the servers' common site or on the last
    // server used.
    const struct {
        const char* what;
        std::string managers, servers, options;
        // IDCANCEL is 2 and the dialog offers rows 0 and 1, so one field can hold both a row and a
        // cancel. Both count as "the dialog opens", being 0 or more.
        int choose;  // the row chosen in dialog 240 (IDCANCEL: cancelled); -1: no dialog
        int zlan;
        const char* logged_in;  // null: no log-in
        bool corrupt;           // string 61454 and the option cleared
    } cases[] = {
        {"the selected site's server", site("s"), server("s", 0, "10.0.0.1"), "", -1, QXENC_ZLAN_ACTIVE,
         "10.0.0.1", false},
        {"the one site of every server", site("s") + site("t"), server("s", 0, "10.0.0.1"), "", -1,
         QXENC_ZLAN_ACTIVE, "10.0.0.1", false},
        {"a disabled server of another site is not counted", site("s") + site("t"),
         server("s", 0, "10.0.0.1") + "\t\t: (t.ps0 :disable (true) :type (policy_server) :obj ( : (10.0.1.1) ) "
                                      ":keymanager ( :type (refobj) :refname (\"#_t\") ) )\n",
         "", -1, QXENC_ZLAN_ACTIVE, "10.0.0.1", false},
        {"servers of two sites: the last one used", site("s") + site("t"),
         server("s", 0, "10.0.0.1") + server("t", 0, "10.0.1.1"), ":last_policy_server (10.0.1.1)", -1,
         QXENC_ZLAN_ACTIVE, "10.0.1.1", false},
        {"the last one used is gone", site("s") + site("t"), server("s", 0, "10.0.0.1") + server("t", 0, "10.0.1.1"),
         ":last_policy_server (10.9.9.9)", -1, QXENC_ZLAN_ACTIVE, nullptr, true},
        {"servers of two sites and no last one", site("s") + site("t"),
         server("s", 0, "10.0.0.1") + server("t", 0, "10.0.1.1"), "", -1, QXENC_ZLAN_ACTIVE, nullptr, false},
        {"several servers: the one chosen", site("s") + site("t"),
         server("s", 0, "10.0.0.1") + server("s", 1, "10.0.0.2"), "", 1, QXENC_ZLAN_ACTIVE, "10.0.0.2", false},
        {"several servers, the choice cancelled", site("s") + site("t"),
         server("s", 0, "10.0.0.1") + server("s", 1, "10.0.0.2"), "", IDCANCEL, QXENC_ZLAN_ACTIVE, nullptr, false},
        {"a disabled site", site("s", true), server("s", 0, "10.0.0.1"), "", -1, QXENC_ZLAN_ACTIVE, nullptr,
         false},
        {"no usable desktop security", site("s"), server("s", 0, "10.0.0.1"), "", -1, QXENC_ZLAN_UNUSABLE, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        database("", c.options, c.managers, c.servers);
        HWND view = qxenc_view_create(false, true, c.zlan);
        ASSERT_NE(view, 0u);
        // Logon, the tool bar's log-in and the tray's right double click.
        for (int trigger = 0; trigger < 3; ++trigger) {
            g_sent.clear();
            QxScriptedUser user;
            if (c.corrupt) user.answer_box("Site data is corrupt. Please update Site.", IDOK);
            int offered = 0;
            if (c.choose >= 0)
                user.on_dialog(QXENC_IDD_CHOOSE_PS, [&](HWND d) {
                    // The rows are counted inside the handler, because the list is gone once the
                    // dialog closes. The check after the log-in expects both servers of the site.
                    offered = qx_item_count(GetDlgItem(d, QXENC_PS_LIST));
                    if (c.choose == IDCANCEL) {
                        QxScriptedUser::click(d, IDCANCEL);
                        return;
                    }
                    QxScriptedUser::select(d, QXENC_PS_LIST, c.choose);
                    pump();
                    QxScriptedUser::click(d, IDOK);
                });
            // The registered name yields the same message number here as in the view, which lets
            // the test post what the tray would: the icon's id first, then the mouse event.
            if (trigger == 2)
                PostMessage(view, RegisterWindowMessage("KestrevaneIconNotification"), QXENC_TRAY_ID, WM_RBUTTONDBLCLK);
            else
                PostMessage(view, WM_COMMAND, trigger == 0 ? QXENC_CMD_POLICY_LOGON : QXENC_CMD_POLICY_LOGON_BUTTON, 0);
            pump();
            EXPECT_EQ(user.pending(), 0u);
            const auto login = std::find_if(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.command == 22; });
            if (c.logged_in) {
                ASSERT_NE(login, g_sent.end());
                EXPECT_NE(login->text.find(std::string(":LMS_ip (") + c.logged_in + ")"), std::string::npos)
                    << login->text;
                // A log-in also has to leave the no_policy option off, or the policy it fetches
                // would not be in force.
                EXPECT_EQ(qxuserc_db_get_no_policy(), 0);
            } else {
                EXPECT_EQ(login, g_sent.end());
            }
            if (c.choose >= 0) {
                EXPECT_EQ(offered, 2);
            }
            if (c.corrupt) {
                EXPECT_EQ(qxuserc_db_get_last_policy_server(), 0u);
                break;  // the option is gone: the next try finds no last server
            }
        }
        qxenc_view_destroy();
    }
}

}  // namespace

namespace {

// A click on an item selects its site; the right button over a site shows
// menu 158, its last item after the site's state; over no item, nothing.
TEST_F(View, SitePopupFollowsTheSiteUnderThePointer) {
    database("", "",
             ": (alpha :obj ( :type (node) : (192.0.2.1) ) ) : (beta :disable (true) :obj ( :type (node) : (192.0.2.2) ) )");
    HWND view = qxenc_view_create(false, true, QXENC_ZLAN_ACTIVE);
    ASSERT_NE(view, 0u);
    HWND list = qx_window_children(view).at(0);
    // The row without a click must come first: with two sites none is selected at the start, but
    // once an item has been clicked a selection stays for the rest of the test.
    const struct {
        int item;  // clicked first, -1 none
        const char* toggle;
    } cases[] = {{-1, nullptr}, {0, "Dis&able"}, {1, "En&able"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        if (c.item >= 0) {
            ASSERT_EQ(qx_input_select(list, c.item), 1);
        }
        pump();
        EXPECT_EQ(qxenc_view_state().selected, c.item);
        std::vector<UINT> items;
        std::string toggle;
        // Collects the items and the text of item 32819 when the menu opens. In the case with no
        // site selected it must not be called for a menu at all, and the empty list shows that.
        int observer = qx_ui_observe([&](const QxUiEvent& e) {
            if (e.change != QxUiChange::menu_open) return;
            HMENU m = qx_popup_menu(e.hwnd);
            for (int i = 0; i < GetMenuItemCount(m); ++i) items.push_back(GetMenuItemID(m, i));
            // Looked up by command number and not by position, so the text is found wherever the
            // item stands. The ampersand marks the access key and belongs to the text.
            toggle = qx_menu_text(m, 32819, MF_BYCOMMAND);
        });
        QxScriptedUser user;
        if (c.toggle) user.choose_popup(0);
        ASSERT_EQ(qx_input_mouse(view, WM_RBUTTONDOWN, 4, 4), 1);
        pump();
        qx_ui_unobserve(observer);
        if (!c.toggle) {
            EXPECT_TRUE(items.empty());
            continue;
        }
        EXPECT_EQ(items, (std::vector<UINT>{32782, 32778, 32781, 0, QXENC_ID_SET_PASSWORD, 32819}));
        EXPECT_EQ(toggle, c.toggle);
        EXPECT_EQ(qxenc_view_state().selected, c.item);
    }
    qxenc_view_destroy();
}

}  // namespace
