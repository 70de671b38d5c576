#include "qxauth/ufp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr const char* kTopic = "ufp";
T_env* g_loop = nullptr;
qx_hash* g_servers = nullptr;  // (address, port) -> ufp_server
int g_max_reply = 1 << 20;

T_env* loop() { return g_loop ? g_loop : T_event_default_env(); }

uint32_t int_hash(const void* key, void*) {
    auto k = reinterpret_cast<uintptr_t>(key);
    return static_cast<uint32_t>(k ^ (k >> 16) ^ (k >> 32));
}
int int_cmp(const void* a, const void* b, void*) { return a == b ? 0 : 1; }
void free_pending(void* p) { delete static_cast<ufp_pending*>(p); }

// The whole address and port make the key: an exclusive-or alone would let
// two servers share a record.
void* server_key(uint32_t addr, uint16_t port) {
    return reinterpret_cast<void*>((static_cast<uintptr_t>(addr) << 16) | port);
}

bool ufp_init_hash() {
    if (g_servers) return true;
    g_servers = hash_create(32, int_hash, int_cmp, nullptr, nullptr, nullptr);
    return g_servers != nullptr;
}

}  // namespace

ufp_server* ufp_make_server(uint32_t addr, uint16_t port) {
    if (!ufp_init_hash()) return nullptr;
    if (auto* s = static_cast<ufp_server*>(hash_lookup(g_servers, server_key(addr, port)))) return s;
    auto* s = new (std::nothrow) ufp_server;
    if (!s) return nullptr;
    s->addr = addr;
    s->port = port;
    s->pending = hash_create(256, int_hash, int_cmp, free_pending, nullptr, nullptr);
    if (!s->pending) {
        qx_error_log(0, 0, "ufp_make_server: hash_intcreate(256)");
        delete s;
        return nullptr;
    }
    hash_clear_free_on_remove(s->pending);  // removed entries are handed to the caller
    if (!hash_insert(loop(), g_servers, server_key(addr, port), s)) {
        qx_error_log(0, 0, "ufp_set_server_context: hash_insert()");
        hash_destroy(s->pending);
        delete s;
        return nullptr;
    }
    return s;
}

