// Gateway clusters and the encryption-scheme tests, which a cluster member
// answers for its cluster.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

namespace {

// Cluster references come from downloaded objects; a chain of clusters that
// are members of further clusters never legitimately runs this deep, and a
// cycle must not spin for ever.
constexpr int kMaxClusterChain = 16;

// The host-order address of an "ipaddr" text, or false.
bool ipaddr_host(const QxSet* obj, uint32_t* out) {
    uint32_t a = 0;
    if (!qxobj_parse_addr(qxobj_get_str(obj, "ipaddr"), &a)) return false;
    *out = ntohl(a);
    return true;
}

bool member_has_addr(const QxSet* gw, uint32_t address) {
    uint32_t a = 0;
    if (ipaddr_host(gw, &a) && a == address) return true;
    // Interfaces "if-0", "if-1", ... up to the first missing one; an object
    // cannot hold more of them than it has members.
    const int limit = gw->member_count();
    char name[24];
    for (int i = 0; i < limit; ++i) {
        std::snprintf(name, sizeof name, "if-%d", i);
        const QxSet* iface = gw->find_member(QxAtom(name));
        if (!iface) break;
        if (ipaddr_host(iface, &a) && a == address) return true;
    }
    return false;
}

uint32_t host_addr_of(const QxSet* obj) { return ntohl(qxobj_addr_of(obj, 0)); }

// The object a scheme test decides by: a cluster member's cluster, followed
// while the cluster is itself a member. Null when a cluster is not found.
const QxSet* scheme_subject(const QxSet* obj) {
    const QxSet* cur = obj;
    std::unordered_set<const QxSet*> seen;
    for (int step = 0; cur && uses_cluster_member(cur); ++step) {
        if (step >= kMaxClusterChain || !seen.insert(cur).second) return nullptr;
        cur = qxGWC_getClusterObj_FromObj(cur);
    }
    return cur;
}

// Runs a scheme test on the object's cluster, or on the object itself (with
// the test's message) when the cluster is not found.
template <class Test>
int decide(const QxSet* obj, const char* test_name, bool verbose_only, Test test) {
    if (!obj) return 0;
    const QxSet* subject = scheme_subject(obj);
    if (!subject) {
        if (!verbose_only)
            qx_error_log(0, 0, "%s: failed to find the Cluster object of %x, decide according to the object",
                         test_name, host_addr_of(obj));
        else if (qx_verbose)
            qx_debug_log(0, 0, "%s: failed to find the Cluster object of %x, decide according to the object",
                         test_name, host_addr_of(obj));
        subject = obj;
    }
    return test(subject) ? 1 : 0;
}

bool has_value(const QxSet* obj, const char* attr) { return *qxobj_get_str(obj, attr) != '\0'; }

bool has_member(const QxSet* obj, const char* attr) { return obj->find_member(QxAtom(attr)) != nullptr; }

}  // namespace

QxSet* simple_getClusterObj(uint32_t address) {
    const QxSet* netobj = qxobj_db_class("netobj");
    for (QxSetIter it(netobj, QxAtom::empty_atom()); QxSet* m = it.next();) {
        if (!qxobj_is_gateway(m) || !uses_cluster_member(m) || qxobj_is_gateway_cluster(m)) continue;
        if (!member_has_addr(m, address)) continue;
        const QxSet* ref = m->find_member(QxAtom("gateway_cluster"));
        QxSet* cluster = ref ? qxobj_deref(ref, nullptr) : nullptr;
        if (!cluster) qx_error_log(0, 0, "simple_getClusterObj: could not find Cluster Object for %x", address);
        return cluster;
    }
    return nullptr;
}

QxSet* qxGWC_getClusterObj_FromObj(const QxSet* obj) {
    if (!uses_cluster_member(obj)) {
        if (qx_verbose) qx_debug_log(0, 0, "qxGWC_getClusterObjFromObj: object is not a Cluster member");
        return nullptr;
    }
    const uint32_t address = host_addr_of(obj);
    QxSet* cluster = simple_getClusterObj(address);
    if (!cluster) qx_error_log(0, 0, "qxGWC_getClusterObj_FromObj: fail to find Cluster object for %x", address);
    return cluster;
}

uint32_t qxobj_cluster_addr(uint32_t address) {
    const QxSet* cluster = simple_getClusterObj(address);
    uint32_t a = 0;
    return cluster && ipaddr_host(cluster, &a) ? a : 0;
}

void qxGWC_addClusterAttribs(QxSet* obj, int copy_listed) {
    if (!obj) {
        if (qx_verbose) qx_debug_log(0, 0, "qxGWC_addClusterAttribs: object is empty");
        return;
    }
    if (!uses_cluster_member(obj)) {
        if (qx_verbose) qx_debug_log(0, 0, "qxGWC_addClusterAttribs: %s is not a cluster member", obj->name().text());
        return;
    }
    const QxSet* ref = obj->find_member(QxAtom("gateway_cluster"));
    QxSet* cluster = ref ? qxobj_deref(ref, nullptr) : nullptr;
    if (!cluster || cluster == obj) {
        if (qx_verbose) qx_debug_log(0, 0, "qxGWC_addClusterAttribs: cluster of %s not found", obj->name().text());
        return;
    }
    if (copy_listed) {
        static constexpr const char* kListed[] = {"location",          "qxver",          "firewall",
                                                  "host_schemes_val",  "host_schemes_names",
                                                  "use_custom_au_list", "custom_au_list"};
        for (const char* attr : kListed)
            if (const QxSet* v = cluster->find_member(QxAtom(attr))) qxobj_set_typed(obj, attr, kQxTypedSet,
                                                                                    reinterpret_cast<intptr_t>(v));
    }
    for (QxSetIter it(cluster); QxSet* m = it.next();) {
        const QxAtom name(it.name());
        if (!obj->find_member(name)) obj->set_member(name, m);
    }
}

int is_ipsechost(const QxSet* obj) {
    return decide(obj, "is_ipsechost", false, [](const QxSet* s) { return has_member(s, "manualkeymanager"); });
}

int is_isakmphost(const QxSet* obj) {
    return decide(obj, "is_isakmphost", true, [](const QxSet* s) { return has_member(s, "isakmpkeymanager"); });
}

int is_skip1024host(const QxSet* obj) {
    return decide(obj, "is_skip1024host", true, [](const QxSet* s) { return has_value(s, "skipkey"); });
}

int is_skip512host(const QxSet* obj) {
    return decide(obj, "is_skip512host", false, [](const QxSet* s) {
        return qxobj_get_bool(qxobj_db_class("props"), "exportableskip") && has_value(s, "skip512key");
    });
}

int is_skiphost(const QxSet* obj) { return is_skip1024host(obj) || is_skip512host(obj) ? 1 : 0; }

int is_qxzhost(const QxSet* obj) {
    return decide(obj, "is_qxzhost", false,
                  [](const QxSet* s) { return qxobj_is_installed(s) && has_value(s, "qxkey"); });
}

int is_subnet_support(const QxSet* obj) {
    if (!obj) return 0;
    if (uses_cluster_member(obj)) {
        obj = qxGWC_getClusterObj_FromObj(obj);
        if (!obj) return 0;
    }
    if (qxobj_is_workstation(obj))
        return std::strcmp(qxobj_get_str(obj, "ISAKMP_subnet_support"), "true") == 0 ? 1 : 0;
    if (qx_verbose) qx_debug_log(0, 0, "is_subnet_support: object is not a workstation");
    return 0;
}
