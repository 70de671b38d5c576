#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"

#include <cstdlib>

#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnetmatch.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/qxadb.h"

namespace {

struct Cached {
    QxSet* holder = nullptr;  // the set the domain lives in, one reference
    QxSet* domain = nullptr;
    int generation = -1;
};
Cached g_domain;

}  // namespace

void qxcrypt_local_encdomain_reset() {
    QxSet_unref(g_domain.holder);
    g_domain = Cached{};
}

QxSet* qxcrypt_local_encdomain() {
    const int now = objfile_generation();
    if (g_domain.domain && g_domain.generation == now) return g_domain.domain;
    qxcrypt_local_encdomain_reset();
    g_domain.generation = now;
    QxSet* record = qxa_keyh_fetch("LocalHost_hash");
    QxSet* domain = record ? record->find_member(QxAtom("encdomain")) : nullptr;
    if (!domain) {
        QxSet_unref(record);
        qx_error_log(0, 0, "WARNING: No Encryption Domain. Encryption is Disabled.");
        record = qxset_new("");
        domain = qxset_new("");
        qxobj_set_str(domain, "type", "group");
        qxobj_set_member(record, "encdomain", domain);
    } else if (qxobj_count_members(domain) == 0 || !qxobj_get_type(domain) || objkey_is_single_gateway(domain)) {
        qx_error_log(0, 0, "WARNING: Empty Encryption Domain.");
    }
    QxSet_ref(record);
    g_domain.holder = record;
    g_domain.domain = domain;
    return domain;
}

bool qxcrypt_domain_has_src(uint32_t address) { return qx_ip_in_netobj(qxcrypt_local_encdomain(), address, 0) != nullptr; }
bool qxcrypt_domain_has_dst(uint32_t address) { return qx_ip_in_netobj(qxcrypt_local_encdomain(), address, 1) != nullptr; }

int qxcrypt_gw_covers(uint32_t address, const char* scheme, int destination) {
    QxSet* gws = objkey_scheme_gateways(address, scheme, destination);
    if (!gws) return 0;
    int covered = 0;
    for (int i = 0; i < gws->member_count() && !covered; ++i)
        if (qx_ip_in_netobj(gws->member_at(i), address, destination))
            covered = 1;
    QxSet_unref(gws);
    return covered;
}

int qxcrypt_in_encdomain(uint32_t a, uint32_t b) {
    if (!qxcrypt_domain_has_dst(b)) return 0;
    if (!qxcrypt_domain_has_src(a)) return 1;
    if (!qx_is_my_ip(b)) a = qx_is_my_ip(a) ? b : 0;
    if (a == 0 || qx_is_my_ip(a)) return 0;
    return qxcrypt_gw_covers(a, "QXZ", b == a ? 1 : 0);
}

int qxcrypt_in_encdomain_reverse(uint32_t a, uint32_t b) { return qxcrypt_in_encdomain(b, a); }

namespace {

bool of_kind(const QxSet* obj, int kind) {
    switch (kind) {
    case 1: return is_skip1024host(obj) || is_skip512host(obj);
    case 2: return is_ipsechost(obj) != 0;
    case 3: return is_isakmphost(obj) != 0;
    default: return true;
    }
}

}  // namespace

QxSet* qxipsechost_from_ipaddr(uint32_t address, int destination, int kind) {
    QxSet** objs = qxobj_get_members(qxobj_db_class("netobj"), nullptr);
    if (!objs || !objs[0]) {
        std::free(objs);
        QXDEBUG("qxipsechost_from_ipaddr: %s", "qx_netobj empty or non-existant");
        return nullptr;
    }
    QxSet* found = nullptr;
    for (QxSet** p = objs; *p && !found; ++p)
        if (qxobj_is_host(*p) && qx_host_addr(qxobj_get_str(*p, "ipaddr")) == address && of_kind(*p, kind)) found = *p;
    for (QxSet** p = objs; *p && !found; ++p)
        if (qx_ip_in_netobj(*p, address, destination) && of_kind(*p, kind)) found = *p;
    std::free(objs);
    return found;
}
