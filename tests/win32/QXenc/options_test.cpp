// The document's site operations and policy commands, and the small dialogs
// of the Tools menu and the desktop-security notices, played by the
// scripted user.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_options.h"
#include "win32/QXenc/qxenc_report.h"

using namespace qxenc_test;

namespace {

// One call of the exec hook: the command number and its set printed as text, which is empty when
// the command came without a set or the set gave no text.
struct Sent {
    int command;
    std::string text;
};
// Filled by record() and read by the tests. SetUp clears it once per test, so a test that loops
// over cases has to clear it again before each one, or the earlier commands would be compared too.
std::vector<Sent> g_sent;

// Stands where the engine would take commands, so nothing is carried out and the caller gets 0.
// The set belongs to this function once passed in: its text is copied into g_sent first and the
// set is freed after that, since a later look at the set would read freed memory.
int record(int command, QxSet* set) {
    const char* t = set ? qxset_sprint(nullptr, 0, set) : nullptr;
    g_sent.push_back({command, t ? t : ""});
    if (set) qxset_free(set);
    return 0;
}

// Keeps the numbers in sending order, so that a comparison with a list checks order and count
// together: {9, 8} differs from {8, 9} and from {9}.
std::vector<int> commands() {
    std::vector<int> out;
    for (const Sent& s : g_sent) out.push_back(s.command);
    return out;
}

// Handles the messages already queued, and those they queue in turn, then returns without waiting.
// The dialog handlers call it between two user actions so that the first has taken effect before
// the next step relies on it.
void pump() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

// Text of one entry for the :managers list that database() writes. The address sits in the unnamed
// member of :obj; extra follows :obj, so it adds members to the site itself and not to the object.
std::string site(const char* name, const char* address, const char* extra = "") {
    return std::string("\t\t: (") + name + "\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t\t: (" + address +
           ")\n\t\t\t)\n" + extra + "\t\t)\n";
}

// Text of one entry for :policy_servers. For acme and ps1 the entry is named acme.ps1 and its
// :keymanager refers to "#_acme", which ties it to the site of that name; the choice dialog lists
// it as ps1 alone.
std::string policy_server(const char* site_name, const char* server, const char* address) {
    return std::string("\t\t: (") + site_name + "." + server + " :type (policy_server) :obj ( : (" + address +
           ") ) :keymanager ( :type (refobj) :refname (\"#_" + site_name + "\") ) )\n";
}

// Runs the document without an engine: commands end in record(), and the session check and the
// topology loader are replaced by functions that answer 0.
class Document : public TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        // Boxes have to appear here, because the scripted user answers them and the tests check
        // that the answer was used up.
        qxenc_set_boxes_suppressed(false);
        g_sent.clear();
        qxenc_doc_set_exec(record);
        qxenc_doc_set_mode(QXENC_MODE_RUNNING);
        QxencDocHooks hooks;
        hooks.session_check = [] { return 0; };
        qxenc_doc_set_hooks(hooks);
        // The engine's reload of the kernel tables after a site changed.
        qxuserc_set_topology_loader([] { return 0; });
    }
    // The hooks are process-wide and would otherwise stay in force for the tests that follow. They
    // are taken out before the base class closes the database and removes the folder.
    void TearDown() override {
        qxuserc_set_topology_loader(nullptr);
        qxenc_doc_set_hooks({});
        qxenc_doc_set_exec(nullptr);
        qxenc_doc_reset();
        TempInstall::TearDown();
    }
};

