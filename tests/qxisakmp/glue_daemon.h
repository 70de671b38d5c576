// The IKE daemon with the engine's user glue in a client network namespace,
// against charon's pre-shared-key connection "rw": the daemon's start with
// the glue's receivers, one hosts request, turns of its loop, and its stop.
#pragma once

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxu/qxevent.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/netns_peer.h"

namespace glue_daemon {

// Aggressive mode, pre-shared key "secret-one" for alice@test.
inline std::string psk_conf(const std::string& gw_addr) {
    return "connections {\n  rw {\n    version = 1\n    aggressive = yes\n    proposals = 3des-sha1-modp1024\n"
           "    local_addrs = " + gw_addr + "\n"
           "    local {\n      auth = psk\n      id = gw.test\n    }\n"
           "    remote {\n      auth = psk\n      id = alice@test\n    }\n"
           "    children {\n      net {\n        local_ts = " + gw_addr + "/32\n        esp_proposals = 3des-sha1\n"
           "      }\n    }\n  }\n}\n"
           "secrets {\n  ike-alice {\n    id-1 = alice@test\n    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n}\n";
}

inline void receive_reply(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    qxisakmp_client_receive(hdr, body, len);
}

// charon with connection rw, the DH groups and the driver open: the
// addresses of the client (own) and of the gateway, in host order.
struct Setup {
    std::unique_ptr<netns_peer::Charon> peer = std::make_unique<netns_peer::Charon>();
    IkeGroups groups;
    std::shared_ptr<QxDriver> drv;
    uint32_t own = 0, gw = 0;
    // Empty when ready, else what failed.
    std::string start() {
        if (!peer->start()) return netns_peer::read_file(peer->files() + "/charon.out");
        if (!peer->load(psk_conf(peer->gw().addr))) return "charon did not load the connection";
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        if (!drv) return "no driver";
        drv->reset();
        if (qx_kernel_open() != 0) return "the kernel device did not open";
        own = ntohl(inet_addr(peer->client().addr.c_str()));
        gw = ntohl(inet_addr(peer->gw().addr.c_str()));
        return "";
    }
};

// Starts the daemon bound to own (host order) in the namespace; the
// daemon's replies go through the client engine's receivers to the glue,
// as in the engine. 0 or the start's failure.
inline int start(const std::string& name_space, uint32_t own) {
    qxisakmpd_set_engine(IkeEngine{});
    qxisakmpd_set_bind_address(htonl(own));
    qxisakmpd_set_port(500);
    qxisakmpd_set_peer_port(500);
    const int r = netns_peer::in_namespace(name_space, [] { return qxisakmpd_init(1, nullptr); });
    if (r != 0) return r;
    QxIkeEngineHooks hooks = qxike_engine_hooks();
    hooks.ask_credentials = qxuserc_isakmp_ask_credentials;
    qxike_set_engine_hooks(hooks);
    QxIsakmpEngineCalls calls;
    calls.error = qxuserc_isakmp_error;
    calls.success = qxuserc_isakmp_report_success;
    calls.log = Kestrevane_isakmp_log;
    qxisakmp_set_engine_calls(calls);
    qxike_set_client_receiver(receive_reply);
    return 0;
}

// A hosts request from own to the gateway (pre-shared key or hybrid).
inline int send_hosts_request(uint32_t own, uint32_t gw) {
    std::vector<uint8_t> block(ISAKMPD_BLOCK_LEN, 0);
    const uint32_t ids[5] = {1, own, own, gw, gw};
    std::memcpy(block.data() + RQB_IDS, ids, sizeof ids);
    uint32_t methods[2] = {0x2, 0x10};
    return qxike_send_request(ISAKMPD_REQ_HOSTS, gw, reinterpret_cast<uint8_t*>(methods), nullptr, 3, block.data());
}

// One turn: timers, then what the peer sent within 20 ms.
inline void turn() {
    T_event_run_timers(T_event_default_env());
    pollfd p{qxisakmpd_socket(), POLLIN, 0};
    while (poll(&p, 1, 20) == 1) {
        qxisakmpd_recv_from_peer(qxisakmpd_socket(), nullptr);
        T_event_run_timers(T_event_default_env());
    }
}

inline void stop() {
    qxisakmpd_shutdown();
    qxisakmpd_set_engine(IkeEngine{});
    qxike_set_engine_hooks(QxIkeEngineHooks{});
    qxike_set_client_receiver(nullptr);
    qxisakmp_set_engine_calls({});
    T_event_run_timers(T_event_default_env());
    qxisakmpd_set_bind_address(htonl(INADDR_ANY));
}

}  // namespace glue_daemon
