#include "qxauth/auto_sense_ufp.h"

#include <new>

#include "kelda/kelda.h"
#include "kelda/ufp.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/ufp.h"
#include "qxauth/ufp_kelda.h"
#include "qxauth/uniq_id.h"

namespace {

struct ufp_front_ctx {
    uint32_t id = 0;
    auto_sense_server* srv = nullptr;
    int version = AUTO_SENSE_UNKNOWN;
    ufp_handle* direct = nullptr;
    kelda_session* kelda = nullptr;
    ufp_front_conn_cb connected = nullptr;
    void* conn_ctx = nullptr;
    ufp_front_end_cb end_cb = nullptr;
    void* end_ctx = nullptr;
    ufp_front_cat_cb cat_cb = nullptr;
    void* cat_ctx = nullptr;
    bool deleted = false;
};

auto_sense_table* g_table = nullptr;
uniq_id_table* g_ids = nullptr;
int g_live = 0;

void* as_opaque(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t as_id(void* opaque) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(opaque)); }

ufp_front_ctx* lookup(uint32_t id, const char* who) { return static_cast<ufp_front_ctx*>(uniq_id_find(g_ids, id, who)); }

void ctx_destroy(ufp_front_ctx* c) {
    --g_live;
    qx_topic_debug("ufp", 0, 0, "AUTO_SENSE: active=%d %s, ver=%d", g_live, "ctx_destroy !!!!",
                   c->srv ? c->srv->version : -13);
    uniq_id_remove(g_ids, c->id);
    delete c;
}

void cover_init_callback(bool have_handle, uint32_t id, int status) {
    ufp_front_ctx* c = lookup(id, "cover_init_callback");
    if (!c) return;
    // A failed connect of the direct back end comes with its handle: the
    // server's version is forgotten for it as for a missing handle.
    auto_sense_ver_stat(c->srv, have_handle && status != UFP_GENERAL_ERROR);
    c->connected(have_handle ? id : 0, c->conn_ctx, status);
}

void cover_init_direct(ufp_handle* h, void* user, int status) {
    if (ufp_front_ctx* c = lookup(as_id(user), "cover_init_callback"); c && !c->direct) c->direct = h;
    cover_init_callback(h != nullptr, as_id(user), status);
}
void cover_init_kelda(kelda_session* s, void* user, int status) {
    if (ufp_front_ctx* c = lookup(as_id(user), "cover_init_callback"); c && !c->kelda) c->kelda = s;
    cover_init_callback(s != nullptr, as_id(user), status);
}

void cover_cat_callback(uint32_t id, int status, int bits, const unsigned char* mask, ufp_cache_info* ci,
                        const char* text) {
    ufp_front_ctx* c = lookup(id, "cover_cat_callback");
    if (!c) return;
    auto_sense_ver_stat(c->srv, status != UFP_GENERAL_ERROR);
    if (c->cat_cb) c->cat_cb(id, status, bits, mask, ci, c->cat_ctx, text);
}
void cover_cat_direct(ufp_handle*, int status, int bits, const unsigned char* mask, void*, void* user, void*) {
    cover_cat_callback(as_id(user), status, bits, mask, nullptr, nullptr);
}
void cover_cat_kelda(kelda_session*, int status, int bits, const unsigned char* mask, ufp_cache_info* ci, void* user,
                     const char* text) {
    cover_cat_callback(as_id(user), status, bits, mask, ci, text);
}

void cover_end_callback(void* end_ctx) {
    ufp_front_ctx* c = lookup(as_id(end_ctx), "cover_end_callback");
    if (!c) return;
    c->kelda = nullptr;  // the session is going
    uint32_t id = c->id;
    if (c->end_cb) c->end_cb(id, c->end_ctx);
    // The requester may have deleted the identifier from its callback.
    if (uniq_id_get(g_ids, id) == c) ctx_destroy(c);
}

void do_ufp_init(ufp_front_ctx* c) {
    uint32_t id = c->id;
    bool opened;
    if (c->version == AUTO_SENSE_DIRECT)
        opened = ufp_direct_init(c->srv->addr, c->srv->port, cover_init_direct, as_opaque(id)) != nullptr;
    else
        opened = ufp_kelda_init(c->srv->entity, cover_init_kelda, as_opaque(id), cover_end_callback, as_opaque(id)) !=
                 nullptr;
    if (!opened) {
        cover_init_callback(false, id, UFP_GENERAL_ERROR);
        if (ufp_front_ctx* again = static_cast<ufp_front_ctx*>(uniq_id_get(g_ids, id))) ctx_destroy(again);
    }
}

