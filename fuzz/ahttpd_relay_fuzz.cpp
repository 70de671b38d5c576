// The HTTP security server relaying a server's reply: a request goes out on
// a socket pair standing for the server connection, and the server's bytes
// arrive in pieces. Option bits: 0 content security (Java stripped), 1
// proxied replies refused, 2 chunked replies allowed under content
// security, 3 the client asks for keep-alive. Every session must end once
// both peers leave.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxsock.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_forward.h"

namespace {

int g_server = -1;  // our end of the server connection
int g_strip = 0;
int g_taken = 0;  // the session took the server connection (and closes it)

// The destination step's part: the server connection is already there.
int to_server(http_sn* sn) {
    if (make_compare_uri(sn) == -2) return 1;
    sn->serv_sock = g_server;
    g_taken = 1;
    sn->serv_state = 2;
    ++http_count.server_socks;
    if (g_strip) sn->response = qxset_read_text("(response :strip_java (true))");
    connect_foreign_host_to_www_server(g_server, sn);
    return 0;
}

void stop(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

void drain(int fd) {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

void pump(T_env* env, int client, int server) {
    T_event_do_timeout(env, 1, stop, env);
    T_event_do_mainloop(env);
    drain(client);
    drain(server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static T_env* env = [] {
        T_env* e = qxd_env_init();
        ahttpd_set_env(e);
        ahttpd_register_forwarding();
        return e;
    }();
    fuzz::Input in = fuzz::split_options(data, size);
    http_conf = http_settings{};
    g_strip = in.options & 1;
    if (in.options & 2) http_conf.allow_proxied = 0;
    if (in.options & 4) http_conf.allow_chunked = 4;
    ahttpd_set_continue(to_server);
    int client[2], server[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, client) != 0) return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, server) != 0) {
        close(client[0]);
        close(client[1]);
        return 0;
    }
    for (int fd : {client[0], client[1], server[0], server[1]}) os_set_nonblocking(fd);
    g_server = server[0];
    g_taken = 0;
    ahttpd_start_session(client[0], 0x0100007f, 0x3930);
    std::string request = "GET http://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (in.options & 8) request += "Proxy-Connection: Keep-alive\r\n";
    request += "\r\n";
    if (write(client[1], request.data(), request.size()) < 0) abort();
    pump(env, client[1], server[1]);
    fuzz::Pieces pieces(in.payload, in.options);
    while (!pieces.done() && http_count.sessions_allocated > 0) {
        std::string_view piece = pieces.next();
        if (write(server[1], piece.data(), piece.size()) < 0) break;
        pump(env, client[1], server[1]);
    }
    shutdown(server[1], SHUT_WR);
    for (int i = 0; i < 20 && http_count.sessions_allocated > 0; ++i) pump(env, client[1], server[1]);
    shutdown(client[1], SHUT_WR);
    for (int i = 0; i < 1000 && http_count.sessions_allocated > 0; ++i) pump(env, client[1], server[1]);
    if (http_count.sessions_allocated != 0 || http_count.client_socks != 0 || http_count.server_socks != 0) {
        fprintf(stderr, "left: %d %d %d\n", http_count.sessions_allocated, http_count.client_socks,
                http_count.server_socks);
        abort();
    }
    // A session that never took the server connection leaves it to us.
    if (!g_taken) close(server[0]);
    close(server[1]);
    close(client[1]);
    return 0;
}
