// Turning a downloaded topology into gateway and policy-server records.
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

// Releases a set the caller made unless it was handed on.
struct Owned {
    QxSet* set;
    // Takes a reference of its own, which the destructor drops, so every early return releases a
    // half-built set.
    explicit Owned(QxSet* s) : set(s) { QxSet_ref(set); }
    ~Owned() {
        if (set) QxSet_unref(set);
    }
    // Two holders of one set would drop the same reference twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // The set with the reference this holder took, now the caller's.
    QxSet* release() {
        QxSet* s = set;
        set = nullptr;
        return s;
    }
};

// Stores a copy, so the record does not share members with the downloaded set; a missing member is
// simply left out.
void copy_member(QxSet* to, const QxSet* from, const char* name) {
    if (const QxSet* m = from->find_member(QxAtom(name))) to->set_member(QxAtom(name), qxobj_copy(m));
}

// Written to the record only when true; a false or missing flag leaves no member.
constexpr const char* kFlags[] = {"is_qxz", "is_isakmp", "is_subnet_support", "ISAKMP_hybrid_support",
                                  "resolve_multiple_interfaces"};
constexpr const char* kCopied[] = {"ifaddrs",   "cluster_ip_addrs", "topology",        "BackupGws",
                                   "certificates", "encrypt_dns",   "gateway_cluster", "supportKVIkeMM"};

// The gateway record of a topology object, or an error.
QxusercResult build_gw(const char* site, const QxSet* t, QxSet** out) {
    // All checks come before the first qxset_new, so an error return has nothing to release and
    // leaves *out unset.
    static const char* const fn = "qxuserc_db_topo2gws";
    const char* name = t->name().text();
    if (!*qxobj_get_str(t, "ipaddr")) {
        qx_error_log(0, 0, "%s: Object %s missing IP", fn, name);
        return qxuserc_error_result(1008, site);
    }
    if (!t->find_member(QxAtom("keymanager"))) {
        qx_error_log(0, 0, "%s: Object %s missing keymanager information.", fn, name);
        return qxuserc_error_result(1008, site);
    }
    if (!t->find_member(QxAtom("topology"))) {
        qx_error_log(0, 0, "%s: no topology for GW %s", fn, name);
        return qxuserc_error_result(1008, site);
    }
    if (!qxuserc_belongs_to(t, site)) {
        qx_error_log(0, 0, "%s: GW %s is not from %s", fn, name, site);
        return qxuserc_error_result(1008, site);
    }
    // For site "a" and object "b" the record is named "a.b".
    std::string record_name = std::string(site) + "." + name;
    QxSet* gw = qxset_new(record_name.c_str());
    QxSet* obj = qxset_new("");
    // Keeps the order of the ipaddr members, since getgwip takes the first address as the
    // gateway's own.
    QxSetIter addrs(t, QxAtom("ipaddr"));
    while (const QxSet* a = addrs.next())
        if (*a->name().text()) obj->add_member(QxAtom::empty_atom(), qxset_new(a->name().text()));
    gw->set_member(QxAtom("obj"), obj);
    copy_member(gw, t, "keymanager");
    if (t->find_member(QxAtom("allowed_interface_ranges"))) {
        copy_member(gw, t, "allowed_interface_ranges");
        // Set whenever allowed_interface_ranges is present, whatever it contains.
        qxobj_set_str(gw, "resolve_interfaces_ranges", "true");
    }
    for (const char* m : kCopied) copy_member(gw, t, m);
    if (*qxobj_get_str(t, "qxver")) qxobj_set_str(gw, "qxver", qxobj_get_str(t, "qxver"));
    qxobj_set_str(gw, "firewall", "installed");
    if (*qxobj_get_str(t, "uencapport")) qxobj_set_str(gw, "uencapport", qxobj_get_str(t, "uencapport"));
    if (*qxobj_get_str(t, "isakmp.dn")) qxobj_set_str(gw, "isakmp.dn", qxobj_get_str(t, "isakmp.dn"));
    for (const char* f : kFlags)
        if (qxobj_get_bool(t, f)) qxobj_set_str(gw, f, "true");
    *out = gw;
    return 0;
}

