// Ping results: the peer's type, and each way a ping can fail, on a clock
// the test moves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

enum class Peer { internal, tcp_server, silent, hangs_up, closed_port, unreachable };

class Ping : public Pair, public ::testing::WithParamInterface<std::pair<Peer, int>> {};

TEST_P(Ping, ReportsOnceAndDropsItsComm) {
    auto [kind, want] = GetParam();
    // The pinger lives in an environment of its own, so that a peer
    // described by address and port is reached over TCP.
    kelda_env* far = kelda_init(0);
    kelda_env_set_loop(far, loop.get());
    kelda_entity* pinger = kelda_init_entity(far, &kClientType, 0);
    uint16_t port = kelda_entity_port(server);
    int raw = -1;
    if (kind == Peer::silent || kind == Peer::hangs_up || kind == Peer::closed_port) {
        raw = listen_loopback(&port);
        ASSERT_GE(raw, 0);
        if (kind == Peer::closed_port) {
            ::close(raw);
            raw = -1;
        }
    }
    kelda_entity* peer = nullptr;
    if (kind == Peer::internal) {
        peer = server;
        kelda_destroy_entity(pinger);
        pinger = kelda_init_entity(env, &kClientType, 0);
    } else if (kind == Peer::unreachable) {
        peer = kelda_init_entity(far, &kServerType, 0);  // neither running nor addressed
    } else {
        peer = kelda_init_entity(far, &kServerType, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT,
                                 static_cast<int>(port), 0);
    }
    ASSERT_NE(peer, nullptr);
    g_skew = 0;
    T_event_set_clock(loop.get(), skewed_clock, nullptr);
    PingResult r;
    kelda_ping_start(pinger, peer, on_ping, &r, 30000);
    if (kind == Peer::hangs_up) {
        loop.run_for(20);
        int fd = ::accept(raw, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    if (kind == Peer::silent) {
        loop.run_for(20);
        EXPECT_EQ(r.calls, 0);
        g_skew = 31000;  // past the time-out, without waiting for it
    }
    EXPECT_TRUE(loop.run_until([&] { return r.calls == 1; }));
    EXPECT_EQ(r.result, want);
    EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(pinger) == 0; }));
    loop.run_for(10);
    EXPECT_EQ(r.calls, 1);
    T_event_set_clock(loop.get(), nullptr, nullptr);
    g_skew = 0;
    kelda_env_destroy(far);
    if (pinger && kind == Peer::internal) kelda_destroy_entity(pinger);
    if (raw >= 0) ::close(raw);
}

INSTANTIATE_TEST_SUITE_P(Results, Ping,
                         ::testing::Values(std::pair{Peer::internal, 41}, std::pair{Peer::tcp_server, 41},
                                           std::pair{Peer::silent, -5}, std::pair{Peer::hangs_up, -4},
                                           std::pair{Peer::closed_port, -1}, std::pair{Peer::unreachable, -2}));

}  // namespace
