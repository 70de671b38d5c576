// Type tests, address, mask and service readers of network objects.
#include "lib/qxobj/qxobjtype.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"

namespace {

// The attribute's value equals one word of the comma-separated list,
// ignoring case; a missing attribute or empty value never matches.
bool attr_is(const QxSet* obj, const char* attr, std::string_view words) {
    if (!obj) return false;
    const QxSet* v = obj->find_member(QxAtom(attr));
    if (!v) return false;
    std::string_view value = v->name().text();
    if (value.empty()) return false;
    while (!words.empty()) {
        size_t comma = words.find(',');
        std::string_view word = words.substr(0, comma);
        if (word.size() == value.size() && strncasecmp(word.data(), value.data(), word.size()) == 0) return true;
        if (comma == std::string_view::npos) break;
        words.remove_prefix(comma + 1);
    }
    return false;
}

const char* skip_space(const char* t) {
    while (*t && std::isspace(static_cast<unsigned char>(*t))) ++t;
    return t;
}

}  // namespace

int qxobj_is_gateway(const QxSet* obj) { return attr_is(obj, "type", "gateway"); }
int qxobj_is_workstation(const QxSet* obj) { return attr_is(obj, "type", "host,gateway,gateway_cluster"); }
int qxobj_is_host(const QxSet* obj) {
    return attr_is(obj, "type", "host,gateway,gateway_cluster,router,switch,blackbox,hostif");
}
int qxobj_is_netobj(const QxSet* obj) {
    return attr_is(obj, "type",
                   "host,gateway,router,switch,blackbox,net,network,domain,hostif,logical,gateway_cluster");
}
int qxobj_is_network(const QxSet* obj) { return attr_is(obj, "type", "net,network"); }
int qxobj_is_domain(const QxSet* obj) { return attr_is(obj, "type", "domain"); }
int qxobj_is_group(const QxSet* obj) { return attr_is(obj, "type", "group,usrgroup,extusrgroup"); }
int qxobj_is_usrgroup(const QxSet* obj) { return attr_is(obj, "type", "usrgroup"); }
int qxobj_is_extusrgroup(const QxSet* obj) { return attr_is(obj, "type", "extusrgroup"); }
int qxobj_is_plain_group(const QxSet* obj) { return attr_is(obj, "type", "group"); }
int qxobj_is_radius(const QxSet* obj) { return attr_is(obj, "type", "radius"); }
int qxobj_is_ufp(const QxSet* obj) { return attr_is(obj, "type", "ufp"); }
int qxobj_is_ca(const QxSet* obj) { return attr_is(obj, "type", "ca"); }
int qxobj_is_other(const QxSet* obj) { return attr_is(obj, "type", "other"); }
int qxobj_is_gateway_cluster(const QxSet* obj) { return attr_is(obj, "type", "gateway_cluster"); }
int qxobj_is_wellfleet(const QxSet* obj) {
    return attr_is(obj, "type", "router") && attr_is(obj, "vendor", "Bay Networks,wellfleet");
}
int qxobj_is_xylan(const QxSet* obj) { return attr_is(obj, "type", "switch") && attr_is(obj, "vendor", "xylan"); }
int qxobj_is_blackbox(const QxSet* obj) { return attr_is(obj, "type", "blackbox") && attr_is(obj, "vendor", "CES"); }
int qxobj_is_ramp(const QxSet* obj) { return attr_is(obj, "type", "blackbox") && attr_is(obj, "vendor", "RAMP"); }
int qxobj_is_internal(const QxSet* obj) { return attr_is(obj, "location", "internal"); }
int qxobj_is_installed(const QxSet* obj) { return attr_is(obj, "firewall", "installed"); }

int qxobj_is_internal_installed(const QxSet* obj) { return qxobj_is_installed(obj) && qxobj_is_internal(obj); }

int qxobj_is_installed_device(const QxSet* obj) {
    return qxobj_is_installed(obj) && !qxobj_is_workstation(obj) && !qxobj_is_gateway_cluster(obj);
}

int qxobj_version(const QxSet* obj) {
    const char* v = qxobj_get_str(obj, "qxver");
    if (!*v) return 2000;
    if (std::strcmp(v, "3.0") == 0) return 3000;
    if (std::strcmp(v, "4.0") == 0) return 4000;
    if (std::strcmp(v, "4.1") == 0) return 4100;
    return 0;
}

int qxobj_installed_version(const QxSet* obj) { return qxobj_is_installed(obj) ? qxobj_version(obj) : 0; }

int qxobj_is_version41(const QxSet* obj) { return qxobj_installed_version(obj) >= 4100 ? 1 : 0; }

int uses_cluster_member(const QxSet* obj) { return qxobj_get_bool(obj, "cluster_member"); }

int qxobj_is_blank(const char* text) { return !text || !*skip_space(text) ? 1 : 0; }

// ---- Addresses --------------------------------------------------------------

namespace {

// Four plain decimal parts, as addresses are nearly always written, read
// without inet_addr: 1 with *out (network order), or 0 for every other
// form (octal or hex parts, fewer parts, blanks), left to inet_addr.
int plain_dotted(const char* text, uint32_t* out) {
    uint32_t a = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return 0;
        if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) return 0;
        uint32_t v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (++digits > 3 || (v = v * 10 + uint32_t(*p - '0')) > 255) return 0;
        a = a << 8 | v;
    }
    if (*p) return 0;
    *out = htonl(a);
    return 1;
}

}  // namespace

int qxobj_parse_addr(const char* text, uint32_t* out) {
    uint32_t plain;
    if (text && plain_dotted(text, &plain)) {
        if (out) *out = plain;
        return 1;
    }
    uint32_t a = text ? inet_addr(text) : kQxNoAddr;
    if (out) *out = a;
    return a != kQxNoAddr || (text && std::strcmp(text, "255.255.255.255") == 0) ? 1 : 0;
}

