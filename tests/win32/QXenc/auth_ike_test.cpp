// The first IKE prompt (type 16) answered through the password cache and
// the authentication dialog against strongSwan's charon, and the outcome
// (type 24, done) shown in the result dialog.
#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_report.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/glue_daemon.h"
#include "tests/qxisakmp/netns_peer.h"
#include "tests/win32/QXenc/auth_fixture.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_authmsg.h"

namespace {

// The cache's host: the real dialogs; answers go to the engine's switch.
class IkeHost : public auth_test::FakeHost {
public:
    std::string site_of_gateway(uint32_t) override { return "acme"; }
    int send(int command, QxSet* set) override {
        qxenc_adopt(set);
        commands.push_back(command);
        const int r = qxuserc_exec_switch(command, nullptr, 0, set);
        QxSet_unref(set);
        return r == 0 ? 0 : -1;
    }
    int auth_dialog(SiteCredentials& e, int type, bool authenticated) override {
        QxencAuthDialogParams p;
        return qxenc_auth_dialog(0, e, type, authenticated, p);
    }
    int result_dialog(SiteCredentials& e, bool authenticated) override {
        return qxenc_result_dialog(0, e, authenticated, "/nonexistent", false);
    }
    std::vector<int> commands;
};

void settle() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

}  // namespace

TEST(AuthIkeStrongswan, TheTypedKeyDecidesPhaseOneAndTheResultIsShown) {
    const std::string why = netns_peer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(kvEntLockCreate(), 0);
    LogCapture log;
    glue_daemon::Setup setup;
    ASSERT_EQ(setup.start(), "");
    netns_peer::Charon* peer = setup.peer.get();
    const uint32_t own = setup.own;
    const uint32_t gw = setup.gw;
    struct Case {
        const char* what;
        const char* key;  // null: the user cancels
        bool up;
        const char* result;  // the start of the result dialog's text, or null
    } cases[] = {
        {"cancelled", nullptr, false, nullptr},
        {"a wrong key", "secret-two", false, "Authentication with firewall at site"},
        // The credentials taken end in the success the daemon reports.
        {"the gateway's key", "secret-one", true, "User successfully authenticated by Halyx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        glue_daemon::Reports reports;
        qxuserc_set_report_sink(&reports);
        IkeHost host;
        PasswordCache cache(host);
        QxScriptedUser user;
        bool mode1 = false;
        std::string result_text;
        user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
            // Mode 1: name and key typed now.
            mode1 = IsDlgButtonChecked(d, QXENC_AUTH_NOW) && IsWindowEnabled(GetDlgItem(d, QXENC_AUTH_USER));
            if (!c.key) {
                QxScriptedUser::click(d, IDCANCEL);
                return;
            }
            QxScriptedUser::type(d, QXENC_AUTH_USER, "alice@test");
            QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, c.key);
            settle();
            QxScriptedUser::click(d, IDOK);
        });
        if (c.result) {
            user.on_dialog(QXENC_IDD_AUTH_RESULT, [&](HWND d) {
                result_text = qx_dlg_item_text(d, QXENC_RESULT_PROMPT);
                QxScriptedUser::click(d, IDOK);
            });
        }
        ASSERT_EQ(glue_daemon::start(peer->client().name, own), 0);
        ASSERT_EQ(glue_daemon::send_hosts_request(own, gw), 0);
        size_t handled = 0;
        std::string sas;
        for (int i = 0; i < 200 && (user.pending() > 0 || (c.up && i < 40)); ++i) {
            glue_daemon::turn();
            const auto sets = reports.sets();
            while (handled < sets.size()) {
                auto [type, set] = sets[handled++];
                QxSet_ref(set);
                cache.enqueue(type, set);
            }
        }
        for (int i = 0; i < 10 && c.up && sas.find("ESTABLISHED") == std::string::npos; ++i) {
            usleep(100000);
            sas = peer->swanctl("--list-sas --ike rw");
        }
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_TRUE(mode1);
        ASSERT_FALSE(host.commands.empty());
        EXPECT_EQ(host.commands[0], 16);
        if (c.result) {
            EXPECT_EQ(result_text.rfind(c.result, 0), 0u) << result_text;
        }
        EXPECT_EQ(sas.find("ESTABLISHED, IKEv1") != std::string::npos, c.up) << sas;
        EXPECT_EQ(log.text().find("secret-"), std::string::npos) << "a key reached the log";
        glue_daemon::stop();
        qxuserc_set_report_sink(nullptr);
        peer->swanctl("--terminate --ike rw --timeout 1");
    }
    kvEntDestroylock();
}
