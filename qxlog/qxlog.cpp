#include "qxlog/qxlog.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxsys/qxiflist.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "qxlog/qxlog_collect.h"
#include "qxlog/qxlog_file.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_sys.h"
#include "qxlog/qxlog_trap.h"

namespace {

constexpr int kServerSlots = 9;
constexpr int kConnected = 1000;
constexpr uint32_t kNoticeSeconds = 60;

struct QxLogServer {
    uint16_t flags = 0;
    qxasync_conn* conn = nullptr;
    uint32_t seq = 0;
    uint32_t last_ask = 0;
    T_env* env = nullptr;
    bool scheduled = false;
};

struct LogState {
    std::recursive_mutex mutex;
    QxLogBuf buf;
    uint32_t origin = 0;
    qxasync_conn* daemon = nullptr;
    QxLvFile* log = nullptr;
    QxLvFile* vlog = nullptr;
    QxLvFile* alog = nullptr;
    bool own_files = false;  // opened by the default logger
    bool own_vlog = false;   // reopened after a switch
    bool default_logger = false;
    int actconn_servers = 0;
    uint8_t iface = QXLOG_IF_DAEMON;
    uint32_t last_notice = 0;
    bool notice_sent = false;
    bool building_sys = false;
    uint32_t (*clock)() = nullptr;
    uint32_t last_new = 0;
    bool new_sent = false;
    int local_fd = -1;
    T_env* local_env = nullptr;  // the loop that reads the channel
};

LogState& st() {
    static LogState s;
    return s;
}

QxLogServer** servers(T_env* env) {
    if (env == nullptr) env = T_event_default_env();
    return env ? reinterpret_cast<QxLogServer**>(T_env_log_servers(env)) : nullptr;
}

bool any_server(T_env* env) {
    QxLogServer** sv = servers(env);
    if (!sv) return false;
    for (int i = 0; i < kServerSlots; ++i)
        if (sv[i]) return true;
    return false;
}

bool any_connected(T_env* env) {
    QxLogServer** sv = servers(env);
    if (!sv) return false;
    for (int i = 0; i < kServerSlots; ++i)
        if (sv[i] && sv[i]->conn && sv[i]->conn->state == kConnected) return true;
    return false;
}

void close_own_files() {
    LogState& s = st();
    if (s.own_vlog && !s.own_files) {
        lvfile_close(s.vlog);
        s.vlog = nullptr;
    }
    s.own_vlog = false;
    if (!s.own_files) return;
    lvfile_close(s.log);
    lvfile_close(s.vlog);
    lvfile_close(s.alog);
    s.log = s.vlog = s.alog = nullptr;
    s.own_files = false;
}

void serve_server(QxLogServer* sv);

void serve_later(void* opaque) {
    auto* sv = static_cast<QxLogServer*>(opaque);
    sv->scheduled = false;
    serve_server(sv);
}

// One pass of the server's sending side: the next block, or the end of
// default logging when the server has everything.
void serve_server(QxLogServer* sv) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    qxasync_conn* c = sv->conn;
    if (c == nullptr || c->closing) return;
    if (c->state != kConnected) {
        qx_error_log(0, 0, "%s %d : unknown state %d", "log_async_handler", c->sock, c->state);
        return;
    }
    if (qxasync_conn_pending(c) & 2) {
        // Output still queued: look again once the loop has written some.
        if (!sv->scheduled) {
            sv->scheduled = true;
            T_event_do_timeout(sv->env, 20, serve_later, sv);
        }
        return;
    }
    QxLogBlock b;
    if (s.buf.readblock(sv->seq, (sv->flags & 2) != 0, &b) != 0) {
        qx_error_log(0, 0, "log_async_handler: seqnum bug");
        return;
    }
    if (b.lost) qx_error_log(0, 0, "log_async_handler %d: some log records were lost", c->sock);
    if (qx_verbose)
        qx_debug_log(0, 0, "log_async_handler: %d pseqnum %u nseqnum %u len %d\n", c->sock,
                     static_cast<unsigned>(sv->seq), static_cast<unsigned>(b.next), b.len);
    if (b.len > 0) {
        if (qxasync_conn_send(c, b.data, b.len) < 0) return;
        sv->seq = b.next;
        s.buf.sent_up_to(b.next);
        qxasync_set_events(c);
        // The next block, or the empty one that ends default logging.
        if (!sv->scheduled) {
            sv->scheduled = true;
            T_event_do_timeout(sv->env, 0, serve_later, sv);
        }
        return;
    }
    if (s.default_logger) {
        qx_error_log(0, 0, "log_async_handler: stop logging at default logger");
        s.default_logger = false;
        char who[20];
        const auto* a = reinterpret_cast<const uint8_t*>(&c->peer_addr);
        std::snprintf(who, sizeof who, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        logsys_add_connection_packet_e(sv->env, who, 3, 0);
        close_own_files();
    }
    if (sv->flags & 1) qxasync_end_conn(c);
}

int server_input(qxasync_conn* c, void* data, int length) {
    auto* sv = static_cast<QxLogServer*>(c->opaque);
    if (sv == nullptr) return 0;
    if (data == nullptr || length != 4) {
        // Output written (or nothing asked): the next block.
        c->wanted = 4;
        serve_server(sv);
        return 1;
    }
    uint32_t w;
    std::memcpy(&w, data, 4);
    w = ntohl(w);
    LogState& s = st();
    switch (w) {
        case 0:
            qx_error_log(0, 0, "log_async_handler: formats info requested");
            log_new(sv->env);
            break;
        case 1:
            qx_error_log(0, 0, "log_async_handler: turn on active conns req");
            if (!(sv->flags & 4)) {
                sv->flags |= 4;
                ++s.actconn_servers;
            }
            qx_send_initactlog(1);
            break;
        case 2:
            qx_error_log(0, 0, "log_async_handler: turn off active conns req");
            if (sv->flags & 4) {
                sv->flags &= static_cast<uint16_t>(~4);
                if (--s.actconn_servers == 0) qx_send_initactlog(0);
            }
            break;
        case 100:
            if (qx_verbose) qx_debug_log(0, 0, "log_async_handler: Got keepalive");
            break;
        default:
            break;
    }
    c->wanted = 4;
    c->in.count = 0;
    serve_server(sv);
    return 1;
}

void server_free(void* p) { delete static_cast<QxLogServer*>(p); }

void server_end(qxasync_conn* c) {
    auto* sv = static_cast<QxLogServer*>(c->opaque);
    if (sv == nullptr) return;
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (sv->scheduled) T_event_do_untimeout(sv->env, serve_later, sv);
    if (sv->flags & 4) --s.actconn_servers;
    QxLogServer** tab = servers(sv->env);
    for (int i = 0; tab && i < kServerSlots; ++i)
        if (tab[i] == sv) tab[i] = nullptr;
    sv->conn = nullptr;
}

uint32_t own_address() {
    LogState& s = st();
    return s.origin;
}

// A switch size of the "props" object in KiB (0: none), read again when the
// databases changed or when forced.
struct SwitchSize {
    const char* name;
    int generation = -1;
    int kib = 0;
    int get(bool force) {
        if (force || generation != objfile_generation()) {
            generation = objfile_generation();
            QxSet* props = qxobj_db_class("props");
            int v = 0;
            kib = props && qxobj_get_int(props, name, &v) == 1 && v > 0 ? v : 0;
        }
        return kib;
    }
};
SwitchSize g_log_switch{"log_switch_size"};
SwitchSize g_vlog_switch{"vlog_switch_size"};

void vlog_switch_if_full() {
    LogState& s = st();
    int kib = g_vlog_switch.get(false);
    if (s.vlog == nullptr || kib <= 0 || lvfile_size(s.vlog) < static_cast<uint64_t>(kib) * 1024) return;
    // The full file keeps its records under a name of the switch time.
    char name[64];
    time_t t = static_cast<time_t>(qxlog_now());
    struct tm tm {};
    gmtime_r(&t, &tm);
    int n = std::snprintf(name, sizeof name, "qx.vlog.%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A second switch within the same second must not replace the first.
    std::string dir = qxlog_dir() + "/";
    for (int i = 1; i < 1000 && ::access((dir + name).c_str(), F_OK) == 0; ++i)
        std::snprintf(name + n, sizeof name - static_cast<size_t>(n), "_%d", i);
    QxLvFile* old = s.vlog;
    s.vlog = nullptr;
    if (lvfile_switchto(old, name) != 0) {
        // Not switched: it goes on taking records.
        s.vlog = old;
        g_vlog_switch.get(true);
        return;
    }
    int status = 0;
    s.vlog = lvfile_open("qx.vlog", nullptr, 0, &status);
    if (s.vlog == nullptr) qx_error_log(0, 0, "log_add: cannot reopen qx.vlog after the switch");
    if (!s.own_files) s.own_vlog = s.vlog != nullptr;
    if (s.actconn_servers > 0 && !s.daemon) qxlog_send_conn_tbl();
    g_vlog_switch.get(true);
}

}  // namespace

std::recursive_mutex& qxlog_state_mutex() { return st().mutex; }
uint32_t qxlog_origin() { return st().origin; }
int log_switch_size() { return g_log_switch.get(false); }
int vlog_switch_size() { return g_vlog_switch.get(false); }

int local_write_lrec(const QxLogHdr& h, const uint8_t enc[QXLOG_HDR], const void* xdata, int xlen,
                     QxLogModule* requester) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (qxlog_is_vlog(h)) {
        vlog_switch_if_full();
        return s.vlog ? lvfile_writex(s.vlog, enc, xdata, xlen) : 0;
    }
    if (h.type == QXLOG_TYPE_LOG && h.kind == QXLOG_KIND_SYSTEM) {
        if (s.vlog) lvfile_writex(s.vlog, enc, xdata, xlen);
        return s.log ? lvfile_writex(s.log, enc, xdata, xlen) : 0;
    }
    if (h.type == QXLOG_TYPE_LOG && h.kind < QXLOG_KIND_SYSTEM) {
        const QxLogFormats* t = nullptr;
        const bool local = h.origin == 0 || h.origin == s.origin;
        if (local) {
            t = log_formats();
        } else if (log_check_format(s.log ? s.log : s.alog, h, &t, requester) == 1) {
            // Written once the origin's definition has come.
            return qxlog_queue_record(enc, QXLOG_HDR + xlen);
        }
        bool account = t && strncasecmp(t->fmt[h.kind].name.c_str(), "account", 7) == 0;
        if (account) {
            if (s.alog == nullptr) return 0;
            if (!local && s.log && log_check_format(s.alog, h, &t, requester) == 1)
                return qxlog_queue_record(enc, QXLOG_HDR + xlen);
            return lvfile_writex(s.alog, enc, xdata, xlen);
        }
    }
    return s.log ? lvfile_writex(s.log, enc, xdata, xlen) : 0;
}