int qxobj_get_addr(const QxSet* obj, int report, int allow_names, uint32_t* out) {
    if (out) *out = kQxNoAddr;
    if (!obj) return -1;
    const char* text = skip_space(qxobj_get_str(obj, "ipaddr"));
    if (!*text) text = skip_space(obj->name().text());
    if (!*text) {
        if (report == 1) qx_error_log(0, 0, "Bad object %s", obj->name().text());
        return -1;
    }
    uint32_t a = kQxNoAddr;
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        if (!allow_names) return -1;
        if (!getsym(text, "hosts,networks", &a)) {
            if (report == 1) qx_error_log(0, 0, "Cannot get address for '%s'", text);
            return -1;
        }
    } else if (!qxobj_parse_addr(text, &a)) {
        if (report == 1) qx_error_log(0, 0, "%s: Badly formed IP address %s", obj->name().text(), text);
        return -1;
    }
    if (out) *out = a;
    return 1;
}

uint32_t qxobj_addr(const QxSet* obj, int report, int allow_names) {
    uint32_t a = kQxNoAddr;
    qxobj_get_addr(obj, report, allow_names, &a);
    return a;
}

uint32_t qxobj_addr_of(const QxSet* obj, int report) { return qxobj_addr(obj, report, 1); }

uint32_t qxobj_addr_numeric(const QxSet* obj, int report) { return qxobj_addr(obj, report, 0); }

int qxobj_get_valid_ipaddr(const QxSet* obj, uint32_t* out) {
    return qxobj_parse_addr(skip_space(qxobj_get_str(obj, "valid_ipaddr")), out);
}

uint32_t qxobj_valid_ipaddr(const QxSet* obj) {
    uint32_t a = kQxNoAddr;
    qxobj_get_valid_ipaddr(obj, &a);
    return a;
}

uint32_t qxobj_netmask(const QxSet* obj, int report) {
    if (qxobj_is_host(obj)) return 0xffffffffu;
    uint32_t mask = 0;
    if (qxobj_parse_addr(skip_space(qxobj_get_str(obj, "netmask")), &mask)) return mask;
    const char* text = skip_space(qxobj_get_str(obj, "ipaddr"));
    if (!*text && obj) text = skip_space(obj->name().text());
    if (*text && getsym(text, "netmasks", &mask)) return mask;
    uint32_t a = 0;
    if (qxobj_get_addr(obj, report, 1, &a) != 1) return 0xffffffffu;
    return classful_mask(a);
}

const char* qxobj_ntoa(uint32_t address) {
    thread_local char buffer[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, buffer, sizeof buffer) ? buffer : "";
}

uint32_t qxobj_host_addr(const char* name, const QxSet* database) {
    if (!name) return 0;
    if (database) {
        const QxSet* obj = qxobj_find_by_name(database, name);
        uint32_t a = 0;
        if (!obj || qxobj_get_addr(obj, 0, 1, &a) != 1) return 0;
        return a;
    }
    if (uint32_t a = qx_host_addr(name)) return a;
    if (std::strcmp(name, qxvip_get_someip_name()) == 0)
        return qxvip_someip_configured() ? qxvip_get_someip_addr() : htonl(0x7f000001u);
    return 0;
}

int qxobj_addr_from_text_get(const char* text, uint32_t* out) {
    uint32_t a = 0;
    bool ok = false;
    if (text && std::isdigit(static_cast<unsigned char>(*text))) {
        ok = qxobj_parse_addr(text, &a) == 1;
    } else if (text) {
        a = qxobj_host_addr(text, qxobj_db_class("netobj"));
        ok = a != 0;
    }
    if (!ok) {
        errno = ENOENT;
        if (out) *out = kQxNoAddr;
        return -1;
    }
    if (out) *out = a;
    return 1;
}

uint32_t qxobj_addr_from_text(const char* text) {
    uint32_t a = kQxNoAddr;
    qxobj_addr_from_text_get(text, &a);
    return a;
}

// ---- Services ---------------------------------------------------------------

char* qxobj_service_port(const QxSet* service, int report) {
    if (!service) return nullptr;
    const char* port = skip_space(qxobj_get_str(service, "port"));
    if (*port) return strdup(port);
    const char* exp = skip_space(qxobj_get_str(service, "exp"));
    if (*exp) {
        if (!std::strchr(exp, ',')) return strdup(exp);
        size_t n = std::strlen(exp) + 3;
        char* wrapped = static_cast<char*>(std::malloc(n));
        if (wrapped) std::snprintf(wrapped, n, "(%s)", exp);
        return wrapped;
    }
    const char* name = service->name().text();
    uint32_t number = 0;
    const char* table = getsym(name, "services,proto,rpc", &number);
    if (!table) {
        if (report == 1) qx_error_log(0, 0, "Unknown service '%s'", name);
        return nullptr;
    }
    if (std::strcmp(table, "services") == 0) number = ntohs(static_cast<uint16_t>(number));
    char text[16];
    std::snprintf(text, sizeof text, "%u", number);
    return strdup(text);
}

int qxobj_service_port_n(const QxSet* service, int report) {
    char* text = qxobj_service_port(service, report);
    if (!text) return -1;
    char* end = nullptr;
    errno = 0;
    long port = std::strtol(text, &end, 10);
    bool ok = end != text && *skip_space(end) == '\0' && errno == 0 && port >= 0 && port <= 65535;
    std::free(text);
    return ok ? htons(static_cast<uint16_t>(port)) : -1;
}
