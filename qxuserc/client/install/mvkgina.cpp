#include "qxuserc/client/install/mvkgina.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/auth/qxsso.h"
#include "platform/ui/bus.h"
#include "platform/ui/window.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/thread.h"
#include "platform/win/osinfo.h"
#include "platform/win/service.h"
#include "qxuserc/client/install/install_common.h"

namespace {

constexpr LONG ERROR_INVALID_DATA = 13;

// Winlogon calls every entry on one thread; the state is that thread's.
struct Gina {
    void* module = nullptr;
    QX_GINA_ENTRIES e{};
    bool sdl = false;
    bool sso = false;
    MvkginaTimeouts t;
    QxinstLog log;
    bool first_call = true;
    bool unsealed = false;
    char name[SSO_BUFFER_SIZE] = {};
    char password[SSO_BUFFER_SIZE] = {};
    int strength = 0;
    bool recorded = false;  // the session copy of this logon is written

    // The capture of the typed credentials.
    HHOOK hook = 0;
    bool first_hook = true;
    int state = 0;
    bool ok_pressed = false;
    bool executed = false;  // the SDL and SSO functions ran for this logon
    bool resending = false;
    char* typed[3] = {};    // user name, password, domain
    long client_tid = -1;
};

constexpr size_t kTyped = 264;
enum { kUser, kPassword, kDomain };

Gina& g() {
    static auto* s = new Gina;
    return *s;
}

// The typed texts are wiped before they go.
void free_typed() {
    for (char*& b : g().typed) {
        if (!b) continue;
        OPENSSL_cleanse(b, kTyped);
        delete[] b;
        b = nullptr;
    }
}

void wipe_credentials() {
    OPENSSL_cleanse(g().name, sizeof g().name);
    OPENSSL_cleanse(g().password, sizeof g().password);
    g().unsealed = false;
}

void line(const std::string& text) { g().log.write(text + " \n"); }
void line_error(const std::string& text, long error) { g().log.write(text + " error=" + std::to_string(error) + " \n"); }

void open_log() {
    std::string drive;
    qxinst_read_text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane", "LogDrive", 64, &drive);
    char letter = !drive.empty() && std::isalpha(static_cast<unsigned char>(drive[0])) ? drive[0] : 'c';
    g().log.open(std::string(1, letter) + ":\\kvgina.log", false, 100000);
}

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

void read_flags() {
    DWORD setd = 0;
    g().sdl = qxinst_value_present(HKEY_LOCAL_MACHINE, MVKGINA_PRODUCT_KEY, "SDLEnabled") ||
              (qxinst_read_dword(HKEY_LOCAL_MACHINE, MVKGINA_PRODUCT_KEY, "logonsetd", &setd) == QxinstRead::ok &&
               setd == 1);
    g().sso = qxinst_value_present(HKEY_LOCAL_MACHINE, MVKGINA_PRODUCT_KEY, "SSOEnabled");
    line(g().sdl ? "SDL enabled" : "SDL not enabled");
    line(g().sso ? "SSO enabled" : "SSO not enabled");
}

// A sealed value: exactly 264 bytes of REG_BINARY.
LONG read_sealed(HKEY key, const char* name, uint8_t* out) {
    DWORD type = 0, size = SSO_SEALED_SIZE + 1;
    uint8_t buf[SSO_SEALED_SIZE + 1];
    LONG r = RegQueryValueEx(key, name, nullptr, &type, buf, &size);
    if (r == ERROR_SUCCESS && (type != REG_BINARY || size != SSO_SEALED_SIZE)) r = ERROR_INVALID_DATA;
    if (r == ERROR_MORE_DATA) r = ERROR_INVALID_DATA;
    if (r == ERROR_SUCCESS) std::memcpy(out, buf, SSO_SEALED_SIZE);
    OPENSSL_cleanse(buf, sizeof buf);
    return r;
}

HANDLE open_netlogon(DWORD access, HANDLE* manager) {
    *manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!*manager) {
        line("MyStopService: failed to OpenSCManager");
        return nullptr;
    }
    HANDLE s = OpenService(*manager, "Netlogon", access);
    if (!s) line("MyStopService: failed to OpenService");
    return s;
}

}  // namespace

