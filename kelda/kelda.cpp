#include "kelda/kelda.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "kelda/kelda_int.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kConnectTimeoutMs = 60000;
constexpr int kCmdAuthPlain = 50;
constexpr int kCmdAuthSsl = 56;
// Input room of a comm: one largest datagram, grown up to kReadRoomMax for a
// comm whose reads fill it, so that a stream of large datagrams is read,
// answered and written several at a time.
constexpr int kReadRoom = KELDA_HDR_LEN + KELDA_MAX_PAYLOAD;
constexpr int kReadRoomMax = 4 * kReadRoom;

void session_destroy_now(kelda_session* s);
void comm_schedule_destroy(kelda_comm* c);
void comm_lost(kelda_comm* c);
int comm_send_packet(kelda_comm* c, uint16_t type, int32_t id, const char* payload, int len);

T_env* loop_of(const kelda_entity* e) { return kelda_loop(e->env); }

// Both sides' event handlers, type first.
void notify(kelda_session* s, int event, void* data) {
    if (s->entity->type->event) s->entity->type->event(s, event, data);
    if (s->entity->user_event) s->entity->user_event(s, event, data);
}

void notify_comm(kelda_comm* c, int event) {
    // A handler may end sessions; the table is walked over a copy of ids.
    std::vector<int32_t> ids;
    for (auto& [id, s] : c->sessions) ids.push_back(id);
    for (int32_t id : ids) {
        auto it = c->sessions.find(id);
        if (it != c->sessions.end() && !(it->second->flags & KELDA_SF_CLOSING)) notify(it->second, event, nullptr);
    }
}

// ---- sessions -------------------------------------------------------------

void session_destroy_timer(void* opaque) { session_destroy_now(static_cast<kelda_session*>(opaque)); }

void version_query(kelda_session* s, kelda_dg* dg, void*) {
    if (!dg) return;
    kelda_dg reply(KELDA_DG_VERSION_REPLY, 128);
    reply.session_id = s->id;
    dg_printf(&reply, "dddss", 4100, 0, 1212, "Kelda SDK 4.1", "IM9 4.1");
    kelda_send(s, &reply);
    kelda_rpc_wait_for_dg(s, KELDA_DG_VERSION, version_query, nullptr);
}

kelda_session* session_make(kelda_comm* c, int32_t id) {
    auto* s = new kelda_session;
    s->id = id;
    s->comm = c;
    s->entity = c->entity;
    std::snprintf(s->text, sizeof s->text, "SESSION ID:%d", id);
    kelda_rpc_wait_for_dg(s, KELDA_DG_VERSION, version_query, nullptr);
    if (c->sessions.count(id)) {
        qx_error_log(0, 0, "ID=%d already in hash of comm=%p", id, static_cast<void*>(c));
        kelda_set_errno(KELDA_E_SESSION_ID);
        s->waits.clear();
        delete s;
        return nullptr;
    }
    c->sessions[id] = s;
    const kelda_entity_type* t = s->entity->type;
    if (t->init_session) {
        if (t->init_session(s) < 0) {
            qx_error_log(0, 0, "Entity type session creator:bad init %s", s->text);
            s->flags |= KELDA_SF_DROPPED;
            session_destroy_now(s);
            return nullptr;
        }
    }
    s->flags |= KELDA_SF_TYPE_INIT;
    if (s->entity->user_creator) {
        if (s->entity->user_creator(s) < 0) {
            qx_error_log(0, 0, "User Specify session creator:bad init %s", s->text);
            s->flags |= KELDA_SF_DROPPED;
            session_destroy_now(s);
            return nullptr;
        }
    }
    s->flags |= KELDA_SF_USER_INIT;
    return s;
}

void comm_drop_session(kelda_comm* c, kelda_session* s) {
    c->sessions.erase(s->id);
    if (s->flags & KELDA_SF_READ_SUSPENDED) kelda_resume_read(s);
}

void session_destroy_now(kelda_session* s) {
    kelda_comm* c = s->comm;
    kelda_entity* e = s->entity;
    if (qx_verbose) qx_debug_log(0, 0, "Destroying session %d (ent=%p)", s->id, static_cast<void*>(e));
    T_event_do_untimeout(loop_of(e), session_destroy_timer, s);
    if (!(s->flags & KELDA_SF_DROPPED) && c && !c->destroyed) kelda_send_on_comm(c, KELDA_DG_ENDED, s->id);
    if ((s->flags & KELDA_SF_TYPE_INIT) && e->type->fini_session) e->type->fini_session(s);
    if ((s->flags & KELDA_SF_USER_INIT) && e->user_deleter) e->user_deleter(s);
    if (c) {
        comm_drop_session(c, s);
        if (c->sessions.empty() && !c->destroyed && c->type != KELDA_COMM_VOID &&
            ((c->flags & KELDA_CF_PASSIVE) || (e->flags & KELDA_EF_COMM_PER_SESSION))) {
            if (qx_verbose) qx_debug_log(0, 0, "All sessions removed from comm %p. Peer may close it.", static_cast<void*>(c));
            kelda_send_on_comm(c, KELDA_DG_COMM_EMPTY, 0);
        }
    }
    for (auto& [fn, op] : s->timers) T_event_do_untimeout(loop_of(e), fn, op);
    s->timers.clear();
    auto waits = std::move(s->waits);
    for (auto& w : waits) w.cb(s, nullptr, w.data);
    delete s;
}

