// Adding, updating, removing, enabling and disabling sites.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_ask.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

std::atomic<QxusercTopoLoader> g_loader{nullptr};

// Removes the site's records from a list, and records that name no site.
// removed_address receives each removed record's first address.
void remove_site_records(QxSet* list, const char* site, const char* routine,
                         std::vector<std::string>* removed_addresses = nullptr) {
    for (int i = list->member_count() - 1; i >= 0; --i) {
        QxSet* rec = list->member_at(i);
        const QxSet* km = rec->find_member(QxAtom("keymanager"));
        const char* ref = km ? qxobj_get_str(km, "refname") : "";
        bool nameless = std::strncmp(ref, "#_", 2) != 0 || !ref[2];
        if (nameless) qx_error_log(0, 0, "%s: Local d.b. was corrupted.", routine);
        if (nameless || qxuserc_belongs_to(rec, site)) {
            if (removed_addresses && qxuserc_first_address(rec)) removed_addresses->emplace_back(qxuserc_first_address(rec));
            list->remove_member_at(i);
        }
    }
}

void append_records(QxSet* list, const QxSet* records) {
    if (!records) return;
    QxSetIter it(records, QxAtom::empty_atom());
    while (QxSet* rec = it.next()) list->add_member(QxAtom::empty_atom(), rec);
}

// Drops option last_policy_server when one of the addresses is it.
void forget_last_server(const std::vector<std::string>& addresses) {
    uint32_t last = qxuserc_db_get_last_policy_server();
    for (const std::string& a : addresses) {
        uint32_t addr = 0;
        if (last && qxuserc_parse_ip(a.c_str(), &addr) == 0 && addr == last) {
            qxuserc_db_get_options()->remove_member(QxAtom("last_policy_server"));
            return;
        }
    }
}

void replace_site_records(const char* site, const QxSet* gws, const QxSet* servers) {
    remove_site_records(qxuserc_db_get_gws(), site, "qxuserc_db_removemanagersgws");
    append_records(qxuserc_db_get_gws(), gws);
    std::vector<std::string> gone;
    remove_site_records(qxuserc_db_get_policy_servers(), site, "qxuserc_db_removemanagersgws", &gone);
    forget_last_server(gone);
    append_records(qxuserc_db_get_policy_servers(), servers);
}

int store_site(QxSet* manager, const QxSet* gws, const QxSet* servers, bool update) {
    const char* fn = update ? "qxuserc_db_updatemanager" : "qxuserc_db_addmanager";
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    if (!qxuserc_db_is_open() || !qxuserc_db_get_managers()) {
        qx_error_log(0, 0, "%s: d.b. was not initalized.", fn);
        return -1;
    }
    const char* site = manager ? manager->name().text() : "";
    if (!*site) {
        qx_error_log(0, 0, "%s: manager has no name.", fn);
        return -1;
    }
    QxSet* old = qxuserc_find_site(site);
    if (!update && old) {
        qx_error_log(0, 0, "%s: manager was already defined.", fn);
        return -1;
    }
    if (update && !old) {
        qx_error_log(0, 0, "%s: manager was not previously defined.", fn);
        return -1;
    }
    if (!update)
        qxuserc_db_get_managers()->add_member(QxAtom::empty_atom(), manager);
    else if (old != manager)
        qxuserc_db_get_managers()->set_list_member(manager, "");
    replace_site_records(site, gws, servers);
    return qxuserc_dbsave() < 0 ? -1 : 0;
}

// Sets disable on every record of the site in a list; for enabling
// gateways each is first checked against the other sites.
int mark_records(QxSet* list, const char* site, int disable, bool check, bool servers) {
    uint32_t last = servers && disable ? qxuserc_db_get_last_policy_server() : 0;
    QxSetIter it(list);
    while (QxSet* rec = it.next()) {
        if (!qxuserc_belongs_to(rec, site)) continue;
        if (check) {
            QxusercResult r = qxuserc_db_check_db_overlap(site, rec);
            if (!r.ok()) return r.status() == -3 ? -3 : -1;
        }
        qxobj_set_str(rec, "disable", disable ? "true" : "false");
        uint32_t addr = 0;
        if (last && qxuserc_parse_ip(qxuserc_first_address(rec), &addr) == 0 && addr == last)
            qxobj_set_str(qxuserc_db_get_options(), "last_policy_server", "0.0.0.0");
    }
    return 0;
}

