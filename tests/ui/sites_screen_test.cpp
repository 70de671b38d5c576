// The site dialog and the small dialogs around it as the renderer draws
// them: 140 when creating and updating and after a fetch with each warning,
// the Tools dialogs 162, 180 and 212, the notices 236 and 238, the policy
// server choice 240, the update request 242 and the upgrade dialog 244 in
// both layouts; and an automatic update of a verified site that never
// reaches the display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lib/qxobj/qxobj.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/qt/renderer.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "tests/ui/screen_env.h"
#include "tests/win32/QXenc/site_engine.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_options.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_sitedlg.h"
#include "win32/QXenc/qxenc_startchk.h"
#include "win32/QXenc/qxenc_swver.h"

namespace {

using site_engine::Reply;

class SitesScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (!screen::ready()) GTEST_SKIP() << screen::why_not();
        // A pointer left over a button by an earlier test would light it up.
        ASSERT_EQ(std::system("xdotool mousemove --sync 0 0 >/dev/null 2>&1"), 0);
        char tmpl[] = "/tmp/qxsites-screen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/qx/database");
        std::filesystem::create_directories(dir_ + "/reg");
        setenv("QXDIR", (dir_ + "/qx").c_str(), 1);
        qx_registry_set_dir((dir_ + "/reg").c_str());
        qxenc_load_strings();
        qxenc_set_boxes_suppressed(false);
        std::ofstream(dir_ + "/qx/database/userc.C")
            << "(database\n\t:gws ()\n\t:managers (\n\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t\t: "
               "(192.0.2.10)\n\t\t\t)\n\t\t\t:key (\n\t\t\t\t:keyid (0badc0de)\n\t\t\t)\n\t\t\t:partial_topo "
               "(true)\n\t\t)\n\t)\n\t:policy_servers (\n\t\t: (acme.ps1 :type (policy_server) :obj ( : (10.0.0.7) ) "
               ":keymanager ( :type (refobj) :refname (\"#_acme\") ) )\n\t\t: (acme.ps2 :type (policy_server) :obj "
               "( : (10.0.0.8) ) :keymanager ( :type (refobj) :refname (\"#_acme\") ) )\n\t)\n\t:options (\n\t\t"
               ":topology_timeout (53)\n\t\t:topology_update (true)\n\t\t:config_password_settings (true)\n\t)\n)\n";
        ASSERT_EQ(qxuserc_db_open(), 0);
        site_engine::g_sent.clear();
        site_engine::g_replies.clear();
        qxenc_doc_set_exec(site_engine::engine);
        qxuserc_set_topology_loader([] { return 0; });
    }
    void TearDown() override {
        if (dir_.empty()) return;
        qxuserc_set_topology_loader(nullptr);
        qxenc_doc_set_exec(nullptr);
        qxenc_doc_reset();
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
        std::filesystem::remove_all(dir_);
    }

    // Opens a dialog on a model thread, waits until the renderer shows it
    // as modelled, photographs it and closes it.
    static void shoot(int template_id, const std::string& golden, const std::function<void()>& open) {
        screen::check_dialog(golden, open, template_id);
    }
    // The first open box once there is one.
    static HWND box() {
        HWND h = 0;
        screen::until([&] {
            auto open = qx_ui_open_boxes();
            h = open.empty() ? 0 : open[0];
            return h != 0;
        });
        return h;
    }
    std::string dir_;
};

TEST_F(SitesScreen, SiteDialogOpening) {
    shoot(QXENC_IDD_SITE, "site_create", [] {
        QxencSiteHandle site;
        qxenc_site_dialog(0, site, QXENC_SITE_ADD);
    });
    shoot(QXENC_IDD_SITE, "site_update", [] {
        QxencSiteHandle site = QxencSiteHandle::named("acme");
        qxenc_site_dialog(0, site, QXENC_SITE_UPDATE);
    });
}

