// The ISAKMP daemon with its socket in a client namespace of the harness,
// run by hand: its socket and timers are served for a while, and the
// credentials request of the engine is answered as the user interface
// would with a user name and pre-shared secret.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmpd.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"

// One turn of the daemon's loop: timers, then what the peer sent within
// 20 ms.
inline void daemon_turn() {
    T_event_run_timers(T_event_default_env());
    pollfd p{qxisakmpd_socket(), POLLIN, 0};
    while (poll(&p, 1, 20) == 1) {
        qxisakmpd_recv_from_peer(qxisakmpd_socket(), nullptr);
        T_event_run_timers(T_event_default_env());
    }
}

class DaemonInNetns {
public:
    // Starts the daemon bound to the client's address, in its namespace.
    explicit DaemonInNetns(const netns_peer::Ns& client) {
        std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
        if (!drv) return;
        drv->reset();
        if (qx_kernel_open() != 0) return;
        qxisakmpd_set_engine(IkeEngine{});
        qxisakmpd_set_bind_address(inet_addr(client.addr.c_str()));
        qxisakmpd_set_port(500);
        qxisakmpd_set_peer_port(500);
        const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = open(("/run/netns/" + client.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
            started_ = qxisakmpd_init(1, nullptr) == 0;
            setns(here, CLONE_NEWNET);
        }
        if (here >= 0) close(here);
        if (there >= 0) close(there);
    }
    ~DaemonInNetns() {
        if (started_) qxisakmpd_shutdown();
        qxisakmpd_set_engine(IkeEngine{});
        T_event_run_timers(T_event_default_env());
        qxisakmpd_set_bind_address(htonl(INADDR_ANY));
    }
    DaemonInNetns(const DaemonInNetns&) = delete;
    DaemonInNetns& operator=(const DaemonInNetns&) = delete;

    bool started() const { return started_ && qxisakmpd_engine().run != nullptr; }
    bool answered() const { return answered_; }

    // Serves the daemon in rounds of 20 ms until done(round) holds or the
    // rounds run out: whether done held.
    template <typename Done>
    bool serve(int rounds, Done done) {
        for (int i = 0; i < rounds; ++i) {
            daemon_turn();
            if (hook_log().asked == 1 && !answered_) answer();
            if (done(i)) return true;
        }
        return false;
    }

private:
    // The user interface's answer, as the client engine gives it.
    void answer() {
        Negotiation* neg = Negotiations_FindByStateId(hook_log().asked_id);
        if (neg == nullptr) return;
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = "secret-one";
        if (qxike_give_credentials(Negotiation_GetLinked(neg), answer) != 0) return;
        Negotiation_ScheduleTalk(neg);
        answered_ = true;
    }

    bool started_ = false;
    bool answered_ = false;
};
