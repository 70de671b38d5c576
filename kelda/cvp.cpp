#include "kelda/cvp.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "lib/qxu/qxprint.h"

namespace {

// Offsets are 64-bit, so no stream ever reaches the value that stands for
// "to the end of the data".
constexpr int64_t kOpen = INT64_MAX;

struct Cyclic {
    std::vector<char> buf = std::vector<char>(CVP_BUFFER_SIZE);
    int64_t first = 0;   // index of the first held byte
    int64_t held = 0;
    int64_t offset = 0;  // absolute offset of the first held byte
    int64_t end() const { return offset + held; }
    int64_t size() const { return static_cast<int64_t>(buf.size()); }
    bool append(const char* p, int64_t n) {
        if (n < 0 || held + n > size()) return false;
        int64_t at = (first + held) % size();
        int64_t a = std::min(n, size() - at);
        std::memcpy(buf.data() + at, p, static_cast<size_t>(a));
        std::memcpy(buf.data(), p + a, static_cast<size_t>(n - a));
        held += n;
        return true;
    }
    // The bytes from absolute offset o that lie in one piece, at most *n.
    const char* at(int64_t o, int64_t* n) const {
        int64_t pos = (first + (o - offset)) % size();
        *n = std::min({*n, size() - pos, end() - o});
        return buf.data() + pos;
    }
    int64_t release_below(int64_t o) {
        int64_t k = std::clamp<int64_t>(o - offset, 0, held);
        first = (first + k) % size();
        held -= k;
        offset += k;
        return k;
    }
};

struct Interval {
    int64_t start;
    int64_t len;  // kOpen: to the end of the data
    int kind;
    int64_t end() const { return len == kOpen ? kOpen : start + len; }
};

struct Flow {
    std::deque<Interval> iv;
    int64_t planned = 0;
    int64_t cur = 0;
    bool eof = false;
    bool suspend = false;
};

struct Client {
    Cyclic client, server;
    Flow dst, srv;
    int64_t client_end = -1;  // unknown
    bool reply = false;
    int32_t reply_code = 0;
    bool eof_sent = false, eof_recv = false, dst_eof = false;
    int64_t reported = 0;
    bool retry = false;
    bool running = false, again = false;
};

struct Server {
    int32_t send_size = 0, recv_size = 0;
    int64_t sent = 0, consumed = 0, threshold = 0;
    bool eof = false;
};

Client* client_of(const kelda_session* s) { return static_cast<Client*>(kelda_session_data(s)); }
Server* server_of(const kelda_session* s) { return static_cast<Server*>(kelda_session_data(s)); }
bool closing(const kelda_session* s) { return kelda_session_flags(s) & KELDA_SF_CLOSING; }

template <class Fn>
Fn handler(const kelda_session* s, int id) {
    return reinterpret_cast<Fn>(kelda_entity_attr(kelda_session_entity(s), id));
}

int send_bare(kelda_session* s, int type) { return kelda_session_send_type(s, type); }

void drop(kelda_session* s) {
    send_bare(s, CVP_DG_DROP);
    kelda_end_session(s);
}

void deliver(kelda_session* s, const char* p, int n) {
    if (auto fn = handler<cvp_data_fn>(s, CVP_ATTR_DATA_HANDLER)) fn(s, p, n);
}

// Where a pass interval the flow has reached stops: its end, or the end of
// the client's data when that comes first.
int64_t pass_stop(const Client* d, Flow& f, const Interval& iv) {
    f.cur = std::max(f.cur, iv.start);
    int64_t stop = iv.end();
    return d->client_end >= 0 ? std::min(stop, d->client_end) : stop;
}

int64_t run_dst(kelda_session* s, Client* d) {
    Flow& f = d->dst;
    while (!f.iv.empty() && !f.suspend && !closing(s)) {
        Interval& iv = f.iv.front();
        if (iv.kind == CVP_SKIP) {
            f.cur = iv.end();
            f.iv.pop_front();
            continue;
        }
        if (iv.kind == CVP_PASS) {
            int64_t stop = pass_stop(d, f, iv);
            if (f.cur >= stop) {
                f.iv.pop_front();
                continue;
            }
            int64_t n = std::min<int64_t>(stop - f.cur, CVP_DST_CHUNK);
            if (d->client.end() <= f.cur) break;
            const char* p = d->client.at(f.cur, &n);
            f.cur += n;
            deliver(s, p, static_cast<int>(n));
            continue;
        }
        if (iv.len == 0) {
            f.iv.pop_front();
            f.eof = true;
            d->dst_eof = true;
            deliver(s, nullptr, -1);
            if (d->reply && !closing(s)) drop(s);
            return kOpen;
        }
        if (d->server.end() <= iv.start) break;
        int64_t n = std::min<int64_t>(iv.len, CVP_DST_CHUNK);
        const char* p = d->server.at(iv.start, &n);
        // The bytes are handed over before the buffer lets them go.
        deliver(s, p, static_cast<int>(n));
        d->server.release_below(iv.start + n);
        iv.start += n;
        iv.len -= n;
        if (iv.len == 0) f.iv.pop_front();
    }
    return f.eof ? kOpen : f.cur;
}

int64_t run_srv(kelda_session* s, Client* d) {
    Flow& f = d->srv;
    if (f.eof) return kOpen;
    while (!f.iv.empty() && !closing(s)) {
        Interval& iv = f.iv.front();
        if (iv.kind == CVP_SKIP) {
            f.cur = iv.end();
            f.iv.pop_front();
            continue;
        }
        int64_t stop = pass_stop(d, f, iv);
        if (f.cur >= stop) {
            f.iv.pop_front();
            continue;
        }
        if (d->client.end() <= f.cur) break;
        int64_t n = std::min<int64_t>(stop - f.cur, CVP_SRV_CHUNK);
        const char* p = d->client.at(f.cur, &n);
        kelda_dg dg(CVP_DG_DATA, p, static_cast<int>(n));
        if (qx_verbose) qx_debug_log(0, 0, "sending to server %s %d bytes", kelda_session_str(s), static_cast<int>(n));
        if (kelda_send(s, &dg) < 0) {
            qx_error_log(0, 0, "unable to send chunk_to_server (try later)");
            break;
        }
        f.cur += n;
    }
    if (d->client_end >= 0 && f.cur >= d->client_end) {
        if (d->eof_sent) {
            qx_error_log(0, 0, "We already sent EOF for %s", kelda_session_str(s));
        } else if (send_bare(s, CVP_DG_EOF) < 0) {
            qx_error_log(0, 0, "Unable to send EOF datagram for %s", kelda_session_str(s));
            qx_error_log(0, 0, "unable to send EOF ?!, automatic(?) retry");
            return f.cur;
        }
        d->eof_sent = true;
        f.eof = true;
        return kOpen;
    }
    return f.cur;
}

void report_consumed(kelda_session* s, Client* d) {
    int64_t consumed = d->server.offset;
    if (consumed == d->reported || (d->server.held > 0 && consumed - d->reported < CVP_REPORT_STEP)) return;
    kelda_dg dg(CVP_DG_CONSUMED, 4);
    dg_printf(&dg, "d", static_cast<int>(static_cast<uint32_t>(consumed)));
    if (kelda_send(s, &dg) < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "inform server later...");
        d->retry = true;
        return;
    }
    d->reported = consumed;
    d->retry = false;
}

