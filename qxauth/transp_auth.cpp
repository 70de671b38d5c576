#include "qxauth/transp_auth.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "lib/qxu/qxsock.h"

namespace {

struct Dest {
    uint32_t addr;
    uint16_t port;
};

std::map<uint64_t, Dest>& table() {
    static std::map<uint64_t, Dest> t;
    return t;
}

uint64_t key(uint32_t addr, uint16_t port) { return (static_cast<uint64_t>(addr) << 16) | port; }

}  // namespace

void transp_auth_add(uint32_t clnt_addr, uint16_t clnt_port, uint32_t dst_addr, uint16_t dst_port) {
    table()[key(clnt_addr, clnt_port)] = Dest{dst_addr, dst_port};
}

void transp_auth_clear() { table().clear(); }

namespace {

// A connection the kernel redirected here remembers where it was going; one
// that came straight here names this socket's own address, or has no record
// at all. known stays 0 when the kernel could not be asked.
transp_orig_dst kernel_orig_dst(int sock) {
    transp_orig_dst d;
    sockaddr_in orig{}, local{};
    socklen_t olen = sizeof orig, llen = sizeof local;
    if (getsockopt(sock, SOL_IP, SO_ORIGINAL_DST, &orig, &olen) != 0) {
        if (errno == ENOENT || errno == ENOPROTOOPT) d.known = -1;
        return d;
    }
    if (orig.sin_family != AF_INET) {
        d.known = -1;
        return d;
    }
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return d;
    if (orig.sin_addr.s_addr == local.sin_addr.s_addr && orig.sin_port == local.sin_port) {
        d.known = -1;
        return d;
    }
    d = {1, orig.sin_addr.s_addr, orig.sin_port};
    return d;
}

}  // namespace

int transp_auth_conn_state(int sock, uint32_t clnt_addr, uint16_t clnt_port, uint32_t* dst_addr,
                           uint16_t* dst_port, transp_orig_dst* kept) {
    if (sock < 0) return 0;
    auto it = table().find(key(clnt_addr, clnt_port));
    if (it != table().end()) {
        *dst_addr = it->second.addr;
        *dst_port = it->second.port;
        return 1;
    }
    transp_orig_dst d = kept && kept->known ? *kept : kernel_orig_dst(sock);
    if (kept) *kept = d;
    if (d.known != 1) return 0;
    *dst_addr = d.addr;
    *dst_port = d.port;
    return 1;
}

namespace {

struct ProxySock {
    bool has_conn = false;
    proxy_conn conn;
};

std::map<int, ProxySock>& proxy_socks() {
    static std::map<int, ProxySock> t;
    return t;
}

}  // namespace

int new_proxy_sock(int sock, const proxy_conn* conn) {
    if (sock < 0) return -1;
    ProxySock& e = proxy_socks()[sock];
    e.has_conn = conn != nullptr;
    e.conn = conn ? *conn : proxy_conn{};
    return 0;
}

int proxy_sock_find(int sock, proxy_conn* conn, int* has_conn) {
    auto it = proxy_socks().find(sock);
    if (it == proxy_socks().end()) return 0;
    if (conn) *conn = it->second.conn;
    if (has_conn) *has_conn = it->second.has_conn ? 1 : 0;
    return 1;
}

// A closed socket's number is soon given to another: its entry must go first.
void transp_auth_detach(int sock) { proxy_socks().erase(sock); }

int transp_auth_prepare_socket(uint32_t dst_addr, uint16_t dst_port, int* local_port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    os_set_nonblocking(s);
    // Marked, so that an interception rule can let the server's own
    // connections pass (without the right to mark, they go unmarked).
    int mark = kTranspOwnMark;
    setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = dst_addr;
    a.sin_port = dst_port;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    sockaddr_in l{};
    socklen_t len = sizeof l;
    if (local_port) *local_port = getsockname(s, reinterpret_cast<sockaddr*>(&l), &len) == 0 ? ntohs(l.sin_port) : 0;
    return s;
}

int transp_auth_connect_for_f2ht(uint32_t dst_addr, uint16_t dst_port, int* local_port) {
    return transp_auth_prepare_socket(dst_addr, dst_port, local_port);
}
