// The symbol cache and its tables.
#include "lib/qxu/qxsym.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "platform/registry/registry.h"

namespace {

struct Rec {
    std::shared_ptr<const std::string> name;
    std::string table;
    uint32_t value;
    sym_record pub;
};

enum Table { kProto, kServices, kRpc, kHosts, kNetworks, kNetmasks, kTcp, kUdp, kTables };
const char* const kNames[kTables] = {"proto", "services", "rpc", "hosts", "networks", "netmasks", "tcp", "udp"};

// Recursive: filling "services" reads service objects, whose ports may be
// looked up in the tables again.
struct Cache {
    std::recursive_mutex mu;
    std::list<std::unique_ptr<Rec>> store;
    std::unordered_map<std::string, std::list<Rec*>> by_name;
    std::unordered_map<uint32_t, std::list<Rec*>> by_value;
    bool filled[kTables] = {};
    std::string dir;
    std::string netmasks = "/etc/netmasks";
    bool reverse = false;
    bool debug = std::getenv("QX_GETSYM_DEBUG") != nullptr;
};

Cache& cache() {
    static Cache c;
    return c;
}

bool in_list(const char* tables, const char* table) {
    if (!tables) return true;
    size_t n = std::strlen(table);
    for (const char* p = tables; *p;) {
        const char* comma = std::strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (len == n && std::strncmp(p, table, n) == 0) return true;
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

std::string expand_vars(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        size_t close = in[i] == '%' ? in.find('%', i + 1) : std::string::npos;
        if (close == std::string::npos) {
            out += in[i++];
            continue;
        }
        const char* v = std::getenv(in.substr(i + 1, close - i - 1).c_str());
        if (v) out += v;
        i = close + 1;
    }
    return out;
}

std::string database_dir() {
    Cache& c = cache();
    if (!c.dir.empty()) return c.dir;
    HKEY key = nullptr;
    const char* sub = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, sub, 0, KEY_READ, &key);
    if (rc != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "Failed to open key (%x)", static_cast<unsigned>(rc));
        return "/etc";
    }
    char buf[1024] = "";
    DWORD type = 0, size = sizeof buf - 1;
    rc = RegQueryValueEx(key, "DataBasePath", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        if (qx_verbose) qx_debug_log(0, 0, "Failed to query %s (%x)", "DataBasePath", static_cast<unsigned>(rc));
        return "/etc";
    }
    buf[std::min<size_t>(size, sizeof buf - 1)] = 0;
    std::string d = expand_vars(buf);
    for (auto& ch : d)
        if (ch == '\\') ch = '/';
    return d.empty() ? "/etc" : d;
}

bool has_record(const std::list<Rec*>* chain, const char* table) {
    if (chain)
        for (Rec* r : *chain)
            if (r->table == table) return true;
    return false;
}

template <typename Map, typename Key>
const std::list<Rec*>* chain_of(Map& m, const Key& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

// behind: the record goes to the end of its value's chain, after every
// record already naming the value.
Rec* add(const char* table, const char* name, uint32_t value, bool no_overwrite, bool behind = false) {
    Cache& c = cache();
    if (c.debug) qx_debug_log(0, 0, "sym_add %s (table %s value %d(0x%x)): ", name, table, value, value);
    auto& chain = c.by_name[name];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        Rec* r = *it;
        if (strcasecmp(r->table.c_str(), table) == 0 && r->value == value) {
            if (c.debug) qx_debug_log(0, 0, "already exists\n");
            chain.splice(chain.begin(), chain, it);
            return r;
        }
    }
    auto rec = std::make_unique<Rec>();
    rec->name = chain.empty() ? std::make_shared<const std::string>(name) : chain.front()->name;
    rec->table = table;
    rec->value = value;
    Rec* r = rec.get();
    r->pub = sym_record{r->name->c_str(), r->table.c_str(), value};
    c.store.push_back(std::move(rec));
    chain.push_front(r);
    auto& vchain = c.by_value[value];
    if (!vchain.empty() && no_overwrite) {
        // The name finds its own record; the value keeps naming the older one.
        if (c.debug) qx_debug_log(0, 0, "already exists (%s=0x%x) and no overwrite\n", name, value);
        return vchain.front();
    }
    if (behind)
        vchain.push_back(r);
    else
        vchain.push_front(r);
    if (c.debug) qx_debug_log(0, 0, " added\n");
    return r;
}

// Entries of the services and protocols files: within a table the first
// line that gives a name or a number wins, as in the system's own look-ups
// of these files (ftp, not fsp, is port 21; "ip", not "hopopt", is
// protocol 0).
void add_from_file(const char* table, const char* name, uint32_t value) {
    if (has_record(chain_of(cache().by_name, std::string(name)), table)) return;
    add(table, name, value, false, true);
}

