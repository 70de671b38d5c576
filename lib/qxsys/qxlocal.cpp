#include "lib/qxsys/qxlocal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"

namespace {

constexpr uint32_t kDefaultVersion = 0x20000000;
std::atomic<uint32_t> g_version{kDefaultVersion};
std::atomic<int> g_no_local{0};

constexpr size_t kMaxAddrs = 64;
constexpr time_t kAddrAge = 100;
std::mutex g_addr_mutex;
std::vector<uint32_t> g_addrs;
time_t g_addr_time = 0;
bool g_addr_valid = false;

void refresh_addrs_locked() {
    g_addrs.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* ifa = list; ifa && g_addrs.size() < kMaxAddrs; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
            g_addrs.push_back(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        }
        ::freeifaddrs(list);
    }
    g_addr_time = std::time(nullptr);
    g_addr_valid = true;
}

// A whole number 1..65535 and nothing else.
int port_value(const char* text) {
    if (!text || !*text) return -1;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
        v = v * 10 + (*p - '0');
        if (v > 65535) return -1;
    }
    return v > 0 ? static_cast<int>(v) : -1;
}

}  // namespace

uint32_t qx_control_version() { return g_version.load(); }

int load_control_version(const char* dir) {
    g_version = kDefaultVersion;
    const char* p = qx_dir_file_path(dir, "local.ctlver");
    if (!p) return 3;
    std::string path = p;
    if (::access(path.c_str(), F_OK) != 0) return 3;
    if (::access(path.c_str(), R_OK) != 0) {
        qx_error_log(0, -1, "load_control_version: cannot access %s", path.c_str());
        return 2;
    }
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        qx_error_log(0, -1, "load_control_version: cannot open %s", path.c_str());
        return 2;
    }
    unsigned v = 0;
    int n = std::fscanf(f, "%x", &v);
    std::fclose(f);
    if (n != 1) {
        qx_error_log(0, 0, "load_control_version: fscanf failed");
        return 2;
    }
    g_version = v;
    return 1;
}

int qx_get_server_port(const char* service, int default_port) {
    if (!service) return default_port;
    const char* p = qx_dir_file_path("conf", "ports.conf");
    if (!p) return default_port;
    FILE* f = std::fopen(p, "r");
    if (!f) return default_port;
    char line[256];
    int port = default_port;
    while (std::fgets(line, sizeof line, f)) {
        size_t len = std::strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        if (!whole && !std::feof(f)) {
            // A line longer than the buffer: its rest is no line of its own.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            continue;
        }
        if (line[0] == '#') continue;
        char* save = nullptr;
        char* name = strtok_r(line, "=\r\n", &save);
        if (!name || std::strcmp(name, service) != 0) continue;
        char* value = strtok_r(nullptr, "=\r\n", &save);
        int v = port_value(value);
        if (v > 0) {
            if (qx_verbose) qx_debug_log(0, 0, "qx_get_server_port: %s server on port %s", service, value);
            port = v;
        }
        break;
    }
    std::fclose(f);
    return port;
}

int qx_is_local_address(uint32_t addr) {
    if (addr == htonl(INADDR_LOOPBACK)) return 1;
    std::lock_guard lock(g_addr_mutex);
    time_t now = std::time(nullptr);
    if (!g_addr_valid || now - g_addr_time > kAddrAge || now < g_addr_time) refresh_addrs_locked();
    for (uint32_t a : g_addrs)
        if (a == addr) return 1;
    return 0;
}

const char* qx_local_host_name() {
    static const std::string host = [] {
        char buf[256] = "";
        if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        return std::string(buf);
    }();
    return host.c_str();
}

int qx_set_no_local_hosts(int on) { return g_no_local.exchange(on ? 1 : 0); }

int qx_is_local_host(const char* name) {
    if (g_no_local.load()) return 0;
    if (!name) return 1;
    const char* host = qx_local_host_name();
    if (*host && std::strcmp(host, name) == 0) return 1;
    const char* someip = qxvip_get_someip_name();
    if (someip && std::strcmp(someip, name) == 0) return 1;
    bool has_addr = false;
    if (QxSet* cls = qxobj_db_class("netobj")) {
        if (QxSet* obj = qxobj_find_in_db(cls, name)) {
            const char* ip = qxobj_get_str(obj, "ipaddr");
            if (ip && *ip) {
                has_addr = true;
                uint32_t a = 0;
                if (qxobj_get_addr(obj, 0, 0, &a) == 1 && qx_is_local_address(a)) return 1;
            }
        }
    }
    if (!has_addr) {
        uint32_t value = 0;
        if (getsym(name, "hosts", &value) && qx_is_local_address(value)) return 1;
    }
    return 0;
}