// Every case starts from a database whose only site is acme, so index 0 is acme and index 3 is
// past the end. A confirmed delete sends 9 and then 8, while disabling sends 8 alone and asks
// nothing.
TEST_F(Document, SiteOperations) {
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* answer;  // the user's answer to the question, null: none asked
        int result;
        std::vector<int> sent;
        bool present, disabled;  // acme afterwards
    } cases[] = {
        {"delete, yes", [] { return qxenc_doc_delete_site(0); }, "yes", 1, {9, 8}, false, false},
        {"delete, no", [] { return qxenc_doc_delete_site(0); }, "no", 0, {}, true, false},
        {"delete, no site there", [] { return qxenc_doc_delete_site(3); }, nullptr, 0, {}, true, false},
        {"disable", [] { return qxenc_doc_disable_site(0); }, nullptr, 1, {8}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, since the one before may have deleted or disabled acme.
        database("", "", site("acme", "192.0.2.10"));
        g_sent.clear();
        qx_ui_box_log_clear();
        QxScriptedUser user;
        if (c.answer) user.answer_box("Are you sure you want to delete acme?", c.answer[0] == 'y' ? IDYES : IDNO);
        EXPECT_EQ(c.run(), c.result);
        // Zero shows that the expected question really came up; an answer nobody asked for would
        // still be pending.
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(commands(), c.sent);
        // Looked up again by name after the command, because the site may be gone. A handle that
        // finds nothing is expected to report disabled() as false, as the first case has it.
        QxencSiteHandle acme = QxencSiteHandle::named("acme");
        EXPECT_EQ(acme.found(), c.present);
        EXPECT_EQ(acme.disabled(), c.disabled);
    }
    // A disabled site is enabled again by the same command.
    ASSERT_TRUE(QxencSiteHandle::named("acme").disabled());
    // Continues from the table's last case, which left acme disabled, so "disable" has to stay
    // last. Only the list of commands is cleared; rewriting the database would enable the site
    // again.
    g_sent.clear();
    EXPECT_EQ(qxenc_doc_disable_site(0), 1);
    EXPECT_FALSE(QxencSiteHandle::named("acme").disabled());
    EXPECT_EQ(commands(), std::vector<int>{8});
}

TEST_F(Document, PolicyLevels) {
    database("", "", site("acme", "192.0.2.10"));
    // Both ends of the range 0 to 4 and the first value outside each: -1 and 5 must send nothing.
    for (int level : {-1, 0, 3, 4, 5}) {
        SCOPED_TRACE(level);
        g_sent.clear();
        qxenc_doc_set_policy(level);
        if (level < 0 || level > 4) {
            EXPECT_TRUE(g_sent.empty());
            continue;
        }
        // An assertion that ends the test, because the next line reads g_sent[0], which does not
        // exist if nothing was sent.
        ASSERT_EQ(commands(), std::vector<int>{20});
        EXPECT_NE(g_sent[0].text.find(":policy (" + std::to_string(level) + ")"), std::string::npos);
    }
}

// The Logon command: the selected site's one server at once, the user's
// choice among two, nothing without a server.
TEST_F(Document, PolicyServerLogon) {
    struct Case {
        const char* what;
        std::string servers;
        int choose;  // the row chosen in dialog 240; -1: no dialog
        const char* address;  // logged in to; null: none
    } cases[] = {
        {"one server", policy_server("acme", "ps1", "10.0.0.7"), -1, "10.0.0.7"},
        {"two servers", policy_server("acme", "ps1", "10.0.0.7") + policy_server("acme", "ps2", "10.0.0.8"), 1,
         "10.0.0.8"},
        {"no server", "", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The database starts with no_policy set, so the final check for 0 can pass only if the
        // log-in cleared it.
        database("", "\t\t:no_policy (true)\n", site("acme", "192.0.2.10"), c.servers);
        g_sent.clear();
        QxScriptedUser user;
        std::vector<std::string> listed;
        // The handler is registered only where the dialog is due, as one left unused would fail
        // the pending() check below.
        if (c.choose >= 0)
            user.on_dialog(QXENC_IDD_CHOOSE_PS, [&](HWND d) {
                HWND list = GetDlgItem(d, QXENC_PS_LIST);
                for (int i = 0; i < qx_item_count(list); ++i) listed.push_back(qx_item_text(list, i));
                EXPECT_EQ(qx_item_sel(list), 0);
                QxScriptedUser::select(d, QXENC_PS_LIST, c.choose);
                pump();
                QxScriptedUser::click(d, IDOK);
            });
        // The command returns 1 without a server as well, so only the list of sent commands tells
        // whether a log-in took place.
        EXPECT_EQ(qxenc_doc_command(0, QXENC_CMD_POLICY_LOGON, 0), 1);
        EXPECT_EQ(user.pending(), 0u);
        if (c.choose >= 0) {
            EXPECT_EQ(listed, (std::vector<std::string>{"ps1", "ps2"}));
        }
        if (!c.address) {
            EXPECT_TRUE(g_sent.empty());
            continue;
        }
        ASSERT_EQ(commands(), std::vector<int>{22});
        EXPECT_NE(g_sent[0].text.find("LMS GW"), std::string::npos);
        EXPECT_NE(g_sent[0].text.find(std::string(":LMS_ip (") + c.address + ")"), std::string::npos) << g_sent[0].text;
        EXPECT_EQ(qxuserc_db_get_no_policy(), 0);
    }
}

class Dialogs : public TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        qxenc_set_boxes_suppressed(false);
        qx_ui_box_log_clear();
    }
    static std::vector<std::string> items(HWND list) {
        std::vector<std::string> out;
        for (int i = 0; i < qx_item_count(list); ++i) out.push_back(qx_item_text(list, i));
        return out;
    }
};

