// The application's start-up pieces that stand apart from the engine: the
// ZLan state, the SDL/SSO flags, the session credentials, the plug-ins, the
// language bundle and the logon-mode waits.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <cstring>
#include <thread>

#include "lib/qxcrypto/auth/qxsso.h"
#include "lib/qxu/qxprint.h"
#include "platform/mkprod/mkprod.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"
#include "platform/win/handle.h"
#include "qxuserc/client/qxuserc_db.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr const char* kSessionKey = "SOFTWARE\\Marvisk\\Kestrevane\\CurrentSessionCredentials";
constexpr const char* kFileVersion = "1.0.0.1";

}  // namespace

int qxenc_zlan_state(bool zlan_enabled, bool ip_routing, bool dtm_bound) {
    if (!zlan_enabled) return QXENC_ZLAN_NOT_INSTALLED;
    return ip_routing || !dtm_bound ? QXENC_ZLAN_UNUSABLE : QXENC_ZLAN_ACTIVE;
}

void qxenc_load_strings() {
    static const struct {
        UINT id;
        const char* text;
    } kStrings[] = {
        {104, "Windows sockets initialization failed."},
        {122, ": Idle"},
        {123, ": Encrypting"},
        {132, "Internal Error"},
        {135, ":\nPerforming IKE Negotiation."},
        {139, ": Blocking"},
        {166, "Do you want to block all IP connectivity?"},
        {168, "Do you want to block all IP connectivity?\nYou will lose your current policy!"},
        {215, "Cannot find the requested application"},
        {217, "Cannot run the requested utility"},
        {61454, "Site data is corrupt. Please update Site."},
        {255, "Do you want to disable the security policy?\nThis may prevent you from accessing some network "
              "resources!"},
        {1001, "Error in communication with the engine."},
        {114, "Error in initialization."},
        {121, "Are you sure you want to erase all passwords?"},
        {125, "Are you sure you want to replace the password?"},
        {151, "Verification does not match password"},
        {152, "You must reboot for feature to be enabled"},
        {153, "Machine not configured as member of a domain"},
        {154, "Could not find entrust.ini file."},
        {155, "You must have Administrator Privileges for this action"},
        {157, "Error: the system directory could not be located\nSingle SignOn Enabling failed"},
        {161, "Single SignOn is enabled!\n Your saved credentials will take effect in the next boot."},
        {164, "Single SignOn is enabled!\nPlease configure Single SignOn to invoke the feature."},
        {170, "Would you like to delete the saved passwords of all users of %s on this machine?\n"
              "Yes deletes every user's, No only yours."},
        {172, "You have deleted your saved password(s). Would you like to disable Single SignOn for all users on this "
              "machine? \n"},
        {173, "None of the fields may be empty"},
        {177, "Error encountered"},
        {33945, "Are you sure you want to enable Secure Domain Logon?"},
        {33946, "Are you sure you want to disable Secure Domain Logon?"},
        {33947, "Are you sure you want to enable Single SignOn?"},
    };
    for (const auto& s : kStrings) qx_ui_add_string(s.id, s.text);
}

// ---- SDL and SSO flags ----

namespace {

int get_flag(const char* value, const char* who) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "%s: could not open KVRoot regkey, error %d", who, static_cast<int>(r));
        return 0;
    }
    DWORD data = 0, type = 0, size = sizeof data;
    r = RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data && data == 1 ? 1 : 0;
}

int set_flag(const char* value, int on, const char* who) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key);
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "%s: could not open KVRoot regkey, error %d", who, static_cast<int>(r));
        return -1;
    }
    if (on) {
        DWORD one = 1;
        r = RegSetValueEx(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    } else {
        r = RegDeleteValue(key, value);
        if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? 0 : -1;
}

}  // namespace

