// Helpers for the connection tests: a loop that stops itself, loopback
// sockets, and handlers that forward to a per-connection closure.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxsock.h"

namespace asynctest {

// What a test's connection does and what happened to it; the connection's
// spare word points here.
struct Probe {
    std::function<int(qxasync_conn*, char*, int)> on_data;
    std::function<void(qxasync_conn*)> on_end_fn;
    int calls = 0;
    int ended = 0;
    int end_reason = -1;
    int connect_results = 0;  // handler(null, ...) calls
    int connect_error = 0;
    qxasync_conn* conn = nullptr;
    bool exit_on_end = true;
};

inline int probe_handler(qxasync_conn* c, void* data, int n) {
    auto* p = reinterpret_cast<Probe*>(c->spare);
    ++p->calls;
    return p->on_data ? p->on_data(c, static_cast<char*>(data), n) : 1;
}

inline void probe_end(qxasync_conn* c) {
    auto* p = reinterpret_cast<Probe*>(c->spare);
    ++p->ended;
    p->end_reason = c->end_reason;
    p->conn = nullptr;
    if (p->on_end_fn) p->on_end_fn(c);
    if (p->exit_on_end) T_event_do_exit(c->env);
}

inline void attach(qxasync_conn* c, Probe* p, int wanted, uint32_t mode = 0) {
    c->spare = reinterpret_cast<uintptr_t>(p);
    c->handler = probe_handler;
    c->end_handler = probe_end;
    c->wanted = wanted;
    c->mode = mode;
    p->conn = c;
}

inline void exit_timer(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

// Runs the loop until something exits it, or the guard (a failure) does.
inline void run(T_env* env, uint32_t guard_ms = 4000) {
    T_event_do_timeout(env, guard_ms, exit_timer, env);
    T_event_do_mainloop(env);
    T_event_do_untimeout(env, exit_timer, env);
}

// A connected pair; fd[0] goes to the connection, fd[1] stays blocking for
// the test's side.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        if (qx_socketpair(AF_INET, SOCK_STREAM, 0, fd) == 0) os_set_nonblocking(fd[0]);
    }
    ~Pair() {
        if (fd[1] >= 0) ::close(fd[1]);
    }
    // fd[0] is closed by its connection.
    int take() { return fd[0]; }
};

inline int listen_on_loopback(uint16_t* port, int backlog = 16) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s, backlog) < 0) {
        ::close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace asynctest
