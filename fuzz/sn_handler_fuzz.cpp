// The session-authentication agent protocol: the agent's bytes arrive over
// a socketpair on the event loop's connection layer, in line mode, as they
// do from a real agent; the request must end, with one verdict, whatever
// they hold. Option bit 0: old agents allowed; bit 1: this side speaks
// protocol version 0x20000; bits 2-7 pick the read sizes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "qxauth/sesauth/sesauth.h"
#include "qxauth/sesauth/sesauth_internal.h"

namespace {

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
    sesauth_settings& cfg = sesauth_config();
    cfg = sesauth_settings{};
    cfg.allow_old_agents = in.options & 1;
    cfg.protocol_version = (in.options & 2) ? kSnProtocolVersion : 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) < 0) return 0;
    qxasync_conn* conn = qxasync_new_conn(sv[0]);
    if (!conn) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    sn_request* req = sn_request_new();
    req->conn = {0x0100007f, 1030, 0x0200007f, 23, 6};
    if (sn_agent_connected(req, conn) == 0) qxasync_end_conn(conn);
    fuzz::Pieces pieces(in.payload, in.options >> 2);
    while (!pieces.done() && sesauth_live_requests() > 0) {
        const std::string_view piece = pieces.next();
        if (send(sv[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        run_for(1);
        char sink[8192];
        while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    // The agent hangs up: the request ends.
    close(sv[1]);
    for (int i = 0; i < 200 && sesauth_live_requests() > 0; ++i) run_for(2);
    if (sesauth_live_requests() != 0) std::abort();
    return 0;
}
