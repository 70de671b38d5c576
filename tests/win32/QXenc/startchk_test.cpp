// The start-up checks, the topology due rules and their update request,
// the build comparison and the upgrade dialog with its browser hand-over.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "tests/win32/QXenc/site_engine.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_startchk.h"
#include "win32/QXenc/qxenc_swver.h"

using namespace qxenc_test;

namespace {

constexpr int64_t kNow = 1700000000;

void pump() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

std::string site(const std::string& name, const std::string& address, const std::string& extra = "") {
    return "\t\t: (" + name + "\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t\t: (" + address + ")\n\t\t\t)\n" + extra +
           "\t\t)\n";
}
std::string attr(const char* name, const std::string& value) {
    return std::string("\t\t\t:") + name + " (" + value + ")\n";
}

TEST(BuildComparison, NumbersAsNumbersOtherTextsByCharacter) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1000", "999", 1},  // four digits beat three
        {"999", "1000", -1},
        {"0999", "999", 0},
        {"1200", "1200", 0},
        {"12a", "12", 1},       // a text that extends another is newer
        {"9b", "4000b", 1},     // texts with letters: the first difference decides
        {"4.2", "4.10", 1},
        {"", "1", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qxenc_compare_builds(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(qxenc_compare_builds(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

TEST(UpgradeLocation, OnlyHttpAndHttps) {
    struct Case {
        std::string location;
        bool ok;
    } cases[] = {
        {"http://upgrade.example/kv.exe", true},
        {"HTTPS://upgrade.example/kv?build=1000", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://upgrade.example/kv", false},
        {"/usr/bin/xterm -e sh", false},
        {"http://upgrade.example/a b", false},
        {"http://x\";touch /tmp/p;\"", false},
        {"https://up.example/" + std::string(300, 'a'), false},
        {"http://up.example/\x01", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qxenc_upgrade_location_ok(c.location), c.ok) << c.location;
}

std::vector<std::vector<std::string>> g_opened;
int record_open(const std::vector<std::string>& argv) {
    g_opened.push_back(argv);
    return 0;
}

class Upgrade : public TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        qxenc_set_boxes_suppressed(false);
        g_opened.clear();
        qxenc_set_shell_open(record_open);
        qxenc_reset_software_check();
        view_ = CreateWindowEx("view", "view", 0, [](HWND, UINT, WPARAM, LPARAM, void*) -> LRESULT { return 0; },
                               nullptr);
        qxenc_set_view(view_);
    }
    void TearDown() override {
        qxenc_set_view(0);
        DestroyWindow(view_);
        qxenc_set_shell_open(nullptr);
        TempInstall::TearDown();
    }
    static bool shown(HWND d, int id) { return IsWindowVisible(GetDlgItem(d, id)) != 0; }
    HWND view_ = 0;
};

TEST_F(Upgrade, DialogInBothLayouts) {
    struct Case {
        const char* location;
        bool go;  // the user presses Go to URL now (else OK)
    } cases[] = {{"https://upgrade.example/kv.exe", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        g_opened.clear();
        QxScriptedUser user;
        std::vector<bool> layout;
        std::string message;
        user.on_dialog(QXENC_IDD_SW_VERSION, [&](HWND d) {
            message = qx_dlg_item_text(d, QXENC_SW_MESSAGE);
            for (int id : {QXENC_SW_LOCATION, QXENC_SW_NOTE, IDOK, IDCANCEL, QXENC_SW_GO, QXENC_SW_HELP})
                layout.push_back(shown(d, id));
            QxScriptedUser::click(d, c.go ? QXENC_SW_GO : IDOK);
        });
        EXPECT_EQ(qxenc_sw_version_dialog(0, "1000", c.location), IDOK);
        EXPECT_EQ(message, "Please upgrade Kestrevane to build number: 1000.");
        if (c.go) {
            EXPECT_EQ(layout, (std::vector<bool>{true, false, false, true, true, true}));
            ASSERT_EQ(g_opened.size(), 1u);
            EXPECT_EQ(g_opened[0], (std::vector<std::string>{"xdg-open", c.location}));
        } else {
            EXPECT_EQ(layout, (std::vector<bool>{false, true, true, false, false, true}));
            EXPECT_TRUE(g_opened.empty());
            EXPECT_NE(log().find("URL path too long or empty"), std::string::npos);
        }
    }
}

// The check over the sites: the newest build of an enabled site, offered
// once per run; damaged builds and locations are refused with a log line.
TEST_F(Upgrade, CheckOffersTheNewestBuildOnce) {
    struct Case {
        const char* what;
        std::string managers;
        const char* build;     // offered; null: no dialog
        const char* location;  // in the dialog
    } cases[] = {
        {"a newer build with its location",
         site("a", "192.0.2.1", attr("build_number", "1000") + attr("sw_url_path", "\"https://up.example/kv\"")),
         "1000", "https://up.example/kv"},
        {"the newest of two", site("a", "192.0.2.1", attr("build_number", "900")) +
                                  site("b", "192.0.2.2", attr("build_number", "1000")), "1000", ""},
        {"a disabled site's newer build is ignored",
         site("a", "192.0.2.1", attr("build_number", "1000") + attr("disable", "true")), nullptr, nullptr},
        {"a build with letters", site("a", "192.0.2.1", attr("build_number", "10x0")), nullptr, nullptr},
        {"a location that is no web address",
         site("a", "192.0.2.1", attr("build_number", "1000") + attr("sw_url_path", "\"file:///bin/sh\"")), "1000",
         ""},
        {"a location of 300 characters",
         site("a", "192.0.2.1",
              attr("build_number", "1000") + attr("sw_url_path", "\"https://up.example/" + std::string(300, 'a') + "\"")),
         "1000", ""},
        {"the same build as this one", site("a", "192.0.2.1", attr("build_number", qxenc_build_number())), nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database("", "", c.managers);
        qxenc_reset_software_check();
        QxScriptedUser user;
        std::string message, location;
        int dialogs = 0;
        user.on_dialog(QXENC_IDD_SW_VERSION, [&](HWND d) {
            ++dialogs;
            message = qx_dlg_item_text(d, QXENC_SW_MESSAGE);
            location = qx_dlg_item_text(d, QXENC_SW_LOCATION);
            QxScriptedUser::click(d, shown(d, IDOK) ? IDOK : IDCANCEL);
        });
        EXPECT_EQ(qxenc_check_software_version(0), c.build ? 1 : 0);
        EXPECT_EQ(dialogs, c.build ? 1 : 0);
        if (c.build) {
            EXPECT_NE(message.find(c.build), std::string::npos) << message;
            EXPECT_EQ(location, c.location);
            // Shown once: later checks of this run return at once.
            EXPECT_EQ(qxenc_check_software_version(0), 0);
        }
        EXPECT_EQ(user.pending(), c.build ? 0u : 1u);
    }
}

class StartChecks : public TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        qxenc_set_boxes_suppressed(false);
        site_engine::g_sent.clear();
        site_engine::g_replies.clear();
        qxenc_doc_set_exec(site_engine::engine);
        qxuserc_set_topology_loader([] { return 0; });
        qx_ui_box_log_clear();
        killed_ = 0;
        notices_ = 0;
        frame_ = CreateWindowEx("frame", "frame", 0,
                                [](HWND, UINT msg, WPARAM, LPARAM, void*) -> LRESULT {
                                    if (msg == QXENC_WM_POLICY_NOTICE) ++notices_;
                                    return 0;
                                },
                                nullptr);
    }
    void TearDown() override {
        DestroyWindow(frame_);
        qxuserc_set_topology_loader(nullptr);
        qxenc_doc_set_exec(nullptr);
        qxenc_doc_reset();
        TempInstall::TearDown();
    }
    QxencStartChecks checks(int zlan, int routing, bool restart = false) {
        QxencStartChecks c;
        c.zlan = zlan;
        c.restart = restart;
        c.frame = frame_;
        c.ip_routing = routing ? [] { return 1; } : [] { return 0; };
        c.kill = [] { ++killed_; };
        c.now = [] { return kNow; };
        return c;
    }
    static std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const QxBoxRecord& b : qx_ui_box_log()) out.push_back(b.text);
        return out;
    }
    static inline int killed_ = 0;
    static inline int notices_ = 0;
    HWND frame_ = 0;
};

TEST_F(StartChecks, StepsInOrder) {
    const std::string gateway =
        "\t\t: (acme.gw1 :obj ( : (10.0.0.9) ) :keymanager ( :type (refobj) :refname (\"#_acme\") ) )\n";
    struct Case {
        const char* what;
        std::string options;
        int zlan, routing;
        bool restart;
        std::vector<std::string> boxes;
        std::vector<int> sent;
        int policy_after, notices;
    } cases[] = {
        {"the default policy server", "\t\t:default_ps (10.0.0.9)\n", 0, 0, false, {}, {22}, 0, 0},
        {"the default policy server without desktop security", "\t\t:default_ps (10.0.0.9)\n", 2, 0, false, {}, {},
         0, 0},
        {"IP forwarding without a policy", "", 0, 1, false,
         {"IP forwarding is enabled on this computer.\nDesktop security stays inactive until IP forwarding is "
          "disabled."},
         {}, 0, 0},
        {"IP forwarding with a policy", "\t\t:policy (2)\n", 1, 1, false,
         {"IP forwarding is enabled on this computer.\nDesktop security stays inactive until IP forwarding is "
          "disabled.\nThe security policy on your computer has been disabled."},
         {}, 0, 0},
        {"IP forwarding under -r", "\t\t:policy (2)\n", 1, 1, true, {}, {}, 2, 0},
        {"a policy in force", "\t\t:policy (2)\n", 0, 0, false, {}, {}, 2, 1},
        {"a policy without desktop security", "\t\t:policy (2)\n", 2, 1, false, {}, {}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database(gateway, c.options, site("acme", "192.0.2.10"));
        site_engine::g_sent.clear();
        qx_ui_box_log_clear();
        notices_ = 0;
        QxScriptedUser user;
        for (size_t i = 0; i < c.boxes.size(); ++i) user.answer_box("", IDOK);
        qxenc_startup_checks(checks(c.zlan, c.routing, c.restart));
        pump();
        EXPECT_EQ(boxes(), c.boxes);
        EXPECT_EQ(site_engine::commands(), c.sent);
        if (!c.sent.empty()) {
            EXPECT_NE(site_engine::g_sent[0].text.find(":LMS_ip (10.0.0.9)"), std::string::npos);
        }
        EXPECT_EQ(qxuserc_db_get_policy(), c.policy_after);
        EXPECT_EQ(notices_, c.notices);
        EXPECT_EQ(killed_, 0);
    }
}

TEST_F(StartChecks, DamagedDatabase) {
    struct Case {
        int answer;
        int killed;
        bool dirty_after;
    } cases[] = {{IDNO, 1, true}, {IDYES, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        if (qxuserc_db_is_open()) qxuserc_db_close();
        std::ofstream(dir_ + "/qx/database/userc.C", std::ios::trunc) << "(database :gws (";
        ASSERT_EQ(qxuserc_db_open(), 0);
        ASSERT_TRUE(qxuserc_db_is_dirty());
        killed_ = 0;
        QxScriptedUser user;
        user.answer_box("The site database seems to be damaged.", c.answer);
        qxenc_startup_checks(checks(2, 0));
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(killed_, c.killed);
        EXPECT_EQ(qxuserc_db_is_dirty() != 0, c.dirty_after);
    }
}

TEST_F(StartChecks, TopologyDueRules) {
    const int64_t ago1800 = kNow - 1800, ago1700 = kNow - 1700;
    struct Case {
        const char* what;
        std::string site_attrs;
        std::string options;
        bool restart;
        bool due;
    } cases[] = {
        {"frequency 9: always due", attr("update_frequency", "9") + attr("date", std::to_string(kNow)), "", false,
         true},
        {"3600 with the last update 1800 s ago", attr("update_frequency", "3600") + attr("date", std::to_string(ago1800)),
         "", false, true},
        {"3600 with the last update 1700 s ago", attr("update_frequency", "3600") + attr("date", std::to_string(ago1700)),
         "", false, false},
        {"no frequency", attr("date", std::to_string(ago1800)), "", false, false},
        {"a partial topology", attr("partial_topo", "true"), "\t\t:silent_topo_update (true)\n", false, true},
        {"silent updates", attr("update_frequency", "9"), "\t\t:silent_topo_update (true)\n", false, false},
        {"the site asks for it at start", attr("update_topo_at_start", "true"), "", false, true},
        {"the database asks for it at start", "", "\t\t:update_topo_at_start (true)\n", false, true},
        {"-r", attr("partial_topo", "true"), "", true, false},
        {"a disabled site", attr("partial_topo", "true") + attr("disable", "true"), "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database("", c.options, site("acme", "192.0.2.10", c.site_attrs));
        QxencSiteHandle acme = QxencSiteHandle::named("acme");
        ASSERT_TRUE(acme.found());
        EXPECT_EQ(qxenc_topology_due(acme.manager(), kNow, c.restart), c.due);
    }
}

TEST_F(StartChecks, AtMostAHundredDueSites) {
    std::string managers;
    for (int i = 0; i < 105; ++i)
        managers += site("s" + std::to_string(i), "192.0.3." + std::to_string(i + 1), attr("partial_topo", "true"));
    database("", "", managers);
    std::vector<std::string> names;
    EXPECT_EQ(CheckTopoExpiration(&names, kNow, false), 100);
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names.front(), "s0");
    EXPECT_EQ(names.back(), "s99");
}

// Dialog 242 lists the due sites; Update Now runs the site dialog unseen
// on each and stores what it fetched; Cancel leaves them.
TEST_F(StartChecks, UpdateRequestUpdatesEachSite) {
    using site_engine::Reply;
    struct Case {
        int button;
        std::vector<int> sent;
        int updated;
    } cases[] = {{IDCANCEL, {}, 0}, {IDOK, {2, 2}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        database("", "",
                 site("a", "192.0.2.1", attr("partial_topo", "true")) + site("b", "192.0.2.2", attr("partial_topo", "true")) +
                     site("c", "192.0.2.3"));
        site_engine::g_sent.clear();
        site_engine::g_replies = {Reply{Reply::kSite, 1}, Reply{Reply::kSite, 1}};
        QxScriptedUser user;
        std::vector<std::string> listed;
        std::string label;
        user.on_dialog(QXENC_IDD_TOPOLOGY_UPDATE, [&](HWND d) {
            HWND list = GetDlgItem(d, QXENC_TOPOUPD_LIST);
            for (int i = 0; i < qx_item_count(list); ++i) listed.push_back(qx_item_text(list, i));
            label = qx_dlg_item_text(d, QXENC_TOPOUPD_LABEL);
            QxScriptedUser::click(d, c.button);
        });
        EXPECT_EQ(CheckTopology(0, kNow, false), c.updated);
        EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
        EXPECT_NE(label.find("is about to update the following site(s):"), std::string::npos) << label;
        EXPECT_EQ(site_engine::commands(), c.sent);
        for (const char* name : {"a", "b"}) {
            QxencSiteHandle s = QxencSiteHandle::named(name);
            EXPECT_EQ(qxobj_get_bool(s.manager(), "partial_topo") != 0, c.updated == 0) << name;
            EXPECT_EQ(s.key_id() == "a1b2c3d4", c.updated != 0) << name;
        }
    }
}

}  // namespace
