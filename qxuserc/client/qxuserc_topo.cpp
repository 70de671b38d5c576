/*
 * Mirrors the site database's enabled gateways into the driver's tables and empties those tables
 * again at disconnect and shutdown. Table access goes through qx_stat_tab, qx_dtab_set and
 * qx_dtab_del, while steps belonging to other modules run through a set of replaceable function
 * pointers. A load also builds an in-memory map from interface address to gateway, which
 * qxuserc_db_translate_address reads later. One mutex guards that map and the hooks; the gateway
 * sets themselves are read under the database lock.
 */
#include "qxuserc/client/qxuserc_topo.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

// Guards g_hooks and g_canonical.
std::mutex g_mutex;
// The IKE daemon's steps are there from the start; the others are
// installed by their owners.
QxusercTopoHooks ike_defaults() {
    QxusercTopoHooks h;
    h.set_ike_port = qxuserc_set_IKE_port_to_table;
    h.delete_peer_sas = [](uint32_t gw) { DeleteAllPeersSAs(gw); };
    h.clean_peer_associations = AssHTabs_CleanAllPeer;
    return h;
}
QxusercTopoHooks g_hooks = ike_defaults();
// Interface address text -> its gateway (host order), rebuilt at each load.
std::unordered_map<std::string, uint32_t> g_canonical;

// Returns a copy, so a hook runs without g_mutex held and may itself call back into functions that
// take it.
QxusercTopoHooks hooks() {
    std::lock_guard lock(g_mutex);
    return g_hooks;
}

void skipped(const char* what) {
    if (qx_verbose) qx_debug_log(0, 0, "%s not built, skipped", what);
}

// The map is keyed by text, so an interface is found only when its ifaddrs entry is spelled as
// qxuserc_ip_text writes it. 0 means no entry.
uint32_t canonical_gw(uint32_t addr) {
    std::string text = qxuserc_ip_text(addr);
    std::lock_guard lock(g_mutex);
    auto it = g_canonical.find(text);
    return it == g_canonical.end() ? 0 : it->second;
}

// The rows of a table, each as its key words then value words; false when
// the table cannot be read.
bool read_rows(const char* table, std::vector<std::vector<uint32_t>>* keys) {
    QxStatTab st;
    if (qx_stat_tab(table, &st, 0, 0) != 0 || st.status.id == -1) return false;
    keys->clear();
    for (const QxDtabRow& row : st.rows) {
        // The low 16 bits of word 0 count the key words, which follow it: a count of 4 copies
        // words 1 to 4. Rows with no key or an oversized count are dropped, so callers may read
        // key[0] without a check.
        unsigned k = row.words[0] & 0xffff;
        if (k == 0 || k > QX_DTAB_WORDS) continue;
        keys->emplace_back(row.words + 1, row.words + 1 + k);
    }
    return true;
}

// The two counts are key words and total words; equal counts make an entry that is all key and has
// no value.
int set_key(const char* table, const uint32_t* words, int n) { return qx_dtab_set(table, words, n, n); }

int clear_all(const char* table) { return qxuserc_cleartable(table, 0, 1); }

}  // namespace

// Replaces the whole set, the IKE defaults included. To change one hook, start from
// qxuserc_topo_hooks() and alter that copy.
void qxuserc_set_topo_hooks(const QxusercTopoHooks& h) {
    std::lock_guard lock(g_mutex);
    g_hooks = h;
}

QxusercTopoHooks qxuserc_topo_hooks() { return hooks(); }

// Works from a snapshot of the keys, so deleting does not disturb the walk. Results of single
// deletions are not checked: -1 means only that the table could not be read.
int qxuserc_cleartable(const char* table, uint32_t addr, int all) {
    std::vector<std::vector<uint32_t>> keys;
    if (!read_rows(table, &keys)) {
        qx_error_log(0, 0, "qxuserc_cleartable: failed to stat tab %s.", table);
        return -1;
    }
    // The keys hold host order while addr comes in network order.
    const uint32_t host = ntohl(addr);
    for (const auto& key : keys) {
        if (!all && key[0] != host) continue;
        qx_dtab_del(table, key.data(), static_cast<int>(key.size()));
    }
    if (qx_verbose) {
        if (all) qx_debug_log(0, 0, "Cleared all entries from %s", table);
        else qx_debug_log(0, 0, "Deleted all entries for src = %x from %s\n", addr, table);
    }
    return 0;
}

int qxuserc_erase_gw_keys(uint32_t gw) {
    std::vector<std::vector<uint32_t>> keys;
    if (!read_rows("userc_session", &keys)) {
        qx_error_log(0, 0, "%s: failed to stat tab.", "qxuserc_erase_gw_keys");
        return -1;
    }
    // The third key word of a session is its gateway, in host order like gw, so no conversion is
    // needed. Shorter keys are passed over.
    for (const auto& key : keys)
        if (key.size() >= 3 && key[2] == gw) qx_dtab_del("userc_session", key.data(), static_cast<int>(key.size()));
    QxusercTopoHooks h = hooks();
    if (h.delete_peer_sas) h.delete_peer_sas(gw);
    else skipped("DeleteAllPeersSAs");
    if (h.clean_peer_associations) h.clean_peer_associations(gw);
    else skipped("AssHTabs_CleanAllPeer");
    if (qx_verbose) qx_debug_log(0, 0, "%s: cleared all keys for gw %x", "qxuserc_erase_gw_keys", gw);
    return 0;
}

