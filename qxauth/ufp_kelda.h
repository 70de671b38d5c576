// The URL-filtering client over KELDA: one KELDA session per handle, on the
// UFP client entity of the environment the server sensing shares.
#pragma once

#include <cstdint>

struct kelda_entity;
struct kelda_session;
struct ufp_cache_info;

using ufp_kelda_conn_cb = void (*)(kelda_session* s, void* user, int status);
using ufp_kelda_end_cb = void (*)(void* end_ctx);
// cat(session, status, mask bits, mask, cache information, user, text or
// null). The mask, the cache information and the text live during the call.
using ufp_kelda_cat_cb = void (*)(kelda_session* s, int status, int bits, const unsigned char* mask,
                                  ufp_cache_info* ci, void* user, const char* text);
using ufp_kelda_dict_cb = void (*)(kelda_session* s, int status, int value, char** names, int count, int further,
                                   void* user);
using ufp_kelda_desc_cb = void (*)(kelda_session* s, int status, const char* text, void* user);

enum { UFP_KELDA_NONE = 0, UFP_KELDA_INIT = 1, UFP_KELDA_CAT = 2, UFP_KELDA_DICT = 3, UFP_KELDA_DESC = 4 };

struct ufp_kelda_session {
    int kind = UFP_KELDA_NONE;  // the reply expected
    void (*cb)() = nullptr;     // of the kind's shape
    void* user = nullptr;
    ufp_kelda_end_cb end_cb = nullptr;
    void* end_ctx = nullptr;
};

// Load sharing among KELDA servers: the entity to use instead of the sensed
// one (this build keeps the sensed one), and the news of a session's end.
kelda_entity* get_server_entity(kelda_entity* sensed);
void suspend_entity(kelda_session* s);

kelda_session* ufp_kelda_init(kelda_entity* server, ufp_kelda_conn_cb connected, void* user, ufp_kelda_end_cb end_cb,
                              void* end_ctx);
// mask and bits: the rule's categories (none when bits < 1); restrictive
// picks the rule type. Always 0: the send result is not reported.
int ufp_kelda_cat_request(kelda_session* s, const char* url, int32_t dict_id, uint32_t client_ip,
                          uint16_t client_port, uint32_t server_ip, uint16_t server_port, const unsigned char* mask,
                          int bits, ufp_kelda_cat_cb cb, void* user, bool restrictive);
void ufp_kelda_delete(kelda_session* s);
// Frees the client entity (its sessions end); for an owner that stops, and tests.
void ufp_kelda_reset();
