// Authentications per second against one private FreeRADIUS on loopback:
// our client on the event loop with N requests in flight (each answer
// issues the next request) next to FreeRADIUS's own radclient -p N sending
// the same users. Both sign every request with a Message-Authenticator.
// radclient's figure includes its start-up, spread over kBatch requests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/qxu/qxevent.h"
#include "qxauth/au/radius.h"
#include "tests/qxauth/au/radius_peer.h"

namespace {

constexpr int kBatch = 2000;

autest::FreeRadius g_server;
std::string g_dir;

void fail(const std::string& what) {
    std::fprintf(stderr, "radius_bench: %s\n", what.c_str());
    g_server.stop();
    std::exit(1);
}

autest::FreeRadius& server() {
    static bool started = [] {
        char tmpl[] = "/tmp/radius_bench.XXXXXX";
        if (!mkdtemp(tmpl)) fail("no temporary folder");
        g_dir = tmpl;
        const std::string why = g_server.start(g_dir + "/raddb");
        if (!why.empty()) fail(why);
        std::ofstream requests(g_dir + "/requests");
        for (int i = 0; i < kBatch; ++i)
            requests << "User-Name = \"alice\", User-Password = \"alicepw\", NAS-IP-Address = 127.0.0.1, "
                        "Message-Authenticator = 0x00\n\n";
        return true;
    }();
    (void)started;
    return g_server;
}

struct Batch {
    std::vector<radius_server> servers;
    radius_request_fields fields;
    int to_issue = 0;
    int in_flight = 0;
    int accepted = 0;
};

void issue(Batch* b);

void answered(void* arg, int result, const radius_reply*) {
    auto* b = static_cast<Batch*>(arg);
    b->in_flight--;
    if (result == RADIUS_ACCESS_ACCEPT) b->accepted++;
    if (b->to_issue > 0) {
        issue(b);
    } else if (b->in_flight == 0) {
        T_event_do_exit(T_event_default_env());
    }
}

void issue(Batch* b) {
    b->to_issue--;
    b->in_flight++;
    if (!radius_auth(b->servers, b->fields, answered, b)) fail("request not built");
}

void BM_OurClient(benchmark::State& state) {
    const int in_flight = static_cast<int>(state.range(0));
    Batch b;
    radius_server s;
    s.name = "bench";
    s.addr = htonl(INADDR_LOOPBACK);
    s.port = static_cast<uint16_t>(server().port1);
    s.secret = autest::kRadiusSecret;
    s.timeout_ms = 2000;
    s.retries = 2;
    b.servers = {s};
    b.fields.user = "alice";
    b.fields.password = "alicepw";
    b.fields.client_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        b.to_issue = kBatch;
        b.accepted = 0;
        for (int i = 0; i < in_flight; ++i) issue(&b);
        T_event_mainloop();
        if (b.accepted != kBatch) fail("not every request was accepted: " + std::to_string(b.accepted));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Radclient(benchmark::State& state) {
    const std::string cmd = "radclient -q -p " + std::to_string(state.range(0)) + " -f " + (server(), g_dir) +
                            "/requests 127.0.0.1:" + std::to_string(server().port1) + " auth " + autest::kRadiusSecret;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) fail("radclient failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_OurClient)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Radclient)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

struct StopServer {
    ~StopServer() { g_server.stop(); }
} g_stop;

}  // namespace