// Ends a session the peer no longer has: destroyed at the next turn, or
// kept on the void comm when it does not need its peer.
void session_peer_gone(kelda_session* s) {
    s->flags |= KELDA_SF_DROPPED;
    if (s->flags & KELDA_SF_NO_PEER_NEEDED) {
        kelda_comm* v = s->entity->void_comm;
        comm_drop_session(s->comm, s);
        s->comm = v;
        s->flags |= KELDA_SF_VOID;
        v->sessions[s->id] = s;
        return;
    }
    kelda_end_session(s);
}

// ---- comms ----------------------------------------------------------------

kelda_comm* comm_new(kelda_entity* e, kelda_entity* peer, int type, bool passive) {
    auto* c = new kelda_comm;
    c->entity = e;
    c->peer = peer;
    c->type = type;
    if (passive) c->flags |= KELDA_CF_PASSIVE;
    e->comms.push_back(c);
    return c;
}

void ping_finish(kelda_comm* c, int result) {
    kelda_ping* p = c->ping;
    if (!p || p->done) return;
    p->done = true;
    p->result = result;
    if (p->cb) p->cb(result, p->data);
}

void ping_timeout(void* opaque) {
    auto* c = static_cast<kelda_comm*>(opaque);
    ping_finish(c, -5);
    comm_schedule_destroy(c);
}

void internal_dg_dequeue(void* opaque);

void comm_free(kelda_comm* c) {
    kelda_entity* e = c->entity;
    T_env* loop = loop_of(e);
    if (!c->sessions.empty() && qx_verbose)
        qx_debug_log(0, 0, "Destroying comm %p with %d active sessions", static_cast<void*>(c),
                     static_cast<int>(c->sessions.size()));
    while (!c->sessions.empty()) {
        kelda_session* s = c->sessions.begin()->second;
        s->flags |= KELDA_SF_DROPPED;
        session_destroy_now(s);
    }
    if (c->ping) {
        ping_finish(c, (c->flags & KELDA_CF_CONNECTED) ? -4 : -1);
        T_event_do_untimeout(loop, ping_timeout, c);
        delete c->ping;
    }
    T_event_do_untimeout(loop, internal_dg_dequeue, c);
    if (c->conn) {
        c->conn->opaque = nullptr;
        c->conn->end_handler = nullptr;
        qxasync_end_conn(c->conn);
        c->conn = nullptr;
    }
    if (c->peer_comm) {
        kelda_comm* p = c->peer_comm;
        p->peer_comm = nullptr;
        c->peer_comm = nullptr;
        comm_lost(p);
    }
    if (c->keyed) {
        auto it = e->keyed.find(c->key);
        if (it != e->keyed.end() && it->second == c) e->keyed.erase(it);
    }
    e->comms.erase(std::remove(e->comms.begin(), e->comms.end(), c), e->comms.end());
    if (c->auth_pending) {
        // The command connection still being authenticated holds the comm
        // as its opaque value and will report to it: the record stays, cut
        // off from its entity, until that report frees it.
        c->destroyed = true;
        c->entity = nullptr;
        return;
    }
    delete c;
}

void comm_destroy_timer(void* opaque) { comm_free(static_cast<kelda_comm*>(opaque)); }

void comm_schedule_destroy(kelda_comm* c) {
    if (c->destroyed) return;
    c->destroyed = true;
    T_event_do_timeout(loop_of(c->entity), 0, comm_destroy_timer, c);
}

// The connection under a comm is gone: its sessions go with it.
void comm_lost(kelda_comm* c) {
    if (c->destroyed) return;
    if (c->ping) ping_finish(c, (c->flags & KELDA_CF_CONNECTED) ? -4 : -1);
    std::vector<kelda_session*> live;
    for (auto& [id, s] : c->sessions) live.push_back(s);
    for (kelda_session* s : live)
        if (s->flags & KELDA_SF_NO_PEER_NEEDED) session_peer_gone(s);
    comm_schedule_destroy(c);
}

bool comm_needed(const kelda_comm* c) {
    for (auto& [id, s] : c->sessions)
        if (!(s->flags & (KELDA_SF_NO_PEER_NEEDED | KELDA_SF_DROPPED))) return true;
    return false;
}

int conn_send(kelda_comm* c, uint16_t type, int32_t id, const char* payload, int len) {
    if (!c->conn || c->conn->closing) return -1;
    if (qxasync_conn_pre_send_check(c->conn, KELDA_HDR_LEN + len) < 0) {
        kelda_set_errno(KELDA_E_MALLOC);
        return -1;
    }
    kelda_dg h;
    h.type = type;
    h.session_id = id;
    h.length = len;
    unsigned char hdr[KELDA_HDR_LEN];
    kelda_dg_put_header(&h, hdr);
    qxasync_conn_send(c->conn, hdr, KELDA_HDR_LEN);
    if (len > 0) qxasync_conn_send(c->conn, payload, len);
    qxasync_set_events(c->conn);
    return 0;
}

int internal_send(kelda_comm* c, uint16_t type, int32_t id, const char* payload, int len) {
    kelda_comm* p = c->peer_comm;
    if (!p || p->destroyed) return -1;
    p->incoming.push_back({type, id, std::string(payload ? payload : "", static_cast<size_t>(len))});
    if (p->suspend_read == 0) T_event_do_timeout(loop_of(p->entity), 0, internal_dg_dequeue, p);
    return 0;
}

