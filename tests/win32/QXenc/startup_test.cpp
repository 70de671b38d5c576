// The application's start-up pieces: ZLan state, SDL/SSO flags, session
// credentials sealed by another process, plug-ins, the language bundle, the
// single instance over several processes and the logon-mode waits.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/auth/qxsso.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/resource.h"
#include "platform/win/handle.h"
#include "qxuserc/client/qxuserc_db.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_services.h"
#include "tests/win32/QXenc/qxenc_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr const char* kSession = "SOFTWARE\\Marvisk\\Kestrevane\\CurrentSessionCredentials";

// Sleeps of the code under test, counted and made short.
std::atomic<uint64_t> g_slept{0};
std::atomic<int> g_sleeps{0};
std::function<void()> g_on_sleep;
void test_sleep(uint32_t ms) {
    g_slept += ms;
    ++g_sleeps;
    if (g_on_sleep) g_on_sleep();
    usleep(1000);
}

using qxenc_test::set_dword;
using qxenc_test::set_raw;
std::string log_text(const std::string& path) { return qxenc_test::read_text(path); }

class Startup : public qxenc_test::TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        qxenc_set_sleep(test_sleep);
        g_slept = 0;
        g_sleeps = 0;
        g_on_sleep = nullptr;
    }
    void TearDown() override {
        qxenc_free_guilibs();
        qxenc_close_logon_event();
        qxenc_close_instance_names();
        qxenc_reset_logon_wait();
        qxenc_set_shell_finder(nullptr);
        qxenc_set_sleep(nullptr);
        g_on_sleep = nullptr;
        TempInstall::TearDown();
    }
    void options(const std::string& members) { database("", members); }
};

TEST(ZlanState, FromTheRegistryRoutingAndPolicyClient) {
    struct Case {
        bool enabled, routing, bound;
        int state;
    } cases[] = {
        {false, false, true, QXENC_ZLAN_NOT_INSTALLED}, {false, true, false, QXENC_ZLAN_NOT_INSTALLED},
        {true, false, true, QXENC_ZLAN_ACTIVE},         {true, true, true, QXENC_ZLAN_UNUSABLE},
        {true, false, false, QXENC_ZLAN_UNUSABLE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qxenc_zlan_state(c.enabled, c.routing, c.bound), c.state)
            << c.enabled << c.routing << c.bound;
}

// A -f file of junk changes nothing and ends the parse.
TEST_F(Startup, AnOptionsFileOfJunk) {
    const std::string path = dir_ + "/junk";
    std::string junk;
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) % 256);
    std::ofstream(path, std::ios::binary) << junk;
    QxencOptions o;
    EXPECT_EQ(ProcessCmdLine(("-n before -f " + path + " -p after").c_str(), 0, QXENC_ZLAN_NOT_INSTALLED, &o), 1);
    EXPECT_FALSE(o.background);
    EXPECT_FALSE(o.isakmp);
    EXPECT_NE(o.password, "after");
}

TEST_F(Startup, SdlAndSsoFlags) {
    // No product key: getters 0, setters -1.
    EXPECT_EQ(Setlogonsetd(1), -1);
    EXPECT_EQ(GetSSOEnabled(), 0);
    set_dword(kProduct, "Other", 0);
    EXPECT_EQ(Setlogonsetd(1), 0);
    EXPECT_EQ(Getlogonsetd(), 1);
    EXPECT_EQ(SetSSOEnabled(0), 0);  // deleting a missing value is fine
    EXPECT_EQ(GetSSOEnabled(), 0);
    EXPECT_EQ(Setlogonsetd(0), 0);
    EXPECT_EQ(Getlogonsetd(), 0);
    // Only a DWORD equal to 1 means on.
    set_dword(kProduct, "SSOEnabled", 2);
    EXPECT_EQ(GetSSOEnabled(), 0);
    set_raw(kProduct, "SSOEnabled", REG_SZ, "1", 2);
    EXPECT_EQ(GetSSOEnabled(), 0);
    set_raw(kProduct, "SSOEnabled", REG_BINARY, "\x01\0\0\0\0\0\0", 8);
    EXPECT_EQ(GetSSOEnabled(), 0);
}