namespace {

void call_connected(const ufp_pending* p, int status) {
    reinterpret_cast<ufp_conn_cb>(p->cb)(p->owner, p->user, status);
}

// Calls visit on every pending entry; an entry it answers 0 for is removed.
// The entries are taken out before the calls, so a callback that deletes a
// handle or sends a request finds a consistent table.
template <typename Visit>
void ufp_call_clients(ufp_server* srv, Visit visit) {
    std::vector<std::pair<void*, ufp_pending*>> all;
    qx_hash_iter* it = hash_iter_new(srv->pending);
    if (!it) {
        qx_error_log(0, 0, "ufp_call_clients: hash_iter_create()");
        return;
    }
    for (void* k; (k = hash_iter_next_key(it)) != nullptr;)
        all.emplace_back(k, static_cast<ufp_pending*>(hash_lookup(srv->pending, k)));
    hash_iter_free(it);
    for (auto& [key, p] : all) {
        if (!p || !visit(p)) continue;
        // The visitor may have removed it already (a handle deleted in a callback).
        if (hash_lookup(srv->pending, key) == p) {
            hash_remove(srv->pending, key);
            delete p;
        }
    }
}

void fail_all(ufp_server* srv) {
    // Taken out first: a failure callback may open a new handle on the record.
    std::vector<ufp_pending*> failed;
    ufp_call_clients(srv, [&](ufp_pending* p) {
        failed.push_back(new (std::nothrow) ufp_pending(*p));
        return true;
    });
    for (ufp_pending* p : failed) {
        if (!p) continue;
        ufp_conn_ended(p);
        delete p;
    }
}

// Removes the entry of the identifier and hands it over (null when absent).
ufp_pending* ufp_get_from_hash(ufp_server* srv, uint32_t id) {
    void* key = qx_hash_key(id);
    auto* p = static_cast<ufp_pending*>(hash_lookup(srv->pending, key));
    if (!p) {
        qx_topic_debug(kTopic, 0, 0, "ufp_get_from_hash: did not find %u", id);
        return nullptr;
    }
    qx_topic_debug(kTopic, 0, 0, "ufp_get_from_hash: found %u", id);
    hash_remove(srv->pending, key);
    return p;
}

void end_connection(ufp_server* srv) {
    if (srv->conn && !srv->conn->closing) qxasync_end_conn(srv->conn);
}

int ufp_handle_cat_reply(const ufp_pending* p, const unsigned char* body, int len) {
    if (len < ufp_wire::reply_header) {
        qx_error_log(0, 0, "ufp_handle_cat_reply: data too short: %d", len);
        ufp_conn_ended(p);
        return -1;
    }
    int bits = static_cast<int>(ufp_get(body, ufp_wire::cat_mask_bits));
    if ((bits + 7) / 8 > len - ufp_wire::cat_mask_at) {
        qx_error_log(0, 0, "ufp_handle_cat_reply: mask of %d bits past the %d bytes", bits, len);
        ufp_conn_ended(p);
        return -1;
    }
    reinterpret_cast<ufp_cat_cb>(p->cb)(p->owner, UFP_OK, bits, body + ufp_wire::cat_mask_at, nullptr, p->user,
                                        nullptr);
    return 0;
}

int ufp_handle_desc_reply(const ufp_pending* p, const unsigned char* body, int len) {
    if (len < ufp_wire::reply_header) {
        qx_error_log(0, 0, "ufp_handle_desc_reply: data too short: %d", len);
        ufp_conn_ended(p);
        return -1;
    }
    int n = static_cast<int>(ufp_get(body, ufp_wire::desc_len));
    if (n > UFP_DESC_MAX || n > len - ufp_wire::desc_text_at) {
        qx_error_log(0, 0, "ufp_handle_desc_reply: text of %d bytes in %d", n, len);
        ufp_conn_ended(p);
        return -1;
    }
    char text[UFP_DESC_MAX + 1];
    std::memcpy(text, body + ufp_wire::desc_text_at, static_cast<size_t>(n));
    text[n] = '\0';
    reinterpret_cast<ufp_desc_cb>(p->cb)(p->owner, UFP_OK, text, p->user);
    return 0;
}

int ufp_handle_dict_reply(const ufp_pending* p, const unsigned char* body, int len) {
    if (len < ufp_wire::dict_fixed) {
        qx_error_log(0, 0, "ufp_handle_dict_reply: data too short: %d", len);
        ufp_conn_ended(p);
        return -1;
    }
    int version = static_cast<int>(ufp_get(body, ufp_wire::dict_version));
    int n = static_cast<int>(ufp_get(body, ufp_wire::dict_n));
    int m = static_cast<int>(ufp_get(body, ufp_wire::dict_m));
    int mask_bytes = (n + 7) / 8;
    std::vector<std::string> names(static_cast<size_t>(n) + 1);
    std::vector<bool> filled(static_cast<size_t>(n) + 1);
    int highest = -1;
    long pos = ufp_wire::dict_fixed;
    auto fail = [&](const char* what) {
        qx_error_log(0, 0, "ufp_handle_dict_reply: %s", what);
        ufp_conn_ended(p);
        return -1;
    };
    for (int e = 0; e < m; ++e) {
        if (pos + mask_bytes > len) return fail("badly formed datagram");
        const unsigned char* mask = body + pos;
        int j = 0;
        // Bit i lies in byte mask_bytes - i / 8 - 1, at bit i % 8.
        while (j < n && !(mask[mask_bytes - j / 8 - 1] & (1u << (j % 8)))) ++j;
        if (j >= n || filled[static_cast<size_t>(j)])
            return fail("can't locate significant bit in mask/colliding masks");
        pos += mask_bytes;
        if (pos + 2 > len) return fail("badly formed datagram");
        int nl = static_cast<int>(ufp_get(body, ufp_field{static_cast<uint16_t>(pos), 2}));
        pos += 2;
        if (pos + nl > len) return fail("badly formed datagram");
        names[static_cast<size_t>(j)].assign(reinterpret_cast<const char*>(body + pos), static_cast<size_t>(nl));
        filled[static_cast<size_t>(j)] = true;
        pos += nl;
        highest = std::max(highest, j);
    }
    std::vector<char*> table(static_cast<size_t>(highest) + 2, nullptr);
    for (int j = 0; j <= highest; ++j) table[static_cast<size_t>(j)] = names[static_cast<size_t>(j)].data();
    reinterpret_cast<ufp_dict_cb>(p->cb)(p->owner, UFP_OK, version, table.data(), highest + 1, n, p->user);
    return 0;
}

}  // namespace

void ufp_put(unsigned char* body, ufp_field f, uint32_t value) {
    for (int i = f.size - 1; i >= 0; --i, value >>= 8) body[f.offset + i] = static_cast<unsigned char>(value);
}

uint32_t ufp_get(const unsigned char* body, ufp_field f) {
    uint32_t v = 0;
    for (int i = 0; i < f.size; ++i) v = (v << 8) | body[f.offset + i];
    return v;
}