// Places every gateway after the ones it includes.
void place(QxSet* gw, std::vector<QxSet*>* placed) {
    // Depth first: if A includes B and B includes C, the order is C, B, A. The _markedgw member
    // keeps a gateway included by two others from being placed twice.
    if (gw->find_member(QxAtom("_markedgw"))) return;
    // _instack marks the gateways on the current path. If A and B include each other, starting at
    // A the second visit to A is logged and cut short, giving B, A; the loop does not fail the
    // conversion.
    if (gw->find_member(QxAtom("_instack"))) {
        qx_error_log(0, 0, "GW %s membership loop !!!", gw->name().text());
        return;
    }
    gw->set_member(QxAtom("_instack"), qxset_new("true"));
    QxSetIter it(gw, QxAtom("includes"));
    while (QxSet* inner = it.next()) place(inner, placed);
    gw->remove_member(QxAtom("_instack"));
    gw->set_member(QxAtom("_markedgw"), qxset_new("true"));
    placed->push_back(gw);
}

QxSet* ordered(const QxSet* accepted) {
    std::vector<QxSet*> placed;
    QxSetIter it(accepted, QxAtom::empty_atom());
    while (QxSet* gw = it.next()) place(gw, &placed);
    QxSet* out = qxset_new("");
    for (QxSet* gw : placed) {
        // The marks live on the records themselves, so they are removed before the records are
        // handed out. The new list holds the same records as accepted, not copies.
        gw->remove_member(QxAtom("_markedgw"));
        out->add_member(QxAtom::empty_atom(), gw);
    }
    return out;
}

void set_nonempty(QxSet* manager, const char* to, const QxSet* desktop, const char* from) {
    const char* v = qxobj_get_str(desktop, from);
    if (*v) qxobj_set_str(manager, to, v);
}

void apply_desktop(QxSet* manager, const QxSet* desktop) {
    // The site is enabled even when no desktop set came along; its other properties then stay as
    // they were.
    qxobj_set_str(manager, "disable", "false");
    if (!desktop) return;
    set_nonempty(manager, "sdl_tm", desktop, "sdl_tm");
    set_nonempty(manager, "dtm_port", desktop, "dtm_port");
    // Copied whenever present, even if empty, unlike the members that go through set_nonempty.
    for (const char* m : {"to_expire", "expire", "cache_passwords", "update_topo_at_start"})
        if (desktop->find_member(QxAtom(m))) qxobj_set_str(manager, m, qxobj_get_str(desktop, m));
    int freq = 0;
    // 300 is the lower bound: 60 becomes 300 and 900 stays 900. Without a readable value the
    // manager keeps its old one.
    if (qxobj_get_int(desktop, "update_frequency", &freq)) qxobj_set_int(manager, "update_frequency", freq >= 300 ? freq : 300);
    for (const char* family : {"", "_nt", "_9x", "_w2k"}) {
        for (const char* what : {"sw_version", "build_number", "sw_url_path"}) {
            // sw_version has no per-family form, so it is taken once, for the empty suffix. The
            // others are read with a prefix: kv_build_number_nt goes to build_number_nt.
            if (std::strcmp(what, "sw_version") == 0 && *family) continue;
            std::string to = std::string(what) + family;
            set_nonempty(manager, to.c_str(), desktop, ("kv_" + to).c_str());
        }
    }
    // A grace value missing from the download is removed from the manager, so an old one does not
    // linger. The loop repeats because a name can occur more than once.
    for (const char* m : {"crl_start_grace", "crl_end_grace"}) {
        int v = 0;
        if (qxobj_get_int(desktop, m, &v))
            qxobj_set_int(manager, m, v);
        else
            while (manager->remove_member(QxAtom(m)) == 0) {
            }
    }
}

}  // namespace

