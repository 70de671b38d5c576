// The road of a first packet through qxenc's side: the engine on its own
// thread with the in-process driver holds a packet to a QXZ site, its
// prompt reaches the view, the dialog asks the scripted user, and the
// answer keys the connection with the stub gateway.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "lib/qxcrypto/auth/qxsso.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "tests/qxuserc/client/qxz_fixture.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_report.h"

using namespace qxz_test;

namespace {

class ClockHost : public QxencEngineAuthHost {
public:
    int64_t now() override { return clock; }
    int64_t clock = 1700000000;
};

class AuthEndToEnd : public QxzTest {
public:
    AuthEndToEnd() { engine_thread = true; }

protected:
    void SetUp() override {
        for (const char* name : {"QXDIR", "QX_RUNDIR"}) {
            const char* v = std::getenv(name);
            saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        qxenc_test::start_engine_fixture([this] { QxzTest::SetUp(); });
        if (HasFatalFailure()) return;
        {
            QxusercDbLock lock;
            ASSERT_TRUE(lock.held());
            QxSet* site = qxobj_member_at(qxuserc_db_get_managers(), 0);
            qxobj_set_str(site, "cache_passwords", "true");
            qxobj_set_str(site, "to_expire", "true");
            qxobj_set_str(site, "expire", "15");
            qxobj_set_str(qxuserc_db_get_options(), "pwd_erase_on_time_change", "true");
        }
        cache = std::make_unique<PasswordCache>(host);
        view = CreateWindowEx("view", "view", 0, view_proc, this);
        ASSERT_NE(view, 0u);
        qxenc_set_view(view);
        qxuserc_set_report_sink(&poster);
        user.on_dialog(QXENC_IDD_AUTH, [this](HWND d) { answer(d); });
    }
    void TearDown() override {
        qxuserc_set_report_sink(&prompts);
        qxenc_set_view(0);
        if (view) DestroyWindow(view);
        cache.reset();
        QxzTest::TearDown();
        // The program tests that follow in this process find their own.
        for (auto& [name, value] : saved_env) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_env;

    // The view's part: prompts to the cache; every other report that
    // carries its record is read and freed.
    static LRESULT view_proc(HWND, UINT msg, WPARAM wParam, LPARAM, void* data) {
        auto* self = static_cast<AuthEndToEnd*>(data);
        if (msg == static_cast<UINT>(qxuserc_report_message(10))) {
            ++self->challenges_seen;
            qxenc_auth_report(*self->cache, qxenc_take_report(wParam));
            return 1;
        }
        if (msg == static_cast<UINT>(qxuserc_report_message(3))) {
            ++self->prompts_seen;
            qxenc_auth_report(*self->cache, qxenc_take_report(wParam));
            return 1;
        }
        for (int type = 1; type < 32; ++type) {
            const bool carries = type != 7 && (type < 25 || type == 27 || type > 30);
            if (carries && msg == static_cast<UINT>(qxuserc_report_message(type)) && msg != 0) {
                qxenc_take_report(wParam);
                return 1;
            }
        }
        return 0;
    }

    // Each dialog: counted, answered, and the next one awaited.
    void answer(HWND d) {
        ++dialogs;
        dialog_messages.push_back(qx_dlg_item_text(d, QXENC_AUTH_MESSAGE));
        respond(d);
        user.on_dialog(QXENC_IDD_AUTH, [this](HWND next) { answer(next); });
    }
    // The user types a name and password and presses OK.
    static void type_and_ok(HWND d) {
        QxScriptedUser::type(d, QXENC_AUTH_USER, "alice");
        QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, kPassword);
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        QxScriptedUser::click(d, IDOK);
    }
    std::function<void(HWND)> respond = type_and_ok;

    // A first packet of a new connection: its verdict after the road.
    QxDrvPacket first_packet(uint32_t sport) {
        drop_sessions();
        const uint32_t id = drv->hold_packet({kSrc, sport, kDst, 80, 6});
        const uint32_t args[] = {kSrc, sport, kDst, 80, kGw, 6, id, 0, 0, 0, 0};
        EXPECT_EQ(drv->raise_trap(0x12a, args), 0);
        for (int i = 0; i < 2000 && drv->packet_state(id) == QxDrvPacket::held; ++i) {
            MSG m;
            while (PeekMessage(&m, 1)) DispatchMessage(&m);
            loop.deliver();
            usleep(5000);
        }
        return drv->packet_state(id);
    }

    ClockHost host;
    std::unique_ptr<PasswordCache> cache;
    QxencReportPoster poster;
    QxScriptedUser user;
    HWND view = 0;
    int dialogs = 0;
    int prompts_seen = 0;
    int challenges_seen = 0;
    std::vector<std::string> dialog_sites, dialog_messages;
};

}  // namespace

TEST_F(AuthEndToEnd, TheDialogsAnswerKeysTheConnectionAndTheCacheTheNext) {
    ASSERT_EQ(first_packet(1025), QxDrvPacket::passed) << log_text();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(gw.requests.size(), 1u);
    ASSERT_NE(cache->find("acme"), nullptr);

    // A second prompt within the time limit: no dialog.
    host.clock += 60;
    ASSERT_EQ(first_packet(1026), QxDrvPacket::passed) << log_text();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(prompts_seen, 2);

    // Past the limit of 15 minutes the user is asked again.
    host.clock += 16 * 60;
    ASSERT_EQ(first_packet(1027), QxDrvPacket::passed) << log_text();
    EXPECT_EQ(dialogs, 2);

    // A time change with pwd_erase_on_time_change.
    host.clock += 3;
    qxenc_auth_time_changed(*cache);
    ASSERT_EQ(first_packet(1028), QxDrvPacket::passed) << log_text();
    EXPECT_EQ(dialogs, 3);
    // The typed password is not in the log.
    EXPECT_EQ(log_text().find(kPassword), std::string::npos);
}

// A cancelled dialog ends the held packet at once.
TEST_F(AuthEndToEnd, ACancelledDialogEndsThePacket) {
    respond = [](HWND d) { QxScriptedUser::click(d, IDCANCEL); };
    EXPECT_EQ(first_packet(1030), QxDrvPacket::discarded) << log_text();
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(gw.requests.empty());
    EXPECT_EQ(cache->find("acme"), nullptr);
}

// The gateway asks for a second factor: its prompt (type 10) comes as a
// second dialog showing the gateway's text, and the answer (command 10)
// carries the peer's address and opaque bytes back, so the exchange ends
// with the key.
TEST_F(AuthEndToEnd, AGatewayPromptIsAskedAndAnswered) {
    {
        QxusercDbLock lock;
        qxobj_set_str(qxobj_member_at(qxuserc_db_get_managers(), 0), "cache_passwords", "false");
    }
    gw.prompt = true;
    ASSERT_EQ(first_packet(1040), QxDrvPacket::passed) << log_text();
    EXPECT_EQ(challenges_seen, 1);
    EXPECT_EQ(dialogs, 2);
    ASSERT_EQ(dialog_messages.size(), 2u);
    EXPECT_EQ(dialog_messages[1], "Enter the token code:");
    EXPECT_EQ(gw.epilogues.size(), 1u);
    // Nothing of the passwords was kept for the site.
    ASSERT_NE(cache->find("acme"), nullptr);
    EXPECT_EQ(cache->find("acme")->password, "");
}

namespace {

constexpr const char* kSessionKey = "SOFTWARE\\Marvisk\\Kestrevane\\CurrentSessionCredentials";

// The session copy as the logon module leaves it, from a process of its own.
void leave_session_copy(const char* user, const char* password) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t name[SSO_SEALED_SIZE], pass[SSO_SEALED_SIZE];
        int32_t strength = 2;
        HKEY k = nullptr;
        bool ok = sso_seal(nullptr, user, strength, name) == strength &&
                  sso_seal(nullptr, password, strength, pass) == strength &&
                  RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSessionKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                 nullptr) == ERROR_SUCCESS;
        ok = ok && RegSetValueEx(k, "KVDefaultPass", 0, REG_BINARY, pass, sizeof pass) == ERROR_SUCCESS &&
             RegSetValueEx(k, "KVDefaultName", 0, REG_BINARY, name, sizeof name) == ERROR_SUCCESS &&
             RegSetValueEx(k, "Strength", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&strength), 4) ==
                 ERROR_SUCCESS;
        if (k) RegCloseKey(k);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool session_copy_left() {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

}  // namespace