// One attempt on the wire: 0 when the bytes went, -1 when they did not.
int comm_try_send(kelda_comm* c, uint16_t type, int32_t id, const char* payload, int len) {
    switch (c->type) {
    case KELDA_COMM_TCP:
    case KELDA_COMM_AUTH:
        return conn_send(c, type, id, payload, len);
    case KELDA_COMM_INTERNAL:
        return internal_send(c, type, id, payload, len);
    case KELDA_COMM_VOID:
        return 0;
    default:
        kelda_set_errno(KELDA_E_COMM_TYPE);
        return -1;
    }
}

bool comm_flush(kelda_comm* c) {
    while (!c->outgoing.empty()) {
        kelda_packet& p = c->outgoing.front();
        if (comm_try_send(c, p.type, p.session_id, p.payload.data(), static_cast<int>(p.payload.size())) < 0)
            return false;
        c->outgoing.pop_front();
    }
    return true;
}

int comm_send_packet(kelda_comm* c, uint16_t type, int32_t id, const char* payload, int len) {
    if (!c || c->destroyed) return -1;
    if ((c->flags & KELDA_CF_CONNECTED) && comm_flush(c) && comm_try_send(c, type, id, payload, len) == 0) return 0;
    if (c->type == KELDA_COMM_VOID) return 0;
    c->outgoing.push_back({type, id, std::string(payload ? payload : "", static_cast<size_t>(len))});
    return 0;
}

void comm_apply_suspend(kelda_comm* c) {
    if (c->conn) {
        if (c->suspend_read > 0) qxasync_conn_suspend_read(c->conn);
        else qxasync_conn_resume_read(c->conn);
        qxasync_set_events(c->conn);
    }
    if (c->type == KELDA_COMM_INTERNAL && c->suspend_read == 0 && !c->incoming.empty())
        T_event_do_timeout(loop_of(c->entity), 0, internal_dg_dequeue, c);
}

void comm_connected(kelda_comm* c) {
    c->flags |= KELDA_CF_CONNECTED;
    if (c->suspend_read > 0) comm_apply_suspend(c);
    comm_flush(c);
    notify_comm(c, KELDA_EV_CONNECTED);
    notify_comm(c, KELDA_EV_READY);
}

void internal_dg_dequeue(void* opaque) {
    auto* c = static_cast<kelda_comm*>(opaque);
    if (c->destroyed || c->suspend_read > 0 || c->incoming.empty()) return;
    kelda_packet p = std::move(c->incoming.front());
    c->incoming.pop_front();
    kelda_dg dg(p.type, p.payload.data(), static_cast<int>(p.payload.size()));
    dg.session_id = p.session_id;
    kelda_demultiplex_datagram(c, &dg);
    if (!c->destroyed && c->suspend_read == 0 && !c->incoming.empty())
        T_event_do_timeout(loop_of(c->entity), 0, internal_dg_dequeue, c);
}

// ---- framing over a connection --------------------------------------------

// The connection hands over whatever has arrived; every whole datagram in
// it is handled in place and the rest waits at the front of the buffer. A
// session that suspends reading stops the walk, and the resumed connection
// hands the held bytes over again.
int frame_handler(qxasync_conn* conn, void* data, int length) {
    auto* c = static_cast<kelda_comm*>(conn->opaque);
    if (!c) return -1;
    if (!data || length == 0) {
        // Output drained: the queue goes next, then the sessions may send.
        if (!c->destroyed && comm_flush(c)) notify_comm(c, KELDA_EV_READY);
        return 1;
    }
    char* buf = conn->in.ptr();
    const int have = conn->in.count;
    const bool filled = have >= conn->wanted;
    int at = 0;
    while (have - at >= KELDA_HDR_LEN && !c->destroyed && c->suspend_read == 0 && !conn->closing) {
        kelda_dg dg;
        int64_t n = kelda_dg_get_header(reinterpret_cast<unsigned char*>(buf + at), &dg);
        if (n < 0 || n > KELDA_MAX_PAYLOAD) {
            qx_error_log(0, 0, "Bad datagram header. killing connection l=%lld", static_cast<long long>(n));
            kelda_set_errno(KELDA_E_BAD_DG);
            return -1;
        }
        if (have - at < KELDA_HDR_LEN + n) break;
        dg.payload = buf + at + KELDA_HDR_LEN;
        dg.length = dg.capacity = static_cast<int>(n);
        at += KELDA_HDR_LEN + static_cast<int>(n);
        kelda_demultiplex_datagram(c, &dg);
    }
    if (c->conn != conn || conn->closing) return 1;
    if (at > 0) std::memmove(buf, buf + at, static_cast<size_t>(have - at));
    conn->in.count = have - at;
    if (filled && conn->wanted < kReadRoomMax) conn->wanted = std::min(2 * conn->wanted, kReadRoomMax);
    return 1;
}

int idle_handler(qxasync_conn* conn, void*, int) {
    auto* c = static_cast<kelda_comm*>(conn->opaque);
    if (qx_verbose && c) {
        if (c->sessions.empty())
            qx_debug_log(0, 0, "Timeout to conn=%d (comm=%p)", conn->sock, static_cast<void*>(c));
        else
            qx_debug_log(0, 0, "resched timeout to conn=%d due to %d active sessions", conn->sock,
                         static_cast<int>(c->sessions.size()));
    }
    return 1;
}

void conn_end(qxasync_conn* conn) {
    auto* c = static_cast<kelda_comm*>(conn->opaque);
    if (!c) return;
    c->conn = nullptr;
    comm_lost(c);
}

