#include "qxauth/au/radius.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "qxauth/au/au_support.h"

namespace {

constexpr size_t kMd5Len = 16;
// Servers of one object and its backups; a longer list is a configuration
// loop or a mistake.
constexpr size_t kMaxServers = 16;

void md5_of(uint8_t out[kMd5Len], std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    qxmd5_ctx ctx;
    qxmd5_init(&ctx);
    for (const auto& p : parts) qxmd5_update(&ctx, p.first, p.second);
    qxmd5_final(out, &ctx);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void hmac_md5(uint8_t out[kMd5Len], const std::string& key, const uint8_t* data, size_t length) {
    const uint8_t* mac = qxmd_mac(data, length, bytes(key), key.size(), "HMAC-MD5", nullptr);
    if (mac)
        std::memcpy(out, mac, kMd5Len);
    else
        std::memset(out, 0, kMd5Len);  // never matches a real authenticator
}

bool equal16(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < kMd5Len; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

bool add_attr(std::vector<uint8_t>* p, uint8_t type, const uint8_t* value, size_t length) {
    if (length > 253) return false;
    p->push_back(type);
    p->push_back(static_cast<uint8_t>(length + 2));
    p->insert(p->end(), value, value + length);
    return true;
}

int read_server(const QxSet* obj, radius_server* out, std::string* error) {
    const char* name = qxset_name(obj);
    out->name = name ? name : "";
    if (!qxobj_is_radius(obj)) {
        *error = "server " + out->name + " is not a RADIUS server";
        return -1;
    }
    const char* host = qxobj_get_str(obj, "host");
    in_addr a{};
    if (!host || inet_pton(AF_INET, host, &a) != 1) {
        *error = "server " + out->name + " has no IPv4 host";
        return -1;
    }
    out->addr = a.s_addr;
    const char* secret = qxobj_get_str(obj, "secret");
    if (!secret || !*secret) {
        *error = "server " + out->name + " has no secret";
        return -1;
    }
    out->secret = secret;
    const int port = qxobj_get_int_default(obj, "port", 1812);
    const int timeout = qxobj_get_int_default(obj, "timeout", 3000);
    const int retries = qxobj_get_int_default(obj, "retries", 2);
    if (port <= 0 || port > 65535 || timeout <= 0 || retries < 0 || retries > 100) {
        *error = "server " + out->name + " has a bad port, timeout or retries";
        return -1;
    }
    out->port = static_cast<uint16_t>(port);
    out->timeout_ms = timeout;
    out->retries = retries;
    const char* nas = qxobj_get_str(obj, "nas_identifier");
    out->nas_identifier = nas ? nas : "";
    return 0;
}

}  // namespace

const QxSet* radius_server_object(const QxSet* user_obj) { return au_user_server(user_obj, "radius_server"); }

int radius_servers_of(const QxSet* server_obj, std::vector<radius_server>* out, std::string* error) {
    out->clear();
    if (!server_obj) {
        *error = "no RADIUS server";
        return -1;
    }
    radius_server first;
    if (read_server(server_obj, &first, error) < 0) return -1;
    std::set<std::string> seen{first.name};
    out->push_back(first);
    const QxSet* backups = server_obj->find_member(QxAtom("backup_servers"));
    const int n = backups ? qxobj_count_members(backups) : 0;
    for (int i = 0; i < n && out->size() < kMaxServers; ++i) {
        const char* name = qxset_name(qxobj_member_at(backups, i));
        if (!name || !seen.insert(name).second) continue;
        const QxSet* obj = au_find_server(name);
        if (!obj) {
            *error = std::string("backup server ") + name + " not found";
            return -1;
        }
        radius_server s;
        if (read_server(obj, &s, error) < 0) return -1;
        out->push_back(s);
    }
    return 0;
}

int radius_hide_password(const std::string& secret, const uint8_t authenticator[kRadiusAuthLen],
                         const std::string& password, std::vector<uint8_t>* out) {
    if (password.size() > kRadiusPasswordMax) return -1;
    size_t padded = (password.size() + 15) / 16 * 16;
    if (padded == 0) padded = 16;
    out->assign(padded, 0);
    std::memcpy(out->data(), password.data(), password.size());
    const uint8_t* chain = authenticator;
    for (size_t at = 0; at < padded; at += 16) {
        uint8_t b[kMd5Len];
        md5_of(b, {{bytes(secret), secret.size()}, {chain, kMd5Len}});
        for (size_t i = 0; i < 16; ++i) (*out)[at + i] ^= b[i];
        chain = out->data() + at;
    }
    return 0;
}

int radius_build_request(const radius_server& server, uint8_t id, const uint8_t authenticator[kRadiusAuthLen],
                         const radius_request_fields& f, std::vector<uint8_t>* out) {
    std::vector<uint8_t> hidden;
    if (radius_hide_password(server.secret, authenticator, f.password, &hidden) < 0) return -1;
    std::vector<uint8_t> p = {RADIUS_ACCESS_REQUEST, id, 0, 0};
    p.insert(p.end(), authenticator, authenticator + kRadiusAuthLen);
    // First, so that no forged prefix can precede it.
    const uint8_t zero[kMd5Len] = {};
    add_attr(&p, RADIUS_MESSAGE_AUTHENTICATOR, zero, sizeof zero);
    const size_t ma_at = p.size() - kMd5Len;
    char client[INET_ADDRSTRLEN] = "";
    in_addr ca{f.client_addr};
    inet_ntop(AF_INET, &ca, client, sizeof client);
    bool ok = add_attr(&p, RADIUS_USER_NAME, bytes(f.user), f.user.size()) &&
              add_attr(&p, RADIUS_USER_PASSWORD, hidden.data(), hidden.size());
    if (!server.nas_identifier.empty())
        ok = ok && add_attr(&p, RADIUS_NAS_IDENTIFIER, bytes(server.nas_identifier), server.nas_identifier.size());
    else
        ok = ok && add_attr(&p, RADIUS_NAS_IP_ADDRESS, reinterpret_cast<const uint8_t*>(&f.nas_addr), 4);
    ok = ok && add_attr(&p, kRadiusClientAddrAttr, reinterpret_cast<const uint8_t*>(client), std::strlen(client));
    if (!f.state.empty()) ok = ok && add_attr(&p, RADIUS_STATE, bytes(f.state), f.state.size());
    if (!ok || f.user.empty() || p.size() > kRadiusPacketMax) return -1;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    hmac_md5(p.data() + ma_at, server.secret, p.data(), p.size());
    *out = std::move(p);
    return 0;
}

int radius_read_reply(const uint8_t* data, size_t length, uint8_t id, const uint8_t authenticator[kRadiusAuthLen],
                      const std::string& secret, radius_reply* out, const char** why) {
    const char* unused;
    if (!why) why = &unused;
    if (length < kRadiusHeader) return *why = "shorter than a header", -1;
    const size_t len = static_cast<size_t>(data[2]) << 8 | data[3];
    if (len < kRadiusHeader || len > length || len > kRadiusPacketMax) return *why = "bad length", -1;
    if (data[1] != id) return *why = "other identifier", -1;
    uint8_t expect[kMd5Len];
    md5_of(expect, {{data, 4}, {authenticator, kRadiusAuthLen}, {data + kRadiusHeader, len - kRadiusHeader},
                    {bytes(secret), secret.size()}});
    if (!equal16(expect, data + 4)) return *why = "wrong Response Authenticator", -1;
    radius_reply r;
    r.code = data[0];
    size_t ma_at = 0;
    for (size_t at = kRadiusHeader; at < len;) {
        if (len - at < 2 || data[at + 1] < 2 || data[at + 1] > len - at) return *why = "malformed attribute", -1;
        const uint8_t type = data[at];
        const size_t alen = data[at + 1] - 2;
        const char* value = reinterpret_cast<const char*>(data + at + 2);
        if (type == RADIUS_MESSAGE_AUTHENTICATOR) {
            if (alen != kMd5Len || ma_at) return *why = "bad Message-Authenticator", -1;
            ma_at = at + 2;
        } else if (type == RADIUS_REPLY_MESSAGE) {
            r.message.append(value, alen);
        } else if (type == RADIUS_STATE && r.state.empty()) {
            r.state.assign(value, alen);
        }
        at += alen + 2;
    }
    if (ma_at) {
        // Computed over the reply with the request's authenticator in its
        // place and the attribute's value zeroed.
        std::vector<uint8_t> copy(data, data + len);
        std::memcpy(copy.data() + 4, authenticator, kRadiusAuthLen);
        std::memset(copy.data() + ma_at, 0, kMd5Len);
        uint8_t mac[kMd5Len];
        hmac_md5(mac, secret, copy.data(), copy.size());
        if (!equal16(mac, data + ma_at)) return *why = "wrong Message-Authenticator", -1;
    }
    *out = std::move(r);
    return 0;
}

// The exchange.

struct radius_call {
    std::vector<radius_server> servers;
    radius_request_fields fields;
    radius_done_fn done = nullptr;
    void* arg = nullptr;
    size_t server = 0;  // index of the server being tried
    int tries = 0;      // sends to it so far
    int sock = -1;
    uint8_t id = 0;
    uint8_t authenticator[kRadiusAuthLen] = {};
    std::vector<uint8_t> packet;
};

namespace {

void on_timeout(void* opaque);
void on_readable(int sock, void* opaque);

void close_socket(radius_call* c) {
    T_event_untimeout(on_timeout, c);
    if (c->sock >= 0) {
        T_event_clear_read(c->sock);
        close(c->sock);
        c->sock = -1;
    }
}

void finish(radius_call* c, int result, const radius_reply* reply) {
    close_socket(c);
    const radius_done_fn done = c->done;
    void* arg = c->arg;
    delete c;
    done(arg, result, reply);
}

void send_packet(radius_call* c) {
    c->tries++;
    // A lost datagram is the same as no answer: the timer resends it.
    (void)send(c->sock, c->packet.data(), c->packet.size(), MSG_NOSIGNAL);
    T_event_timeout(static_cast<uint32_t>(c->servers[c->server].timeout_ms), on_timeout, c);
}

// Opens a socket to the current server and sends a new request there; the
// next server when that fails. false when no server is left.
bool start_server(radius_call* c) {
    for (; c->server < c->servers.size(); ++c->server) {
        const radius_server& s = c->servers[c->server];
        close_socket(c);
        c->tries = 0;
        c->sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->sock < 0) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = s.addr;
        to.sin_port = htons(s.port);
        sockaddr_in self{};
        socklen_t self_len = sizeof self;
        if (connect(c->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ||
            getsockname(c->sock, reinterpret_cast<sockaddr*>(&self), &self_len) < 0)
            continue;
        c->fields.nas_addr = self.sin_addr.s_addr;
        if (qxrand_bytes(c->authenticator, sizeof c->authenticator) < 0 || qxrand_bytes(&c->id, 1) < 0 ||
            radius_build_request(s, c->id, c->authenticator, c->fields, &c->packet) < 0)
            continue;
        if (!T_event_set_read(c->sock, on_readable, c)) continue;
        qx_topic_debug("radius", 0, 0, "radius: request %u to %s", c->id, s.name.c_str());
        send_packet(c);
        return true;
    }
    close_socket(c);
    return false;
}

// Nothing could be sent to any server.
void on_unsent(void* opaque) { finish(static_cast<radius_call*>(opaque), -1, nullptr); }

void next_server(radius_call* c) {
    c->server++;
    if (!start_server(c)) finish(c, 0, nullptr);
}

void on_timeout(void* opaque) {
    auto* c = static_cast<radius_call*>(opaque);
    // Retries resend the very packet: same identifier, same authenticator.
    if (c->tries <= c->servers[c->server].retries) {
        send_packet(c);
        return;
    }
    qx_topic_debug("radius", 0, 0, "radius: no answer from %s", c->servers[c->server].name.c_str());
    next_server(c);
}

void on_readable(int, void* opaque) {
    auto* c = static_cast<radius_call*>(opaque);
    uint8_t buffer[kRadiusPacketMax + 1];
    for (;;) {
        const ssize_t n = recv(c->sock, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            // Refused (nothing listens there): the next server at once.
            qx_topic_debug("radius", 0, 0, "radius: %s refused", c->servers[c->server].name.c_str());
            next_server(c);
            return;
        }
        radius_reply reply;
        const char* why = "";
        if (radius_read_reply(buffer, static_cast<size_t>(n), c->id, c->authenticator,
                              c->servers[c->server].secret, &reply, &why) == 0) {
            qx_topic_debug("radius", 0, 0, "radius: reply %d from %s", reply.code,
                           c->servers[c->server].name.c_str());
            finish(c, reply.code, &reply);
            return;
        }
        qx_topic_debug("radius", 0, 0, "radius: reply dropped: %s", why);
    }
}

}  // namespace

radius_call* radius_auth(const std::vector<radius_server>& servers, const radius_request_fields& fields,
                         radius_done_fn done, void* arg) {
    if (servers.empty() || !done) return nullptr;
    // Refuse at once what no server could be sent.
    std::vector<uint8_t> probe;
    const uint8_t zero[kRadiusAuthLen] = {};
    if (radius_build_request(servers[0], 0, zero, fields, &probe) < 0) return nullptr;
    auto* c = new radius_call;
    c->servers = servers;
    c->fields = fields;
    c->done = done;
    c->arg = arg;
    if (!start_server(c)) {
        // Nothing could be sent; report from the loop, as every answer is.
        c->server = c->servers.size();
        T_event_timeout(0, on_unsent, c);
    }
    return c;
}

void radius_cancel(radius_call* call) {
    if (!call) return;
    close_socket(call);
    T_event_untimeout(on_unsent, call);
    delete call;
}