int qxuserc_clear_topo_tables() {
    if (clear_all("userc_topology") != 0 || clear_all("userc_encrypt_DNS") != 0) {
        qx_error_log(0, 0, "qxuserc_clear_topo_tables: userc_topology failed.");
        return -1;
    }
    return 0;
}

// Pending exchanges are ended before the tables are emptied. If userc_session cannot be cleared,
// IKE_SA_table is left as it is.
int qxuserc_disconnect() {
    QxusercTopoHooks h = hooks();
    if (h.end_pending_exchanges) h.end_pending_exchanges();
    else skipped("the pending key exchanges");
    if (clear_all("userc_session") != 0) {
        qx_error_log(0, 0, "qxuserc_disconnect: userc_session failed.");
        return -1;
    }
    if (clear_all("IKE_SA_table") != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: IKE_SA_table failed");
        return -1;
    }
    return 0;
}

int qxuserc_cleartables() {
    QxusercTopoHooks h = hooks();
    if (qxuserc_db_get_policy() != 0) {
        // A hook that is not installed counts as skipped, not failed; only an installed one that
        // returns nonzero stops the clearing.
        if (!h.set_boot_policy) skipped("the boot policy");
        else if (h.set_boot_policy() != 0) {
            qx_error_log(0, 0, "qxuserc_cleartables: qxuserc_setbootpolicy() failed.");
            return -1;
        }
    }
    const bool clear = qxuserc_db_clear_tables() != 0;
    if (clear) {
        if (qxuserc_clear_topo_tables() != 0) {
            qx_error_log(0, 0, "qxuserc_cleartables: userc_topology failed.");
            return -1;
        }
        if (qxuserc_disconnect() != 0) {
            qx_error_log(0, 0, "qxuserc_cleartables: failed to disconnect.");
            return -1;
        }
    }
    if (clear_all("userc_request") != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: userc_request failed.");
        return -1;
    }
    if (clear_all("userc_resolved_gw") != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: userc_resolved_gw failed.");
        return -1;
    }
    // Unlike its neighbours, a failure here is logged and the clearing goes on.
    if (clear_all("userc_encapsulating_gateways") != 0)
        qx_error_log(0, 0, "qxuserc_cleartables: userc_encapsulating_gateways failed.");
    // inbound_SPI is cleared only when clear is set, outbound_SPI in either case. With clear set,
    // a failure on the first leaves the second untouched.
    if ((clear && clear_all("inbound_SPI") != 0) || clear_all("outbound_SPI") != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: SPI_table failed.");
        return -1;
    }
    if (!h.clear_dns_tables) skipped("the DNS tables");
    else if (h.clear_dns_tables() != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: failed to clear dns tables.");
        return -1;
    }
    if (clear_all("userc_enc_domain_gws_table") != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: userc_enc_domain_gws_table.");
        return -1;
    }
    if (clear_all("userc_ike_local_port") != 0) {
        qx_error_log(0, 0, "qxuserc_cleartables: userc_ike_local_port.");
        return -1;
    }
    return 0;
}

