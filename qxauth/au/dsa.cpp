/*
 * Runs the agent's side of the Defender connection, from the handshake to the dispatch of session
 * records. One process-wide module owns the socket, the sessions, the questions awaiting answers
 * and the partly received or unsent bytes. A connect, blocking or driven by the event loop, sends
 * a hello, checks the server's response, answers its challenge and waits for the acceptance before
 * the socket is adopted. After that, dsa_start adds a session, dsa_dispatch hands incoming records
 * to its callbacks, and dsa_reply sends back the answer. Callbacks may end sessions, so pointers
 * into the lists must not be trusted across them.
 */
#include "qxauth/au/dsa.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxenc/qxdes.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "qxd/qxconnect.h"

// DES.

void des_key_schedule(const uint8_t key[8], uint32_t round_keys[32]) {
    qxdes_ctx ctx;
    qxdes_key_schedule(key, &ctx);
    std::memcpy(round_keys, &ctx, sizeof ctx);
    std::memset(&ctx, 0, sizeof ctx);
}

void des_crypt_block(uint8_t out[8], const uint8_t in[8], int direction, const uint32_t round_keys[32]) {
    // The callers' 32-word arrays stand in for the library's context, so the two sizes must agree;
    // des_key_schedule copies a whole context into such an array.
    static_assert(sizeof(qxdes_ctx) == 32 * sizeof(uint32_t));
    if (direction == 0) {
        qxdes_ecb_encrypt(in, round_keys, out);
        return;
    }
    // One block of CBC under a zero chaining value is the plain block.
    static const uint8_t zero[8] = {};
    // The CBC call decrypts in place, so it works on a copy: the input stays unchanged and out may
    // be the same buffer as in.
    uint8_t block[8];
    std::memcpy(block, in, 8);
    qxdes_cbc_decrypt(block, 8, round_keys, zero, QXDES_IV8);
    std::memcpy(out, block, 8);
}

void des_encrypt_block(uint8_t out[8], const uint8_t in[8], const uint32_t round_keys[32]) {
    des_crypt_block(out, in, 0, round_keys);
}

// Serves both directions of the handshake: it checks the server's response to our challenge and
// makes ours to the server's. For v = 0x11223344 the block to encrypt is 44 33 22 11 00 00 00 00.
uint32_t dsa_challenge_response(uint32_t v, const uint32_t round_keys[32]) {
    uint8_t block[8] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 0, 0, 0, 0};
    des_encrypt_block(block, block, round_keys);
    return uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 | uint32_t(block[3]) << 24;
}

namespace {

using Record = std::array<uint8_t, kDsaRecord>;

// Assembled byte by byte, so neither host byte order nor alignment matters: bytes 02 01 give
// 0x0102.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    // The low half goes first and put16 drops the higher bits: 0x00010002 is stored as 02 00 01
    // 00.
    put16(p, v);
    put16(p + 2, v >> 16);
}
// Writes no terminator and does not clear the rest, so the target must be zeroed beforehand. A
// null text writes nothing.
void put_text(uint8_t* p, const char* text, size_t max) {
    const size_t n = text ? strnlen(text, max) : 0;
    if (n) std::memcpy(p, text, n);
}

// One user's session. The server id and number stay -1 until dispatch sees a first record for it;
// addr and port keep the server it was started on, which dsa_end compares with the current one.
struct Session {
    int id = 0;
    int32_t server_id = -1;
    int32_t server_number = -1;
    uint32_t addr = 0;
    uint16_t port = 0;
    dsa_callbacks cb;
    char user[11] = {};
    void* user_data = nullptr;
};

// A whole question record, held because dsa_reply turns that same record into the answer.
struct Kept {
    int agent_id;
    Record rec;
};

struct Connect;

struct Module {
    int sock = -1;
    dsa_config config;
    uint32_t addr = 0;
    uint16_t port = 0;
    uint8_t server_data[68] = {};
    std::list<Session> sessions;  // newest first
    std::list<Kept> kept;         // type-81 records waiting for their answers
    Record rx{};
    size_t rx_have = 0;
    std::vector<uint8_t> tx;  // bytes the socket did not take yet
    Connect* connecting = nullptr;
};