int Getlogonsetd() { return get_flag("logonsetd", "Getlogonsetd"); }
int Setlogonsetd(int on) { return set_flag("logonsetd", on, "Setlogonsetd"); }
int GetSSOEnabled() { return get_flag("SSOEnabled", "GetSSOEnabled"); }
int SetSSOEnabled(int on) { return set_flag("SSOEnabled", on, "SetSSOEnabled"); }

// ---- Session credentials ----

int GetKvAttrib(char* user_name, char* password) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionKey, 0, KEY_READ, &key);
    if (r == ERROR_FILE_NOT_FOUND) return 0;
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "GetKvAttrib: regOpenKey on KvCurrentCredentials returned %d", static_cast<int>(r));
        return 0;
    }
    uint8_t pass[SSO_SEALED_SIZE] = {}, name[SSO_SEALED_SIZE] = {};
    uint8_t strength_data[8] = {};
    struct Want {
        const char* value;
        uint8_t* data;
        DWORD room;
        DWORD size;
        DWORD type;
    } want[] = {{"KVDefaultPass", pass, sizeof pass, 0, 0},
                {"KVDefaultName", name, sizeof name, 0, 0},
                {"Strength", strength_data, sizeof strength_data, 0, 0}};
    for (Want& w : want) {
        w.size = w.room;
        r = RegQueryValueEx(key, w.value, nullptr, &w.type, w.data, &w.size);
        if (r != ERROR_SUCCESS) {
            qx_error_log(0, 0, "GetKvAttrib: RegQueryValueEx on Credentials\\%s returned %d", w.value,
                         static_cast<int>(r));
            RegCloseKey(key);
            return 0;
        }
    }
    RegCloseKey(key);
    // A record of another size is not one MVKGINA wrote: unsealing it would
    // read past what was stored.
    if (want[0].size != SSO_SEALED_SIZE || want[1].size != SSO_SEALED_SIZE) {
        qx_error_log(0, 0, "GetKvAttrib: Decryption of KV username and password failed");
        return 0;
    }
    // Strength is a DWORD, or 4 bytes of binary as the credential dialog writes it.
    const Want& s = want[2];
    if (s.size != 4 || (s.type != REG_DWORD && s.type != REG_BINARY)) {
        qx_error_log(0, 0, "GetKvAttrib: Encryption Strength unknown, SSO credentials not decrypted");
        return 0;
    }
    uint32_t strength = 0;
    std::memcpy(&strength, strength_data, 4);
    if (strength > 2) {
        qx_error_log(0, 0, "GetKvAttrib: Encryption Strength unknown, SSO credentials not decrypted");
        return 0;
    }
    char pass_text[SSO_BUFFER_SIZE] = {}, name_text[SSO_BUFFER_SIZE] = {};
    if (sso_unseal(nullptr, pass, static_cast<int>(strength), pass_text) != 0 ||
        sso_unseal(nullptr, name, static_cast<int>(strength), name_text) != 0) {
        qx_error_log(0, 0, "GetKvAttrib: Decryption of KV username and password failed");
        std::memset(pass_text, 0, sizeof pass_text);
        return 0;
    }
    std::memcpy(password, pass_text, SSO_BUFFER_SIZE);
    std::memcpy(user_name, name_text, SSO_BUFFER_SIZE);
    password[SSO_BUFFER_SIZE - 1] = user_name[SSO_BUFFER_SIZE - 1] = '\0';
    std::memset(pass_text, 0, sizeof pass_text);
    return 1;
}

void qxenc_delete_session_credentials() { RegDeleteTree(HKEY_LOCAL_MACHINE, kSessionKey); }

void qxenc_take_session_credentials(QxencOptions& options, bool sso, QxencSessionCredentials* session) {
    char user[256] = {}, pass[256] = {};
    if (options.password.empty() && sso && GetKvAttrib(user, pass)) {
        options.user_name = user;
        options.password = pass;
    } else {
        qxenc_delete_session_credentials();
    }
    std::memset(pass, 0, sizeof pass);
    session->user = options.user_name;
    session->password = options.password;
    session->use_certificate = options.use_cert;
    session->profile_path = options.certificate;
    qxenc_wipe(options.password);
}