// After a fetch: the warning box over the dialog, then the dialog showing
// the fetched site.
TEST_F(SitesScreen, SiteDialogAfterAFetch) {
    struct Case {
        const char* golden;
        int mode;
        Reply reply;
    } cases[] = {
        {"site_fetched_110", QXENC_SITE_ADD, {Reply::kSite, 0}},
        {"site_fetched_109", QXENC_SITE_UPDATE, {Reply::kSite, 0}},
        {"site_fetched_134", QXENC_SITE_UPDATE, {Reply::kSite, 0, ":DN (\"CN=mgmt,O=acme\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        site_engine::g_replies = {c.reply};
        std::atomic<HWND> dlg{0};
        std::thread t([&] {
            qx_thread_set_desktop(QX_DESKTOP_DEFAULT);
            const int observer = qx_ui_observe([&](const QxUiEvent& e) {
                if (e.change == QxUiChange::dialog_open && qx_dialog_template_id(e.hwnd) == QXENC_IDD_SITE) dlg = e.hwnd;
            });
            QxencSiteHandle site = c.mode == QXENC_SITE_ADD ? QxencSiteHandle() : QxencSiteHandle::named("acme");
            qxenc_site_dialog(0, site, c.mode);
            qx_ui_unobserve(observer);
        });
        ASSERT_TRUE(screen::until([&] { return dlg.load() != 0; }));
        if (c.mode == QXENC_SITE_ADD) {
            SetDlgItemText(dlg, QXENC_SITE_ADDRESS, "192.0.2.20");
            PostMessage(dlg, WM_COMMAND, MAKEWPARAM(QXENC_SITE_ADDRESS, EN_CHANGE), 0);
            ASSERT_TRUE(screen::until([&] { return IsWindowEnabled(GetDlgItem(dlg, IDOK)) != 0; }));
            PostMessage(dlg, WM_COMMAND, IDOK, 0);
        } else {
            PostMessage(dlg, WM_COMMAND, QXENC_SITE_UPDATE_BUTTON, 0);
        }
        HWND warning = box();
        ASSERT_NE(warning, 0u);
        // The box is drawn as modelled; its picture over a modal dialog
        // depends on which window the manager activates, so only the
        // dialog is photographed.
        EXPECT_TRUE(screen::shown_as_modelled(warning));
        qx_box_answer(warning, IDOK);
        ASSERT_TRUE(screen::until([&] { return !qx_qt_shown(warning); }));
        ASSERT_TRUE(screen::until([&] { return IsWindowEnabled(GetDlgItem(dlg, IDOK)) != 0; }));
        EXPECT_TRUE(screen::shown_as_modelled(dlg));
        // The controls that appeared settle in the layout first.
        screen::until([] { return false; }, 300);
        EXPECT_TRUE(screen::looks_like(dlg, c.golden));
        EndDialog(dlg, IDCANCEL);
        t.join();
    }
}

// Mode 4 on a verified site never maps its window; a new key does.
TEST_F(SitesScreen, AutomaticUpdateIsSeenOnlyForANewKey) {
    for (int checked : {1, 0}) {
        SCOPED_TRACE(checked);
        site_engine::g_replies = {Reply{Reply::kSite, checked}};
        std::atomic<bool> done{false};
        std::atomic<intptr_t> result{-1};
        std::thread t([&] {
            qx_thread_set_desktop(QX_DESKTOP_DEFAULT);
            QxencSiteHandle site = QxencSiteHandle::named("acme");
            result = qxenc_site_dialog(0, site, QXENC_SITE_AUTO);
            done = true;
        });
        bool mapped = false;
        screen::until(
            [&] {
                const HWND open = qxenc_open_site_dialog();
                if (open && qx_qt_shown(open)) mapped = true;
                if (HWND warning = qx_ui_open_boxes().empty() ? 0 : qx_ui_open_boxes()[0]) qx_box_answer(warning, IDOK);
                if (mapped && open) EndDialog(open, IDOK);
                return done.load();
            },
            5000);
        t.join();
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(mapped, checked == 0);
    }
}

TEST_F(SitesScreen, ToolsAndNotices) {
    shoot(QXENC_IDD_OPTIONS, "options_162", [] {
        bool refresh = false;
        qxenc_options_dialog(0, &refresh);
    });
    shoot(QXENC_IDD_TOPOLOGIES, "topologies_180", [] { qxenc_topologies_dialog(0, nullptr, nullptr); });
    shoot(QXENC_IDD_KEY_SCHEME, "key_scheme_212", [] { qxenc_key_scheme_dialog(0); });
    shoot(QXENC_IDD_POLICY_NOTICE, "policy_notice_236", [] { qxenc_policy_notice(0); });
    shoot(QXENC_IDD_DOWNLOAD_POLICY, "download_policy_238", [] { qxenc_download_policy("acme"); });
    shoot(QXENC_IDD_CHOOSE_PS, "choose_ps_240", [] { qxenc_choose_policy_server(0, "acme"); });
    shoot(QXENC_IDD_TOPOLOGY_UPDATE, "update_request_242", [] { CheckTopology(0, 1700000000, false); });
    shoot(QXENC_IDD_SW_VERSION, "sw_version_244_url",
          [] { qxenc_sw_version_dialog(0, "1000", "https://upgrade.example/kv.exe"); });
    shoot(QXENC_IDD_SW_VERSION, "sw_version_244_plain", [] { qxenc_sw_version_dialog(0, "1000", ""); });
}

}  // namespace