Module* g_module = nullptr;
int g_error = 0;
// Kept outside Module, so dsa_shutdown does not restart the numbering.
int g_next_id = 1;

Module* module() {
    if (!g_module) g_module = new Module;
    return g_module;
}

// A fresh agent-made record: ids and server number -1, the mark byte.
Record new_record(uint16_t command, int agent_id) {
    Record r{};
    put16(r.data() + DSA_OFF_SERVER_ID, 0xffff);
    put16(r.data() + DSA_OFF_AGENT_ID, static_cast<uint32_t>(agent_id));
    put32(r.data() + DSA_OFF_SERVER_NUMBER, 0xffffffffu);
    put16(r.data() + DSA_OFF_COMMAND, command);
    r[DSA_OFF_MARK] = 2;
    return r;
}

// Handshake.

int fresh_challenge(uint32_t* c) { return qxrand_bytes(reinterpret_cast<uint8_t*>(c), sizeof *c); }

Record hello_record(uint32_t challenge, const dsa_config& cfg) {
    Record r = new_record(DSA_CMD_HELLO, -1);
    uint8_t* hs = r.data() + DSA_OFF_TEXT2;
    put16(hs + DSA_HS_STATE, DSA_HS_HELLO);
    put16(hs + DSA_HS_TWO, 2);
    put32(hs + DSA_HS_CHALLENGE, challenge);
    put32(hs + DSA_HS_RESPONSE, 0);
    // Bounded by the 16-byte config field, not just the 18 bytes of the record, so an unterminated
    // agent id is not read past its end.
    put_text(hs + DSA_HS_AGENT_ID, cfg.agent_id, std::min<size_t>(sizeof cfg.agent_id, DSA_HS_AGENT_ID_MAX));
    return r;
}

// Checks the server's challenge record and turns it into the response.
bool answer_challenge(Record* r, uint32_t challenge, const dsa_config& cfg) {
    // Handshake offsets count from text area 2, which starts at byte 156; the challenge at offset
    // 4 is therefore record byte 160.
    uint8_t* hs = r->data() + DSA_OFF_TEXT2;
    if (get16(r->data() + DSA_OFF_TYPE) != DSA_TYPE_CHALLENGE || get16(hs + DSA_HS_STATE) != DSA_HS_CHALLENGED) {
        qx_topic_debug("defender", 0, 0, "dsa: handshake: type %u state %u where a challenge was due",
                       get16(r->data() + DSA_OFF_TYPE), get16(hs + DSA_HS_STATE));
        return false;
    }
    // The server has to prove it holds the key first; on a mismatch its own challenge is never
    // answered.
    if (get32(hs + DSA_HS_RESPONSE) != dsa_challenge_response(challenge, cfg.round_keys)) {
        qx_topic_debug("defender", 0, 0, "dsa: handshake: the server's response is wrong");
        return false;
    }
    // From here the server's record is rewritten in place as the reply, so fields not set below go
    // back as they came.
    put16(r->data() + DSA_OFF_COMMAND, DSA_CMD_RESPONSE);
    uint8_t* info = r->data() + DSA_OFF_TEXT1;
    std::memset(info, 0, DSA_TEXT1_SIZE);
    put16(info, cfg.session_limit);
    info[2] = (cfg.flags & DSA_FLAG_END_MESSAGE) ? 1 : 0;
    info[4] = (cfg.flags & DSA_FLAG_0) ? 1 : 0;
    std::memcpy(info + 24, "DPI agent library", sizeof "DPI agent library");
    std::memcpy(info + 58, "v1.00", sizeof "v1.00");
    put16(hs + DSA_HS_STATE, DSA_HS_RESPONDED);
    // The server's challenge is still in the record at this point; its encrypted form replaces the
    // response that was just checked.
    put32(hs + DSA_HS_RESPONSE, dsa_challenge_response(get32(hs + DSA_HS_CHALLENGE), cfg.round_keys));
    return true;
}

