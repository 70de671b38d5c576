// Main-mode establishment (pre-shared key, 3DES, SHA1, group 2) against one
// strongSwan responder: our engine as initiator beside strongSwan's own
// initiator (a second charon in a third namespace, started by swanctl
// --initiate), in the same run. No SA is stored at the start of a tunnel:
// both sides' SAs are ended between iterations, outside the timing.
// Counters: wall_ms and cpu_ms per tunnel on the initiator's side (ours:
// this process; theirs: the initiating charon, from /proc, plus swanctl's
// own start, measured alone as swanctl_ms and subtracted in wall_net_ms).
// The initiating charon logs at level 1, as our engine logs nothing here.
// wire_ms: packet 1 to packet 6 on the initiator's veth (dumpcap, read back
// with tshark), the same measure for both and free of swanctl's start.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>

#include "qxisakmp/isakmp_engine.h"
#include <openssl/bn.h>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "bench/ike_bench_rig.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using netns_peer::Capture;
using netns_peer::Charon;

IkeRig& shared_rig() {
    static IkeRig r(false, nullptr);
    return r;
}

void BM_OurInitiator(benchmark::State& state) {
    IkeRig& rig = shared_rig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    Charon& p = *rig.peer;
    install_test_hooks();
    const int fd = netns_peer::udp_socket_in(p.client(0).name, p.client(0).addr, 500);
    UdpPeer udp(fd, p.gw().addr, 500);
    const std::string pcap = p.dir() + "/ours.pcapng";
    auto cap = std::make_unique<Capture>(p.client(0), pcap);
    double wall = 0, cpu = 0;
    int64_t tunnels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hook_log() = HookLog{};
        ike_terminate_all(p);
        // The gateway's Delete of the last tunnel is not an answer.
        while (!udp.receive(30).empty()) {
        }
        state.ResumeTiming();
        const double w0 = now_ms(), c0 = process_cpu_ms();
        EngineDriver e;
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        r.phase1_only = 1;
        e.call();
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = "secret-one";
        qxike_give_credentials(e.cxt(), answer);
        int rc = e.call();
        while (rc == QXIKE_CONTINUE && e.request().out_len > 0) {
            const Bytes reply = udp.exchange(e.output());
            if (reply.empty()) break;
            rc = e.call(&reply);
        }
        wall += now_ms() - w0;
        cpu += process_cpu_ms() - c0;
        if (rc != QXIKE_END_TEST_MM) {
            state.SkipWithError(("main mode ended with " + std::to_string(rc) + " after " + std::to_string(tunnels) + " tunnels").c_str());
            break;
        }
        ++tunnels;
    }
    cap.reset();
    if (tunnels > 0) {
        state.counters["wall_ms"] = wall / static_cast<double>(tunnels);
        state.counters["cpu_ms"] = cpu / static_cast<double>(tunnels);
        state.counters["wire_ms"] = wire_ms(pcap, "isakmp.exchangetype == 2");
    }
    qxike_set_engine_hooks(QxIkeEngineHooks{});
}

void BM_StrongswanInitiator(benchmark::State& state) {
    IkeRig& rig = shared_rig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    strongswan_initiator(state, *rig.peer, ike_terminate_all, "--initiate --ike home --timeout 5",
                         [](const std::string& out) { return out.find("initiate completed successfully") != std::string::npos; },
                         "isakmp.exchangetype == 2");
}

}  // namespace

BENCHMARK(BM_OurInitiator)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrongswanInitiator)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