void add_service(const qx_servent& s, void* arg) {
    const char* table = static_cast<const char*>(arg);
    if ((std::strcmp(table, "tcp") == 0 || std::strcmp(table, "udp") == 0) && std::strcmp(s.proto, table) != 0) return;
    add_from_file(table, s.name, htons(static_cast<uint16_t>(s.port)));
}

void add_proto(const qx_protoent& p, void*) { add_from_file("proto", p.name, static_cast<uint32_t>(p.number)); }

std::string lower(const char* text) {
    std::string t = text ? text : "";
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
}

// One object of the objects database into the tables its type names.
void add_object(const QxSet* obj) {
    const char* name = qxset_name(obj);
    if (!name || !*name) return;
    const std::string t = lower(qxobj_get_type(obj));
    uint32_t a = kQxNoAddr;
    if (t == "tcp" || t == "udp") {
        int port = qxobj_service_port_n(obj, 0);
        if (port < 0) return;
        add("services", name, static_cast<uint32_t>(port), false);
        add(t.c_str(), name, static_cast<uint32_t>(port), false);
    } else if (t == "host" || t == "gateway" || t == "switch" || t == "router" || t == "logical") {
        if (qxobj_get_addr(obj, 0, 0, &a) != 1 || a == kQxNoAddr) return;
        add("hosts", name, a, t == "logical");
        // A cluster member also answers for its cluster's name.
        if (uses_cluster_member(obj)) {
            const QxSet* ref = obj->find_member(QxAtom("gateway_cluster"));
            const QxSet* cluster = ref ? qxobj_deref(ref, nullptr) : nullptr;
            const char* cname = cluster ? qxset_name(cluster) : nullptr;
            uint32_t ca = kQxNoAddr;
            if (cname && *cname && qxobj_get_addr(cluster, 0, 0, &ca) == 1 && ca != kQxNoAddr)
                add("hosts", cname, ca, false);
        }
    } else if (t == "net") {
        if (qxobj_get_addr(obj, 0, 0, &a) == 1 && a != kQxNoAddr) add("networks", name, a, false);
    }
}

void add_class(const QxSet* cls) {
    for (QxSetIter it(cls, QxAtom::empty_atom()); const QxSet* obj = it.next();) add_object(obj);
}

// The objects of the thread's current database (network and service
// classes).
void add_objects() {
    add_class(qxobj_db_class("netobj"));
    add_class(qxobj_db_class("servobj"));
}

// A network number as netmasks files write it ("172.16" is 172.16.0.0).
bool shifted_addr(const char* text, uint32_t* out) {
    uint32_t h = inet_network(text);
    if (h == 0xffffffffu && std::strcmp(text, "255.255.255.255") != 0) return false;
    while (h && !(h & 0xff000000u)) h <<= 8;
    *out = htonl(h);
    return true;
}

void fill_netmasks() {
    FILE* f = std::fopen(cache().netmasks.c_str(), "r");
    if (!f) return;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char net[64], mask[64];
        if (line[0] == '#' || std::sscanf(line, "%63s %63s", net, mask) != 2) continue;
        if (!std::isdigit(static_cast<unsigned char>(mask[0]))) continue;
        uint32_t n, m;
        if (shifted_addr(net, &n) && shifted_addr(mask, &m)) add("netmasks", qx_inet_ntoa(n), m, false);
    }
    std::fclose(f);
}

bool has_fill(int t) { return t == kProto || t == kServices || t == kNetmasks || t == kTcp || t == kUdp; }

void fill(int t) {
    std::string dir = database_dir();
    switch (t) {
    case kProto:
        sym_read_protocols((dir + "/protocols").c_str(), add_proto, nullptr);
        break;
    case kServices:
    case kTcp:
    case kUdp:
        sym_read_services((dir + "/services").c_str(), add_service, const_cast<char*>(kNames[t]));
        add_objects();
        break;
    case kNetmasks:
        fill_netmasks();
        break;
    default:
        break;
    }
}

// Whether a look-up may block on the network: the cache is not held then.
bool blocks(int t) { return t == kHosts; }

bool lookup_by_name(int t, const char* name, uint32_t* value) {
    char buf[4096];
    switch (t) {
    case kProto: {
        protoent pe{}, *res = nullptr;
        if (getprotobyname_r(name, &pe, buf, sizeof buf, &res) != 0 || !res) return false;
        *value = static_cast<uint32_t>(res->p_proto);
        return true;
    }
    case kServices: {
        servent se{}, *res = nullptr;
        if (getservbyname_r(name, nullptr, &se, buf, sizeof buf, &res) != 0 || !res) return false;
        *value = static_cast<uint16_t>(res->s_port);
        return true;
    }
    case kRpc:
        if (qx_verbose) qx_debug_log(0, 0, "get_rpc: not implemented for WindowsNT");
        return false;
    case kHosts: {
        hostent* he = qx_gethostbyname(name);
        if (!he || !he->h_addr_list || !he->h_addr_list[0]) return false;
        std::memcpy(value, he->h_addr_list[0], 4);
        return true;
    }
    case kNetworks: {
        netent ne{}, *res = nullptr;
        int err = 0;
        if (getnetbyname_r(name, &ne, buf, sizeof buf, &res, &err) != 0 || !res || res->n_addrtype != AF_INET)
            return false;
        *value = htonl(res->n_net);
        return true;
    }
    default:
        return false;
    }
}

