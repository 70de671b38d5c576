#include "qxlog/qxlog_collect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxprint.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_file.h"

struct QxLogModule {
    qxasync_conn* conn = nullptr;
    uint32_t addr = 0;  // network order; stands for origin 0 of its records
    bool asked = false;
    uint32_t last_ask = 0;
    std::vector<uint8_t> in;  // the start of a record still arriving
};

namespace {

constexpr uint32_t kAskSeconds = 5;
constexpr int kReadSize = QXLOG_HDR + QXLOG_MAXDATA;

// What the collected modules announced, by origin: the last "log-info" and
// interface list records, encoded, for files that lack them.
struct Known {
    uint8_t fid = 0;
    std::vector<uint8_t> info;
    std::vector<uint8_t> ifaces;
};

struct CollectState {
    std::vector<QxLogModule*> modules;
    std::map<uint32_t, Known> known;
    std::map<uint32_t, std::deque<std::vector<uint8_t>>> queued;
    bool new_sent = false;
    uint32_t last_new = 0;
};

CollectState& cs() {
    static CollectState s;
    return s;
}

std::string addr_text(uint32_t a) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    char t[20];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t;
}

std::string rec_text(const QxLogHdr& h) {
    char b[64];
    std::snprintf(b, sizeof b, "LR{h: %08x fid:%02x fnum:%02x}", ntohl(h.origin), h.fid, h.kind);
    return b;
}

bool local_origin(uint32_t origin) { return origin == 0 || origin == qxlog_origin(); }

bool send_word(QxLogModule* m, uint32_t w) {
    if (m == nullptr || m->conn == nullptr || m->conn->closing) return false;
    uint32_t n = htonl(w);
    if (qxasync_conn_send(m->conn, &n, 4) < 0) return false;
    qxasync_set_events(m->conn);
    return true;
}

// Writes the waiting records of origin whose definition has now come.
void dequeue(uint32_t origin, uint8_t fid) {
    CollectState& s = cs();
    auto it = s.queued.find(origin);
    if (it == s.queued.end()) return;
    std::deque<std::vector<uint8_t>> waiting;
    waiting.swap(it->second);
    s.queued.erase(it);
    for (std::vector<uint8_t>& rec : waiting) {
        QxLogHdr h = qxlog_hdr_decode(rec.data());
        if (h.fid != fid) {
            s.queued[origin].push_back(std::move(rec));
            continue;
        }
        qx_error_log(0, 0, "Dequeued %s", rec_text(h).c_str());
        local_write_lrec(h, rec.data(), rec.data() + QXLOG_HDR, static_cast<int>(rec.size()) - QXLOG_HDR, nullptr);
    }
}

// One whole record of a module's stream.
void collect_record(QxLogModule* m, std::vector<uint8_t> rec) {
    QxLogHdr h = qxlog_hdr_decode(rec.data());
    // Origin 0 is the sending module itself.
    if (h.origin == 0) {
        h.origin = m->addr;
        qxlog_hdr_encode(h, rec.data());
    }
    const int xlen = static_cast<int>(rec.size()) - QXLOG_HDR;
    std::vector<uint8_t> host(QXLOG_MAXDATA + 4);
    int n = qxlog_import(h, rec.data() + QXLOG_HDR, std::min<int>(xlen, h.len), host.data(), static_cast<int>(host.size()));
    if (n < 0) {
        qx_error_log(0, 0, "log_collect: damaged record %s from %s dropped", rec_text(h).c_str(), addr_text(m->addr).c_str());
        return;
    }
    CollectState& s = cs();
    const bool info = h.type == QXLOG_TYPE_LOG && h.kind == QXLOG_KIND_INFO;
    const bool ifaces = h.type == QXLOG_TYPE_IFNAME;
    if ((info && n < QXLOG_INFO_FIXED + 4) || (ifaces && xlen != QXLOG_IFLIST_LEN && xlen != QXLOG_IFLIST_OLD_LEN)) {
        qx_error_log(0, 0, "log_collect: damaged record %s from %s dropped", rec_text(h).c_str(), addr_text(m->addr).c_str());
        return;
    }
    if ((info || ifaces) && !local_origin(h.origin)) {
        auto k = s.known.find(h.origin);
        if (k == s.known.end() && s.known.size() >= QXLOG_ORIGINS_MAX) {
            qx_error_log(0, 0, "log_collect: too many origins, formats of %s not kept", addr_text(h.origin).c_str());
        } else {
            Known& kn = s.known[h.origin];
            if (info) {
                kn.fid = host[36];
                kn.info = rec;
            } else {
                kn.ifaces = rec;
            }
        }
    }
    local_write_lrec(h, rec.data(), rec.data() + QXLOG_HDR, xlen, m);
    if (info && !local_origin(h.origin)) dequeue(h.origin, host[36]);
}

