// The asynchronous resolver: requests as sets on the chain "resolver_list",
// answered from four time-limited caches or, on a miss, by a blocking
// look-up on the chain's blocking side.
#include "lib/qxu/qxresolver.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxcache.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxhoststore.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/qxfc.h"

namespace {

constexpr const char* kChain = "resolver_list";
constexpr int kLifetime = 300;
// A cached "not found": the cache frees no value of 16 or less.
void* const kNegative = reinterpret_cast<void*>(1);


std::unique_ptr<QxHostStore> copy_hostent(const hostent* src) {
    auto c = std::make_unique<QxHostStore>();
    c->name = src->h_name ? src->h_name : "";
    for (char** a = src->h_aliases; a && *a; ++a) c->aliases.emplace_back(*a);
    for (char** a = src->h_addr_list; a && *a; ++a) {
        uint32_t v;
        std::memcpy(&v, *a, 4);
        c->addrs.push_back(v);
    }
    c->publish();
    return c;
}

// The hostent is the first member, so a QxHostStore* is also its hostent*.
void free_host_copy(void* p) { std::unique_ptr<QxHostStore>(static_cast<QxHostStore*>(p)).reset(); }

uint32_t key_hash(const void* key, void*) { return string_hash(static_cast<const char*>(key)); }
int key_cmp(const void* a, const void* b, void*) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

const char* const kTypes[4] = {"resolve_byname", "dns_resolve_byname", "resolve_byaddr", "dns_resolve_byaddr"};

std::mutex g_mu;
Cache* g_caches[4] = {};

int type_index(const char* type) {
    for (int i = 0; i < 4; ++i)
        if (type && std::strcmp(type, kTypes[i]) == 0) return i;
    return -1;
}

// The cache of a type, made with capacity when missing (the first maker
// sets the size); null when it cannot be made.
Cache* cache_for(int index, int capacity, bool create) {
    if (index < 0) return nullptr;
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_caches[index] && create) {
        g_caches[index] = cache_new(capacity, key_hash, key_cmp, free, free_host_copy, kLifetime, nullptr);
        if (!g_caches[index]) qx_error_log(0, 0, "resolver_cache_init_w_timeout: failed to initialize cache");
    }
    return g_caches[index];
}

// Stores an entry (null for not found) under key; the stored hostent, or
// null.
const hostent* append_to_resolve_cache(Cache* cache, const char* key, const hostent* entry) {
    if (!cache || !key) return nullptr;
    char* k = strdup(key);
    void* value = kNegative;
    std::unique_ptr<QxHostStore> copy;
    if (entry) {
        copy = copy_hostent(entry);
        value = copy.get();
    }
    if (!k || cache->insert(k, value) != 1) {
        free(k);
        qx_error_log(0, 0, "append_to_resolve_cache: Memory allocation failed");
        return nullptr;
    }
    QxHostStore* stored = copy.release();
    return stored ? &stored->he : nullptr;
}

QxSet* data_of(QxSet* request) { return qxobj_find_or_add(request, "data", 0); }

void put_output(QxSet* data, const hostent* he) {
    qxobj_remove_member(data, "output");
    if (!he) return;
    QxSet* out = qxobj_find_or_add(data, "output", 1);
    qxobj_set_str(out, "h_name", he->h_name ? he->h_name : "");
    QxSet* aliases = qxobj_find_or_add(out, "h_aliases", 1);
    for (char** a = he->h_aliases; a && *a; ++a) qxobj_add_member(aliases, qxset_new(*a));
    qxobj_set_int(out, "h_addrtype", he->h_addrtype);
    qxobj_set_int(out, "h_length", he->h_length);
    QxSet* list = qxobj_find_or_add(out, "h_addr_list", 1);
    for (char** a = he->h_addr_list; a && *a; ++a) {
        uint32_t v;
        std::memcpy(&v, *a, 4);
        char num[16];
        std::snprintf(num, sizeof num, "%u", v);
        qxobj_add_member(list, qxset_new(num));
    }
}

// The entry a reply carries, or null (not found or unreadable).
std::unique_ptr<QxHostStore> read_output(QxSet* data) {
    int code = 0;
    if (!qxobj_get_int(data, "return_code", &code) || code != 1) return nullptr;
    QxSet* out = qxobj_find_or_add(data, "output", 0);
    if (!out) return nullptr;
    const char* name = qxobj_get_str(out, "h_name");
    if (!name) {
        qx_error_log(0, 0, "read_output: failed to get h_name");
        return nullptr;
    }
    auto c = std::make_unique<QxHostStore>();
    c->name = name;
    QxSet* aliases = qxobj_find_or_add(out, "h_aliases", 0);
    for (int i = 0; aliases && i < qxobj_count_members(aliases); ++i) {
        const char* a = qxset_name(qxobj_member_at(aliases, i));
        if (a) c->aliases.emplace_back(a);
    }
    QxSet* list = qxobj_find_or_add(out, "h_addr_list", 0);
    for (int i = 0; list && i < qxobj_count_members(list); ++i) {
        const char* a = qxset_name(qxobj_member_at(list, i));
        if (!a || !*a) continue;
        char* end = nullptr;
        unsigned long v = std::strtoul(a, &end, 10);
        if (*end == 0 && v <= 0xffffffffUL) c->addrs.push_back(static_cast<uint32_t>(v));
    }
    c->publish();
    return c;
}

