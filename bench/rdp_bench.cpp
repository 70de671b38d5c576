// RDP request/reply round trips over loopback beside a plain UDP echo pair
// in the same program (the floor). A round trip: the request, the reply and
// the acknowledgement of the reply, each handled as its endpoint handles
// datagrams from its socket.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "bench/rdp_trip.h"
#include "qxd/rdp.h"

namespace {

// A gateway endpoint's cap: incoming requests are kept 180 s each.
constexpr int kTrips = 4000;

BENCHMARK(BM_RdpRoundTrip)->Iterations(kTrips);

int udp_socket() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

sockaddr_in name_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

void BM_UdpEcho(benchmark::State& state) {
    int a = udp_socket(), b = udp_socket();
    sockaddr_in to_b = name_of(b), to_a = name_of(a);
    uint8_t buf[200] = {};
    for (auto _ : state) {
        sendto(a, buf, 110, 0, reinterpret_cast<sockaddr*>(&to_b), sizeof to_b);
        ssize_t n = recv(b, buf, sizeof buf, 0);
        sendto(b, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a);
        benchmark::DoNotOptimize(recv(a, buf, sizeof buf, 0));
    }
    state.SetItemsProcessed(state.iterations());
    close(a);
    close(b);
}
BENCHMARK(BM_UdpEcho)->Iterations(kTrips);

}  // namespace