void run_flows(kelda_session* s) {
    Client* d = client_of(s);
    if (!d || closing(s)) return;
    if (d->running) {
        d->again = true;
        return;
    }
    d->running = true;
    do {
        d->again = false;
        int64_t a = run_dst(s, d);
        if (closing(s)) break;
        int64_t b = run_srv(s, d);
        int64_t low = std::min(a, b);
        if (qx_verbose)
            qx_debug_log(0, 0, "offset = %lld %lld %lld", static_cast<long long>(a), static_cast<long long>(b),
                         static_cast<long long>(d->client.offset));
        int64_t released = d->client.release_below(std::min(low, d->client.end()));
        if (released > 0 && d->client.held < CVP_LOW_WATER && d->client_end < 0)
            kelda_notify_user(s, CVP_EV_ROOM, reinterpret_cast<void*>(static_cast<intptr_t>(d->client.size() - d->client.held)));
        if (!closing(s)) report_consumed(s, d);
    } while (d->again && !closing(s));
    d->running = false;
}

void run_timer(void* opaque) { run_flows(static_cast<kelda_session*>(opaque)); }
void schedule_run(kelda_session* s) { kelda_sched_event(s, 0, run_timer, s); }

// 0, or -1 when the session was ended.
int add_interval_to_flow(kelda_session* s, Flow& f, int kind, int64_t len, const char* bytes) {
    Client* d = client_of(s);
    if (f.eof) {
        qx_error_log(0, 0, "add_interval_to_flow was called after eof");
        return 0;
    }
    bool server_data = kind == CVP_SERVER_DATA;
    if (!server_data && f.planned == kOpen) return 0;
    if (len == 0 && !(server_data && !bytes)) return 0;
    if (f.iv.size() >= CVP_MAX_INTERVALS) {
        qx_error_log(0, 0, "Too many intervals in session %s...KILLING IT", kelda_session_str(s));
        drop(s);
        return -1;
    }
    if (server_data) {
        Interval iv{d->server.end(), len, kind};
        if (len > 0 && !d->server.append(bytes, len)) {
            qx_error_log(0, 0, "Unable to add chunk to cyclic buffer(len=%d) ?!%s ", static_cast<int>(len),
                         kelda_session_str(s));
            drop(s);
            return -1;
        }
        f.iv.push_back(iv);
    } else {
        Interval iv{f.planned, len, kind};
        f.planned = len == kOpen ? kOpen : f.planned + len;
        auto at = f.iv.end();
        // A skip need not wait for the server's bytes queued before it.
        if (kind == CVP_SKIP)
            while (at != f.iv.begin() && std::prev(at)->kind == CVP_SERVER_DATA) --at;
        f.iv.insert(at, iv);
    }
    run_flows(s);
    return closing(s) ? -1 : 0;
}