// Covers three rules together: a MaxKeyLen of 40 removes qxz from the schemes, a limited time
// needs at least 13 minutes, and a refused OK stores nothing.
TEST_F(Dialogs, OptionsOfferedAndChecked) {
    struct Case {
        const char* what;
        int max_key_len;  // -1: no value
        bool limited;
        const char* minutes;
        std::vector<std::string> schemes;
        intptr_t result;  // after OK (and Cancel when OK is refused)
        bool refused;
    } cases[] = {
        {"MaxKeyLen 40 offers only ike", 40, false, "15", {"ike"}, IDOK, false},
        {"MaxKeyLen 48 offers both", 48, false, "15", {"qxz", "ike"}, IDOK, false},
        {"no MaxKeyLen offers both", -1, false, "15", {"qxz", "ike"}, IDOK, false},
        {"12 minutes with limited time", -1, true, "12", {"qxz", "ike"}, IDCANCEL, true},
        {"12 minutes with unlimited time", -1, false, "12", {"qxz", "ike"}, IDOK, false},
        {"13 minutes with limited time", -1, true, "13", {"qxz", "ike"}, IDOK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from qxz while the user picks ike, so the stored scheme shows whether OK saved:
        // it becomes isakmp when accepted and stays qxz when refused.
        database("", "\t\t:config_password_settings (true)\n\t\t:default_key_scheme (qxz)\n");
        HKEY k = nullptr;
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                       nullptr);
        // The registry outlives the database written for each case, so the value of the case
        // before has to be removed. With -1 it then stays missing.
        RegDeleteValue(k, "MaxKeyLen");
        RegCloseKey(k);
        if (c.max_key_len >= 0) set_dword("SOFTWARE\\Marvisk\\Kestrevane", "MaxKeyLen", static_cast<DWORD>(c.max_key_len));
        qx_ui_box_log_clear();
        QxScriptedUser user;
        std::vector<std::string> offered;
        user.on_dialog(QXENC_IDD_OPTIONS, [&](HWND d) {
            offered = items(GetDlgItem(d, QXENC_OPT_SCHEME));
            QxScriptedUser::click(d, c.limited ? QXENC_OPT_LIMITED : QXENC_OPT_UNLIMITED);
            pump();
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(d, QXENC_OPT_MINUTES)) != 0, c.limited);
            // Sets the text directly, also when the unlimited choice has disabled the field. That
            // is how 12 minutes can stand there and still be accepted.
            SetDlgItemText(d, QXENC_OPT_MINUTES, c.minutes);
            // "ike" is the last entry in either list.
            QxScriptedUser::select(d, QXENC_OPT_SCHEME, qx_item_count(GetDlgItem(d, QXENC_OPT_SCHEME)) - 1);
            pump();
            QxScriptedUser::click(d, IDOK);
            // Clicked in every case. After a refused OK the dialog is still open and needs it to
            // close, giving IDCANCEL; after an accepted OK the result is expected to remain IDOK.
            QxScriptedUser::click(d, IDCANCEL);
        });
        if (c.refused) user.answer_box("Time Interval should be at least 13.", IDOK);
        bool refresh = false;
        EXPECT_EQ(qxenc_options_dialog(0, &refresh), c.result);
        EXPECT_EQ(offered, c.schemes);
        EXPECT_EQ(user.pending(), 0u);
        if (c.refused) {
            EXPECT_EQ(qxuserc_db_get_default_key_scheme(), "qxz");
            EXPECT_EQ(qxuserc_db_get_to_expire_option(), 0);
            continue;
        }
        // The list shows "ike", but the option is stored under the name "isakmp".
        EXPECT_EQ(qxuserc_db_get_default_key_scheme(), "isakmp");
        EXPECT_EQ(qxuserc_db_get_to_expire_option() != 0, c.limited);
        EXPECT_EQ(refresh, c.limited);
        if (c.limited) {
            EXPECT_EQ(qxuserc_db_get_expire(), std::atoi(c.minutes));
        }
    }
}