MvkginaTimeouts mvkgina_read_timeouts() {
    MvkginaTimeouts t;
    struct Spec {
        const char* name;
        DWORD low, high;
        DWORD* slot;
    } specs[] = {
        {"SdlDTimeout", 1000, 120000, &t.d}, {"SdlSpTimeout", 1, 60, &t.sp},   {"SdlPTimeout", 0, 20000, &t.p},
        {"SdlStTimeout", 0, 20000, &t.st},   {"SdlOTimeout", 0, 10000, &t.o}, {"SdlRTimeout", 0, 10000, &t.r},
    };
    for (const Spec& s : specs) {
        DWORD v = 0;
        if (qxinst_read_dword(HKEY_LOCAL_MACHINE, MVKGINA_TIMEOUTS_KEY, s.name, &v) == QxinstRead::ok && v >= s.low &&
            v <= s.high)
            *s.slot = v;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "Timeouts: timeout=%u stopservice=%u policy=%u startservice=%u observe=%u wait_dialog=%u",
                  static_cast<unsigned>(t.d), static_cast<unsigned>(t.sp), static_cast<unsigned>(t.p),
                  static_cast<unsigned>(t.st), static_cast<unsigned>(t.o), static_cast<unsigned>(t.r));
    line(text);
    return t;
}

bool mvkgina_sdl_enabled() { return g().sdl; }
bool mvkgina_sso_enabled() { return g().sso; }

int LoadGinaDLL() {
    Gina& s = g();
    char sysdir[512];
    DWORD n = GetSystemDirectory(sysdir, sizeof sysdir);
    bool have_sysdir = n > 0 && n < sizeof sysdir;
    DWORD third = 0;
    QxinstRead r = qxinst_read_dword(HKEY_LOCAL_MACHINE, MVKGINA_PRODUCT_KEY, "Support3rdPartyGina", &third);
    if (r == QxinstRead::no_key) line("LoadGinaDLL: failed to open KestrevaneLoc registry key");
    if (r == QxinstRead::ok && third != 0) {
        std::string other;
        QxinstRead w = qxinst_read_text(HKEY_LOCAL_MACHINE, MVKGINA_WINLOGON_KEY, "MvkOldGina", 256, &other);
        // A file name of the system directory, nothing more: no folder part
        // may take the module from elsewhere.
        bool plain = w == QxinstRead::ok && !other.empty() && other.size() < 256 &&
                     other.find_first_of("/\\:") == std::string::npos && other != "." && other != "..";
        if (w == QxinstRead::no_key) line("LoadGinaDLL: Could not open WinlogonKey");
        else if (!plain) line("LoadGinaDLL: No MvkOldGina value");
        else if (!have_sysdir) line("LoadGinaDLL: error in GetSystemDirectory");
        else {
            std::string path = std::string(sysdir) + "/" + other;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) line("LoadGinaDLL: error in accessing Third Party DLL");
            else if (!(s.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)))
                line("LoadGinaDLL: error in loading Third Party DLL");
            else line("Loaded third party gina dll");
        }
    }
    if (!s.module && have_sysdir) {
        s.module = dlopen((std::string(sysdir) + "/msgina.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (s.module) line("LoadGinaDLL: loaded msgina.dll");
    }
    if (!s.module) {
        line("LoadGinaDLL: failed to load msgina.dll");
        return 0;
    }
    return 1;
}

namespace {

// The session copy goes with everything below it; a copy that was not there
// is noted.
void delete_session_copy() {
    LONG r = RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, MVKGINA_SESSION_KEY);
    if (r == ERROR_FILE_NOT_FOUND) line_error("RecursiveRegDeleteKey: KvCurrentCredentials key does not exist", r);
}

}  // namespace

