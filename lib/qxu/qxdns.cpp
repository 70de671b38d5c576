#include "lib/qxu/qxdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

std::mutex g_mu;
bool g_configured = false;
uint32_t g_server = 0;
uint16_t g_port = 53;
int g_timeout_ms = 1500;

// QX_DNS_SERVER ("address" or "address:port"), inherited by workers, names
// another server.
void load_default_server() {
    g_configured = true;
    g_server = htonl(INADDR_LOOPBACK);
    if (const char* env = std::getenv("QX_DNS_SERVER")) {
        char host[64] = "";
        unsigned port = 53;
        in_addr a{};
        if (std::sscanf(env, "%63[0-9.]:%u", host, &port) >= 1 && inet_pton(AF_INET, host, &a) == 1 &&
            port > 0 && port < 65536) {
            g_server = a.s_addr;
            g_port = static_cast<uint16_t>(port);
            return;
        }
    }
    FILE* f = std::fopen("/etc/resolv.conf", "r");
    if (!f) return;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char key[32], value[64];
        if (std::sscanf(line, "%31s %63s", key, value) != 2 || std::strcmp(key, "nameserver") != 0) continue;
        in_addr a{};
        if (inet_pton(AF_INET, value, &a) == 1) {
            g_server = a.s_addr;
            break;
        }
    }
    std::fclose(f);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Reads a possibly compressed name at *pos; advances *pos past it in the
// message. False when it runs off the message, loops or grows too long.
bool read_name(const uint8_t* msg, size_t len, size_t* pos, std::string* out) {
    out->clear();
    size_t p = *pos;
    bool jumped = false;
    int hops = 0;
    while (true) {
        if (p >= len) return false;
        uint8_t l = msg[p];
        if ((l & 0xc0) == 0xc0) {
            if (p + 1 >= len) return false;
            size_t target = static_cast<size_t>(((l & 0x3f) << 8) | msg[p + 1]);
            if (target >= p || ++hops > 64) return false;
            if (!jumped) *pos = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        if (l & 0xc0) return false;
        if (l == 0) {
            if (!jumped) *pos = p + 1;
            return true;
        }
        if (p + 1 + l > len) return false;
        if (!out->empty()) out->push_back('.');
        out->append(reinterpret_cast<const char*>(msg + p + 1), l);
        if (out->size() > QXDNS_MAX_NAME) return false;
        p += 1 + l;
    }
}

std::string strip_dot(const char* name) {
    std::string s = name ? name : "";
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

int qxdns_build_query(uint16_t id, const char* name, uint16_t qtype, uint8_t* buf, size_t size) {
    std::string n = strip_dot(name);
    if (n.empty() || n.size() > 253) return -1;
    size_t need = 12 + n.size() + 2 + 4;
    if (!buf || size < need) return -1;
    std::memset(buf, 0, 12);
    put16(buf, id);
    buf[2] = 0x01;  // recursion desired
    put16(buf + 4, 1);
    size_t p = 12;
    size_t start = 0;
    while (start <= n.size()) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        size_t l = dot - start;
        if (l == 0 || l > 63) return -1;
        for (size_t i = start; i < dot; ++i) {
            unsigned char c = static_cast<unsigned char>(n[i]);
            if (c <= ' ' || c >= 0x7f) return -1;
        }
        buf[p++] = static_cast<uint8_t>(l);
        std::memcpy(buf + p, n.data() + start, l);
        p += l;
        start = dot + 1;
    }
    buf[p++] = 0;
    put16(buf + p, qtype);
    put16(buf + p + 2, 1);
    return static_cast<int>(p + 4);
}

int qxdns_parse_reply(const uint8_t* msg, size_t len, uint16_t id, const char* name, uint16_t qtype,
                      QxDnsAnswer* out) {
    if (!msg || len < 12 || !out) return -1;
    if (get16(msg) != id || !(msg[2] & 0x80)) return -2;
    if (msg[2] & 0x02) return -1;  // truncated
    int rcode = msg[3] & 0x0f;
    uint16_t qd = get16(msg + 4), an = get16(msg + 6);
    if (qd != 1) return -1;
    size_t p = 12;
    std::string qn;
    if (!read_name(msg, len, &p, &qn) || p + 4 > len) return -1;
    if (!same_name(qn, strip_dot(name)) || get16(msg + p) != qtype || get16(msg + p + 2) != 1) return -2;
    p += 4;
    if (rcode == 3) return 0;  // no such name
    if (rcode != 0) return -1;

    struct Rec {
        std::string owner;
        uint16_t type;
        std::string target;
        uint32_t addr;
    };
    std::vector<Rec> recs;
    for (int i = 0; i < an; ++i) {
        Rec r{};
        if (!read_name(msg, len, &p, &r.owner) || p + 10 > len) return -1;
        r.type = get16(msg + p);
        uint16_t cls = get16(msg + p + 2);
        uint16_t rdlen = get16(msg + p + 8);
        p += 10;
        if (p + rdlen > len) return -1;
        size_t rd = p;
        p += rdlen;
        if (cls != 1) continue;
        if (r.type == QXDNS_TYPE_A) {
            if (rdlen != 4) return -1;
            std::memcpy(&r.addr, msg + rd, 4);
        } else if (r.type == QXDNS_TYPE_CNAME || r.type == QXDNS_TYPE_PTR) {
            size_t q = rd;
            if (!read_name(msg, len, &q, &r.target) || q > p) return -1;
        } else {
            continue;
        }
        recs.push_back(std::move(r));
    }

    *out = QxDnsAnswer{};
    std::string current = qn;
    // Follow the CNAME chain from the question; each owner becomes an alias.
    for (int hops = 0; hops < 16; ++hops) {
        const Rec* next = nullptr;
        for (auto& r : recs)
            if (r.type == QXDNS_TYPE_CNAME && same_name(r.owner, current)) next = &r;
        if (!next) break;
        if (static_cast<int>(out->aliases.size()) < QXDNS_MAX_NAMES) out->aliases.push_back(current);
        current = next->target;
    }
    for (auto& r : recs) {
        if (!same_name(r.owner, current) || r.type != qtype) continue;
        if (qtype == QXDNS_TYPE_A && static_cast<int>(out->addrs.size()) < QXDNS_MAX_ADDRS)
            out->addrs.push_back(r.addr);
        if (qtype == QXDNS_TYPE_PTR) {
            if (out->name.empty())
                out->name = r.target;
            else if (static_cast<int>(out->aliases.size()) < QXDNS_MAX_NAMES)
                out->aliases.push_back(r.target);
        }
    }
    if (qtype == QXDNS_TYPE_A) {
        if (out->addrs.empty()) return 0;
        out->name = current;
        return 1;
    }
    return out->name.empty() ? 0 : 1;
}

void qxdns_set_server(uint32_t addr, uint16_t port) {
    std::lock_guard<std::mutex> l(g_mu);
    g_configured = true;
    g_server = addr;
    g_port = port;
}

void qxdns_get_server(uint32_t* addr, uint16_t* port) {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_configured) load_default_server();
    if (addr) *addr = g_server;
    if (port) *port = g_port;
}

