// A site defined from the view's command against a test management server
// on 127.0.0.1: the engine's command dispatch downloads the topology, its
// report reaches the site dialog through the view, and the site lands in
// userc.C; an update under a new key then asks the user to check it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxresolver.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxd/qxargs.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "tests/qxuserc/client/mgmt_login.h"
#include "tests/qxuserc/client/mgmt_server.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_sitedlg.h"
#include "win32/QXenc/qxenc_view.h"

using namespace qxenc_test;
using namespace mgmt_test;

namespace {

std::vector<int> g_commands;
std::vector<std::string> g_texts;
std::mutex g_mu;

// The engine's side of the channel: downloads run through its dispatcher,
// the other commands are only noted.
int engine(int command, QxSet* set) {
    {
        std::lock_guard lock(g_mu);
        g_commands.push_back(command);
        const char* t = set ? qxset_sprint(nullptr, 0, set) : nullptr;
        g_texts.emplace_back(t ? t : "");
    }
    if (command == QXUSERC_CMD_ADD || command == QXUSERC_CMD_UPDATE) qxuserc_exec_switch(command, nullptr, 0, set);
    if (set) qxset_free(set);
    return 0;
}

std::vector<int> commands() {
    std::lock_guard lock(g_mu);
    return g_commands;
}

class SiteEndToEnd : public TempInstall {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qxenc-keys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        keydir_ = tmpl;
        a_ = genrsa(keydir_, "a").release();
        b_ = genrsa(keydir_, "b").release();
        ASSERT_TRUE(a_ && b_) << "openssl genrsa failed";
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
        a_ = b_ = nullptr;
        std::filesystem::remove_all(keydir_);
    }
    void SetUp() override {
        TempInstall::SetUp();
        g_commands.clear();
        g_texts.clear();
        std::ofstream(dir_ + "/hosts") << "127.0.0.1 mgmt.test\n";
        qx_resolver_set_hosts_file((dir_ + "/hosts").c_str());
        qx_resolver_flush_caches();
        qxuserc_set_report_sink(&poster_);
        qxenc_doc_set_exec(engine);
        QxencViewHooks hooks;
        hooks.exec = engine;
        qxenc_view_set_hooks(hooks);
        qxenc_doc_set_mode(QXENC_MODE_RUNNING);
        // The windows' thread: the view and every dialog it opens.
        ui_ = std::thread([this] {
            frame_ = qxenc_frame_create(QxencFrameConfig{});
            view_ = qxenc_view_create(false, true, QXENC_ZLAN_NOT_INSTALLED);
            qx_ui_pump_until([this] { return stop_.load(); }, 60000);
            qxenc_view_destroy();
            qxenc_frame_destroy();
        });
        ASSERT_TRUE(QxScriptedUser::wait_for([this] { return view_.load() != 0; }, 5000));
    }
    void TearDown() override {
        stop_ = true;
        if (view_) qx_ui_wake(GetWindowThreadProcessId(view_, nullptr));
        if (ui_.joinable()) ui_.join();
        qxuserc_set_report_sink(nullptr);
        qxenc_view_set_hooks({});
        qxenc_doc_set_exec(nullptr);
        qxenc_doc_reset();
        qx_resolver_set_hosts_file(nullptr);
        TempInstall::TearDown();
    }
    // The management station answers one download as a says.
    std::unique_ptr<qxdtest::Server> station(const Answer& a, const std::string& managers) {
        auto server = serve(a);
        at_port(server->port(), managers);
        return server;
    }
    void at_port(int port, const std::string& managers) {
        std::filesystem::create_directories(dir_ + "/qx/conf");
        std::ofstream(dir_ + "/qx/conf/ports.conf") << "qxd=" << port << "\n";
        database("", "\t\t:gettopo_port (" + std::to_string(port) + ")\n\t\t:use_entelligence (false)\n", managers);
    }
    static bool wait(const std::function<bool()>& pred) { return QxScriptedUser::wait_for(pred, 10000); }
    // The user answers the login prompt as alice; the station is then
    // found at port.
    void log_in(HWND prompt, int port, const std::string& managers) {
        at_port(port, managers);
        QxScriptedUser::type(prompt, QXENC_AUTH_USER, "alice");
        QxScriptedUser::type(prompt, QXENC_AUTH_PASSWORD, "correct horse");
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        QxScriptedUser::click(prompt, IDOK);
    }
    static bool box_seen(const std::string& text) {
        for (const QxBoxRecord& b : qx_ui_box_log())
            if (b.text == text) return true;
        return false;
    }
    void create_through_the_view(const char* address) {
        create_site_from_menu(frame_, address, [this] { return log(); });
    }