void attach_framing(kelda_comm* c, qxasync_conn* conn) {
    // Datagrams are small and answered one by one: waiting to fill a
    // segment would hold every request back by a round trip.
    int on = 1;
    if (conn->sock >= 0) setsockopt(conn->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c->conn = conn;
    // Whatever the connection's last owner kept in its opaque slot (the
    // command client's context on an authenticated one) is freed now: the
    // comm owns the connection from here.
    qxasync_set_opaque(conn, c, nullptr);
    conn->handler = frame_handler;
    conn->end_handler = conn_end;
    conn->timeout_handler = idle_handler;
    conn->mode = QXASYNC_PARTIAL | QXASYNC_KEEP_LENGTH;
    // A connection handed over by its last owner's handler still holds the
    // block that handler is being given (an authentication's result word):
    // with the length now kept, the connection would leave it in place, and
    // it would be read as the start of a datagram.
    conn->in.count = 0;
    // Room for the largest datagram: a header and its whole payload. A comm
    // whose reads keep filling it gets more (frame_handler).
    conn->wanted = kReadRoom;
}

int tcp_connected(qxasync_conn* conn, void* opaque, int) {
    auto* c = static_cast<kelda_comm*>(opaque);
    if (!conn) {
        c->conn = nullptr;
        notify_comm(c, KELDA_EV_FAILED);
        comm_lost(c);
        return -1;
    }
    attach_framing(c, conn);
    comm_connected(c);
    return 1;
}

int auth_connected(qxasync_conn* conn, void* opaque, int status) {
    auto* c = static_cast<kelda_comm*>(opaque);
    c->auth_pending = false;
    if (!c->entity) {
        // Destroyed while the connection was being authenticated: nothing
        // waits for it any more.
        delete c;
        return conn ? -1 : 0;
    }
    if (!conn || status != 0) {
        if (conn) qxasync_end_conn(conn);
        notify_comm(c, KELDA_EV_FAILED);
        comm_lost(c);
        return -1;
    }
    attach_framing(c, conn);
    comm_connected(c);
    qxasync_set_events(conn);
    return 1;
}

bool peer_running_here(const kelda_entity* e, const kelda_entity* peer) {
    return peer->env == e->env && (peer->flags & KELDA_EF_RUNNING) &&
           std::find(e->env->entities.begin(), e->env->entities.end(), peer) != e->env->entities.end();
}

// A comm of the given type to the peer, reused when one is open.
kelda_comm* kelda_auth_connect(kelda_entity* e, kelda_entity* peer, int type, bool reuse) {
    if (type == -1) {
        if (peer_running_here(e, peer)) type = KELDA_COMM_INTERNAL;
        else if (peer->addr && peer->auth_port) type = KELDA_COMM_AUTH;
        else if (peer->addr && peer->port) type = KELDA_COMM_TCP;
        else {
            qx_error_log(0, 0, "Unable to resolve comm type...");
            kelda_set_errno(KELDA_E_COMM_TYPE);
            return nullptr;
        }
    }
    reuse = reuse && !(e->flags & KELDA_EF_COMM_PER_SESSION);
    std::pair<kelda_entity*, int> key{peer, type};
    if (reuse) {
        auto it = e->keyed.find(key);
        if (it != e->keyed.end() && !it->second->destroyed) {
            if (qx_verbose)
                qx_debug_log(0, 0, "found comm for ent=%p, key=%p", static_cast<void*>(e), static_cast<void*>(peer));
            return it->second;
        }
    }
    kelda_comm* c = nullptr;
    switch (type) {
    case KELDA_COMM_INTERNAL: {
        if (!peer_running_here(e, peer)) {
            qx_error_log(0, 0, "Server %p not running. Cannot create comm to it.", static_cast<void*>(peer));
            kelda_set_errno(KELDA_E_NOT_RUNNING);
            return nullptr;
        }
        c = comm_new(e, peer, type, false);
        kelda_comm* p = comm_new(peer, e, type, true);
        c->peer_comm = p;
        p->peer_comm = c;
        c->flags |= KELDA_CF_CONNECTED;
        p->flags |= KELDA_CF_CONNECTED;
        break;
    }
    case KELDA_COMM_TCP: {
        if (!peer->addr || !peer->port) {
            kelda_set_errno(KELDA_E_ARG);
            return nullptr;
        }
        c = comm_new(e, peer, type, false);
        c->conn = qxasync_do_connect(loop_of(e), peer->addr, peer->port, 0, tcp_connected, c, kConnectTimeoutMs);
        if (c->destroyed) return c;
        if (!c->conn) {
            kelda_set_errno(KELDA_E_NOT_CONNECTED);
            comm_free(c);
            return nullptr;
        }
        break;
    }
    case KELDA_COMM_AUTH: {
        int cmd = kelda_get_auth_type(e->auth_type, false) == 1 ? kCmdAuthPlain : kCmdAuthSsl;
        if (e->auth_type != 1 && e->auth_type != 2 && e->auth_type != 3) {
            qx_error_log(0, 0, "kelda_auth_connect: Bad auth type %d!", e->auth_type);
            kelda_set_errno(KELDA_E_ARG);
            return nullptr;
        }
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer->addr, host, sizeof host);
        c = comm_new(e, peer, type, false);
        c->auth_pending = true;
        int rc = qxclient_connect_by_name(loop_of(e), host, ntohs(peer->auth_port), cmd, auth_connected, c);
        // A failure before any connection existed leaves no report to wait for.
        if (rc < 0) c->auth_pending = false;
        if (rc < 0 && !c->destroyed) {
            kelda_set_errno(KELDA_E_NOT_CONNECTED);
            comm_free(c);
            return nullptr;
        }
        break;
    }
    default:
        kelda_set_errno(KELDA_E_COMM_TYPE);
        return nullptr;
    }
    if (reuse) {
        c->key = key;
        c->keyed = true;
        e->keyed[key] = c;
    }
    return c;
}