int module_input(qxasync_conn* c, void* data, int length) {
    auto* m = static_cast<QxLogModule*>(c->opaque);
    if (m == nullptr) return 0;
    if (data == nullptr) return 1;  // output written
    int r = qxlog_collect_input(m, static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    c->in.count = 0;
    c->wanted = kReadSize;
    return r < 0 ? -1 : 1;
}

void module_end(qxasync_conn* c) {
    auto* m = static_cast<QxLogModule*>(c->opaque);
    if (m == nullptr) return;
    std::lock_guard lock(qxlog_state_mutex());
    CollectState& s = cs();
    s.modules.erase(std::remove(s.modules.begin(), s.modules.end(), m), s.modules.end());
    m->conn = nullptr;
}

void module_free(void* p) { delete static_cast<QxLogModule*>(p); }

}  // namespace

QxLogModule* qxlog_module_new(uint32_t addr) {
    auto* m = new (std::nothrow) QxLogModule;
    if (m) m->addr = addr;
    return m;
}

void qxlog_module_free(QxLogModule* m) { delete m; }

int qxlog_collect_add(T_env* env, qxasync_conn* conn) {
    if (conn == nullptr) return -1;
    std::lock_guard lock(qxlog_state_mutex());
    QxLogModule* m = qxlog_module_new(conn->peer_addr);
    if (m == nullptr) return -1;
    m->conn = conn;
    if (env && conn->env == nullptr) conn->env = env;
    qxasync_set_opaque(conn, m, module_free);
    conn->handler = module_input;
    conn->end_handler = module_end;
    conn->mode |= QXASYNC_PARTIAL;
    conn->wanted = kReadSize;
    conn->in.count = 0;
    cs().modules.push_back(m);
    qxasync_set_events(conn);
    return 0;
}

int qxlog_collect_input(QxLogModule* m, const uint8_t* data, size_t len) {
    if (m == nullptr) return -1;
    std::lock_guard lock(qxlog_state_mutex());
    if (len) m->in.insert(m->in.end(), data, data + len);
    size_t off = 0;
    int r = 0;
    while (m->in.size() - off >= QXLOG_HDR) {
        QxLogHdr h = qxlog_hdr_decode(m->in.data() + off);
        // A stream has no record marks: past a damaged header nothing can
        // be trusted.
        if (h.type < 1 || h.type > 3 || h.len > QXLOG_MAXDATA) {
            qx_error_log(0, 0, "log_collect: bad record header from %s (type %x len %d)", addr_text(m->addr).c_str(), h.type,
                         h.len);
            off = m->in.size();
            r = -1;
            break;
        }
        size_t need = QXLOG_HDR + ((h.len + 3u) & ~3u);
        if (m->in.size() - off < need) break;
        std::vector<uint8_t> rec(m->in.begin() + static_cast<long>(off), m->in.begin() + static_cast<long>(off + need));
        off += need;
        collect_record(m, std::move(rec));
    }
    m->in.erase(m->in.begin(), m->in.begin() + static_cast<long>(off));
    return r;
}