// ---- Plug-ins ----

namespace {

using EntryPoint = void*;
using VendorDescriptionFn = const char* (*)();
using RegisterAgentFn = int (*)(int* version, EntryPoint* ep1, EntryPoint* ep2, EntryPoint* ep3, EntryPoint* ep4,
                                EntryPoint* ep5, void (*erase)());

struct GuiLib {
    void* module = nullptr;
    EntryPoint entry[5] = {};
};

GuiLib g_libs[QXENC_GUILIB_SLOTS];
int g_lib_count = 0;
void (*g_erase)() = nullptr;

void erase_for_plugins() {
    if (g_erase) g_erase();
}

// Loads one library into slot; false when a check fails (nothing kept).
bool load_one(const std::string& name, GuiLib* slot) {
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        qx_error_log(0, 0, "LoadGuiLibs: Failed to load %s", name.c_str());
        return false;
    }
    const char* qxdir = std::getenv("QXDIR");
    std::string path = std::string(qxdir ? qxdir : "") + "/bin/" + name;
    void* module = qxdir ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!module) {
        qx_error_log(0, 0, "LoadGuiLibs: Failed to load %s", name.c_str());
        return false;
    }
    qx_error_log(0, 0, "LoadGuiLibs: Loaded %s", name.c_str());
    auto fail = [&](const char* what) {
        if (what) qx_error_log(0, 0, "LoadGuiLibs: %s does not export \"%s\"", name.c_str(), what);
        dlclose(module);
        return false;
    };
    auto vendor = reinterpret_cast<VendorDescriptionFn>(dlsym(module, "VendorDescription"));
    if (!vendor) return fail("VendorDescription");
    if (qx_verbose) {
        const char* text = vendor();
        qx_debug_log(0, 0, "LoadGuiLibs: VendorDescription: %s", text ? text : "");
    }
    auto reg = reinterpret_cast<RegisterAgentFn>(dlsym(module, "RegisterAgent"));
    if (!reg) return fail("RegisterAgent");
    int version = 0;
    GuiLib lib;
    lib.module = module;
    int r = reg(&version, &lib.entry[0], &lib.entry[1], &lib.entry[2], &lib.entry[3], &lib.entry[4],
                erase_for_plugins);
    if (r != 0) {
        qx_error_log(0, 0, "LoadGuiLibs: RegisterAgent returned %d", r);
        return fail(nullptr);
    }
    if (!lib.entry[0] || !lib.entry[2] || !lib.entry[3]) {
        qx_error_log(0, 0, "LoadGuiLibs: RegisterAgent did not supply all necessary functions");
        return fail(nullptr);
    }
    if (version != 1) {
        qx_error_log(0, 0, "LoadGuiLibs: Wrong version number %d", version);
        return fail(nullptr);
    }
    *slot = lib;
    return true;
}

}  // namespace

void qxenc_set_erase_passwords(void (*erase)()) { g_erase = erase; }
void qxenc_erase_passwords() { erase_for_plugins(); }

int LoadGuiLibs(const std::vector<std::string>& names) {
    int loaded = 0;
    for (const std::string& name : names) {
        if (g_lib_count >= QXENC_GUILIB_SLOTS) break;
        if (name.empty()) break;
        if (load_one(name, &g_libs[g_lib_count])) {
            ++g_lib_count;
            ++loaded;
        }
    }
    return loaded;
}

int qxenc_guilib_count() { return g_lib_count; }

void* qxenc_guilib_entry(int slot, int n) {
    return slot >= 0 && slot < g_lib_count && n >= 0 && n < 5 ? g_libs[slot].entry[n] : nullptr;
}

