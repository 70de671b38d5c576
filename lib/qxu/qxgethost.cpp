// Blocking look-ups through the name spaces, with storage per thread so that
// several workers may look up at once.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxdns.h"
#include "lib/qxu/qxhoststore.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"

namespace {

constexpr int kNameMax = 256;
constexpr int kForwardAddrs = 256;
constexpr int kReverseAddrs = 35;
constexpr int kReverseAliases = 34;
constexpr int kLocalAddrs = 65;

std::mutex g_mu;
std::string g_hosts_file;

// QX_HOSTS_FILE, inherited by workers, names another file.
std::string hosts_file() {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_hosts_file.empty()) {
        const char* env = std::getenv("QX_HOSTS_FILE");
        g_hosts_file = env && *env ? env : "/etc/hosts";
    }
    return g_hosts_file;
}

bool trace_on() {
    static const bool on = std::getenv("QX_RESOLV_DEBUG") != nullptr;
    return on;
}


std::string strip_dot(const char* name) {
    std::string s = name ? name : "";
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The hosts file: "address name aliases..." lines, '#' to the end of a line.
// Calls fn(addr, names) for each IPv4 line; fn returns false to stop.
template <typename Fn>
void walk_hosts(Fn fn) {
    FILE* f = std::fopen(hosts_file().c_str(), "r");
    if (!f) return;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            // An overlong line is skipped whole.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        if (char* hash = std::strchr(line, '#')) *hash = 0;
        std::vector<std::string> fields;
        char* save = nullptr;
        for (char* t = strtok_r(line, " \t\r\n", &save); t; t = strtok_r(nullptr, " \t\r\n", &save))
            fields.emplace_back(t);
        if (fields.size() < 2) continue;
        in_addr a{};
        if (inet_pton(AF_INET, fields[0].c_str(), &a) != 1) continue;
        fields.erase(fields.begin());
        if (!fn(a.s_addr, fields)) break;
    }
    std::fclose(f);
}

int ns_hosts(QxHostStore* st, const char* name) {
    std::string want = strip_dot(name);
    bool first = true;
    walk_hosts([&](uint32_t addr, const std::vector<std::string>& names) {
        bool match = false;
        for (auto& n : names) match = match || strcasecmp(n.c_str(), want.c_str()) == 0;
        if (!match) return true;
        if (first) {
            st->name = names[0];
            for (size_t i = 1; i < names.size() && static_cast<int>(st->aliases.size()) < kReverseAliases; ++i)
                st->aliases.push_back(names[i]);
            first = false;
        }
        if (static_cast<int>(st->addrs.size()) < kForwardAddrs) st->addrs.push_back(addr);
        return true;
    });
    return static_cast<int>(st->addrs.size());
}

int ns_dns(QxHostStore* st, const char* name) {
    QxDnsAnswer ans;
    if (qxdns_query(name, QXDNS_TYPE_A, &ans) != 1) return 0;
    st->name = ans.name;
    st->aliases = ans.aliases;
    st->addrs = ans.addrs;
    if (static_cast<int>(st->addrs.size()) > kForwardAddrs) st->addrs.resize(kForwardAddrs);
    return static_cast<int>(st->addrs.size());
}

int ns_local(QxHostStore* st, const char* name) {
    char host[kNameMax + 1] = "";
    if (gethostname(host, sizeof host - 1) != 0) return 0;
    std::string want = strip_dot(name);
    std::string full = host;
    std::string shortname = full.substr(0, full.find('.'));
    if (strcasecmp(want.c_str(), full.c_str()) != 0 && strcasecmp(want.c_str(), shortname.c_str()) != 0) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    for (ifaddrs* i = list; i && static_cast<int>(st->addrs.size()) < kLocalAddrs; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP))
            st->addrs.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    st->name = full;
    return static_cast<int>(st->addrs.size());
}

const char* ns_label(int ns) {
    switch (ns) {
    case QX_NS_HOSTS: return "Hosts";
    case QX_NS_DNS: return "DNS";
    case QX_NS_NETBT: return "NetBT";
    case QX_NS_LOCAL: return "Local";
    default: return "?";
    }
}

int resolve_into(QxHostStore* st, int ns, const char* name) {
    st->name.clear();
    st->aliases.clear();
    st->addrs.clear();
    int n = 0;
    switch (ns) {
    case QX_NS_HOSTS: n = ns_hosts(st, name); break;
    case QX_NS_DNS: n = ns_dns(st, name); break;
    case QX_NS_LOCAL: n = ns_local(st, name); break;
    default: n = 0; break;  // NetBT answers nothing on this system
    }
    if (trace_on()) {
        std::string line = std::string("do_resolvename: resolving ") + name + " using " + ns_label(ns);
        if (n <= 0) {
            line += ": failed";
        } else {
            for (size_t i = 0; i < st->addrs.size(); ++i) {
                line += i == 0 ? ": returned " : ", ";
                line += qx_inet_ntoa(st->addrs[i]);
            }
        }
        qx_error_log(0, 0, "%s", line.c_str());
    }
    return n;
}