std::string lookup_by_value(int t, uint32_t value) {
    char buf[4096];
    switch (t) {
    case kProto: {
        protoent pe{}, *res = nullptr;
        if (value > 255 || getprotobynumber_r(static_cast<int>(value), &pe, buf, sizeof buf, &res) != 0 || !res)
            return "";
        return res->p_name;
    }
    case kServices: {
        if (value > 0xffff) return "";
        for (const char* proto : {"tcp", "udp"}) {
            servent se{}, *res = nullptr;
            if (getservbyport_r(static_cast<int>(value), proto, &se, buf, sizeof buf, &res) == 0 && res)
                return res->s_name;
        }
        return "";
    }
    case kRpc:
        if (qx_verbose) qx_debug_log(0, 0, "addrrpc: not implemented for WindowsNT");
        return "";
    case kHosts: {
        if (!cache().reverse) return qx_inet_ntoa(value);
        hostent* he = qx_gethostbyaddr_plain(value);
        return he && he->h_name ? he->h_name : "";
    }
    case kNetworks: {
        netent ne{}, *res = nullptr;
        int err = 0;
        if (getnetbyaddr_r(ntohl(value), AF_INET, &ne, buf, sizeof buf, &res, &err) != 0 || !res || !res->n_name)
            return "";
        return res->n_name;
    }
    default:
        return "";
    }
}

const Rec* first_in(const std::list<Rec*>* chain, const char* tables) {
    if (!chain) return nullptr;
    for (Rec* r : *chain)
        if (in_list(tables, r->table.c_str())) return r;
    return nullptr;
}

// The search shared by getsym and getname: the index first; then, table by
// table in their order, a fill (and the index again) or the table's own
// look-up, whose answer is added.
template <typename Key, typename Index, typename Lookup>
const Rec* search(const Key& key, const char* tables, Index index, Lookup lookup) {
    Cache& c = cache();
    std::unique_lock<std::recursive_mutex> l(c.mu);
    for (;;) {
        if (const Rec* r = first_in(index(), tables)) return r;
        bool refilled = false;
        for (int t = 0; t < kTables; ++t) {
            if (!in_list(tables, kNames[t])) {
                if (c.debug) qx_debug_log(0, 0, "getsym: table %s not in tabs", kNames[t]);
                continue;
            }
            if (c.debug) qx_debug_log(0, 0, "getsym: checking table %s", kNames[t]);
            if (has_record(index(), kNames[t])) {
                if (c.debug) qx_debug_log(0, 0, "getsym: symbol already in list");
                continue;
            }
            if (has_fill(t) && !c.filled[t]) {
                c.filled[t] = true;
                fill(t);
                if (c.debug) qx_debug_log(0, 0, "getsym: table %s initialized", kNames[t]);
                refilled = true;
                break;
            }
            std::optional<Rec*> found;
            if (blocks(t)) {
                l.unlock();
                auto answer = lookup(t, key);
                l.lock();
                if (answer) found = (*answer)(kNames[t]);
            } else if (auto answer = lookup(t, key)) {
                found = (*answer)(kNames[t]);
            }
            if (found) return *found;
            if (c.debug) qx_debug_log(0, 0, "getsym: tp->getfunc(%s) failed", kNames[t]);
        }
        if (!refilled) return nullptr;
    }
}

}  // namespace

const sym_record* sym_add(const char* table, const char* name, uint32_t value, int no_overwrite) {
    if (!table || !name) return nullptr;
    std::lock_guard<std::recursive_mutex> l(cache().mu);
    return &add(table, name, value, no_overwrite != 0)->pub;
}

const char* getsym(const char* name, const char* tables, uint32_t* value) {
    if (!name) return nullptr;
    Cache& c = cache();
    if (c.debug) qx_debug_log(0, 0, "getsym: name=%s, tabs=%s", name, tables ? tables : "(all)");
    const std::string key = name;
    const Rec* r = search(
        key, tables, [&] { return chain_of(c.by_name, key); },
        [&](int t, const std::string& k) -> std::optional<std::function<Rec*(const char*)>> {
            uint32_t v = 0;
            if (!lookup_by_name(t, k.c_str(), &v)) return std::nullopt;
            return [k, v](const char* table) { return add(table, k.c_str(), v, false); };
        });
    if (!r) {
        if (c.debug) qx_debug_log(0, 0, "getsym: return NULL");
        return nullptr;
    }
    if (c.debug) qx_debug_log(0, 0, "getsym: result=%d (%08x)", r->value, r->value);
    if (value) *value = r->value;
    return r->pub.table;
}

