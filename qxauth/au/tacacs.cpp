#include "qxauth/au/tacacs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "qxauth/au/au_support.h"

namespace {

enum : uint8_t { kActionLogin = 1, kTypeAscii = 1, kServiceLogin = 1, kPrivUser = 1 };

void put16(std::vector<uint8_t>* b, size_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

int tacacs_server_of(const QxSet* user_obj, tacacs_server* out, std::string* error) {
    const QxSet* obj = au_user_server(user_obj, "tacacs_server");
    if (!obj) return *error = "no TACACS server", -1;
    const char* name = qxset_name(obj);
    out->name = name ? name : "";
    if (!qxobj_get_type(obj) || std::strcmp(qxobj_get_type(obj), "tacacs") != 0)
        return *error = "server " + out->name + " is not a TACACS server", -1;
    const char* host = qxobj_get_str(obj, "host");
    in_addr a{};
    if (!host || inet_pton(AF_INET, host, &a) != 1) return *error = "server " + out->name + " has no IPv4 host", -1;
    out->addr = a.s_addr;
    const char* key = qxobj_get_str(obj, "key");
    // Without a key every body would cross the network in clear.
    if (!key || !*key) return *error = "server " + out->name + " has no key", -1;
    out->key = key;
    const int port = qxobj_get_int_default(obj, "port", 49);
    const int timeout = qxobj_get_int_default(obj, "timeout", 5000);
    if (port <= 0 || port > 65535 || timeout <= 0) return *error = "server " + out->name + " has a bad port or timeout", -1;
    out->port = static_cast<uint16_t>(port);
    out->timeout_ms = timeout;
    return 0;
}

void tacacs_obfuscate(const uint8_t header[kTacHeader], const std::string& key, uint8_t* body, size_t length) {
    uint8_t pad[16];
    for (size_t at = 0; at < length; at += 16) {
        qxmd5_ctx ctx;
        qxmd5_init(&ctx);
        qxmd5_update(&ctx, header + 4, 4);  // session id
        qxmd5_update(&ctx, reinterpret_cast<const uint8_t*>(key.data()), key.size());
        qxmd5_update(&ctx, header, 1);      // version
        qxmd5_update(&ctx, header + 2, 1);  // sequence number
        if (at) qxmd5_update(&ctx, pad, sizeof pad);
        qxmd5_final(pad, &ctx);
        for (size_t i = 0; i < 16 && at + i < length; ++i) body[at + i] ^= pad[i];
    }
}

std::vector<uint8_t> tacacs_packet(uint8_t seq, uint32_t session_id, const std::string& key,
                                   const std::vector<uint8_t>& body) {
    std::vector<uint8_t> p(kTacHeader + body.size());
    p[0] = TAC_VERSION_LOGIN;
    p[1] = TAC_TYPE_AUTHEN;
    p[2] = seq;
    p[3] = 0;
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(session_id >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(body.size() >> (24 - 8 * i));
    }
    if (!body.empty()) std::memcpy(p.data() + kTacHeader, body.data(), body.size());
    tacacs_obfuscate(p.data(), key, p.data() + kTacHeader, body.size());
    return p;
}

std::vector<uint8_t> tacacs_start_body(const std::string& user, const std::string& port, const std::string& rem_addr) {
    std::vector<uint8_t> b = {kActionLogin, kPrivUser, kTypeAscii, kServiceLogin};
    const std::string* fields[] = {&user, &port, &rem_addr};
    for (const std::string* f : fields) b.push_back(static_cast<uint8_t>(std::min<size_t>(f->size(), 255)));
    b.push_back(0);  // no data in an ASCII start
    for (const std::string* f : fields) b.insert(b.end(), f->begin(), f->begin() + std::min<size_t>(f->size(), 255));
    return b;
}

std::vector<uint8_t> tacacs_continue_body(const std::string& answer, bool abort) {
    const size_t n = std::min<size_t>(answer.size(), 65535);
    std::vector<uint8_t> b;
    put16(&b, n);
    put16(&b, 0);
    b.push_back(abort ? TAC_CONTINUE_ABORT : 0);
    b.insert(b.end(), answer.begin(), answer.begin() + n);
    return b;
}

int tacacs_read_reply(const uint8_t* data, size_t length, uint8_t seq, uint32_t session_id, const std::string& key,
                      tacacs_reply* out, size_t* used, const char** why) {
    const char* unused;
    if (!why) why = &unused;
    if (length < kTacHeader) return 0;
    if ((data[0] >> 4) != (TAC_VERSION_LOGIN >> 4) || data[1] != TAC_TYPE_AUTHEN)
        return *why = "other version or type", -1;
    if (data[2] != seq) return *why = "other sequence number", -1;
    if (get32(data + 4) != session_id) return *why = "other session", -1;
    if (data[3] & TAC_FLAG_UNENCRYPTED) return *why = "unobfuscated body", -1;
    const uint32_t body_len = get32(data + 8);
    if (body_len > kTacBodyMax) return *why = "body over the bound", -1;
    if (length - kTacHeader < body_len) return 0;
    std::vector<uint8_t> body(data + kTacHeader, data + kTacHeader + body_len);
    tacacs_obfuscate(data, key, body.data(), body.size());
    if (body.size() < 6) return *why = "body shorter than a reply", -1;
    const size_t msg_len = size_t(body[2]) << 8 | body[3];
    const size_t data_len = size_t(body[4]) << 8 | body[5];
    if (6 + msg_len + data_len != body.size()) return *why = "reply lengths do not add up", -1;
    out->status = body[0];
    out->flags = body[1];
    out->server_msg.assign(reinterpret_cast<const char*>(body.data() + 6), msg_len);
    out->data.assign(reinterpret_cast<const char*>(body.data() + 6 + msg_len), data_len);
    *used = kTacHeader + body_len;
    return 1;
}

// The login.

struct tacacs_call {
    tacacs_server server;
    std::string user;
    std::string password;  // answers the first GETPASS; cleared then
    std::string rem_addr;
    tacacs_prompt_fn prompt = nullptr;
    tacacs_done_fn done = nullptr;
    void* arg = nullptr;
    int sock = -1;
    uint32_t session_id = 0;
    uint8_t seq = 1;  // of the last packet sent
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    bool connected = false;
    bool awaiting_answer = false;
};

namespace {

void on_timeout(void* opaque);
void on_writable(int sock, void* opaque);
void on_readable(int sock, void* opaque);

void stop(tacacs_call* c) {
    T_event_untimeout(on_timeout, c);
    if (c->sock >= 0) {
        T_event_clear_read(c->sock);
        T_event_clear_write(c->sock);
        close(c->sock);
        c->sock = -1;
    }
}

void finish(tacacs_call* c, int result, const std::string& msg) {
    stop(c);
    const tacacs_done_fn done = c->done;
    void* arg = c->arg;
    delete c;
    done(arg, result, msg);
}

void on_timeout(void* opaque) {
    qx_topic_debug("tacacs", 0, 0, "tacacs: no answer in time");
    finish(static_cast<tacacs_call*>(opaque), -2, "");
}

void flush(tacacs_call* c) {
    while (!c->out.empty()) {
        const ssize_t n = send(c->sock, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                T_event_clear_write(c->sock);
                T_event_set_write(c->sock, on_writable, c);
                return;
            }
            finish(c, -2, "");
            return;
        }
        c->out.erase(c->out.begin(), c->out.begin() + n);
    }
    T_event_clear_write(c->sock);
}

void send_body(tacacs_call* c, const std::vector<uint8_t>& body) {
    if (c->seq == 255) {
        // Sequence numbers never wrap within a session.
        finish(c, -1, "");
        return;
    }
    const auto p = tacacs_packet(c->seq, c->session_id, c->server.key, body);
    c->out.insert(c->out.end(), p.begin(), p.end());
    T_event_retimeout(static_cast<uint32_t>(c->server.timeout_ms), on_timeout, c);
    if (c->connected) flush(c);
}

void on_writable(int, void* opaque) {
    auto* c = static_cast<tacacs_call*>(opaque);
    if (!c->connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
            qx_topic_debug("tacacs", 0, 0, "tacacs: cannot reach %s", c->server.name.c_str());
            finish(c, -2, "");
            return;
        }
        c->connected = true;
    }
    flush(c);
}

// Acts on one reply; the call may be gone after it.
void handle(tacacs_call* c, const tacacs_reply& r) {
    switch (r.status) {
    case TAC_STATUS_PASS: finish(c, 1, r.server_msg); return;
    case TAC_STATUS_FAIL: finish(c, 0, r.server_msg); return;
    case TAC_STATUS_GETPASS:
        if (!c->password.empty()) {
            const std::string pw = c->password;
            c->password.clear();
            c->seq++;
            send_body(c, tacacs_continue_body(pw, false));
            return;
        }
        [[fallthrough]];
    case TAC_STATUS_GETUSER:
    case TAC_STATUS_GETDATA: {
        // The server waits on the user now, as long as the user takes.
        T_event_untimeout(on_timeout, c);
        c->awaiting_answer = true;
        const int echo = r.status == TAC_STATUS_GETPASS ? 0 : !(r.flags & TAC_REPLY_NOECHO);
        c->prompt(c->arg, r.server_msg, echo);
        return;
    }
    default:
        qx_topic_debug("tacacs", 0, 0, "tacacs: reply status %u", r.status);
        finish(c, -1, r.server_msg);
        return;
    }
}

void on_readable(int, void* opaque) {
    auto* c = static_cast<tacacs_call*>(opaque);
    uint8_t buffer[4096];
    const ssize_t n = recv(c->sock, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        qx_topic_debug("tacacs", 0, 0, "tacacs: %s closed the connection", c->server.name.c_str());
        finish(c, -2, "");
        return;
    }
    c->in.insert(c->in.end(), buffer, buffer + n);
    // Bytes that come while the server waits for the user are refused when
    // the answer is given.
    if (c->awaiting_answer) return;
    tacacs_reply r;
    size_t used = 0;
    const char* why = "";
    const int rc = tacacs_read_reply(c->in.data(), c->in.size(), static_cast<uint8_t>(c->seq + 1), c->session_id,
                                     c->server.key, &r, &used, &why);
    if (rc == 0) return;
    if (rc < 0) {
        qx_topic_debug("tacacs", 0, 0, "tacacs: reply refused: %s", why);
        finish(c, -1, "");
        return;
    }
    c->in.erase(c->in.begin(), c->in.begin() + used);
    if (!c->in.empty()) {
        // The server speaks before being asked again.
        finish(c, -1, "");
        return;
    }
    c->seq++;
    handle(c, r);
}

}  // namespace