thread_local QxHostStore t_forward;
thread_local QxHostStore t_reverse;

hostent* gethostbyname_ns(const char* name, int ns) {
    if (!name || !*name) return nullptr;
    // At most 256 characters of the name are looked at.
    std::string n(name, strnlen(name, kNameMax));
    if (resolve_into(&t_forward, ns, n.c_str()) <= 0) return nullptr;
    if (t_forward.name.empty()) t_forward.name = n;
    return t_forward.publish();
}

// The reverse answer of the hosts file, then of DNS, into st.
bool reverse_into(QxHostStore* st, uint32_t addr) {
    st->name.clear();
    st->aliases.clear();
    st->addrs.clear();
    walk_hosts([&](uint32_t a, const std::vector<std::string>& names) {
        if (a != addr) return true;
        st->name = names[0];
        for (size_t i = 1; i < names.size() && static_cast<int>(st->aliases.size()) < kReverseAliases; ++i)
            st->aliases.push_back(names[i]);
        return false;
    });
    if (st->name.empty()) {
        QxDnsAnswer ans;
        if (qxdns_query(qxdns_reverse_name(addr).c_str(), QXDNS_TYPE_PTR, &ans) != 1) return false;
        st->name = ans.name;
        st->aliases = ans.aliases;
        if (static_cast<int>(st->aliases.size()) > kReverseAliases) st->aliases.resize(kReverseAliases);
    }
    st->addrs.push_back(addr);
    return !st->name.empty();
}

// A name is confirmed when its forward look-up lists the address. A forward
// look-up that gives no address does not confirm it: otherwise a forged PTR
// record naming a host without addresses would pass.
bool confirmed(const std::string& name, uint32_t addr) {
    if (name.size() >= kNameMax) return false;
    std::string dotted = name + ".";
    hostent* he = qx_gethostbyname(dotted.c_str());
    if (!he || !he->h_addr_list) return false;
    for (char** p = he->h_addr_list; *p; ++p) {
        uint32_t a;
        std::memcpy(&a, *p, 4);
        if (a == addr) return true;
    }
    return false;
}

}  // namespace

void qx_resolver_set_hosts_file(const char* path) {
    std::lock_guard<std::mutex> l(g_mu);
    g_hosts_file = path ? path : "";
}

int do_resolvename(hostent* entry, int name_space, const char* name) {
    if (!entry || !name) return -1;
    QxHostStore st;
    int n = resolve_into(&st, name_space, name);
    if (n <= 0) return n;
    if (!entry->h_addr_list) return -1;
    entry->h_addrtype = AF_INET;
    entry->h_length = 4;
    int i = 0;
    for (; i < n && i < kForwardAddrs; ++i) std::memcpy(entry->h_addr_list[i], &st.addrs[i], 4);
    entry->h_addr_list[i] = nullptr;
    return i;
}

hostent* qx_gethostbyname(const char* name) {
    for (int ns : {QX_NS_HOSTS, QX_NS_DNS, QX_NS_NETBT, QX_NS_LOCAL})
        if (hostent* he = gethostbyname_ns(name, ns)) return he;
    return nullptr;
}

hostent* qx_gethostbyname_dns(const char* name) { return gethostbyname_ns(name, QX_NS_DNS); }

hostent* qx_gethostbyaddr_plain(uint32_t addr) {
    if (!reverse_into(&t_reverse, addr)) return nullptr;
    return t_reverse.publish();
}

hostent* qx_gethostbyaddr(const void* addr_bytes, int length, int family) {
    if (!addr_bytes || length != 4 || family != AF_INET) return nullptr;
    uint32_t addr;
    std::memcpy(&addr, addr_bytes, 4);
    QxHostStore found;
    if (!reverse_into(&found, addr)) return nullptr;
    if (static_cast<int>(found.addrs.size()) > kReverseAddrs) found.addrs.resize(kReverseAddrs);
    if (!confirmed(found.name, addr)) return nullptr;
    std::vector<std::string> kept;
    for (auto& alias : found.aliases)
        if (confirmed(alias, addr)) kept.push_back(alias);
    t_reverse.name = std::move(found.name);
    t_reverse.aliases = std::move(kept);
    t_reverse.addrs = std::move(found.addrs);
    return t_reverse.publish();
}