bool accepted(const Record& r, Module* m) {
    const uint8_t* hs = r.data() + DSA_OFF_TEXT2;
    if (get16(r.data() + DSA_OFF_TYPE) != DSA_TYPE_ACCEPTED || get16(hs + DSA_HS_STATE) != DSA_HS_ACCEPTED) {
        qx_topic_debug("defender", 0, 0, "dsa: handshake: type %u state %u where the acceptance was due",
                       get16(r.data() + DSA_OFF_TYPE), get16(hs + DSA_HS_STATE));
        return false;
    }
    std::memcpy(m->server_data, r.data() + DSA_OFF_TEXT1, sizeof m->server_data);
    return true;
}

// Event handlers are removed before the close, because the system may give the same descriptor
// number to the next socket. A negative descriptor is ignored.
void close_socket(int sock) {
    if (sock < 0) return;
    T_event_clear_read(sock);
    T_event_clear_write(sock);
    close(sock);
}

void set_nonblocking(int sock) { fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK); }

// The module takes the socket of a finished handshake.
void adopt(Module* m, int sock) {
    // No read handler is registered here: whoever uses the connection must call dsa_dispatch when
    // the socket is readable.
    m->sock = sock;
    m->rx_have = 0;
    m->tx.clear();
}

// Forgets the connection and every session: their error callbacks get the
// read error.
void connection_lost(Module* m) {
    qx_topic_debug("defender", 0, 0, "dsa: the connection to the server ended");
    close_socket(m->sock);
    m->sock = -1;
    m->rx_have = 0;
    m->tx.clear();
    m->kept.clear();
    std::list<Session> gone;
    // The list is emptied before any callback runs, so a callback that starts or drops sessions
    // cannot disturb the loop. The socket is already -1 too, so dsa_start fails until a new
    // connect.
    gone.swap(m->sessions);
    for (const Session& s : gone)
        if (s.cb.error) s.cb.error(s.id, DSA_ERR_READ, s.user_data);
}

