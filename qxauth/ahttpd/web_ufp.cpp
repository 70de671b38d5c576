#include "qxauth/ahttpd/web_ufp.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/proxy_match.h"
#include "qxauth/auto_sense_ufp.h"
#include "qxauth/qxipufp.h"

namespace {

web_ufp_ops g_ufp;

web_ufp_failover_state g_fo;

time_t now() { return g_fo.clock ? g_fo.clock() : time(nullptr); }

// Hex digit pairs from the right end into a right-aligned byte string.
void or_hex(const char* text, std::vector<uint8_t>* mask) {
    size_t len = strlen(text);
    size_t byte = mask->size();
    for (size_t end = len; end > 0 && byte > 0; end = end >= 2 ? end - 2 : 0) {
        size_t start = end >= 2 ? end - 2 : 0;
        unsigned v = 0;
        if (sscanf(std::string(text + start, end - start).c_str(), "%x", &v) != 1) break;
        (*mask)[--byte] |= static_cast<uint8_t>(v);
        if (start == 0) break;
    }
}

// Where the walk waits for categorisation, and the session's record of
// its request that is out: a session that goes first withdraws it, so that
// a late answer never reaches a freed walk.
struct ufp_wait {
    int ready = 0;
    int result = 0;
    web_ufp_ctx* out = nullptr;
};

// The request is done with: off the session's record, then freed.
void release(web_ufp_ctx* ctx) {
    if (!ctx) return;
    if (ctx->msn) {
        auto* w = static_cast<ufp_wait*>(ctx->msn->ufp);
        if (w && w->out == ctx) w->out = nullptr;
    }
    delete ctx;
}

// Takes back the request that is out: its connection is ended, so no
// callback of it comes, and its context is freed.
void withdraw(ufp_wait* w) {
    web_ufp_ctx* ctx = w->out;
    if (!ctx) return;
    w->out = nullptr;
    if (g_ufp.cancel) g_ufp.cancel(ctx);
    delete ctx;
}

void web_ufp_free(void* p) {
    auto* w = static_cast<ufp_wait*>(p);
    withdraw(w);
    delete w;
}

ufp_wait* wait_of(mini_sn* msn) {
    if (!msn->ufp) {
        msn->ufp = new ufp_wait;
        msn->ufp_free = web_ufp_free;
    }
    return static_cast<ufp_wait*>(msn->ufp);
}

void resume_walk(mini_sn* msn) {
    int result = proxy_match_rulebase(msn->pass_user_bits < 0 ? 0 : msn->pass_user_bits, msn, msn->resource_cb,
                                      msn->service.c_str());
    if (result != PM_PENDING && msn->result_cb) msn->result_cb(msn, result);
}

void aux_failure(mini_sn* msn, const std::string& server) {
    if (msn->sn) build_and_send_aux_srvr_http_msg(msn->sn, server.c_str(), 1);
}

// The UFP server object's address ("server": a host by "ipaddr" or its
// name) and port ("service"), both in network order; false when either is
// missing.
bool server_address(const QxSet* server, uint32_t* addr, uint16_t* port) {
    const QxSet* host = server ? server->find_member(QxAtom("server")) : nullptr;
    const QxSet* service = server ? server->find_member(QxAtom("service")) : nullptr;
    if (!host || !service) return false;
    if (qxobj_parse_addr(qxobj_get_str(host, "ipaddr"), addr) != 1 &&
        qxobj_addr_from_text_get(qxset_name(host), addr) != 1)
        return false;
    int p = qxobj_service_port_n(service, 1);
    if (p < 0) return false;
    *port = static_cast<uint16_t>(p);
    return true;
}

// A failed connection or send: fail-over, else the server's failure page.
void connect_failed(web_ufp_ctx* ctx) {
    if (ctx->ufp_id) ufp_delete(ctx->ufp_id);
    ctx->ufp_id = 0;
    if (g_fo.on) {
        handle_ufp_fail(ctx->msn, ctx, 1);
        return;
    }
    aux_failure(ctx->msn, ctx->server);
    release(ctx);
}

void web_ufp_front_cat_cb(uint32_t id, int status, int bits, const unsigned char* mask, ufp_cache_info* ci, void* c,
                          const char*) {
    auto* ctx = static_cast<web_ufp_ctx*>(c);
    std::vector<uint8_t> got;
    if (status == 0 && mask && bits > 0) got.assign(mask, mask + (bits + 7) / 8);
    ctx->ufp_id = 0;
    ctx->cache_info = ci;
    web_ufp_cb(status, got, ctx);
    // The answer is in: the connection has done its work.
    ufp_delete(id);
}

// The IP UFP cache by the UFP server's kind: a "server" hands on the cache
// information it sent; a "client" caches the destination of a transparent
// request itself. Records are keyed by the rule, whose categories the
// result is about.
void cache_outcome(const web_ufp_ctx* ctx, const std::vector<uint8_t>& bits, int result) {
    const mini_sn* msn = ctx->msn;
    const http_sn* sn = msn->sn;
    uint32_t key = static_cast<uint32_t>(msn->rule_number);
    if (ctx->kind == 1) {
        if (ctx->cache_info && sn)
            mkcufp_handle_cache_info(ctx->cache_info, ctx->mask.data(), static_cast<int>(ctx->mask.size() * 8),
                                     ntohs(sn->dst_port), key);
        return;
    }
    if (ctx->kind != 2 || !sn || msn->is_proxy) return;
    uint32_t number = 0;
    if (!su_mask2int(bits.data(), static_cast<int>(bits.size() * 8), &number)) {
        qx_error_log(0, 0, "web_ufp_cb: invalid mask");
        return;
    }
    if (!mkcufp_add(sn->dst_addr, sn->dst_port, key, static_cast<uint32_t>(result), number,
                    static_cast<uint32_t>(g_ufp.cache_expiry)))
        qx_error_log(0, 0, "web_ufp_cb: unable to add ipufp cache entry");
}

}  // namespace