// --- the kernel channel ---

namespace {

void channel_block(char* buffer, int count, void*) {
    log_local_log(reinterpret_cast<const uint8_t*>(buffer), count);
}

}  // namespace

int qxlog_open_local(int) {
    LogState& s = st();
    // A reader left from an earlier open goes first: each engine start opens
    // anew, and readers left behind would fill the loop's wait array.
    qxlog_close_local();
    if (qx_kernel_open() != 0) {
        qx_error_log(0, -1, "QX open failed, no local logging");
        s.local_fd = -1;
        return -1;
    }
    int r = qx_kernel_lock();
    if (r != 1) {
        if (r == 0) qx_error_log(0, 0, "Another logger is running");
        qx_error_log(0, 0, "Failed to lock qx");
        return -1;
    }
    s.local_fd = qx_kernel_log_fd();
    s.local_env = T_event_default_env();
    if (s.local_fd < 0 || !T_event_do_add_file(s.local_env, s.local_fd, channel_block, nullptr)) {
        qx_error_log(0, 0, "QX open failed, no local logging");
        s.local_fd = -1;
        return -1;
    }
    return 0;
}

void qxlog_close_local() {
    LogState& s = st();
    if (s.local_fd < 0) return;
    T_event_do_remove_file(s.local_env, s.local_fd, channel_block, nullptr);
    s.local_fd = -1;
    s.local_env = nullptr;
}

