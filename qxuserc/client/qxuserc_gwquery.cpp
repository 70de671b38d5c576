// Questions about gateways and policy servers.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

// Both hooks are null until installed through the setters below. Each user loads its pointer once
// into a local, so the null test and the call see the same value even if another thread installs a
// different one in between.
std::atomic<QxusercDnEqual> g_dn_equal{nullptr};
std::atomic<QxusercCanonicalGw> g_canonical{nullptr};

// Goes from a record to its manager's name and from that name to the site's object. The callers
// here hold the database lock around it.
QxSet* site_of(const QxSet* record) { return qxuserc_find_site(qxuserc_db_getobjsmanagername(record)); }

// Takes no lock itself: the caller must hold it across the walk. The first match in list order
// wins. With skip_disabled set, a disabled record is passed over, so a later enabled one with the
// same address can still be found.
QxSet* record_by_ip(QxSet* list, uint32_t addr, int skip_disabled) {
    if (!list) return nullptr;
    // Records are compared by address text, so the number is converted once, before the walk.
    std::string text = qxuserc_ip_text(addr);
    QxSetIter it(list);
    while (QxSet* rec = it.next()) {
        if (skip_disabled && qxobj_get_bool(rec, "disable")) continue;
        if (qxuserc_has_address(rec, text.c_str())) return rec;
    }
    return nullptr;
}

}  // namespace

void qxuserc_set_dn_equal(QxusercDnEqual equal) { g_dn_equal.store(equal); }
void qxuserc_set_canonical_gw(QxusercCanonicalGw lookup) { g_canonical.store(lookup); }

// Like record_by_ip, but for an address already in text form. The result is the database's own
// record, not a copy, and null also stands for a lock that was not obtained.
QxSet* qxuserc_db_find_gw_by_addr(const char* address, int skip_disabled) {
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_gws() || !address) return nullptr;
    QxSetIter it(qxuserc_db_get_gws());
    while (QxSet* gw = it.next()) {
        if (skip_disabled && qxobj_get_bool(gw, "disable")) continue;
        if (qxuserc_has_address(gw, address)) return gw;
    }
    return nullptr;
}

QxSet* qxuserc_db_getgw_by_ip(uint32_t addr, int skip_disabled) {
    QxusercDbLock lock;
    return lock.held() ? record_by_ip(qxuserc_db_get_gws(), addr, skip_disabled) : nullptr;
}

// Looks among the policy servers only, disabled ones included.
QxSet* qxuserc_db_getobj_by_ip(uint32_t addr) {
    QxusercDbLock lock;
    return lock.held() ? record_by_ip(qxuserc_db_get_policy_servers(), addr, 0) : nullptr;
}

// Considers enabled gateways only. The name is copied into the returned string while the lock is
// still held. An empty string covers both a failed lock and a missing name.
std::string qxuserc_db_managername_by_ip(uint32_t addr) {
    QxusercDbLock lock;
    if (!lock.held()) return "";
    const char* name = qxuserc_db_getobjsmanagername(record_by_ip(qxuserc_db_get_gws(), addr, 1));
    return name ? name : "";
}

// The copy is made before the lock is given up, so the result does not depend on later changes to
// the site's object.
QxSet* qxuserc_db_get_manager_copy(const char* site) {
    QxusercDbLock lock;
    if (!lock.held()) return nullptr;
    QxSet* m = qxuserc_find_site(site);
    return m ? qxobj_copy(m) : nullptr;
}

// Disabled gateways are listed too.
std::vector<uint32_t> qxuserc_db_get_gws_list(const char* site) {
    std::vector<uint32_t> out;
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_gws()) return out;
    QxSetIter it(qxuserc_db_get_gws());
    while (const QxSet* gw = it.next()) {
        const char* owner = qxuserc_db_getobjsmanagername(gw);
        uint32_t addr = 0;
        // Checked before the site is compared, so a damaged record of another site is logged as
        // well. It is skipped and the walk goes on.
        if (!owner || getgwip(gw, &addr) != 0) {
            qx_error_log(0, 0, "qxuserc_db_get_gws_list: Local d.b. was corrupted.");
            continue;
        }
        // A null site matches nothing and gives an empty list.
        if (site && std::strcmp(owner, site) == 0) out.push_back(addr);
    }
    return out;
}

