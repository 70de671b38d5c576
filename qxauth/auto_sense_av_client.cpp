#include "qxauth/auto_sense_av_client.h"

#include <strings.h>

#include <new>

#include "kelda/cvp.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/uniq_id.h"

int av_action_of(const char* keyword) {
    if (!keyword) return AV_ACTION_UNSET;
    static const struct {
        const char* word;
        int action;
    } kWords[] = {{"none", AV_ACTION_NONE}, {"cure", AV_ACTION_CURE}, {"check", AV_ACTION_CHECK}};
    for (const auto& w : kWords)
        if (strcasecmp(keyword, w.word) == 0) return w.action;
    return AV_ACTION_UNSET;
}

namespace {

struct av_ctx {
    uint32_t id = 0;
    void* ctx = nullptr;
    qxav_ready_cb ready = nullptr;
    qxav_status_cb status = nullptr;
    qxav_output_cb output = nullptr;
    av_request req;
    auto_sense_server* srv = nullptr;
    int version = AUTO_SENSE_UNKNOWN;
    kelda_session* channel = nullptr;
    bool succeeded = false;
    bool dropped = false;
    long c_in = 0, c_out = 0;
};

auto_sense_table* g_table = nullptr;
uniq_id_table* g_ids = nullptr;
int g_live = 0;

void* as_opaque(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

void debug_line(const av_ctx* c, const char* step) {
    qx_topic_debug("cvp", 0, 0, "AUTO_SENSE: active=%d %s, c_in=%ld c_out=%ld  url=%s ver=%d", g_live, step, c->c_in,
                   c->c_out, c->req.url.c_str(), c->srv ? c->srv->version : -13);
}

av_ctx* lookup(uint32_t id, const char* who) { return static_cast<av_ctx*>(uniq_id_find(g_ids, id, who)); }

void ctx_destroy(av_ctx* c) {
    --g_live;
    debug_line(c, "ctx_destroy !!!!");
    // A channel that never became ready makes the server sensed again.
    if (c->srv) auto_sense_ver_stat(c->srv, c->succeeded);
    uniq_id_remove(g_ids, c->id);
    delete c;
}

void ab_avail(uint32_t id, bool success, int status) {
    av_ctx* c = lookup(id, "ab_avail");
    if (!c) return;
    debug_line(c, "ab_avail");
    if (status == 0) c->succeeded = true;
    c->ready(c->ctx, success ? id : 0, status);
    // The requester may have dropped the channel from its callback.
    if (status != 0 && uniq_id_get(g_ids, id) == c) ctx_destroy(c);
}

void cb_status(uint32_t id, kelda_session* ch, int status, int len, const char* msg, kelda_info* info) {
    av_ctx* c = lookup(id, "cb_status");
    if (!c) return;
    debug_line(c, "cb_status");
    c->status(c->ctx, ch ? id : 0, status, len, msg, info);
}

void cb_output(uint32_t id, kelda_session* ch, const char* bytes, int len) {
    av_ctx* c = lookup(id, "cb_output");
    if (!c) return;
    debug_line(c, "cb_output");
    if (len > 0) c->c_in += len;
    c->output(c->ctx, ch ? id : 0, bytes, len);
    // The end of the data, or a channel lost before it: the channel is done.
    if (len <= 0 && uniq_id_get(g_ids, id) == c) {
        c->channel = nullptr;
        ctx_destroy(c);
    }
}

void auto_sense_handler(auto_sense_server* srv, void* opaque) {
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(opaque));
    av_ctx* c = lookup(id, "auto_sense_handler");
    if (!c) return;
    qx_topic_debug("cvp", 0, 0, "auto_sense_handler srv = %p", static_cast<void*>(srv));
    if (c->dropped) {
        qx_topic_debug("cvp", 0, 0, "dropping...");
        ctx_destroy(c);
        return;
    }
    if (!srv || srv->version == AUTO_SENSE_UNKNOWN) {
        qx_error_log(0, 0, "auto_sense_handler: Bad srv or NO version...");
        ab_avail(id, false, 3);
        return;
    }
    c->srv = srv;
    c->version = srv->version;
    if (c->version == AUTO_SENSE_KELDA) {
        c->channel = av_kelda_open(srv->entity, id, av_steps{ab_avail, cb_status, cb_output}, c->req);
        if (c->channel) return;
    }
    // No direct CVP client exists: such a server is refused.
    ab_avail(id, false, 3);
}

bool ensure_tables() {
    if (!g_table) g_table = auto_sense_table_new("cvp_client_", &cvp_client_type, &cvp_server_type);
    if (!g_ids) g_ids = uniq_id_table_new(QXAV_IDS);
    return g_table && g_ids;
}

}  // namespace

