// URL categorisation of the HTTP security server: a URI resource that
// selects by category asks a UFP server for the categories of the requested
// URL; the rule walk waits for the answer and is restarted with it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class QxSet;
struct mini_sn;
struct ufp_cache_info;

// The selected categories' bits, right-aligned (the last byte holds bits
// 0-7); its length is the number of categories rounded up to bytes. Empty
// for more than 32 categories or none.
std::vector<uint8_t> make_cat_mask(const QxSet* resource);

// One outstanding categorisation.
struct web_ufp_ctx {
    mini_sn* msn = nullptr;
    QxSet* resource = nullptr;
    std::string server;  // the UFP server's name
    uint32_t addr = 0;   // its address and port, network order
    uint16_t port = 0;
    uint32_t ufp_id = 0;  // the UFP front end's identifier while connected
    int dictionary_id = 0;
    std::vector<uint8_t> mask;
    std::string url;
    int kind = 0;  // the server's ufp_server_kind: what is cached of the answer
    ufp_cache_info* cache_info = nullptr;  // sent with the answer, during web_ufp_cb only
};

// The UFP client (tests give a fake). connect: 0 when the request is on its
// way (web_ufp_cb follows), -1 when it could not be made. By default it is
// web_ufp_connect, over the UFP front end.
int web_ufp_connect(web_ufp_ctx* ctx);
// Ends the connection of a request that is withdrawn (its session goes
// first): no callback of it may come afterwards.
void web_ufp_cancel(web_ufp_ctx* ctx);
struct web_ufp_ops {
    int (*connect)(web_ufp_ctx* ctx) = web_ufp_connect;
    void (*cancel)(web_ufp_ctx* ctx) = web_ufp_cancel;
    // Lifetime in seconds of the records a "client" kind server's answers
    // leave in the IP UFP cache (0: until the cache is emptied).
    int cache_expiry = 3600;
};
web_ufp_ops& web_ufp_client();

// Fail-over: with it on and a threshold, that many failures in a row make
// categorising rules decide without the server for the skip period. It
// fails open: during that time a categorising rule matches unless it
// refuses, so refusing categorisation rules let their traffic pass.
struct web_ufp_failover_state {
    int on = 0;
    int threshold = 0;
    int skip_period = 0;  // seconds
    int failures = 0;
    time_t skip_start = 0;
    time_t (*clock)() = nullptr;  // null: time()
};
web_ufp_failover_state& web_ufp_failover();

// The categorisation step of the resource match: the stored result when
// ready, 6 while the server is asked, 7 on failure without fail-over.
int web_ufp_match(QxSet* resource, mini_sn* msn);
// The UFP server's answer (status 0: bits of the URL's categories).
void web_ufp_cb(int status, const std::vector<uint8_t>& bits, web_ufp_ctx* ctx);
// The front end's connection is ready (id) or failed (0): the category
// request goes out on it.
void web_ufp_connect_cb(uint32_t id, void* ctx, int status);
int handle_ufp_fail(mini_sn* msn, web_ufp_ctx* ctx, int restart);
// The end of a session's UFP connection (id): with its request still out,
// that request has failed.
void the_match1_callback(uint32_t id, void* msn);