// Each case clicks the button that is not selected at the start, so the written name always comes
// from the click. A stored "ike" is not recognised: the dialog does not start on the IKE button,
// and choosing it writes "isakmp".
TEST_F(Dialogs, DefaultKeySchemeNames) {
    struct Case {
        const char* stored;
        bool starts_on_ike;
        int click;
        const char* written;
    } cases[] = {
        {"isakmp", true, QXENC_SCHEME_QXZ, "qxz"},
        {"qxz", false, QXENC_SCHEME_IKE, "isakmp"},
        {"ike", false, QXENC_SCHEME_IKE, "isakmp"},  // not a scheme name of the option
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        database("", std::string("\t\t:default_key_scheme (") + c.stored + ")\n");
        QxScriptedUser user;
        bool on_ike = false;
        user.on_dialog(QXENC_IDD_KEY_SCHEME, [&](HWND d) {
            on_ike = IsDlgButtonChecked(d, QXENC_SCHEME_IKE) != 0;
            QxScriptedUser::click(d, c.click);
            pump();
            QxScriptedUser::click(d, IDOK);
        });
        EXPECT_EQ(qxenc_key_scheme_dialog(0), IDOK);
        EXPECT_EQ(on_ike, c.starts_on_ike);
        EXPECT_EQ(qxuserc_db_get_default_key_scheme(), c.written);
    }
}

