#include "win32/QXenc/qxenc_services.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "lib/qxu/qxprint.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/window.h"
#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "platform/win/process.h"
#include "platform/win/sharedmem.h"
#include "platform/win/thread.h"
#include "win32/QXenc/qxenc_report.h"

namespace {

struct Block {
    std::mutex mu;
    HANDLE mapping = nullptr;
    char* view = nullptr;
    bool existed = false;
};

Block& block() {
    static Block b;
    return b;
}

void put_text(char* field, const char* text) {
    std::memset(field, 0, QXENC_FDLG_TEXT);
    if (text) std::memcpy(field, text, std::strlen(text));
}

}  // namespace

int qxenc_create_shared_block() {
    Block& b = block();
    std::lock_guard lock(b.mu);
    if (b.view) return 0;
    HANDLE m = CreateFileMapping(QXENC_FDLG_SIZE, QXENC_FDLG_NAME);
    if (!m) return 0;
    b.existed = GetLastError() == static_cast<uint32_t>(ERROR_ALREADY_EXISTS);
    // A block someone else left at another size is not ours to use.
    if (qx_file_mapping_size(m) != QXENC_FDLG_SIZE) {
        CloseHandle(m);
        return 0;
    }
    b.view = static_cast<char*>(MapViewOfFile(m, QXENC_FDLG_SIZE));
    if (!b.view) {
        CloseHandle(m);
        return 0;
    }
    b.mapping = m;
    return 1;
}

bool qxenc_shared_block_existed() {
    std::lock_guard lock(block().mu);
    return block().existed;
}

int qxenc_release_shared_block() {
    Block& b = block();
    std::lock_guard lock(b.mu);
    if (b.view) UnmapViewOfFile(b.view);
    if (b.mapping) CloseHandle(b.mapping);
    b.view = nullptr;
    b.mapping = nullptr;
    return 1;
}

int qxenc_write_file_request(int open, const char* def_ext, const char* file_name, DWORD flags, const char* filter,
                             const char* title, const char* initial_dir) {
    for (const char* t : {def_ext, file_name, filter, title, initial_dir})
        if (t && std::strlen(t) >= QXENC_FDLG_TEXT) return 0;
    Block& b = block();
    std::lock_guard lock(b.mu);
    if (!b.view) return 0;
    uint32_t o = open ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
        b.view[QXENC_FDLG_OPEN + i] = static_cast<char>(o >> (8 * i));
        b.view[QXENC_FDLG_FLAGS + i] = static_cast<char>(flags >> (8 * i));
    }
    put_text(b.view + QXENC_FDLG_DEFEXT, def_ext);
    put_text(b.view + QXENC_FDLG_FILE, file_name);
    put_text(b.view + QXENC_FDLG_FILTER, filter);
    put_text(b.view + QXENC_FDLG_DIR, initial_dir);
    put_text(b.view + QXENC_FDLG_TITLE, title);
    // A result left by an earlier choice must not pass for this one's.
    put_text(b.view + QXENC_FDLG_RESULT, nullptr);
    return 1;
}

int qxenc_read_file_result(char* dest) {
    Block& b = block();
    std::lock_guard lock(b.mu);
    if (!b.view || !dest) return 0;
    // Another process wrote it: it may fill all 256 bytes.
    size_t n = strnlen(b.view + QXENC_FDLG_RESULT, QXENC_FDLG_TEXT - 1);
    std::memcpy(dest, b.view + QXENC_FDLG_RESULT, n);
    dest[n] = 0;
    return 1;
}

// ---- user context ----

namespace {

std::atomic<uint32_t> g_shell_wait{120000};
std::mutex g_shell_mu;
std::string g_shell = "explorer.exe";
std::atomic<bool> g_before_logon{false};
std::atomic<bool> g_user_desktop{false};

std::string user_shell() {
    std::lock_guard lock(g_shell_mu);
    return g_shell;
}

}  // namespace

void qxenc_set_shell_wait_ms(uint32_t ms) { g_shell_wait = ms; }
uint32_t qxenc_shell_wait_ms() { return g_shell_wait; }

void qxenc_set_user_shell(const char* file_name) {
    std::lock_guard lock(g_shell_mu);
    g_shell = file_name ? file_name : "";
}

