// Single sign-on and secure domain logon: the four switches over the
// machine's states, the key deletion, and the credential dialog's records
// unsealed in another process with the typed Windows password.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/qxcrypto/auth/qxsso.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/win/osinfo.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_services.h"
#include "win32/QXenc/sso_dlg.h"
#include "tests/win32/QXenc/qxenc_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr const char* kCredentials = "SOFTWARE\\Marvisk\\Kestrevane\\Credentials";
constexpr const char* kSession = "SOFTWARE\\Marvisk\\Kestrevane\\CurrentSessionCredentials";
constexpr const char* kWinlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kNetlogon = "SYSTEM\\CurrentControlSet\\Services\\Netlogon";
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Netlogon\\Parameters";
constexpr const char* kNetbt = "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters";

HKEY create(const char* path) {
    HKEY k = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    return k;
}
using qxenc_test::set_dword;
using qxenc_test::set_text;

// The values the switches touch, as "name=value" words in a fixed order.
std::string snapshot() {
    const struct {
        const char* path;
        const char* name;
    } values[] = {{kWinlogon, "GinaDLL"},          {kWinlogon, "MvkOldGina"},
                  {kProduct, "SSOEnabled"},         {kProduct, "logonsetd"},
                  {kNetlogon, "Start"},             {kParams, "ExpectedDialupDelay"},
                  {kParams, "OldExpectedDialupDelay"}, {kParams, "ScavengeInterval"},
                  {kParams, "OldScavengeInterval"}, {kNetbt, "EnableLMHOSTS"},
                  {kNetbt, "KvLMHOSTSRevert"}};
    std::string out;
    for (const auto& v : values) {
        HKEY k = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, v.path, 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
        char buf[512] = {};
        DWORD type = 0, size = sizeof buf - 1;
        if (RegQueryValueEx(k, v.name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS) {
            DWORD d = 0;
            std::memcpy(&d, buf, sizeof d);
            out += std::string(out.empty() ? "" : " ") + v.name + "=" + (type == REG_DWORD ? std::to_string(d) : buf);
        }
        RegCloseKey(k);
    }
    HKEY k = nullptr;
    DWORD users = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCredentials, 0, KEY_READ, &k) == ERROR_SUCCESS) {
        RegQueryInfoKey(k, nullptr, nullptr, nullptr, &users, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
        RegCloseKey(k);
        out += " users=" + std::to_string(users);
    }
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSession, 0, KEY_READ, &k) == ERROR_SUCCESS) {
        RegCloseKey(k);
        out += " session";
    }
    return out;
}

class Sso : public qxenc_test::TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        fs::create_directories(dir_ + "/root/windows/system32");
        qx_os_set_system_root((dir_ + "/root").c_str());
        qx_ui_box_log_clear();
        qx_os_set_admin(1);
        char sys[260];
        GetSystemDirectory(sys, sizeof sys);
        sysdir_ = sys;
    }
    void TearDown() override {
        qx_os_set_admin(-1);
        qxenc_product_reset();
        TempInstall::TearDown();
    }
    void dll(const char* name) { std::ofstream(sysdir_ + "/" + name) << "dll"; }
    std::string sysdir_;
};

// The machine before a switch: a workstation of a domain with msgina.
struct Machine {
    const char* gina = "msgina.dll";  // null: no GinaDLL
    const char* old_gina = nullptr;
    DWORD netlogon_start = 2;
    DWORD lmhosts = 1;
    bool sso = false, sdl = false;
    int users = 0;
    bool ours_installed = true;  // mvkgina.dll in the system directory
    bool lmhosts_changed = false;  // by an earlier SDL switch
};

