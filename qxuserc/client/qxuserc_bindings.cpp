#include "qxuserc/client/qxuserc_bindings.h"

#include <signal.h>
#include <sys/wait.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

constexpr uint32_t kDriverBit = 0x20000000;
constexpr uint32_t kTdiBit = 0x40000000;
constexpr uint32_t kBindBytes = 2048;
constexpr size_t kAdapterListBytes = 4096;

// Below key, every adapter key (one with a "Bindings" sub-key) that binds
// the service: the first of its binding names that begins with the service.
void find_bindings(HKEY key, const char* service, unsigned depth, std::vector<std::string>* found) {
    HKEY bindings;
    if (RegOpenKeyEx(key, "Bindings", 0, KEY_READ, &bindings) == ERROR_SUCCESS) {
        const size_t n = std::strlen(service);
        char name[QX_REG_MAX_VALUE_NAME + 1];
        for (DWORD i = 0;; ++i) {
            DWORD len = sizeof name;
            if (RegEnumValue(bindings, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            if (strncasecmp(name, service, n) == 0) {
                found->emplace_back(name);
                break;
            }
        }
        RegCloseKey(bindings);
    }
    if (depth >= QX_REG_MAX_DEPTH) return;
    char name[QX_REG_MAX_KEY_NAME + 1];
    for (DWORD i = 0;; ++i) {
        DWORD len = sizeof name;
        if (RegEnumKeyEx(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (strcasecmp(name, "Bindings") == 0) continue;  // read above
        HKEY sub;
        if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        find_bindings(sub, service, depth + 1, found);
        RegCloseKey(sub);
    }
}

// The 9x form: the protocols bound to the adapters of the "Enum" tree.
uint32_t enum_protocols(std::vector<QxProtocolBinding>* rows) {
    uint32_t mask = 0;
    for (QxProtocolBinding& row : *rows) {
        row.devices.clear();
        if (!row.service) continue;
        HKEY root;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Enum", 0, KEY_READ, &root) != ERROR_SUCCESS) {
            std::fprintf(stderr, "error creating adapter list for %s\n", row.service);
            continue;
        }
        std::vector<std::string> found;
        find_bindings(root, row.service, 0, &found);
        RegCloseKey(root);
        if (found.empty()) {
            std::fprintf(stderr, "no adapters bound to %s were found\n", row.service);
            continue;
        }
        size_t bytes = 0;
        for (std::string& name : found) {
            bytes += name.size() + 1;
            if (bytes > kAdapterListBytes) break;
            row.devices.push_back(std::move(name));
        }
        mask |= row.bit;
    }
    return mask;
}

// Prints the bound protocols and tells whether the driver's rows have at
// least as many devices as the protocol bound most widely.
bool covered(const std::vector<QxProtocolBinding>& rows, uint32_t mask) {
    std::printf("\nProtocols installed:\n");
    size_t most = 0, driver = 0;
    for (const QxProtocolBinding& row : rows) {
        if (!(row.bit & mask)) continue;
        std::printf("   %s\n", row.display);
        for (const std::string& dev : row.devices) {
            const char* name = dev.c_str();
            if (strncasecmp(name, "\\Device\\", 8) == 0) {
                name += 8;
                if (std::strncmp(name, "QX9_", 4) == 0) name += 4;
            }
            std::printf("      %s\n", name);
        }
        most = std::max(most, row.devices.size());
        if (row.bit == kDriverBit || row.bit == kTdiBit) driver += row.devices.size();
    }
    std::printf("\n");
    return driver != 0 && driver >= most;
}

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

std::vector<QxProtocolBinding> qxuserc_protocol_rows() {
    return {
        {0x00000001, "Tcpip", "TCP/IP", {}},     {0x00000002, "MSTCP", "TCP/IP", {}},
        {0x00000004, "AppleTalk", "AppleTalk", {}}, {0x00000008, "DLC", "DLC", {}},
        {0x00000010, "Nbf", "NETBEUI", {}},      {0x00000020, "NwlnkIpx", "IPX/SPX", {}},
        {0x00000040, "NETBEUI", "NETBEUI", {}},  {kDriverBit, "QX9", "Ironmoss", {}},
        {kTdiBit, "QXTDI", "Ironmoss", {}},      {0x80000000, nullptr, "Unknown", {}},
    };
}

uint32_t GetInstalledProtocols(std::vector<QxProtocolBinding>* rows) {
    std::vector<QxProtocolBinding> own;
    if (!rows) rows = &own;
    if (rows->empty()) *rows = qxuserc_protocol_rows();
    const bool dialup_only = qxuserc_dialup_only() != 0;
    uint32_t mask = 0;
    for (QxProtocolBinding& row : *rows) {
        row.devices.clear();
        if (!row.service) continue;
        char key[256];
        std::snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\%s\\Linkage", row.service);
        // Two spare zeros end the multi-string however the value was stored.
        std::vector<char> buf(kBindBytes + 2, '\0');
        uint32_t size = kBindBytes;
        if (!GetRegParamDword(key, "Bind", buf.data(), &size)) continue;
        if (std::strlen(buf.data()) <= 2) continue;
        mask |= row.bit;
        for (const char* dev = buf.data(); *dev && dev < buf.data() + kBindBytes; dev += std::strlen(dev) + 1) {
            // With the driver on the dial-up adapter only, its LAN bindings
            // protect nothing.
            if (row.bit == kDriverBit && dialup_only && strncasecmp(dev, "\\Device\\NdisWan", 15) != 0) continue;
            row.devices.emplace_back(dev);
        }
    }
    return mask;
}

uint32_t GetBindingsReport() {
    if (major_version() > 4) return qxkern("-x", 0x01, 0x02) | qxkern("-y", 0x10, 0x20);
    std::vector<QxProtocolBinding> rows = qxuserc_protocol_rows();
    uint32_t mask = IsWindowsNT() ? GetInstalledProtocols(&rows) : enum_protocols(&rows);
    uint32_t report = 0;
    if (!(mask & (kDriverBit | kTdiBit))) {
        if (qx_verbose) qx_debug_log(0, 0, "Ironmoss is not bound to any network adapter!\n");
        report += 1;
    }
    if (!covered(rows, mask)) report += 2;
    mask &= ~(kDriverBit | kTdiBit);
    if (mask > 3) report += 16;
    return report;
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
