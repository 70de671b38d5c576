// Host names to IPv4 addresses and back.
//
// Blocking look-ups ask the name spaces in a fixed order: the hosts file,
// DNS, NetBT (never answers here) and the local host. Results are host
// entries in the usual layout; a blocking look-up returns storage of the
// calling thread, valid until that thread's next look-up of the same kind.
//
// The asynchronous resolver runs on the function chain "resolver_list": its
// requests look in time-limited caches first and run the blocking look-up on
// the chain's blocking side only on a miss. Requests, callbacks and the
// caches' entries handed out live on the default event loop's thread.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "lib/qxu/qxhash.h"

class QxSet;

// Name spaces.
enum { QX_NS_LOCAL = 10, QX_NS_HOSTS = 11, QX_NS_DNS = 12, QX_NS_NETBT = 13 };

// The hosts file the Hosts name space reads: $QX_HOSTS_FILE, else
// "/etc/hosts", until set here (null goes back to that default).
void qx_resolver_set_hosts_file(const char* path);

hostent* qx_gethostbyname(const char* name);
hostent* qx_gethostbyname_dns(const char* name);
// Confirmed reverse look-up of a 4-byte address (network order) of family
// AF_INET: the primary name must resolve back to the address or there is no
// entry; aliases that do not are removed.
hostent* qx_gethostbyaddr(const void* addr, int length, int family);
// Reverse look-up without the check (hosts file, then DNS).
hostent* qx_gethostbyaddr_plain(uint32_t addr);
// Fills entry (whose address list has room for 256 addresses and a null)
// from one name space: the number of addresses found, or 0 or less.
int do_resolvename(hostent* entry, int name_space, const char* name);

// Callback of the asynchronous look-ups. The entry (null when not found)
// belongs to the cache; the callback owns user and frees it with free_user.
using qx_resolve_cb = void (*)(const hostent* entry, void* user, qx_free_fn free_user);

struct resolver_request {
    qx_resolve_cb callback;
    void* user;
    qx_free_fn free_user;
    char* key;
    void (*start)(void* request);
    char* type;
};

// Status 1: the cached entry is returned (null for a cached failure) and
// the callback is not called. Status 0: the resolver_request is returned and
// the callback follows. Status -1: null, nothing started.
void* qx_resolve_byname(const char* name, qx_resolve_cb cb, void* user, qx_free_fn free_user, int* status);
void* qx_dns_resolve_byname(const char* name, qx_resolve_cb cb, void* user, qx_free_fn free_user, int* status);
void* qx_dns_resolve_byaddr(uint32_t addr, qx_resolve_cb cb, void* user, qx_free_fn free_user, int* status);
void* qx_resolve_start(const char* type, const char* key, qx_resolve_cb cb, void* user, qx_free_fn free_user,
                       int* status);
// Abandons a pending request; frees its key, its user data (through
// free_user) and the record. The chain engine's result.
int qx_resolve_cancel(resolver_request* request);
// Empties the four caches (tests, and a changed hosts file).
void qx_resolver_flush_caches();

// Stages of the chain "resolver_list".
int name_resolver_init(QxSet* request, void* user);
int addr_resolver_init(QxSet* request, void* user);
int cached_resolver_gethostbyname(QxSet* request, void* user);
int cached_resolver_gethostbyaddr(QxSet* request, void* user);
int receive_active_name_result(QxSet* request, void* user);
int receive_active_addr_result(QxSet* request, void* user);
int active_resolver_gethostbyname(QxSet* request, void* user);
int active_resolver_gethostbyaddr(QxSet* request, void* user);
int receive_resolver_reply(QxSet* request, void* user);