int HandleUserAndPassword(const char* user, const char* password, const char* /*domain*/) {
    Gina& s = g();
    wipe_credentials();
    if (!user || !password) return 0;
    // The user name becomes a key name: it may not reach another key.
    size_t ulen = std::strlen(user);
    if (ulen == 0 || ulen > 255 || std::strchr(user, '\\')) {
        line("HandleUserAndPassword: failed to open UnameLoc registry key");
        return 0;
    }
    Key k;
    std::string path = std::string(MVKGINA_CREDENTIALS_KEY) + "\\" + user;
    LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &k.h);
    if (r != ERROR_SUCCESS) {
        line_error("HandleUserAndPassword: failed to open UnameLoc registry key", r);
        return 0;
    }
    uint8_t pass_value[SSO_SEALED_SIZE], name_value[SSO_SEALED_SIZE];
    if ((r = read_sealed(k.h, "KVDefaultPass", pass_value)) != ERROR_SUCCESS) {
        line_error("HandleUserAndPassword: failed to query KVDefaultPass registry value", r);
        return 0;
    }
    if ((r = read_sealed(k.h, "KVDefaultName", name_value)) != ERROR_SUCCESS) {
        line_error("HandleUserAndPassword: failed to query KVDefaultName registry value", r);
        return 0;
    }
    uint8_t strength_bytes[8];
    DWORD type = 0, size = sizeof strength_bytes;
    r = RegQueryValueEx(k.h, "Strength", nullptr, &type, strength_bytes, &size);
    if (r == ERROR_SUCCESS && (size != 4 || (type != REG_BINARY && type != REG_DWORD))) r = ERROR_INVALID_DATA;
    if (r == ERROR_MORE_DATA) r = ERROR_INVALID_DATA;
    if (r != ERROR_SUCCESS) {
        line_error("HandleUserAndPassword: failed to query Strength registry value", r);
        return 0;
    }
    int32_t strength = 0;
    std::memcpy(&strength, strength_bytes, 4);
    if (strength < 0 || strength > 2) return 0;
    char pass_text[SSO_BUFFER_SIZE], name_text[SSO_BUFFER_SIZE];
    bool pass_ok = sso_unseal(password, pass_value, strength, pass_text) == 0;
    bool name_ok = sso_unseal(password, name_value, strength, name_text) == 0;
    if (pass_ok && name_ok) {
        std::memcpy(s.password, pass_text, sizeof s.password);
        std::memcpy(s.name, name_text, sizeof s.name);
        s.strength = strength;
        s.unsealed = true;
    } else if (!pass_ok && !name_ok) {
        line("HandleUserAndPassword: user entered an unknown NT password for this NT user");
        delete_session_copy();
    }
    OPENSSL_cleanse(pass_text, sizeof pass_text);
    OPENSSL_cleanse(name_text, sizeof name_text);
    OPENSSL_cleanse(pass_value, sizeof pass_value);
    return s.unsealed ? 1 : 0;
}

int RecordLoginInfo(const char* name, const char* password, int strength) {
    uint8_t pass_value[SSO_SEALED_SIZE], name_value[SSO_SEALED_SIZE];
    if (sso_seal(nullptr, password, strength, pass_value) != strength) {
        line("RecordLoginInfo: GinaCrypt failed 1");
        return 0;
    }
    if (sso_seal(nullptr, name, strength, name_value) != strength) {
        line("RecordLoginInfo: GinaCrypt failed 2");
        return 0;
    }
    Key k;
    LONG r = RegCreateKeyEx(HKEY_LOCAL_MACHINE, MVKGINA_SESSION_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h,
                            nullptr);
    if (r != ERROR_SUCCESS) {
        line_error("RecordLoginInfo: failed to create KvCurrentCredentials registry key", r);
        return 0;
    }
    int32_t st = strength;
    struct {
        const char* name;
        const uint8_t* data;
        DWORD size;
    } values[] = {{"KVDefaultPass", pass_value, SSO_SEALED_SIZE},
                  {"KVDefaultName", name_value, SSO_SEALED_SIZE},
                  {"Strength", reinterpret_cast<const uint8_t*>(&st), 4}};
    for (const auto& v : values) {
        if ((r = RegSetValueEx(k.h, v.name, 0, REG_BINARY, v.data, v.size)) != ERROR_SUCCESS) {
            line_error(std::string("RecordLoginInfo: failed to set ") + v.name + " registry value", r);
            return 0;
        }
    }
    return 1;
}