void qxenc_free_guilibs() {
    for (int i = 0; i < g_lib_count; ++i) {
        if (g_libs[i].entry[4]) reinterpret_cast<void (*)()>(g_libs[i].entry[4])();
        dlclose(g_libs[i].module);
        g_libs[i] = GuiLib();
    }
    g_lib_count = 0;
}

// ---- Language bundle ----

namespace {
void* g_language = nullptr;
}

const char* qxenc_file_version() { return kFileVersion; }

// The bundle exports QxFileVersion() and QxStringTable(&count), an array of
// {id, text} pairs.
struct QxencBundleString {
    unsigned id;
    const char* text;
};

int LoadExternalResources() {
    std::optional<std::string> dll = GetKestrevaneLanguageDLL();
    if (!dll || dll->empty()) return 0;
    void* module = dlopen(dll->c_str(), RTLD_NOW | RTLD_LOCAL);
    auto version_fn = module ? reinterpret_cast<const char* (*)()>(dlsym(module, "QxFileVersion")) : nullptr;
    const char* theirs = version_fn ? version_fn() : nullptr;
    if (!theirs) {
        qx_error_log(0, 0, "LoadExternalResources: Missing version info for %s", dll->c_str());
        if (module) dlclose(module);
        return 0;
    }
    if (std::strncmp(kFileVersion, theirs, 7) != 0) {
        qx_error_log(0, 0, "LoadExternalResources: My fileversion: %s; %s fileversion: %s", kFileVersion,
                     dll->c_str(), theirs);
        dlclose(module);
        return 0;
    }
    auto table_fn = reinterpret_cast<const QxencBundleString* (*)(size_t*)>(dlsym(module, "QxStringTable"));
    size_t count = 0;
    const QxencBundleString* table = table_fn ? table_fn(&count) : nullptr;
    if (!table) {
        qx_error_log(0, 0, "InistInstance: Could not load resource");
        dlclose(module);
        return 0;
    }
    std::map<UINT, std::string> strings;
    for (size_t i = 0; i < count; ++i)
        if (table[i].text) strings[table[i].id] = table[i].text;
    qx_ui_set_strings(strings, theirs);
    qxenc_free_external_resources();
    g_language = module;
    return 1;
}

void qxenc_free_external_resources() {
    if (g_language) dlclose(g_language);
    g_language = nullptr;
}

// ---- Logon mode ----

namespace {

void real_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void (*g_sleep)(uint32_t) = real_sleep;

bool progman_present() {
    for (HWND w : qx_windows(QX_DESKTOP_DEFAULT, true))
        if (qx_window_class(w) == "Progman") return true;
    DWORD pid = 0;
    return qxenc_find_process("explorer.exe", &pid) == 1;
}
bool (*g_shell_found)() = progman_present;

HANDLE g_logon_event = nullptr;
HANDLE g_restart_event = nullptr;
uint64_t g_waited_ms = 0;
std::atomic<bool> g_logon_wait_stopped{false};

}  // namespace

void qxenc_set_sleep(void (*sleep_ms)(uint32_t)) { g_sleep = sleep_ms ? sleep_ms : real_sleep; }
void qxenc_sleep(uint32_t ms) { g_sleep(ms); }

int CreateLogonEvent() {
    if (g_logon_event) return 1;
    g_logon_event = CreateEvent(1, 0, "is_logged_on");
    if (!g_logon_event) {
        qx_error_log(0, 0, "CreateLogonEvent: failed to create is_logged_on event");
        return 0;
    }
    // "restart_kv" is held from here on: a second instance that hands over
    // before the wait for logon begins would otherwise set an event that
    // vanishes with its handle.
    if (!g_restart_event) g_restart_event = CreateEvent(1, 0, "restart_kv");
    return 1;
}

void qxenc_close_logon_event() {
    if (g_logon_event) CloseHandle(g_logon_event);
    if (g_restart_event) CloseHandle(g_restart_event);
    g_logon_event = g_restart_event = nullptr;
}

void qxenc_set_shell_finder(bool (*shell_found)()) { g_shell_found = shell_found ? shell_found : progman_present; }