std::string ufp_encode_request(const ufp_request& r) {
    using namespace ufp_wire;
    std::string out(static_cast<size_t>(request_fixed) + r.url.size(), '\0');
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    ufp_put(b, version, UFP_PROTOCOL_VERSION);
    ufp_put(b, type, UFP_REQ_CAT);
    ufp_put(b, id, r.id);
    ufp_put(b, dict_id, ntohs(r.dict_id));
    ufp_put(b, zero, 0);
    ufp_put(b, url_len, static_cast<uint32_t>(r.url.size()));
    ufp_put(b, client_ip, ntohl(r.client_ip));
    ufp_put(b, server_ip, ntohl(r.server_ip));
    ufp_put(b, client_port, ntohs(r.client_port));
    ufp_put(b, server_port, ntohs(r.server_port));
    ufp_put(b, eighty, 80);
    std::memcpy(b + request_fixed, r.url.data(), r.url.size());
    return out;
}

bool ufp_decode_request(const unsigned char* b, size_t len, ufp_request* out) {
    using namespace ufp_wire;
    if (len < static_cast<size_t>(request_fixed) || ufp_get(b, version) != UFP_PROTOCOL_VERSION ||
        ufp_get(b, type) != UFP_REQ_CAT || ufp_get(b, url_len) != len - request_fixed)
        return false;
    out->id = ufp_get(b, id);
    out->dict_id = htons(static_cast<uint16_t>(ufp_get(b, dict_id)));
    out->client_ip = htonl(ufp_get(b, client_ip));
    out->server_ip = htonl(ufp_get(b, server_ip));
    out->client_port = htons(static_cast<uint16_t>(ufp_get(b, client_port)));
    out->server_port = htons(static_cast<uint16_t>(ufp_get(b, server_port)));
    out->url.assign(reinterpret_cast<const char*>(b + request_fixed), len - request_fixed);
    return true;
}

void ufp_direct_set_loop(T_env* l) { g_loop = l; }
void ufp_direct_set_max_reply(int bytes) { g_max_reply = bytes; }
int ufp_direct_max_reply() { return g_max_reply; }

void ufp_direct_reset() {
    if (!g_servers) return;
    qx_hash_iter* it = hash_iter_new(g_servers);
    std::vector<ufp_server*> all;
    if (it) {
        for (void* v; (v = hash_iter_next_value(it)) != nullptr;) all.push_back(static_cast<ufp_server*>(v));
        hash_iter_free(it);
    }
    hash_destroy(g_servers);
    g_servers = nullptr;
    for (ufp_server* s : all) {
        T_event_do_untimeout(loop(), ufp_connect, s);
        if (s->conn) {
            s->conn->opaque = nullptr;
            s->conn->end_handler = nullptr;
            s->conn->handler = [](qxasync_conn*, void*, int) { return -1; };
            if (!s->conn->closing) qxasync_end_conn(s->conn);
        }
        fail_all(s);
        hash_destroy(s->pending);
        delete s;
    }
}

uint32_t ufp_next_id(ufp_server* srv) {
    srv->last_id = srv->last_id >= 2147483647u ? 1 : srv->last_id + 1;
    return srv->last_id;
}

int ufp_add_to_hash(ufp_server* srv, uint32_t id, ufp_handle* owner, int type, void (*cb)(), void* user) {
    auto* p = new (std::nothrow) ufp_pending{owner, type, cb, user};
    if (!p) {
        qx_error_log(0, 0, "ufp_add_to_hash: malloc(%d)", static_cast<int>(sizeof(ufp_pending)));
        return -1;
    }
    if (!hash_insert(loop(), srv->pending, qx_hash_key(id), p)) {
        qx_error_log(0, 0, "ufp_add_to_hash: hash_insert()");
        delete p;
        return -1;
    }
    return 0;
}

ufp_handle* ufp_direct_init(uint32_t addr, uint16_t port, ufp_conn_cb connected, void* user) {
    if (!ufp_init_hash()) {
        qx_error_log(0, 0, "ufp_init: ufp_init_hash()");
        return nullptr;
    }
    auto* h = new (std::nothrow) ufp_handle;
    if (!h) {
        qx_error_log(0, 0, "ufp_init: calloc(1, %d)", static_cast<int>(sizeof(ufp_handle)));
        return nullptr;
    }
    h->srv = ufp_make_server(addr, port);
    if (!h->srv) {
        qx_error_log(0, 0, "ufp_init: make_server failed");
        delete h;
        return nullptr;
    }
    h->number = ufp_next_id(h->srv);
    if (h->srv->conn && !h->srv->conn->closing) {
        connected(h, user, UFP_OK);
        return h;
    }
    if (ufp_add_to_hash(h->srv, h->number, h, UFP_REQ_CONNECT, reinterpret_cast<void (*)()>(connected), user) < 0) {
        delete h;
        return nullptr;
    }
    T_event_do_timeout(loop(), 0, ufp_connect, h->srv);
    return h;
}