void StopService() {
    HANDLE manager = nullptr;
    HANDLE s = open_netlogon(SERVICE_QUERY_STATUS | SERVICE_STOP, &manager);
    if (s) {
        SERVICE_STATUS st;
        if (!QueryServiceStatus(s, &st)) line("StopService: failed to QueryServiceStatus");
        else if (st.dwCurrentState != SERVICE_RUNNING) line("StopService: service already stopped");
        else if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) line("MyStopService: ControlService failed");
        else {
            DWORD secs = 1;
            qxinst_sleep(1000);
            bool queried = QueryServiceStatus(s, &st);
            while (queried && st.dwCurrentState == SERVICE_STOP_PENDING && secs < g().t.sp) {
                qxinst_sleep(1000);
                ++secs;
                queried = QueryServiceStatus(s, &st);
            }
            char text[80];
            bool stopped = queried && st.dwCurrentState == SERVICE_STOPPED;
            std::snprintf(text, sizeof text, stopped ? "StopService: stopped after %u sec"
                                                     : "StopService: failed stopping service after %u sec",
                          static_cast<unsigned>(secs));
            line(text);
        }
        CloseServiceHandle(s);
    }
    if (manager) CloseServiceHandle(manager);
}

long mvkgina_client_thread() { return g().client_tid; }

int create_waiting_object(int num, const char* name, DWORD ms) {
    HANDLE ev = CreateEvent(1, 0, name);
    char text[96];
    if (!ev) {
        std::snprintf(text, sizeof text, "create_waiting_object: failed to create_waiting_object num %d", num);
        line(text);
        return 0;
    }
    uint32_t r = WaitForSingleObject(ev, ms);
    CloseHandle(ev);
    if (r == WAIT_OBJECT_0) return 1;
    std::snprintf(text, sizeof text,
                  r == WAIT_TIMEOUT ? "create_waiting_object: wait num %d timed out"
                                    : "create_waiting_object: wait num %d failed",
                  num);
    line(text);
    return 0;
}

