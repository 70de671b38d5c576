// This host's identity: its network object, socket addresses, short name,
// reversed hex text and classful masks.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"

namespace {

std::mutex g_mu;
bool g_myself_done = false;
QxSet* g_myself = nullptr;
std::string g_short_name;
bool g_short_done = false;

std::vector<uint32_t> local_addresses() {
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i && out.size() < 65; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            !(i->ifa_flags & IFF_LOOPBACK))
            out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    return out;
}

}  // namespace

QxSet* qxobj_get_myself(int report) {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_myself_done) return g_myself;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        qx_error_log(0, 0, "qxobj_get_myself: gethostname() failed");
        host[0] = 0;
    }
    std::string full = host;
    std::string shortname = full.substr(0, full.find('.'));
    std::vector<uint32_t> locals = local_addresses();
    QxSet* answer = nullptr;
    QxSet* cand[5] = {};
    QxSet* netobj = qxobj_db_class("netobj");
    QxSetIter it(netobj, QxAtom::empty_atom());
    while (QxSet* obj = answer ? nullptr : it.next()) {
        bool kind = qxobj_is_workstation(obj) || qxobj_is_installed(obj);
        if (!kind || qxobj_is_gateway_cluster(obj)) continue;
        const char* ip = qxobj_get_str(obj, "ipaddr");
        if (ip && *ip && !locals.empty()) {
            uint32_t a;
            if (qxobj_parse_addr(ip, &a) != 1) continue;
            if (a == locals[0]) {
                if (qxobj_is_installed(obj) && qxobj_is_internal(obj))
                    answer = obj;
                else if (!cand[1])
                    cand[1] = obj;
            } else if (!cand[2]) {
                for (size_t k = 1; k < locals.size(); ++k)
                    if (a == locals[k]) cand[2] = obj;
            }
        } else if (!ip || !*ip) {
            const char* name = qxset_name(obj);
            if (name && !full.empty() && strcasecmp(name, full.c_str()) == 0 && !cand[3]) cand[3] = obj;
            if (name && !shortname.empty() && strcasecmp(name, shortname.c_str()) == 0 && !cand[4]) cand[4] = obj;
        }
    }
    if (!answer) answer = cand[1] ? cand[1] : cand[3] ? cand[3] : cand[2] ? cand[2] : cand[4];
    if (answer) {
        QxSet_ref(answer);
        g_myself = answer;
        g_myself_done = true;
    } else if (report) {
        qx_error_log(0, 0, "WARNING: Cannot locate my Network Object");
        g_myself_done = true;
    }
    return answer;
}

namespace {

// The IPv4 address one end of a socket is bound to, or 0xffffffff with the
// message.
template <typename Get>
uint32_t socket_end(int sock, Get get, const char* message) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (get(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
        qx_error_log(0, 0, message, sock);
        return 0xffffffffu;
    }
    return sa.sin_addr.s_addr;
}

}  // namespace

uint32_t qx_peer_address(int sock) { return socket_end(sock, getpeername, "Failed to get socket peer name on %d"); }

uint32_t qx_local_address(int sock) { return socket_end(sock, getsockname, "Failed to get my socket name on %d"); }

const char* qx_my_hostname() {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_short_done) {
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) != 0) {
            qx_error_log(0, 0, "gethostname failed");
            return "";
        }
        g_short_name = std::string(host).substr(0, std::string(host).find('.'));
        g_short_done = true;
    }
    return g_short_name.c_str();
}

void qx_hex_string(const uint8_t* bytes, char* out, int length) {
    for (int i = 0; i < length; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[length - 1 - i]);
    if (length <= 0) out[0] = 0;
}

int qx_hex_string_read(const char* text, uint8_t* bytes, int length) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int n = static_cast<int>(std::strlen(text)) / 2;
    if (n > length) n = length;
    for (int i = 0; i < n; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        bytes[n - 1 - i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return n;
}

uint32_t classful_mask(uint32_t addr) {
    const uint32_t h = ntohl(addr);
    if ((h & 0x80000000u) == 0) return htonl(0xff000000u);
    if ((h & 0xc0000000u) == 0x80000000u) return htonl(0xffff0000u);
    if ((h & 0xe0000000u) == 0xc0000000u) return htonl(0xffffff00u);
    return 0xffffffffu;
}