web_ufp_ops& web_ufp_client() { return g_ufp; }
web_ufp_failover_state& web_ufp_failover() { return g_fo; }

std::vector<uint8_t> make_cat_mask(const QxSet* resource) {
    QxSet* cats = resource ? resource->find_member(QxAtom("ufp_categories")) : nullptr;
    if (!cats) {
        qx_error_log(0, 0, "make_cat_mask: no cats");
        return {};
    }
    int n = cats->member_count();
    if (n > 32) {
        qx_error_log(0, 0, "make_cat_mask: too many categories");
        return {};
    }
    std::vector<uint8_t> mask(static_cast<size_t>((n + 7) / 8), 0);
    for (int i = 0; i < n; ++i) {
        const QxSet* cat = cats->member_at(i);
        if (qxobj_get_bool(cat, "selected")) or_hex(qxobj_get_str(cat, "mask"), &mask);
    }
    return mask;
}

int handle_ufp_fail(mini_sn* msn, web_ufp_ctx* ctx, int restart) {
    if (g_fo.threshold > 0 && ++g_fo.failures >= g_fo.threshold) {
        g_fo.skip_start = now();
        g_fo.failures = 0;
    }
    if (qx_verbose) qx_debug_log(0, 0, "handle_ufp_fail: skipping query, ufp_skip_start - %d", static_cast<int>(g_fo.skip_start));
    qx_error_log(0, 0, "UFP failover, skipping query.");
    msn->log_reason += "UFP failover, skipping query.";
    int result = (msn->rule_flags & PM_FLAG_REFUSING) ? 0 : 1;
    if (restart) {
        ufp_wait* w = wait_of(msn);
        w->ready = 1;
        w->result = result;
        release(ctx);
        resume_walk(msn);
    }
    return result;
}

int web_ufp_match(QxSet* resource, mini_sn* msn) {
    if (g_fo.on && g_fo.threshold > 0 && g_fo.skip_start) {
        if (now() - g_fo.skip_start <= g_fo.skip_period) {
            if (qx_verbose)
                qx_debug_log(0, 0, "do_the_match1: skipping query, ufp_skip_start - %d, now -  %d",
                             static_cast<int>(g_fo.skip_start), static_cast<int>(now()));
            qx_error_log(0, 0, "UFP failover, skipping query.");
            msn->log_reason += "UFP failover, skipping query.";
            return (msn->rule_flags & PM_FLAG_REFUSING) ? 0 : 1;
        }
        g_fo.skip_start = 0;
    }
    auto* w = static_cast<ufp_wait*>(msn->ufp);
    if (w && w->ready) {
        w->ready = 0;
        return w->result;
    }
    // One request out per session: an earlier one is ended first.
    w = wait_of(msn);
    withdraw(w);
    auto* ctx = new web_ufp_ctx;
    ctx->msn = msn;
    ctx->resource = resource;
    ctx->mask = make_cat_mask(resource);
    QxSet* server = resource->find_member(QxAtom("ufpserver"));
    ctx->server = server ? qxset_name(server) : "";
    ctx->dictionary_id = server ? qxobj_get_int_default(server, "dictionary_id", 0) : 0;
    ctx->kind = ufp_server_kind(server);
    server_address(server, &ctx->addr, &ctx->port);
    if (msn->sn) ctx->url = "http:/" + msn->sn->compare_uri;
    const char* et = qxobj_get_str(resource, "except_track");
    msn->except_track = et;
    w->out = ctx;
    if (g_ufp.connect && g_ufp.connect(ctx) == 0) {
        if (qx_verbose) qx_debug_log(0, 0, "HTTP: Set UFP pending for %p %s", static_cast<void*>(msn), "ufp_init succeeded in do_the_match1");
        return PM_PENDING;
    }
    qx_error_log(0, 0, "HTTP : do_the_match1 ufp initialization failed");
    std::string name = ctx->server;
    w->out = nullptr;
    delete ctx;
    if (g_fo.on) return handle_ufp_fail(msn, nullptr, 0);
    aux_failure(msn, name);
    return PM_ERROR;
}