long run_KV() {
    Gina& s = g();
    std::string dir;
    if (!qxinst_install_dir(&dir)) {
        line("run_KV: Failed to CreateProcess");
        return -1;
    }
    std::string program = dir + "/bin/qxenc";
    std::vector<std::string> argv{program, "-l"};
    // The password reaches the client by the session copy only: a command
    // line is there for every process to read.
    if (s.sso && s.unsealed && s.recorded) {
        argv.push_back("-n");
        argv.push_back(s.name);
    }
    STARTUPINFO si;
    si.lpDesktop = "Winsta0\\default";
    PROCESS_INFORMATION pi;
    if (!CreateProcess(program.c_str(), qxinst_command_line(argv).c_str(), NORMAL_PRIORITY_CLASS, &si, nullptr, &pi)) {
        line_error("run_KV: Failed to CreateProcess", static_cast<long>(GetLastError()));
        return -1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    s.client_tid = static_cast<long>(pi.dwThreadId);
    return s.client_tid;
}

namespace {

// Posts a registered message to the client's thread.
bool post_to_client(const char* message, const char* who) {
    UINT m = RegisterWindowMessage(message);
    if (!m) {
        line(std::string(who) + ": failed to register window message");
        return false;
    }
    if (g().client_tid < 0) return false;
    if (!PostThreadMessage(static_cast<DWORD>(g().client_tid), m, 0, 0)) {
        line(std::string(who) + ": failed to PostThreadMessage");
        return false;
    }
    return true;
}

void broadcast_close_dialog() {
    PostMessage(HWND_BROADCAST, WM_COMMAND, IDCANCEL, 0);
    PostMessage(HWND_BROADCAST, WM_COMMAND, IDOK, 0);
}

}  // namespace

void notify_kv_and_wait() {
    Gina& s = g();
    // Owner-only, as every named event: no other account can let the logon
    // go on before the client is ready.
    HANDLE ready = CreateEvent(1, 0, "WAIT_FOR_KV_READY");
    if (!ready) {
        line("notify_kv_and_wait: failed to create event");
        return;
    }
    post_to_client("prepare-qxenc", "notify_kv_and_wait");
    uint32_t r = WaitForSingleObject(ready, s.t.d);
    if (r == WAIT_TIMEOUT) line("create_waiting_object: wait num 2 timed out");
    else if (r != WAIT_OBJECT_0) line("create_waiting_object: wait num 2 failed");
    CloseHandle(ready);
    broadcast_close_dialog();
    qxinst_sleep(s.t.r);
    broadcast_close_dialog();
}

void notify_change_desktop() { post_to_client("change-qxenc", "notify_change_desktop"); }

void MyStartService() {
    HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    HANDLE svc = manager ? OpenService(manager, "Netlogon", SERVICE_START) : nullptr;
    if (!svc || !StartService(svc, 0, nullptr)) line("MyStartService: failed to Start Netlogon service");
    if (svc) CloseServiceHandle(svc);
    if (manager) CloseServiceHandle(manager);
}

namespace {

// Once per logon, when the user name is known: the SSO credentials and
// their session copy, the client, then Netlogon once the client runs.
int execute_sdl_and_sso() {
    Gina& s = g();
    line("Executing SDL and SSO functions");
    s.executed = true;
    if (s.sso && HandleUserAndPassword(s.typed[kUser], s.typed[kPassword], s.typed[kDomain])) {
        s.recorded = RecordLoginInfo(s.name, s.password, s.strength) == 1;
        if (!s.recorded) line("WlxLoggedOutSAS: RecordLoginInfo function failed");
    }
    // Reset from an earlier logon before the client can set it.
    HANDLE alive = CreateEvent(1, 0, "KV_ALIVE_SIGNAL");
    if (alive) ResetEvent(alive);
    if (run_KV() < 0) {
        MyStartService();
        if (alive) CloseHandle(alive);
        return 0;
    }
    create_waiting_object(1, "KV_ALIVE_SIGNAL", s.t.d);
    if (alive) CloseHandle(alive);
    qxinst_sleep(s.t.p);
    MyStartService();
    qxinst_sleep(s.t.st);
    return 1;
}

void take_text(HWND hwnd, char* into) {
    Gina& s = g();
    s.resending = true;
    SendMessage(hwnd, WM_GETTEXT, kTyped, reinterpret_cast<LPARAM>(into));
    s.resending = false;
    into[kTyped - 1] = '\0';
}

}  // namespace

LRESULT WndFilterProc(int code, WPARAM wParam, LPARAM lParam) {
    Gina& s = g();
    if (s.first_hook) {
        s.first_hook = false;
        line("First entrance to WndFilterProc");
    }
    const auto* cwp = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code < 0 || !cwp || s.resending) return CallNextHookEx(s.hook, code, wParam, lParam);
    if (cwp->message == WM_INITDIALOG) {
        s.state = 0;
        s.ok_pressed = false;
        for (char*& b : s.typed) {
            if (!b) b = new char[kTyped];
            std::memset(b, 0, kTyped);
            std::strcpy(b, "---DEFUALT---");
        }
    } else if (cwp->message == WM_COMMAND && LOWORD(cwp->wParam) == IDOK &&
               (HIWORD(cwp->wParam) == 0 || HIWORD(cwp->wParam) == 0x300)) {
        s.ok_pressed = true;
    } else if (cwp->message == WM_GETTEXT && s.ok_pressed && s.typed[kUser]) {
        switch (s.state) {
        case 0:
            take_text(cwp->hwnd, s.typed[kPassword]);
            s.state = 1;
            line("State machine 1");
            break;
        case 1: s.state = 2; break;
        case 2:
            take_text(cwp->hwnd, s.typed[kUser]);
            s.state = 3;
            line("State machine 2");
            if (!s.executed && !execute_sdl_and_sso()) return 0;
            break;
        case 3: s.state = 4; break;
        case 4:
            take_text(cwp->hwnd, s.typed[kDomain]);
            s.state = 5;
            free_typed();
            line("End hook function");
            break;
        default: break;
        }
    }
    return CallNextHookEx(s.hook, code, wParam, lParam);
}