int qxenc_find_process(const char* file_name, DWORD* pid) {
    uint32_t p = 0;
    if (!file_name || !qx_find_process(file_name, &p)) return 0;
    if (pid) *pid = p;
    return 1;
}

void qxenc_set_user_context_state(bool started_before_logon, bool on_user_desktop) {
    g_before_logon = started_before_logon;
    g_user_desktop = on_user_desktop;
}

bool qxenc_needs_user_context() { return g_before_logon && g_user_desktop; }

DWORD qxenc_run_in_user_context(const char* program, const char* command, DWORD* pid, HANDLE* process) {
    DWORD shell = 0;
    // Bounded: a session whose shell never starts must not hang the caller.
    for (uint32_t waited = 0; !qxenc_find_process(user_shell().c_str(), &shell); waited += 500) {
        if (waited >= g_shell_wait) return ERROR_TIMEOUT;
        usleep(std::min<uint32_t>(500, g_shell_wait - waited) * 1000);
    }
    HANDLE shell_process = OpenProcess(static_cast<int>(shell));
    if (!shell_process) return GetLastError();
    STARTUPINFO si;
    si.lpDesktop = "";
    PROCESS_INFORMATION pi;
    constexpr DWORD kFlags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS |
                             CREATE_NEW_CONSOLE;
    OSVERSIONINFO os;
    GetVersionEx(&os);
    int ok = os.dwPlatformId == VER_PLATFORM_WIN32_NT
                 ? CreateProcessAsUser(shell_process, program, command, kFlags, &si, nullptr, &pi)
                 : CreateProcess(program, command, kFlags, &si, nullptr, &pi);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(shell_process);
    if (!ok) return error ? error : ERROR_ACCESS_DENIED;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    if (process) *process = pi.hProcess;
    else CloseHandle(pi.hProcess);
    return 0;
}

int qxenc_kvfdlg_choose(int open, const char* def_ext, const char* file_name, DWORD flags, const char* filter,
                        const char* title, const char* initial_dir, std::string* path, std::string* error,
                        uint32_t* exit_code) {
    auto fail = [&](int code, const char* text) {
        if (error) *error = text;
        return code;
    };
    const char* qxdir = std::getenv("QXDIR");
    std::string helper = std::string(qxdir ? qxdir : ".") + "/bin/KVFDlg";
    if (access(helper.c_str(), X_OK) != 0) return fail(-1, "KVFDlg application missing");
    if (!qxenc_write_file_request(open, def_ext, file_name, flags, filter, title, initial_dir))
        return fail(-2, "Failed to access KVFDlg.");
    HANDLE process = nullptr;
    if (qxenc_needs_user_context()) {
        if (qxenc_run_in_user_context(helper.c_str(), nullptr, nullptr, &process) != 0)
            return fail(-3, "Failed to run KVFDlg in user context.");
    } else {
        PROCESS_INFORMATION pi;
        if (!CreateProcess(helper.c_str(), nullptr, 0, nullptr, nullptr, &pi))
            return fail(-3, "Failed to run KVFDlg.");
        CloseHandle(pi.hThread);
        process = pi.hProcess;
    }
    WaitForSingleObject(process, INFINITE);
    uint32_t code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (exit_code) *exit_code = code;
    if (code != 0) return fail(-4, "KVFDlg application failed");
    char result[QXENC_FDLG_TEXT];
    if (!qxenc_read_file_result(result) || !*result) return 0;
    if (path) *path = result;
    return 1;
}

int qxenc_browse(HWND dialog, OPENFILENAME* ofn, bool open, std::string* error) {
    if (!qxenc_needs_user_context()) return qxenc_file_dialog(ofn, open) ? 1 : 0;
    // The helper's window must be able to come over ours.
    int was_topmost = qx_window_topmost(dialog);
    qx_window_set_topmost(dialog, 0);
    std::string path;
    int r = qxenc_kvfdlg_choose(open ? 1 : 0, ofn->def_ext.c_str(), ofn->file.c_str(), ofn->flags,
                                ofn->filter.c_str(), ofn->title.c_str(), ofn->initial_dir.c_str(), &path, error,
                                nullptr);
    // What the user did meanwhile was meant for the helper.
    qx_discard_input();
    if (was_topmost) qx_window_set_topmost(dialog, 1);
    if (r < 0) return -1;
    if (r == 1) ofn->file = path;
    return r;
}

