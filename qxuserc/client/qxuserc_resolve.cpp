/*
 * Finds the gateway through which a connection should go and writes it to the driver table
 * userc_resolved_gw. Under the database lock it gathers the original gateway, its peers and their
 * backups, and looks up which interface of each faces the local address. That may start resolver
 * calls of its own; the candidates are resolved only when the last of these has answered. The
 * final answer records the choice, writes the table entry and then releases the held packet. One
 * Backup record carries the state through all callbacks, and its ownership passes along with them.
 */
#include "qxuserc/client/qxuserc_resolve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxu/qxprint.h"
#include "qxd/qxgwresolver.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"
#include "qxuserc/client/qxuserc_topo.h"

// The do/while makes the macro one statement, so it can follow an if without braces. Its arguments
// are evaluated only in verbose mode, which spares building address texts.
#define VERBOSE(...)                                     \
    do {                                                 \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

namespace {

constexpr const char* kFn = "qxuserc_resolve_A";
constexpr uint32_t kAliveMs = 300000;

// gw is in host order, as qxuserc_parse_ip gives it. A packet_id of 0 means that no packet is
// held.
struct Connection {
    uint32_t src, dst, sport, dport, proto, gw;
    int decrypt;
    uint32_t packet_id;
};

// One resolution, owned by the resolver's callbacks until the answer.
struct Backup {
    Connection conn{};
    uint32_t local = 0;
    // Interface resolutions started and not yet answered; resolve_S must wait until this is 0.
    int pending = 0;
    std::vector<uint32_t> peers, backups;
    bool has_chosen = false;
    uint32_t chosen = 0;
};

// Context of one interface question. The Backup is only borrowed, since several questions can
// share it; gw may be the original gateway, a peer or a backup.
struct InterfaceAsk {
    Backup* backup;
    uint32_t gw;
};

bool contains(const std::vector<uint32_t>& v, uint32_t a) { return std::find(v.begin(), v.end(), a) != v.end(); }

void discard(const Connection& c) {
    if (c.packet_id && qxdelhold(c.packet_id) != 0) VERBOSE("%s: qxdelhold (%d) failed", kFn, c.packet_id);
}

// arg points to the local address, the second half of the key. Without a recorded interface the
// gateway's own address is used, which is why failed lookups need no entry.
uint32_t recorded_interface(uint32_t gw, void* arg) {
    const uint32_t key[2] = {gw, *static_cast<uint32_t*>(arg)};
    const uint32_t* i = QxResolverGetEntryInterfaceHash(key);
    return i ? *i : gw;
}

int resolve_S(Backup* b);

// Frees its own question, but the shared Backup only if it is the last answer and resolve_S fails.
// After a successful resolve_S the resolver's callback owns the Backup, so it must not be touched
// here again.
int interface_answer(QxResolverReply* reply) {
    std::unique_ptr<InterfaceAsk> ask(static_cast<InterfaceAsk*>(reply->context));
    Backup* b = ask->backup;
    if (reply->status == -2) {
        VERBOSE("Gateway unresolved, using default gateway interface");
    } else if (reply->status == 0) {
        const uint32_t key[2] = {ask->gw, b->local};
        QxResolverInsertInterfaceHash(key, reply->gateway);
    }
    QxResolverReplyDestroy(reply);
    // Counted down whatever the status was; otherwise one unresolved interface would keep the
    // connection waiting for good.
    --b->pending;
    VERBOSE("qxuserc_interface_resolve_cb: number of gw still to be resolved: %d", b->pending);
    if (b->pending == 0 && resolve_S(b) != 0) {
        discard(b->conn);
        delete b;
    }
    return 0;
}

// Several interfaces: 0 one recorded at once, 1 a resolution started, -1.
int multiple_interfaces(const QxSet* obj, uint32_t gw, Backup* b) {
    if (!qxobj_get_bool(obj, "resolve_multiple_interfaces")) return -1;
    std::vector<uint32_t> list;
    if (const QxSet* ifs = obj->find_member(QxAtom("ifaddrs"))) {
        QxSetIter it(ifs);
        while (QxSet* m = it.next()) {
            uint32_t a;
            if (qxuserc_parse_ip(qxset_name(m), &a) == 0) list.push_back(a);
        }
    }
    if (list.empty()) {
        VERBOSE("%s: No interfaces given", kFn);
        return -1;
    }
    const uint32_t key[2] = {gw, b->local};
    // A single interface leaves nothing to choose, so it is recorded without asking the resolver.
    if (list.size() == 1) return QxResolverInsertInterfaceHash(key, list[0]) == 0 ? 0 : -1;
    // The list starts with 0, as a candidate list with peers does.
    list.insert(list.begin(), 0);
    auto* ask = new InterfaceAsk{b, gw};
    if (QxResolverResolve(list.data(), static_cast<int>(list.size()), ask, interface_answer, 0) != 0) {
        delete ask;
        return -1;
    }
    // Counted only once the resolver has accepted the question, so a refused one leaves nothing to
    // wait for.
    ++b->pending;
    return 1;
}

// The interface of the gateway that faces the local address.
int interface_for_myip(const QxSet* obj, uint32_t gw, Backup* b) {
    const uint32_t key[2] = {gw, b->local};
    const QxSet* ranges = obj->find_member(QxAtom("allowed_interface_ranges"));
    if (!ranges) {
        VERBOSE("%s: failed to get allowed_interface_ranges object", kFn);
        // A gateway that names no interfaces is reached at its own address.
        if (!qxobj_get_bool(obj, "resolve_multiple_interfaces")) return 0;
    } else {
        if (QxResolverGetEntryInterfaceHash(key)) return 0;
        uint32_t iface;
        if (qxtopo_find_gw_interface(b->local, ranges, &iface) == 1) {
            if (QxResolverInsertInterfaceHash(key, iface) == 0) return 0;
            VERBOSE("%s: failed to insert ip address to Inteface Hash", kFn);
        }
    }
    return multiple_interfaces(obj, gw, b);
}

// The gateway, its peers and backups with their interfaces; lock held.
int get_backup_gws_A(Backup* b) {
    const Connection& c = b->conn;
    const QxSet* req = qxuserc_db_getgw_by_ip(c.gw, 0);
    if (!req) {
        VERBOSE("%s: gw not found for ip %s", kFn, qxuserc_ip_text(c.gw).c_str());
        return -1;
    }
    const uint32_t key[2] = {c.gw, b->local};
    if (const uint32_t* chosen = QxResolverGetChosenHash(key)) {
        b->has_chosen = true;
        b->chosen = *chosen;
        VERBOSE("%s: chosen gw exists and it is: %s\n", kFn, qxuserc_ip_text(*chosen).c_str());
    }
    if (const QxSet* peers = req->find_member(QxAtom("peers"))) {
        QxSetIter it(peers);
        while (QxSet* p = it.next()) {
            uint32_t a;
            // Skips the gateway itself and repeated peers, so that an address is a candidate only
            // once.
            if (qxuserc_parse_ip(qxset_name(p), &a) == 0 && a != c.gw && !contains(b->peers, a)) b->peers.push_back(a);
        }
    }
    std::vector<uint32_t> walk{c.gw};
    walk.insert(walk.end(), b->peers.begin(), b->peers.end());
    for (uint32_t gw : walk) {
        const QxSet* obj = gw == c.gw ? req : qxuserc_db_getgw_by_ip(gw, 0);
        if (!obj) {
            VERBOSE("%s: error, missing gw obj for ip %x", kFn, gw);
            // The peers were all collected before this walk, so they remain candidates; what is
            // lost is the interface and backups of this gateway and of those after it.
            break;
        }
        if (interface_for_myip(obj, gw, b) < 0) {
            VERBOSE("%s: error in finding interfaces for gw %x", kFn, gw);
            break;
        }
        bool ended = false;
        if (const QxSet* backups = obj->find_member(QxAtom("BackupGws"))) {
            QxSetIter it(backups);
            while (QxSet* m = it.next()) {
                uint32_t a;
                if (qxuserc_parse_ip(qxobj_get_str(m, "ipaddr"), &a) != 0) continue;
                if (a == c.gw || contains(b->peers, a) || contains(b->backups, a)) continue;
                // Added before its interface is looked up, so a backup whose lookup fails stays a
                // candidate at its own address.
                b->backups.push_back(a);
                const QxSet* bobj = qxuserc_db_getgw_by_ip(a, 0);
                if (bobj && interface_for_myip(bobj, a, b) < 0) {
                    VERBOSE("%s: error in finding interfaces for gw %x", kFn, a);
                    ended = true;
                    break;
                }
            }
        }
        if (ended) break;
    }
    return 0;
}

int resolution_answer(QxResolverReply* reply);

// On 0 the Backup belongs to resolution_answer. On -1 it is still the caller's, who must drop the
// held packet and delete the record.
int resolve_S(Backup* b) {
    std::vector<uint32_t> list = qxuserc_candidate_list(b->conn.gw, b->peers, b->backups,
                                                        b->has_chosen ? &b->chosen : nullptr, recorded_interface,
                                                        &b->local);
    if (list.empty()) {
        VERBOSE("%s: No gateways given", kFn);
        return -1;
    }
    if (list.size() == 1 && !b->has_chosen) QxResolverDBSetStat(b->conn.gw, QXRES_ALIVE, kAliveMs, 0);
    if (QxResolverResolve(list.data(), static_cast<int>(list.size()), b, resolution_answer, 0) != 0) {
        VERBOSE("%s: Resolver failed", kFn);
        return -1;
    }
    return 0;
}

int resolution_answer(QxResolverReply* reply) {
    // Takes over the Backup, so that each return below frees it.
    std::unique_ptr<Backup> b(static_cast<Backup*>(reply->context));
    const Connection& c = b->conn;
    uint32_t gw = reply->gateway;
    const int status = reply->status;
    QxResolverReplyDestroy(reply);
    // With -2 the connection goes on with its original gateway, and nothing is recorded as chosen,
    // so later connections do not inherit the fallback.
    if (status == -2) {
        VERBOSE("qxuserc_resolve_cb: Gateway unresolved, using original gateway");
        gw = c.gw;
    } else if (status != 0) {
        qxuserc_post_to_gui(5, qxuserc_error_new(1001), nullptr);
        discard(c);
        return 0;
    } else {
        const uint32_t key[2] = {c.gw, b->local};
        QxResolverInsertChosenHash(key, gw);
    }
    // The translation works in network order, the rest here in host order, hence the two
    // conversions.
    gw = ntohl(qxuserc_db_translate_address(htonl(gw)));
    const bool ports = c.proto == 6 || c.proto == 17;
    const uint32_t a = c.decrypt ? c.dst : c.src, b_addr = c.decrypt ? c.src : c.dst;
    const uint32_t ap = c.decrypt ? c.dport : c.sport, bp = c.decrypt ? c.sport : c.dport;
    int r;
    // Only TCP (6) and UDP (17) have ports in the key: five key words and the gateway. Other
    // protocols use three key words and the gateway.
    if (ports) {
        const uint32_t words[] = {a, ap, b_addr, bp, c.proto, gw};
        r = qx_dtab_set("userc_resolved_gw", words, 5, 6);
    } else {
        const uint32_t words[] = {a, b_addr, c.proto, gw};
        r = qx_dtab_set("userc_resolved_gw", words, 3, 4);
    }
    if (r != 0) {
        qx_error_log(0, 0, "qxuserc_resolve_cb: Failed to set values in userc_resolved_gw");
        qxuserc_post_to_gui(5, qxuserc_error_new(1001), nullptr);
        discard(c);
        return 0;
    }
    // Released only after the table entry is written; when that write fails, the packet is
    // discarded above instead.
    if (c.packet_id && qxsendhold(c.packet_id) != 0) VERBOSE("qxisakmp_sendhold (%d) failed", c.packet_id);
    return 0;
}

}  // namespace

// Lists the interface addresses of the gateway, the peers and the backups in that order, with a
// leading 0 if there are peers. An earlier choice moves to index 1: with gateway G, peers P1 and
// P2, backup B and choice P2, the list 0, G, P1, P2, B becomes 0, P2, G, P1, B.
std::vector<uint32_t> qxuserc_candidate_list(uint32_t gw, const std::vector<uint32_t>& peers,
                                             const std::vector<uint32_t>& backups, const uint32_t* chosen,
                                             uint32_t (*iface)(uint32_t gw, void* arg), void* arg) {
    std::vector<uint32_t> list;
    if (!peers.empty()) list.push_back(0);
    list.push_back(iface(gw, arg));
    for (uint32_t p : peers) list.push_back(iface(p, arg));
    for (uint32_t x : backups) list.push_back(iface(x, arg));
    // A choice that is the gateway itself needs no move. Past this test the choice is not the
    // gateway's entry, so that entry survives the erase and index 1 is a valid place to insert.
    if (!chosen || *chosen == gw || *chosen == iface(gw, arg)) return list;
    auto at = std::find(list.begin() + (peers.empty() ? 0 : 1), list.end(), *chosen);
    if (at == list.end()) {
        VERBOSE("%s: Previously chosen GW could not be found", kFn);
        // An empty list makes resolve_S fail, so a choice that is no longer a candidate ends the
        // resolution.
        return {};
    }
    const char* what = at == list.begin() + (peers.empty() ? 0 : 1) ? "the chosen gw is gwip"
                       : static_cast<size_t>(at - list.begin()) <= peers.size() + (peers.empty() ? 0 : 1)
                           ? "the chosen gw is a peer gw"
                           : "the chosen gw is backup";
    VERBOSE("%s: %s", kFn, what);
    list.erase(at);
    list.insert(list.begin() + 1, *chosen);
    return list;
}

// A return of 0 means that the resolution is under way, not that a gateway was found; failures
// after that are handled in the callbacks. On -1 the held packet has been dropped if no interface
// resolution was pending.
int qxuserc_resolve_A(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto, uint32_t gw,
                      int decrypt, uint32_t packet_id) {
    VERBOSE("qxuserc_resolve_A: src %x, sport %u, dst %x, dport %u, ipp %u, origgw %x, decrypt %d, packetid %d", src,
            sport, dst, dport, proto, gw, decrypt, packet_id);
    auto* b = new (std::nothrow) Backup;
    if (!b) {
        qxuserc_post_to_gui(5, qxuserc_error_new(1001), nullptr);
        return -1;
    }
    b->conn = {src, dst, sport, dport, proto, gw, decrypt, packet_id};
    // The address on this machine's side: the destination of a packet to decrypt, the source of
    // one to send.
    b->local = decrypt ? dst : src;
    int r;
    {
        // The block ends the lock before the resolver is asked for the gateway; only the reading
        // of records needs it.
        QxusercDbLock lock;
        r = lock.held() ? get_backup_gws_A(b) : -1;
    }
    if (r == 0 && b->pending == 0) {
        VERBOSE("%s: no call to the Resolver for interfaces", kFn);
        // With questions still pending, the last interface_answer makes this call instead. After
        // success b may no longer be used here.
        r = resolve_S(b);
    }
    if (r != 0) {
        VERBOSE("%s: qxuserc_get_backup_gws_A failed", kFn);
        // An interface resolution still running owns the record.
        if (b->pending == 0) {
            discard(b->conn);
            delete b;
        }
        return -1;
    }
    return 0;
}