int qxuserc_loadtopo() {
    // Leaves before anything is touched, so the earlier address map also stays.
    if (!qxuserc_driver_flag()) return 0;
    qxuserc_set_canonical_gw(canonical_gw);
    if (qxuserc_clear_topo_tables() != 0) {
        qx_error_log(0, 0, "qxuserc_loadtopo: qxuserc_cleartables failed.");
        return -1;
    }
    if (clear_all("userc_resolved_gw") != 0) qx_error_log(0, 0, "qxuserc_cleartables: userc_resolved_gw failed.");
    QxusercTopoHooks h = hooks();
    if (!h.set_ike_port) skipped("the IKE local port");
    else if (h.set_ike_port() != 0)
        qx_error_log(0, 0, "qxuserc_set_IKE_port_to_table: failed to insert IKE port to userc_ike_local_port.");

    // Held until return, because gws is the database's own set and not a copy.
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    std::unordered_map<std::string, uint32_t> canonical;
    {
        // Lookups made while the load runs find nothing, so addresses translate to themselves
        // until the new map is moved in. An early return for missing gws leaves the map empty.
        std::lock_guard g(g_mutex);
        g_canonical.clear();
    }
    const QxSet* gws = qxuserc_db_get_gws();
    if (!gws) {
        qx_error_log(0, 0, "Information about GWs is missing");
        return -1;
    }
    const bool dns_encrypt = qxuserc_db_get_dns_encrypt() != 0;
    // Runs on across gateways and keeps every userc_topology key distinct: a first gateway with
    // two networks gets 0 and 1, the next starts at 2. Two equal networks of one gateway thus
    // remain two entries.
    uint32_t number = 0;
    int result = 0;
    QxSetIter it(gws);
    while (const QxSet* gw = it.next()) {
        if (qxobj_get_bool(gw, "disable")) continue;
        uint32_t addr = 0;
        if (getgwip(gw, &addr) != 0) {
            qx_error_log(0, 0, "qxuserc_loadtopo: Cant get GW ip.");
            result = -1;
            break;
        }
        if (set_key("userc_enc_domain_gws_table", &addr, 1) != 0 && qx_verbose)
            qx_debug_log(0, 0, "qxuserc_loadtopo: failed to enter gw ip:%08x to userc_enc_domain_gws_table\n", addr);
        if (const QxSet* ifaddrs = gw->find_member(QxAtom("ifaddrs"))) {
            QxSetIter ifs(ifaddrs);
            while (const QxSet* ifa = ifs.next()) {
                // Uses the name the member is held under, or the set's own name when it is held
                // unnamed.
                const char* text = *ifs.name() ? ifs.name() : ifa->name().text();
                uint32_t ifaddr = 0;
                if (!*text) continue;
                canonical[text] = addr;
                if (qxuserc_parse_ip(text, &ifaddr) != 0) continue;
                if (set_key("userc_enc_domain_gws_table", &ifaddr, 1) != 0 && qx_verbose)
                    qx_debug_log(0, 0, "qxuserc_loadtopo: failed to enter gw ip:%08x to userc_enc_domain_gws_table\n",
                                 ifaddr);
            }
        }
        // A junior gateway loads no encryption domain of its own, but still gets its address, DNS
        // and UDP entries.
        if (!qxobj_get_bool(gw, "is_junior")) {
            std::vector<std::pair<uint32_t, uint32_t>> domain;
            if (!qxuserc_getdomain(gw, &domain)) {
                qx_error_log(0, 0, "qxuserc_loadtopo: Cant get encryption domain");
                result = -1;
                break;
            }
            for (const auto& [net, mask] : domain) {
                const uint32_t key[] = {net, mask, addr, number++};
                if (qx_verbose) qx_debug_log(0, 0, "Loading <%08x,%08x;%08x>", net, mask, addr);
                if (set_key("userc_topology", key, 4) != 0) {
                    qx_error_log(0, 0, "qxuserc_loadtopo: qx_dtab_set(%s) failed", "userc_topology");
                    result = -1;
                    break;
                }
            }
            // The break above leaves only the network loop; this one ends the gateway walk.
            if (result != 0) break;
        }
        // Needs both the global DNS option and the gateway's own setting.
        if (dns_encrypt && qxuserc_db_encrypt_dns(gw)) {
            if (set_key("userc_encrypt_DNS", &addr, 1) != 0) {
                qx_error_log(0, 0, "qxuserc_loadtopo: qx_dtab_set(%s) failed", "userc_encrypt_DNS");
                result = -1;
                break;
            }
            qx_error_log(0, 0, "qxuserc_loadtopo: Added gw %s to userc_encrypt_DNS", qxuserc_ip_text(addr).c_str());
        }
        if (*qxobj_get_str(gw, "uencapport")) {
            // Only the low 16 bits are kept: 70000 would become 4464.
            const uint32_t port = qxobj_get_ulong(gw, "uencapport") & 0xffff;
            const uint32_t words[] = {htonl(addr), htons(static_cast<uint16_t>(port))};
            // One key word of two in all, so the port is the entry's value. Failure is only logged
            // and does not change the result.
            if (qx_dtab_set("udp_enc_gws_table", words, 1, 2) != 0 && qx_verbose)
                qx_debug_log(0, 0, "qxuserc_loadtopo: failed to enter udp encap gw info ip:%08x prt:%d", addr,
                             static_cast<int>(port));
        }
    }
    // The set holds every gateway walked, also when the walk stopped early:
    // the entries already in the driver are the ones it describes.
    std::lock_guard g(g_mutex);
    // g_mutex is taken inside the database lock here. Keep that order: taking the database lock
    // while holding g_mutex could deadlock against this.
    g_canonical = std::move(canonical);
    return result;
}

// Returns a copy because the database lock ends with this call. An unreadable gateway is skipped,
// where qxuserc_loadtopo would stop.
QxSet* GetGwObj(uint32_t addr) {
    QxusercDbLock lock;
    const QxSet* gws = lock.held() ? qxuserc_db_get_gws() : nullptr;
    if (!gws) {
        qx_error_log(0, 0, "Information about GWs is missing");
        return nullptr;
    }
    QxSetIter it(gws);
    while (const QxSet* gw = it.next()) {
        uint32_t a = 0;
        if (getgwip(gw, &a) != 0) {
            qx_error_log(0, 0, "GetGwObj: Cant get GW ip.");
            continue;
        }
        if (a == addr) return qxobj_copy(gw);
    }
    return nullptr;
}

uint32_t qxuserc_db_translate_address(uint32_t addr) {
    // The map works in host order, hence the conversion on the way in and out.
    uint32_t gw = canonical_gw(ntohl(addr));
    return gw ? htonl(gw) : addr;
}