int log_local_log(const uint8_t* data, int length) {
    if (data == nullptr || length < 0) return -1;
    if ((reinterpret_cast<uintptr_t>(data) & 3) != 0 || (length & 3) != 0) {
        qx_error_log(0, 0, "log_local_log: mal-aligned record (%lx %d)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)), length);
        return -1;
    }
    // The whole block is checked before anything is dispatched.
    int items = 0;
    for (int off = 0; off < length;) {
        uint32_t l;
        if (length - off < 4) {
            qx_error_log(0, 0, "log_local_log: problem with record (%d %d/%d)", 0, off, length);
            return -1;
        }
        std::memcpy(&l, data + off, 4);
        if (l < 4 || (l & 3) != 0 || l > static_cast<uint32_t>(length - off - 4) || l > QXLOG_MAXDATA + 4) {
            qx_error_log(0, 0, "log_local_log: problem with record (%u %d/%d)", static_cast<unsigned>(l), off, length);
            return -1;
        }
        off += 4 + static_cast<int>(l);
        ++items;
    }
    uint32_t now = qxlog_now();
    std::vector<uint8_t> item;
    for (int off = 0; off < length;) {
        uint32_t l;
        std::memcpy(&l, data + off, 4);
        // A private copy: the trap code marks the alert word in place.
        item.assign(data + off + 4, data + off + 4 + l);
        uint32_t trailer;
        std::memcpy(&trailer, item.data() + l - 4, 4);
        log_packet(item.data(), static_cast<int>(l - 4), trailer, now);
        off += 4 + static_cast<int>(l);
    }
    if (items > 1 && qx_verbose) qx_debug_log(0, 0, "log_local_log: %d records handled", items);
    return 0;
}

void log_packet(uint8_t* data, int len, uint32_t trailer, uint32_t now) {
    uint8_t t[4];
    std::memcpy(t, &trailer, 4);
    QxLogHdr h;
    h.type = QXLOG_TYPE_LOG;
    h.len = static_cast<uint16_t>(len);
    h.origin = 0;
    h.time = now;
    h.kind = t[0];
    h.iface = t[1];
    h.flags = t[2];
    h.fid = t[3];
    if (h.kind == QXLOG_KIND_SYSTEM) {
        if (logsys_parse(&h, data, len, 1) == 1) log_add(nullptr, h, data, len, 0);
        return;
    }
    if (h.kind == QXLOG_KIND_DOMAIN) {
        if (len >= 4) qxlog_domain_query(qxlog_word(data, 0));
        return;
    }
    if (h.kind > QXLOG_KIND_SYSTEM) {
        if (qx_verbose) qx_debug_log(0, 0, "log_packet : illegal type %d", h.kind);
        return;
    }
    if (len >= 4 && qxlog_word(data, 0) == QXLOG_TRAP_MARKER) {
        log_trap(&h, data, len);
        return;
    }
    log_add(nullptr, h, data, len, 0);
}

// --- records out ---

int log_add(const QxLogHdr& hdr, const void* data, int len) { return log_add(nullptr, hdr, data, len, 0); }

int log_add(T_env* env, const QxLogHdr& hdr, const void* data, int len, int) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    bool servers_exist = any_server(env);
    if (!servers_exist && s.log == nullptr && s.vlog == nullptr && s.alog == nullptr) return 0;
    if (len < 0 || len > QXLOG_MAXDATA) {
        qx_error_log(0, 0, "log_add: Bad record length %d\n", len);
        return -1;
    }
    std::vector<uint8_t> rec(QXLOG_HDR + ((len + 3) & ~3), 0);
    int x = qxlog_export(hdr, data, len, rec.data() + QXLOG_HDR, QXLOG_MAXDATA);
    if (x < 0) {
        qx_error_log(0, 0, "log_add: log data export failed");
        return -1;
    }
    QxLogHdr eh = hdr;
    eh.len = static_cast<uint16_t>((x + 3) & ~3);
    rec.resize(QXLOG_HDR + eh.len);
    qxlog_hdr_encode(eh, rec.data());
    if (!s.default_logger && servers_exist) {
        if (qx_verbose) qx_debug_log(0, 0, "log_add: sending buf, rlen = %d", static_cast<int>(rec.size()));
        int losses = s.buf.store(rec.data(), static_cast<int>(rec.size()));
        uint32_t now = qxlog_now();
        if (losses > 0 && (any_connected(env) || (s.log != nullptr && !s.default_logger)) &&
            (!s.notice_sent || now - s.last_notice >= kNoticeSeconds)) {
            s.notice_sent = true;
            s.last_notice = now;
            qx_error_log(0, 0, "log_add: sending toomany logs notification");
            logsys_add_connection_packet_e(env, "", 10, 0);
            create_default_log();
        }
        QxLogServer** sv = servers(env);
        for (int i = 0; sv && i < kServerSlots; ++i)
            if (sv[i] && sv[i]->conn && sv[i]->conn->state == kConnected && !(qxasync_conn_pending(sv[i]->conn) & 2))
                serve_server(sv[i]);
    }
    if (s.log || s.vlog || s.alog) return local_write_lrec(hdr, rec.data(), rec.data() + QXLOG_HDR, eh.len, nullptr);
    return 0;
}

