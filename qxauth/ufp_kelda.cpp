/*
 * Runs URL-filtering requests over KELDA sessions, keeping for each session a record of the one
 * reply it waits for. ufp_kelda_init makes the shared client entity on first use and opens a
 * session; ufp_kelda_cat_request notes the callback and the kind of reply, then sends. A reply
 * handler goes through take, which checks the kind and clears it, and then calls the noted
 * callback. When a session ends with a reply still due, session_deleter calls that callback with
 * UFP_GENERAL_ERROR, then the end callback.
 */
#include "qxauth/ufp_kelda.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <new>
#include <string>

#include "kelda/kelda.h"
#include "kelda/kelda_conf.h"
#include "kelda/ufp.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/ufp.h"

namespace {

// Made by the first ufp_kelda_init and shared by the sessions after it; once ufp_kelda_reset has
// run, the next init makes a new one.
kelda_entity* g_client = nullptr;

ufp_kelda_session* record(kelda_session* s) { return static_cast<ufp_kelda_session*>(kelda_session_data(s)); }

// The reply expected, taken: false (and the session ended) when another came.
bool take(kelda_session* s, int kind, ufp_kelda_session** out) {
    ufp_kelda_session* r = record(s);
    if (!r) return false;
    // r->cb was stored without its type and has the shape of r->kind only, so a reply of another
    // kind cannot be passed to it.
    if (r->kind != kind) {
        qx_error_log(0, 0, "Got wrong type of reply (%d != %d)...", kind, r->kind);
        ufp_client_end_session(s);
        return false;
    }
    // Cleared before the callback runs, so a new request made inside it keeps its own kind, and a
    // session ending there does not fail the same request again.
    r->kind = UFP_KELDA_NONE;
    *out = r;
    return true;
}

// id becomes the callback's status. ci is freed even when take refuses the reply.
void on_cat(kelda_session* s, int bits, const unsigned char* mask, int32_t id, ufp_cache_info* ci) {
    ufp_kelda_session* r = nullptr;
    if (take(s, UFP_KELDA_CAT, &r)) reinterpret_cast<ufp_kelda_cat_cb>(r->cb)(s, id, bits, mask, ci, r->user, nullptr);
    ufp_free_cache_info(ci);
}

void on_dict(kelda_session* s, int32_t value, char** names, int32_t count, int32_t further, int32_t id) {
    ufp_kelda_session* r = nullptr;
    if (take(s, UFP_KELDA_DICT, &r))
        reinterpret_cast<ufp_kelda_dict_cb>(r->cb)(s, id, value, names, count, further, r->user);
    // The names and their array are freed here whether or not the reply was wanted, so a callback
    // that needs them later must copy them.
    for (int32_t i = 0; names && i < count; ++i) std::free(names[i]);
    std::free(names);
}

void on_desc(kelda_session* s, const char* text, int32_t id) {
    ufp_kelda_session* r = nullptr;
    if (take(s, UFP_KELDA_DESC, &r)) reinterpret_cast<ufp_kelda_desc_cb>(r->cb)(s, id, text, r->user);
}

int session_creator(kelda_session* s) {
    auto* r = new (std::nothrow) ufp_kelda_session;
    if (!r) return -1;
    kelda_session_set_data(s, r);
    return 0;
}

void session_deleter(kelda_session* s) {
    suspend_entity(s);
    ufp_kelda_session* r = record(s);
    if (!r) return;
    // Detached before the callbacks run: a request made from one of them finds no record and
    // returns 0, instead of writing to a record about to be deleted.
    kelda_session_set_data(s, nullptr);
    switch (r->kind) {
    case UFP_KELDA_CAT:
        reinterpret_cast<ufp_kelda_cat_cb>(r->cb)(s, UFP_GENERAL_ERROR, 0, nullptr, nullptr, r->user, nullptr);
        break;
    case UFP_KELDA_DICT:
        reinterpret_cast<ufp_kelda_dict_cb>(r->cb)(s, UFP_GENERAL_ERROR, 0, nullptr, 0, 0, r->user);
        break;
    case UFP_KELDA_DESC:
        reinterpret_cast<ufp_kelda_desc_cb>(r->cb)(s, UFP_GENERAL_ERROR, nullptr, r->user);
        break;
    case UFP_KELDA_INIT:
        qx_error_log(0, 0, "ufp_end_handler: should not happen cb_type=INIT_CB");
        break;
    default:
        break;
    }
    if (r->end_cb) r->end_cb(r->end_ctx);
    delete r;
}

// Bits are rounded up to whole bytes: for 10 bits, (10 + 7) / 8 is 2, and mask bytes 0x80 0x40
// give "0x8040".
std::string qx_mask_to_hex(const unsigned char* mask, int bits) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (int i = 0; i < (bits + 7) / 8; ++i) {
        out.push_back(digits[mask[i] >> 4]);
        out.push_back(digits[mask[i] & 15]);
    }
    return out;
}