void ufp_connect(void* opaque) {
    auto* srv = static_cast<ufp_server*>(opaque);
    qx_topic_debug(kTopic, 0, 0, "ufp_connect : try to re-connect");
    if (srv->conn) {
        qx_topic_debug(kTopic, 0, 0, "ufp_connect : already connected");
        return;
    }
    T_event_do_untimeout(loop(), ufp_connect, srv);
    if (srv->connecting) {
        qx_topic_debug(kTopic, 0, 0, "ufp_connect : already DURING connection");
        return;
    }
    srv->connecting = true;
    qxasync_do_connect(loop(), srv->addr, srv->port, 0, ufp_connected, srv, UFP_CONNECT_TIMEOUT_MS);
}

int ufp_connected(qxasync_conn* conn, void* opaque, int) {
    auto* srv = static_cast<ufp_server*>(opaque);
    if (!srv) return -1;
    srv->connecting = false;
    if (!conn) {
        qx_error_log(0, 0, "ufp_connected: connection to %x/%d failed", ntohl(srv->addr), ntohs(srv->port));
        fail_all(srv);
        return -1;
    }
    if (srv->conn) qx_error_log(0, 0, "ufp_connected: 2nd connection lost!!");
    srv->conn = conn;
    conn->handler = ufp_handler;
    conn->end_handler = ufp_end_handler;
    qxasync_set_opaque(conn, srv, nullptr);
    srv->read_state = 0;
    conn->wanted = 4;
    std::vector<ufp_pending> ready;
    ufp_call_clients(srv, [&](ufp_pending* p) {
        if (p->type != UFP_REQ_CONNECT) return false;
        ready.push_back(*p);
        return true;
    });
    for (const ufp_pending& p : ready) call_connected(&p, UFP_OK);
    if (srv->conn == conn && !conn->closing) qxasync_set_events(conn);
    return 1;
}

void ufp_end_handler(qxasync_conn* conn) {
    auto* srv = static_cast<ufp_server*>(conn->opaque);
    if (!srv) return;
    qx_error_log(0, 0, "ufp_end_handler: connection to %x/%d ended", ntohl(srv->addr), ntohs(srv->port));
    if (srv->conn == conn) srv->conn = nullptr;
    srv->connecting = false;
    fail_all(srv);
}

void ufp_conn_ended(const ufp_pending* p) {
    switch (p->type) {
    case UFP_REQ_CONNECT:
        call_connected(p, UFP_GENERAL_ERROR);
        break;
    case UFP_REQ_DICT:
        reinterpret_cast<ufp_dict_cb>(p->cb)(p->owner, UFP_GENERAL_ERROR, 0, nullptr, 0, 0, p->user);
        break;
    case UFP_REQ_DESC:
        reinterpret_cast<ufp_desc_cb>(p->cb)(p->owner, UFP_GENERAL_ERROR, nullptr, p->user);
        break;
    case UFP_REQ_CAT:
        reinterpret_cast<ufp_cat_cb>(p->cb)(p->owner, UFP_GENERAL_ERROR, 0, nullptr, nullptr, p->user, nullptr);
        break;
    default:
        qx_error_log(0, 0, "ufp_conn_ended: unknown request %d", p->type);
    }
}

int ufp_read_step(ufp_server* srv, const unsigned char* data, int len) {
    if (srv->read_state == 0) {
        if (len != 4) return -1;
        uint32_t total = ufp_get(data, ufp_field{0, 4});
        // Bounded before a byte of the body is asked for.
        if (total < 4 || total > static_cast<uint32_t>(g_max_reply)) {
            qx_error_log(0, 0, "ufp_handler: reply length %u out of bounds", total);
            return -1;
        }
        if (total == 4) return ufp_handle_reply(srv, data, 0) < 0 ? -1 : 4;
        srv->read_state = 1;
        return static_cast<int>(total - 4);
    }
    if (srv->read_state == 1) {
        srv->read_state = 0;
        if (ufp_handle_reply(srv, data, len) < 0) {
            qx_error_log(0, 0, "ufp_handler: ufp_handle_reply() failed");
            return -1;
        }
        return 4;
    }
    qx_error_log(0, 0, "ufp_handler: %d: unknown state %d", srv->conn ? srv->conn->sock : -1, srv->read_state);
    return -1;
}

