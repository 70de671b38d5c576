// The road of a first packet through qxenc's side, from the prompt to the
// keyed connection.
#include <sys/wait.h>
#include <unistd.h>

#include "lib/qxcrypto/auth/qxsso.h"
#include "platform/registry/registry.h"
#include "tests/win32/QXenc/auth_e2e_fixture.h"

using namespace qxz_test;
using qxenc_test::AuthEndToEnd;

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