// MVKGINA seals the session credentials in its own process: a child here.
void seal_in_child(int strength, DWORD strength_type, DWORD strength_size, size_t name_size, const char* key_text) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t pass[SSO_SEALED_SIZE], name[SSO_SEALED_SIZE];
        int used = strength < 0 ? 2 : strength;
        bool ok = sso_seal(key_text, "s3cret pw", used > 2 ? 2 : used, pass) >= 0 &&
                  sso_seal(key_text, "alice", used > 2 ? 2 : used, name) >= 0;
        HKEY k = nullptr;
        ok = ok && RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSession, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                  nullptr) == ERROR_SUCCESS;
        if (ok) {
            RegSetValueEx(k, "KVDefaultPass", 0, REG_BINARY, pass, sizeof pass);
            RegSetValueEx(k, "KVDefaultName", 0, REG_BINARY, name, static_cast<DWORD>(name_size));
            uint32_t s = static_cast<uint32_t>(strength);
            uint8_t bytes[8] = {};
            std::memcpy(bytes, &s, 4);
            RegSetValueEx(k, "Strength", 0, strength_type, bytes, strength_size);
            RegCloseKey(k);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Startup, SessionCredentialsSealedByAnotherProcess) {
    struct Case {
        const char* what;
        int strength;
        DWORD type, size;
        size_t name_size;
        const char* key_text;
        int result;
        const char* logged;
    } cases[] = {
        {"DWORD strength", 2, REG_DWORD, 4, SSO_SEALED_SIZE, nullptr, 1, nullptr},
        {"binary strength", 1, REG_BINARY, 4, SSO_SEALED_SIZE, nullptr, 1, nullptr},
        {"strength 0", 0, REG_DWORD, 4, SSO_SEALED_SIZE, nullptr, 1, nullptr},
        {"strength 3", 3, REG_DWORD, 4, SSO_SEALED_SIZE, nullptr, 0, "Encryption Strength unknown"},
        {"strength of 8 bytes", 2, REG_BINARY, 8, SSO_SEALED_SIZE, nullptr, 0, "Encryption Strength unknown"},
        {"strength as text", 2, REG_SZ, 4, SSO_SEALED_SIZE, nullptr, 0, "Encryption Strength unknown"},
        {"cut name record", 2, REG_DWORD, 4, 100, nullptr, 0, "Decryption of KV username and password failed"},
        {"other key text", 2, REG_DWORD, 4, SSO_SEALED_SIZE, "not the session key", 0,
         "Decryption of KV username and password failed"},
    };
    for (const Case& c : cases) {
        qxenc_delete_session_credentials();
        seal_in_child(c.strength, c.type, c.size, c.name_size, c.key_text);
        char user[256], pass[256];
        std::memset(user, 'x', sizeof user);
        std::memset(pass, 'x', sizeof pass);
        EXPECT_EQ(GetKvAttrib(user, pass), c.result) << c.what;
        if (c.result) {
            EXPECT_STREQ(user, "alice") << c.what;
            EXPECT_STREQ(pass, "s3cret pw") << c.what;
        } else {
            EXPECT_EQ(pass[0], 'x') << c.what << ": nothing written on failure";
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.what;
        }
    }
    // No key: 0 without a line.
    qxenc_delete_session_credentials();
    char user[256], pass[256];
    EXPECT_EQ(GetKvAttrib(user, pass), 0);
    // The password never reaches the log.
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

TEST_F(Startup, PluginsLoadFromTheInstallationOnly) {
    const std::string bin = dir_ + "/qx/bin/";
    for (const char* v : {"good", "noreg", "badver", "nothird"})
        fs::copy_file(std::string(QX_GUILIB_DIR) + "/libguilib_" + v + ".so", bin + v + ".so");
    // A good plug-in elsewhere: reachable only by a path.
    fs::copy_file(std::string(QX_GUILIB_DIR) + "/libguilib_good.so", dir_ + "/outside.so");
    struct Case {
        const char* name;
        int loads;
        const char* logged;
    } cases[] = {
        {"good.so", 1, "LoadGuiLibs: Loaded good.so"},
        {"noreg.so", 0, "noreg.so does not export \"RegisterAgent\""},
        {"badver.so", 0, "Wrong version number 2"},
        {"nothird.so", 0, "did not supply all necessary functions"},
        {"missing.so", 0, "Failed to load missing.so"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadGuiLibs({c.name}), c.loads) << c.name;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.name;
        qxenc_free_guilibs();
    }
    for (std::string name : {dir_ + "/outside.so", std::string("../../outside.so"), std::string("..")}) {
        EXPECT_EQ(LoadGuiLibs({name}), 0) << name;
    }
    // Failures give their slot back; an empty name ends the list.
    EXPECT_EQ(LoadGuiLibs({"noreg.so", "good.so", "badver.so", "", "good.so"}), 1);
    EXPECT_EQ(qxenc_guilib_count(), 1);
    qxenc_free_guilibs();
    // An eleventh library finds no slot.
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) {
        names.push_back("copy" + std::to_string(i) + ".so");
        fs::copy_file(bin + "good.so", bin + names.back());
    }
    const std::string trace = dir_ + "/trace";
    setenv("GUILIB_TRACE", trace.c_str(), 1);
    EXPECT_EQ(LoadGuiLibs(names), QXENC_GUILIB_SLOTS);
    EXPECT_EQ(log().find("Loaded copy10.so"), std::string::npos);
    // Each loaded plug-in's exit routine runs once at the end.
    qxenc_free_guilibs();
    std::string exits = log_text(trace);
    EXPECT_EQ(std::count(exits.begin(), exits.end(), '\n'), QXENC_GUILIB_SLOTS);
    unsetenv("GUILIB_TRACE");
}