void auto_sense_handler(auto_sense_server* srv, void* opaque) {
    ufp_front_ctx* c = lookup(as_id(opaque), "ufp-auto_sense_handler");
    if (!c) return;
    if (c->deleted) {
        qx_topic_debug("ufp", 0, 0, "dropping...");
        ctx_destroy(c);
        return;
    }
    if (!srv || srv->version == AUTO_SENSE_UNKNOWN) {
        qx_error_log(0, 0, "auto_sense_handler: Bad srv or NO version...");
        c->connected(0, c->conn_ctx, UFP_GENERAL_ERROR);
        ctx_destroy(c);
        return;
    }
    c->srv = srv;
    c->version = srv->version;
    do_ufp_init(c);
}

bool ensure_tables() {
    if (!g_table) g_table = auto_sense_table_new("ufp_client_", &ufp_client_type, &ufp_server_type);
    if (!g_ids) g_ids = uniq_id_table_new(UFP_FRONT_IDS);
    return g_table && g_ids;
}

}  // namespace

uint32_t ufp_init(uint32_t addr, uint16_t port, ufp_front_conn_cb connected, void* conn_ctx, ufp_front_end_cb end_cb,
                  void* end_ctx) {
    if (!connected || !ensure_tables()) return 0;
    auto* c = new (std::nothrow) ufp_front_ctx;
    if (!c) return 0;
    c->id = uniq_id_add(g_ids, c);
    if (!c->id) {
        qx_error_log(0, 0, "UniqID_TABLE is full !");
        delete c;
        return 0;
    }
    ++g_live;
    c->connected = connected;
    c->conn_ctx = conn_ctx;
    c->end_cb = end_cb;
    c->end_ctx = end_ctx;
    if (auto_sense_do(g_table, addr, port, auto_sense_handler, as_opaque(c->id), UFP_FRONT_PING_MS) < 0) {
        qx_error_log(0, 0, "fail in auto_sense_do?!");
        ctx_destroy(c);
        return 0;
    }
    return c->id;
}

int ufp_cat_request(uint32_t id, const char* url, uint16_t dict_id, uint32_t client_ip, uint16_t client_port,
                    uint32_t server_ip, uint16_t server_port, const unsigned char* mask, int bits,
                    ufp_front_cat_cb cb, void* cat_ctx, bool restrictive) {
    ufp_front_ctx* c = lookup(id, "ufp_cat_request");
    if (!c) return -1;
    c->cat_cb = cb;
    c->cat_ctx = cat_ctx;
    if (c->version == AUTO_SENSE_DIRECT && c->direct)
        return ufp_direct_cat_request(c->direct, url, dict_id, client_ip, client_port, server_ip, server_port,
                                      cover_cat_direct, as_opaque(id));
    if (c->version == AUTO_SENSE_KELDA && c->kelda)
        return ufp_kelda_cat_request(c->kelda, url, dict_id, client_ip, client_port, server_ip, server_port, mask,
                                     bits, cover_cat_kelda, as_opaque(id), restrictive);
    return -1;
}

void ufp_delete(uint32_t id) {
    ufp_front_ctx* c = lookup(id, "ufp_delete");
    if (!c) return;
    if (c->version == AUTO_SENSE_UNKNOWN) {
        c->deleted = true;  // freed when the sensing ends
        return;
    }
    if (c->direct) ufp_direct_delete(c->direct);
    if (c->kelda) ufp_kelda_delete(c->kelda);
    ctx_destroy(c);
}

int ufp_front_live() { return g_live; }
auto_sense_table* ufp_front_sense_table() {
    ensure_tables();
    return g_table;
}

void ufp_front_reset() {
    if (g_ids) {
        for (uint32_t i = 0; i < g_ids->size; ++i) {
            auto* c = static_cast<ufp_front_ctx*>(g_ids->values[i]);
            if (!c) continue;
            if (c->direct) ufp_direct_delete(c->direct);
            if (c->kelda) ufp_kelda_delete(c->kelda);
            ctx_destroy(c);
        }
        uniq_id_table_free(g_ids);
        g_ids = nullptr;
    }
    if (g_table) auto_sense_table_free(g_table);
    g_table = nullptr;
}