int client_init(kelda_session* s) {
    kelda_session_set_data(s, new Client);
    return 0;
}
void client_fini(kelda_session* s) {
    kelda_unsched_event(s, run_timer, s);
    delete client_of(s);
    kelda_session_set_data(s, nullptr);
}
void client_event(kelda_session* s, int event, void* data) {
    if (qx_verbose) qx_debug_log(0, 0, "client event handler: %s event=%d, data=%p", kelda_session_str(s), event, data);
    Client* d = client_of(s);
    if (event == KELDA_EV_READY && d) {
        if (d->retry) report_consumed(s, d);
        schedule_run(s);
    }
}

int client_demux(kelda_session* s, kelda_dg* dg) {
    Client* d = client_of(s);
    if (!d) return -2;
    switch (dg->type) {
    case CVP_DG_DATA:
        if (add_interval_to_flow(s, d->dst, CVP_SERVER_DATA, dg->length, dg->payload) < 0) return 0;
        break;
    case CVP_DG_DROP:
        qx_error_log(0, 0, "got drop from server to session-id=%d", kelda_session_id(s));
        return 1;
    case CVP_DG_EOF:
        qx_error_log(0, 0, "got EOF from server to session-id=%d", kelda_session_id(s));
        d->eof_recv = true;
        if (add_interval_to_flow(s, d->dst, CVP_SERVER_DATA, 0, nullptr) < 0) return 0;
        break;
    case CVP_DG_REPLY: {
        int32_t code = 0;
        const char* text = nullptr;
        kelda_info* info = kelda_info_init();
        if (dg_scanf(dg, "dsi", &code, &text, info) != 3) {
            kelda_info_destroy(info);
            return -2;
        }
        d->reply = true;
        d->reply_code = code;
        if (auto fn = handler<cvp_reply_fn>(s, CVP_ATTR_REPLY_HANDLER)) fn(s, code, text, info);
        kelda_info_destroy(info);
        if (d->dst_eof) {
            drop(s);
            return 0;
        }
        break;
    }
    case CVP_DG_INTERVAL: {
        int32_t flags = 0, len = 0;
        if (dg_scanf(dg, "dd", &flags, &len) != 2) return -2;
        if (len < 0) {
            // A negative length would move the planned end backwards.
            qx_error_log(0, 0, "cvp-client: negative interval length %d in %s", len, kelda_session_str(s));
            drop(s);
            return 0;
        }
        Flow& f = flags & CVP_FLAG_SERVER_FLOW ? d->srv : d->dst;
        int kind = flags & CVP_FLAG_SKIP ? CVP_SKIP : CVP_PASS;
        if (add_interval_to_flow(s, f, kind, len == CVP_OPEN_ENDED ? kOpen : len, nullptr) < 0) return 0;
        break;
    }
    default:
        qx_error_log(0, 0, "Unknown cvp-client dgtype %d", dg->type);
        return -2;
    }
    if (d->reply && d->eof_recv) kelda_session_set_flags(s, KELDA_SF_NO_PEER_NEEDED);
    return 0;
}