bool mvkgina_unsealed(std::string* name, std::string* password, int* strength) {
    if (!g().unsealed) return false;
    *name = g().name;
    *password = g().password;
    *strength = g().strength;
    return true;
}

void mvkgina_reset() {
    Gina& s = g();
    wipe_credentials();
    free_typed();
    if (s.hook) UnhookWindowsHookEx(s.hook);
    s.hook = 0;
    s.first_hook = true;
    s.state = 0;
    s.ok_pressed = s.executed = s.resending = s.recorded = false;
    s.client_tid = -1;
    if (s.module) dlclose(s.module);
    s.module = nullptr;
    s.e = QX_GINA_ENTRIES{};
    s.sdl = s.sso = false;
    s.t = MvkginaTimeouts{};
    s.log.close();
    s.first_call = true;
}

QX_GINA_ENTRIES mvkgina_entries() {
    return QX_GINA_ENTRIES{WlxNegotiate,         WlxInitialize,          WlxDisplaySASNotice,    WlxLoggedOutSAS,
                           WlxActivateUserShell, WlxLoggedOnSAS,         WlxDisplayLockedNotice, WlxIsLockOk,
                           WlxWkstaLockedSAS,    WlxIsLogoffOk,          WlxLogoff,              WlxShutdown,
                           WlxStartApplication,  WlxScreenSaverNotify,   WlxGetStatusMessage,    WlxDisplayStatusMessage,
                           WlxNetworkProviderLoad, WlxRemoveStatusMessage};
}

extern "C" {

BOOL_W WlxNegotiate(DWORD_W winlogon_version, DWORD_W* dll_version) {
    Gina& s = g();
    open_log();
    if (!s.module && !LoadGinaDLL()) return 0;
    int missing = qx_gina_resolve(s.module, &s.e);
    if (missing >= 0) {
        line(std::string("Failed loading ") + qx_gina_entry_names[missing] + " function");
        return 0;
    }
    return s.e.WlxNegotiate(winlogon_version, dll_version);
}

BOOL_W WlxInitialize(const char* station, void* winlogon, void* reserved, void* dispatch, void** context) {
    return g().e.WlxInitialize(station, winlogon, reserved, dispatch, context);
}
void WlxDisplaySASNotice(void* context) { g().e.WlxDisplaySASNotice(context); }

int WlxLoggedOutSAS(void* context, DWORD_W sas_type, void* logon_id, void* logon_sid, DWORD_W* options, void** token,
                    WLX_MPR_NOTIFY_INFO* notify, void** profile) {
    Gina& s = g();
    if (s.first_call) {
        s.first_call = false;
        if (!s.log.is_open()) open_log();
        line("*WlxLoggedOutSAS: Logging on");
        read_flags();
        s.t = mvkgina_read_timeouts();
    }
    if (s.sdl) {
        s.hook = SetWindowsHookEx(WH_CALLWNDPROC, WndFilterProc, nullptr, GetCurrentThreadId());
        if (!s.hook) line("WlxLoggedOutSAS: Failed to Set Window Hook");
    }
    int r = s.e.WlxLoggedOutSAS(context, sas_type, logon_id, logon_sid, options, token, notify, profile);
    if (s.hook) UnhookWindowsHookEx(s.hook);
    s.hook = 0;
    if (r == WLX_SAS_ACTION_LOGON) {
        if (s.sdl) {
            qxinst_sleep(s.t.o);
            notify_kv_and_wait();
            notify_change_desktop();
            Key k;
            DWORD automatic = SERVICE_AUTO_START;
            if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, MVKGINA_NETLOGON_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.h,
                               nullptr) == ERROR_SUCCESS)
                RegSetValueEx(k.h, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&automatic), 4);
        }
        // Without the capture (no SDL) the credentials come from what the
        // module returned.
        if (s.sso && !s.executed && notify && notify->user_name && notify->password &&
            HandleUserAndPassword(notify->user_name, notify->password, notify->domain) &&
            !RecordLoginInfo(s.name, s.password, s.strength))
            line("WlxLoggedOutSAS: RecordLoginInfo function failed");
    }
    free_typed();
    s.log.close();
    s.executed = false;
    s.recorded = false;
    s.first_call = true;
    return r;
}