int WaitForLogon() {
    if (!g_restart_event) g_restart_event = CreateEvent(1, 0, "restart_kv");
    if (!g_restart_event) {
        qx_error_log(0, 0, "WaitForLogon: failed to create restart_kv event");
        return 0;
    }
    for (;;) {
        if (g_shell_found()) {
            g_sleep(250);
            qx_error_log(0, 0, "WaitForLogon: out by Progman");
            return 1;
        }
        if (WaitForSingleObject(g_restart_event, 0) == WAIT_OBJECT_0) {
            qx_error_log(0, 0, "WaitForLogon: out by event");
            return 2;
        }
        // Without a limit nothing else would end the wait of a program told
        // to stop.
        if (g_logon_wait_stopped) {
            qx_error_log(0, 0, "WaitForLogon: out by stop");
            return 4;
        }
        // A negative limit, as a missing option reads, means no limit.
        int limit = qxuserc_db_get_sdl_max_wait();
        if (limit >= 0 && static_cast<uint64_t>(limit) < g_waited_ms) {
            qx_error_log(0, 0, "WaitForLogon: out by timeout");
            return 3;
        }
        g_sleep(1000);
        g_waited_ms += 1000;
    }
}

void qxenc_stop_logon_wait() { g_logon_wait_stopped = true; }
uint64_t qxenc_logon_waited_ms() { return g_waited_ms; }
void qxenc_reset_logon_wait() {
    g_waited_ms = 0;
    g_logon_wait_stopped = false;
}

// ---- The move between desktops ----

namespace {
QxencWindowMaker g_maker;
bool g_on_user_desktop = true;
UINT g_msg_prepare = 0, g_msg_change = 0;
}  // namespace

int ChangeThreadDesktop(int which) {
    if (which != 0 && which != 1) {
        qx_error_log(0, 0, "ChangeThreadDesktop: failed to open Winlogon desktop");
        return 0;
    }
    qx_thread_set_desktop(which == 0 ? QX_DESKTOP_WINLOGON : QX_DESKTOP_DEFAULT);
    g_on_user_desktop = which == 1;
    return 1;
}

bool qxenc_on_user_desktop() { return g_on_user_desktop; }

void OnPrepareToCloseKV() {
    qxenc_set_boxes_suppressed(true);
    for (int desktop : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
        for (HWND w : qx_windows(desktop, true))
            if (qx_dialog_template_id(w) != 0) EndDialog(w, IDCANCEL);
    HANDLE ready = OpenEvent("WAIT_FOR_KV_READY");
    if (!ready) {
        qx_error_log(0, 0, "OnPrepareToCloseKV: failed to open event");
        return;
    }
    SetEvent(ready);
    CloseHandle(ready);
}

void qxenc_set_window_maker(const QxencWindowMaker& maker) { g_maker = maker; }

int OnChangeDesktop() {
    qx_error_log(0, 0, "OnChangeDesktop: signal recieved");
    int ok = 1;
    {
        std::lock_guard lock(qxenc_app_lock());
        if (g_maker.destroy) g_maker.destroy();
        ChangeThreadDesktop(1);
        WaitForLogon();
        qxenc_set_user_context_state(true, true);
        if (g_maker.create && !g_maker.create()) {
            qx_error_log(0, 0, "OnChangeDesktop: ProcessShellCommand failed");
            ok = 0;
        }
    }
    qxenc_set_boxes_suppressed(false);
    return ok;
}

void qxenc_install_logon_messages() {
    g_msg_prepare = RegisterWindowMessage("prepare-qxenc");
    g_msg_change = RegisterWindowMessage("change-qxenc");
    qx_thread_set_handler([](const MSG& m) {
        if (m.message == g_msg_prepare && m.message) OnPrepareToCloseKV();
        else if (m.message == g_msg_change && m.message) OnChangeDesktop();
    });
}
