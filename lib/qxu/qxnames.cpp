#include "lib/qxu/qxnames.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxpeer_attach.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "lib/qxu/qxsym.h"

namespace {

const char* sym_name(uint32_t value, const char* table) { return getname(value, table, nullptr); }

// Host name of an address from the confirmed reverse look-up. The names
// handed out live as long as the process, like the symbol cache's; each
// distinct name is kept once.
const char* confirmed_name(uint32_t addr) {
    hostent* he = qx_gethostbyaddr(&addr, 4, AF_INET);
    if (!he || !he->h_name) return nullptr;
    static std::mutex mu;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> l(mu);
    return names.insert(he->h_name).first->c_str();
}

}  // namespace

const char* names_proto_name(int proto) {
    return sym_name(static_cast<uint32_t>(proto) & 0xff, "proto");
}

const char* names_service_name(int port) {
    return sym_name(static_cast<uint32_t>(port) & 0xffff, "services");
}

const char* names_service_name_proto(int port, int proto) {
    const char* table = names_proto_name(proto);
    if (table) {
        const char* name = sym_name(static_cast<uint32_t>(port) & 0xffff, table);
        if (name) return name;
    }
    return names_service_name(port);
}

const char* names_host_name(uint32_t addr) { return sym_name(addr, "hosts"); }

const char* names_host_name_dns(uint32_t addr) {
    const char* name = confirmed_name(addr);
    return name ? name : names_host_name(addr);
}

std::unique_ptr<QxPeer> qxpeer_new(const uint32_t* addrs, int count) {
    if (count < 0 || count > kQxPeerMaxAddrs || (count > 0 && !addrs)) {
        if (qx_verbose) qx_debug_log(0, 0, "QxPeer_create_e: Out of memory. Too many peers ? %d", count);
        return nullptr;
    }
    auto peer = std::make_unique<QxPeer>();
    peer->count = count;
    peer->addrs.assign(addrs, addrs + count);
    return peer;
}

QxPeer* QxPeer_create_e(int fd, const uint32_t* addrs, int count) {
    auto peer = qxpeer_new(addrs, count);
    if (!peer) return nullptr;
    if (qx_verbose) {
        qx_debug_log(0, 0, "peers addresses are");
        for (uint32_t a : peer->addrs) qx_debug_log(0, 0, "%s", qx_inet_ntoa(a));
    }
    return qxpeer_attach(fd, std::move(peer));
}

QxPeer* QxPeer_create(int fd, const uint32_t* addrs, int count) { return QxPeer_create_e(fd, addrs, count); }

const char* names_peer_label(QxPeer* peer) {
    if (!peer) return qxvip_get_someip_name();
    if (peer->name[0]) return peer->name;
    if (peer->addrs.empty()) return peer->name;
    uint32_t addr = peer->addrs[0];
    const char* host = names_host_name(addr);
    if (host && *host)
        std::snprintf(peer->name, sizeof peer->name, "%s", host);
    else
        qx_ipaddr_str(addr, peer->name);
    return peer->name;
}
