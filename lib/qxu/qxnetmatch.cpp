#include "lib/qxu/qxnetmatch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <strings.h>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxdomain.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "lib/qxu/qxsym.h"
#include "lib/qxu/qxwalk.h"

namespace {

std::atomic<bool> g_domain_matching{true};

bool type_is(const QxSet* obj, const char* type) {
    const char* t = qxobj_get_type(obj);
    return t && strcasecmp(t, type) == 0;
}

bool name_is(const QxSet* obj, const char* name) {
    const char* n = qxset_name(obj);
    return n && strcasecmp(n, name) == 0;
}

bool has_interfaces(const QxSet* obj) { return qxobj_is_host(obj) != 0; }

bool parse(const char* text, uint32_t* out) { return qxobj_parse_addr(text, out) == 1; }

void too_deep(const char* who, const QxSet* obj) {
    qx_error_log(0, 0, "%s: objects nested too deep at %s", who, qxset_name(obj));
}

// The mask of a network object, network order: "netmask", else its class.
uint32_t net_mask(const QxSet* obj, uint32_t net) {
    uint32_t mask;
    if (parse(qxobj_get_str(obj, "netmask"), &mask)) return mask;
    return classful_mask(net);
}

bool addr_matches(const QxSet* obj, uint32_t addr, int with_interfaces) {
    uint32_t a;
    const char* ip = qxobj_get_str(obj, "ipaddr");
    if (ip && *ip) {
        if (parse(ip, &a) && a == addr) return true;
    } else {
        a = qx_host_addr(qxset_name(obj));
        if (a != 0 && a == addr) return true;
    }
    if (with_interfaces && parse(qxobj_get_str(obj, "valid_ipaddr"), &a) && a == addr) return true;
    QxSetIter it(obj);
    while (QxSet* member = it.next())
        if (std::strncmp(it.name(), "if-", 3) == 0 && parse(qxobj_get_str(member, "ipaddr"), &a) &&
            a == addr)
            return true;
    return false;
}

bool domain_matches(const QxSet* obj, uint32_t addr) {
    if (!g_domain_matching.load()) return false;
    const char* domain = qxset_name(obj);
    if (!domain || !*domain) return false;
    hostent* he = qx_gethostbyaddr(&addr, 4, AF_INET);
    if (!he) return false;
    if (he->h_name && qx_name_in_domain(he->h_name, domain)) return true;
    for (char** alias = he->h_aliases; alias && *alias; ++alias)
        if (qx_name_in_domain(*alias, domain)) return true;
    return false;
}

QxSet* ip_in(const QxSet* obj, uint32_t addr, int with_interfaces, QxWalkPath& path) {
    if (!obj) return nullptr;
    if (name_is(obj, "any") || qxobj_is_any(obj)) return const_cast<QxSet*>(obj);
    // The type is looked up once for all the kinds it is tested against.
    const char* type = qxobj_get_type(obj);
    auto is = [type](const char* kind) { return type && strcasecmp(type, kind) == 0; };
    if (is("group")) {
        QxWalkStep step(path, obj);
        if (step.step() == QxWalkPath::kTooDeep) too_deep("qx_ip_in_netobj", obj);
        if (!step.entered()) return nullptr;
        QxSetIter it(obj, QxAtom::empty_atom());
        while (QxSet* member = it.next())
            if (QxSet* hit = ip_in(member, addr, with_interfaces, path)) return hit;
        return nullptr;
    }
    if (is("domain")) return domain_matches(obj, addr) ? const_cast<QxSet*>(obj) : nullptr;
    if (type && strncasecmp(type, "net", 3) == 0) {
        uint32_t net;
        if (!parse(qxobj_get_str(obj, "ipaddr"), &net) && !parse(qxset_name(obj), &net)) return nullptr;
        uint32_t mask = net_mask(obj, net);
        if ((addr & mask) == (net & mask)) return const_cast<QxSet*>(obj);
        uint32_t valid;
        if (with_interfaces && parse(qxobj_get_str(obj, "valid_ipaddr"), &valid) &&
            (addr & mask) == (valid & mask))
            return const_cast<QxSet*>(obj);
        return nullptr;
    }
    if (has_interfaces(obj) || is("logical"))
        return addr_matches(obj, addr, with_interfaces) ? const_cast<QxSet*>(obj) : nullptr;
    return nullptr;
}

QxSet* user_in(const QxSet* obj, uint32_t addr, int* user_group, QxWalkPath& path) {
    if (!obj) return nullptr;
    if (type_is(obj, "usrgroup")) {
        if (!ip_in(obj->find_member(QxAtom("at")), addr, 0, path)) return nullptr;
        const char* name = qxset_name(obj);
        if (user_group && !(name && strncasecmp(name, "All Users@", 10) == 0)) *user_group = 1;
        return const_cast<QxSet*>(obj);
    }
    if (!type_is(obj, "group")) return nullptr;
    QxWalkStep step(path, obj);
    if (step.step() == QxWalkPath::kTooDeep) too_deep("qx_user_in_group", obj);
    if (!step.entered()) return nullptr;
    QxSetIter it(obj, QxAtom::empty_atom());
    while (QxSet* member = it.next())
        if (QxSet* hit = user_in(member, addr, user_group, path)) return hit;
    return nullptr;
}

bool holds_type(const QxSet* obj, const char* type, QxWalkPath& path) {
    if (!obj) return false;
    if (type_is(obj, type)) return true;
    if (!type_is(obj, "group")) return false;
    QxWalkStep step(path, obj);
    if (!step.entered()) return false;
    QxSetIter it(obj, QxAtom::empty_atom());
    while (QxSet* member = it.next())
        if (holds_type(member, type, path)) return true;
    return false;
}

int service_in(int dport, int sport, int proto, const QxSet* obj, QxWalkPath& path) {
    if (!obj) return 2;
    if (type_is(obj, "compound")) {
        QxSet* service = obj->find_member(QxAtom("service"));
        if (!service) {
            qx_error_log(0, 0, "service_in_netobj:service missing in compound service");
            return 2;
        }
        if (proto == IPPROTO_TCP) {
            QxSet* resource = obj->find_member(QxAtom("resource"));
            if (!resource) {
                qx_error_log(0, 0, "service_in_netobj: resource missing in compound service");
                return 2;
            }
            if (qxobj_is_uri_resource(resource) || type_is(resource, "uri")) return 2;
        }
        QxWalkStep step(path, obj);
        if (!step.entered()) return 0;
        return service_in(dport, sport, proto, service, path) != 0 ? 2 : 0;
    }
    bool tcp = type_is(obj, "tcp"), udp = type_is(obj, "udp");
    if (tcp || udp) {
        if (proto != (tcp ? IPPROTO_TCP : IPPROTO_UDP)) return 0;
        int from = 0, to = 65535, low = 0, high = 65535;
        qxobj_src_port_range(obj, &from, &to, &low, &high);
        return dport >= low && dport <= high && sport >= from && sport <= to ? 1 : 0;
    }
    if (type_is(obj, "icmp")) return proto == IPPROTO_ICMP ? 1 : 0;
    if (type_is(obj, "group")) {
        QxWalkStep step(path, obj);
        if (step.step() == QxWalkPath::kTooDeep) too_deep("service_in_netobj", obj);
        if (!step.entered()) return 0;
        int answer = 0;
        QxSetIter it(obj, QxAtom::empty_atom());
        while (QxSet* member = it.next()) {
            int r = service_in(dport, sport, proto, member, path);
            if (r == 1) return 1;
            if (r == 2) answer = 2;
        }
        return answer;
    }
    return 2;
}

}  // namespace