void accept_watch(int sock, void* opaque) {
    auto* e = static_cast<kelda_entity*>(opaque);
    int fd = qxasync_accept(sock);
    if (fd >= 0 && !kelda_server_attach(e, fd)) ::close(fd);
}

// ---- demultiplexing -------------------------------------------------------

void rpc_demultiplex(kelda_session* s, kelda_dg* dg) {
    if (dg->type == KELDA_DG_RPC_REFUSED) {
        int32_t t = 0;
        dg_scanf(dg, "d", &t);
        qx_error_log(0, 0, "kelda_rpc_demultiplex: %s:Peer does not wait for dgtype %x", s->text, t);
        return;
    }
    auto it = std::find_if(s->waits.begin(), s->waits.end(), [&](const kelda_rpc_wait& w) { return w.type == dg->type; });
    if (it == s->waits.end()) {
        kelda_dg refusal(KELDA_DG_RPC_REFUSED, 4);
        refusal.session_id = s->id;
        dg_printf(&refusal, "d", static_cast<int>(dg->type));
        kelda_send(s, &refusal);
        return;
    }
    kelda_rpc_wait w = *it;
    s->waits.erase(it);
    w.cb(s, dg, w.data);
}

void answer(kelda_comm* c, int type, int32_t id) { kelda_send_on_comm(c, type, id); }

}  // namespace

// ---- public ---------------------------------------------------------------

int kelda_get_auth_type(int auth_type, bool server_side) {
    switch (auth_type) {
    case 0:
        return 1;
    case 1:
    case 2:
        return auth_type;
    case 3:
        return server_side ? 3 : 2;
    default:
        qx_error_log(0, 0, "kelda_get_auth_type: Bad auth_type %d", auth_type);
        return -1;
    }
}

namespace {

bool configure_entity(kelda_entity* e) {
    if (qx_verbose) qx_debug_log(0, 0, "Configuring entity %s", e->name.c_str());
    const char* n = e->name.c_str();
    if (const char* v = kelda_env_get_info(e->env, n, "port", nullptr))
        e->port = htons(static_cast<uint16_t>(std::atoi(v)));
    if (const char* v = kelda_env_get_info(e->env, n, "auth_port", nullptr))
        e->auth_port = htons(static_cast<uint16_t>(std::atoi(v)));
    if (const char* v = kelda_env_get_info(e->env, n, "auth_type", nullptr))
        if (std::strncmp(v, "ssl_kelda", 9) == 0) e->auth_type = 2;
    if (const char* v = kelda_env_get_info(e->env, n, "ip", nullptr)) {
        in_addr a{};
        if (inet_pton(AF_INET, v, &a) != 1) {
            qx_error_log(0, 0, "Unable to resolve %s", v);
            return false;
        }
        e->addr = a.s_addr;
    } else if (const char* h = kelda_env_get_info(e->env, n, "host", nullptr)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(h, nullptr, &hints, &res) != 0 || !res) {
            qx_error_log(0, 0, "Unable to resolve %s", h);
            return false;
        }
        e->addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &e->addr, ip, sizeof ip);
        if (qx_verbose) qx_debug_log(0, 0, "host=%s ip=%s", h, ip);
    }
    return true;
}

bool type_has_attr(const kelda_entity_type* t, int id) {
    for (const int* a = t->attr_ids; a && *a >= 0; ++a)
        if (*a == id) return true;
    return false;
}

}  // namespace

kelda_entity* kelda_init_entity(kelda_env* env, const kelda_entity_type* type, ...) {
    if (!env || !type) {
        kelda_set_errno(KELDA_E_ARG);
        return nullptr;
    }
    auto e = std::make_unique<kelda_entity>();
    e->env = env;
    e->type = type;
    va_list ap;
    va_start(ap, type);
    bool ok = true;
    for (int a = va_arg(ap, int); ok && a != 0; a = va_arg(ap, int)) {
        switch (a) {
        case KELDA_ATTR_SESSION_CREATOR:
            e->user_creator = va_arg(ap, kelda_session_fn);
            break;
        case KELDA_ATTR_SESSION_DELETER:
            e->user_deleter = va_arg(ap, kelda_session_end_fn);
            break;
        case KELDA_ATTR_EVENT_HANDLER:
            e->user_event = va_arg(ap, kelda_event_fn);
            if (!type->has_events) {
                qx_error_log(0, 0, "You cannot use signals_handler in this type of entity");
                kelda_set_errno(KELDA_E_BAD_ATTR);
                ok = false;
            }
            break;
        case KELDA_ATTR_COMM_PER_SESSION:
            e->flags |= KELDA_EF_COMM_PER_SESSION;
            break;
        case KELDA_ATTR_AUTH_TYPE:
            e->auth_type = va_arg(ap, int);
            break;
        case KELDA_ATTR_AUTH_PORT:
            e->auth_port = htons(static_cast<uint16_t>(va_arg(ap, int)));
            break;
        case KELDA_ATTR_ADDRESS:
            e->addr = va_arg(ap, uint32_t);
            break;
        case KELDA_ATTR_PORT:
            e->port = htons(static_cast<uint16_t>(va_arg(ap, int)));
            break;
        case KELDA_ATTR_NAME: {
            const char* n = va_arg(ap, const char*);
            e->name = n ? n : "";
            break;
        }
        default:
            if (!type_has_attr(type, a)) {
                qx_error_log(0, 0, "Unknown attribute value %d\n", a);
                kelda_set_errno(KELDA_E_BAD_ATTR);
                ok = false;
                break;
            }
            e->attrs[a] = va_arg(ap, void*);
        }
    }
    va_end(ap);
    if (ok && !e->name.empty()) ok = configure_entity(e.get());
    if (ok && (type->id == 2 || type->id == 3) && (e->auth_type == 2 || e->auth_type == 3)) {
        qx_error_log(0, 0, "Cannot initiate CVP entity with SSL encryption\n");
        kelda_set_errno(KELDA_E_BAD_ATTR);
        ok = false;
    }
    if (!ok) return nullptr;
    e->void_comm = new kelda_comm;
    e->void_comm->entity = e.get();
    e->void_comm->type = KELDA_COMM_VOID;
    e->void_comm->flags = KELDA_CF_CONNECTED;
    env->entities.push_back(e.get());
    return e.release();
}