int log_send_to_daemon(const QxLogHdr& hdr, const void* data, int len) {
    LogState& s = st();
    if (len < 0 || len > QXLOG_MAXDATA) {
        qx_error_log(0, 0, "log_send_to_daemon : Bad record length %d\n", len);
        return -1;
    }
    std::vector<uint8_t> buf(QXLOG_HDR + QXLOG_MAXDATA + 16, 0);
    int x = qxlog_export(hdr, data, len, buf.data() + QXLOG_HDR, QXLOG_MAXDATA);
    if (x < 0) {
        qx_error_log(0, 0, "log_send_to_daemon: log data export failed");
        return -1;
    }
    QxLogHdr eh = hdr;
    eh.len = static_cast<uint16_t>((x + 3) & ~3);
    qxlog_hdr_encode(eh, buf.data());
    if (s.daemon == nullptr) return -1;
    if (qxasync_conn_send(s.daemon, buf.data(), QXLOG_HDR + eh.len) < 0) return -1;
    qxasync_set_events(s.daemon);
    return 0;
}

int log_send_packet(const void* data, int len, int kind, int action, int vlog) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (kind != QXLOG_KIND_INFO && log_formats_ensure("log_send_packet") != 0) return -1;
    if (kind != QXLOG_KIND_INFO && qxlog_qxid().empty()) return -1;
    if (len < 0 || len > QXLOG_MAXDATA) return -1;
    QxLogHdr h;
    h.type = QXLOG_TYPE_LOG;
    h.len = static_cast<uint16_t>((len + 3) & ~3);
    h.origin = own_address();
    h.time = qxlog_now();
    h.kind = static_cast<uint8_t>(kind);
    h.iface = static_cast<uint8_t>(s.iface | 0xc0);
    h.flags = static_cast<uint8_t>((vlog ? 0x80 : 0) | (action & 0x1f) << 2);
    if (kind == QXLOG_KIND_INFO && len > 36) h.fid = static_cast<const uint8_t*>(data)[36];
    else h.fid = qxlog_fid();
    // Padding to a multiple of 4 is part of the record; records of whole
    // words, as the formatted ones are, go as they stand.
    std::vector<uint8_t> padded;
    if (h.len != len) {
        padded.assign(h.len, 0);
        std::memcpy(padded.data(), data, len);
        data = padded.data();
    }
    if (s.daemon) return log_send_to_daemon(h, data, h.len);
    return log_add(nullptr, h, data, h.len, 0);
}