// Disabled servers count as well. *copy_out is written only when the answer is 1, so the caller
// should preset it.
int qxuserc_db_is_policy_server(uint32_t addr, QxSet** copy_out) {
    if (addr == 0) return 0;
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    QxSet* ps = record_by_ip(qxuserc_db_get_policy_servers(), addr, 0);
    if (!ps) return 0;
    if (copy_out) *copy_out = qxobj_copy(ps);
    return 1;
}

// Counts the site's enabled servers and, when out is given, collects them. *out must be null or a
// valid set on entry: an existing set is added to, which lets one set gather several sites.
int qxuserc_db_get_enabled_policy_servers(const char* site, QxSet** out) {
    if (!site) {
        qx_error_log(0, 0, "qxuserc_db_disable_or_enable_gws: NULL manager name");
        return 0;
    }
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_policy_servers()) return 0;
    int count = 0;
    QxSetIter it(qxuserc_db_get_policy_servers());
    while (QxSet* ps = it.next()) {
        if (!qxuserc_belongs_to(ps, site) || qxobj_get_bool(ps, "disable")) continue;
        // Created at the first match only, so a null *out stays null when the count is 0.
        if (out && !*out) *out = qxset_new("policy_servers");
        if (out) (*out)->add_member(QxAtom::empty_atom(), ps);
        ++count;
    }
    return count;
}

// For enabled servers of sites A, B, A the count is 3, first_site is "A" and several is 1. One
// enabled server without a manager makes the whole answer -1. first_site is written only on
// success, and is empty when the count is 0.
int qxuserc_db_count_policy_servers(std::string* first_site, int* several) {
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_policy_servers()) return -1;
    int count = 0;
    if (several) *several = 0;
    std::string first;
    QxSetIter it(qxuserc_db_get_policy_servers());
    while (const QxSet* ps = it.next()) {
        if (qxobj_get_bool(ps, "disable")) continue;
        const char* owner = qxuserc_db_getobjsmanagername(ps);
        if (!owner) return -1;
        // Comparing with the first owner is enough: if no owner differs from it, there is a single
        // site.
        if (count == 0)
            first = owner;
        else if (first != owner && several)
            *several = 1;
        ++count;
    }
    if (first_site) *first_site = first;
    return count;
}

int qxuserc_db_is_ip_in_enc_domain(uint32_t addr) {
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_gws()) return 0;
    QxSetIter it(qxuserc_db_get_gws());
    while (const QxSet* gw = it.next()) {
        if (qxobj_get_bool(gw, "disable")) continue;
        std::vector<std::pair<uint32_t, uint32_t>> domain;
        // An unreadable domain ends the query with 0; later gateways are not looked at.
        if (!qxuserc_getdomain(gw, &domain)) {
            qx_error_log(0, 0, "qxuserc_db_is_ip_in_enc_domain: cant get gw's domain");
            return 0;
        }
        for (auto [a, m] : domain)
            if ((a & m) == (addr & m)) return 1;
    }
    return 0;
}

// The flag belongs to the gateway's site, under dnsinfo, not to the gateway. A missing link on
// that path reads as 0.
int qxuserc_db_encrypt_dns(const QxSet* gw) {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    const QxSet* site = site_of(gw);
    const QxSet* dns = site ? site->find_member(QxAtom("dnsinfo")) : nullptr;
    return dns ? qxobj_get_bool(dns, "encrypt_dns") : 0;
}

// Needs both the site's flag and a non-empty internal CA object; an empty object counts as none.
int qxuserc_db_is_hybrid_support(uint32_t gw_addr) {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    const QxSet* site = site_of(record_by_ip(qxuserc_db_get_gws(), gw_addr, 0));
    if (!site || !qxobj_get_bool(site, "ISAKMP_hybrid_support")) return 0;
    const QxSet* ca = site->find_member(QxAtom("MgmtInternalCA"));
    if (!ca || qxobj_is_empty(ca)) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxuserc_db_is_hybrid_support: ISAKMP_hybrid_support true, but no Internal CA cert");
        return 0;
    }
    return 1;
}

