// The handle, its connection, the write queue, the reassembly of replies and
// the pending operations.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ldap/ldap_int.h"
#include "ldap/ldap_ssl.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"

namespace qxldap {
namespace {

void say(const char* text) {
    if (qx_verbose) qx_debug_log(0, 0, "%s", text);
}

// ---- Write queue ----

int WriteQueue_AppendNewEntry(ld_sockbuf* sb, int msgid, berval* bytes) {
    auto* e = static_cast<ld_wq_entry*>(std::calloc(1, sizeof(ld_wq_entry)));
    if (!e) {
        qx_error_log(0, 0, "qxldap> WriteQueue_AppendNewEntry: Malloc failed\n");
        return -1;
    }
    e->msgid = msgid;
    e->bytes = bytes;
    if (sb->wq_tail) sb->wq_tail->next = e;
    else sb->wq_head = e;
    sb->wq_tail = e;
    return 0;
}

int WriteQueue_SendFromQueueToConn(ld_sockbuf* sb) {
    if (!sb->wq_head) {
        say("qxldap> WriteQueue_SendFromQueueToConn: Nothing in queue\n");
        return 0;
    }
    if (!sb->conn) return -1;
    const berval* bv = sb->wq_head->bytes;
    if (bv->bv_len > static_cast<ber_len_t>(QXASYNC_BUF_LIMIT)) return -1;
    if (qxasync_conn_send(sb->conn, bv->bv_val, static_cast<int>(bv->bv_len)) < 0) return -1;
    sb->sending = 1;
    qxasync_set_events(sb->conn);
    return 0;
}

// Drops the head (sent) and starts the next; the head's id, or -1.
int WriteQueue_SendNextEntry(ld_sockbuf* sb) {
    ld_wq_entry* e = sb->wq_head;
    if (!e) {
        say("qxldap> WriteQueue_SendNextEntry: Nothing in queue\n");
        return -1;
    }
    sb->wq_head = e->next;
    if (!sb->wq_head) sb->wq_tail = nullptr;
    int id = e->msgid;
    ber_bvfree(e->bytes);
    std::free(e);
    sb->sending = 0;
    // A next element that cannot be handed over is dropped: its operation
    // then ends by its time-out or by the connection's end.
    while (sb->wq_head && !sb->sending) {
        if (WriteQueue_SendFromQueueToConn(sb) == 0) break;
        ld_wq_entry* bad = sb->wq_head;
        sb->wq_head = bad->next;
        if (!sb->wq_head) sb->wq_tail = nullptr;
        ber_bvfree(bad->bytes);
        std::free(bad);
    }
    return id;
}

void free_write_queue(ld_sockbuf* sb) {
    while (ld_wq_entry* e = sb->wq_head) {
        sb->wq_head = e->next;
        ber_bvfree(e->bytes);
        std::free(e);
    }
    sb->wq_tail = nullptr;
    sb->sending = 0;
}

// ---- Pending operations ----

void ldap_pending_timeout(void* opaque);
void ldap_pending_deliver(void* opaque);

void unlink_pending(ld_pending* op) {
    if (!op->ld) return;
    for (ld_pending** pp = &op->ld->pending; *pp; pp = &(*pp)->next) {
        if (*pp == op) {
            *pp = op->next;
            break;
        }
    }
    op->next = nullptr;
    op->ld = nullptr;
}

void stop_timers(ld_pending* op) {
    if (op->state == 2) T_event_untimeout(ldap_pending_deliver, op);
    else if (op->timeout_ms > 0) T_event_untimeout(ldap_pending_timeout, op);
}

// Frees the record, then calls its callback with code.
void finish(ld_pending* op, int code) {
    ld_done_cb cb = op->cb;
    void* data = op->data;
    ldap_pending_free(op);
    if (cb) cb(data, code);
}

void ldap_pending_timeout(void* opaque) {
    auto* op = static_cast<ld_pending*>(opaque);
    // The timer has fired; nothing is left to remove.
    op->timeout_ms = 0;
    finish(op, LD_CONN_FAILED);
}

void ldap_pending_deliver(void* opaque) {
    auto* op = static_cast<ld_pending*>(opaque);
    op->state = 1;
    op->timeout_ms = 0;  // removed when the result arrived
    finish(op, 0);
}

// Fails the operations taken out as a list (each freed before its callback).
void fail_list(ld_pending* list) {
    while (list) {
        ld_pending* op = list;
        list = op->next;
        op->next = nullptr;
        op->ld = nullptr;
        finish(op, LD_CONN_FAILED);
    }
}

// ---- Connection ----

void ldap_conn_lost(qxasync_conn* conn) {
    auto* ld = static_cast<ld_handle*>(conn->opaque);
    if (!ld || ld->sb.conn != conn) return;
    ld->sb.conn = nullptr;
    ld->lost = 1;
    free_write_queue(&ld->sb);
    // Operations still waiting for bytes can never be answered now; one
    // whose result has arrived keeps its scheduled delivery.
    ld_pending* failed = nullptr;
    ld_pending** tail = &failed;
    for (ld_pending** pp = &ld->pending; *pp;) {
        ld_pending* op = *pp;
        if (op->state == 2) {
            pp = &op->next;
            continue;
        }
        *pp = op->next;
        op->next = nullptr;
        *tail = op;
        tail = &op->next;
    }
    ld_lost_cb lost = ld->lost_cb;
    void* lost_data = ld->lost_data;
    fail_list(failed);
    if (lost) lost(lost_data);
}

int ld_io_handler(qxasync_conn* conn, void* data, int length);

int connected_handler(qxasync_conn* conn, void* opaque, int) {
    auto* ld = static_cast<ld_handle*>(opaque);
    if (!ld || !ld->sb.conn) return 0;
    if (!conn) {
        say("qxldap> LDAP_OPEN: could not connect\n");
        // The record goes away with its end; the handle keeps no connection,
        // and the record no handle, which may be freed before that end.
        qxasync_set_opaque(ld->sb.conn, nullptr, nullptr);
        ld->sb.conn = nullptr;
        ld->lost = 1;
        if (ld->open_cb) ld->open_cb(ld->open_data, LD_CONN_FAILED);
        return 0;
    }
    if (conn != ld->sb.conn) {
        qx_error_log(0, 0, "LDAP_OPEN: failed qxasync sanity check\n");
        return 0;
    }
    qxasync_set_opaque(conn, ld, nullptr);
    conn->handler = ld_io_handler;
    conn->wanted = LD_READ_SIZE;
    conn->in.count = 0;
    ld->local = (qxasync_peer_is_local(conn) || qx_is_my_ip(conn->peer_addr)) ? 1 : 0;
    qxasync_set_events(conn);
    if (ld->ssl_ctx) {
        // The open callback waits for the handshake and the peer's check.
        if (ldap_ssl_start(ld, conn) == 0) return 0;
        qx_error_log(0, 0, "Error in SSL connect %d", -1);
        ld->sb.conn = nullptr;
        ld->lost = 1;
        qxasync_set_opaque(conn, nullptr, nullptr);
        qxasync_end_conn(conn);
        if (ld->open_cb) ld->open_cb(ld->open_data, LD_CONN_FAILED);
        return 0;
    }
    ld->ready = 1;
    if (!ld->open_cb) {
        say("qxldap> after_new_connection_cb is NULL");
        return 0;
    }
    ld->open_cb(ld->open_data, 0);
    return 0;
}

int connect_to_host(ld_handle* ld, const char* name, int port, int timeout_ms) {
    uint32_t addrs_one[2] = {0, 0};
    const uint32_t* addrs = addrs_one;
    in_addr a{};
    std::vector<uint32_t> resolved;
    if (inet_pton(AF_INET, name, &a) == 1) {
        addrs_one[0] = a.s_addr;
    } else {
        hostent* h = qx_gethostbyname(name);
        if (!h || h->h_addrtype != AF_INET || !h->h_addr_list) return -1;
        try {
            for (char** p = h->h_addr_list; *p; ++p) {
                uint32_t v;
                std::memcpy(&v, *p, 4);
                resolved.push_back(v);
            }
            resolved.push_back(0);
        } catch (...) {
            return -1;
        }
        if (resolved.size() < 2) return -1;
        addrs = resolved.data();
    }
    for (const uint32_t* p = addrs; *p; ++p) {
        qxasync_conn* c = qxasync_connect(*p, htons(static_cast<uint16_t>(port)), 0, connected_handler, ld, timeout_ms);
        if (!c) continue;
        ld->sb.conn = c;
        ld->lost = 0;
        c->mode = QXASYNC_PARTIAL | QXASYNC_ONE_CALL;
        c->end_handler = ldap_conn_lost;
        return 0;
    }
    say("qxldap> LDAP_OPEN: could not connect");
    if (ld->open_cb) ld->open_cb(ld->open_data, LD_CONN_FAILED);
    return -1;
}

int open_ldap_connection(ld_handle* ld, int timeout_ms) {
    if (!ld->hosts || !*ld->hosts) return connect_to_host(ld, "127.0.0.1", ld->defport, timeout_ms);
    char* copy = strdup(ld->hosts);
    if (!copy) return -1;
    int rc = -1;
    char* save = nullptr;
    for (char* entry = strtok_r(copy, " \t", &save); entry; entry = strtok_r(nullptr, " \t", &save)) {
        int port = ld->defport;
        if (char* colon = std::strchr(entry, ':')) {
            *colon = '\0';
            port = std::atoi(colon + 1);
            if (port <= 0 || port > 65535) continue;
        }
        if (connect_to_host(ld, entry, port, timeout_ms) == 0) {
            rc = 0;
            break;
        }
    }
    std::free(copy);
    return rc;
}

// Reads the header of the message at sb->parsed: 1 when known (sb->need set),
// LD_INCOMPLETE, or -1.
int read_header(ld_sockbuf* sb, size_t* hdr, unsigned long* tag, ber_len_t* len) {
    const auto* p = reinterpret_cast<const unsigned char*>(sb->in.data() + sb->parsed);
    size_t avail = sb->in.size() - sb->parsed;
    if (avail < 1) return LD_INCOMPLETE;
    size_t n = 1;
    unsigned long t = p[0];
    if ((p[0] & 0x1f) == 0x1f) {
        unsigned char b;
        do {
            if (n >= 4) return -1;
            if (n >= avail) return LD_INCOMPLETE;
            b = p[n++];
            t = (t << 8) | b;
        } while (b & 0x80);
    }
    if (n >= avail) return LD_INCOMPLETE;
    unsigned char l0 = p[n++];
    uint64_t l = l0;
    if (l0 & 0x80) {
        size_t k = l0 & 0x7f;
        if (k == 0 || k > 4) return -1;
        if (n + k > avail) return LD_INCOMPLETE;
        l = 0;
        for (size_t i = 0; i < k; ++i) l = (l << 8) | p[n++];
    }
    if ((sb->options & LD_SB_LIMIT_INCOMING) && sb->max_incoming > 0 && l > sb->max_incoming) {
        qx_error_log(0, 0, "qxldap> incoming element of %lu bytes is above the limit of %u",
                     static_cast<unsigned long>(l), sb->max_incoming);
        return -1;
    }
    *hdr = n;
    *tag = t;
    *len = static_cast<ber_len_t>(l);
    sb->need = n + static_cast<size_t>(l);
    return 1;
}

}  // namespace

// ---- Pending operations (public) ----

// ---- Received block ----

bool ld_inbuf::append(const char* p, size_t n) {
    if (n == 0) return true;
    if (len_ + n > cap_) {
        size_t cap = std::max({cap_ * 2, len_ + n, static_cast<size_t>(LD_READ_SIZE)});
        // realloc: a large block is moved by remapping, not by copying.
        char* b = static_cast<char*>(std::realloc(buf_, cap));
        if (!b) return false;
        buf_ = b;
        cap_ = cap;
    }
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
    return true;
}

void ld_inbuf::erase_front(size_t n) {
    if (n >= len_) {
        len_ = 0;
        return;
    }
    std::memmove(buf_, buf_ + n, len_ - n);
    len_ -= n;
}

char* ld_inbuf::take(size_t keep_from) {
    size_t rest = keep_from < len_ ? len_ - keep_from : 0;
    size_t cap = std::max(rest, static_cast<size_t>(LD_READ_SIZE));
    char* fresh = static_cast<char*>(std::malloc(cap));
    if (!fresh) return nullptr;
    if (rest) std::memcpy(fresh, buf_ + keep_from, rest);
    char* old = buf_;
    buf_ = fresh;
    len_ = rest;
    cap_ = cap;
    return old;
}

ld_pending* ldap_pending_add(ld_handle* ld, int msgid, ld_done_cb cb, void* data, int timeout_ms) {
    auto* op = static_cast<ld_pending*>(std::calloc(1, sizeof(ld_pending)));
    if (!op) return nullptr;
    op->msgid = msgid;
    op->cb = cb;
    op->data = data;
    op->ld = ld;
    op->timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
    op->next = ld->pending;
    ld->pending = op;
    if (op->timeout_ms > 0) T_event_timeout(static_cast<uint32_t>(op->timeout_ms), ldap_pending_timeout, op);
    return op;
}

ld_pending* ldap_pending_find(ld_handle* ld, int msgid) {
    for (ld_pending* op = ld ? ld->pending : nullptr; op; op = op->next)
        if (op->msgid == msgid) return op;
    return nullptr;
}

void ldap_pending_sent(ld_pending* op) {
    if (!op) return;
    if (op->state == 0) {
        op->state = 1;
    } else if (op->state == 2) {
        T_event_untimeout(ldap_pending_deliver, op);
        op->state = 1;
        if (op->timeout_ms > 0) T_event_timeout(static_cast<uint32_t>(op->timeout_ms), ldap_pending_timeout, op);
    }
}

void ldap_pending_ready(ld_pending* op) {
    if (!op || op->state != 1) return;
    if (op->timeout_ms > 0) T_event_untimeout(ldap_pending_timeout, op);
    T_event_timeout(0, ldap_pending_deliver, op);
    op->state = 2;
}

void ldap_pending_free(ld_pending* op) {
    if (!op) return;
    unlink_pending(op);
    stop_timers(op);
    std::free(op);
}

void ldap_pending_cancel(ld_pending* op) {
    if (op) finish(op, LD_USER_CANCELLED);
}

void ldap_pending_fail_all(ld_handle* ld) {
    ld_pending* list = ld->pending;
    ld->pending = nullptr;
    fail_list(list);
}

int ldap_pending_state(const ld_pending* op) { return op ? op->state : -1; }

// ---- Transport ----

int ber_flush(ld_sockbuf* sb, BerElement* ber, int, int msgid) {
    if (!ber) return -1;
    // The queue keeps the encoded bytes; the element goes at once.
    berval* bytes = nullptr;
    int flat = ber_flatten(ber, &bytes);
    ber_free(ber, 1);
    if (flat != 0 || !sb || !sb->conn || WriteQueue_AppendNewEntry(sb, msgid, bytes) < 0) {
        ber_bvfree(bytes);
        return -1;
    }
    if (!sb->sending && WriteQueue_SendFromQueueToConn(sb) < 0) {
        // The entry just appended is the head: take it back out.
        ld_wq_entry* e = sb->wq_head;
        sb->wq_head = sb->wq_tail = nullptr;
        ber_bvfree(e->bytes);
        std::free(e);
        return -1;
    }
    return 1;
}

long ldap_next_element(ld_sockbuf* sb, ber_len_t* len, const char** contents) {
    size_t hdr = 0;
    unsigned long tag = 0;
    ber_len_t l = 0;
    int r = read_header(sb, &hdr, &tag, &l);
    if (r != 1) return r;
    if (sb->in.size() - sb->parsed < sb->need) return LD_INCOMPLETE;
    *contents = sb->in.data() + sb->parsed + hdr;
    *len = l;
    sb->parsed += sb->need;
    sb->need = 0;
    return static_cast<long>(tag);
}

long ber_get_next(ld_sockbuf* sb, ber_len_t* len, BerElement* ber) {
    const char* contents = nullptr;
    ber_len_t l = 0;
    long tag = ldap_next_element(sb, &l, &contents);
    if (tag < 0) return tag;
    if (l > 0 && ber_write(ber, contents, l, 0) != static_cast<ber_slen_t>(l)) return -1;
    ber_reset(ber, 1);
    if (len) *len = l;
    return tag;
}

int send_initial_request(ld_handle* ld, int, const char*, BerElement* ber) {
    bool usable = !ld->lost && ld->ready && ld->sb.conn;
    if (!usable || ber_flush(&ld->sb, ber, 1, ld->msgid) < 0) {
        if (!usable) ber_free(ber, 1);
        ldap_set_error(ld, LD_SERVER_DOWN);
        return -1;
    }
    ldap_set_error(ld, 0);
    return ld->msgid;
}

ld_sockbuf* ldap_sockbuf(ld_handle* ld) { return ld ? &ld->sb : nullptr; }

int ldap_feed_input(ld_handle* ld, const char* data, int length) {
    ld_sockbuf* sb = &ld->sb;
    if (length > 0 && !sb->in.append(data, static_cast<size_t>(length))) {
        ldap_set_error(ld, LD_NO_MEMORY);
        return 0;
    }
    std::vector<int> ids;
    int rc = 1;
    while (sb->parsed < sb->in.size()) {
        int id = 0;
        int r = read1msg(ld, sb, &id);
        if (r == LD_INCOMPLETE) break;
        if (r < 0) {
            rc = 0;
            break;
        }
        bool seen = false;
        for (int x : ids) seen = seen || x == id;
        if (!seen) {
            try {
                ids.push_back(id);
            } catch (...) {
                ldap_set_error(ld, LD_NO_MEMORY);
                rc = 0;
                break;
            }
        }
    }
    if (sb->parsed > 0) {
        sb->in.erase_front(sb->parsed);
        sb->parsed = 0;
    }
    for (int id : ids) {
        ld_pending* op = ldap_pending_find(ld, id);
        if (op) ldap_pending_ready(op);
        else ldap_drop_response(ld, id);
    }
    return rc;
}

namespace {

int ld_io_handler(qxasync_conn* conn, void* data, int length) {
    auto* ld = static_cast<ld_handle*>(conn->opaque);
    if (!ld || ld->sb.conn != conn) return 0;
    if (!data) {
        int id = WriteQueue_SendNextEntry(&ld->sb);
        if (id >= 0) ldap_pending_sent(ldap_pending_find(ld, id));
        return 1;
    }
    int r = ldap_feed_input(ld, static_cast<const char*>(data), length);
    conn->in.count = 0;
    // While a long element is under way, reads may take more of it at once.
    ld_sockbuf* sb = &ld->sb;
    size_t have = sb->in.size() - sb->parsed;
    size_t missing = sb->need > have ? sb->need - have : 0;
    conn->wanted = static_cast<int>(std::clamp<size_t>(missing, LD_READ_SIZE, LD_READ_SIZE_LONG));
    return r;
}

}  // namespace

// ---- Handle ----

ld_handle* ldap_init(const char* hosts, int port) {
    auto* ld = new (std::nothrow) ld_handle;
    if (!ld) return nullptr;
    ld->sb.ld = ld;
    if (hosts) {
        ld->hosts = strdup(hosts);
        if (!ld->hosts) {
            delete ld;
            return nullptr;
        }
    }
    ld->defport = port ? port : 389;
    return ld;
}

ld_handle* KELDA_ldap_open(const char* hosts, int port, int connect_timeout_ms, ld_open_cb cb, void* data) {
    ld_handle* ld = ldap_init(hosts, port);
    if (!ld) return nullptr;
    ld->open_cb = cb;
    ld->open_data = data;
    if (open_ldap_connection(ld, connect_timeout_ms) < 0) {
        ld->open_cb = nullptr;
        ldap_handle_free(ld);
        return nullptr;
    }
    return ld;
}

int KELDA_ldap_sslset(ld_handle* ld) { return KELDA_ldap_sslsetex_ex(ld, "", "", "", 1); }

int KELDA_ldap_sslsetex(ld_handle* ld, const char* peer, const char* min_crypt, const char* max_crypt) {
    (void)min_crypt;
    (void)max_crypt;
    return KELDA_ldap_sslsetex_ex(ld, peer, "", "", 1);
}

int KELDA_ldap_sslsetex_ex(ld_handle* ld, const char* peer, const char*, const char*, int) {
    if (!ld) return -1;
    if (peer && *peer && std::strchr(peer, '=')) {
        char* dn = strdup(peer);
        if (!dn) {
            qx_error_log(0, 0, "qxldap> Failed to create SSL connection defaults");
            return -1;
        }
        std::free(ld->peer_dn);
        ld->peer_dn = dn;
    } else if (peer && *peer) {
        unsigned char fp[16] = {};
        int digits = 0;
        for (const char* p = peer; *p && digits < 32; ++p) {
            int v;
            if (*p >= '0' && *p <= '9') v = *p - '0';
            else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
            else continue;
            fp[digits / 2] = static_cast<unsigned char>(fp[digits / 2] | (digits % 2 ? v : v << 4));
            ++digits;
        }
        std::memcpy(ld->fingerprint, fp, sizeof fp);
        ld->fingerprint_pending = 1;
    }
    if (ldap_ssl_make_ctx(ld) < 0) {
        qx_error_log(0, 0, "qxldap> Error in SSL init context %d", -1);
        return -1;
    }
    return 0;
}

void ldap_set_conn_data(ld_handle* ld, ld_lost_cb cb, void* data) {
    if (!ld) return;
    ld->lost_cb = cb;
    ld->lost_data = data;
}

void ldap_set_max_incoming(ld_handle* ld, uint32_t bytes) {
    if (!ld) return;
    ld->sb.max_incoming = bytes;
    if (bytes) ld->sb.options |= LD_SB_LIMIT_INCOMING;
    else ld->sb.options &= ~LD_SB_LIMIT_INCOMING;
}

void ldap_handle_free(ld_handle* ld) {
    if (!ld) return;
    ldap_ssl_release(ld);
    if (qxasync_conn* c = ld->sb.conn) {
        ld->sb.conn = nullptr;
        qxasync_set_opaque(c, nullptr, nullptr);
        qxasync_end_conn(c);
    }
    ld->lost = 1;
    ldap_free_responses(ld);
    ldap_destroy_cache(ld);
    ldap_pending_fail_all(ld);
    std::free(ld->error);
    std::free(ld->matched);
    std::free(ld->hosts);
    std::free(ld->peer_dn);
    free_write_queue(&ld->sb);
    delete ld;
}

int KELDA_ldap_unbind(ld_handle* ld, void*, ld_done_cb cb, void* data) {
    ldap_handle_free(ld);
    if (cb) cb(data, 0);
    return 1;
}

qxasync_conn* ldap_connection(ld_handle* ld) { return ld ? ld->sb.conn : nullptr; }
int ldap_is_local(const ld_handle* ld) { return ld ? ld->local : 0; }

}  // namespace qxldap
