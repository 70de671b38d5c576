#include "qxauth/av_kelda_client.h"

#include <map>
#include <new>

#include "kelda/cvp.h"
#include "kelda/kelda.h"
#include "kelda/kelda_conf.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/kelda_auto_sense.h"

namespace {

struct av_channel {
    uint32_t id = 0;
    av_steps steps;
    bool ready_told = false;
    bool output_ended = false;
};

kelda_entity* g_client = nullptr;
// The CVP client keeps its own data on the session: channels are found here.
std::map<kelda_session*, av_channel*> g_channels;

av_channel* channel(kelda_session* s) {
    auto it = g_channels.find(s);
    return it == g_channels.end() ? nullptr : it->second;
}

void on_data(kelda_session* s, const char* bytes, int len) {
    av_channel* c = channel(s);
    if (!c || c->output_ended) return;
    if (!bytes || len < 0) {
        c->output_ended = true;
        c->steps.output(c->id, s, nullptr, 0);
        return;
    }
    if (len > 0) c->steps.output(c->id, s, bytes, len);
}

void on_reply(kelda_session* s, int32_t code, const char* text, kelda_info* info) {
    av_channel* c = channel(s);
    if (!c) return;
    std::string msg = text ? text : "";
    c->steps.status(c->id, s, code, static_cast<int>(msg.size()), msg.c_str(), info);
}

void tell_ready(void* opaque) {
    auto* s = static_cast<kelda_session*>(opaque);
    av_channel* c = channel(s);
    if (!c || c->ready_told) return;
    c->ready_told = true;
    c->steps.ready(c->id, true, 0);
}

void on_end(kelda_session* s) {
    av_channel* c = channel(s);
    if (!c) return;
    g_channels.erase(s);
    if (!c->ready_told) c->steps.ready(c->id, false, 3);
    else if (!c->output_ended) c->steps.output(c->id, nullptr, nullptr, -1);
    delete c;
}

}  // namespace

kelda_session* av_kelda_open(kelda_entity* server, uint32_t id, const av_steps& steps, const av_request& req) {
    kelda_env* env = auto_sense_env();
    if (!env || !server || !steps.ready || !steps.status || !steps.output) return nullptr;
    if (!g_client) {
        g_client = kelda_init_entity(env, &cvp_client_type, CVP_ATTR_DATA_HANDLER, on_data, CVP_ATTR_REPLY_HANDLER,
                                     on_reply, KELDA_ATTR_SESSION_DELETER, on_end, 0);
        if (!g_client) return nullptr;
    }
    kelda_info* info = kelda_info_init();
    if (!info) return nullptr;
    cvp_request_info_set(info, req.url.c_str(), req.values[0], req.values[1], req.values[2], req.values[3],
                         req.command);
    kelda_session* s = cvp_init_request(g_client, server, info);
    kelda_info_destroy(info);
    if (!s) return nullptr;
    auto* c = new (std::nothrow) av_channel{id, steps};
    if (!c) {
        cvp_client_send_eof(s);
        return nullptr;
    }
    g_channels[s] = c;
    kelda_sched_event(s, 0, tell_ready, s);
    return s;
}

int av_kelda_send(kelda_session* ch, const char* bytes, int len) {
    if (!channel(ch)) return -1;
    return cvp_push_data(ch, bytes, len);
}

int av_kelda_accept_data(kelda_session* ch) {
    if (!channel(ch)) return -1;
    cvp_resume_dst_flow(ch);
    return 0;
}

void av_kelda_drop(kelda_session* ch) {
    av_channel* c = channel(ch);
    if (!c) return;
    g_channels.erase(ch);
    delete c;
    cvp_client_send_eof(ch);
}

int av_kelda_live() { return static_cast<int>(g_channels.size()); }

void av_kelda_reset() {
    for (auto& [s, c] : g_channels) delete c;
    g_channels.clear();
    if (g_client) kelda_destroy_entity(g_client);
    g_client = nullptr;
}
