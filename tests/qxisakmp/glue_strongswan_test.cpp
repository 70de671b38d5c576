// The engine's IKE glue against strongSwan's charon: the daemon's request
// for credentials reaches the user interface as a type-16 report, and the
// scripted answer (command 16, as the user interface sends it) brings up
// the IKE SA. The daemon's socket is made in the client's namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_report.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using netns_peer::Charon;

// Keeps the IKE reports' sets.
class Reports : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        std::lock_guard lock(mutex_);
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

private:
    std::mutex mutex_;
    std::vector<std::pair<int, QxSet*>> sets_;
};

std::string psk_conf(const std::string& gw_addr) {
    return "connections {\n  rw {\n    version = 1\n    proposals = 3des-sha1-modp1024\n"
           "    local_addrs = " + gw_addr + "\n"
           "    local {\n      auth = psk\n      id = gw.test\n    }\n"
           "    remote {\n      auth = psk\n      id = alice@test\n    }\n"
           "    children {\n      net {\n        local_ts = " + gw_addr + "/32\n        esp_proposals = 3des-sha1\n"
           "      }\n    }\n  }\n}\n"
           "secrets {\n  ike-alice {\n    id-1 = alice@test\n    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n}\n";
}

TEST(IkeGlueStrongswan, TheUsersAnswerBringsUpPhaseOne) {
    const std::string why = netns_peer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    LogCapture log;
    if (getenv("QX_TEST_VERBOSE")) qx_verbose = 1;
    auto peer = std::make_unique<Charon>();
    ASSERT_TRUE(peer->start()) << netns_peer::read_file(peer->files() + "/charon.out");
    ASSERT_TRUE(peer->load(psk_conf(peer->gw().addr)));
    IkeGroups groups;
    std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
    ASSERT_TRUE(drv);
    drv->reset();
    ASSERT_EQ(qx_kernel_open(), 0);
    Reports reports;
    qxuserc_set_report_sink(&reports);
    qxisakmpd_set_engine(IkeEngine{});
    const uint32_t own = ntohl(inet_addr(peer->client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer->gw().addr.c_str()));
    qxisakmpd_set_bind_address(htonl(own));
    qxisakmpd_set_port(500);
    qxisakmpd_set_peer_port(500);
    {
        const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = open(("/run/netns/" + peer->client().name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(here, 0);
        ASSERT_GE(there, 0);
        ASSERT_EQ(setns(there, CLONE_NEWNET), 0);
        const int started = qxisakmpd_init(1, nullptr);
        setns(here, CLONE_NEWNET);
        close(here);
        close(there);
        ASSERT_EQ(started, 0);
    }
    QxIkeEngineHooks hooks = qxike_engine_hooks();
    hooks.ask_credentials = qxuserc_isakmp_ask_credentials;
    qxike_set_engine_hooks(hooks);

    std::vector<uint8_t> block(ISAKMPD_BLOCK_LEN, 0);
    const uint32_t ids[5] = {1, own, own, gw, gw};
    std::memcpy(block.data() + RQB_IDS, ids, sizeof ids);
    uint32_t methods[2] = {0x2, 0x10};
    ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_HOSTS, gw, reinterpret_cast<uint8_t*>(methods), nullptr, 3, block.data()),
              0);
    size_t answered = 0;
    std::string sas;
    for (int i = 0; i < 200 && sas.find("ESTABLISHED") == std::string::npos; ++i) {
        T_event_run_timers(T_event_default_env());
        pollfd p{qxisakmpd_socket(), POLLIN, 0};
        while (poll(&p, 1, 20) == 1) {
            qxisakmpd_recv_from_peer(qxisakmpd_socket(), nullptr);
            T_event_run_timers(T_event_default_env());
        }
        auto got = reports.sets();
        if (got.size() > answered && got[answered].first == 16) {
            // The user interface's answer: the request's set with the
            // user's name and key, sent as command 16.
            QxSet* answer = qxobj_copy(got[answered].second);
            QxSet_ref(answer);
            EXPECT_TRUE(answer->find_member(QxAtom("MachineStateId")));
            EXPECT_TRUE(answer->find_member(QxAtom("firsttime")));
            qxobj_set_str(answer, "user_name", "alice@test");
            qxobj_set_str(answer, "user_password", "secret-one");
            qxobj_set_str(answer, "auth_type", "static_password");
            EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_IKE_ANSWER, nullptr, 0, answer), 0);
            QxSet_unref(answer);
            answered = got.size();
        }
        if (i % 10 == 9) sas = peer->swanctl("--list-sas --ike rw");
    }
    EXPECT_EQ(answered, 1u);
    if (qx_verbose) std::fprintf(stderr, "%s\n", log.text().c_str());
    EXPECT_NE(sas.find("ESTABLISHED, IKEv1"), std::string::npos) << sas << peer->log();
    EXPECT_NE(sas.find("alice@test"), std::string::npos) << sas;
    EXPECT_NE(findSAByPeer(gw, 0, nullptr, 1), nullptr);
    qxisakmpd_shutdown();
    qxisakmpd_set_engine(IkeEngine{});
    qxike_set_engine_hooks(QxIkeEngineHooks{});
    T_event_run_timers(T_event_default_env());
    qxisakmpd_set_bind_address(htonl(INADDR_ANY));
    qxuserc_set_report_sink(nullptr);
}

}  // namespace