void kelda_destroy_entity(kelda_entity* e) {
    if (!e) return;
    e->flags |= KELDA_EF_DESTROYING;
    if (qx_verbose)
        qx_debug_log(0, 0, "Destroying entity %d with %d active comms", e->type->id, static_cast<int>(e->comms.size()));
    kelda_server_stop(e);
    while (!e->comms.empty()) {
        kelda_comm* c = e->comms.back();
        T_event_do_untimeout(loop_of(e), comm_destroy_timer, c);
        comm_free(c);
    }
    while (!e->void_comm->sessions.empty()) {
        kelda_session* s = e->void_comm->sessions.begin()->second;
        s->flags |= KELDA_SF_DROPPED;
        session_destroy_now(s);
    }
    delete e->void_comm;
    auto& list = e->env->entities;
    list.erase(std::remove(list.begin(), list.end(), e), list.end());
    delete e;
}

void* kelda_entity_attr(const kelda_entity* e, int id) {
    auto it = e->attrs.find(id);
    return it == e->attrs.end() ? nullptr : it->second;
}
const kelda_entity_type* kelda_entity_type_of(const kelda_entity* e) { return e->type; }
uint16_t kelda_entity_port(const kelda_entity* e) { return ntohs(e->port); }
int kelda_entity_comm_count(const kelda_entity* e) { return static_cast<int>(e->comms.size()); }

int kelda_server_start(kelda_entity* e, bool listen_tcp) {
    if (listen_tcp && e->listen_sock < 0) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = e->addr;
        a.sin_port = e->port;
        socklen_t len = sizeof a;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s, 64) < 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0 ||
            !T_event_do_set_read(loop_of(e), s, accept_watch, e)) {
            if (s >= 0) ::close(s);
            qx_error_log(0, 0, "kelda_server_start: unable to listen on port %d", ntohs(e->port));
            kelda_set_errno(KELDA_E_SOCKET_CREATE);
            return -1;
        }
        e->port = a.sin_port;
        e->listen_sock = s;
    }
    e->flags |= KELDA_EF_RUNNING;
    return 0;
}

kelda_comm* kelda_server_attach_conn(kelda_entity* e, qxasync_conn* conn, int type) {
    if (!e || !conn || conn->closing || (type != KELDA_COMM_TCP && type != KELDA_COMM_AUTH)) {
        kelda_set_errno(KELDA_E_ARG);
        return nullptr;
    }
    kelda_comm* c = comm_new(e, nullptr, type, true);
    c->flags |= KELDA_CF_CONNECTED;
    attach_framing(c, conn);
    qxasync_set_events(conn);
    return c;
}

kelda_comm* kelda_server_attach(kelda_entity* e, int fd) {
    qxasync_conn* conn = qxasync_env_new_conn(loop_of(e), fd);
    if (!conn) return nullptr;
    return kelda_server_attach_conn(e, conn, KELDA_COMM_TCP);
}

void kelda_server_stop(kelda_entity* e) {
    if (e->listen_sock >= 0) {
        if (qx_verbose) qx_debug_log(0, 0, "Finish listening to ports %d, auth-%d", ntohs(e->port), ntohs(e->auth_port));
        T_event_do_clear_read(loop_of(e), e->listen_sock);
        ::close(e->listen_sock);
        e->listen_sock = -1;
    }
    e->flags &= ~KELDA_EF_RUNNING;
}

kelda_session* kelda_session_new(kelda_entity* e, kelda_entity* peer, int comm_type) {
    if (!e || !peer) {
        kelda_set_errno(KELDA_E_ARG);
        return nullptr;
    }
    kelda_comm* c = kelda_auth_connect(e, peer, comm_type, true);
    if (!c) return nullptr;
    int32_t id = e->env->next_id++;
    if (e->env->next_id == -1 || e->env->next_id == 0) e->env->next_id = 1;
    kelda_session* s = session_make(c, id);
    if (!s) return nullptr;
    if (kelda_send_on_comm(c, KELDA_DG_CREATE, id) < 0) {
        qx_error_log(0, 0, "Unable to send DGTYPE_CREATE_SESSION...");
        s->flags |= KELDA_SF_DROPPED;
        session_destroy_now(s);
        return nullptr;
    }
    return s;
}

