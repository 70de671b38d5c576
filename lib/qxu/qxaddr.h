// IPv4 addresses as text, host-name tests and this host's addresses.
// Addresses are 32-bit words in network byte order unless stated.
#pragma once

#include <cstdint>

// Dotted text in this thread's buffer (reused by the next call).
const char* qx_inet_ntoa(uint32_t addr);
// Writes "%d.%d.%d.%d" of the word's bytes, lowest first, into buf (16 bytes
// or more); gives the length.
int qx_ipaddr_sprint(char* buf, uint32_t addr);
// Writes the dotted text of the address into buf (16 bytes or more), or into
// this thread's buffer when buf is null; gives the buffer.
char* qx_ipaddr_str(uint32_t addr, char* buf);

// Address of a dotted text or of a name in "hosts"; 0 when the text is empty
// or nothing is found.
uint32_t qx_host_addr(const char* text);
// A text beginning with a digit is read as a dotted address, any other as
// qx_host_addr; 0xffffffff with the socket error WSAEINVAL when nothing comes
// of it.
uint32_t qx_host_addr_any(const char* text);
// 0 when the texts are equal or both name the same address; 1 otherwise or
// when either is missing.
int qx_same_host(const char* a, const char* b);
// 1 when name or list is missing, name is "all", an entry is "all" or names
// the same host; 0 otherwise. The list ends with a null entry.
int qx_name_in_list(const char* name, const char* const* list);
// The same test with plain text equality.
int qx_str_in_list(const char* name, const char* const* list);
// Host-order address of a dotted text AND the network mask "netmasks" gives
// for it (unmasked when it gives none); 0 when the text is no address.
uint32_t qx_masked_addr(const char* text);
// 1 when addr is the address of one of this host's interfaces.
int qx_is_my_ip(uint32_t addr);
// qsort comparison of two int32_t: 1, 0 or -1.
int qx_int_compare(const void* a, const void* b);

// The local address: the name in MSP_SOMEIP_ADDR and its address (read once),
// else "localhost" and 0. Configured when the name is not "localhost".
const char* qxvip_get_someip_name();
uint32_t qxvip_get_someip_addr();
int qxvip_someip_configured();