int refill_check(kelda_session* s) {
    Server* d = server_of(s);
    // Nothing is known of the client's buffer before its request.
    if (!d || d->recv_size <= 0 || cvp_server_room(s) < d->threshold) return 0;
    auto fn = handler<cvp_refill_fn>(s, CVP_ATTR_REFILL_HANDLER);
    int rc = fn ? fn(s) : 0;
    if (rc == 0 || rc == 1 || rc == -1) return rc;
    qx_error_log(0, 0, "bad return value from entity empty_comm_or_chunk :%d", rc);
    return -2;
}

int server_init(kelda_session* s) {
    kelda_session_set_data(s, new Server);
    return 0;
}
void server_fini(kelda_session* s) {
    delete server_of(s);
    kelda_session_set_data(s, nullptr);
}
void server_event(kelda_session* s, int event, void* data) {
    if (qx_verbose) qx_debug_log(0, 0, "server event handler: %s event=%d, data=%p", kelda_session_str(s), event, data);
    if (event == KELDA_EV_READY && refill_check(s) != 0) {
        qx_error_log(0, 0, "entity demultiplexer rc=%d, ending session", 1);
        kelda_end_session(s);
    }
}

int server_demux(kelda_session* s, kelda_dg* dg) {
    Server* d = server_of(s);
    if (!d) return -2;
    auto data_fn = handler<cvp_data_fn>(s, CVP_ATTR_SRV_DATA_HANDLER);
    switch (dg->type) {
    case CVP_DG_REQUEST: {
        kelda_info* info = kelda_info_init();
        int32_t a = 0, b = 0;
        int rc = -2;
        if (dg_scanf(dg, "idd", info, &a, &b) == 3 && a >= 0 && b >= 0) {
            d->send_size = a;
            d->recv_size = b;
            d->threshold = (static_cast<int64_t>(b) + 3) / 4;
            auto fn = handler<cvp_request_fn>(s, CVP_ATTR_REQUEST_HANDLER);
            rc = fn ? fn(s, info) : 0;
        }
        kelda_info_destroy(info);
        return rc;
    }
    case CVP_DG_DATA:
        if (data_fn && dg->length > 0) data_fn(s, dg->payload, dg->length);
        return 0;
    case CVP_DG_EOF:
        d->eof = true;
        if (data_fn) data_fn(s, nullptr, 0);
        return 0;
    case CVP_DG_DROP:
        qx_error_log(0, 0, "got drop from client to session-id=%d eof=%d reply=%d", kelda_session_id(s), d->eof, 0);
        return 1;
    case CVP_DG_CONSUMED: {
        int32_t wire = 0;
        if (dg_scanf(dg, "d", &wire) != 1) return -2;
        // The wire holds the low 32 bits; the count only grows.
        d->consumed += static_cast<uint32_t>(static_cast<uint32_t>(wire) - static_cast<uint32_t>(d->consumed));
        return refill_check(s);
    }
    default:
        qx_error_log(0, 0, "Unknown cvp-server dgtype %d", dg->type);
        return -2;
    }
}

const int kClientAttrs[] = {CVP_ATTR_DATA_HANDLER, CVP_ATTR_REPLY_HANDLER, -1};
const int kServerAttrs[] = {CVP_ATTR_REQUEST_HANDLER, CVP_ATTR_SRV_DATA_HANDLER, CVP_ATTR_REFILL_HANDLER, -1};

}  // namespace

const kelda_entity_type cvp_client_type{CVP_CLIENT_TYPE, client_init, client_fini, client_event, client_demux,
                                        kClientAttrs, true};
const kelda_entity_type cvp_server_type{CVP_SERVER_TYPE, server_init, server_fini, server_event, server_demux,
                                        kServerAttrs, true};