int ufp_handler(qxasync_conn* conn, void* data, int len) {
    auto* srv = static_cast<ufp_server*>(conn->opaque);
    if (!srv || !data || len <= 0) return srv ? 1 : -1;
    int next = ufp_read_step(srv, static_cast<const unsigned char*>(data), len);
    if (next < 0) return -1;
    conn->wanted = next;
    return 1;
}

int ufp_handle_reply(ufp_server* srv, const unsigned char* body, int len) {
    if (!body) {
        qx_error_log(0, 0, "ufp_handle_reply: data null");
        return -1;
    }
    if (len < ufp_wire::reply_header) {
        qx_error_log(0, 0, "ufp_handle_reply: reply too short: %d", len);
        return -1;
    }
    uint32_t id = ufp_get(body, ufp_wire::id);
    ufp_pending* p = ufp_get_from_hash(srv, id);
    if (!p) {
        // A late answer for a handle that is gone: dropped, the connection serves the others.
        qx_error_log(0, 0, "ufp_handle_reply: identifier %u not in hash", id);
        return 0;
    }
    std::unique_ptr<ufp_pending> owned(p);
    int version = static_cast<int>(ufp_get(body, ufp_wire::version));
    int type = static_cast<int>(ufp_get(body, ufp_wire::type));
    if (version != UFP_PROTOCOL_VERSION || type != p->type) {
        if (version != UFP_PROTOCOL_VERSION) qx_error_log(0, 0, "ufp_handle_reply: bad version %d", version);
        else qx_error_log(0, 0, "ufp_handle_reply: response %d does not match request %d", type, p->type);
        ufp_conn_ended(p);
        return -1;
    }
    switch (p->type) {
    case UFP_REQ_DICT:
        return ufp_handle_dict_reply(p, body, len);
    case UFP_REQ_DESC:
        return ufp_handle_desc_reply(p, body, len);
    case UFP_REQ_CAT:
        return ufp_handle_cat_reply(p, body, len);
    default:
        qx_error_log(0, 0, "ufp_handle_reply: unknown request %d", p->type);
        ufp_conn_ended(p);
        return -1;
    }
}

int ufp_direct_cat_request(ufp_handle* h, const char* url, uint16_t dict_id, uint32_t client_ip,
                           uint16_t client_port, uint32_t server_ip, uint16_t server_port, ufp_cat_cb cb, void* user) {
    ufp_server* srv = h->srv;
    qxasync_conn* c = srv->conn;
    if (!c || c->closing) {
        qx_error_log(0, 0, "ufp_cat_request:connnection to %x/%d not established", ntohl(srv->addr),
                     ntohs(srv->port));
        return -1;
    }
    ufp_request r;
    r.id = ufp_next_id(srv);
    h->number = r.id;
    r.dict_id = dict_id;
    r.client_ip = client_ip;
    r.client_port = client_port;
    r.server_ip = server_ip;
    r.server_port = server_port;
    r.url = url ? url : "";
    if (r.url.size() > 0xffff) {
        qx_error_log(0, 0, "ufp_cat_request: URL of %zu bytes", r.url.size());
        return -1;
    }
    std::string body = ufp_encode_request(r);
    if (qxasync_conn_send_int(c, static_cast<uint32_t>(body.size() + 4)) < 0) {
        qx_error_log(0, 0, "ufp_cat_request: qxasync_conn_send_int(%d)", static_cast<int>(body.size() + 4));
        end_connection(srv);
        return -1;
    }
    if (qxasync_conn_send(c, body.data(), static_cast<int>(body.size())) < 0) {
        qx_error_log(0, 0, "ufp_cat_request:qxasync_conn_send(%d)", static_cast<int>(body.size()));
        end_connection(srv);
        return -1;
    }
    if (ufp_add_to_hash(srv, r.id, h, UFP_REQ_CAT, reinterpret_cast<void (*)()>(cb), user) < 0) {
        qx_error_log(0, 0, "ufp_cat_request: ufp_add_to_hash()");
        end_connection(srv);
        return -1;
    }
    qxasync_set_events(c);
    return 0;
}

void ufp_direct_delete(ufp_handle* h) {
    if (!h) return;
    // Every entry of this handle goes: a reply for one would reach a freed handle.
    ufp_call_clients(h->srv, [&](ufp_pending* p) { return p->owner == h; });
    delete h;
}