    static inline std::string keydir_;
    static inline RsaKey* a_ = nullptr;
    static inline RsaKey* b_ = nullptr;
    QxencReportPoster poster_;
    std::thread ui_;
    std::atomic<HWND> view_{0};
    std::atomic<HWND> frame_{0};
    std::atomic<bool> stop_{false};
};

TEST_F(SiteEndToEnd, CreateStoresTheSiteAndUpdateWarnsOfANewKey) {
    QxScriptedUser user;
    user.answer_box("The IP Address and the Key ID should be verified!", IDOK);
    qx_ui_box_log_clear();
    {
        auto server = station(signed_by(a_, a_), "");
        create_through_the_view("mgmt.test");
        server->join();
    }
    EXPECT_TRUE(box_seen("The IP Address and the Key ID should be verified!"));
    const std::string stored = read_text(dir_ + "/qx/database/userc.C");
    EXPECT_NE(stored.find("mgmt.test"), std::string::npos);
    EXPECT_NE(stored.find("127.0.0.1"), std::string::npos);
    {
        QxencSiteHandle site = QxencSiteHandle::named("mgmt.test");
        ASSERT_TRUE(site.found());
        EXPECT_EQ(site.address(), "127.0.0.1");
        EXPECT_FALSE(site.key_id().empty());
    }
    // The download, then the engine's reload of the sites.
    ASSERT_TRUE(wait([] { return commands() == std::vector<int>{1, 8}; }));

    // The station signs with a new key: Update shows it for checking.
    const std::string first_key = QxencSiteHandle::named("mgmt.test").key_id();
    const std::string managers = [] {
        QxencSiteHandle s = QxencSiteHandle::named("mgmt.test");
        const char* t = qxset_sprint(nullptr, 0, s.manager());
        return "\t\t: " + std::string(t ? t : "") + "\n";
    }();
    user.answer_box("The new Key ID should be verified!", IDOK);
    qx_ui_box_log_clear();
    auto server = station(signed_by(b_, b_), managers);
    ASSERT_EQ(qxenc_view_state().selected, 0);  // the one site
    ASSERT_EQ(QxScriptedUser::choose_menu(frame_, QXENC_CMD_UPDATE_SITE), 1);
    HWND dlg = QxScriptedUser::wait_dialog(QXENC_IDD_SITE, 5000);
    ASSERT_NE(dlg, 0u);
    ASSERT_TRUE(wait([&] { return box_seen("The new Key ID should be verified!"); })) << log();
    ASSERT_TRUE(wait([&] { return IsWindowEnabled(GetDlgItem(dlg, IDOK)) != 0; }));
    server->join();
    QxScriptedUser::click(dlg, IDOK);
    ASSERT_TRUE(wait([] { return commands() == std::vector<int>{1, 8, 2, 8}; }));
    QxencSiteHandle site = QxencSiteHandle::named("mgmt.test");
    EXPECT_FALSE(site.key_id().empty());
    EXPECT_NE(site.key_id(), first_key);
}

