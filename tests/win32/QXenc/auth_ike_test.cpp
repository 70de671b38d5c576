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
#include "tests/qxisakmp/charon_pki.h"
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

struct Case {
    const char* what;
    const char* key;  // null: the user cancels
    bool up;
    const char* result;  // the start of the result dialog's text, or null
};

// What the first IKE prompt of a hosts request to charon gave when the
// user typed alice@test and the case's key into dialog 211 (or cancelled):
// the dialog's mode as its controls showed it (0 hybrid, 1 the key typed
// now, -1 other), the text of dialog 129, the commands the cache sent and
// charon's IKE SAs.
struct Typed {
    int mode = -2;  // -2: not shown
    std::string result_text;
    std::vector<int> commands;
    std::string sas;
    size_t pending = 0;  // dialogs expected and not shown
};

Typed type_the_prompt(const glue_daemon::Setup& setup, const Case& c) {
    Typed out;
    netns_peer::Charon* peer = setup.peer.get();
    glue_daemon::Reports reports;
    qxuserc_set_report_sink(&reports);
    IkeHost host;
    PasswordCache cache(host);
    QxScriptedUser user;
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
        // Both modes take the name and key now; hybrid mode leaves "later"
        // open too.
        const bool now = IsDlgButtonChecked(d, QXENC_AUTH_NOW) && IsWindowEnabled(GetDlgItem(d, QXENC_AUTH_USER));
        out.mode = !now ? -1 : IsWindowEnabled(GetDlgItem(d, QXENC_AUTH_LATER)) ? 0 : 1;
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
            out.result_text = qx_dlg_item_text(d, QXENC_RESULT_PROMPT);
            QxScriptedUser::click(d, IDOK);
        });
    }
    if (glue_daemon::start(peer->client().name, setup.own) != 0 ||
        glue_daemon::send_hosts_request(setup.own, setup.gw) != 0) {
        ADD_FAILURE() << "the daemon did not start or take the request";
        qxuserc_set_report_sink(nullptr);
        return out;
    }
    size_t handled = 0;
    for (int i = 0; i < 200 && (user.pending() > 0 || (c.up && i < 40)); ++i) {
        glue_daemon::turn();
        const auto sets = reports.sets();
        while (handled < sets.size()) {
            auto [type, set] = sets[handled++];
            QxSet_ref(set);
            cache.enqueue(type, set);
        }
    }
    for (int i = 0; i < 10 && c.up && out.sas.find("ESTABLISHED") == std::string::npos; ++i) {
        usleep(100000);
        out.sas = peer->swanctl("--list-sas --ike rw");
    }
    out.pending = user.pending();
    out.commands = host.commands;
    glue_daemon::stop();
    qxuserc_set_report_sink(nullptr);
    peer->swanctl("--terminate --ike rw --timeout 1");
    return out;
}

void expect_outcome(const Case& c, const Typed& t, int mode) {
    EXPECT_EQ(t.pending, 0u);
    EXPECT_EQ(t.mode, mode);
    ASSERT_FALSE(t.commands.empty());
    EXPECT_EQ(t.commands[0], 16);
    if (c.result) {
        EXPECT_EQ(t.result_text.rfind(c.result, 0), 0u) << t.result_text;
    }
    EXPECT_EQ(t.sas.find("ESTABLISHED, IKEv1") != std::string::npos, c.up) << t.sas;
}

// charon with the pre-shared connection of glue_daemon::Setup, the
// toolkit's lock and the log captured.
class AuthIkeStrongswan : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = netns_peer::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(kvEntLockCreate(), 0);
        locked_ = true;
        ASSERT_EQ(setup.start(), "");
    }
    void TearDown() override {
        if (locked_) kvEntDestroylock();
    }

    LogCapture log;
    glue_daemon::Setup setup;

private:
    bool locked_ = false;
};

}  // namespace

TEST_F(AuthIkeStrongswan, TheTypedKeyDecidesPhaseOneAndTheResultIsShown) {
    const Case cases[] = {
        {"cancelled", nullptr, false, nullptr},
        {"a wrong key", "secret-two", false, "Authentication with firewall at site"},
        // The credentials taken end in the success the daemon reports.
        {"the gateway's key", "secret-one", true, "User successfully authenticated by Halyx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_outcome(c, type_the_prompt(setup, c), 1);
        EXPECT_EQ(log.text().find("secret-"), std::string::npos) << "a key reached the log";
    }
}

// A site that takes hybrid mode: dialog 211 opens in mode 0, the typed
// name and password go to charon's extended authentication after the
// signed main mode, and dialog 129 shows its verdict.
TEST_F(AuthIkeStrongswan, AHybridSiteIsTypedInModeZeroAndTheGatewayChecksIt) {
    HybridGateway hybrid(*setup.peer, "ah_gw");
    ASSERT_EQ(hybrid.error(), "");
    const Case cases[] = {
        {"a wrong password", "hybrid-pw-418", false, "Negotiation with firewall at site"},
        {"the user's password", kHybridPassword, true, "User successfully authenticated by Halyx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_outcome(c, type_the_prompt(setup, c), 0);
        EXPECT_EQ(log.text().find("hybrid-pw-4"), std::string::npos) << "a password reached the log";
    }
    const std::string charon = setup.peer->log();
    EXPECT_NE(charon.find("XAuth authentication of 'alice@test' failed"), std::string::npos) << charon;
    EXPECT_NE(charon.find("XAuth authentication of 'alice@test' successful"), std::string::npos) << charon;
}
