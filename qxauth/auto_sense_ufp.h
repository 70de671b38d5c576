// The URL-filtering front end: one calling shape whatever a server speaks.
// ufp_init senses the server (KELDA or the direct protocol) and opens the
// matching back end; the handles are unique identifiers, so a stale one
// finds nothing.
#pragma once

#include <cstdint>

struct auto_sense_table;
struct ufp_cache_info;

constexpr int UFP_FRONT_IDS = 2048;
constexpr int UFP_FRONT_PING_MS = 10000;

// connected(identifier or 0 on failure, context, status)
using ufp_front_conn_cb = void (*)(uint32_t id, void* ctx, int status);
using ufp_front_end_cb = void (*)(uint32_t id, void* ctx);
// cat(identifier, status, mask bits, mask, cache information (KELDA only),
// context, text or null); all of them live during the call.
using ufp_front_cat_cb = void (*)(uint32_t id, int status, int bits, const unsigned char* mask, ufp_cache_info* ci,
                                  void* ctx, const char* text);

// The identifier, or 0 (the connected callback is then never called).
uint32_t ufp_init(uint32_t addr, uint16_t port, ufp_front_conn_cb connected, void* conn_ctx, ufp_front_end_cb end_cb,
                  void* end_ctx);
// The back end's answer, or -1 for an unknown or unopened identifier.
int ufp_cat_request(uint32_t id, const char* url, uint16_t dict_id, uint32_t client_ip, uint16_t client_port,
                    uint32_t server_ip, uint16_t server_port, const unsigned char* mask, int bits,
                    ufp_front_cat_cb cb, void* cat_ctx, bool restrictive);
void ufp_delete(uint32_t id);

// Live contexts, and the sensing table (made on first use).
int ufp_front_live();
auto_sense_table* ufp_front_sense_table();
// Frees every context and the tables; for an owner that stops, and tests.
void ufp_front_reset();
