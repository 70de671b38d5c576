// Look-ups that the object readers make in the symbol tables and the host
// names of the system. Until those tables exist these find nothing.
#pragma once

#include <cstdint>

// Tables "hosts,networks": a host or network name to its address (network
// order).
bool qxobj_sym_addr(const char* name, uint32_t* addr);
// Table "netmasks": the mask (network order) for an address text.
bool qxobj_sym_netmask(const char* addr_text, uint32_t* mask);
// Tables "services,proto,rpc": the service's number; from "services" it is a
// port in network order, from the others a number as stored.
bool qxobj_sym_service(const char* name, uint32_t* number, bool* from_services);
// The address of a host name or dotted text, as the name resolver gives it.
bool qxobj_sym_host_addr(const char* name, uint32_t* addr);
// The configured local some-IP name (null when unknown), whether an address
// is configured for it, and that address (network order).
const char* qxobj_sym_someip_name();
bool qxobj_sym_someip_configured();
uint32_t qxobj_sym_someip_addr();
