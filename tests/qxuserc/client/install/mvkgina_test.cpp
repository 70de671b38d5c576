// The logon module between the stand-in Winlogon and a stand-in of the
// system's credential module.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/qxcrypto/auth/qxsso.h"
#include "platform/ui/bus.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/rundir.h"
#include "platform/win/thread.h"
#include "platform/winlogon/msgina_dialog.h"
#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "platform/win/service.h"
#include "qxuserc/client/install/install_common.h"
#include "qxuserc/client/install/mvkgina.h"
#include "tests/qxuserc/client/install/install_fixture.h"
#include "tests/win32/QXenc/auth_e2e_fixture.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/sso_dlg.h"

namespace fs = std::filesystem;

namespace {

bool key_exists(const char* path) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
}

using CallsFn = int (*)(int);
using ScriptFn = void (*)(int, const char*, const char*, const char*);

class GinaTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        mvkgina_reset();
        fakes_.clear();
        gina_ = mvkgina_entries();
    }
    void TearDown() override {
        mvkgina_reset();
        for (void* h : fakes_) dlclose(h);
        InstallTest::TearDown();
    }
    void install_module(const char* built, const char* as) {
        fs::copy_file(built, sysdir_ + "/" + as, fs::copy_options::overwrite_existing);
    }
    // The stand-in module loaded under that name, for its script and calls.
    void* fake(const char* as) {
        void* h = dlopen((sysdir_ + "/" + as).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h) fakes_.push_back(h);
        return h;
    }
    int calls(const char* as, int entry) {
        void* h = fake(as);
        return h ? reinterpret_cast<CallsFn>(dlsym(h, "fake_msgina_calls"))(entry) : -1;
    }
    void script(const char* as, int result, const char* user, const char* password) {
        void* h = fake(as);
        ASSERT_NE(h, nullptr);
        reinterpret_cast<ScriptFn>(dlsym(h, "fake_msgina_script"))(result, user, password, "CORP");
    }
    std::string log_path() const { return dir_ + "/root/c/kvgina.log"; }
    void make_log() { std::ofstream(log_path()).flush(); }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : log_lines())
            if (l == text + " ") return true;
        return false;
    }
    BOOL_W start() { return qx_winlogon_start(&gina_, &context_); }
    // A clean state for the next case: the log and the whole module.
    void afresh_with_msgina() {
        TearDown();
        SetUp();
        make_log();
        install_module(QX_FAKE_MSGINA, "msgina.dll");
    }

    std::vector<void*> fakes_;
    QX_GINA_ENTRIES gina_{};
    void* context_ = nullptr;
};

TEST_F(GinaTest, TimeoutsAreClampedToTheirRanges) {
    struct Case {
        const char* name;
        std::optional<DWORD> value;
        DWORD MvkginaTimeouts::*field;
        DWORD expected;
    } cases[] = {
        {"SdlDTimeout", 500, &MvkginaTimeouts::d, 60000},     {"SdlDTimeout", 1000, &MvkginaTimeouts::d, 1000},
        {"SdlDTimeout", 120000, &MvkginaTimeouts::d, 120000}, {"SdlDTimeout", 120001, &MvkginaTimeouts::d, 60000},
        {"SdlSpTimeout", 0, &MvkginaTimeouts::sp, 15},        {"SdlSpTimeout", 61, &MvkginaTimeouts::sp, 15},
        {"SdlSpTimeout", 60, &MvkginaTimeouts::sp, 60},       {"SdlSpTimeout", 1, &MvkginaTimeouts::sp, 1},
        {"SdlPTimeout", 0, &MvkginaTimeouts::p, 0},           {"SdlPTimeout", 20001, &MvkginaTimeouts::p, 1500},
        {"SdlStTimeout", 20000, &MvkginaTimeouts::st, 20000}, {"SdlStTimeout", 0xFFFFFFFF, &MvkginaTimeouts::st, 1500},
        {"SdlOTimeout", 10001, &MvkginaTimeouts::o, 2000},    {"SdlOTimeout", 10000, &MvkginaTimeouts::o, 10000},
        {"SdlRTimeout", 10001, &MvkginaTimeouts::r, 1000},    {"SdlRTimeout", std::nullopt, &MvkginaTimeouts::r, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? std::to_string(*c.value) : "missing"));
        RegDeleteTree(HKEY_LOCAL_MACHINE, MVKGINA_TIMEOUTS_KEY);
        if (c.value) set_dword(MVKGINA_TIMEOUTS_KEY, c.name, *c.value);
        EXPECT_EQ(mvkgina_read_timeouts().*c.field, c.expected);
    }
    // A value of the wrong type counts as missing.
    set_value(MVKGINA_TIMEOUTS_KEY, "SdlDTimeout", REG_BINARY, "\x10\x27\0\0\0\0\0\0", 8);
    EXPECT_EQ(mvkgina_read_timeouts().d, 60000u);
}

TEST_F(GinaTest, LogonLogsFlagsAndTimeoutsOnlyIntoAnExistingLog) {
    install_module(QX_FAKE_MSGINA, "msgina.dll");
    set_dword(MVKGINA_TIMEOUTS_KEY, "SdlSpTimeout", 0);
    set_text(MVKGINA_PRODUCT_KEY, "SSOEnabled", "");
    ASSERT_TRUE(start());
    WLX_MPR_NOTIFY_INFO notify{};
    EXPECT_EQ(qx_winlogon_logon(&gina_, context_, &notify), WLX_SAS_ACTION_LOGON);
    EXPECT_FALSE(fs::exists(log_path()));  // no file, no log

    make_log();
    mvkgina_reset();
    ASSERT_TRUE(start());
    script("msgina.dll", WLX_SAS_ACTION_LOGON, "carol", "pw");
    EXPECT_EQ(qx_winlogon_logon(&gina_, context_, &notify), WLX_SAS_ACTION_LOGON);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "LoadGinaDLL: loaded msgina.dll ",
                               "*WlxLoggedOutSAS: Logging on ",
                               "SDL not enabled ",
                               "SSO enabled ",
                               "Timeouts: timeout=60000 stopservice=15 policy=1500 startservice=1500 observe=2000 "
                               "wait_dialog=1000 ",
                               "HandleUserAndPassword: failed to open UnameLoc registry key error=2 ",
                           }));
}