TEST_F(Startup, LanguageBundleVersions) {
    qx_ui_add_string(114, "Error in initialization.");
    struct Case {
        const char* library;  // null: no LanguageDLL value
        int result;
        const char* string114;
    } cases[] = {
        {nullptr, 0, "Error in initialization."},
        {"liblangbundle_other.so", 0, "Error in initialization."},
        {"missing.so", 0, "Error in initialization."},
        {"liblangbundle_same.so", 1, "Erreur d'initialisation."},
    };
    for (const Case& c : cases) {
        if (c.library) {
            std::string path = std::string(QX_GUILIB_DIR) + "/" + c.library;
            set_raw(kProduct, "LanguageDLL", REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1));
        }
        EXPECT_EQ(LoadExternalResources(), c.result) << (c.library ? c.library : "none");
        EXPECT_EQ(qx_ui_string(114), c.string114) << (c.library ? c.library : "none");
    }
    EXPECT_NE(log().find("My fileversion: 1.0.0.1"), std::string::npos);
    qxenc_free_external_resources();
}

TEST_F(Startup, MaxTimesToWaitValues) {
    EXPECT_EQ(MaxTimesToWait(), 12);
    EXPECT_NE(log().find("MaxTimesToWait:KVRoot key not found"), std::string::npos);
    set_dword(kProduct, "Other", 0);
    EXPECT_EQ(MaxTimesToWait(), 12);
    struct Case {
        DWORD value;
        int tries;
    } cases[] = {{0, 12}, {1, 1}, {7, 7}, {30, 30}, {31, 12}, {0xFFFFFFFF, 12}};
    for (const Case& c : cases) {
        set_dword(kProduct, "MaxTimesToWait", c.value);
        EXPECT_EQ(MaxTimesToWait(), c.tries) << c.value;
    }
    set_raw(kProduct, "MaxTimesToWait", REG_SZ, "5", 2);
    EXPECT_EQ(MaxTimesToWait(), 12);
}