QxSet* qx_ip_in_netobj(const QxSet* obj, uint32_t addr, int with_interfaces) {
    QxWalkPath path;
    return ip_in(obj, addr, with_interfaces, path);
}

void qx_netobj_set_domain_matching(int on) { g_domain_matching.store(on != 0); }

QxSet* qx_user_in_group(const QxSet* obj, uint32_t addr, int* user_group) {
    QxWalkPath path;
    return user_in(obj, addr, user_group, path);
}

int qx_netobj_has_logical(const QxSet* obj) {
    QxWalkPath path;
    return holds_type(obj, "logical", path) ? 1 : 0;
}

int qx_netobj_has_domain(const QxSet* obj) {
    QxWalkPath path;
    return holds_type(obj, "domain", path) ? 1 : 0;
}

int qx_domain_of_netobj(const QxSet* obj) { return qx_netobj_has_domain(obj); }

int service_in_netobj(int dport, int sport, int proto, const QxSet* obj) {
    QxWalkPath path;
    return service_in(dport, sport, proto, obj, path);
}

QxSet* qx_gateway_of_addr(uint32_t addr) {
    QxSetIter it(qxobj_db_class("netobj"), QxAtom::empty_atom());
    while (QxSet* obj = it.next()) {
        bool interfaces = false;
        QxSetIter members(obj);
        while (!interfaces && members.next()) interfaces = std::strncmp(members.name(), "if-", 3) == 0;
        if (interfaces && qx_ip_in_netobj(obj, addr, 1)) return obj;
    }
    return nullptr;
}