TEST_F(Sso, TheFourSwitchesOverTheMachineStates) {
    struct Case {
        const char* what;
        Machine m;
        bool admin;
        UINT command;
        std::vector<std::pair<const char*, int>> answers;
        const char* after;
        const char* shown;  // part of the last box
    } cases[] = {
        {"enable SSO, not administrator", {}, false, QXENC_CMD_SSO, {},
         "GinaDLL=msgina.dll Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1",
         "Administrator Privileges"},
        {"enable SSO over another DLL, yes", {}, true, QXENC_CMD_SSO,
         {{"enable Single SignOn", IDYES}, {"Currently msgina.dll", IDYES}, {"", IDOK}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll SSOEnabled=1 Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 "
         "EnableLMHOSTS=1",
         "Please configure Single SignOn"},
        {"enable SSO over another DLL, no", {}, true, QXENC_CMD_SSO,
         {{"enable Single SignOn", IDYES}, {"Currently msgina.dll", IDNO}},
         "GinaDLL=msgina.dll Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1", "Currently"},
        {"enable SSO with no GinaDLL, saved users", {nullptr, nullptr, 2, 1, false, false, 2}, true, QXENC_CMD_SSO,
         {{"enable Single SignOn", IDYES}, {"", IDOK}},
         "GinaDLL=mvkgina.dll MvkOldGina= SSOEnabled=1 Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 "
         "EnableLMHOSTS=1 users=2 session",
         "next boot"},
        {"enable SSO with ours already set", {"MVKGINA.DLL"}, true, QXENC_CMD_SSO,
         {{"enable Single SignOn", IDYES}, {"", IDOK}},
         "GinaDLL=mvkgina.dll SSOEnabled=1 Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1",
         "Single SignOn is enabled"},
        {"enable SSO while SDL is on leaves GinaDLL", {"mvkgina.dll", "msgina.dll", 3, 1, false, true}, true,
         QXENC_CMD_SSO, {{"enable Single SignOn", IDYES}, {"", IDOK}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll SSOEnabled=1 logonsetd=1 Start=3 ExpectedDialupDelay=45 "
         "OldExpectedDialupDelay=10 ScavengeInterval=60 OldScavengeInterval=900 EnableLMHOSTS=1",
         "Single SignOn is enabled"},
        {"enable SSO without our DLL", {"msgina.dll", nullptr, 2, 1, false, false, 0, false}, true, QXENC_CMD_SSO, {{"", IDOK}},
         "GinaDLL=msgina.dll Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1",
         "could not be found"},
        {"disable SSO, every user, then for all", {"mvkgina.dll", "msgina.dll", 2, 1, true, false, 2}, true,
         QXENC_CMD_SSO, {{"saved passwords", IDYES}, {"disable Single SignOn for all", IDYES}},
         "GinaDLL=msgina.dll Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1", nullptr},
        {"disable SSO keeps SSO when declined", {"mvkgina.dll", "msgina.dll", 2, 1, true, false, 2}, true,
         QXENC_CMD_SSO, {{"saved passwords", IDYES}, {"disable Single SignOn for all", IDNO}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll SSOEnabled=1 Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 "
         "EnableLMHOSTS=1",
         "disable Single SignOn for all"},
        {"disable SSO cancelled", {"mvkgina.dll", "msgina.dll", 2, 1, true, false, 2}, true, QXENC_CMD_SSO,
         {{"saved passwords", IDCANCEL}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll SSOEnabled=1 Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 "
         "EnableLMHOSTS=1 users=2 session",
         "saved passwords"},
        {"disable SSO while SDL is on keeps our DLL", {"mvkgina.dll", "msgina.dll", 3, 1, true, true}, true,
         QXENC_CMD_SSO, {{"saved passwords", IDYES}, {"disable Single SignOn for all", IDYES}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll logonsetd=1 Start=3 ExpectedDialupDelay=45 "
         "OldExpectedDialupDelay=10 ScavengeInterval=60 OldScavengeInterval=900 EnableLMHOSTS=1",
         nullptr},
        {"disable SSO, old DLL gone from the system directory", {"mvkgina.dll", "gone.dll", 2, 1, true}, true,
         QXENC_CMD_SSO, {{"saved passwords", IDYES}, {"disable Single SignOn for all", IDYES}, {"gone.dll", IDOK}},
         "Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1", "Could not find gone.dll"},
        {"enable SDL on no domain member", {"msgina.dll", nullptr, 3}, true, QXENC_CMD_SDL, {{"", IDOK}},
         "GinaDLL=msgina.dll Start=3 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1", "member of a domain"},
        {"enable SDL with LMHOSTS off", {"msgina.dll", nullptr, 2, 0}, true, QXENC_CMD_SDL,
         {{"enable Secure Domain Logon", IDYES}, {"Currently", IDYES}, {"reboot", IDOK}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll logonsetd=1 Start=3 ExpectedDialupDelay=45 "
         "OldExpectedDialupDelay=10 ScavengeInterval=60 OldScavengeInterval=900 EnableLMHOSTS=1 KvLMHOSTSRevert=1",
         "reboot"},
        {"enable SDL while SSO is on does not ask about the DLL", {"mvkgina.dll", "msgina.dll", 2, 1, true}, true,
         QXENC_CMD_SDL, {{"enable Secure Domain Logon", IDYES}, {"reboot", IDOK}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll SSOEnabled=1 logonsetd=1 Start=3 ExpectedDialupDelay=45 "
         "OldExpectedDialupDelay=10 ScavengeInterval=60 OldScavengeInterval=900 EnableLMHOSTS=1",
         "reboot"},
        {"disable SDL restores everything", {"mvkgina.dll", "msgina.dll", 3, 1, false, true}, true, QXENC_CMD_SDL,
         {{"disable Secure Domain Logon", IDYES}},
         "GinaDLL=msgina.dll Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 EnableLMHOSTS=1", nullptr},
        {"disable SDL while SSO is on keeps our DLL, LMHOSTS back off",
         {"mvkgina.dll", "msgina.dll", 3, 1, true, true, 0, true, true}, true, QXENC_CMD_SDL,
         {{"disable Secure Domain Logon", IDYES}},
         "GinaDLL=mvkgina.dll MvkOldGina=msgina.dll SSOEnabled=1 Start=2 ExpectedDialupDelay=10 ScavengeInterval=900 "
         "EnableLMHOSTS=0",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM");
        fs::remove_all(sysdir_);
        fs::create_directories(sysdir_);
        dll("msgina.dll");
        if (c.m.ours_installed) dll("mvkgina.dll");
        HKEY k = create(kWinlogon);
        RegCloseKey(k);
        if (c.m.gina) set_text(kWinlogon, "GinaDLL", c.m.gina);
        if (c.m.old_gina) set_text(kWinlogon, "MvkOldGina", c.m.old_gina);
        set_dword(kNetlogon, "Start", c.m.netlogon_start);
        // What an earlier SDL switch left.
        set_dword(kParams, "ExpectedDialupDelay", c.m.sdl ? 45 : 10);
        set_dword(kParams, "ScavengeInterval", c.m.sdl ? 60 : 900);
        if (c.m.sdl) {
            set_dword(kParams, "OldExpectedDialupDelay", 10);
            set_dword(kParams, "OldScavengeInterval", 900);
        }
        set_dword(kNetbt, "EnableLMHOSTS", c.m.lmhosts);
        if (c.m.lmhosts_changed) set_dword(kNetbt, "KvLMHOSTSRevert", 1);
        RegCloseKey(create(kProduct));
        if (c.m.sso) SetSSOEnabled(1);
        if (c.m.sdl) Setlogonsetd(1);
        if (c.m.users) {
            for (int i = 0; i < c.m.users; ++i)
                RegCloseKey(create((std::string(kCredentials) + "\\user" + std::to_string(i)).c_str()));
            RegCloseKey(create(kSession));
        }
        qx_os_set_admin(c.admin ? 1 : 0);
        qx_ui_box_log_clear();
        {
            QxScriptedUser user;
            for (const auto& a : c.answers) user.answer_box(a.first, a.second);
            if (c.answers.empty()) user.answer_box("", IDOK);
            qxenc_sso_command(c.command);
            if (!c.answers.empty()) {
                EXPECT_EQ(user.pending(), 0u);
            }
        }
        EXPECT_EQ(snapshot(), c.after);
        std::vector<QxBoxRecord> boxes = qx_ui_box_log();
        if (c.shown) {
            ASSERT_FALSE(boxes.empty());
            EXPECT_NE(boxes.back().text.find(c.shown), std::string::npos) << boxes.back().text;
        }
    }
}

TEST_F(Sso, MenuTextsFollowTheState) {
    RegCloseKey(create(kProduct));
    EXPECT_EQ(qxenc_sso_menu_text(QXENC_CMD_SSO), "Ena&ble SSO");
    EXPECT_EQ(qxenc_sso_menu_text(QXENC_CMD_SDL), "En&able SDL");
    SetSSOEnabled(1);
    Setlogonsetd(1);
    EXPECT_EQ(qxenc_sso_menu_text(QXENC_CMD_SSO), "&Disable SSO");
    EXPECT_EQ(qxenc_sso_menu_text(QXENC_CMD_SDL), "Dis&able SDL");
}

// A GinaDLL that is no DLL name (too long, not text) is left as it is.
TEST_F(Sso, AnUnreadableGinaDllIsLeftAlone) {
    dll("mvkgina.dll");
    RegCloseKey(create(kProduct));
    const std::string long_name(300, 'g');
    set_text(kWinlogon, "GinaDLL", long_name);
    QxScriptedUser user;
    user.answer_box("enable Single SignOn", IDYES);
    OnEnableSso();
    EXPECT_EQ(snapshot(), "GinaDLL=" + long_name);
    EXPECT_NE(log().find("is not a DLL name"), std::string::npos);
    set_dword(kWinlogon, "GinaDLL", 5);
    user.answer_box("enable Single SignOn", IDYES);
    OnEnableSso();
    EXPECT_EQ(snapshot(), "GinaDLL=5");
}

// Disabling for every user takes the stored records with all below them;
// a session copy that was not there is noted, not an error.
TEST_F(Sso, DisablingTakesTheRecordsWholeAndNotesAMissingCopy) {
    for (const char* user : {"\\alice\\old\\older", "\\bob"})
        RegCloseKey(create((std::string(kCredentials) + user).c_str()));
    set_dword((std::string(kCredentials) + "\\alice\\old").c_str(), "v", 1);
    RegCloseKey(create("SOFTWARE\\Marvisk\\Kestrevane\\CredentialsOther"));
    SetSSOEnabled(1);
    QxScriptedUser user;
    user.answer_box("saved passwords", IDYES);
    user.answer_box("disable Single SignOn for all", IDNO);
    OnDisableSso();
    EXPECT_EQ(user.pending(), 0u);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCredentials, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane\\CredentialsOther", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_NE(log().find(std::string("RecursiveRegDeleteKey: ") + kSession + " does not exist"), std::string::npos)
        << log();
    EXPECT_EQ(log().find(std::string("RecursiveRegDeleteKey: ") + kCredentials + " does not exist"), std::string::npos);
}

TEST(SsoFields, Validation) {
    struct Case {
        QxencSsoFields f;
        int string_id, focus;
    } cases[] = {
        {{"win", "pw", "pw", "kv", "kp", "kp"}, 0, 0},
        {{"", "pw", "pw", "kv", "kp", "kp"}, 173, QXENC_SSO_WIN_USER},
        {{"win", "pw", "pw", "kv", "kp", ""}, 173, QXENC_SSO_KV_CONFIRM},
        {{"win", "pw", "px", "kv", "kp", "kp"}, 151, QXENC_SSO_WIN_CONFIRM},
        {{"win", "pw", "pw", "kv", "kp", "kq"}, 151, QXENC_SSO_KV_CONFIRM},
    };
    for (const Case& c : cases) {
        int focus = -1;
        EXPECT_EQ(qxenc_sso_validate(c.f, &focus), c.string_id) << c.f.win_user << c.f.kv_confirm;
        EXPECT_EQ(focus, c.focus);
    }
}

// Unseals the stored record of a Windows user in a child process, as the
// logon module does at the next logon; the two texts, or "" on failure.
std::string unseal_in_child(const std::string& win_user, const std::string& win_pass) {
    int p[2];
    if (pipe(p) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        HKEY k = nullptr;
        uint8_t pass[SSO_SEALED_SIZE], name[SSO_SEALED_SIZE];
        uint32_t strength = 9;
        DWORD type = 0, s1 = sizeof pass, s2 = sizeof name, s3 = sizeof strength;
        char t1[256], t2[256];
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kCredentials) + "\\" + win_user).c_str(), 0, KEY_READ,
                         &k) == ERROR_SUCCESS &&
            RegQueryValueEx(k, "KVDefaultPass", nullptr, &type, pass, &s1) == ERROR_SUCCESS &&
            RegQueryValueEx(k, "KVDefaultName", nullptr, &type, name, &s2) == ERROR_SUCCESS &&
            RegQueryValueEx(k, "Strength", nullptr, &type, reinterpret_cast<BYTE*>(&strength), &s3) == ERROR_SUCCESS &&
            type == REG_BINARY && s3 == 4 &&
            sso_unseal(win_pass.c_str(), pass, static_cast<int>(strength), t1) == 0 &&
            sso_unseal(win_pass.c_str(), name, static_cast<int>(strength), t2) == 0)
            out = std::string(t2) + "/" + t1;
        if (write(p[1], out.data(), out.size()) < 0) _exit(1);
        _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[600];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

TEST_F(Sso, TheDialogStoresRecordsAnotherProcessUnseals) {
    auto fill = [](HWND d, const char* kv_confirm) {
        QxScriptedUser::type(d, QXENC_SSO_WIN_USER, "alice");
        QxScriptedUser::type(d, QXENC_SSO_WIN_PASS, "winpw");
        QxScriptedUser::type(d, QXENC_SSO_WIN_CONFIRM, "winpw");
        QxScriptedUser::type(d, QXENC_SSO_KV_USER, "alice-vpn");
        QxScriptedUser::type(d, QXENC_SSO_KV_PASS, "tunnel pw");
        QxScriptedUser::type(d, QXENC_SSO_KV_CONFIRM, kv_confirm);
        QxScriptedUser::click(d, IDOK);
    };
    {
        // A mismatching confirmation keeps the dialog open with string 151;
        // the Cancel after it stores nothing.
        QxScriptedUser user;
        user.on_dialog(QXENC_SSO_DIALOG, [&](HWND d) {
            fill(d, "tunnel px");
            QxScriptedUser::click(d, IDCANCEL);
        });
        user.answer_box("Verification does not match", IDOK);
        EXPECT_EQ(qxenc_sso_dialog(0), IDCANCEL);
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(snapshot(), "");
    }
    QxScriptedUser user;
    user.on_dialog(QXENC_SSO_DIALOG, [&](HWND d) {
        EXPECT_EQ(qx_dlg_item_text(d, QXENC_SSO_KV_USER_LABEL), qxenc_product_short_name() + " U&sername:");
        fill(d, "tunnel pw");
    });
    EXPECT_EQ(qxenc_sso_dialog(0), IDOK);
    EXPECT_EQ(unseal_in_child("alice", "winpw"), "alice-vpn/tunnel pw");
    EXPECT_EQ(unseal_in_child("alice", "wrong"), "");
    // A second Windows user gets a key of their own.
    ASSERT_EQ(qxenc_sso_store({"bob", "bobpw", "bobpw", "bob-vpn", "b pw", "b pw"}), 0);
    EXPECT_EQ(unseal_in_child("bob", "bobpw"), "bob-vpn/b pw");
    EXPECT_NE(snapshot().find("users=2"), std::string::npos);
    EXPECT_EQ(log().find("tunnel pw"), std::string::npos);
}

// A typed Windows user name that would name a nested or impossible key is
// refused with string 177, and nothing is written.
TEST_F(Sso, AWindowsUserNameThatIsNoKeyNameIsRefused) {
    for (std::string name : {std::string("..\\..\\Kestrevane"), std::string("a\\b"), std::string(300, 'u')}) {
        QxScriptedUser user;
        user.answer_box("Error encountered", IDOK);
        EXPECT_EQ(qxenc_sso_store({name, "p", "p", "k", "k", "k"}), -1) << name;
        EXPECT_EQ(user.pending(), 0u) << name;
        EXPECT_EQ(snapshot(), "") << name;
    }
}

// A registry that refuses the write shows string 177.
TEST_F(Sso, AFailedStoreShowsString177) {
    std::ofstream(dir_ + "/not-a-folder") << "x";
    qx_registry_set_dir((dir_ + "/not-a-folder").c_str());
    QxScriptedUser user;
    user.answer_box("Error encountered", IDOK);
    EXPECT_EQ(qxenc_sso_store({"carol", "p", "p", "k", "k", "k"}), -1);
    EXPECT_EQ(user.pending(), 0u);
    EXPECT_NE(log().find("RegCreateKeyEx of CredentialsKey failed"), std::string::npos);
    qx_registry_set_dir((dir_ + "/reg").c_str());
}

}  // namespace