int tacacs_needs_password(const tacacs_server&) { return 1; }

tacacs_call* tacacs_login(const tacacs_server& server, const std::string& user, const std::string& password,
                          uint32_t client_addr, tacacs_prompt_fn prompt, tacacs_done_fn done, void* arg) {
    if (server.key.empty() || !server.addr || !prompt || !done) return nullptr;
    auto* c = new tacacs_call;
    c->server = server;
    c->user = user;
    c->password = password;
    c->prompt = prompt;
    c->done = done;
    c->arg = arg;
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{client_addr};
    inet_ntop(AF_INET, &a, text, sizeof text);
    c->rem_addr = text;
    do {
        if (qxrand_bytes(reinterpret_cast<uint8_t*>(&c->session_id), sizeof c->session_id) < 0) break;
        c->sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->sock < 0) break;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = server.addr;
        to.sin_port = htons(server.port);
        if (connect(c->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS) {
            // Refused at once: reported from the loop as no answer.
            close(c->sock);
            c->sock = -1;
            T_event_timeout(0, on_timeout, c);
            return c;
        }
        if (!T_event_set_read(c->sock, on_readable, c) || !T_event_set_write(c->sock, on_writable, c)) break;
        c->seq = 1;
        const auto p = tacacs_packet(c->seq, c->session_id, c->server.key, tacacs_start_body(user, "kestrevane", c->rem_addr));
        c->out = p;
        T_event_timeout(static_cast<uint32_t>(server.timeout_ms), on_timeout, c);
        return c;
    } while (false);
    stop(c);
    delete c;
    return nullptr;
}

void tacacs_answer(tacacs_call* call, const std::string& answer) {
    if (!call || !call->awaiting_answer) return;
    call->awaiting_answer = false;
    if (!call->in.empty()) {
        finish(call, -1, "");
        return;
    }
    call->seq++;
    send_body(call, tacacs_continue_body(answer, false));
}

void tacacs_cancel(tacacs_call* call) {
    if (!call) return;
    stop(call);
    delete call;
}
