// The symbol cache: names of protocols, services, hosts and networks to
// numbers and back, through named tables filled on first need from the
// services and protocols files, the objects database or a platform look-up.
// One cache per process, guarded: any thread may look up.
#pragma once

#include <cstdint>

struct sym_record {
    const char* name;
    const char* table;
    uint32_t value;
};

// Records, and the names and table texts handed out, live until sym_reset
// (or a change of the files' directory).
//
// Adds (or finds) name = value in table; null without a table or name.
// The newest record of a value names it, unless no_overwrite is given and
// the value is named already: that older record is then returned.
const sym_record* sym_add(const char* table, const char* name, uint32_t value, int no_overwrite);
// The table in which name was found (value stored), or null. tables is a
// comma-separated list; null accepts every table. Ports from "services",
// "tcp" and "udp" are in network order.
const char* getsym(const char* name, const char* tables, uint32_t* value);
// The name of value in one of the tables, or null; *table gets the table.
const char* getname(uint32_t value, const char* tables, const char** table);

// The directory of the "services" and "protocols" files: the one set here,
// else the registry value "DataBasePath" of
// SYSTEM\CurrentControlSet\Services\Tcpip\Parameters (with %VAR%
// references expanded), else the system's own /etc. The netmasks file is
// "/etc/netmasks" until set. Setting either forgets what was read.
void sym_set_database_dir(const char* dir);
void sym_set_netmasks_file(const char* path);
// Whether "hosts" names addresses by reverse look-up (else dotted text).
void sym_set_reverse_lookups(int on);
// Forgets every record and filled mark (tests, a new objects database).
void sym_reset();

class QxSet;
// Adds the objects of a class of the objects database to the tables their
// types name: hosts, gateways, switches, routers and logical objects (never
// overwriting a logical object's address) to "hosts", nets to "networks",
// tcp and udp services to "services" and "tcp" or "udp". -1 for no class.
int sym_refresh_class(const QxSet* cls);

// Services and protocols file readers.
struct qx_servent {
    char name[64];
    int port;  // host order
    char proto[16];
};
struct qx_protoent {
    char name[64];
    int number;
};
// Each reader calls fn for every entry (name and each alias); false when the
// file cannot be opened ("Can't open %s").
bool sym_read_services(const char* path, void (*fn)(const qx_servent&, void*), void* arg);
bool sym_read_protocols(const char* path, void (*fn)(const qx_protoent&, void*), void* arg);

// This host: its network object in the current objects database (one
// reference taken), or null ("WARNING: Cannot locate my Network Object" and
// the failure kept when report is set).
QxSet* qxobj_get_myself(int report);
uint32_t qx_peer_address(int sock);
uint32_t qx_local_address(int sock);
// This host's name up to the first '.'; "" when it cannot be read.
const char* qx_my_hostname();
// Bytes in reverse order as lower-case hex pairs into out (2 * length + 1).
void qx_hex_string(const uint8_t* bytes, char* out, int length);
// The inverse: pairs of hex digits into bytes, reversed; bytes written, or
// -1 for a digit that is no hex digit.
int qx_hex_string_read(const char* text, uint8_t* bytes, int length);
// The mask of the address's class, both in network order: 255.0.0.0,
// 255.255.0.0 or 255.255.255.0 for classes A, B and C; class D and E
// addresses are no networks and get the host mask.
uint32_t classful_mask(uint32_t addr);
