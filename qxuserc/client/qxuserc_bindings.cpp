#include "qxuserc/client/qxuserc_bindings.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "lib/qxset/qxset.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxdir.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxqueue.h"
#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "platform/win/process.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "qxuserc/client/qxuserc_spawn.h"

namespace {

constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\QX9\\Parameters";

std::mutex g_mutex;
int g_timeout_ms = 60000;
bool g_have_last = false;
uint32_t g_last = 0;
qxnbop* g_pool = nullptr;

uint32_t reg_dword(const char* key, const char* name) {
    uint32_t v = 0, size = sizeof v;
    return GetRegParamDword(key, name, &v, &size) ? v : 0;
}

int major_version() {
    OSVERSIONINFO info;
    return GetVersionEx(&info) ? static_cast<int>(info.dwMajorVersion) : 0;
}

// One qxkern switch: 0, the "not run" bit, or the "exited above 0" bit.
uint32_t qxkern(const char* sw, uint32_t not_run, uint32_t failed) {
    std::string line = "\"";
    line += qx_install_dir();
    line += "/bin/qxkern.exe\" ";
    line += sw;
    int code = -1;
    if (!RunAndWait(line, &code)) return not_run;
    return code > 0 ? failed : 0;
}

void* report_work(void*) { return reinterpret_cast<void*>(static_cast<uintptr_t>(GetBindingsReport())); }

// Back on the engine thread with the worker's report.
void report_done(void*, void* result) {
    const uint32_t report = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    bool changed;
    {
        std::lock_guard lock(g_mutex);
        changed = g_have_last && report != g_last;
        g_have_last = true;
        g_last = report;
    }
    if (changed) qxuserc_exec(QXUSERC_CMD_SCV_REPORT, qxset_new(""));
}

int routing_hook() { return qxuserc_get_routing_enabled(); }

}  // namespace

void qxuserc_set_run_timeout_ms(int ms) {
    std::lock_guard lock(g_mutex);
    g_timeout_ms = ms;
}

int RunAndWait(const std::string& command_line, int* exit_code) {
    if (exit_code) *exit_code = -1;
    std::vector<std::string> args = qx_split_command_line(command_line);
    if (args.empty()) return 0;
    std::string program = args[0];
    for (char& c : program)
        if (c == '\\') c = '/';
    pid_t pid;
    if (const int err = qxuserc_spawn(program, args, &pid)) {
        if (qx_verbose) qx_debug_log(0, 0, "Failed to execute %s. Error 0x%08X.!\n", command_line.c_str(), err);
        return 0;
    }
    int timeout;
    {
        std::lock_guard lock(g_mutex);
        timeout = g_timeout_ms;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || std::chrono::steady_clock::now() >= until) {
            // A program that hangs is ended, so that it holds nothing.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            if (qx_verbose) qx_debug_log(0, 0, "Executing %s timed out.\n", command_line.c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A program that exec could not start exits 127 from the child.
    if (!WIFEXITED(status)) return 0;
    if (exit_code) *exit_code = WEXITSTATUS(status);
    return 1;
}

uint32_t GetBindingsReport() {
    if (major_version() <= 4) {
        // The protocol lists of older Windows have no counterpart here: the
        // check reports that it could not be made.
        qx_error_log(0, 0, "GetBindingsReport: no binding check on this Windows version.");
        return 0x11;
    }
    return qxkern("-x", 0x01, 0x02) | qxkern("-y", 0x10, 0x20);
}

uint32_t CheckBindingsChange() {
    const uint32_t report = GetBindingsReport();
    report_done(nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(report)));
    return report;
}

void qxuserc_bindings_forget() {
    std::lock_guard lock(g_mutex);
    g_have_last = false;
}

void qxuserc_check_bindings_timer(void*) {
    {
        std::lock_guard lock(g_mutex);
        if (!g_pool) g_pool = qxnbop_create(1);
        if (!g_pool) return;
    }
    qxnbop_add(g_pool, report_work, report_done, nullptr, nullptr);
}

int GetRegParamDword(const char* key, const char* name, void* data, uint32_t* size) {
    HKEY h;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
    DWORD n = size ? *size : 0;
    const LONG r = RegQueryValueEx(h, name, nullptr, nullptr, static_cast<BYTE*>(data), &n);
    if (r != ERROR_SUCCESS) std::printf("GetRegParamDword: Failed to query %s\\%s value!\n", key, name);
    else if (size) *size = n;
    if (RegCloseKey(h) != ERROR_SUCCESS) std::printf("Error closing %s registry key!\n", key);
    return r == ERROR_SUCCESS ? 1 : 0;
}

int qxuserc_get_routing_enabled() {
    const uint32_t v = major_version() > 4 ? reg_dword("System\\CurrentControlSet\\Services\\QX9\\Parameters", "RoutingEnabled")
                                           : reg_dword("Software\\Marvisk\\Kestrevane", "IPForwarding");
    return v ? 1 : 0;
}

int qxuserc_dialup_only() { return reg_dword(kParams, "DialupOnly") ? 1 : 0; }

int qxuserc_ndiswan_bound() {
    uint8_t buf[2048];
    uint32_t size = sizeof buf;
    return GetRegParamDword("SYSTEM\\CurrentControlSet\\Services\\NdisWan\\Linkage", "Linkage", buf, &size) && size > 2
               ? 1
               : 0;
}

int IsWindowsNT() {
    OSVERSIONINFO info;
    if (!GetVersionEx(&info)) {
        std::printf("GetVersionEx() failed!\n");
        return 0;
    }
    return info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}

void qxuserc_bindings_install() {
    qxuserc_bindings_forget();
    QxusercLoadHooks load = qxuserc_load_hooks();
    load.ip_routing_enabled = routing_hook;
    qxuserc_set_load_hooks(load);
    QxusercEngineHooks engine = qxuserc_engine_hooks();
    engine.check_bindings = qxuserc_check_bindings_timer;
    qxuserc_set_engine_hooks(engine);
}