void set_reply(QxSet* data, const hostent* he) {
    qxobj_set_int(data, "return_code", he ? 1 : 0);
    put_output(data, he);
}

void free_record(resolver_request* r) {
    if (!r) return;
    free(r->key);
    free(r->type);
    std::unique_ptr<resolver_request>(r).reset();
}

// A wait the chain dropped (time-out, or the worker holding the request
// ended): the caller hears "not found" rather than nothing.
void record_dropped(void* user) {
    auto* r = static_cast<resolver_request*>(user);
    T_event_untimeout(reinterpret_cast<T_timer_fn>(r->start), r);
    if (r->callback)
        r->callback(nullptr, r->user, r->free_user);
    else if (r->free_user && r->user)
        r->free_user(r->user);
    free_record(r);
}

void start_request(void* opaque) {
    auto* r = static_cast<resolver_request*>(opaque);
    fc_define_chain(kChain, 0);
    QxSet* data = qxset_new("data");
    qxobj_set_str(data, "type", r->type);
    qxobj_set_str(data, "resolved_name", r->key);
    const char* init = std::strcmp(r->type, "dns_resolve_byaddr") == 0 ? "addr_resolver_init" : "name_resolver_init";
    QxSet* req = fc_make_request(kChain, data, init, "receive_resolver_reply");
    if (!req || fc_call(req, r, record_dropped, 0) < 0) {
        // A call that failed before any function ran leaves the record here.
    }
}

int init_stage(QxSet* request, void* user, const char* next) {
    QxSet* data = data_of(request);
    const char* key = qxobj_get_str(data, "resolved_name");
    if (!key || !*key) {
        qxobj_set_int(data, "return_code", 0);
        fc_make_reply(request);
        return fc_call(request, user, record_dropped, 0);
    }
    fc_set_call_return(request, next, nullptr);
    return fc_call(request, user, record_dropped, 0);
}

int cached_stage(QxSet* request, void* user, bool by_name) {
    QxSet* data = data_of(request);
    const char* type = qxobj_get_str(data, "type");
    const char* key = qxobj_get_str(data, "resolved_name");
    int index = type_index(type);
    if (by_name && index != 1) index = 0;
    if (!by_name && index != 3) index = 2;
    Cache* cache = cache_for(index, 10000, true);
    void* hit = (cache && key) ? cache->lookup(key) : nullptr;
    if (!hit) {
        if (qx_verbose) qx_debug_log(0, 0, "cached_resolver_get: key %s not in cache", key ? key : "");
        fc_set_call_return(request, by_name ? "active_resolver_gethostbyname" : "active_resolver_gethostbyaddr",
                           nullptr);
        return fc_call(request, user, nullptr, 0);
    }
    if (qx_verbose) qx_debug_log(0, 0, "cached_resolver_name_cache:found %s in cache:", key);
    if (hit == kNegative) {
        if (qx_verbose) qx_debug_log(0, 0, "cached_resolver_gethostbyname: %s not found", key);
        set_reply(data, nullptr);
    } else {
        set_reply(data, static_cast<const hostent*>(hit));
    }
    fc_set_call_return(request, "receive_resolver_reply", nullptr);
    return fc_call(request, user, nullptr, 0);
}

int receive_stage(QxSet* request, void* user, bool by_name) {
    QxSet* data = data_of(request);
    const char* key = qxobj_get_str(data, "resolved_name");
    if (!key) {
        if (!by_name && qx_verbose) qx_debug_log(0, 0, "receive_active_addr_result: addr NULL\n");
        qxset_free(request);
        return -1;
    }
    int index = type_index(qxobj_get_str(data, "type"));
    if (by_name && index != 1) index = 0;
    if (!by_name && index != 3) index = 2;
    auto entry = read_output(data);
    append_to_resolve_cache(cache_for(index, 10000, true), key, entry ? &entry->he : nullptr);
    fc_set_call_return(request, "receive_resolver_reply", nullptr);
    return fc_call(request, user, nullptr, 0);
}

}  // namespace

void* qx_resolve_start(const char* type, const char* key, qx_resolve_cb cb, void* user, qx_free_fn free_user,
                       int* status) {
    int dummy;
    if (!status) status = &dummy;
    int index = type_index(type);
    if (index < 0 || !key) {
        *status = -1;
        return nullptr;
    }
    Cache* cache = cache_for(index, 1000, false);
    if (cache) {
        if (void* hit = cache->lookup(key)) {
            if (qx_verbose) qx_debug_log(0, 0, "%s was found in local cache", key);
            *status = 1;
            return hit == kNegative ? nullptr : hit;
        }
    }
    if (!cache_for(index, 1000, true)) {
        *status = -1;
        return nullptr;
    }
    if (qx_verbose) qx_debug_log(0, 0, "calling async resolve for %s", key);
    auto r = std::make_unique<resolver_request>();
    r->callback = cb;
    r->user = user;
    r->free_user = free_user;
    r->key = strdup(key);
    r->type = strdup(type);
    r->start = start_request;
    if (!r->key || !r->type || T_event_timeout(0, start_request, r.get()) != 1) {
        qx_error_log(0, 0, "resolv_name: Memory allocation failed");
        free(r->key);
        free(r->type);
        *status = -1;
        return nullptr;
    }
    *status = 0;
    return r.release();
}

