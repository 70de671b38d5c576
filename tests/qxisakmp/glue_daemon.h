// The IKE daemon with the engine's user glue in a client network namespace,
// against charon's connection "rw": charon and the driver, the daemon's start
// with the glue's receivers, one hosts request, the reports the glue posts,
// and the daemon's stop. Turns of its loop are daemon_turn().
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_report.h"
#include "tests/qxisakmp/charon_log.h"
#include "tests/qxisakmp/daemon_in_netns.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/netns_peer.h"

namespace glue_daemon {

inline void receive_reply(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    qxisakmp_client_receive(hdr, body, len);
}

// charon with connection rw (aggressive mode, pre-shared key "secret-one"
// for alice@test), the DH groups and the driver open: the addresses of the
// client (own) and of the gateway, in host order.
struct Setup {
    std::unique_ptr<netns_peer::Charon> peer = std::make_unique<netns_peer::Charon>();
    IkeGroups groups;
    std::shared_ptr<QxDriver> drv;
    uint32_t own = 0, gw = 0;
    // Empty when ready, else what failed.
    std::string start() {
        if (!peer->start()) return netns_peer::read_file(peer->files() + "/charon.out");
        if (!peer->load(aggressive_psk_conf(peer->gw().addr))) return "charon did not load the connection";
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        if (!drv) return "no driver";
        drv->reset();
        if (qx_kernel_open() != 0) return "the kernel device did not open";
        own = ntohl(inet_addr(peer->client().addr.c_str()));
        gw = ntohl(inet_addr(peer->gw().addr.c_str()));
        return "";
    }
};

// The glue's receivers of the daemon's requests and replies, as the engine
// installs them; success may stand in for the glue's success report.
inline void install_glue(decltype(QxIsakmpEngineCalls::success) success = qxuserc_isakmp_report_success) {
    QxIkeEngineHooks hooks = qxike_engine_hooks();
    hooks.ask_credentials = qxuserc_isakmp_ask_credentials;
    qxike_set_engine_hooks(hooks);
    QxIsakmpEngineCalls calls;
    calls.error = qxuserc_isakmp_error;
    calls.success = success;
    calls.log = Kestrevane_isakmp_log;
    qxisakmp_set_engine_calls(calls);
    qxike_set_client_receiver(receive_reply);
    IkeEngine engine = qxisakmpd_engine();
    engine.report_state = qxuserc_isakmp_report_negotiation;
    qxisakmpd_set_engine(engine);
}

// Starts the daemon bound to own (host order) in the namespace, with the
// glue installed. 0 or the start's failure.
inline int start(const std::string& name_space, uint32_t own) {
    qxisakmpd_set_engine(IkeEngine{});
    qxisakmpd_set_bind_address(htonl(own));
    qxisakmpd_set_port(500);
    qxisakmpd_set_peer_port(500);
    const int r = netns_peer::in_namespace(name_space, [] { return qxisakmpd_init(1, nullptr); });
    if (r != 0) return r;
    install_glue();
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

inline void turn() { daemon_turn(); }

inline void stop() {
    qxisakmpd_shutdown();
    qxisakmpd_set_engine(IkeEngine{});
    qxike_set_engine_hooks(QxIkeEngineHooks{});
    qxike_set_client_receiver(nullptr);
    qxisakmp_set_engine_calls({});
    T_event_run_timers(T_event_default_env());
    qxisakmpd_set_bind_address(htonl(INADDR_ANY));
}

// Keeps what the glue posts: the IKE report sets (types 16 and 24, copies),
// error codes and the status lines shown, in order.
class Reports : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        std::lock_guard lock(mutex_);
        if (r->type() == 5 && r->error()) errors_.push_back(r->error()->code);
        if (r->type() == 6 && r->object()) lines_.emplace_back(r->object()->name().text());
        if ((r->type() == 16 || r->type() == 24) && r->object()) {
            QxSet* copy = qxobj_copy(r->object());
            QxSet_ref(copy);
            sets_.push_back({r->type(), copy});
        }
        return 0;
    }
    ~Reports() override {
        for (auto& s : sets_) QxSet_unref(s.second);
    }
    std::vector<std::pair<int, QxSet*>> sets() {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    std::vector<int> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, QxSet*>> sets_;
    std::vector<int> errors_;
    std::vector<std::string> lines_;
};

}  // namespace glue_daemon