int log_ask_format(QxLogModule* m) {
    if (m == nullptr || m->conn == nullptr || m->conn->closing) return 0;
    uint32_t now = qxlog_now();
    if (m->asked && now - m->last_ask < kAskSeconds) return 0;
    qx_error_log(0, 0, "log_ask_format: asking for formats from %s ", addr_text(m->addr).c_str());
    if (!send_word(m, 0)) return 0;
    m->asked = true;
    m->last_ask = now;
    return 1;
}

int log_getformats(QxLogModule* from, uint32_t origin) {
    std::lock_guard lock(qxlog_state_mutex());
    if (local_origin(origin)) {
        CollectState& s = cs();
        uint32_t now = qxlog_now();
        if (s.new_sent && now - s.last_new < kAskSeconds) return 0;
        s.new_sent = true;
        s.last_new = now;
        qx_error_log(0, 0, "log_getformats: unknown formats, calling log_new()");
        log_new(nullptr);
        return 1;
    }
    return log_ask_format(from);
}

int log_check_format(QxLvFile* f, const QxLogHdr& h, const QxLogFormats** fmt, QxLogModule* requester) {
    *fmt = nullptr;
    if (f == nullptr) return 0;
    CollectState& s = cs();
    auto k = s.known.find(h.origin);
    const QxLogFormats* t = lvfile_formats_of(f, h.origin, h.fid);
    if (t == nullptr && k != s.known.end() && k->second.fid == h.fid && !k->second.info.empty()) {
        const std::vector<uint8_t>& info = k->second.info;
        if (qx_verbose)
            qx_debug_log(0, 0, "log_check_format: @%x adding fm w/ id 0x%x", static_cast<unsigned>(h.origin), h.fid);
        lvfile_writex(f, info.data(), info.data() + QXLOG_HDR, static_cast<int>(info.size()) - QXLOG_HDR);
        t = lvfile_formats_of(f, h.origin, h.fid);
    }
    if (t == nullptr) {
        log_getformats(requester, h.origin);
        return 1;
    }
    if (k != s.known.end() && !k->second.ifaces.empty() && !lvfile_has_ifaces(f, h.origin)) {
        const std::vector<uint8_t>& il = k->second.ifaces;
        if (qx_verbose) qx_debug_log(0, 0, "log_check_interfaces: @%x adding interfaces", static_cast<unsigned>(h.origin));
        lvfile_writex(f, il.data(), il.data() + QXLOG_HDR, static_cast<int>(il.size()) - QXLOG_HDR);
    }
    *fmt = t;
    return 0;
}

int qxlog_queue_record(const uint8_t* rec, int len) {
    if (rec == nullptr || len < QXLOG_HDR) return -1;
    CollectState& s = cs();
    QxLogHdr h = qxlog_hdr_decode(rec);
    auto it = s.queued.find(h.origin);
    if (it == s.queued.end() && s.queued.size() >= QXLOG_ORIGINS_MAX) {
        qx_error_log(0, 0, "log_check_format: too many origins wait for formats, %s dropped", rec_text(h).c_str());
        return -1;
    }
    auto& q = s.queued[h.origin];
    if (q.size() >= QXLOG_QUEUED_MAX) {
        QxLogHdr old = qxlog_hdr_decode(q.front().data());
        qx_error_log(0, 0, "log_check_format: too many records wait for formats, %s dropped", rec_text(old).c_str());
        q.pop_front();
    }
    q.emplace_back(rec, rec + len);
    return 0;
}

void qxlog_collect_initactlog(int on) {
    std::lock_guard lock(qxlog_state_mutex());
    for (QxLogModule* m : cs().modules) send_word(m, on ? 1 : 2);
}

int qxlog_collect_count() {
    std::lock_guard lock(qxlog_state_mutex());
    return static_cast<int>(cs().modules.size());
}

int qxlog_queued_count() {
    std::lock_guard lock(qxlog_state_mutex());
    int n = 0;
    for (const auto& [o, q] : cs().queued) n += static_cast<int>(q.size());
    return n;
}

void qxlog_collect_reset() {
    std::lock_guard lock(qxlog_state_mutex());
    CollectState& s = cs();
    s.known.clear();
    s.queued.clear();
    s.new_sent = false;
    s.last_new = 0;
}