TEST_F(GinaTest, ThirdPartyModuleRoadAndEachFallBack) {
    struct Case {
        const char* what;
        std::optional<DWORD> support;
        std::optional<std::string> old_gina;  // MvkOldGina
        bool other_file;                      // "other.dll" in the system directory
        bool msgina_file;
        BOOL_W negotiated;
        const char* loaded;  // which module got the calls
        std::vector<std::string> lines;
    } cases[] = {
        {"the recorded module", 1, "other.dll", true, true, 1, "other.dll", {"Loaded third party gina dll"}},
        {"support off", 0, "other.dll", true, true, 1, "msgina.dll", {"LoadGinaDLL: loaded msgina.dll"}},
        {"no product key", std::nullopt, "other.dll", true, true, 1, "msgina.dll",
         {"LoadGinaDLL: failed to open KestrevaneLoc registry key", "LoadGinaDLL: loaded msgina.dll"}},
        {"no Winlogon key", 1, std::nullopt, true, true, 1, "msgina.dll",
         {"LoadGinaDLL: Could not open WinlogonKey", "LoadGinaDLL: loaded msgina.dll"}},
        {"an empty MvkOldGina", 1, "", true, true, 1, "msgina.dll",
         {"LoadGinaDLL: No MvkOldGina value", "LoadGinaDLL: loaded msgina.dll"}},
        {"a MvkOldGina with a folder", 1, "../system32/other.dll", true, true, 1, "msgina.dll",
         {"LoadGinaDLL: No MvkOldGina value", "LoadGinaDLL: loaded msgina.dll"}},
        {"a MvkOldGina of 300 characters", 1, std::string(300, 'o'), true, true, 1, "msgina.dll",
         {"LoadGinaDLL: No MvkOldGina value", "LoadGinaDLL: loaded msgina.dll"}},
        {"the recorded module missing", 1, "other.dll", false, true, 1, "msgina.dll",
         {"LoadGinaDLL: error in accessing Third Party DLL", "LoadGinaDLL: loaded msgina.dll"}},
        {"the recorded module is no module", 1, "broken.dll", false, true, 1, "msgina.dll",
         {"LoadGinaDLL: error in loading Third Party DLL", "LoadGinaDLL: loaded msgina.dll"}},
        {"nothing to load", 1, "other.dll", false, false, 0, nullptr, {"LoadGinaDLL: failed to load msgina.dll"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        make_log();
        if (c.support) set_dword(MVKGINA_PRODUCT_KEY, "Support3rdPartyGina", *c.support);
        if (c.old_gina) set_text(MVKGINA_WINLOGON_KEY, "MvkOldGina", *c.old_gina);
        if (c.other_file) install_module(QX_FAKE_MSGINA, "other.dll");
        if (c.msgina_file) install_module(QX_FAKE_MSGINA, "msgina.dll");
        std::ofstream(sysdir_ + "/broken.dll") << "not a module";
        EXPECT_EQ(start(), c.negotiated);
        if (c.loaded) {
            EXPECT_EQ(calls(c.loaded, 0), 1);  // WlxNegotiate went there
            EXPECT_EQ(calls(c.loaded, 1), 1);
        }
        if (c.other_file && c.msgina_file) {
            const char* other = std::string(c.loaded ? c.loaded : "") == "other.dll" ? "msgina.dll" : "other.dll";
            EXPECT_LE(calls(other, 0), 0);  // not loaded, or never called
        }
        for (const std::string& l : c.lines) EXPECT_TRUE(logged(l)) << l;
    }
}

TEST_F(GinaTest, MandatoryEntriesAndOptionalDefaults) {
    // A mandatory entry missing: its line, and Winlogon gets FALSE.
    make_log();
    install_module(QX_FAKE_MSGINA_NOLOCK, "msgina.dll");
    EXPECT_FALSE(start());
    EXPECT_TRUE(logged("Failed loading WlxIsLockOk function"));

    // Every entry of a whole module is forwarded once, with its result.
    TearDown();
    SetUp();
    install_module(QX_FAKE_MSGINA, "msgina.dll");
    ASSERT_TRUE(start());
    WLX_MPR_NOTIFY_INFO notify{};
    EXPECT_EQ(qx_winlogon_logon(&gina_, context_, &notify), WLX_SAS_ACTION_LOGON);
    EXPECT_EQ(gina_.WlxLoggedOnSAS(context_, 1, nullptr), WLX_SAS_ACTION_NONE);
    gina_.WlxDisplayLockedNotice(context_);
    EXPECT_TRUE(gina_.WlxIsLockOk(context_));
    EXPECT_EQ(gina_.WlxWkstaLockedSAS(context_, 1), WLX_SAS_ACTION_NONE);
    BOOL_W secure = 7;
    EXPECT_TRUE(gina_.WlxScreenSaverNotify(context_, &secure));
    EXPECT_EQ(secure, 0);  // the module's own answer
    EXPECT_TRUE(gina_.WlxStartApplication(context_, "", nullptr, "x"));
    EXPECT_TRUE(gina_.WlxGetStatusMessage(context_, nullptr, nullptr, 0));
    EXPECT_TRUE(gina_.WlxDisplayStatusMessage(context_, nullptr, 0, "", ""));
    EXPECT_TRUE(gina_.WlxNetworkProviderLoad(context_, &notify));
    EXPECT_TRUE(gina_.WlxRemoveStatusMessage(context_));
    qx_winlogon_logoff(&gina_, context_);
    qx_winlogon_shutdown(&gina_, context_);
    for (int i = 0; i < QX_GINA_ENTRY_COUNT; ++i) EXPECT_EQ(calls("msgina.dll", i), 1) << qx_gina_entry_names[i];

    // Without the optional entries: their defaults.
    TearDown();
    SetUp();
    install_module(QX_FAKE_MSGINA_BARE, "msgina.dll");
    ASSERT_TRUE(start());
    secure = 0;
    EXPECT_TRUE(gina_.WlxScreenSaverNotify(context_, &secure));
    EXPECT_EQ(secure, 1);
    EXPECT_FALSE(gina_.WlxStartApplication(context_, "", nullptr, "x"));
    EXPECT_FALSE(gina_.WlxGetStatusMessage(context_, nullptr, nullptr, 0));
    EXPECT_FALSE(gina_.WlxDisplayStatusMessage(context_, nullptr, 0, "", ""));
    EXPECT_FALSE(gina_.WlxNetworkProviderLoad(context_, &notify));
    EXPECT_FALSE(gina_.WlxRemoveStatusMessage(context_));
}

TEST_F(GinaTest, LogoffStopsNetlogonWithinItsTimeout) {
    struct Case {
        const char* what;
        bool sdl;
        std::optional<DWORD> sp_timeout;
        DWORD state;
        size_t pending;  // stop-pending states after the stop
        std::string line;
        size_t sleeps;
        DWORD stops;
    } cases[] = {
        {"SDL off", false, std::nullopt, SERVICE_RUNNING, 0, "", 0, 0},
        {"already stopped", true, std::nullopt, SERVICE_STOPPED, 0, "StopService: service already stopped", 0, 0},
        {"stops at once", true, std::nullopt, SERVICE_RUNNING, 0, "StopService: stopped after 1 sec", 1, 1},
        {"three pending polls", true, std::nullopt, SERVICE_RUNNING, 3, "StopService: stopped after 4 sec", 4, 1},
        {"never stops within 15", true, std::nullopt, SERVICE_RUNNING, 40,
         "StopService: failed stopping service after 15 sec", 15, 1},
        {"a time-out of 3", true, 3, SERVICE_RUNNING, 40, "StopService: failed stopping service after 3 sec", 3, 1},
        {"a time-out of 0 is 15", true, 0, SERVICE_RUNNING, 40, "StopService: failed stopping service after 15 sec",
         15, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        afresh_with_msgina();
        if (c.sdl) set_dword(MVKGINA_PRODUCT_KEY, "SDLEnabled", 1);
        if (c.sp_timeout) set_dword(MVKGINA_TIMEOUTS_KEY, "SdlSpTimeout", *c.sp_timeout);
        set_dword(std::string(MVKGINA_SESSION_KEY) + "\\Inner", "x", 1);
        qx_service_script netlogon;
        netlogon.state = c.state;
        netlogon.on_stop.assign(c.pending, SERVICE_STOP_PENDING);
        netlogon.on_stop.push_back(SERVICE_STOPPED);
        ASSERT_EQ(qx_service_set_script("Netlogon", netlogon), 1);
        ASSERT_TRUE(start());
        qx_winlogon_logoff(&gina_, context_);
        EXPECT_EQ(calls("msgina.dll", 10), 1);
        EXPECT_FALSE(key_exists(MVKGINA_SESSION_KEY));
        EXPECT_TRUE(logged("*WlxLogoff: logging off"));
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        EXPECT_EQ(sleeps_, std::vector<DWORD>(c.sleeps, 1000));
        qx_service_info info;
        ASSERT_EQ(qx_service_info_get("Netlogon", &info), 1);
        EXPECT_EQ(info.stops, c.stops);
    }
}

TEST_F(GinaTest, ShutdownSetsNetlogonToManualWithSdl) {
    struct Case {
        const char* what;
        const char* flag;  // the value that turns SDL on, null: off
        DWORD flag_value;
        DWORD start_after;
    } cases[] = {
        {"SDL off", nullptr, 0, 2},
        {"SDLEnabled", "SDLEnabled", 0, 3},
        {"the client's logonsetd", "logonsetd", 1, 3},
        {"logonsetd 0", "logonsetd", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        afresh_with_msgina();
        // The client keeps its flag under the other spelling of the key.
        if (c.flag) set_dword("SOFTWARE\\Marvisk\\Kestrevane", c.flag, c.flag_value);
        set_dword(MVKGINA_NETLOGON_KEY, "Start", 2);
        ASSERT_TRUE(start());
        qx_winlogon_shutdown(&gina_, context_);
        EXPECT_EQ(calls("msgina.dll", 11), 1);
        DWORD v = 0;
        ASSERT_EQ(qxinst_read_dword(HKEY_LOCAL_MACHINE, MVKGINA_NETLOGON_KEY, "Start", &v), QxinstRead::ok);
        EXPECT_EQ(v, c.start_after);
        EXPECT_EQ(logged("SetNetlogonStartParam: start value set to =3"), c.start_after == 3);
    }
    // An unreadable Start is logged; the shut-down goes on.
    RegDeleteTree(HKEY_LOCAL_MACHINE, MVKGINA_NETLOGON_KEY);
    qx_winlogon_shutdown(&gina_, context_);
    EXPECT_TRUE(logged("UpdateNetlogonParamOnShutdown: failed to query  Netlogon start parameter error=2"));
}

class SsoTest : public GinaTest {
protected:
    void SetUp() override {
        GinaTest::SetUp();
        make_log();
        install_module(QX_FAKE_MSGINA, "msgina.dll");
        set_dword(MVKGINA_PRODUCT_KEY, "SSOEnabled", 1);
    }
    // What the client stores for a Windows user: its credentials sealed
    // with the user's Windows password.
    void store(const char* user, const char* windows_password, const char* name, const char* password,
               int strength) {
        uint8_t sealed_name[SSO_SEALED_SIZE], sealed_pass[SSO_SEALED_SIZE];
        ASSERT_EQ(sso_seal(windows_password, name, strength, sealed_name), strength);
        ASSERT_EQ(sso_seal(windows_password, password, strength, sealed_pass), strength);
        std::string key = std::string(MVKGINA_CREDENTIALS_KEY) + "\\" + user;
        set_value(key, "KVDefaultName", REG_BINARY, sealed_name, sizeof sealed_name);
        set_value(key, "KVDefaultPass", REG_BINARY, sealed_pass, sizeof sealed_pass);
        int32_t s = strength;
        set_value(key, "Strength", REG_BINARY, &s, 4);
    }
    // The session copy as the client reads it.
    bool session(std::string* name, std::string* password) {
        HKEY k = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, MVKGINA_SESSION_KEY, 0, KEY_READ, &k) != 0) return false;
        uint8_t n[SSO_SEALED_SIZE], p[SSO_SEALED_SIZE];
        int32_t strength = -1;
        DWORD sn = sizeof n, sp = sizeof p, ss = 4, type = 0;
        bool ok = RegQueryValueEx(k, "KVDefaultName", nullptr, nullptr, n, &sn) == 0 &&
                  RegQueryValueEx(k, "KVDefaultPass", nullptr, nullptr, p, &sp) == 0 &&
                  RegQueryValueEx(k, "Strength", nullptr, &type, reinterpret_cast<BYTE*>(&strength), &ss) == 0 &&
                  type == REG_BINARY;
        RegCloseKey(k);
        char tn[SSO_BUFFER_SIZE], tp[SSO_BUFFER_SIZE];
        if (!ok || sso_unseal(nullptr, n, strength, tn) != 0 || sso_unseal(nullptr, p, strength, tp) != 0)
            return false;
        *name = tn;
        *password = tp;
        return true;
    }
    int logon(const char* user, const char* windows_password, int result = WLX_SAS_ACTION_LOGON) {
        if (!start()) return -1;
        script("msgina.dll", result, user, windows_password);
        WLX_MPR_NOTIFY_INFO notify{};
        return qx_winlogon_logon(&gina_, context_, &notify);
    }
};

TEST_F(SsoTest, RightPasswordLeavesASessionCopyWrongOneRemovesIt) {
    for (int strength : {0, 1, 2}) {
        SCOPED_TRACE(strength);
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane");
        set_dword(MVKGINA_PRODUCT_KEY, "SSOEnabled", 1);
        store("alice", "Winter 2026!", "alice.vpn", "tunnel \"pass\" word", strength);
        mvkgina_reset();
        EXPECT_EQ(logon("alice", "Winter 2026!"), WLX_SAS_ACTION_LOGON);
        std::string name, password;
        ASSERT_TRUE(session(&name, &password));
        EXPECT_EQ(name, "alice.vpn");
        EXPECT_EQ(password, "tunnel \"pass\" word");
        int st = -1;
        ASSERT_TRUE(mvkgina_unsealed(&name, &password, &st));
        EXPECT_EQ(st, strength);

        // The wrong Windows password: the session copy goes.
        mvkgina_reset();
        EXPECT_EQ(logon("alice", "winter 2026!"), WLX_SAS_ACTION_LOGON);
        EXPECT_FALSE(key_exists(MVKGINA_SESSION_KEY));
        EXPECT_FALSE(mvkgina_unsealed(&name, &password, &st));
        EXPECT_TRUE(logged("HandleUserAndPassword: user entered an unknown NT password for this NT user"));
    }
    // A cancelled logon writes nothing.
    RegDeleteTree(HKEY_LOCAL_MACHINE, MVKGINA_SESSION_KEY);
    mvkgina_reset();
    EXPECT_EQ(logon("alice", "Winter 2026!", WLX_SAS_ACTION_NONE), WLX_SAS_ACTION_NONE);
    EXPECT_FALSE(key_exists(MVKGINA_SESSION_KEY));
}

TEST_F(SsoTest, DamagedStoredValuesAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        const char* value;
        DWORD type;
        std::string data;
        std::string line;
    } cases[] = {
        {"a 10-byte KVDefaultPass", "KVDefaultPass", REG_BINARY, std::string(10, 'p'),
         "HandleUserAndPassword: failed to query KVDefaultPass registry value error=13"},
        {"a 265-byte KVDefaultName", "KVDefaultName", REG_BINARY, std::string(265, 'n'),
         "HandleUserAndPassword: failed to query KVDefaultName registry value error=13"},
        {"a KVDefaultPass as text", "KVDefaultPass", REG_SZ, std::string(264, 's'),
         "HandleUserAndPassword: failed to query KVDefaultPass registry value error=13"},
        {"an 8-byte Strength", "Strength", REG_BINARY, std::string("\x01\0\0\0\0\0\0\0", 8),
         "HandleUserAndPassword: failed to query Strength registry value error=13"},
        {"a Strength of 3", "Strength", REG_BINARY, std::string("\x03\0\0\0", 4), ""},
        {"a Strength of -1", "Strength", REG_BINARY, std::string("\xff\xff\xff\xff", 4), ""},
        {"a damaged seal", "KVDefaultName", REG_BINARY, std::string(264, '\x5a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store("bob", "pw", "bob.vpn", "secret", 2);
        set_value(std::string(MVKGINA_CREDENTIALS_KEY) + "\\bob", c.value, c.type, c.data.data(), c.data.size());
        set_dword(MVKGINA_SESSION_KEY, "Earlier", 1);
        mvkgina_reset();
        EXPECT_EQ(logon("bob", "pw"), WLX_SAS_ACTION_LOGON);
        std::string name, password;
        int st;
        EXPECT_FALSE(mvkgina_unsealed(&name, &password, &st));
        EXPECT_TRUE(key_exists(MVKGINA_SESSION_KEY));  // nothing changed
        EXPECT_FALSE(session(&name, &password));
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
    // A user name that would reach another key is never looked up.
    mvkgina_reset();
    store("bob", "pw", "bob.vpn", "secret", 2);
    EXPECT_EQ(HandleUserAndPassword("bob\\..\\bob", "pw", "CORP"), 0);
    EXPECT_EQ(HandleUserAndPassword(std::string(256, 'u').c_str(), "pw", "CORP"), 0);
    EXPECT_EQ(HandleUserAndPassword("bob", "pw", "CORP"), 1);
}

TEST_F(SsoTest, RecordLoginInfoRefusesWhatItCannotSeal) {
    EXPECT_EQ(RecordLoginInfo("n", "p", 2), 1);
    std::string name, password;
    ASSERT_TRUE(session(&name, &password));
    EXPECT_EQ(name, "n");
    EXPECT_EQ(logged("RecordLoginInfo: GinaCrypt failed 1"), false);
    RegDeleteTree(HKEY_LOCAL_MACHINE, MVKGINA_SESSION_KEY);
    // A text that leaves no room for the stamp.
    EXPECT_EQ(RecordLoginInfo("n", std::string(252, 'p').c_str(), 2), 0);
    EXPECT_FALSE(key_exists(MVKGINA_SESSION_KEY));
}

// A logon with SDL on: the stand-in module's dialog, typed by the scripted
// user, captured by the hook; the client started in logon mode.
class SdlTest : public SsoTest {
protected:
    void SetUp() override {
        SsoTest::SetUp();
        qx_msgina_add_template();
        set_dword(MVKGINA_PRODUCT_KEY, "SDLEnabled", 1);
        set_dword(MVKGINA_TIMEOUTS_KEY, "SdlDTimeout", 1000);
        set_dword(MVKGINA_TIMEOUTS_KEY, "SdlPTimeout", 11);
        set_dword(MVKGINA_TIMEOUTS_KEY, "SdlStTimeout", 12);
        set_dword(MVKGINA_TIMEOUTS_KEY, "SdlOTimeout", 13);
        set_dword(MVKGINA_TIMEOUTS_KEY, "SdlRTimeout", 14);
        set_dword(MVKGINA_NETLOGON_KEY, "Start", 3);
        qx_service_script netlogon;
        ASSERT_EQ(qx_service_set_script("Netlogon", netlogon), 1);
        install_ = dir_ + "/qx";
        fs::create_directories(install_ + "/bin");
        set_text("SOFTWARE\\Marvisk\\QX9", "QXDIR", install_);
        qx_process_records_clear();
    }
    void TearDown() override {
        for (const qx_process_record& r : qx_process_records())
            if (r.pid) kill(static_cast<pid_t>(r.pid), SIGTERM);
        SsoTest::TearDown();
    }
    // A client that only notes how it was started.
    void stub_client() {
        std::string path = install_ + "/bin/qxenc";
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // Types the credentials into the logon dialog when it opens.
    void type_on_logon(QxScriptedUser& user, const std::string& name, const std::string& password) {
        user.on_dialog(QX_MSGINA_LOGON_DIALOG, [name, password](HWND dlg) {
            QxScriptedUser::type(dlg, QX_MSGINA_USER, name);
            QxScriptedUser::type(dlg, QX_MSGINA_PASSWORD, password);
            QxScriptedUser::type(dlg, QX_MSGINA_DOMAIN, "CORP");
            QxScriptedUser::click(dlg, IDOK);
        });
    }
    int logon_by_dialog() {
        if (!start()) return -1;
        script("msgina.dll", 0, nullptr, nullptr);
        WLX_MPR_NOTIFY_INFO notify{};
        int r = qx_winlogon_logon(&gina_, context_, &notify);
        notify_ = {notify.user_name ? notify.user_name : "", notify.password ? notify.password : ""};
        return r;
    }
    std::vector<std::string> client_command() {
        auto records = qx_process_records();
        return records.empty() ? std::vector<std::string>{} : qx_split_command_line(records.back().command_line);
    }
    DWORD netlogon_start() {
        DWORD v = 0;
        qxinst_read_dword(HKEY_LOCAL_MACHINE, MVKGINA_NETLOGON_KEY, "Start", &v);
        return v;
    }
    DWORD netlogon_starts() {
        qx_service_info info;
        return qx_service_info_get("Netlogon", &info) == 1 ? info.starts : 0;
    }
    std::string install_;
    std::pair<std::string, std::string> notify_;
};

// Every WM_COMMAND a top-level window of this process gets.
class CommandWatcher {
public:
    CommandWatcher() {
        thread_ = std::thread([this] {
            HWND w = CreateWindowEx("frame", "watcher", 0,
                                    [](HWND, UINT m, WPARAM wp, LPARAM, void* data) -> LRESULT {
                                        auto* self = static_cast<CommandWatcher*>(data);
                                        if (m == WM_COMMAND) {
                                            std::lock_guard lock(self->mu_);
                                            self->seen_.push_back(wp);
                                        }
                                        return 0;
                                    },
                                    this);
            tid_ = GetCurrentThreadId();
            ready_ = true;
            qx_ui_pump_until([this] { return stop_.load(); }, 30000);
            DestroyWindow(w);
        });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CommandWatcher() {
        stop_ = true;
        qx_ui_wake(tid_);
        thread_.join();
    }
    std::vector<WPARAM> seen(size_t want) {
        QxScriptedUser::wait_for(
            [&] {
                std::lock_guard lock(mu_);
                return seen_.size() >= want;
            },
            5000);
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::vector<WPARAM> seen_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<DWORD> tid_{0};
    std::thread thread_;
};

TEST_F(SdlTest, TypedCredentialsAreCapturedAndTheClientGetsNoPassword) {
    stub_client();
    store("alice", "Winter 2026!", "alice vpn\" -p x", "tunnel pass", 2);
    QxScriptedUser user;
    type_on_logon(user, "alice", "Winter 2026!");
    CommandWatcher watcher;
    EXPECT_EQ(logon_by_dialog(), WLX_SAS_ACTION_LOGON);
    EXPECT_EQ(user.pending(), 0u);
    EXPECT_EQ(notify_.first, "alice");  // the module's own logon went on

    // The session copy is there before the client starts, and the client's
    // command line holds the user name as one word and no password.
    std::string name, password;
    ASSERT_TRUE(session(&name, &password));
    EXPECT_EQ(password, "tunnel pass");
    EXPECT_EQ(client_command(), (std::vector<std::string>{install_ + "/bin/qxenc", "-l", "-n", "alice vpn\" -p x"}));
    for (const qx_process_record& r : qx_process_records()) {
        EXPECT_EQ(r.command_line.find("tunnel pass"), std::string::npos);
        EXPECT_EQ(r.command_line.find("Winter"), std::string::npos);
        EXPECT_EQ(r.desktop, "Winsta0\\default");
    }
    // Policy and start-service pauses around Netlogon's start, then the
    // observe pause and the pause between the two broadcasts.
    EXPECT_EQ(sleeps_, (std::vector<DWORD>{11, 12, 13, 14}));
    EXPECT_EQ(netlogon_starts(), 1u);
    EXPECT_EQ(netlogon_start(), 2u);
    EXPECT_EQ(watcher.seen(4), (std::vector<WPARAM>{IDCANCEL, IDOK, IDCANCEL, IDOK}));
    // The stub never set the signal: the wait ran out, and that is logged.
    EXPECT_TRUE(logged("create_waiting_object: wait num 1 timed out"));
    EXPECT_TRUE(logged("create_waiting_object: wait num 2 timed out"));
    for (const char* l : {"First entrance to WndFilterProc", "State machine 1", "State machine 2",
                          "Executing SDL and SSO functions", "End hook function"})
        EXPECT_TRUE(logged(l)) << l;
    for (const std::string& l : log_lines()) {
        EXPECT_EQ(l.find("Winter"), std::string::npos) << l;
        EXPECT_EQ(l.find("tunnel pass"), std::string::npos) << l;
    }
}

TEST_F(SdlTest, WrongWindowsPasswordStartsTheClientAlone) {
    stub_client();
    store("alice", "Winter 2026!", "alice.vpn", "tunnel pass", 1);
    set_dword(MVKGINA_SESSION_KEY, "Earlier", 1);
    QxScriptedUser user;
    type_on_logon(user, "alice", "winter 2026!");
    EXPECT_EQ(logon_by_dialog(), WLX_SAS_ACTION_LOGON);
    EXPECT_FALSE(key_exists(MVKGINA_SESSION_KEY));
    EXPECT_EQ(client_command(), (std::vector<std::string>{install_ + "/bin/qxenc", "-l"}));
}

TEST_F(SdlTest, NoClientStillStartsNetlogonAndCancelStartsNothingMore) {
    // No client program: Netlogon is started at once, the logon goes on.
    QxScriptedUser user;
    type_on_logon(user, "bob", "pw");
    EXPECT_EQ(logon_by_dialog(), WLX_SAS_ACTION_LOGON);
    EXPECT_TRUE(logged("run_KV: Failed to CreateProcess error=2"));
    EXPECT_EQ(netlogon_starts(), 1u);
    EXPECT_EQ(mvkgina_client_thread(), -1);
    EXPECT_EQ(sleeps_, (std::vector<DWORD>{13, 14}));
    EXPECT_EQ(netlogon_start(), 2u);

    // A cancelled logon: nothing after the module's answer.
    mvkgina_reset();
    sleeps_.clear();
    set_dword(MVKGINA_NETLOGON_KEY, "Start", 3);
    user.on_dialog(QX_MSGINA_LOGON_DIALOG, [](HWND dlg) { QxScriptedUser::click(dlg, IDCANCEL); });
    EXPECT_EQ(logon_by_dialog(), WLX_SAS_ACTION_NONE);
    EXPECT_EQ(netlogon_starts(), 1u);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(netlogon_start(), 3u);
    EXPECT_FALSE(key_exists(MVKGINA_SESSION_KEY));
}

TEST_F(SdlTest, OnlyTheClientsAccountCanReleaseTheLogon) {
    set_dword(MVKGINA_TIMEOUTS_KEY, "SdlDTimeout", 120000);
    mvkgina_reset();
    ASSERT_TRUE(start());
    script("msgina.dll", WLX_SAS_ACTION_LOGON, "bob", "pw");
    std::string path = qx_rundir_path("WAIT_FOR_KV_READY", ".event");
    std::atomic<int> other_opened{-1};
    std::thread client([&] {
        QxScriptedUser::wait_for([&] { return fs::exists(path); }, 10000);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (geteuid() == 0) {
            pid_t pid = fork();
            if (pid == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                HANDLE h = OpenEvent("WAIT_FOR_KV_READY");
                _exit(h && SetEvent(h) ? 1 : 0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            other_opened = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // The client's own account sets it and the logon goes on at once.
        HANDLE h = OpenEvent("WAIT_FOR_KV_READY");
        ASSERT_NE(h, nullptr);
        SetEvent(h);
        CloseHandle(h);
    });
    auto t0 = std::chrono::steady_clock::now();
    WLX_MPR_NOTIFY_INFO notify{};
    EXPECT_EQ(qx_winlogon_logon(&gina_, context_, &notify), WLX_SAS_ACTION_LOGON);
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_FALSE(logged("create_waiting_object: wait num 2 timed out"));
    if (geteuid() == 0) {
        EXPECT_EQ(other_opened.load(), 0);
    }
}

// MVKGINA as Winlogon has it: the shared library loaded by path, once per
// process (its state is reset by its own hook between tests).
struct SharedModule {
    void* handle = nullptr;
    void (*reset)() = nullptr;
    long (*client_thread)() = nullptr;
    static const SharedModule& get() {
        static const SharedModule m = [] {
            SharedModule out;
            out.handle = dlopen(QX_MVKGINA, RTLD_NOW | RTLD_LOCAL);
            if (!out.handle) return out;
            out.reset = reinterpret_cast<void (*)()>(dlsym(out.handle, "_Z13mvkgina_resetv"));
            out.client_thread = reinterpret_cast<long (*)()>(dlsym(out.handle, "_Z21mvkgina_client_threadv"));
            return out;
        }();
        return m;
    }
};

TEST(SharedModuleTest, WinlogonFindsEveryEntryInTheModuleItself) {
    const SharedModule& m = SharedModule::get();
    ASSERT_NE(m.handle, nullptr) << dlerror();
    QX_GINA_ENTRIES e{};
    EXPECT_EQ(qx_gina_resolve(m.handle, &e), -1);
    // The module's own code, not the copy this test program links.
    const QX_GINA_ENTRIES linked = mvkgina_entries();
    const auto* got = reinterpret_cast<void* const*>(&e);
    const auto* host = reinterpret_cast<void* const*>(&linked);
    for (int i = 0; i < QX_GINA_ENTRY_COUNT; ++i) {
        SCOPED_TRACE(qx_gina_entry_names[i]);
        EXPECT_NE(got[i], nullptr);
        EXPECT_NE(got[i], host[i]);
        Dl_info info{};
        ASSERT_NE(dladdr(got[i], &info), 0);
        EXPECT_EQ(fs::path(info.dli_fname).filename(), "MVKGINA.so");
    }
    EXPECT_NE(m.reset, nullptr);
    EXPECT_NE(m.client_thread, nullptr);
}

// The whole logon with the real client, headless on its in-process driver:
// the fake Winlogon runs the shared MVKGINA, which starts the client in logon
// mode from the capture; the client's first load, with the tables its
// compiled policy defines, sets the signal, and Netlogon starts once that wait is over.
class RealClientTest : public SdlTest {
protected:
    void SetUp() override {
        SdlTest::SetUp();
        const SharedModule& m = SharedModule::get();
        ASSERT_NE(m.handle, nullptr) << dlerror();
        ASSERT_NE(m.reset, nullptr);
        m.reset();
        ASSERT_EQ(qx_gina_resolve(m.handle, &gina_), -1);
        // The engine starts only with a DH group (the installation's setup),
        // and loads a compiled policy.
        qxenc_test::write_installation(
            install_, "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n\t:options ()\n)\n");
        fs::create_symlink(QX_QXENC, install_ + "/bin/qxenc");
        std::ofstream(install_ + "/state/userc.lg") << "formats\nline\n";
        std::ofstream(install_ + "/state/userc.fc") << "# code\n1\n2\n";
        // The compiled policy defines the tables the load fills: topology,
        // gateways, requests and SAs.
        std::ofstream tab(install_ + "/state/userc.tab");
        for (const char* t : {"userc_topology", "userc_enc_domain_gws_table", "userc_encrypt_DNS", "udp_enc_gws_table",
                              "userc_resolved_gw", "userc_session", "IKE_SA_table", "userc_request",
                              "userc_encapsulating_gateways", "inbound_SPI", "outbound_SPI", "userc_ike_local_port"})
            tab << "%name " << t << "\n%attr 100 5 0\n";
        tab.close();
        // What the client inherits.
        for (const char* name : {"QXDIR", "QX_STATEDIR", "QX_SYSROOT", "QXENC_RDP_PORT"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("QXDIR", install_.c_str(), 1);
        setenv("QX_STATEDIR", (install_ + "/state").c_str(), 1);
        setenv("QX_SYSROOT", (install_ + "/sysroot").c_str(), 1);
        setenv("QXENC_RDP_PORT", "0", 1);
    }
    void TearDown() override {
        if (const SharedModule& m = SharedModule::get(); m.reset) m.reset();
        for (auto& [name, v] : saved_) {
            if (v) setenv(name.c_str(), v->c_str(), 1);
            else unsetenv(name.c_str());
        }
        SdlTest::TearDown();
    }
    std::string client_log() const {
        std::ifstream in(install_ + "/sysroot/c/qxenc.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A top-level window in a process of its own, as the client's dialogs are:
// it notes the WM_COMMANDs that reach it and tells them over a pipe.
class OtherProcessWindow {
public:
    OtherProcessWindow() {
        if (pipe(pipe_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(pipe_[0]);
            static std::string* got = new std::string;
            static int count = 0;
            HWND w = CreateWindowEx(
                "other", "other", 0,
                [](HWND, UINT m, WPARAM wp, LPARAM, void*) -> LRESULT {
                    if (m == WM_COMMAND) {
                        *got += std::to_string(LOWORD(wp)) + " ";
                        ++count;
                    }
                    return 0;
                },
                nullptr);
            char ready = w && qx_bus_start() ? 'r' : 'x';
            if (write(pipe_[1], &ready, 1) != 1) _exit(1);
            qx_ui_pump_until([] { return count >= 2; }, 120000);
            _exit(write(pipe_[1], got->data(), got->size()) == static_cast<ssize_t>(got->size()) ? 0 : 1);
        }
        close(pipe_[1]);
        char ready = 0;
        ready_ = pid_ > 0 && read(pipe_[0], &ready, 1) == 1 && ready == 'r';
    }
    ~OtherProcessWindow() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(pipe_[0]);
    }
    bool ready() const { return ready_; }
    // The command ids it saw, once it has seen two (within 30 s).
    std::string commands() {
        std::string out;
        char buf[64];
        pollfd p{pipe_[0], POLLIN, 0};
        while (poll(&p, 1, 30000) == 1) {
            ssize_t n = read(pipe_[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(RealClientTest, LogonStartsTheClientHeadlessInLogonMode) {
    // Bounds far beyond the client's start: a wait that ends by its bound
    // shows in the log and in the time taken.
    set_dword(MVKGINA_TIMEOUTS_KEY, "SdlDTimeout", 90000);
    OtherProcessWindow other;
    ASSERT_TRUE(other.ready());
    QxScriptedUser user;
    type_on_logon(user, "carol", "pw");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(logon_by_dialog(), WLX_SAS_ACTION_LOGON);
    auto took = std::chrono::steady_clock::now() - t0;
    std::string log = client_log();
    EXPECT_NE(log.find("KV Launched before logon"), std::string::npos) << log;
    EXPECT_NE(log.find("qxuserc_exec_switch: load."), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to load topology"), std::string::npos) << log;
    EXPECT_EQ(log.find("KV_ALIVE_SIGNAL"), std::string::npos) << log;
    // The logon went on by the client's signals, not the bounds: its Load
    // set the first, its answer to "prepare-qxenc" the second.
    EXPECT_TRUE(logged("Executing SDL and SSO functions"));
    EXPECT_FALSE(logged("create_waiting_object: wait num 1 timed out"));
    EXPECT_FALSE(logged("create_waiting_object: wait num 2 timed out"));
    EXPECT_FALSE(logged("notify_kv_and_wait: failed to PostThreadMessage"));
    EXPECT_LT(took, std::chrono::seconds(60));
    // Both broadcasts reached the other process's window, Cancel first.
    EXPECT_EQ(other.commands(), "2 1 ");
    EXPECT_EQ(client_command(), (std::vector<std::string>{install_ + "/bin/qxenc", "-l"}));
    EXPECT_GT(SharedModule::get().client_thread(), 0);
    EXPECT_EQ(mvkgina_client_thread(), -1);  // the linked copy took no part
    EXPECT_EQ(sleeps_, (std::vector<DWORD>{11, 12, 13, 14}));
    EXPECT_EQ(netlogon_starts(), 1u);
    EXPECT_EQ(netlogon_start(), 2u);

    // "change-qxenc" moved the client to the user's desktop, where it waits
    // for the user's shell; a later instance's "restart_kv" ends the wait.
    auto logged_by_client = [&](const char* text) {
        return QxScriptedUser::wait_for([&] { return client_log().find(text) != std::string::npos; }, 30000);
    };
    ASSERT_TRUE(logged_by_client("OnChangeDesktop: signal recieved")) << client_log();
    EXPECT_EQ(client_log().find("WaitForLogon: out by"), std::string::npos) << client_log();
    HANDLE restart = OpenEvent("restart_kv");
    ASSERT_NE(restart, nullptr);
    SetEvent(restart);
    CloseHandle(restart);
    EXPECT_TRUE(logged_by_client("WaitForLogon: out by event")) << client_log();
}

// The logon and the client's first prompt in one run: the record the
// client's single sign-on dialog stored, the Windows credentials typed into
// the logon dialog, the session copy the logon module writes, the client's
// start-up with the command line the logon module started it with, and the
// engine's first prompt for the site.
class LogonToFirstPromptTest : public SdlTest {
protected:
    // The client's half: the engine with its QXZ site and stub gateway, the
    // view, the password cache, and the dialog that asks when nothing else
    // answers (the scripted user types the site's credentials into it).
    struct Client : qxenc_test::AuthEndToEnd {
        using AuthEndToEnd::cache;
        using AuthEndToEnd::dialogs;
        using AuthEndToEnd::first_packet;
        using AuthEndToEnd::gw;
        using AuthEndToEnd::host;
        using AuthEndToEnd::log_text;
        using AuthEndToEnd::SetUp;
        using AuthEndToEnd::TearDown;
        void TestBody() override {}
    };
    // The engine first: the logon's registry, run folder and system root
    // are then the ones both halves use.
    void SetUp() override {
        client_ = std::make_unique<Client>();
        client_->SetUp();
        if (HasFatalFailure()) return;
        SdlTest::SetUp();
        stub_client();
        // The logon module as Winlogon loads it.
        const SharedModule& m = SharedModule::get();
        ASSERT_NE(m.handle, nullptr) << dlerror();
        ASSERT_NE(m.reset, nullptr);
        m.reset();
        ASSERT_EQ(qx_gina_resolve(m.handle, &gina_), -1);
    }
    void TearDown() override {
        if (const SharedModule& m = SharedModule::get(); m.reset) m.reset();
        if (client_) client_->TearDown();
        SdlTest::TearDown();
    }
    // qxenc's start-up over the arguments the logon module started it with.
    QxencOptions start_client() {
        const std::vector<std::string> argv = client_command();
        std::string line;
        for (size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? " " : "") + argv[i];
        QxencOptions options;
        EXPECT_NE(ProcessCmdLine(line.c_str(), 0, qxenc_zlan_state(false, false, false), &options), 0) << line;
        qxenc_take_session_credentials(options, GetSSOEnabled() != 0, client_->host.session());
        return options;
    }
    std::unique_ptr<Client> client_;
};

TEST_F(LogonToFirstPromptTest, TheWindowsLogonSignsTheClientOnAtItsFirstPrompt) {
    const char* kWindows = "Winter 2026!";
    QxencSsoFields record{"alice", kWindows, kWindows, "alice", qxenc_test::kPassword, qxenc_test::kPassword};
    ASSERT_EQ(qxenc_sso_store(record), 0);
    struct Case {
        const char* what;
        const char* typed;  // the Windows password at the logon
        std::vector<std::string> arguments;
        bool copy;  // the session copy after the logon
        int dialogs;
    } cases[] = {
        {"the Windows password", kWindows, {"-l", "-n", "alice"}, true, 0},
        {"a wrong Windows password", "winter 2026!", {"-l"}, false, 1},
    };
    uint32_t sport = 1060;
    std::vector<std::string> command_lines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedModule::get().reset();
        qx_process_records_clear();
        set_dword(MVKGINA_NETLOGON_KEY, "Start", 3);
        client_->host.clear_session();
        client_->cache = std::make_unique<PasswordCache>(client_->host);
        client_->dialogs = 0;
        client_->gw.requests.clear();

        QxScriptedUser user;
        type_on_logon(user, "alice", c.typed);
        ASSERT_EQ(logon_by_dialog(), WLX_SAS_ACTION_LOGON);
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(notify_.first, "alice");
        EXPECT_EQ(netlogon_start(), 2u);
        EXPECT_EQ(key_exists(MVKGINA_SESSION_KEY), c.copy);
        std::vector<std::string> command{install_ + "/bin/qxenc"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(client_command(), command);
        EXPECT_EQ(mvkgina_client_thread(), -1);  // the linked copy took no part
        for (const qx_process_record& r : qx_process_records()) command_lines.push_back(r.command_line);

        const QxencOptions options = start_client();
        EXPECT_TRUE(options.password.empty());
        // The copy's credentials wait for the first prompt; without one
        // there is nothing to answer it with.
        EXPECT_EQ(client_->host.session()->user, c.copy ? "alice" : "");
        EXPECT_EQ(client_->host.session()->password, c.copy ? qxenc_test::kPassword : "");
        ASSERT_EQ(client_->first_packet(sport++), QxDrvPacket::passed) << client_->log_text();
        EXPECT_EQ(client_->dialogs, c.dialogs);
        EXPECT_EQ(client_->gw.requests.size(), 1u);
    }
    // Neither password is in a log or on a command line.
    std::vector<std::string> seen = log_lines();
    seen.push_back(client_->log_text());
    seen.insert(seen.end(), command_lines.begin(), command_lines.end());
    for (const std::string& text : seen)
        for (const char* secret : {qxenc_test::kPassword, "inter 2026!"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(CommandLineTest, ArgumentVectorSurvivesTheSplit) {
    const std::vector<std::vector<std::string>> cases = {
        {"/opt/kv/bin/qxenc", "-l"},
        {"/opt/Program Files/bin/qxenc", "-l", "-n", "first last"},
        {"q", "a\"b", "c\\\\\"d", "tail\\", "tail\\\\", "", "-p", "\"quoted\""},
        {"q", "a\\b\\c", "  lead and trail  ", "tab\there"},
    };
    for (const auto& argv : cases) EXPECT_EQ(qx_split_command_line(qxinst_command_line(argv)), argv);
}

}  // namespace