// Builds and checks the gateways, orders them, then builds the policy servers that sit on them.
// Any failure ends the whole conversion: both outputs are written only after the last check, and
// the first bad object's error is returned.
QxusercResult qxuserc_db_topo2gws(QxSet* manager, const QxSet* topology, const QxSet* servers,
                                  const QxSet* desktop, QxSet** gws_out, QxSet** servers_out) {
    static const char* const fn = "qxuserc_db_topo2gws";
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    const char* site = manager ? manager->name().text() : "";
    if (!*site) {
        qx_error_log(0, 0, "%s: manager has no name.", fn);
        return -1;
    }
    QxusercResult overlap = qxuserc_db_check_ip_overlap(manager);
    if (!overlap.ok()) {
        qx_error_log(0, 0, "%s: overlapping IP.", fn);
        return overlap;
    }
    if (!gws_out) {
        qx_error_log(0, 0, "%s: NULL gw_list.", fn);
        return -1;
    }
    if (!servers_out) {
        qx_error_log(0, 0, "%s: NULL policy_server_list.", fn);
        return -1;
    }

    Owned accepted(qxset_new(""));
    QxSetIter it(topology, QxAtom::empty_atom());
    while (const QxSet* t = it.next()) {
        QxSet* gw = nullptr;
        QxusercResult r = build_gw(site, t, &gw);
        if (!r.ok()) return r;
        // Releases gw if one of the two checks below returns early.
        Owned hold(gw);
        // Compares with the gateways accepted so far in this download, then with the database. gw
        // joins accepted only after both pass, so it is never checked against itself.
        r = qxuserc_db_check_list_overlap(site, gw, accepted.set);
        if (!r.ok()) {
            qx_error_log(0, 0, "%s: GW %s has an internal conflict", fn, t->name().text());
            return r;
        }
        r = qxuserc_db_check_db_overlap(site, gw);
        if (!r.ok()) {
            qx_error_log(0, 0, "%s: GW %s has a conflict", fn, t->name().text());
            return r;
        }
        accepted.set->add_member(QxAtom::empty_atom(), gw);
    }
    Owned gws(ordered(accepted.set));
    if (!gws.set) {
        qx_error_log(0, 0, "%s: Failed to fix the relation between GWs.", fn);
        return qxuserc_error_result(1008, site);
    }

    Owned list(qxset_new(""));
    QxSetIter sit(servers, QxAtom::empty_atom());
    while (const QxSet* s = sit.next()) {
        const char* name = s->name().text();
        const char* address = qxobj_get_str(s, "ipaddr");
        if (!*address) {
            qx_error_log(0, 0, "%s: \t\t\tObject %s missing IP address information for server.", fn, name);
            return qxuserc_error_result(1008, site);
        }
        bool ours = false;
        QxSetIter git(gws.set, QxAtom::empty_atom());
        while (const QxSet* gw = git.next()) ours = ours || qxuserc_has_address(gw, address);
        // A server whose address is on none of the gateways is left out silently, before its type
        // and keymanager are looked at; missing ones there are no error.
        if (!ours) continue;
        const char* type = qxobj_get_type(s);
        if (!type || !*type) {
            qx_error_log(0, 0, "%s: \t\t\tObject %s missing type information for server.", fn, name);
            return qxuserc_error_result(1008, site);
        }
        if (!s->find_member(QxAtom("keymanager"))) {
            qx_error_log(0, 0, "%s: \t\t\t\tObject %s missing keymanager information for server.", fn, name);
            return qxuserc_error_result(1008, site);
        }
        if (!qxuserc_belongs_to(s, site)) {
            qx_error_log(0, 0, "%s: server %s is not from %s", fn, name, site);
            return qxuserc_error_result(1008, site);
        }
        QxSet* ps = qxset_new((std::string(site) + "." + name).c_str());
        qxobj_set_str(ps, "type", type);
        QxSet* obj = qxset_new("");
        // The server record carries just the address matched above.
        obj->add_member(QxAtom::empty_atom(), qxset_new(address));
        ps->set_member(QxAtom("obj"), obj);
        copy_member(ps, s, "keymanager");
        list.set->add_member(QxAtom::empty_atom(), ps);
    }

    // Done after the last check, so a failed conversion leaves the manager's properties unchanged.
    apply_desktop(manager, desktop);
    *gws_out = gws.release();
    *servers_out = list.release();
    return 0;
}
