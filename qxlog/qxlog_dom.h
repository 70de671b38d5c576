// The domain service: a worker thread that answers the kernel's questions
// which take network time — the domains of an address by its reverse names,
// the RPC programs of a host by its portmapper — and puts the answers into
// kernel tables; and the cache of reverse names.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

enum { QXDOM_CHECKDOM = 1, QXDOM_PMAP = 2, QXDOM_HOSTNAME = 3, QXDOM_RELOAD = 4 };
constexpr int QXDOM_REQUEST = 12;
constexpr int QXDOM_REPLY = 260;
// Patterns on one domain line, and entries of one portmapper reply.
constexpr int QXDOM_MAX_PATTERNS = 64;
constexpr int QXDOM_MAX_MAPS = 1024;

struct QxDomain {
    uint32_t number = 0;
    std::vector<std::string> patterns;
};
// Parses domain lines; false with "Badly formed domain line '%s'" for a
// line that cannot be read (the list is then left as it was by the caller).
bool qxdom_parse(const char* text, std::vector<QxDomain>* out);
// Installs the domain list (from the module's domain text when null).
void qxdom_load(const char* text);

// Reads "pmap_connect_timeout" of the "props" object when the databases
// changed since the last read.
void dserv_get_params();
// Starts the worker when it is not running. 0 or -1.
int make_dom_server();
void stop_server();
int qxdom_running();
// Every request handled inline on the caller's thread (on: 0).
void qxdom_set_service(int on);
// Sends a request to the worker (starting it when needed). 0 or -1.
int qxdom_request(uint32_t type, uint32_t a1, uint32_t a2);
// Host name of an address; cb(user, name, extra) on the main loop.
using qxdom_name_cb = void (*)(void* user, const char* name, void* extra);
int qxdom_hostname(uint32_t addr, qxdom_name_cb cb, void* user, void* extra);

// The domain check of an address (network order): the domain bits go to the
// kernel.
void qx_do_checkdom(uint32_t addr);
uint32_t qxdom_domain_bits(uint32_t addr);

struct QxPmapEntry {
    uint32_t program, version, protocol, port;
};
// The portmapper's map of a host. 0 with the entries, -1 when the host does
// not answer completely.
int qx_pmap_getmaps(uint32_t addr, std::vector<QxPmapEntry>* out);
// Parses a DUMP reply stream (record marks included): 1 complete, 0 more
// bytes needed, -1 refused.
int qx_pmap_parse(const uint8_t* data, size_t len, uint32_t xid, std::vector<QxPmapEntry>* out);
// Stores the result in the kernel tables and releases the held packet.
void qx_do_checkpmap_CB(uint32_t addr, uint32_t packet_id, const std::vector<QxPmapEntry>* entries);
// Trap 0x110.
void qx_checkpmap(uint32_t addr, uint32_t packet_id);
// The portmapper's port (111) and connect time-out in seconds.
void qxdom_set_pmap_port(uint16_t port);
void qxdom_set_pmap_timeout(int seconds);
int qxdom_pmap_timeout();
// How long a portmapper may take to answer (60000 ms).
void qxdom_set_pmap_reply_timeout(int ms);
// How the portmapper connection is made: the transparent-authentication
// code's connection routine, which also enters it in its table; null: a
// plain connection. Returns a connected socket or -1.
using qxdom_connect_fn = int (*)(uint32_t addr, uint16_t port, int timeout_ms);
void qxdom_set_connect(qxdom_connect_fn fn);

// Reverse names by address, from the confirmed look-up, cached 300 s.
// A copy the caller frees with qxdom_free_hostent; null when unknown.
hostent* cached_dns_gethostbyaddr(uint32_t addr);
void qxdom_free_hostent(hostent* h);
void qxdom_cache_reset();
