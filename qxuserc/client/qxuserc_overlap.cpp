// Overlap checks between the encryption domains of gateways.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxranges.h"
#include "qxuserc/client/qxuserc_ask.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

using Domain = std::vector<std::pair<uint32_t, uint32_t>>;

// The pairs in network order, ended by a zero pair, for the range compare.
std::vector<uint32_t> range_words(const Domain& d) {
    std::vector<uint32_t> words;
    for (auto [a, m] : d) {
        words.push_back(htonl(a));
        words.push_back(htonl(m));
    }
    words.push_back(0);
    words.push_back(0);
    return words;
}

bool pairs_overlap(const Domain& existing, const Domain& fresh, uint32_t* a, uint32_t* m, uint32_t* n,
                   uint32_t* k) {
    for (auto [ea, em] : existing)
        for (auto [na, nm] : fresh) {
            uint32_t both = em & nm;
            if ((ea & both) != 0 && (ea & both) == (na & both)) {
                *a = ea, *m = em, *n = na, *k = nm;
                return true;
            }
        }
    return false;
}

}  // namespace

QxusercResult qxuserc_db_check_ip_overlap(const QxSet* manager) {
    const char* site = manager ? manager->name().text() : "";
    if (!*site) {
        qx_error_log(0, 0, "qxuserc_db_check_ip_overlap: manager has no name.");
        return -1;
    }
    const char* address = qxuserc_first_address(manager);
    if (!address || !*address) {
        qx_error_log(0, 0, "qxuserc_db_check_ip_overlap: missing IP.");
        return qxuserc_error_result(1008, site);
    }
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    const QxSet* managers = qxuserc_db_get_managers();
    if (!managers) return -1;
    QxSetIter it(managers);
    while (const QxSet* other = it.next()) {
        const char* name = other->name().text();
        if (std::strcmp(name, site) == 0) continue;
        const char* other_address = qxuserc_first_address(other);
        if (!other_address || !*other_address) {
            qx_error_log(0, 0, "qxuserc_db_check_ip_overlap: manager %s has no ip.", name);
            return -1;
        }
        if (std::strcmp(other_address, address) == 0) return qxuserc_error_result(1013, address, site, name);
    }
    return 0;
}

QxusercResult qxuserc_db_check_list_overlap(const char* site, QxSet* gw, const QxSet* accepted) {
    static const char* const fn = "qxuserc_db_check_list_overlap";
    Domain fresh;
    if (!qxuserc_getdomain(gw, &fresh)) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: Cant get new GW's domain", fn);
        return qxuserc_error_result(1008, site);
    }
    QxSet* peers = qxset_new("");
    if (!peers || gw->set_member(QxAtom("peers"), peers) < 0) {
        if (peers) qxset_free(peers);
        if (qx_verbose) qx_debug_log(0, 0, "%s: Out of memory", fn);
        return qxuserc_error_result(1008, site);
    }
    std::vector<uint32_t> fresh_words = range_words(fresh);
    QxSetIter it(accepted, QxAtom::empty_atom());
    while (QxSet* listed = it.next()) {
        Domain old;
        if (!qxuserc_getdomain(listed, &old)) {
            qx_error_log(0, 0, "%s: Cant get GW's domain", fn);
            return -1;
        }
        std::vector<uint32_t> old_words = range_words(old);
        switch (qx_range_lists_compare(fresh_words.data(), old_words.data())) {
            case 0: {
                if (!qxobj_is_version41(listed) || !qxobj_is_version41(gw)) {
                    if (qx_verbose) qx_debug_log(0, 0, "%s: Detetcted overlap. At least one gateway version is <= 4.0", fn);
                    return qxuserc_error_result(1014, site);
                }
                uint32_t addr = 0;
                if (getgwip(listed, &addr) != 0) return qxuserc_error_result(1008, site);
                peers->add_member(QxAtom::empty_atom(), qxset_new(qxuserc_ip_text(addr).c_str()));
                qxobj_set_str(listed, "is_junior", "true");
                break;
            }
            case 1:
                gw->add_member(QxAtom("includes"), listed);
                break;
            case 2:
                listed->add_member(QxAtom("includes"), gw);
                break;
            case 3:
                if (qx_verbose) qx_debug_log(0, 0, "%s: detected an overlap of gws domains within site %s", fn, site);
                return qxuserc_error_result(1014, site);
            case 4:
                break;
            default:
                if (qx_verbose) qx_debug_log(0, 0, "%s: error, ranges comapred returned unknown value", fn);
                return qxuserc_error_result(1008, site);
        }
    }
    return 0;
}

QxusercResult qxuserc_db_check_db_overlap(const char* site, const QxSet* gw) {
    if (!site) {
        qx_error_log(0, 0, "qxuserc_db_check_db_overlap: manager_name not given.");
        return -1;
    }
    Domain fresh;
    if (!qxuserc_getdomain(gw, &fresh)) {
        qx_error_log(0, 0, "qxuserc_db_check_db_overlap: Cant get new GW's domain");
        return qxuserc_error_result(1008, site);
    }
    std::vector<std::string> to_disable;
    {
        QxusercDbLock lock;
        if (!lock.held() || !qxuserc_db_get_gws()) return -1;
        bool asked = false;
        QxSetIter it(qxuserc_db_get_gws());
        while (const QxSet* other = it.next()) {
            if (qxobj_get_bool(other, "disable")) continue;
            const char* owner = qxuserc_db_getobjsmanagername(other);
            if (!owner) {
                qx_error_log(0, 0, "qxuserc_db_check_db_overlap: gw has no manager.");
                return qxuserc_error_result(1017);
            }
            if (std::strcmp(owner, site) == 0) continue;
            Domain old;
            if (!qxuserc_getdomain(other, &old)) {
                qx_error_log(0, 0, "qxuserc_db_check_db_overlap: Cant get GW's domain");
                return qxuserc_error_result(1017);
            }
            uint32_t a, m, n, k;
            if (!pairs_overlap(old, fresh, &a, &m, &n, &k)) continue;
            if (!asked) {
                asked = true;
                if (!qxuserc_ask_ok_cancel(
                        "Warning", "The new site overlaps with existing site(s). The existing site(s) will be disabled.")) {
                    qx_error_log(0, 0, "qxuserc_db_check_db_overlap: ip: %x; mask: %x; newip: %x; newmask: %x", a, m, n,
                                 k);
                    return -3;
                }
            }
            if (std::find(to_disable.begin(), to_disable.end(), owner) == to_disable.end())
                to_disable.emplace_back(owner);
        }
        for (const std::string& name : to_disable)
            if (qxuserc_db_disable_or_enable_site(name.c_str(), 1) == -1) {
                qx_error_log(0, 0, "qxuserc_db_check_db_overlap: Problem in disabling existing site.");
                return qxuserc_error_result(1017);
            }
    }
    return 0;
}
