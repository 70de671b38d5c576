// Sites, gateways and policy servers of the site database.
//
// Gateway record (member of gws, named "<site>.<gateway>"): obj (one
// unnamed member per address, the first the gateway's own), keymanager (a
// reference to the site), topology (the encryption domain: members with
// ipaddr and ipmask), peers, includes, is_junior, disable and the flags the
// topology gave. Policy-server record (member of policy_servers): type, obj,
// keymanager. Manager record (member of managers, named after the site):
// obj (type "node" and one unnamed member, the site's address), disable and
// the desktop properties.
//
// A record belongs to the site its keymanager names, exactly: a site "a"
// never claims the records of a site "a.b".
//
// Every routine takes the database lock; each change that succeeds saves
// userc.C.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qxuserc/client/qxuserc_error.h"

class QxSet;

// What the site database needs of the engine parts around it. Each is
// installed by its owner at engine start; until then the call fails with a
// log line instead of pretending to succeed.
// Reloads the kernel topology tables from gws: 0 or -1.
using QxusercTopoLoader = int (*)();
void qxuserc_set_topology_loader(QxusercTopoLoader loader);
// 1 when a distinguished name in text form equals another (certificates).
using QxusercDnEqual = int (*)(const char* a, const char* b);
void qxuserc_set_dn_equal(QxusercDnEqual equal);
// The gateway that the canonical-gateways set gives for an address (host
// order), 0 for none.
using QxusercCanonicalGw = uint32_t (*)(uint32_t addr);
void qxuserc_set_canonical_gw(QxusercCanonicalGw lookup);

// Reading records.
// The first address of the gateway's obj descriptor (host order): 0 or -1.
int getgwip(const QxSet* gw, uint32_t* addr);
// The encryption domain: (address, mask) pairs in host order from the
// topology members; false (logged) when it cannot be read.
bool qxuserc_getdomain(const QxSet* gw, std::vector<std::pair<uint32_t, uint32_t>>* domain);
// The site name of a record (its keymanager refname without "#_"), or null.
const char* qxuserc_db_getobjsmanagername(const QxSet* record);

// Conversion of a downloaded topology. Only on success gws_out and
// servers_out receive new sets holding one reference, which the caller
// releases with qxset_free.
QxusercResult qxuserc_db_topo2gws(QxSet* manager, const QxSet* topology, const QxSet* servers,
                                  const QxSet* desktop, QxSet** gws_out, QxSet** servers_out);
QxusercResult qxuserc_db_check_ip_overlap(const QxSet* manager);
QxusercResult qxuserc_db_check_list_overlap(const char* site, QxSet* gw, const QxSet* accepted);
QxusercResult qxuserc_db_check_db_overlap(const char* site, const QxSet* gw);

// Site operations: 0 or -1. The records given are taken into the database
// (the caller's references stay the caller's).
int qxuserc_db_addmanager(QxSet* manager, const QxSet* gws, const QxSet* servers);
int qxuserc_db_updatemanager(QxSet* manager, const QxSet* gws, const QxSet* servers);
int qxuserc_removemanager(const char* site);
int qxuserc_db_iremovemanager(int index);
// 0, -1 or -3 (the user refused to disable an overlapping site).
int qxuserc_db_disable_or_enable_site(const char* site, int disable);
int qxuserc_db_partial_topology(const char* site, const char* value);

// Queries (addresses in host order).
QxSet* qxuserc_db_find_gw_by_addr(const char* address, int skip_disabled);
QxSet* qxuserc_db_getgw_by_ip(uint32_t addr, int skip_disabled);
QxSet* qxuserc_db_getobj_by_ip(uint32_t addr);
std::string qxuserc_db_managername_by_ip(uint32_t addr);
QxSet* qxuserc_db_get_manager_copy(const char* site);
std::vector<uint32_t> qxuserc_db_get_gws_list(const char* site);
int qxuserc_db_is_policy_server(uint32_t addr, QxSet** copy_out);
int qxuserc_db_get_enabled_policy_servers(const char* site, QxSet** out);
int qxuserc_db_count_policy_servers(std::string* first_site, int* several);
int qxuserc_db_is_ip_in_enc_domain(uint32_t addr);
int qxuserc_db_encrypt_dns(const QxSet* gw);
int qxuserc_db_is_hybrid_support(uint32_t gw_addr);
uint16_t qxuserc_db_get_uencapport(uint32_t gw_addr);
int qxuserc_db_support_kv_ike_mm(uint32_t gw_addr);
QxSet* qxuserc_db_get_cluster_addrs(uint32_t gw_addr);
uint32_t qxuserc_db_get_random_interface(uint32_t gw_addr);
uint32_t qxuserc_db_is_gateway_cluster(uint32_t addr);
QxSet* qxuserc_db_get_internal_ca(const char* site);
std::string qxuserc_getInternalCADN(const char* site);
const QxSet* qxuserc_db_get_crl_start_grace(const QxSet* gw);
const QxSet* qxuserc_db_get_crl_end_grace(const QxSet* gw);
// The identity the IKE negotiation is to expect from a gateway: a new set
// with needs_match, ip, email, dnobj and the site's CRL grace members.
QxSet* qxuserc_db_get_match_info(uint32_t gw_addr, const char* ca_dn);