int disable_or_enable(const char* site, int disable) {
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_gws()) return -1;
    QxSet* manager = qxuserc_find_site(site);
    if (!manager) {
        qx_error_log(0, 0, "qxuserc_db_disable_or_enable_manager: manager has no name.");
        return -1;
    }
    int rc = mark_records(qxuserc_db_get_gws(), site, disable, !disable, false);
    if (rc == -3) mark_records(qxuserc_db_get_gws(), site, 1, false, false);
    if (qxuserc_dbsave() < 0 && rc == 0) rc = -1;
    if (rc != 0) return rc;
    mark_records(qxuserc_db_get_policy_servers(), site, disable, false, true);
    qxobj_set_str(manager, "disable", disable ? "true" : "false");
    if (qxuserc_dbsave() < 0) return -1;
    QxusercTopoLoader loader = g_loader.load();
    if (!loader) {
        qx_error_log(0, 0, "qxuserc_db_disable_or_enable_site: kernel tables not available");
        return -1;
    }
    return loader() == 0 ? 0 : -1;
}

}  // namespace

void qxuserc_set_topology_loader(QxusercTopoLoader loader) { g_loader.store(loader); }

int qxuserc_db_addmanager(QxSet* manager, const QxSet* gws, const QxSet* servers) {
    return store_site(manager, gws, servers, false);
}

int qxuserc_db_updatemanager(QxSet* manager, const QxSet* gws, const QxSet* servers) {
    return store_site(manager, gws, servers, true);
}

int qxuserc_removemanager(const char* site) {
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_managers()) return -1;
    QxSet* manager = qxuserc_find_site(site);
    if (!manager) {
        qx_error_log(0, 0, "qxuserc_removemanager: Failed to get the manager (%s)", site ? site : "");
        return -1;
    }
    replace_site_records(site, nullptr, nullptr);
    qxuserc_db_get_managers()->remove_member_at([&] {
        for (int i = 0; i < qxuserc_db_get_managers()->member_count(); ++i)
            if (qxuserc_db_get_managers()->member_at(i) == manager) return i;
        return -1;
    }());
    return qxuserc_dbsave() < 0 ? -1 : 0;
}

int qxuserc_db_iremovemanager(int index) {
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_managers()) return -1;
    if (index < 0 || index >= qxuserc_db_get_managers()->member_count()) {
        qx_error_log(0, 0, "qxuserc_db_iremovemanager: can't find manager %d", index);
        return -1;
    }
    std::string name = qxuserc_db_get_managers()->member_at(index)->name().text();
    if (name.empty()) {
        qx_error_log(0, 0, "qxuserc_db_iremovemanager: can't get manager's name.");
        return -1;
    }
    return qxuserc_removemanager(name.c_str());
}

int qxuserc_db_disable_or_enable_site(const char* site, int disable) {
    if (!site) {
        qx_error_log(0, 0, "qxuserc_db_disable_or_enable_site: NULL manager name");
        return -1;
    }
    int rc = disable_or_enable(site, disable);
    if (rc != 0 && rc != -3) {
        qxuserc_ask_notice("Warning", "Can not disable/enable existing site(s). Do update on existing site(s).");
        return -1;
    }
    return rc;
}

int qxuserc_db_partial_topology(const char* site, const char* value) {
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    QxSet* manager = qxuserc_find_site(site);
    if (!manager) {
        qx_error_log(0, 0, "qxuserc_db_partial_topology: manager has no name.");
        return -1;
    }
    qxobj_set_str(manager, "partial_topo", value ? value : "");
    return qxuserc_dbsave() < 0 ? -1 : 0;
}