std::string dotted(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

}  // namespace

kelda_entity* get_server_entity(kelda_entity* sensed) { return sensed; }
void suspend_entity(kelda_session*) {}

void ufp_kelda_reset() {
    if (g_client) kelda_destroy_entity(g_client);
    g_client = nullptr;
}

kelda_session* ufp_kelda_init(kelda_entity* server, ufp_kelda_conn_cb connected, void* user, ufp_kelda_end_cb end_cb,
                              void* end_ctx) {
    kelda_env* env = auto_sense_env();
    if (!env || !server) return nullptr;
    if (!g_client) {
        g_client = kelda_init_entity(env, &ufp_client_type, UFP_ATTR_DESC_HANDLER, on_desc, UFP_ATTR_DICT_HANDLER,
                                     on_dict, UFP_ATTR_CAT_HANDLER, on_cat, KELDA_ATTR_SESSION_CREATOR,
                                     session_creator, KELDA_ATTR_SESSION_DELETER, session_deleter, 0);
        if (!g_client) return nullptr;
    }
    const char* share = kelda_info_get(kelda_env_info(env), "use_load_share", nullptr);
    // Only the start of the value counts: "yes" and "yes,x" turn sharing on, "YES" or a missing
    // value does not.
    if (share && std::string(share).rfind("yes", 0) == 0) {
        kelda_entity* picked = get_server_entity(server);
        if (!picked) qx_error_log(0, 0, "ufp_init: get_server_entity returned NULL");
        else server = picked;
        qx_topic_debug("ufp", 0, 0, "ufp_init: after getting Load-Share Server, server port: %d",
                       kelda_entity_port(server));
    }
    kelda_session* s = ufp_client_new_session(g_client, server);
    if (!s) return nullptr;
    ufp_kelda_session* r = record(s);
    if (!r) {
        ufp_client_end_session(s);
        return nullptr;
    }
    r->end_cb = end_cb;
    r->end_ctx = end_ctx;
    r->kind = UFP_KELDA_NONE;
    // Runs before this function returns, so the callback sees the session before the caller has it
    // as a return value.
    connected(s, user, 0);
    return s;
}

int ufp_kelda_cat_request(kelda_session* s, const char* url, int32_t dict_id, uint32_t client_ip,
                          uint16_t client_port, uint32_t server_ip, uint16_t server_port, const unsigned char* mask,
                          int bits, ufp_kelda_cat_cb cb, void* user, bool restrictive) {
    ufp_kelda_session* r = record(s);
    if (!r) return 0;
    kelda_info* info = kelda_info_init();
    if (!info) return 0;
    kelda_info_set(info, "source", "ip", dotted(client_ip).c_str(), nullptr);
    kelda_info_set(info, "source", "port", std::to_string(ntohs(client_port)).c_str(), nullptr);
    kelda_info_set(info, "destination", "ip", dotted(server_ip).c_str(), nullptr);
    kelda_info_set(info, "destination", "port", std::to_string(ntohs(server_port)).c_str(), nullptr);
    kelda_info_set(info, "user_name", "", nullptr);
    if (mask && bits > 0) {
        kelda_info_set(info, "mask", qx_mask_to_hex(mask, bits).c_str(), nullptr);
        kelda_info_set(info, "mask_len", std::to_string(bits).c_str(), nullptr);
    }
    kelda_info_set(info, "rule", "type", restrictive ? "restrictive" : "permissive", nullptr);
    // Set before the send, so that a reply or a session end arriving during it finds the right
    // callback.
    r->cb = reinterpret_cast<void (*)()>(cb);
    r->user = user;
    r->kind = UFP_KELDA_CAT;
    ufp_client_make_cat_rqst(s, url ? url : "", dict_id, info);
    kelda_info_destroy(info);
    return 0;
}

void ufp_kelda_delete(kelda_session* s) {
    if (!s) return;
    // With the record gone, session_deleter returns early, so neither the pending callback nor
    // end_cb runs for a handle deleted here.
    delete record(s);
    kelda_session_set_data(s, nullptr);
    ufp_client_end_session(s);
}
