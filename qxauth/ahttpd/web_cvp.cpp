#include "qxauth/ahttpd/web_cvp.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "kelda/kelda.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/web_content.h"
#include "qxauth/auto_sense_av_client.h"
#include "qxauth/kelda_auto_sense.h"

namespace {

// One channel as the server holds it. The front end's identifier is used
// only while the front end still has the channel: identifiers are reused.
struct cvp_channel {
    http_sn* sn = nullptr;
    uint32_t id = 0;
    bool gone = false;  // the front end has freed its side
};

int g_open = 0;

bool server_of(const http_sn* sn, uint32_t* addr, uint16_t* port) {
    const char* host = sn->response ? qxobj_get_str(sn->response, "cvp_server") : nullptr;
    const char* p = sn->response ? qxobj_get_str(sn->response, "cvp_port") : nullptr;
    in_addr a{};
    if (!host || inet_pton(AF_INET, host, &a) != 1) {
        qx_error_log(0, 0, "HTTP: AV - the resource names no CVP server address (\"cvp_server\")");
        return false;
    }
    char* end = nullptr;
    long n = p ? strtol(p, &end, 10) : 0;
    if (!p || *end || n <= 0 || n > 65535) {
        qx_error_log(0, 0, "HTTP: AV - the resource names no CVP server port (\"cvp_port\")");
        return false;
    }
    *addr = a.s_addr;
    *port = htons(static_cast<uint16_t>(n));
    return true;
}

void on_ready(void* ctx, uint32_t, int status) {
    auto* ch = static_cast<cvp_channel*>(ctx);
    // A failed channel is freed by the front end after this call, and comes
    // without its identifier when its back end never opened: the session
    // still hears of its own channel's failure.
    if (status != 0) ch->gone = true;
    web_av_avail_cb(ch->sn, ch, status);
}

void on_status(void* ctx, uint32_t, int status, int len, const char* msg, kelda_info*) {
    auto* ch = static_cast<cvp_channel*>(ctx);
    web_av_status_cb(ch->sn, ch, static_cast<uint32_t>(status), len, msg);
}

void on_output(void* ctx, uint32_t, const char* bytes, int len) {
    // A dropped channel's last call comes without its context.
    if (!ctx || len < 0) return;
    auto* ch = static_cast<cvp_channel*>(ctx);
    if (len == 0) ch->gone = true;
    web_av_output_cb(ch->sn, bytes, len);
}

int open_channel(http_sn* sn, const web_av_request& r, void** id) {
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!server_of(sn, &addr, &port)) return -1;
    av_request req;
    req.url = r.url;
    req.command = r.mode;
    req.values[0] = static_cast<int>(r.clnt_addr);
    req.values[1] = ntohs(r.clnt_port);
    req.values[2] = static_cast<int>(r.serv_addr);
    req.values[3] = r.serv_port;
    req.texts[0] = r.method;
    req.texts[1] = r.content_type;
    req.list.push_back(sn->scheme.empty() ? "http" : sn->scheme);
    auto* ch = new cvp_channel;
    ch->sn = sn;
    if (qxav_init_request(addr, port, ch, on_ready, on_status, on_output, req, &ch->id) != 0) {
        delete ch;
        return -1;
    }
    ++g_open;
    *id = ch;
    return 0;
}

void close_channel(void* id) {
    auto* ch = static_cast<cvp_channel*>(id);
    if (!ch) return;
    if (!ch->gone) {
        ch->gone = true;
        qxav_drop(ch->id);
    }
    --g_open;
    delete ch;
}

int send_bytes(void* id, const char* bytes, int len) {
    auto* ch = static_cast<cvp_channel*>(id);
    return ch && !ch->gone ? qxav_send(ch->id, bytes, len) : -1;
}

int accept_data(void* id) {
    auto* ch = static_cast<cvp_channel*>(id);
    return ch && !ch->gone ? qxav_accept_data(ch->id) : -1;
}

}  // namespace

void web_cvp_register() {
    kelda_env_set_loop(auto_sense_env(), ahttpd_env());
    web_av_channel() = web_av_ops{open_channel, close_channel, send_bytes, accept_data};
}

int web_cvp_open_channels() { return g_open; }
