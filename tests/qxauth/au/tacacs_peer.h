// A TACACS+ server for the tests, written from RFC 8907 on its own (no
// code of the client): ASCII login on the event loop, users scripted by
// name, and a hook that damages its replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "lib/qxu/qxevent.h"
#include "radius_peer.h"

namespace autest {

constexpr const char* kTacacsKey = "tackey";

// The pad of RFC 8907 section 4.5, XORed over the body.
inline void tac_crypt(const uint8_t* header, const std::string& key, uint8_t* body, size_t n) {
    uint8_t md[16];
    for (size_t at = 0; at < n; at += 16) {
        std::vector<uint8_t> in(header + 4, header + 8);
        in.insert(in.end(), key.begin(), key.end());
        in.push_back(header[0]);
        in.push_back(header[2]);
        if (at) in.insert(in.end(), md, md + 16);
        qxmd5_ctx ctx;
        qxmd5_init(&ctx);
        qxmd5_update(&ctx, in.data(), in.size());
        qxmd5_final(md, &ctx);
        for (size_t i = 0; i < 16 && at + i < n; ++i) body[at + i] ^= md[i];
    }
}

// A listening TCP socket on loopback (non-blocking) and its port.
inline int tcp_listener(int* port) {
    const int s = loopback_socket(SOCK_STREAM, port);
    listen(s, 8);
    return s;
}

struct TacReply {
    uint8_t status;
    uint8_t flags;
    std::string msg;
};

class TacacsServer {
public:
    // Replies as packets, after the server wrote them; the hook may change,
    // split or drop them.
    std::function<std::vector<std::vector<uint8_t>>(std::vector<uint8_t>)> damage;
    // Each request body the server read, decoded.
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<std::string> users;
    // Every packet on the wire as sent: true for the client's.
    std::vector<std::pair<bool, std::vector<uint8_t>>> wire;

    TacacsServer() {
        listen_ = tcp_listener(&port);
        T_event_set_read(listen_, on_accept, this);
    }
    ~TacacsServer() {
        T_event_untimeout(send_pending, this);
        for (auto& [fd, conn] : conns_) {
            T_event_clear_read(fd);
            close(fd);
        }
        T_event_clear_read(listen_);
        close(listen_);
    }
    int port = 0;

private:
    struct Conn {
        std::vector<uint8_t> in;
        std::string user;
        int step = 0;
        bool asking_user = false;
    };

    static void on_accept(int, void* opaque) {
        auto* self = static_cast<TacacsServer*>(opaque);
        const int fd = accept(self->listen_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        self->conns_[fd] = Conn{};
        T_event_set_read(fd, on_data, self);
    }

    static void on_data(int fd, void* opaque) {
        auto* self = static_cast<TacacsServer*>(opaque);
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            T_event_clear_read(fd);
            close(fd);
            self->conns_.erase(fd);
            return;
        }
        Conn& c = self->conns_[fd];
        c.in.insert(c.in.end(), buf, buf + n);
        while (c.in.size() >= 12) {
            const uint32_t len = uint32_t(c.in[8]) << 24 | uint32_t(c.in[9]) << 16 | uint32_t(c.in[10]) << 8 | c.in[11];
            if (c.in.size() < 12 + len) return;
            std::vector<uint8_t> header(c.in.begin(), c.in.begin() + 12);
            std::vector<uint8_t> body(c.in.begin() + 12, c.in.begin() + 12 + len);
            self->wire.push_back({true, std::vector<uint8_t>(c.in.begin(), c.in.begin() + 12 + len)});
            c.in.erase(c.in.begin(), c.in.begin() + 12 + len);
            tac_crypt(header.data(), kTacacsKey, body.data(), body.size());
            self->bodies.push_back(body);
            self->answer(fd, c, header, body);
        }
    }

    // The script: a start without a name is asked for one; "pass" logs in
    // with "pw"; "data" is asked a shown token, then a hidden PIN "1234";
    // "error" and "restart" get those statuses; anyone else gets FAIL, a
    // start that does not parse ERROR.
    TacReply script(Conn& c, const std::vector<uint8_t>& body) {
        if (c.step++ == 0) {
            if (body.size() < 8 || 8u + body[4] + body[5] + body[6] + body[7] != body.size()) return {7, 0, "bad start"};
            c.user.assign(body.begin() + 8, body.begin() + 8 + body[4]);
            if (c.user.empty()) {
                // Asked for, as clients that start without a name expect.
                c.asking_user = true;
                return {4, 0, "Username: "};
            }
            return first_reply(c);
        }
        if (body.size() < 5) return {7, 0, "bad continue"};
        const std::string answer(body.begin() + 5, body.begin() + 5 + (body[0] << 8 | body[1]));
        if (c.asking_user) {
            c.asking_user = false;
            c.user = answer;
            c.step = 1;
            return first_reply(c);
        }
        if (c.user == "pass") return {answer == "pw" ? uint8_t(1) : uint8_t(2), 0, ""};
        if (c.user == "data" && c.step == 2) return {3, 1, "PIN: "};
        if (c.user == "data") return {answer == "1234" ? uint8_t(1) : uint8_t(2), 0, ""};
        return {7, 0, ""};
    }

    TacReply first_reply(Conn& c) {
        users.push_back(c.user);
        if (c.user == "pass") return {5, 1, "Password: "};
        if (c.user == "data") return {3, 0, "Token: "};
        if (c.user == "error") return {7, 0, "server error"};
        if (c.user == "restart") return {6, 0, ""};
        return {2, 0, "who?"};
    }

    void answer(int fd, Conn& c, const std::vector<uint8_t>& request_header, const std::vector<uint8_t>& body) {
        const TacReply r = script(c, body);
        std::vector<uint8_t> reply_body = {r.status, r.flags, uint8_t(r.msg.size() >> 8), uint8_t(r.msg.size()), 0, 0};
        reply_body.insert(reply_body.end(), r.msg.begin(), r.msg.end());
        std::vector<uint8_t> p(request_header.begin(), request_header.end());
        p[2] = static_cast<uint8_t>(request_header[2] + 1);
        p[8] = p[9] = 0;
        p[10] = static_cast<uint8_t>(reply_body.size() >> 8);
        p[11] = static_cast<uint8_t>(reply_body.size());
        tac_crypt(p.data(), kTacacsKey, reply_body.data(), reply_body.size());
        p.insert(p.end(), reply_body.begin(), reply_body.end());
        wire.push_back({false, p});
        pending_fd_ = fd;
        pending_ = damage ? damage(p) : std::vector<std::vector<uint8_t>>{p};
        send_pending(this);
    }

    // Sends the pieces in order; an empty piece waits 2 ms, so that the
    // client reads what came before it on its own.
    static void send_pending(void* opaque) {
        auto* self = static_cast<TacacsServer*>(opaque);
        while (!self->pending_.empty()) {
            const auto piece = self->pending_.front();
            self->pending_.erase(self->pending_.begin());
            if (piece.empty()) {
                T_event_timeout(2, send_pending, self);
                return;
            }
            send(self->pending_fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
        }
    }

    std::vector<std::vector<uint8_t>> pending_;
    int pending_fd_ = -1;

    int listen_ = -1;
    std::map<int, Conn> conns_;
};

}  // namespace autest