const char* getname(uint32_t value, const char* tables, const char** table) {
    Cache& c = cache();
    if (c.debug) qx_debug_log(0, 0, "getname: looking for %d(%x)", value, value);
    const Rec* r = search(
        value, tables, [&] { return chain_of(c.by_value, value); },
        [&](int t, uint32_t v) -> std::optional<std::function<Rec*(const char*)>> {
            std::string n = lookup_by_value(t, v);
            if (n.empty()) return std::nullopt;
            return [n, v](const char* tab) { return add(tab, n.c_str(), v, false); };
        });
    if (!r) return nullptr;
    if (c.debug) qx_debug_log(0, 0, "return %s\n", r->pub.name);
    if (table) *table = r->pub.table;
    return r->pub.name;
}

int sym_refresh_class(const QxSet* cls) {
    if (!cls) return -1;
    std::lock_guard<std::recursive_mutex> l(cache().mu);
    add_class(cls);
    return 0;
}

void sym_reset() {
    Cache& c = cache();
    std::lock_guard<std::recursive_mutex> l(c.mu);
    c.by_name.clear();
    c.by_value.clear();
    c.store.clear();
    for (bool& f : c.filled) f = false;
}

void sym_set_database_dir(const char* dir) {
    {
        std::lock_guard<std::recursive_mutex> l(cache().mu);
        cache().dir = dir ? dir : "";
    }
    sym_reset();
}

void sym_set_netmasks_file(const char* path) {
    {
        std::lock_guard<std::recursive_mutex> l(cache().mu);
        cache().netmasks = path ? path : "/etc/netmasks";
    }
    sym_reset();
}

void sym_set_reverse_lookups(int on) {
    std::lock_guard<std::recursive_mutex> l(cache().mu);
    cache().reverse = on != 0;
}

namespace {

// Fields of a services or protocols line, '#' to the end of a line.
std::vector<std::string> fields_of(char* line) {
    if (char* h = std::strchr(line, '#')) *h = 0;
    std::vector<std::string> f;
    char* save = nullptr;
    for (char* t = strtok_r(line, " \t\r\n", &save); t; t = strtok_r(nullptr, " \t\r\n", &save)) f.emplace_back(t);
    return f;
}

template <typename Fn>
bool each_line(const char* path, Fn fn) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        qx_error_log(0, 0, "Can't open %s", path);
        return false;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strlen(line) == sizeof line - 1 && line[sizeof line - 2] != '\n') {
            int ch;
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            }
            continue;
        }
        fn(line);
    }
    std::fclose(f);
    return true;
}

}  // namespace

bool sym_read_services(const char* path, void (*fn)(const qx_servent&, void*), void* arg) {
    return each_line(path, [&](char* line) {
        auto f = fields_of(line);
        if (f.size() < 2) return;
        size_t slash = f[1].find('/');
        if (slash == std::string::npos) {
            qx_error_log(0, 0, "getservent: bad format line '%s' in service file", f[0].c_str());
            return;
        }
        char* end = nullptr;
        long port = std::strtol(f[1].c_str(), &end, 10);
        if (end != f[1].c_str() + slash || port < 0 || port > 65535) return;
        qx_servent s{};
        s.port = static_cast<int>(port);
        std::snprintf(s.proto, sizeof s.proto, "%s", f[1].c_str() + slash + 1);
        for (size_t i = 0; i < f.size(); ++i) {
            if (i == 1) continue;
            std::snprintf(s.name, sizeof s.name, "%s", f[i].c_str());
            fn(s, arg);
        }
    });
}

bool sym_read_protocols(const char* path, void (*fn)(const qx_protoent&, void*), void* arg) {
    return each_line(path, [&](char* line) {
        auto f = fields_of(line);
        if (f.empty()) return;
        char* end = nullptr;
        long n = f.size() >= 2 ? std::strtol(f[1].c_str(), &end, 10) : -1;
        if (f.size() < 2 || *end || n < 0 || n > 255) {
            qx_error_log(0, 0, "getprotoent: bad format line '%s' in protocol file", f[0].c_str());
            return;
        }
        qx_protoent p{};
        p.number = static_cast<int>(n);
        for (size_t i = 0; i < f.size(); ++i) {
            if (i == 1) continue;
            std::snprintf(p.name, sizeof p.name, "%s", f[i].c_str());
            fn(p, arg);
        }
    });
}
