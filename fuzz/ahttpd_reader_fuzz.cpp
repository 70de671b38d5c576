// The HTTP security server reading a request from its client over a socket
// pair, the bytes arriving in pieces. Option bits: 0 replies keep the
// connection alive (pipelined requests follow), 1 small header limits,
// 2 no character check. Every session must end once the client leaves.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxsock.h"
#include "qxauth/ahttpd/ahttpd.h"

namespace {

int keep_alive(http_sn* sn) {
    if (make_compare_uri(sn) == -2) return 1;
    sn->keep_alive = 1;
    end_session(sn, 0);
    return 1;
}

void stop(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

// One pass over the ready sockets and due timers (the loop's timers run
// before it waits, so the stop is a millisecond away).
void pump(T_env* env, int peer) {
    T_event_do_timeout(env, 1, stop, env);
    T_event_do_mainloop(env);
    char sink[4096];
    while (read(peer, sink, sizeof sink) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static T_env* env = [] {
        T_env* e = qxd_env_init();
        ahttpd_set_env(e);
        return e;
    }();
    fuzz::Input in = fuzz::split_options(data, size);
    http_conf = http_settings{};
    if (in.options & 2) {
        http_conf.max_header_num = 20;
        http_conf.max_header_length = 100;
    }
    if (in.options & 4) http_conf.validate_requests = 0;
    ahttpd_set_continue(in.options & 1 ? keep_alive : nullptr);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    os_set_nonblocking(pair[0]);
    os_set_nonblocking(pair[1]);
    ahttpd_start_session(pair[0], 0x0100007f, 0x3930);
    fuzz::Pieces pieces(in.payload, in.options);
    while (!pieces.done() && http_count.sessions_allocated > 0) {
        std::string_view piece = pieces.next();
        if (write(pair[1], piece.data(), piece.size()) < 0) break;
        // A session reading its request gets each piece through its read
        // callback at once; any other state goes through the loop.
        http_sn* sn = http_live_head();
        if (sn && sn->read_armed) read_from_clnt(sn->clnt_sock, sn);
        else pump(env, pair[1]);
    }
    shutdown(pair[1], SHUT_WR);
    for (int i = 0; i < 1000 && http_count.sessions_allocated > 0; ++i) pump(env, pair[1]);
    if (http_count.sessions_allocated != 0 || http_count.client_socks != 0) {
        fprintf(stderr, "left: %d %d\n", http_count.sessions_allocated, http_count.client_socks);
        abort();
    }
    close(pair[1]);
    return 0;
}