uint16_t qxuserc_db_get_uencapport(uint32_t gw_addr) {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    const QxSet* gw = record_by_ip(qxuserc_db_get_gws(), gw_addr, 0);
    // Only the low 16 bits are kept: a stored 65537 gives 1. A result of 0 also stands for an
    // unknown gateway.
    return gw ? static_cast<uint16_t>(qxobj_get_ulong(gw, "uencapport") & 0xffff) : 0;
}

int qxuserc_db_support_kv_ike_mm(uint32_t gw_addr) {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    const QxSet* gw = record_by_ip(qxuserc_db_get_gws(), gw_addr, 0);
    return gw ? qxobj_get_bool(gw, "supportKVIkeMM") : 0;
}

// Gives the gateway's own member set, not a copy.
QxSet* qxuserc_db_get_cluster_addrs(uint32_t gw_addr) {
    QxusercDbLock lock;
    if (!lock.held()) return nullptr;
    const QxSet* gw = record_by_ip(qxuserc_db_get_gws(), gw_addr, 0);
    return gw ? gw->find_member(QxAtom("cluster_ip_addrs")) : nullptr;
}

// Falls back to the given address whenever no other can be picked, so the result can be used
// without a check.
uint32_t qxuserc_db_get_random_interface(uint32_t gw_addr) {
    QxusercDbLock lock;
    if (!lock.held()) return gw_addr;
    const QxSet* gw = record_by_ip(qxuserc_db_get_gws(), gw_addr, 0);
    const QxSet* addrs = gw ? gw->find_member(QxAtom("cluster_ip_addrs")) : nullptr;
    int n = addrs ? addrs->member_count() : 0;
    if (n == 0) return gw_addr;
    uint32_t pick = gw_addr;
    // The addresses are the names of the members. The remainder keeps the index within 0 to n - 1:
    // with 3 members, a random 7 picks index 1.
    if (qxuserc_parse_ip(addrs->name_at(std::rand() % n).text(), &pick) != 0) return gw_addr;
    if (qx_verbose) qx_debug_log(0, 0, "%s: address for peer %x is %x", "qxuserc_db_get_random_interface", gw_addr, pick);
    return pick;
}

// On success gives the canonical address, which may differ from the one passed in; 0 means not a
// cluster or not known.
uint32_t qxuserc_db_is_gateway_cluster(uint32_t addr) {
    QxusercCanonicalGw lookup = g_canonical.load();
    if (!lookup) {
        qx_error_log(0, 0, "qxuserc_db_is_gateway_cluster: canonical gateways not available");
        return 0;
    }
    // Called before this function takes the database lock, so the hook does not run under it.
    uint32_t gw_addr = lookup(addr);
    QxusercDbLock lock;
    if (!gw_addr || !lock.held()) return 0;
    const QxSet* gw = record_by_ip(qxuserc_db_get_gws(), gw_addr, 0);
    const char* type = gw ? qxobj_get_type(gw) : nullptr;
    return type && std::strcmp(type, "gateway_cluster") == 0 ? gw_addr : 0;
}

QxSet* qxuserc_db_get_internal_ca(const char* site) {
    QxusercDbLock lock;
    if (!lock.held()) return nullptr;
    const QxSet* m = qxuserc_find_site(site);
    const QxSet* ca = m ? m->find_member(QxAtom("MgmtInternalCA")) : nullptr;
    return ca ? qxobj_copy(ca) : nullptr;
}

// An empty result means no lock, no CA object or an empty name; the last two are told apart only
// in the verbose log.
std::string qxuserc_getInternalCADN(const char* site) {
    static const char* const fn = "qxuserc_getInternalCADN";
    QxusercDbLock lock;
    if (!lock.held()) return "";
    const QxSet* m = qxuserc_find_site(site);
    const QxSet* ca = m ? m->find_member(QxAtom("MgmtInternalCA")) : nullptr;
    if (!ca) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: No cert object found", fn);
        return "";
    }
    const char* dn = qxobj_get_str(ca, "dn");
    if (!*dn && qx_verbose) qx_debug_log(0, 0, "%s: CADN NULL or empty", fn);
    return dn;
}