int logsys_add_connection_packet_e(T_env* env, const char* text, uint32_t code, int vlog) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (s.building_sys) {
        qx_error_log(0, 0, "logsys_add_connection_packet_e: recursive call, return");
        return -1;
    }
    s.building_sys = true;
    size_t tl = text ? strnlen(text, QXLOG_MAXDATA - 8) : 0;
    std::vector<uint8_t> d((4 + tl + 1 + 3) & ~size_t{3}, 0);
    qxlog_put_word(d.data(), 0, code);
    if (tl) std::memcpy(d.data() + 4, text, tl);
    QxLogHdr h;
    h.len = static_cast<uint16_t>(d.size());
    h.origin = own_address();
    h.time = qxlog_now();
    h.kind = QXLOG_KIND_SYSTEM;
    h.iface = static_cast<uint8_t>(s.iface | 0xc0);
    h.flags = static_cast<uint8_t>(vlog ? 0x80 : 0);
    h.fid = qxlog_fid();
    int r = s.daemon ? log_send_to_daemon(h, d.data(), h.len) : log_add(env, h, d.data(), h.len, 0);
    s.building_sys = false;
    return r;
}

int logsys_add_connection_packet(const char* text, uint32_t code) {
    return logsys_add_connection_packet_e(nullptr, text, code, 0);
}