void kelda_end_session(kelda_session* s) {
    if (!s) return;
    if (s->flags & KELDA_SF_CLOSING) {
        if (qx_verbose) qx_debug_log(0, 0, "kelda_end_connn: session %d already closed", s->id);
        return;
    }
    if (qx_verbose) qx_debug_log(0, 0, "kelda_end_session: scheduling the end of session %d", s->id);
    s->flags |= KELDA_SF_CLOSING;
    T_event_do_timeout(loop_of(s->entity), 0, session_destroy_timer, s);
}

int kelda_send(kelda_session* s, kelda_dg* dg) {
    if (!s || !dg) {
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    if (s->flags & KELDA_SF_CLOSING) {
        if (qx_verbose) qx_debug_log(0, 0, "%s is closed, no sending...", s->text);
        kelda_set_errno(KELDA_E_CLOSED);
        return -1;
    }
    dg->session_id = s->id;
    return comm_send_packet(s->comm, dg->type, s->id, dg->payload, dg->length);
}

int kelda_send_on_comm(kelda_comm* c, int type, int32_t id) {
    return comm_send_packet(c, static_cast<uint16_t>(type), id, nullptr, 0);
}

int kelda_session_send_type(kelda_session* s, int type) {
    kelda_dg dg(static_cast<uint16_t>(type), 0);
    return kelda_send(s, &dg);
}

void kelda_ping_start(kelda_entity* e, kelda_entity* peer, kelda_ping_fn cb, void* data, int timeout_ms) {
    kelda_comm* c = e && peer ? kelda_auth_connect(e, peer, -1, false) : nullptr;
    if (!c) {
        qx_error_log(0, 0, "PING:Unable to create comm");
        if (cb) cb(-2, data);
        return;
    }
    c->ping = new kelda_ping{cb, data};
    if (c->destroyed) return;  // the connect failed at once; the comm reports it
    kelda_dg dg(KELDA_DG_PING, 64);
    dg_printf(&dg, "ddccds", e->type->id, 1, 1, 1, 1, "version-1.0");
    if (comm_send_packet(c, dg.type, 0, dg.payload, dg.length) < 0) {
        qx_error_log(0, 0, "PING:Unable to send datagram");
        ping_finish(c, -3);
        comm_schedule_destroy(c);
        return;
    }
    T_event_do_timeout(loop_of(e), static_cast<uint32_t>(std::max(timeout_ms, 0)), ping_timeout, c);
}

int kelda_rpc_wait_for_dg(kelda_session* s, int type, kelda_rpc_fn cb, void* data) {
    if (!s || !cb) {
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    if (type < KELDA_DG_RPC_FIRST || type > KELDA_DG_RPC_LAST) {
        qx_error_log(0, 0, "kelda_rpc_wait_for_dg: got non-rpc dgtype (0x%x)!", type);
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    s->waits.push_back({type, cb, data});
    return 0;
}

void kelda_suspend_read(kelda_session* s) {
    if (!s || (s->flags & KELDA_SF_READ_SUSPENDED)) return;
    s->flags |= KELDA_SF_READ_SUSPENDED;
    if (++s->comm->suspend_read == 1) comm_apply_suspend(s->comm);
}

void kelda_resume_read(kelda_session* s) {
    if (!s) return;
    if (!(s->flags & KELDA_SF_READ_SUSPENDED)) {
        if (qx_verbose) qx_debug_log(0, 0, "%s already resumed read", s->text);
        return;
    }
    s->flags &= ~KELDA_SF_READ_SUSPENDED;
    kelda_comm* c = s->comm;
    if (--c->suspend_read < 0) {
        qx_error_log(0, 0, "BAD VALUE of suspend_read_ref %d in comm %p", c->suspend_read, static_cast<void*>(c));
        c->suspend_read = 0;
    }
    if (c->suspend_read == 0) comm_apply_suspend(c);
}

int kelda_sched_event(kelda_session* s, uint32_t delay_ms, void (*fn)(void*), void* opaque) {
    if (!s || !fn) return -1;
    auto key = std::make_pair(fn, opaque);
    if (std::find(s->timers.begin(), s->timers.end(), key) == s->timers.end()) s->timers.push_back(key);
    return T_event_do_timeout(loop_of(s->entity), delay_ms, fn, opaque) ? 0 : -1;
}

void kelda_unsched_event(kelda_session* s, void (*fn)(void*), void* opaque) {
    if (!s) return;
    T_event_do_untimeout(loop_of(s->entity), fn, opaque);
    auto key = std::make_pair(fn, opaque);
    s->timers.erase(std::remove(s->timers.begin(), s->timers.end(), key), s->timers.end());
}

kelda_env* kelda_session_env(const kelda_session* s) { return s ? s->entity->env : nullptr; }
T_env* kelda_loop(const kelda_env* env) { return env && env->loop ? env->loop : T_event_default_env(); }
void kelda_env_set_loop(kelda_env* env, T_env* loop) { env->loop = loop; }

void kelda_entity_foreach_session(kelda_entity* e, void (*fn)(kelda_session*, void*), void* data) {
    std::vector<kelda_session*> all;
    for (kelda_comm* c : e->comms)
        for (auto& [id, s] : c->sessions) all.push_back(s);
    for (auto& [id, s] : e->void_comm->sessions) all.push_back(s);
    for (kelda_session* s : all) fn(s, data);
}

const char* kelda_session_str(const kelda_session* s) { return s ? s->text : "SESSION is NULL"; }
void kelda_notify_user(kelda_session* s, int event, void* data) {
    if (s && s->entity->user_event) s->entity->user_event(s, event, data);
}
int32_t kelda_session_id(const kelda_session* s) { return s->id; }
int kelda_session_flags(const kelda_session* s) { return s->flags; }
void kelda_session_set_flags(kelda_session* s, int flags) { s->flags |= flags; }
void* kelda_session_data(const kelda_session* s) { return s->data; }
void kelda_session_set_data(kelda_session* s, void* data) { s->data = data; }
kelda_entity* kelda_session_entity(const kelda_session* s) { return s->entity; }
kelda_comm* kelda_session_comm(const kelda_session* s) { return s->comm; }
int kelda_comm_type(const kelda_comm* c) { return c->type; }
int kelda_comm_suspend_count(const kelda_comm* c) { return c->suspend_read; }

void kelda_demultiplex_datagram(kelda_comm* c, kelda_dg* dg) {
    if (!c || !dg || c->destroyed) return;
    switch (dg->type) {
    case KELDA_DG_COMM_EMPTY:
        if (!comm_needed(c)) comm_lost(c);
        return;
    case KELDA_DG_PING: {
        kelda_dg reply(KELDA_DG_PING_REPLY, 64);
        dg_printf(&reply, "ddccds", c->entity->type->id, 1, 1, 1, 1, "version-1.0");
        comm_send_packet(c, reply.type, 0, reply.payload, reply.length);
        return;
    }
    case KELDA_DG_PING_REPLY: {
        // Only the comm that asked may end on a reply; any other peer could
        // otherwise close a shared comm with an unasked one.
        if (!c->ping) {
            qx_error_log(0, 0, "ping reply on comm %p that sent no ping, ignored", static_cast<void*>(c));
            return;
        }
        int32_t peer_type = -1;
        if (dg_scanf(dg, "d", &peer_type) != 1) peer_type = -1;
        T_event_do_untimeout(loop_of(c->entity), ping_timeout, c);
        ping_finish(c, peer_type);
        comm_schedule_destroy(c);
        return;
    }
    default:
        break;
    }
    auto it = c->sessions.find(dg->session_id);
    kelda_session* s = it == c->sessions.end() ? nullptr : it->second;
    if (dg->type == KELDA_DG_CREATE) {
        if (qx_verbose) qx_debug_log(0, 0, "got DGTYPE_CREATE_SESSION.");
        if (s) {
            qx_error_log(0, 0, "session exists before created ?!");
            return;
        }
        if (!(c->entity->flags & KELDA_EF_RUNNING)) {
            qx_error_log(0, 0, "Cannot create new sessions for stoped server");
            answer(c, KELDA_DG_NO_SESSION, dg->session_id);
            return;
        }
        s = session_make(c, dg->session_id);
        if (!s) {
            qx_error_log(0, 0, "Unable to create new session comm=%p.", static_cast<void*>(c));
            answer(c, KELDA_DG_NO_SESSION, dg->session_id);
            return;
        }
        answer(c, KELDA_DG_CREATED, s->id);
        return;
    }
    if (!s) {
        if (dg->type != KELDA_DG_NO_SESSION) answer(c, KELDA_DG_NO_SESSION, dg->session_id);
        return;
    }
    switch (dg->type) {
    case KELDA_DG_DROP:
        if (qx_verbose) qx_debug_log(0, 0, "got DGTYPE_DROP_SESSION for %s", s->text);
        s->flags |= KELDA_SF_DROPPED;
        kelda_end_session(s);
        return;
    case KELDA_DG_CREATED:
        return;
    case KELDA_DG_CREATED_OLD:
        qx_error_log(0, 0, "This should not occur in version 1-1");
        return;
    case KELDA_DG_ENDED:
    case KELDA_DG_NO_SESSION:
        session_peer_gone(s);
        return;
    default:
        break;
    }
    if (dg->major != 1 || dg->minor != 1) {
        qx_error_log(0, 0, "bad version in datagram...");
        answer(c, KELDA_DG_NO_SESSION, s->id);
        return;
    }
    if (dg->type < KELDA_DG_RPC_REFUSED) {
        qx_error_log(0, 0, "Unsupported in current version generic dgtype=%x", dg->type);
        return;
    }
    if (s->flags & KELDA_SF_CLOSING) {
        if (qx_verbose) qx_debug_log(0, 0, "%s is closed, no demultiplex...", s->text);
        return;
    }
    if (dg->type <= KELDA_DG_RPC_LAST) {
        rpc_demultiplex(s, dg);
        return;
    }
    const kelda_entity_type* t = s->entity->type;
    if (((dg->type >> 8) & 254) != (t->id & ~1) || !t->demux) {
        qx_error_log(0, 0, "Recieved datagram (%x) does not fit ENTITY", dg->type);
        kelda_end_session(s);
        return;
    }
    int rc = t->demux(s, dg);
    if (rc == 0) return;
    if (rc == 1 || rc == -1 || rc == -2) qx_error_log(0, 0, "entity demultiplexer rc=%d, ending session", rc);
    else qx_error_log(0, 0, "bad return value from entity demultiplexer:%d", rc);
    kelda_end_session(s);
}