void qxdns_set_timeout(int ms) {
    std::lock_guard<std::mutex> l(g_mu);
    g_timeout_ms = ms > 0 ? ms : 1500;
}

int qxdns_query(const char* name, uint16_t qtype, QxDnsAnswer* out) {
    uint32_t server;
    uint16_t port;
    qxdns_get_server(&server, &port);
    int timeout;
    {
        std::lock_guard<std::mutex> l(g_mu);
        timeout = g_timeout_ms;
    }
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(getpid() ^ time(nullptr));
    uint8_t query[300];
    int qlen = qxdns_build_query(id, name, qtype, query, sizeof query);
    if (qlen < 0) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = server;
    sa.sin_port = htons(port);
    // A connected socket only takes datagrams from the server itself.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int result = -2;
    for (int attempt = 0; attempt < 2 && result == -2; ++attempt) {
        if (send(fd, query, static_cast<size_t>(qlen), 0) != qlen) break;
        pollfd pfd{fd, POLLIN, 0};
        while (poll(&pfd, 1, timeout) == 1) {
            uint8_t reply[4096];
            ssize_t n = recv(fd, reply, sizeof reply, 0);
            if (n <= 0) break;
            int r = qxdns_parse_reply(reply, static_cast<size_t>(n), id, name, qtype, out);
            // A reply to another question is ignored; any other ends the try.
            if (r != -2) {
                result = r;
                break;
            }
        }
    }
    close(fd);
    return result < 0 ? -1 : result;
}

std::string qxdns_reverse_name(uint32_t addr) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
    return buf;
}