// Another instance of the program: a child that runs CheckForOther and
// reports its answer on a pipe, then holds its names until told to end
// (or dies at once without letting go).
class Instance {
public:
    enum class Then { hold, crash, wait_for_logon };
    Instance(bool background, Then then, bool logon = false) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            qxenc_set_sleep(test_sleep);
            if (logon) CreateLogonEvent();
            char r = static_cast<char>('0' + CheckForOther(background));
            if (then == Then::crash) {
                if (write(up[1], &r, 1) != 1) _exit(2);
                kill(getpid(), SIGKILL);
            }
            if (then == Then::wait_for_logon) {
                qxenc_set_shell_finder([] { return false; });
                if (write(up[1], &r, 1) != 1) _exit(2);
                char how = static_cast<char>('0' + WaitForLogon());
                if (write(up[1], &how, 1) != 1) _exit(2);
            } else if (write(up[1], &r, 1) != 1) {
                _exit(2);
            }
            char c;
            if (read(down[0], &c, 1) < 0) _exit(2);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }
    ~Instance() { end(); }
    // The next character the child wrote ('0', '1', ...).
    char next() {
        char c = '?';
        if (read(from_, &c, 1) != 1) c = '!';
        return c;
    }
    void end() {
        if (pid_ <= 0) return;
        close(to_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(from_);
        pid_ = 0;
    }

private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

TEST_F(Startup, SingleInstanceOverProcesses) {
    set_dword(kProduct, "MaxTimesToWait", 3);
    struct Case {
        const char* what;
        bool first_background;
        bool second_background;
        char second;
        int sleeps;  // of 5000 ms, by the second
    } cases[] = {
        {"interactive after interactive", false, false, '1', 0},
        {"service after interactive ends at once", false, true, '1', 0},
        {"interactive waits for the service, three tries", true, false, '1', 3},
        {"service after service", true, true, '1', 0},
    };
    for (const Case& c : cases) {
        Instance first(c.first_background, Instance::Then::hold);
        ASSERT_EQ(first.next(), '0') << c.what;
        g_sleeps = 0;
        g_slept = 0;
        EXPECT_EQ(CheckForOther(c.second_background), c.second - '0') << c.what;
        EXPECT_EQ(g_sleeps, c.sleeps) << c.what;
        EXPECT_EQ(g_slept, 5000u * c.sleeps) << c.what;
        qxenc_close_instance_names();
        first.end();
    }
    EXPECT_NE(log().find("Application/Service already running, no need for KvService."), std::string::npos);
    EXPECT_NE(log().find("CheckForOther waiting for service 3"), std::string::npos);
    EXPECT_NE(log().find("ERROR: Service mutex is not free."), std::string::npos);

    // Three processes: while one runs, the two others both end, and once it
    // is gone the next may run.
    {
        Instance first(false, Instance::Then::hold);
        ASSERT_EQ(first.next(), '0');
        Instance second(true, Instance::Then::hold);
        Instance third(false, Instance::Then::hold);
        EXPECT_EQ(second.next(), '1');
        EXPECT_EQ(third.next(), '1');
    }
    EXPECT_EQ(CheckForOther(false), 0);
    qxenc_close_instance_names();
}

TEST_F(Startup, ACrashedHolderLeavesNoNameBehind) {
    for (bool background : {true, false}) {
        Instance crashed(background, Instance::Then::crash);
        ASSERT_EQ(crashed.next(), '0');
        crashed.end();
        EXPECT_EQ(CheckForOther(background), 0) << background;
        qxenc_close_instance_names();
    }
}

TEST_F(Startup, HandOverToAnInstanceWaitingForLogon) {
    Instance waiting(false, Instance::Then::wait_for_logon, true);
    ASSERT_EQ(waiting.next(), '0');
    // A second interactive instance sets the waiting one's events and ends.
    EXPECT_EQ(CheckForOther(false), 1);
    EXPECT_EQ(waiting.next(), '2');  // out by event
    HANDLE logged_on = OpenEvent("is_logged_on");
    ASSERT_NE(logged_on, nullptr);
    EXPECT_EQ(WaitForSingleObject(logged_on, 0), WAIT_OBJECT_0);
    CloseHandle(logged_on);
    // After logon a further instance only asks the first to show itself.
    EXPECT_EQ(CheckForOther(false), 1);
}

TEST_F(Startup, WaitForLogonEnds) {
    struct Case {
        const char* what;
        const char* sdl_max_wait;  // null: option missing
        int shell_after;           // sleeps until Progman appears, -1 never
        int event_after;           // sleeps until restart_kv is set, -1 never
        int stop_after;            // sleeps until the program is told to stop, -1 never
        int how;
        uint64_t waited;
    } cases[] = {
        {"Progman at once", nullptr, 0, -1, -1, 1, 0},
        {"Progman later", nullptr, 3, -1, -1, 1, 3000},
        {"restart_kv", "2000000", -1, 2, -1, 2, 2000},
        {"time-out", "2500", -1, -1, -1, 3, 3000},
        {"time-out 0 after one second", "0", -1, -1, -1, 3, 1000},
        // A negative limit is none: the wait goes on until the event.
        {"negative limit", "-5", -1, 40, -1, 2, 40000},
        {"missing limit", nullptr, -1, 40, -1, 2, 40000},
        // A stop ends a wait without a limit.
        {"stop", nullptr, -1, -1, 5, 4, 5000},
    };
    for (const Case& c : cases) {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        options(c.sdl_max_wait ? std::string("\t\t:sdl_max_wait (") + c.sdl_max_wait + ")\n" : "");
        qxenc_reset_logon_wait();
        qxenc_close_logon_event();
        static int shell_after, event_after, stop_after;
        shell_after = c.shell_after;
        event_after = c.event_after;
        stop_after = c.stop_after;
        g_sleeps = 0;
        qxenc_set_shell_finder([] { return shell_after >= 0 && g_sleeps >= shell_after; });
        g_on_sleep = [] {
            if (stop_after >= 0 && g_sleeps >= stop_after) qxenc_stop_logon_wait();
            if (event_after >= 0 && g_sleeps >= event_after) {
                HANDLE e = OpenEvent("restart_kv");
                if (e) {
                    SetEvent(e);
                    CloseHandle(e);
                }
            }
        };
        EXPECT_EQ(WaitForLogon(), c.how) << c.what;
        EXPECT_EQ(qxenc_logon_waited_ms(), c.waited) << c.what;
        g_on_sleep = nullptr;
    }
}

}  // namespace