void* qx_resolve_byname(const char* name, qx_resolve_cb cb, void* user, qx_free_fn free_user, int* status) {
    return qx_resolve_start("resolve_byname", name ? name : "", cb, user, free_user, status);
}

void* qx_dns_resolve_byname(const char* name, qx_resolve_cb cb, void* user, qx_free_fn free_user, int* status) {
    return qx_resolve_start("dns_resolve_byname", name ? name : "", cb, user, free_user, status);
}

void* qx_dns_resolve_byaddr(uint32_t addr, qx_resolve_cb cb, void* user, qx_free_fn free_user, int* status) {
    char text[16];
    qx_ipaddr_str(addr, text);
    return qx_resolve_start("dns_resolve_byaddr", text, cb, user, free_user, status);
}

int qx_resolve_cancel(resolver_request* r) {
    if (!r) return -1;
    T_event_untimeout(start_request, r);
    int rc = fc_cancel_session(r);
    if (r->free_user && r->user) r->free_user(r->user);
    free_record(r);
    return rc;
}

void qx_resolver_flush_caches() {
    std::lock_guard<std::mutex> l(g_mu);
    for (auto& c : g_caches) {
        cache_free(c);
        c = nullptr;
    }
}

int name_resolver_init(QxSet* request, void* user) {
    return init_stage(request, user, "cached_resolver_gethostbyname");
}

int addr_resolver_init(QxSet* request, void* user) {
    return init_stage(request, user, "cached_resolver_gethostbyaddr");
}

int cached_resolver_gethostbyname(QxSet* request, void* user) { return cached_stage(request, user, true); }
int cached_resolver_gethostbyaddr(QxSet* request, void* user) { return cached_stage(request, user, false); }
int receive_active_name_result(QxSet* request, void* user) { return receive_stage(request, user, true); }
int receive_active_addr_result(QxSet* request, void* user) { return receive_stage(request, user, false); }

int active_resolver_gethostbyname(QxSet* request, void* user) {
    QxSet* data = data_of(request);
    const char* key = qxobj_get_str(data, "resolved_name");
    const char* type = qxobj_get_str(data, "type");
    if (qx_verbose) qx_debug_log(0, 0, "active_resolver_gethostbyname: looking for %s", key ? key : "");
    hostent* he = nullptr;
    if (key) he = (type && std::strcmp(type, "dns_resolve_byname") == 0) ? qx_gethostbyname_dns(key) : qx_gethostbyname(key);
    if (qx_verbose) {
        if (he)
            qx_debug_log(0, 0, "active_resolver_name_cache: found %s", key);
        else
            qx_debug_log(0, 0, "active_resolver_gethostbyname: name %s not found", key ? key : "");
    }
    set_reply(data, he);
    fc_set_call_return(request, "receive_active_name_result", nullptr);
    return fc_call(request, user, nullptr, 0);
}

int active_resolver_gethostbyaddr(QxSet* request, void* user) {
    QxSet* data = data_of(request);
    const char* key = qxobj_get_str(data, "resolved_name");
    const char* type = qxobj_get_str(data, "type");
    in_addr a{};
    if (!key || inet_pton(AF_INET, key, &a) != 1) {
        qxset_free(request);
        return -1;
    }
    hostent* he = (type && std::strcmp(type, "dns_resolve_byaddr") == 0) ? qx_gethostbyaddr(&a.s_addr, 4, AF_INET)
                                                                          : qx_gethostbyaddr_plain(a.s_addr);
    if (qx_verbose) {
        if (he)
            qx_debug_log(0, 0, "active_resolver_addr_cache: found %s", key);
        else
            qx_debug_log(0, 0, "active_resolver_gethostbyaddr: name %s not found", key);
    }
    set_reply(data, he);
    fc_set_call_return(request, "receive_active_addr_result", nullptr);
    return fc_call(request, user, nullptr, 0);
}

int receive_resolver_reply(QxSet* request, void* user) {
    auto* r = static_cast<resolver_request*>(user);
    QxSet* data = data_of(request);
    const char* type = qxobj_get_str(data, "type");
    const char* key = qxobj_get_str(data, "resolved_name");
    auto entry = read_output(data);
    const hostent* stored = nullptr;
    if (entry && key) {
        int index = type_index(type);
        if (index < 0) index = 3;
        stored = append_to_resolve_cache(cache_for(index, 1000, true), key, &entry->he);
    }
    qxset_free(request);
    if (!r) return 0;  // cancelled while it was away
    if (r->callback)
        r->callback(stored, r->user, r->free_user);
    else if (r->free_user && r->user)
        r->free_user(r->user);
    free_record(r);
    return 0;
}