int qxav_init_request(uint32_t addr, uint16_t port, void* ctx, qxav_ready_cb ready, qxav_status_cb status,
                      qxav_output_cb output, const av_request& req, uint32_t* id_out) {
    if (id_out) *id_out = 0;
    if (!ready || !status || !output || !ensure_tables()) return -1;
    auto* c = new (std::nothrow) av_ctx;
    if (!c) return -1;
    c->id = uniq_id_add(g_ids, c);
    if (!c->id) {
        qx_error_log(0, 0, "UniqID_TABLE is full !");
        delete c;
        return -1;
    }
    ++g_live;
    c->ctx = ctx;
    c->ready = ready;
    c->status = status;
    c->output = output;
    c->req = req;
    debug_line(c, "do_qxav_init_request");
    if (auto_sense_do(g_table, addr, port, auto_sense_handler, as_opaque(c->id), QXAV_PING_MS) < 0) {
        qx_error_log(0, 0, "fail in auto_sense_do?!");
        ctx_destroy(c);
        return -1;
    }
    if (id_out) *id_out = c->id;
    return 0;
}

int qxav_send(uint32_t id, const char* bytes, int len) {
    av_ctx* c = lookup(id, "qxav_send");
    if (!c) return -1;
    if (len > 0) c->c_out += len;
    qx_topic_debug("cvp", 0, 0, "SEND :buf=%p   len=%d", static_cast<const void*>(bytes), len);
    debug_line(c, "qxav_send");
    if (c->version != AUTO_SENSE_KELDA || !c->channel) return -1;
    return av_kelda_send(c->channel, bytes, len);
}

int qxav_accept_data(uint32_t id) {
    av_ctx* c = lookup(id, "accept_data");
    if (!c) return -1;
    debug_line(c, "accept_data");
    if (c->version != AUTO_SENSE_KELDA || !c->channel) return -1;
    return av_kelda_accept_data(c->channel);
}

void qxav_drop(uint32_t id) {
    av_ctx* c = lookup(id, "qxav_drop");
    if (!c) return;
    debug_line(c, "qxav_drop");
    if (c->version == AUTO_SENSE_UNKNOWN) {
        qx_topic_debug("cvp", 0, 0, "qxav_drop was called before ping returned..");
        c->dropped = true;
    } else if (c->channel) {
        av_kelda_drop(c->channel);
        c->channel = nullptr;
    }
    qxav_output_cb output = c->output;
    if (!c->dropped) ctx_destroy(c);
    output(nullptr, id, nullptr, -1);
}

int qxav_live() { return g_live; }

void qxav_reset() {
    if (g_ids) {
        for (uint32_t i = 0; i < g_ids->size; ++i) {
            auto* c = static_cast<av_ctx*>(g_ids->values[i]);
            if (!c) continue;
            if (c->channel) av_kelda_drop(c->channel);
            c->srv = nullptr;
            ctx_destroy(c);
        }
        uniq_id_table_free(g_ids);
        g_ids = nullptr;
    }
    av_kelda_reset();
    if (g_table) auto_sense_table_free(g_table);
    g_table = nullptr;
}