// ---- the Entrust CertUtil kit ----

namespace {

std::mutex g_kit_mu;
QxencEntrustKit g_kit;

// ELF names cannot hold '@': the kit exports each name with '_' in its place.
void* entry(void* module, const char* name) {
    std::string elf = name;
    for (char& c : elf)
        if (c == '@') c = '_';
    return dlsym(module, elf.c_str());
}

}  // namespace

std::string qxenc_entrust_utility_path() {
    char dir[1024];
    DWORD n = GetSystemDirectory(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return {};
    return std::string(dir) + "/entpm10.dll";
}

long CheckEnturstDLLSize() {
    struct stat st {};
    std::string p = qxenc_entrust_utility_path();
    if (p.empty() || stat(p.c_str(), &st) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "CheckEnturstDLLSize: Problem getting information on entpm10.dll");
        return 0;
    }
    return static_cast<long>(st.st_size);
}

const QxencEntrustKit& qxenc_entrust_kit() { return g_kit; }

int LoadEntrustUtility() {
    std::lock_guard lock(g_kit_mu);
    if (g_kit.module) return 1;
    if (CheckEnturstDLLSize() <= 9) {
        if (qx_verbose) qx_debug_log(0, 0, "LoadEntrustUtility: entpm10.dll size is 0.");
        return 0;
    }
    // By full path: a name alone would take whatever the search order finds.
    void* m = dlopen(qxenc_entrust_utility_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m) {
        if (qx_verbose) qx_debug_log(0, 0, "LoadEntrustUtility: entpm10.dll does not exists");
        return 0;
    }
    g_kit.module = m;
    g_kit.login = reinterpret_cast<decltype(g_kit.login)>(entry(m, "_CMSLogin@24"));
    g_kit.query_version = reinterpret_cast<decltype(g_kit.query_version)>(entry(m, "_CMSQueryVersionNumber@0"));
    g_kit.log_to_string = reinterpret_cast<decltype(g_kit.log_to_string)>(entry(m, "_CMSLogToString@4"));
    g_kit.query_log_warning = reinterpret_cast<decltype(g_kit.query_log_warning)>(entry(m, "_CMSQueryLogWarning@4"));
    g_kit.create_profile = reinterpret_cast<decltype(g_kit.create_profile)>(entry(m, "_CMSCreateProfile@20"));
    g_kit.logout = reinterpret_cast<decltype(g_kit.logout)>(entry(m, "_CMSLogout@4"));
    g_kit.create_key_pair = reinterpret_cast<decltype(g_kit.create_key_pair)>(entry(m, "_ENTCreateKeyPairEx@20"));
    return 1;
}

void qxenc_free_entrust_utility() {
    std::lock_guard lock(g_kit_mu);
    if (g_kit.module) dlclose(g_kit.module);
    g_kit = QxencEntrustKit{};
}

std::string qxenc_entrust_status_text(int status) {
    const QxencEntrustKit& k = g_kit;
    if (!k.log_to_string || !k.query_log_warning) return "Error: entpm10.dll was not properly loaded";
    const char* text = k.log_to_string(status);
    return std::string(k.query_log_warning(status) ? "Warning: " : "Error: ") + (text ? text : "");
}

// ---- product titles ----

namespace {

std::mutex g_title_mu;
std::optional<bool> g_zlan;

bool zlan() {
    std::lock_guard lock(g_title_mu);
    if (!g_zlan) {
        DWORD value = 0, size = sizeof value, type = 0;
        HKEY key = nullptr;
        bool on = false;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane", 0, KEY_READ, &key) == ERROR_SUCCESS) {
            on = RegQueryValueEx(key, "ZLANEnabled", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_DWORD && value != 0;
            RegCloseKey(key);
        }
        g_zlan = on;
    }
    return *g_zlan;
}

}  // namespace

std::string qxenc_product_title() { return zlan() ? "Halyx Kestrevault" : "Halyx Kestrevane"; }
std::string qxenc_product_short_name() { return zlan() ? "Kestrevault" : "Kestrevane"; }

void qxenc_product_reset() {
    std::lock_guard lock(g_title_mu);
    g_zlan.reset();
}
