// Phase 1 (main mode, pre-shared key, 3DES, SHA1, group 2) and quick mode
// (ESP 3DES HMAC-SHA1, tunnel) against one strongSwan responder: our engine
// as initiator beside strongSwan's own initiator (a second charon in a
// third namespace, swanctl --initiate --child), in the same run. Both
// sides' SAs are ended between iterations, outside the timing. Where the
// kernel refuses ESP states the initiators' child ends at its install
// (charon sends no packet 3 then; ours is sent and ends the measure),
// after both have derived the keys. Counters as in ike_mm_bench: wall_ms,
// cpu_ms (ours: this process; theirs: the initiating charon, from /proc),
// swanctl_ms and wall_net_ms, wire_ms from the first main-mode packet to
// the last quick-mode packet on the initiator's veth.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/ike_bench_rig.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_qm.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using netns_peer::Capture;
using netns_peer::Charon;

const char* const kWire = "isakmp.exchangetype == 2 || isakmp.exchangetype == 32";

// Quick mode needs the prepared proposal lists and plain ISAKMP ports.
std::string prepare_quick_mode() {
    if (qxisakmp_prepare_lists(0) != 0) return "the proposal lists cannot be made";
    qxike_set_force_udp_encapsulation(0);
    return "";
}

IkeRig& shared_rig() {
    static IkeRig r(true, prepare_quick_mode);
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
    const uint32_t own = ntohl(inet_addr(p.client(0).addr.c_str())), gw = ntohl(inet_addr(p.gw().addr.c_str()));
    const std::string pcap = p.dir() + "/ours.pcapng";
    auto cap = std::make_unique<Capture>(p.client(0), pcap);
    double wall = 0, cpu = 0;
    int64_t tunnels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hook_log() = HookLog{};
        ike_terminate_all(p);
        while (!udp.receive(30).empty()) {
        }
        state.ResumeTiming();
        const double w0 = now_ms(), c0 = process_cpu_ms();
        EngineDriver e;
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        r.ranges = {1, own, own, gw, gw};
        const uint8_t methods[8] = {3, 0, 1, 0, 0, 0, 0, 0};
        std::memcpy(r.methods, methods, sizeof methods);
        e.call();
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = "secret-one";
        qxike_give_credentials(e.cxt(), answer);
        int rc = e.call();
        while ((rc == QXIKE_CONTINUE || rc == QXIKE_P1_SA_ESTABLISHED) && e.request().out_len > 0) {
            const Bytes reply = udp.exchange(e.output());
            if (reply.empty()) break;
            rc = e.call(&reply);
        }
        if (rc == QXIKE_P2_SA_ESTABLISHED) udp.send(e.output());
        wall += now_ms() - w0;
        cpu += process_cpu_ms() - c0;
        if (rc != QXIKE_P2_SA_ESTABLISHED) {
            state.SkipWithError(("quick mode ended with " + std::to_string(rc) + " after " + std::to_string(tunnels) +
                                 " tunnels")
                                    .c_str());
            break;
        }
        ++tunnels;
    }
    cap.reset();
    if (tunnels > 0) {
        state.counters["wall_ms"] = wall / static_cast<double>(tunnels);
        state.counters["cpu_ms"] = cpu / static_cast<double>(tunnels);
        state.counters["wire_ms"] = wire_ms(pcap, kWire);
    }
    qxike_set_engine_hooks(QxIkeEngineHooks{});
}

void BM_StrongswanInitiator(benchmark::State& state) {
    IkeRig& rig = shared_rig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    strongswan_initiator(state, *rig.peer, ike_terminate_all, "--initiate --child net --timeout 5",
                         [](const std::string& out) {
        // The child's keys are made either way; a kernel without ESP
        // refuses only their install.
        return out.find("initiate completed successfully") != std::string::npos ||
               out.find("unable to install") != std::string::npos;
    },
                         kWire);
}

}  // namespace

BENCHMARK(BM_OurInitiator)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrongswanInitiator)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