namespace {

std::vector<std::string> g_help_shown;

// Help: the installation's help file goes to the viewer; started before
// logon and now on the user's desktop, the Windows help program is started
// in the user's context, and a failure to start it is logged.
TEST_F(Startup, HelpGoesToTheViewerOrTheUsersHelpProgram) {
    g_help_shown.clear();
    qxenc_set_help_viewer([](const std::string& file, uintptr_t data, uint32_t command) {
        g_help_shown.push_back(file + " " + std::to_string(data) + " " + std::to_string(command));
        return true;
    });
    EXPECT_EQ(qxenc_win_help(7, 1), 0);  // no installation folder known
    const std::string install = dir_ + "/qx";
    qxenc_test::set_text("SOFTWARE\\Marvisk\\Kestrevane", "InstallDir", install);
    EXPECT_EQ(qxenc_win_help(7, 1), 1);
    EXPECT_EQ(g_help_shown, (std::vector<std::string>{install + "/bin/qxenc.hlp 7 1"}));

    // The help program of the system root, with this test program as the
    // user's shell.
    setenv("QX_SYSROOT", (dir_ + "/sys").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/sys/windows");
    const std::string stub = dir_ + "/sys/windows/winhlp32.exe";
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" > \"" << dir_ << "/help-args\"\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    qxenc_set_user_context_state(true, true);
    qxenc_set_user_shell(program_invocation_short_name);
    EXPECT_EQ(qxenc_win_help(7, 1), 1);
    for (int i = 0; i < 500 && qxenc_test::read_text(dir_ + "/help-args").empty(); ++i) usleep(10000);
    EXPECT_EQ(qxenc_test::read_text(dir_ + "/help-args"), "qxenc.hlp\n");
    EXPECT_EQ(g_help_shown.size(), 1u);
    // No shell within the wait.
    qxenc_set_user_shell("qxtest-no-shell");
    qxenc_set_shell_wait_ms(300);
    EXPECT_EQ(qxenc_win_help(7, 1), 0);
    EXPECT_NE(log().find("OnSelect: Failed to run help application in user context."), std::string::npos);
    EXPECT_EQ(g_help_shown.size(), 1u);

    qxenc_set_shell_wait_ms(120000);
    qxenc_set_user_shell("explorer.exe");
    qxenc_set_user_context_state(false, true);
    qxenc_set_help_viewer(nullptr);
    unsetenv("QX_SYSROOT");
}

}  // namespace