// Sends what the queue holds: 1 all of it, 0 when the socket would block
// (the rest stays queued), -1 when the connection failed (DSA_ERR_WRITE).
int send_queued(int sock, std::vector<uint8_t>* tx) {
    while (!tx->empty()) {
        const ssize_t n = send(sock, tx->data(), tx->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // An interrupted send is treated like a full socket: the rest waits for the next writable
        // event.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        if (n <= 0) return g_error = DSA_ERR_WRITE, -1;
        // Only the bytes taken leave the queue: if 100 of a 372-byte record went out, 272 stay at
        // the front.
        tx->erase(tx->begin(), tx->begin() + n);
    }
    return 1;
}

// Sending records on the established connection.

void on_writable(int, void*);

// May end in connection_lost, which runs error callbacks and frees the sessions, so callers must
// not use a Session pointer afterwards.
void flush(Module* m) {
    const int rc = send_queued(m->sock, &m->tx);
    if (rc == 0) {
        T_event_set_write(m->sock, on_writable, m);
        return;
    }
    if (rc < 0) {
        connection_lost(m);
        return;
    }
    T_event_clear_write(m->sock);
}

void on_writable(int, void* opaque) {
    Module* m = static_cast<Module*>(opaque);
    if (m == g_module && m->sock >= 0) flush(m);
}

// Queues the whole record; what the socket does not take now goes when it
// is writable. 0, or -1 (DSA_ERR_WRITE) when the connection failed.
int write_record(Module* m, const Record& r) {
    // A queue that already holds bytes has a write handler waiting, so the record is only
    // appended, which also keeps records in order.
    const bool idle = m->tx.empty();
    m->tx.insert(m->tx.end(), r.begin(), r.end());
    if (idle) flush(m);
    // flush returns nothing; a failed connection shows only in the socket having become -1.
    return m->sock < 0 ? -1 : 0;
}

Session* find_id(Module* m, int id) {
    for (Session& s : m->sessions)
        if (s.id == id) return &s;
    return nullptr;
}
// Sessions are listed newest first, so the newest one wins if a number occurs twice.
Session* find_number(Module* m, int32_t number) {
    for (Session& s : m->sessions)
        if (s.server_number == number) return &s;
    return nullptr;
}

// Kept questions go with the session, so answer pointers handed out for it are no longer valid.
void forget(Module* m, int id) {
    m->sessions.remove_if([id](const Session& s) { return s.id == id; });
    m->kept.remove_if([id](const Kept& k) { return k.agent_id == id; });
}

// The next free agent id after the counter (1 to 32767, then 1 again);
// 0 when every id is in use.
int next_id(Module* m) {
    // As many tries as there are ids, so each is offered once. The upper limit keeps ids positive
    // in the signed 16-bit field that dispatch reads.
    for (int tries = 0; tries < 32767; ++tries) {
        const int id = g_next_id;
        g_next_id = g_next_id >= 32767 ? 1 : g_next_id + 1;
        if (!find_id(m, id)) return id;
    }
    return 0;
}

// Text area 1 of a record, always terminated inside the area.
const char* text1(Record* r) {
    (*r)[DSA_OFF_TEXT1 + DSA_TEXT1_SIZE - 1] = 0;
    return reinterpret_cast<const char*>(r->data() + DSA_OFF_TEXT1);
}

// Dispatches one whole record.
int dispatch(Module* m, Record* r, void** user_data) {
    // Sign-extended, so 0xffff on the wire becomes -1, meaning no agent session.
    const int agent_id = static_cast<int16_t>(get16(r->data() + DSA_OFF_AGENT_ID));
    const int32_t number = static_cast<int32_t>(get32(r->data() + DSA_OFF_SERVER_NUMBER));
    const uint16_t type = get16(r->data() + DSA_OFF_TYPE);
    const int arg1 = static_cast<int16_t>(get16(r->data() + DSA_OFF_ARG1));
    const int arg2 = static_cast<int16_t>(get16(r->data() + DSA_OFF_ARG2));
    char text2[DSA_TEXT2_SIZE + 1];
    // Copied with an extra byte because the area may be filled to its last byte without a
    // terminator.
    std::memcpy(text2, r->data() + DSA_OFF_TEXT2, DSA_TEXT2_SIZE);
    text2[DSA_TEXT2_SIZE] = 0;

    Session* s = agent_id > 0 ? find_id(m, agent_id) : nullptr;
    if (!s) {
        // These two notices are matched by server number instead of agent id; the result callback
        // then gets id -1 and the record type as its code. Other records without a known session
        // are dropped with 0.
        if (type != DSA_TYPE_NOTICE_87 && type != DSA_TYPE_NOTICE_88) return 0;
        Session* by_number = find_number(m, number);
        if (!by_number) return 0;
        *user_data = by_number->user_data;
        return by_number->cb.result(-1, type, number, nullptr, by_number->user_data);
    }
    // Learned from every record of the session; dsa_end needs both to name the session to the
    // server.
    s->server_id = static_cast<int16_t>(get16(r->data() + DSA_OFF_SERVER_ID));
    s->server_number = number;
    *user_data = s->user_data;
    // Callbacks and user data are copied because a callback may end the session, which frees what
    // s points to.
    const dsa_callbacks cb = s->cb;
    void* ud = s->user_data;
    const char* t1 = text1(r);
    switch (type) {
    case DSA_TYPE_GRANTED: return cb.result(agent_id, 0, number, text2, ud);
    case DSA_TYPE_END_CODE:
    case DSA_TYPE_END: {
        const int rc = cb.text(agent_id, t1, static_cast<int>(std::strlen(t1)), ud);
        // The text callback may have ended the session.
        if (rc <= 0 || !find_id(m, agent_id)) return rc;
        // An end record with argument 7 counts as granted: code 0 and the server number. With
        // argument 3, say, the result gets code 3 and number -1.
        if (type == DSA_TYPE_END && arg1 == 7) return cb.result(agent_id, 0, number, text2, ud);
        return cb.result(agent_id, arg1, -1, text2, ud);
    }
    case DSA_TYPE_ASK: {
        const int rc = cb.text(agent_id, t1, static_cast<int>(std::strlen(t1)), ud);
        if (rc < 0) {
            g_error = DSA_ERR_TEXT_REFUSED;
            return rc;
        }
        if (!find_id(m, agent_id)) return rc;
        // The list keeps each element at a fixed address, so the answer pointer stays valid while
        // other questions come and go. That address is also how dsa_reply finds the record.
        m->kept.push_back({agent_id, *r});
        char* answer = reinterpret_cast<char*>(m->kept.back().rec.data() + DSA_OFF_TEXT2);
        return cb.answer(agent_id, answer, DSA_ANSWER_SIZE, arg1, arg2, ud);
    }
    default: return 0;
    }
}

// The asynchronous handshake.

struct Connect {
    int sock = -1;
    int stage = 0;  // 0 connecting, 1 waiting for the challenge, 2 for the acceptance
    uint32_t challenge = 0;
    Record rx{};
    size_t have = 0;
    std::vector<uint8_t> tx;
    dsa_connected_fn done = nullptr;
    void* arg = nullptr;
};

void connect_timeout(void* opaque);
void connect_writable(int, void* opaque);
void connect_readable(int, void* opaque);

// The single way out that calls done. It frees c, so no caller may touch c afterwards.
void connect_end(Connect* c, bool ok) {
    Module* m = g_module;
    T_event_untimeout(connect_timeout, c);
    T_event_clear_read(c->sock);
    T_event_clear_write(c->sock);
    if (m && m->connecting == c) m->connecting = nullptr;
    int result = -1;
    if (ok && m) {
        adopt(m, c->sock);
        result = c->sock;
    } else {
        close(c->sock);
    }
    // Saved so that c is gone and the module shows no pending connect before done runs; done may
    // then start another connect.
    const dsa_connected_fn done = c->done;
    void* arg = c->arg;
    delete c;
    done(result, arg);
}

void connect_timeout(void* opaque) {
    qx_topic_debug("defender", 0, 0, "dsa: no handshake record within the time-out");
    g_error = DSA_ERR_TIMEOUT;
    connect_end(static_cast<Connect*>(opaque), false);
}

// Restarts the one timer for the next record, converting seconds to milliseconds; a time-out of 0
// sets none.
void arm(Connect* c) {
    if (g_module->config.timeout) T_event_retimeout(g_module->config.timeout * 1000, connect_timeout, c);
}

// Tries to send at once, and a failure there frees c, so this must be a caller's last use of it.
void connect_send(Connect* c, const Record& r) {
    c->tx.insert(c->tx.end(), r.begin(), r.end());
    connect_writable(c->sock, c);
}

void connect_writable(int, void* opaque) {
    auto* c = static_cast<Connect*>(opaque);
    if (c->stage == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // The first writable event only says the connect has finished; the socket's pending error
        // tells whether it worked.
        getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
            qx_topic_debug("defender", 0, 0, "dsa: connect: %s", std::strerror(err));
            connect_end(c, false);
            return;
        }
        c->stage = 1;
        // Reading is set up before the queued hello goes out, so the reply finds its handler in
        // place.
        if (!T_event_set_read(c->sock, connect_readable, c)) {
            connect_end(c, false);
            return;
        }
    }
    const int rc = send_queued(c->sock, &c->tx);
    if (rc == 0) {
        T_event_set_write(c->sock, connect_writable, c);
        return;
    }
    if (rc < 0) {
        connect_end(c, false);
        return;
    }
    T_event_clear_write(c->sock);
}