int log_new(T_env* env) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (s.daemon == nullptr && s.origin == 0) {
        if (auto names = qx_getiflist()) {
            std::vector<uint8_t> d(QXLOG_IFLIST_LEN, 0);
            int n = static_cast<int>(std::min<size_t>(names->size(), 64));
            qxlog_put_word(d.data(), 0, static_cast<uint32_t>(n));
            for (int i = 0; i < n; ++i) {
                const std::string& nm = (*names)[i];
                std::memcpy(d.data() + 4 + 20 * i, nm.data(), std::min<size_t>(nm.size(), 15));
                qxlog_put_word(d.data() + 4 + 20 * i, 4, static_cast<uint32_t>(i));
            }
            QxLogHdr h;
            h.type = QXLOG_TYPE_IFNAME;
            h.len = QXLOG_IFLIST_LEN;
            h.origin = own_address();
            h.time = qxlog_now();
            log_add(env, h, d.data(), QXLOG_IFLIST_LEN, 0);
        }
    }
    std::vector<uint8_t> info = qxlog_get_logdom();
    if (info.empty()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxd : no log formats , probably no filter");
        return -1;
    }
    // The domain lines go with the formats.
    std::string dom = qxlog_domain_text();
    if (!dom.empty() && info.size() + dom.size() + 4 <= QXLOG_MAXDATA) {
        uint32_t dl = static_cast<uint32_t>((dom.size() + 1 + 3) & ~size_t{3});
        size_t at = info.size();
        info.resize(at + dl, 0);
        std::memcpy(info.data() + at, dom.data(), dom.size());
        qxlog_put_word(info.data(), 13, dl);
    }
    if (info.size() > QXLOG_MAXDATA) info.resize(QXLOG_MAXDATA);
    return log_send_packet(info.data(), static_cast<int>(info.size()), QXLOG_KIND_INFO, 0, 0);
}

int log_get_lconn_fid(int acct) {
    if (log_formats_ensure("get_lconn_fid") != 0) return 0;
    const QxLogFormats* t = log_formats();
    int n = t ? t->number(acct ? "live_conns_acct" : "live_conns") : -1;
    return n < 0 ? 0 : n;
}

namespace {
int (*g_conn_tbl)(int) = nullptr;
}

void qxlog_set_conn_tbl(int (*fn)(int)) { g_conn_tbl = fn; }

void qxlog_send_conn_tbl() {
    // The kernel's connection table is read by the datagram layer's module.
    if (g_conn_tbl) g_conn_tbl(1);
}

void qx_send_initactlog(int on) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    qxlog_collect_initactlog(on);
    if (s.daemon) return;
    if (qx_verbose) qx_debug_log(0, 0, "qx_do_initactlog %d", on);
    if (on) qxlog_send_conn_tbl();
}

// --- servers ---

int qxlog_server_add(T_env* env, qxasync_conn* conn, uint16_t flags, uint32_t seq) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (conn == nullptr) return -1;
    QxLogServer** tab = servers(env);
    if (tab == nullptr) return -1;
    int slot = -1;
    for (int i = 0; i < kServerSlots; ++i)
        if (tab[i] == nullptr) {
            slot = i;
            break;
        }
    if (slot < 0) return -1;
    auto* sv = new (std::nothrow) QxLogServer;
    if (sv == nullptr) return -1;
    sv->flags = flags & 3;
    sv->conn = conn;
    sv->seq = seq;
    sv->env = env ? env : T_event_default_env();
    tab[slot] = sv;
    qxasync_set_opaque(conn, sv, server_free);
    conn->handler = server_input;
    conn->end_handler = server_end;
    conn->state = kConnected;
    conn->wanted = 4;
    conn->in.count = 0;
    qxasync_set_events(conn);
    serve_server(sv);
    return 0;
}

