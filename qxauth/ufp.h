// The URL-filtering client over the UFP server's own protocol (version 2,
// one plain TCP connection per server address and port, shared by every
// handle to that server). Every frame is a 4-byte big-endian length that
// counts itself, then the body; the body layouts are declared once below
// and both written and read through those declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct T_env;
struct qxasync_conn;
struct qx_hash;

enum { UFP_OK = 0, UFP_DICT_VER_ERROR = 2, UFP_GENERAL_ERROR = 3, UFP_UNDEF = -1 };
// Pending request kinds; 0 is a handle waiting for the connection.
enum { UFP_REQ_CONNECT = 0, UFP_REQ_DICT = 20, UFP_REQ_DESC = 22, UFP_REQ_CAT = 24 };
constexpr int UFP_PROTOCOL_VERSION = 2;
constexpr int UFP_CONNECT_TIMEOUT_MS = 15000;
constexpr int UFP_DESC_MAX = 1023;

// A field of a frame body: byte offset and size (1, 2 or 4), big-endian.
struct ufp_field {
    uint16_t offset;
    uint8_t size;
};
void ufp_put(unsigned char* body, ufp_field f, uint32_t value);
uint32_t ufp_get(const unsigned char* body, ufp_field f);

namespace ufp_wire {
// Categorisation request; the URL follows the fixed part.
constexpr ufp_field version{0, 2}, type{2, 2}, id{4, 4}, dict_id{8, 2}, zero{10, 4}, url_len{14, 2},
    client_ip{16, 4}, server_ip{20, 4}, client_port{24, 2}, server_port{26, 2}, eighty{28, 4};
constexpr int request_fixed = 32;
// Replies: the header, then per type.
constexpr int reply_header = 12;
constexpr ufp_field cat_mask_bits{10, 2};
constexpr int cat_mask_at = 12;
constexpr ufp_field desc_len{10, 2};
constexpr int desc_text_at = 12;
constexpr ufp_field dict_version{8, 2}, dict_n{12, 2}, dict_m{14, 2};
constexpr int dict_fixed = 16;
}  // namespace ufp_wire

// A categorisation request as it travels; addresses and ports in network
// order, the dictionary id as the caller holds it (network order).
struct ufp_request {
    uint32_t id = 0;
    uint16_t dict_id = 0;
    uint32_t client_ip = 0, server_ip = 0;
    uint16_t client_port = 0, server_port = 0;
    std::string url;
};
// The body (without the length word).
std::string ufp_encode_request(const ufp_request& r);
// False when the body is not a version-2 categorisation request.
bool ufp_decode_request(const unsigned char* body, size_t len, ufp_request* out);

struct ufp_handle;
// connected(handle, user, status)
using ufp_conn_cb = void (*)(ufp_handle* h, void* user, int status);
// cat(handle, status, mask bits, mask, cache information (null here), user, further)
using ufp_cat_cb = void (*)(ufp_handle* h, int status, int bits, const unsigned char* mask, void* cache_info,
                            void* user, void* further);
using ufp_desc_cb = void (*)(ufp_handle* h, int status, const char* text, void* user);
// dict(handle, status, dictionary version, names (highest + 1, then null), highest + 1, n, user)
using ufp_dict_cb = void (*)(ufp_handle* h, int status, int version, char** names, int count, int n, void* user);

struct ufp_pending {
    ufp_handle* owner = nullptr;
    int type = UFP_REQ_CONNECT;
    void (*cb)() = nullptr;  // of the type's shape
    void* user = nullptr;
};

struct ufp_server {
    qxasync_conn* conn = nullptr;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // network order
    qx_hash* pending = nullptr;  // request identifier -> ufp_pending
    bool connecting = false;
    // One counter for every key of the pending table, so that no two
    // handles' entries ever share one.
    uint32_t last_id = 0;
    int read_state = 0;
};

struct ufp_handle {
    ufp_server* srv = nullptr;
    uint32_t number = 0;  // key of its connected waiter, then of its last request
};

// The loop the back end runs on (the default one otherwise).
void ufp_direct_set_loop(T_env* loop);
// Replies whose length word is above this many bytes end the connection.
void ufp_direct_set_max_reply(int bytes);
int ufp_direct_max_reply();
// Ends every connection (waiters get status 3) and forgets every server
// record; for an owner that stops, and tests.
void ufp_direct_reset();

ufp_handle* ufp_direct_init(uint32_t addr, uint16_t port, ufp_conn_cb connected, void* user);
int ufp_direct_cat_request(ufp_handle* h, const char* url, uint16_t dict_id, uint32_t client_ip,
                           uint16_t client_port, uint32_t server_ip, uint16_t server_port, ufp_cat_cb cb, void* user);
// Forgets every request of the handle still pending and frees it.
void ufp_direct_delete(ufp_handle* h);

// The record of the address and port, found or made; null when out of memory.
ufp_server* ufp_make_server(uint32_t addr, uint16_t port);
// The next identifier of the record: after 2147483647 comes 1.
uint32_t ufp_next_id(ufp_server* srv);
// Enters a waiter; 0 on success.
int ufp_add_to_hash(ufp_server* srv, uint32_t id, ufp_handle* owner, int type, void (*cb)(), void* user);
void ufp_connect(void* srv);
int ufp_connected(qxasync_conn* conn, void* srv, int);
void ufp_end_handler(qxasync_conn* conn);
// Fails the waiter in its type's shape, with status 3.
void ufp_conn_ended(const ufp_pending* p);
// One step of the reader: the bytes asked for last (the length word in
// state 0, the body in state 1). The next number of bytes to ask for, or -1
// when the connection must end.
int ufp_read_step(ufp_server* srv, const unsigned char* data, int len);
int ufp_handler(qxasync_conn* conn, void* data, int len);
// -1 when the reply is unusable (the connection ends); 0 otherwise.
int ufp_handle_reply(ufp_server* srv, const unsigned char* body, int len);