void web_ufp_cb(int status, const std::vector<uint8_t>& bits, web_ufp_ctx* ctx) {
    mini_sn* msn = ctx->msn;
    if (status != 0) {
        if (g_fo.on) {
            handle_ufp_fail(msn, ctx, 1);
            return;
        }
        if (msn->sn) {
            msn->sn->log_reason += status == 2 ? "Incompatible UFP dictionary versions" : "General UFP error";
            msn->sn->log_kind = 3;
            http_sendlog(msn->sn);
        }
        aux_failure(msn, ctx->server);
        release(ctx);
        return;
    }
    g_fo.failures = 0;
    if (msn->sn && msn->sn->ending) {
        release(ctx);
        end_session(msn->sn, 0);
        return;
    }
    int result = 0;
    for (size_t i = 0; i < ctx->mask.size() && i < bits.size(); ++i)
        if (ctx->mask[ctx->mask.size() - 1 - i] & bits[bits.size() - 1 - i]) result = 1;
    if (result && msn->sn) {
        msn->sn->cat_server = ctx->server;
        if (bits.size() > 4) {
            qx_error_log(0, 0, "web_ufp_cb: cannot handle masks > 31");
            msn->sn->category.assign(1, '0');  // (a literal trips a false -Wrestrict in GCC 12)
        } else {
            uint32_t v = 0;
            for (uint8_t b : bits) v = v << 8 | b;
            msn->sn->category = std::to_string(v);
        }
    }
    cache_outcome(ctx, bits, result);
    ufp_wait* w = wait_of(msn);
    w->ready = 1;
    w->result = result;
    release(ctx);
    resume_walk(msn);
}


int web_ufp_connect(web_ufp_ctx* ctx) {
    if (!ctx->addr || !ctx->port) {
        qx_error_log(0, 0, "HTTP: UFP server %s has no address or port", ctx->server.c_str());
        return -1;
    }
    ctx->ufp_id = ufp_init(ctx->addr, ctx->port, web_ufp_connect_cb, ctx, the_match1_callback, ctx->msn);
    return ctx->ufp_id ? 0 : -1;
}

void web_ufp_cancel(web_ufp_ctx* ctx) {
    if (ctx->ufp_id) ufp_delete(ctx->ufp_id);
    ctx->ufp_id = 0;
}

void the_match1_callback(uint32_t id, void* m) {
    auto* msn = static_cast<mini_sn*>(m);
    auto* w = msn ? static_cast<ufp_wait*>(msn->ufp) : nullptr;
    web_ufp_ctx* ctx = w ? w->out : nullptr;
    if (!ctx) return;
    if (ctx->ufp_id != id) {
        // Another connection than ours ended: the record still stands for
        // the request that is out on ours.
        qx_error_log(0, 0, "HTTP: end ufp handler: %x != %x", id, ctx->ufp_id);
        return;
    }
    // Ours ended with the request still out: no answer comes on it, so it
    // counts as a failed request rather than leaving the walk waiting.
    ctx->ufp_id = 0;
    connect_failed(ctx);
}

void web_ufp_connect_cb(uint32_t id, void* c, int status) {
    auto* ctx = static_cast<web_ufp_ctx*>(c);
    mini_sn* msn = ctx->msn;
    if (!id || status != 0) {
        if (!g_fo.on) qx_error_log(0, 0, "web_ufp_connect_cb : connect failed");
        ctx->ufp_id = id;  // a failed direct connect still has its identifier
        connect_failed(ctx);
        return;
    }
    if (msn->sn && msn->sn->ending) {
        if (qx_verbose) qx_debug_log(0, 0, "web_ufp_connect_cb end session detected");
        connect_failed(ctx);
        return;
    }
    const http_sn* sn = msn->sn;
    uint16_t dict = htons(static_cast<uint16_t>(ctx->dictionary_id));
    int bits = static_cast<int>(ctx->mask.size() * 8);
    if (ufp_cat_request(id, ctx->url.c_str(), dict, sn ? sn->clnt_addr : 0, sn ? sn->clnt_port : 0,
                        sn ? sn->dst_addr : 0, sn ? sn->dst_port : 0, ctx->mask.data(), bits, web_ufp_front_cat_cb,
                        ctx, (msn->rule_flags & PM_FLAG_REFUSING) != 0) < 0)
        connect_failed(ctx);
}
