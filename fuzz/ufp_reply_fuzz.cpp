// The direct URL-filtering client's reply reader: the server's bytes arrive
// over a socketpair on the event loop's connection layer, in random pieces,
// while a categorisation, a dictionary and a description request wait
// (identifiers 1 to 3). Whatever they hold, every waiter is answered once
// by the time the server hangs up. The option byte picks the read sizes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "qxauth/ufp.h"

namespace {

int g_answers = 0;
void on_cat(ufp_handle*, int, int bits, const unsigned char* mask, void*, void*, void*) {
    volatile unsigned char sink = 0;
    for (int i = 0; mask && i < (bits + 7) / 8; ++i) sink = static_cast<unsigned char>(sink ^ mask[i]);
    ++g_answers;
}
void on_dict(ufp_handle*, int, int, char** names, int count, int, void*) {
    for (int i = 0; names && i < count; ++i)
        if (!names[i]) std::abort();
    if (names && names[count]) std::abort();
    ++g_answers;
}
void on_desc(ufp_handle*, int, const char* text, void*) {
    if (text && std::string(text).size() > UFP_DESC_MAX) std::abort();
    ++g_answers;
}

void stop(void*) { T_event_do_exit(T_event_default_env()); }
void run_for(uint32_t ms) {
    static int guard;
    T_event_timeout(ms, stop, &guard);
    T_event_mainloop();
    T_event_untimeout(stop, &guard);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    ufp_direct_set_max_reply(8192);
    ufp_server* srv = ufp_make_server(0x0100007f, 0x5000);
    if (!srv) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) < 0) return 0;
    qxasync_conn* conn = qxasync_new_conn(sv[0]);
    if (!conn) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    auto* h = new ufp_handle{srv, 0};
    srv->last_id = 0;
    g_answers = 0;
    ufp_add_to_hash(srv, ufp_next_id(srv), h, UFP_REQ_CAT, reinterpret_cast<void (*)()>(on_cat), nullptr);
    ufp_add_to_hash(srv, ufp_next_id(srv), h, UFP_REQ_DICT, reinterpret_cast<void (*)()>(on_dict), nullptr);
    ufp_add_to_hash(srv, ufp_next_id(srv), h, UFP_REQ_DESC, reinterpret_cast<void (*)()>(on_desc), nullptr);
    ufp_connected(conn, srv, 0);
    fuzz::Pieces pieces(in.payload, in.options);
    while (!pieces.done() && srv->conn) {
        const std::string_view piece = pieces.next();
        if (send(sv[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        run_for(1);
    }
    // The server hangs up: what still waits fails.
    close(sv[1]);
    for (int i = 0; i < 200 && srv->conn; ++i) run_for(2);
    if (srv->conn || g_answers != 3) std::abort();
    ufp_direct_delete(h);
    return 0;
}
