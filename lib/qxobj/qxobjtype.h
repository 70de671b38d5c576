// Network objects of the objects database: type tests, address, mask and
// service readers, gateway clusters and the encryption-scheme tests.
//
// Addresses are IPv4 values in network order unless a name says host order.
// The old readers give 0xffffffff for "no address", which is also the valid
// 255.255.255.255; the *_get forms report success apart from the value.
#pragma once

#include <cstdint>

class QxSet;

constexpr uint32_t kQxNoAddr = 0xffffffffu;

// Type tests: the attribute's value matches one word of a comma-separated
// list, ignoring case; a missing or empty value matches nothing. 1 or 0.
int qxobj_is_gateway(const QxSet* obj);
int qxobj_is_workstation(const QxSet* obj);
int qxobj_is_host(const QxSet* obj);
int qxobj_is_netobj(const QxSet* obj);
int qxobj_is_network(const QxSet* obj);
int qxobj_is_domain(const QxSet* obj);
int qxobj_is_group(const QxSet* obj);
int qxobj_is_usrgroup(const QxSet* obj);
int qxobj_is_extusrgroup(const QxSet* obj);
int qxobj_is_plain_group(const QxSet* obj);
int qxobj_is_radius(const QxSet* obj);
int qxobj_is_ufp(const QxSet* obj);
int qxobj_is_ca(const QxSet* obj);
int qxobj_is_other(const QxSet* obj);
int qxobj_is_gateway_cluster(const QxSet* obj);
int qxobj_is_wellfleet(const QxSet* obj);
int qxobj_is_xylan(const QxSet* obj);
int qxobj_is_blackbox(const QxSet* obj);
int qxobj_is_ramp(const QxSet* obj);
int qxobj_is_internal(const QxSet* obj);
int qxobj_is_installed(const QxSet* obj);
int qxobj_is_internal_installed(const QxSet* obj);
int qxobj_is_installed_device(const QxSet* obj);
// "qxver": missing or empty 2000, "3.0" 3000, "4.0" 4000, "4.1" 4100, else 0.
int qxobj_version(const QxSet* obj);
int qxobj_installed_version(const QxSet* obj);
int qxobj_is_version41(const QxSet* obj);
int uses_cluster_member(const QxSet* obj);
// 1 for null or white space only.
int qxobj_is_blank(const char* text);

// Addresses.
// 1 with *out set when text is a dotted address (255.255.255.255 included),
// else 0 with *out = 0xffffffff.
int qxobj_parse_addr(const char* text, uint32_t* out);
// The object's "ipaddr", or its own name when that is blank; names are
// looked up in the symbol tables when allowed. 1 with *out set, or -1 (the
// reason logged when report is 1).
int qxobj_get_addr(const QxSet* obj, int report, int allow_names, uint32_t* out);
uint32_t qxobj_addr(const QxSet* obj, int report, int allow_names);
uint32_t qxobj_addr_of(const QxSet* obj, int report);
uint32_t qxobj_addr_numeric(const QxSet* obj, int report);
// The parsed "valid_ipaddr": 1 with *out set, or 0.
int qxobj_get_valid_ipaddr(const QxSet* obj, uint32_t* out);
uint32_t qxobj_valid_ipaddr(const QxSet* obj);
uint32_t qxobj_netmask(const QxSet* obj, int report);
// Dotted text of a network-order address in a per-thread buffer.
const char* qxobj_ntoa(uint32_t address);
// 0 when not found.
uint32_t qxobj_host_addr(const char* name, const QxSet* database);
// A text beginning with a digit is a dotted address; any other is a host of
// the current database. 1 with *out set, or -1 with errno ENOENT.
int qxobj_addr_from_text_get(const char* text, uint32_t* out);
uint32_t qxobj_addr_from_text(const char* text);

// Services. A newly allocated text (free() it): the "port" value, else the
// "exp" value (in parentheses when it holds a comma), else the service's
// number from the symbol tables; null when none ("Unknown service '%s'"
// logged when report is 1).
char* qxobj_service_port(const QxSet* service, int report);
// The port as a 16-bit value in network order, or -1.
int qxobj_service_port_n(const QxSet* service, int report);

// Gateway clusters. Addresses in host order.
QxSet* simple_getClusterObj(uint32_t address);
QxSet* qxGWC_getClusterObj_FromObj(const QxSet* obj);
uint32_t qxobj_cluster_addr(uint32_t address);
void qxGWC_addClusterAttribs(QxSet* obj, int copy_listed);

// Encryption schemes; a cluster member answers for its cluster.
int is_ipsechost(const QxSet* obj);
int is_isakmphost(const QxSet* obj);
int is_skip1024host(const QxSet* obj);
int is_skip512host(const QxSet* obj);
int is_skiphost(const QxSet* obj);
int is_qxzhost(const QxSet* obj);
int is_subnet_support(const QxSet* obj);