// Single sign-on from the logon to the first packet: the client's start-up
// takes the logon's session copy, and the engine's first prompt for the site
// is answered from it with no dialog. Without a usable copy (the logon module
// removed it on a wrong Windows password, or sign-on is off) the user is asked.
TEST_F(AuthEndToEnd, TheLogonsSessionCopyAnswersTheFirstPrompt) {
    struct Case {
        const char* what;
        const char* copy_password;  // null: no copy left
        bool sso;
        const char* command_line_password;
        int dialogs;
        bool copy_after;
    } cases[] = {
        {"copy of the logon, sign-on on", kPassword, true, "", 0, true},
        {"copy removed by a wrong Windows password", nullptr, true, "", 1, false},
        {"sign-on off", kPassword, false, "", 1, false},
        {"the command line's password wins", "not the password", true, kPassword, 0, false},
    };
    uint32_t sport = 1050;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTree(HKEY_LOCAL_MACHINE, kSessionKey);
        if (c.copy_password) leave_session_copy("alice", c.copy_password);
        host.clear_session();
        cache = std::make_unique<PasswordCache>(host);
        dialogs = 0;
        gw.requests.clear();

        QxencOptions options;
        options.logon = true;
        options.password = c.command_line_password;
        if (*c.command_line_password) options.user_name = "alice";
        qxenc_take_session_credentials(options, c.sso, host.session());
        EXPECT_TRUE(options.password.empty());
        EXPECT_EQ(session_copy_left(), c.copy_after);

        ASSERT_EQ(first_packet(sport++), QxDrvPacket::passed) << log_text();
        EXPECT_EQ(dialogs, c.dialogs);
        EXPECT_EQ(gw.requests.size(), 1u);
    }
    EXPECT_EQ(log_text().find(kPassword), std::string::npos);
}
