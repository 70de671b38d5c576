#include "lib/qxu/qxaddr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>
#include <string>

#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "lib/qxu/qxsym.h"

namespace {

thread_local char t_ntoa[16];
thread_local char t_ipstr[16];

// Network-order word of a strict dotted text; false when it is none.
bool parse_dotted(const char* text, uint32_t* out) {
    int parts[4];
    if (!is_ip_text(text, parts)) return false;
    uint32_t host = (static_cast<uint32_t>(parts[0]) << 24) | (static_cast<uint32_t>(parts[1]) << 16) |
                    (static_cast<uint32_t>(parts[2]) << 8) | static_cast<uint32_t>(parts[3]);
    *out = htonl(host);
    return true;
}

struct SomeIp {
    std::string name = "localhost";
    uint32_t addr = 0;
};

const SomeIp& someip() {
    static std::once_flag once;
    static SomeIp value;
    std::call_once(once, [] {
        const char* env = std::getenv("MSP_SOMEIP_ADDR");
        if (env && *env) {
            value.name = env;
            value.addr = qx_host_addr(env);
        }
    });
    return value;
}

bool is_all(const char* s) { return std::strcmp(s, "all") == 0; }

}  // namespace

int qx_ipaddr_sprint(char* buf, uint32_t addr) {
    return std::snprintf(buf, 16, "%d.%d.%d.%d", static_cast<int>(addr & 0xff), static_cast<int>((addr >> 8) & 0xff),
                         static_cast<int>((addr >> 16) & 0xff), static_cast<int>((addr >> 24) & 0xff));
}

const char* qx_inet_ntoa(uint32_t addr) {
    char* buf = qx_ipaddr_str(addr, t_ntoa);
    return buf;
}

char* qx_ipaddr_str(uint32_t addr, char* buf) {
    if (!buf) buf = t_ipstr;
    uint32_t h = ntohl(addr);
    std::snprintf(buf, 16, "%d.%d.%d.%d", static_cast<int>(h >> 24), static_cast<int>((h >> 16) & 0xff),
                  static_cast<int>((h >> 8) & 0xff), static_cast<int>(h & 0xff));
    return buf;
}

uint32_t qx_host_addr(const char* text) {
    if (!text || !*text) return 0;
    uint32_t addr;
    if (parse_dotted(text, &addr)) return addr;
    if (getsym(text, "hosts", &addr)) return addr;
    return 0;
}

uint32_t qx_host_addr_any(const char* text) {
    uint32_t addr = 0;
    bool ok;
    if (text && std::isdigit(static_cast<unsigned char>(*text))) {
        ok = parse_dotted(text, &addr);
    } else {
        addr = qx_host_addr(text);
        ok = addr != 0;
    }
    if (!ok) {
        os_set_sock_errno(WSAEINVAL);
        return 0xffffffffu;
    }
    return addr;
}

int qx_same_host(const char* a, const char* b) {
    if (!a || !b) return 1;
    if (std::strcmp(a, b) == 0) return 0;
    uint32_t x = qx_host_addr(a);
    if (x == 0) return 1;
    return x == qx_host_addr(b) ? 0 : 1;
}

int qx_name_in_list(const char* name, const char* const* list) {
    if (!name || !list || is_all(name)) return 1;
    for (; *list; ++list)
        if (is_all(*list) || qx_same_host(name, *list) == 0) return 1;
    return 0;
}

int qx_str_in_list(const char* name, const char* const* list) {
    if (!name || !list || is_all(name)) return 1;
    for (; *list; ++list)
        if (is_all(*list) || std::strcmp(name, *list) == 0) return 1;
    return 0;
}

uint32_t qx_masked_addr(const char* text) {
    uint32_t addr;
    if (!text || !parse_dotted(text, &addr)) return 0;
    uint32_t mask;
    if (!getsym(text, "netmasks", &mask)) mask = 0xffffffffu;
    return ntohl(addr & mask);
}

int qx_is_my_ip(uint32_t addr) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) < 0) {
        qx_error_log(0, -1, "qx_is_my_ip: getifaddrs failed");
        return 0;
    }
    int found = 0;
    for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (sin->sin_addr.s_addr == addr) found = 1;
    }
    ::freeifaddrs(list);
    return found;
}

int qx_int_compare(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x > y ? 1 : (x < y ? -1 : 0);
}

const char* qxvip_get_someip_name() { return someip().name.c_str(); }

uint32_t qxvip_get_someip_addr() { return someip().addr; }

int qxvip_someip_configured() { return someip().name != "localhost"; }
