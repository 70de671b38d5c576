// The topology's kernel tables: which networks lie behind which gateway,
// which gateways encrypt DNS and which encapsulate in UDP, loaded from the
// site database's gateways; and their clearing (with the engine's key
// tables) at reconnect and shutdown.
//
// Table entries, words in host order unless said:
//   userc_topology               key {net, mask, gateway, running number}
//   userc_enc_domain_gws_table   key {gateway or one of its interfaces}
//   userc_encrypt_DNS            key {gateway}
//   udp_enc_gws_table            key {gateway}, value {port}, network order
#pragma once

#include <cstdint>

class QxSet;

// Steps owned by the key-exchange, DNS and policy-mode modules. Each is
// installed by its owner; one left null is skipped with a log line.
struct QxusercTopoHooks {
    // Enters the IKE local port in userc_ike_local_port: 0 or -1.
    int (*set_ike_port)() = nullptr;
    // Puts the engine in its boot policy: 0 or -1.
    int (*set_boot_policy)() = nullptr;
    // Ends the pending key exchanges.
    void (*end_pending_exchanges)() = nullptr;
    // Clears the DNS translation tables: 0 or -1.
    int (*clear_dns_tables)() = nullptr;
    // Forgets a peer's security associations (kernel IKE SA table) and its
    // IKE association entries; the peer in host order.
    void (*delete_peer_sas)(uint32_t gw) = nullptr;
    void (*clean_peer_associations)(uint32_t gw) = nullptr;
};
void qxuserc_set_topo_hooks(const QxusercTopoHooks& hooks);
QxusercTopoHooks qxuserc_topo_hooks();

// Clears the topology tables and loads them from the enabled gateways of
// gws; rebuilds the canonical-gateways set. 0 without the driver flag. 0 or
// -1 (the tables then hold what was loaded before the failure).
int qxuserc_loadtopo();

// Deletes the entries of a table whose first key word is addr (given in
// network order), or every entry when all is set: 0 or -1.
int qxuserc_cleartable(const char* table, uint32_t addr, int all);
// Deletes the gateway's (host order) userc_session entries and its
// security associations: 0 or -1.
int qxuserc_erase_gw_keys(uint32_t gw);
// Empties userc_topology, userc_encrypt_DNS and the gateway resolver's
// table: 0 or -1.
int qxuserc_clear_topo_tables();
// Ends the pending exchanges and clears the session and IKE SA tables.
int qxuserc_disconnect();
// The shutdown's clearing; with option no_clear_tables true the topology,
// sessions, IKE SAs and inbound SPIs stay in the driver. 0 or -1 (stops at
// the first failure).
int qxuserc_cleartables();

// A copy of the gateway (disabled ones too) whose own address (host order)
// is addr, or null. The caller frees it with qxset_free.
QxSet* GetGwObj(uint32_t addr);
// The gateway the canonical-gateways set gives for an interface address
// (network order in and out); the address itself when it is none.
uint32_t qxuserc_db_translate_address(uint32_t addr);