void connect_readable(int, void* opaque) {
    auto* c = static_cast<Connect*>(opaque);
    const ssize_t n = recv(c->sock, c->rx.data() + c->have, kDsaRecord - c->have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        g_error = DSA_ERR_READ;
        connect_end(c, false);
        return;
    }
    c->have += static_cast<size_t>(n);
    // A part of a record just waits for more, without restarting the timer.
    if (c->have < kDsaRecord) return;
    c->have = 0;
    Module* m = g_module;
    if (c->stage == 1) {
        if (!answer_challenge(&c->rx, c->challenge, m->config)) {
            connect_end(c, false);
            return;
        }
        c->stage = 2;
        arm(c);
        connect_send(c, c->rx);
        return;
    }
    connect_end(c, accepted(c->rx, m));
}

// What both forms of connecting do first: the module, the old socket
// closed, the configuration and address stored, a fresh challenge.
bool begin_connect(uint32_t addr, uint16_t port, const dsa_config& config, uint32_t* challenge) {
    g_error = 0;
    Module* m = module();
    if (m->connecting) {
        Connect* c = m->connecting;
        m->connecting = nullptr;
        T_event_untimeout(connect_timeout, c);
        close_socket(c->sock);
        delete c;
    }
    close_socket(m->sock);
    m->sock = -1;
    m->rx_have = 0;
    m->tx.clear();
    // The sessions are left in place here, unlike in connection_lost; the address stored in each
    // tells dsa_end whether it belongs to the server now connected.
    m->kept.clear();
    m->config = config;
    m->addr = addr;
    m->port = port;
    // Without random bytes there is no challenge, and both connect forms give up.
    return fresh_challenge(challenge) >= 0;
}

