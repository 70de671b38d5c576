// The RDP request/reply round trip over loopback as a benchmark body: the
// request, the reply and the acknowledgement of the reply, each handled as
// its endpoint handles datagrams from its socket. Shared by the benchmarks
// that measure what rides on it.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <memory>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "qxd/rdp.h"

namespace rdp_trip {

inline int answered;
inline RdpEndpoint* gateway_ep;
inline QxSet* answer_set;

inline int on_request(int, const RdpAddr* addr, QxSet*, const uint8_t*, int, void*) {
    gateway_ep->reply(addr, answer_set, "r", 1, nullptr, nullptr);
    return 0;
}

inline int on_reply(int code, const RdpAddr*, QxSet*, const uint8_t*, int, void*) {
    if (code == RDP_REPLY) ++answered;
    return RDP_CLOSED;
}

inline void BM_RdpRoundTrip(benchmark::State& state) {
    T_env* env = qxd_env_init();
    auto client = std::make_unique<RdpEndpoint>(env);
    auto gateway = std::make_unique<RdpEndpoint>(env);
    if (client->start() != 0 || gateway->start() != 0) {
        state.SkipWithError("no sockets");
        return;
    }
    gateway->set_request_handler(on_request, nullptr);
    gateway_ep = gateway.get();
    answer_set = qxset_read_text("(answer\n\t:value (1)\n)");
    QxSet* req = qxset_read_text("(request\n\t:name (probe)\n)");
    answered = 0;
    for (auto _ : state) {
        client->sendto(INADDR_LOOPBACK, gateway->port(), RDP_CMD_ENCRYPT, req, "abc", 3, on_reply, 0, nullptr);
        gateway->receive();  // the request, answered by a reply
        client->receive();   // the reply, acknowledged
        gateway->receive();  // the acknowledgement closes the reply
    }
    if (answered != static_cast<int>(state.iterations())) state.SkipWithError("round trips lost");
    state.SetItemsProcessed(state.iterations());
    qxset_free(req);
    qxset_free(answer_set);
    client.reset();
    gateway.reset();
    qxd_env_destroy(env);
}
}  // namespace rdp_trip

using rdp_trip::BM_RdpRoundTrip;