namespace {

int admitted(qxasync_conn* conn, void* opaque, int status) {
    if (conn == nullptr || status != 0) return -1;
    auto flags = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(opaque));
    return qxlog_server_add(conn->env, conn, flags, 0) == 0 ? 1 : -1;
}

}  // namespace

int qxlog_connect_server(T_env* env, uint32_t addr, uint16_t port, uint16_t flags) {
    // The peer is a log server only once the command protocol has
    // authenticated it; the completion then admits the connection.
    return qxclient_connect(env, addr, port, QXLOG_COMMAND, admitted,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(flags)));
}

// --- settings ---

namespace {
// The daemon connection only carries records out.
int daemon_events(qxasync_conn*, void*, int) { return 1; }
void daemon_end(qxasync_conn* c) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (s.daemon == c) s.daemon = nullptr;
}
}  // namespace

void qxlog_set_daemon(qxasync_conn* conn) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    s.daemon = conn;
    if (conn) {
        conn->handler = daemon_events;
        conn->end_handler = daemon_end;
        conn->wanted = 0;
        conn->mode |= QXASYNC_ONE_CALL;  // nothing to read: one call per event
    }
}
void qxlog_set_origin(uint32_t origin) { st().origin = origin; }
void qxlog_set_iface(uint8_t iface) { st().iface = iface & 0x3f; }
void qxlog_reset_iface() { st().iface = QXLOG_IF_DAEMON; }

void qxlog_set_local_files(QxLvFile* log, QxLvFile* vlog, QxLvFile* alog) {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (s.own_vlog && s.vlog && s.vlog != vlog) lvfile_close(s.vlog);
    s.own_vlog = false;
    s.log = log;
    s.vlog = vlog;
    s.alog = alog;
    s.own_files = false;
}

QxLvFile* qxlog_local_file() { return st().log; }
int qxlog_default_logger() { return st().default_logger ? 1 : 0; }

int create_default_log() {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    if (s.log == nullptr) {
        qx_error_log(0, 0, "create_default_log: will try logging to default (localhost)");
        int status = 0;
        s.log = lvfile_open("qx.log", nullptr, 0, &status);
        s.vlog = lvfile_open("qx.vlog", nullptr, 0, &status);
        s.alog = lvfile_open("qx.alog", nullptr, 0, &status);
        s.own_files = true;
    }
    if (s.log == nullptr) {
        qx_error_log(0, 0, "save_logbuf: no logfile");
    } else {
        uint32_t now = qxlog_now();
        s.buf.each([&](const uint8_t* rec, int len) {
            QxLogHdr h = qxlog_hdr_decode(rec);
            if (qxlog_is_vlog(h) || now - h.time > 180) return;
            if (local_write_lrec(h, rec, rec + QXLOG_HDR, len - QXLOG_HDR, nullptr) < 0)
                qx_error_log(0, 0, "write_lrec: local_write_lrec failed");
        });
    }
    s.default_logger = true;
    return s.log ? 0 : -1;
}

void qxlog_set_clock(uint32_t (*now)()) { st().clock = now; }
uint32_t qxlog_now() {
    LogState& s = st();
    return s.clock ? s.clock() : static_cast<uint32_t>(::time(nullptr));
}

QxLogBuf& qxlog_buffer() { return st().buf; }

void qxlog_reset() {
    LogState& s = st();
    std::lock_guard lock(s.mutex);
    s.buf.clear();
    s.daemon = nullptr;
    close_own_files();
    s.log = s.vlog = s.alog = nullptr;
    s.default_logger = false;
    s.notice_sent = false;
    s.last_notice = 0;
    s.actconn_servers = 0;
    s.origin = 0;
    s.iface = QXLOG_IF_DAEMON;
    qxlog_collect_reset();
}