// Blocking record transfer for the thin blocking connect.
bool write_blocking(int sock, const Record& r) {
    size_t at = 0;
    while (at < r.size()) {
        const ssize_t n = send(sock, r.data() + at, r.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return g_error = DSA_ERR_WRITE, false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool read_blocking(Record* r) {
    size_t have = 0;
    while (have < r->size()) {
        // Waits on the module's socket, so dsa_connect must store it there before the first read.
        // The time-out applies to each wait, not to the record as a whole.
        if (dsa_select(nullptr) <= 0) return false;
        const ssize_t n = recv(g_module->sock, r->data() + have, r->size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return g_error = DSA_ERR_READ, false;
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int dsa_last_error() { return g_error; }
int dsa_socket() { return g_module ? g_module->sock : -1; }
int dsa_connect_pending() { return g_module && g_module->connecting ? 1 : 0; }
void dsa_set_next_id(int id) { g_next_id = id; }

void dsa_adopt_socket(int sock, uint32_t addr, uint16_t port, const dsa_config& config) {
    uint32_t unused;
    begin_connect(addr, port, config, &unused);
    // begin_connect comes first: it creates the module if needed and closes the old connection
    // before this socket is adopted.
    set_nonblocking(sock);
    adopt(g_module, sock);
}

int dsa_connect(uint32_t addr, uint16_t port, const dsa_config& config) {
    uint32_t challenge = 0;
    if (!begin_connect(addr, port, config, &challenge)) return -1;
    // A reply time-out of 0 waits for records without limit, not for the
    // connect itself.
    const int timeout = config.timeout ? static_cast<int>(config.timeout) : 20;
    // The port arrives in network order and is converted for this call, while the address is
    // passed on unchanged.
    const int sock = qx_get_connected_tcp(addr, ntohs(port), timeout);
    if (sock < 0) return -1;
    Module* m = g_module;
    m->sock = sock;
    Record r = hello_record(challenge, config);
    // One record buffer serves every step in turn: hello, challenge, response, acceptance. The
    // first step that fails stops the chain.
    bool ok = write_blocking(sock, r) && read_blocking(&r) && answer_challenge(&r, challenge, config) &&
              write_blocking(sock, r) && read_blocking(&r) && accepted(r, m);
    if (!ok) {
        close(sock);
        m->sock = -1;
        return -1;
    }
    // Only now, because the handshake's send and receive loops rely on a blocking socket.
    set_nonblocking(sock);
    adopt(m, sock);
    return sock;
}

int dsa_connect_async(uint32_t addr, uint16_t port, const dsa_config& config, dsa_connected_fn done, void* arg) {
    uint32_t challenge = 0;
    if (!done || !begin_connect(addr, port, config, &challenge)) return -1;
    auto* c = new Connect;
    c->done = done;
    c->arg = arg;
    c->challenge = challenge;
    c->sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->sock < 0) {
        delete c;
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = port;
    // Registered before the connect call, so a later connect or dsa_shutdown can cancel it even if
    // it was refused at once.
    g_module->connecting = c;
    const Record hello = hello_record(challenge, config);
    c->tx.assign(hello.begin(), hello.end());
    if (connect(c->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS) {
        // Refused at once: reported from the loop.
        qx_topic_debug("defender", 0, 0, "dsa: connect: %s", std::strerror(errno));
        T_event_timeout(0, connect_timeout, c);
        return 0;
    }
    if (!T_event_set_write(c->sock, connect_writable, c)) {
        g_module->connecting = nullptr;
        close(c->sock);
        delete c;
        return -1;
    }
    arm(c);
    return 0;
}

int dsa_start(const char* user, const dsa_callbacks& cb, void* user_data) {
    g_error = 0;
    Module* m = g_module;
    // The three callbacks are required because dispatch calls them unchecked; only the error
    // callback may be null.
    if (!m || m->sock < 0 || !cb.answer || !cb.text || !cb.result) return g_error = DSA_ERR_NOT_CONNECTED, 0;
    if (m->config.session_limit && m->sessions.size() >= m->config.session_limit)
        return g_error = DSA_ERR_LIMIT, 0;
    const int id = next_id(m);
    if (!id) return g_error = DSA_ERR_LIMIT, 0;
    Session s;
    s.id = id;
    s.addr = m->addr;
    s.port = m->port;
    s.cb = cb;
    s.user_data = user_data;
    put_text(reinterpret_cast<uint8_t*>(s.user), user, 10);
    Record r = new_record(user ? DSA_CMD_START_USER : DSA_CMD_START, id);
    put_text(r.data() + DSA_OFF_TEXT2, user, DSA_ANSWER_SIZE);
    m->sessions.push_front(s);
    if (write_record(m, r) < 0) {
        forget(m, id);
        return 0;
    }
    return id;
}

int dsa_reply(char* answer, int length) {
    g_error = 0;
    Module* m = g_module;
    // The pointer is only compared with the kept records' addresses, not read, so one already
    // answered or dropped with its session normally ends in DSA_ERR_ARGUMENT.
    auto it = m ? std::find_if(m->kept.begin(), m->kept.end(),
                               [answer](const Kept& k) {
                                   return reinterpret_cast<const char*>(k.rec.data() + DSA_OFF_TEXT2) == answer;
                               })
                : std::list<Kept>::iterator{};
    if (!m || !answer || it == m->kept.end()) {
        g_error = DSA_ERR_ARGUMENT;
        return 0;
    }
    // Erasing frees the buffer the caller wrote into, so the record is copied first. Each question
    // can be answered once.
    Kept k = *it;
    m->kept.erase(it);
    Session* s = m->sock >= 0 ? find_id(m, k.agent_id) : nullptr;
    if (!s) {
        g_error = DSA_ERR_NOT_CONNECTED;
        return 0;
    }
    // The answer ends inside its 80 bytes, whatever the buffer held before.
    uint8_t* a = k.rec.data() + DSA_OFF_TEXT2;
    // At most 79 bytes count, and fewer if a zero byte comes earlier: a length of 100 is cut to
    // 79, and zero or less gives an empty answer.
    const size_t n = strnlen(reinterpret_cast<char*>(a), std::min<size_t>(length > 0 ? size_t(length) : 0,
                                                                             DSA_ANSWER_SIZE - 1));
    std::memset(a + n, 0, DSA_ANSWER_SIZE - n);
    // When the question carried argument 3, the answer becomes the session's user name, cut to 10
    // characters.
    if (static_cast<int16_t>(get16(k.rec.data() + DSA_OFF_ARG1)) == 3) {
        std::memset(s->user, 0, sizeof s->user);
        put_text(reinterpret_cast<uint8_t*>(s->user), reinterpret_cast<char*>(a), 10);
    }
    put16(k.rec.data() + DSA_OFF_COMMAND, DSA_CMD_ANSWER);
    // Taken before the write, since a failed one goes through connection_lost and frees the
    // session.
    const dsa_error_fn error = s->cb.error;
    void* ud = s->user_data;
    write_record(m, k.rec);
    return error ? error(k.agent_id, g_error, ud) : 0;
}

int dsa_dispatch(void** user_data) {
    g_error = 0;
    void* unused = nullptr;
    if (!user_data) user_data = &unused;
    *user_data = nullptr;
    Module* m = g_module;
    if (!m || m->sock < 0) return g_error = DSA_ERR_NOT_CONNECTED, 0;
    // Asks only for what the current record lacks: with 100 bytes held it reads up to 272. A call
    // therefore handles one record at most, and further ones need further calls.
    const ssize_t n = recv(m->sock, m->rx.data() + m->rx_have, kDsaRecord - m->rx_have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) {
        g_error = DSA_ERR_READ;
        connection_lost(m);
        return 0;
    }
    m->rx_have += static_cast<size_t>(n);
    // A record split across reads waits until it is whole.
    if (m->rx_have < kDsaRecord) return 0;
    m->rx_have = 0;
    // Dispatched from a copy, because a callback that calls dsa_dispatch again would overwrite the
    // receive buffer.
    Record r = m->rx;
    return dispatch(m, &r, user_data);
}

void dsa_end(const char* user, int32_t server_number) {
    g_error = 0;
    if (!user) return void(g_error = DSA_ERR_ARGUMENT);
    Module* m = g_module;
    if (!m || m->sock < 0) return void(g_error = DSA_ERR_NOT_CONNECTED);
    Session* s = find_number(m, server_number);
    // The session was started on another server, so it is dropped here without a message to the
    // current one.
    if (s && (s->addr != m->addr || s->port != m->port)) {
        forget(m, s->id);
        return;
    }
    if (m->config.flags & DSA_FLAG_END_MESSAGE) {
        Record r = new_record(DSA_CMD_END, s ? s->id : -1);
        if (s) put16(r.data() + DSA_OFF_SERVER_ID, static_cast<uint32_t>(s->server_id));
        put32(r.data() + DSA_OFF_SERVER_NUMBER, static_cast<uint32_t>(server_number));
        put_text(r.data() + DSA_OFF_TEXT2, user, 10);
        // Forgotten only after its ids are in the record, since this frees s, and before the
        // write, so a failed write does not run its error callback.
        if (s) forget(m, s->id);
        write_record(m, r);
        return;
    }
    if (s) forget(m, s->id);
}

void dsa_drop_session(int id) {
    if (g_module) forget(g_module, id);
}

// Runs no callbacks: neither a pending connect's done nor the sessions' error callbacks hear of
// it.
void dsa_shutdown() {
    Module* m = g_module;
    if (!m) return;
    if (m->connecting) {
        T_event_untimeout(connect_timeout, m->connecting);
        close_socket(m->connecting->sock);
        delete m->connecting;
    }
    close_socket(m->sock);
    delete m;
    g_module = nullptr;
}

int dsa_select(fd_set* set) {
    g_error = 0;
    Module* m = g_module;
    if (!m || m->sock < 0) return g_error = DSA_ERR_NOT_CONNECTED, -1;
    // poll, not select: the socket may lie past the descriptor set's end.
    pollfd p{m->sock, POLLIN, 0};
    // Seconds become milliseconds, 20 giving 20000; a configured 0 becomes -1, which poll takes as
    // no limit.
    const int timeout = m->config.timeout ? static_cast<int>(m->config.timeout * 1000) : -1;
    int n;
    // A signal restarts the wait with the full time-out.
    do n = poll(&p, 1, timeout);
    while (n < 0 && errno == EINTR);
    if (n == 0) return g_error = DSA_ERR_TIMEOUT, 0;
    if (n < 0) return g_error = DSA_ERR_READ, -1;
    if (set) {
        // A descriptor too large for the set leaves it untouched, so the caller should go by the
        // return value.
        if (m->sock < FD_SETSIZE) {
            FD_ZERO(set);
            FD_SET(m->sock, set);
        }
    }
    return n;
}