kelda_session* cvp_init_request(kelda_entity* client, kelda_entity* server, const kelda_info* info) {
    kelda_session* s = kelda_session_new(client, server, -1);
    if (!s) {
        qx_error_log(0, 0, "Unable to make session");
        return nullptr;
    }
    kelda_dg dg(CVP_DG_REQUEST, KELDA_MAX_PAYLOAD);
    if (dg_printf(&dg, "idd", info, CVP_BUFFER_SIZE, CVP_BUFFER_SIZE) < 0 || kelda_send(s, &dg) < 0) {
        qx_error_log(0, 0, "Unable to send datagram in cvp_init_request.");
        kelda_end_session(s);
        return nullptr;
    }
    return s;
}

int cvp_request_info_set(kelda_info* info, const char* name, int a, int b, int d, int e, int command) {
    char param[64], cmd[16];
    std::snprintf(param, sizeof param, "%d %d %d %d", a, b, d, e);
    std::snprintf(cmd, sizeof cmd, "%d", command);
    if (kelda_info_set(info, "av_req_", "name", name, nullptr) < 0) return -1;
    if (kelda_info_set(info, "av_req_", "prot_cmd", cmd, nullptr) < 0) return -1;
    return kelda_info_set(info, "av_req_", "param", param, nullptr);
}

int cvp_push_data(kelda_session* s, const char* bytes, int length) {
    Client* d = s ? client_of(s) : nullptr;
    if (!d) return -1;
    if (!bytes) {
        if (d->client_end < 0) d->client_end = d->client.end();
        schedule_run(s);
        return 0;
    }
    if (length <= 0) return 0;
    if (d->client_end >= 0 || !d->client.append(bytes, length)) {
        qx_error_log(0, 0, "cvp_push_data: buffer is too full cannot add %d bytes.", length);
        return -1;
    }
    schedule_run(s);
    return 0;
}

void cvp_suspend_dst_flow(kelda_session* s) {
    Client* d = s ? client_of(s) : nullptr;
    if (!d) return;
    if (qx_verbose) qx_debug_log(0, 0, "cvp_suspend_dst_flow %s (suspend = %d)", kelda_session_str(s), d->dst.suspend);
    d->dst.suspend = true;
}

void cvp_resume_dst_flow(kelda_session* s) {
    Client* d = s ? client_of(s) : nullptr;
    if (!d) return;
    if (qx_verbose) qx_debug_log(0, 0, "cvp_resume_dst_flow %s (suspend = %d)", kelda_session_str(s), d->dst.suspend);
    if (d->dst.suspend) {
        d->dst.suspend = false;
        schedule_run(s);
    }
}

int cvp_client_send_eof(kelda_session* s) {
    if (!s) return -1;
    int rc = send_bare(s, CVP_DG_DROP);
    kelda_end_session(s);
    return rc;
}

int cvp_client_held(const kelda_session* s) {
    Client* d = client_of(s);
    return d ? static_cast<int>(d->client.held) : -1;
}

int cvp_server_send_interval(kelda_session* s, int flags, int32_t length) {
    kelda_dg dg(CVP_DG_INTERVAL, 8);
    dg_printf(&dg, "dd", flags, length);
    return kelda_send(s, &dg);
}

int cvp_server_send_reply(kelda_session* s, int32_t code, const char* text, const kelda_info* info) {
    kelda_dg dg(CVP_DG_REPLY, KELDA_MAX_PAYLOAD);
    if (dg_printf(&dg, "dsi", code, text, info) < 0) return -1;
    return kelda_send(s, &dg);
}

int cvp_server_send_data(kelda_session* s, const char* bytes, int length) {
    Server* d = server_of(s);
    if (!d || !bytes || length <= 0 || length > KELDA_MAX_PAYLOAD) return -1;
    kelda_dg dg(CVP_DG_DATA, bytes, length);
    if (kelda_send(s, &dg) < 0) return -1;
    d->sent += length;
    return 0;
}

int cvp_server_send_eof(kelda_session* s) { return send_bare(s, CVP_DG_EOF); }

int64_t cvp_server_room(const kelda_session* s) {
    Server* d = server_of(s);
    return d ? d->recv_size + d->consumed - d->sent : 0;
}