BOOL_W WlxActivateUserShell(void* context, const char* desktop, const char* script, void* environment) {
    return g().e.WlxActivateUserShell(context, desktop, script, environment);
}
int WlxLoggedOnSAS(void* context, DWORD_W sas_type, void* reserved) {
    return g().e.WlxLoggedOnSAS(context, sas_type, reserved);
}
void WlxDisplayLockedNotice(void* context) { g().e.WlxDisplayLockedNotice(context); }
BOOL_W WlxIsLockOk(void* context) { return g().e.WlxIsLockOk(context); }
int WlxWkstaLockedSAS(void* context, DWORD_W sas_type) { return g().e.WlxWkstaLockedSAS(context, sas_type); }
BOOL_W WlxIsLogoffOk(void* context) { return g().e.WlxIsLogoffOk(context); }

void WlxLogoff(void* context) {
    Gina& s = g();
    open_log();
    line("*WlxLogoff: logging off");
    delete_session_copy();
    wipe_credentials();
    s.e.WlxLogoff(context);
    read_flags();
    s.t = mvkgina_read_timeouts();
    if (s.sdl) StopService();
    s.log.close();
}

void WlxShutdown(void* context, DWORD_W shutdown_type) {
    Gina& s = g();
    open_log();
    line("*WlxShutdown: shutting down");
    read_flags();
    DWORD start = 0;
    QxinstRead r = qxinst_read_dword(HKEY_LOCAL_MACHINE, MVKGINA_NETLOGON_KEY, "Start", &start);
    if (r != QxinstRead::ok) line_error("UpdateNetlogonParamOnShutdown: failed to query  Netlogon start parameter", r == QxinstRead::no_key ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_DATA);
    if (s.sdl) {
        Key k;
        DWORD manual = SERVICE_DEMAND_START;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, MVKGINA_NETLOGON_KEY, 0, KEY_SET_VALUE, &k.h) == ERROR_SUCCESS &&
            RegSetValueEx(k.h, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&manual), 4) == ERROR_SUCCESS)
            line("SetNetlogonStartParam: start value set to =3");
    }
    s.e.WlxShutdown(context, shutdown_type);
    s.log.close();
}

BOOL_W WlxStartApplication(void* context, const char* desktop, void* environment, const char* cmd_line) {
    return g().e.WlxStartApplication ? g().e.WlxStartApplication(context, desktop, environment, cmd_line) : 0;
}
BOOL_W WlxScreenSaverNotify(void* context, BOOL_W* secure) {
    if (g().e.WlxScreenSaverNotify) return g().e.WlxScreenSaverNotify(context, secure);
    if (secure) *secure = 1;
    return 1;
}
BOOL_W WlxGetStatusMessage(void* context, DWORD_W* options, char* message, DWORD_W size) {
    return g().e.WlxGetStatusMessage ? g().e.WlxGetStatusMessage(context, options, message, size) : 0;
}
BOOL_W WlxDisplayStatusMessage(void* context, void* desktop, DWORD_W options, const char* title, const char* message) {
    return g().e.WlxDisplayStatusMessage ? g().e.WlxDisplayStatusMessage(context, desktop, options, title, message)
                                         : 0;
}
BOOL_W WlxNetworkProviderLoad(void* context, WLX_MPR_NOTIFY_INFO* notify) {
    return g().e.WlxNetworkProviderLoad ? g().e.WlxNetworkProviderLoad(context, notify) : 0;
}
BOOL_W WlxRemoveStatusMessage(void* context) {
    return g().e.WlxRemoveStatusMessage ? g().e.WlxRemoveStatusMessage(context) : 0;
}

}  // extern "C"