// Gives the site's own set, which qxuserc_db_get_match_info copies before storing. A failed lock
// is logged like a missing manager.
const QxSet* qxuserc_db_get_crl_start_grace(const QxSet* gw) {
    QxusercDbLock lock;
    const QxSet* site = lock.held() ? site_of(gw) : nullptr;
    if (!site && qx_verbose)
        qx_debug_log(0, 0, "%s: Can't find the manager of %s", "qxuserc_db_get_crl_start_grace", gw ? gw->name().text() : "");
    return site ? site->find_member(QxAtom("crl_start_grace")) : nullptr;
}

const QxSet* qxuserc_db_get_crl_end_grace(const QxSet* gw) {
    QxusercDbLock lock;
    const QxSet* site = lock.held() ? site_of(gw) : nullptr;
    if (!site && qx_verbose)
        qx_debug_log(0, 0, "%s: Can't find the manager of %s", "qxuserc_db_get_crl_end_grace", gw ? gw->name().text() : "");
    return site ? site->find_member(QxAtom("crl_end_grace")) : nullptr;
}

// Collects what a peer's certificate is to be matched against. The caller gets a new set even on
// failure: without the lock or the gateway it holds no members, while needs_match is set once the
// gateway is found.
QxSet* qxuserc_db_get_match_info(uint32_t gw_addr, const char* ca_dn) {
    static const char* const fn = "qxuserc_db_get_match_info";
    QxSet* out = qxset_new("");
    QxusercDbLock lock;
    if (!lock.held()) return out;
    QxSet* gw = record_by_ip(qxuserc_db_get_gws(), gw_addr, 0);
    if (!gw) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: missing gw in db", fn);
        return out;
    }
    // The two grace lookups take the database lock again while it is held here, so the lock has to
    // allow nested takes by one thread.
    if (const QxSet* s = qxuserc_db_get_crl_start_grace(gw)) out->set_member(QxAtom("crl_start_grace"), qxobj_copy(s));
    if (const QxSet* e = qxuserc_db_get_crl_end_grace(gw)) out->set_member(QxAtom("crl_end_grace"), qxobj_copy(e));
    qxobj_set_str(out, "needs_match", "true");
    if (*qxobj_get_str(gw, "isakmp.email")) qxobj_set_str(out, "email", qxobj_get_str(gw, "isakmp.email"));
    // Addresses from 0x80000000 up are stored as negative numbers: 0xC0A80001 becomes -1062731775.
    // A reader has to cast back to unsigned.
    qxobj_set_int(out, "ip", static_cast<int32_t>(gw_addr));
    int version = qxobj_installed_version(gw);
    // Below 4100 the name comes from the gateway's isakmp.dn, and ca_dn plays no part. From 4100
    // on it comes from the certificates.
    if (version < 4100) {
        const char* dn = qxobj_get_str(gw, "isakmp.dn");
        if (*dn) {
            QxSet* dnobj = qxset_new("");
            // The name is carried as the name of an unnamed member's set, not as a string value.
            dnobj->add_member(QxAtom::empty_atom(), qxset_new(dn));
            out->set_member(QxAtom("dnobj"), dnobj);
        }
        return out;
    }
    const QxSet* certs = gw->find_member(QxAtom("certificates"));
    QxusercDnEqual equal = g_dn_equal.load();
    // Each branch that fails here still returns the set, only without dnobj. A missing comparison
    // hook is logged as an error, the other cases only in verbose mode.
    if (!ca_dn) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: missing cadn", fn);
    } else if (!certs) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: gw %s has no certificates configured", fn, gw->name().text());
    } else if (!equal) {
        qx_error_log(0, 0, "%s: distinguished names cannot be compared: not available", fn);
    } else {
        QxSetIter it(certs, QxAtom::empty_atom());
        while (QxSet* cert = it.next())
            if (equal(cert->name().text(), ca_dn)) {
                // The first certificate entry whose name equals ca_dn is taken, and the rest are
                // not examined.
                out->set_member(QxAtom("dnobj"), cert);
                return out;
            }
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: Could not find any certificates DNs belonging to gw %s and signed by %s", fn,
                         qxuserc_ip_text(gw_addr).c_str(), ca_dn);
    }
    return out;
}