// The timeout is stored in hours and shown as days and hours, with a zero part left empty: 30 is
// shown as 1 and 6, 48 as 2 and nothing. Typing 2 and 5 writes 2 * 24 + 5 = 53, and two empty
// fields write 0.
TEST_F(Dialogs, TopologiesInDaysAndHours) {
    struct Case {
        const char* stored;  // topology_timeout
        const char* shown_days;
        const char* shown_hours;
        const char* days;  // typed
        const char* hours;
        int written;
    } cases[] = {
        {"48", "2", "", "2", "5", 53},
        {"0", "", "", "", "7", 7},
        {"30", "1", "6", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        database("", std::string("\t\t:topology_timeout (") + c.stored + ")\n\t\t:topology_update (true)\n");
        QxScriptedUser user;
        std::string days, hours;
        user.on_dialog(QXENC_IDD_TOPOLOGIES, [&](HWND d) {
            // Read before the typing below replaces what the dialog first showed.
            days = qx_dlg_item_text(d, QXENC_TOPO_DAYS);
            hours = qx_dlg_item_text(d, QXENC_TOPO_HOURS);
            QxScriptedUser::type(d, QXENC_TOPO_DAYS, c.days);
            QxScriptedUser::type(d, QXENC_TOPO_HOURS, c.hours);
            pump();
            QxScriptedUser::click(d, IDOK);
        });
        // Start values that no case expects back, so a dialog that left its outputs untouched
        // would fail.
        int kept = -1;
        bool on = false;
        EXPECT_EQ(qxenc_topologies_dialog(0, &kept, &on), IDOK);
        EXPECT_EQ(days, c.shown_days);
        EXPECT_EQ(hours, c.shown_hours);
        EXPECT_EQ(kept, c.written);
        EXPECT_TRUE(on);
        EXPECT_EQ(qxuserc_db_get_topology_timeout(), c.written);
        // Saved, not only kept in memory.
        EXPECT_NE(read_text(dir_ + "/qx/database/userc.C").find(":topology_timeout (" + std::to_string(c.written) + ")"),
                  std::string::npos);
    }
}

// A notice answered with its box is not shown again until its value is
// gone.
TEST_F(Dialogs, NoticesShownUntilDeclined) {
    database("", "");
    const char* key = "SOFTWARE\\Marvisk\\ZLan\\Usability";
    // Reads the notice's registry value. A missing key and a missing value both give -1, which
    // keeps them apart from a stored 0, meaning declined.
    auto value = [&]() -> long {
        HKEY k = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
        DWORD v = 0, type = 0, size = sizeof v;
        LONG r = RegQueryValueEx(k, "ec", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return r == ERROR_SUCCESS ? static_cast<long>(v) : -1;
    };
    struct Step {
        const char* what;
        bool check_box;
        intptr_t result;  // 0: not shown
        long after;
    } steps[] = {
        {"missing value: shown, marked to show", false, IDOK, 1},
        {"shown again, declined with the box", true, IDOK, 0},
        {"declined: never shown", false, 0, 0},
    };
    // The steps share one registry and depend on their order: the missing value becomes 1, the
    // ticked box turns it into 0, and the last step finds that 0.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        QxScriptedUser user;
        // Registered for the last step too, where the notice must not appear. The handler then
        // goes unused, so pending() is not checked here and the result 0 tells instead.
        user.on_dialog(QXENC_IDD_POLICY_NOTICE, [&](HWND d) {
            if (s.check_box) QxScriptedUser::click(d, QXENC_NOTICE_DONT_SHOW);
            pump();
            QxScriptedUser::click(d, IDOK);
        });
        EXPECT_EQ(qxenc_policy_notice(0), s.result);
        EXPECT_EQ(value(), s.after);
    }
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // Removes the 0 left by the steps, after which the notice has to appear again and mark itself
    // with 1.
    RegDeleteValue(k, "ec");
    RegCloseKey(k);
    QxScriptedUser user;
    user.on_dialog(QXENC_IDD_POLICY_NOTICE, [](HWND d) { QxScriptedUser::click(d, IDOK); });
    EXPECT_EQ(qxenc_policy_notice(0), IDOK);
    EXPECT_EQ(value(), 1);
}

// The download-policy question after a site was added: no server, no
// question; with one the log-in follows OK.
TEST_F(Document, DownloadPolicyQuestion) {
    struct Case {
        const char* what;
        std::string servers;
        int answer;  // the user's button; 0: not asked
        std::vector<int> sent;
    } cases[] = {
        {"a site without policy servers", "", 0, {}},
        {"one server, yes", policy_server("acme", "ps1", "10.0.0.7"), IDOK, {22}},
        {"one server, no", policy_server("acme", "ps1", "10.0.0.7"), IDCANCEL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database("", "", site("acme", "192.0.2.10"), c.servers);
        g_sent.clear();
        QxScriptedUser user;
        // The handler is registered in every case, so this flag and not pending() tells whether
        // the question came up.
        bool asked = false;
        user.on_dialog(QXENC_IDD_DOWNLOAD_POLICY, [&](HWND d) {
            asked = true;
            QxScriptedUser::click(d, c.answer);
        });
        qxenc_download_policy("acme");
        EXPECT_EQ(asked, c.answer != 0);
        // Command 22 is the same log-in that the Logon command sends; it must be absent after
        // Cancel and when the site has no server.
        EXPECT_EQ(commands(), c.sent);
    }
}

}  // namespace
