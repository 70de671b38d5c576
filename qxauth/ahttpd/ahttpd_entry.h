// A server entry says where one request's server connection goes: the URL's
// server, the host an intercepted client meant, a configured server, a
// logical server's real one, or the next proxy. Each session owns its copy
// (http_sn::server_entry); shared copies live in the server, IP and
// connection tables of the destination step.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

struct http_sn;
typedef struct ssl_session_st SSL_SESSION;

enum http_entry_kind {
    HTTP_ENTRY_SERVER = 0,      // an ordinary server
    HTTP_ENTRY_CONFIGURED = 1,  // a configured server for transparent requests
    HTTP_ENTRY_NEXT_PROXY = 2,
};

enum http_resolve_state {
    HTTP_RESOLVE_NONE = 0,
    HTTP_RESOLVE_PENDING = 1,
    HTTP_RESOLVE_FAILED = 2,
    HTTP_RESOLVE_DONE = 3,
};

// A session waiting for its entry's name look-up, with what to run after.
struct http_entry_waiter {
    http_sn* sn = nullptr;
    void (*done)(http_sn* sn) = nullptr;
    http_entry_waiter* next = nullptr;
};

struct http_server_entry {
    std::string path;          // the path prefix sent to the server; empty: the request line stays
    std::string name;          // host text from the request or the configuration
    std::string resolve_name;  // the name looked up
    uint16_t port = 0;         // network order
    int kind = HTTP_ENTRY_SERVER;
    int transparent = 0;       // made from an intercepted connection
    int validity_get = 300;    // seconds an authentication stays valid: GET and HEAD
    int validity_other = 300;  // other methods
    double resolved_at = 0;    // time of the last resolution (or its failure)
    int state = HTTP_RESOLVE_NONE;
    int add_to_ip_table = 0;
    sockaddr_in addr{};        // valid in state HTTP_RESOLVE_DONE
    // The address the request named, before a logical-server translation or
    // the next proxy took its place: a kept-alive connection's next request
    // is compared with it (family 0: addr is that address).
    sockaddr_in asked{};
    http_entry_waiter* first = nullptr;
    http_entry_waiter* last = nullptr;
    SSL_SESSION* ssl_session = nullptr;  // resumed on the next connection to this server
    int free_after_resolve = 0;
};

// A copy for a session or a table: waiters stay with the original, the SSL
// session is shared by reference.
http_server_entry* http_entry_copy(const http_server_entry& from);
// Frees an entry and its SSL session reference; null is ignored. An entry
// still resolving is marked free-after-resolve instead.
void http_entry_free(http_server_entry* entry);
// The session's entry, or null.
http_server_entry* http_session_entry(const http_sn* sn);