// The station wants a login: the user is asked for a name and password,
// and command 2 goes again with them; a station that then cannot be
// reached ends the dialog with 3 and the cache forgets the credentials.
TEST_F(SiteEndToEnd, ALoginIsAskedForAndAFailureForgetsIt) {
    const std::string managers = "\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t\t: (127.0.0.1)\n\t\t\t)\n\t\t)\n";
    auto server = station(changed(Answer{}, [](Answer& a) { a.status = AL_TOPO_NEEDS_SSL; }), managers);
    ClosedPort closed;
    QxScriptedUser user;
    // Meanwhile the station went away.
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) { log_in(d, closed.port(), managers); });
    user.answer_box("Error: ", IDOK);
    qx_ui_box_log_clear();
    // The view was made before the site was stored: its one row is selected
    // once the list is read again (the model is safe to read from here).
    qxenc_view_refresh_list();
    ASSERT_EQ(qxenc_view_state().selected, 0);
    ASSERT_EQ(QxScriptedUser::choose_menu(frame_, QXENC_CMD_UPDATE_SITE), 1);
    ASSERT_TRUE(wait([] { return commands().size() >= 2; })) << log();
    ASSERT_TRUE(wait([&] { return user.pending() == 0 && qxenc_open_site_dialog() == 0; })) << log();
    server->join();
    const bool remembered = qxenc_doc_passwords().find("acme") != nullptr;
    EXPECT_EQ(commands(), (std::vector<int>{2, 2}));
    std::string second;
    {
        std::lock_guard lock(g_mu);
        second = g_texts[1];
    }
    EXPECT_NE(second.find(":auth_data"), std::string::npos) << second;
    EXPECT_NE(second.find(":username (alice)"), std::string::npos) << second;
    EXPECT_NE(second.find(":authenticate (true)"), std::string::npos) << second;
    EXPECT_FALSE(remembered);
    // Nothing of the failed update was stored.
    EXPECT_TRUE(QxencSiteHandle::named("acme").key_id().empty());
}

// The login the station asks for runs over TLS, anchored in the site's
// management CA, with the name and password the user typed; the download
// after it is stored.
TEST_F(SiteEndToEnd, TheLoginRunsOverTls) {
    const std::string managers = site_with_ca("root.der");
    auto wants = station(changed(Answer{}, [](Answer& a) { a.status = AL_TOPO_NEEDS_SSL; }), managers);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), ssltest::pki("server_chain.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), ssltest::pki("server.key").c_str(), SSL_FILETYPE_PEM), 1);
    bool proof_seen = false;
    auto login = serve_password_login(ctx.get(), "correct horse", nullptr, &proof_seen);
    QxScriptedUser user;
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) { log_in(d, login->port(), managers); });
    qxenc_view_refresh_list();
    ASSERT_EQ(qxenc_view_state().selected, 0);
    ASSERT_EQ(QxScriptedUser::choose_menu(frame_, QXENC_CMD_UPDATE_SITE), 1);
    HWND dlg = QxScriptedUser::wait_dialog(QXENC_IDD_SITE, 5000);
    ASSERT_NE(dlg, 0u);
    ASSERT_TRUE(wait([&] {
        return qx_dlg_item_text(dlg, QXENC_SITE_STATUS) == "Click OK to save updated data." &&
               IsWindowEnabled(GetDlgItem(dlg, IDOK));
    })) << log();
    QxScriptedUser::click(dlg, IDOK);
    ASSERT_TRUE(wait([] { return commands() == std::vector<int>{2, 2, 8}; })) << log();
    wants->join();
    login->join();
    EXPECT_TRUE(proof_seen);
    std::string second;
    {
        std::lock_guard lock(g_mu);
        second = g_texts[1];
    }
    EXPECT_NE(second.find(":auth_type (password)"), std::string::npos) << second;
    EXPECT_NE(second.find(":username (alice)"), std::string::npos) << second;
    QxencSiteHandle acme = QxencSiteHandle::named("acme");
    EXPECT_STREQ(qxobj_get_str(acme.manager(), "last_auth_method"), "shared-secret");
}

}  // namespace
