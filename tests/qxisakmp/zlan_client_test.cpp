// The ZLan payload through IKE with the client engine's own payload handler
// behind the client end: the gateway's byte in a configuration transaction
// loads its policy into the driver and starts the policy-server session.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "qxisakmp/isakmp_cfg.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "tests/qxisakmp/cfg_fixture.h"
#include "tests/qxuserc/client/engine_fixture.h"

namespace {

using namespace cfgtest;

constexpr uint32_t kModeWords[] = {0x0000ffff, 0x00021211, 0x00021111, 0x00020201, 0x00020000};
constexpr uint32_t kUnverified = 0x5a5a5a5a;  // key 1 of userc_mode before the exchange

std::vector<int>* g_commands = nullptr;
int record_command(int command, QxusercError*, int, QxSet*) {
    if (g_commands) g_commands->push_back(command);
    return 0;
}

class ZlanClientTest : public engine_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        install_test_hooks();
        install_doubles();
        ASSERT_EQ(qxuserc_msg_start(), 0);
        g_commands = &commands_;
        qxuserc_set_switch(record_command);
    }
    void TearDown() override {
        qxike_set_cfg_hooks(QxIkeCfgHooks{});
        qxike_set_engine_hooks(QxIkeEngineHooks{});
        g_commands = nullptr;
        qxuserc_msg_end();
        if (qxuserc_db_is_open()) qxuserc_db_close();
        EngineTest::TearDown();
    }
    void open_db(bool zlan, int policy) {
        open_options_db(std::string("\t\t:zlan_enabled (") + (zlan ? "true" : "false") + ")\n\t\t:policy (" +
                        std::to_string(policy) + ")\n\t\t:no_policy (true)\n");
        for (const char* t : {"userc_verified_connections", "userc_blocked_connections", "connections"})
            drv->define_table(t, {{256, 5, 0}});
        ASSERT_EQ(drv->table_put("userc_mode", {0}, {kModeWords[policy]}), 0);
        ASSERT_EQ(drv->table_put("userc_mode", {1}, {kUnverified}), 0);
    }
    QxIkeSa sa_ = phase1_sa();
    std::vector<int> commands_;
};

// The gateway end keeps the test's ZLan object; the client end gets the
// engine's handler once the client hooks are installed.
TEST_F(ZlanClientTest, GatewaysByteInATransactionReachesTheDriver) {
    struct Case {
        const char* what;
        bool zlan;
        std::string gateway_byte;
        int policy_after;
        uint32_t verified;  // key 1 of userc_mode
        bool connects;      // command 25
        std::string message;
    } cases[] = {
        {"0x8B: policy 3 from the policy server", true, "\x8b", 3, 1, true,
         "The security policy on your computer has changed.\nThe new policy will not be applied to existing "
         "connections. \n"},
        {"no policy server bit: nothing loaded", true, std::string(1, '\x03'), 1, kUnverified, false, ""},
        {"ZLan off: the client sends no payload", false, "\x8b", 1, kUnverified, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install_doubles();
        doubles().zlan_enabled = 1;
        doubles().zlan_payload = c.gateway_byte;
        open_db(c.zlan, 1);
        commands_.clear();
        End gw(sa_, true, 0, 0), client(sa_, false, 0, 0);
        gw.p1().features[1] = client.p1().features[1] = 0x80;
        ASSERT_EQ(ActivateZlan(gw.cxt()), 1);
        qxike_install_zlan();
        ASSERT_EQ(ActivateZlan(client.cxt()), c.zlan ? 1 : 0);
        ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
        const Bytes set = gw.output();
        const int r = client.call(&set);
        if (c.zlan) {
            EXPECT_EQ(r, QXIKE_CALLAGAIN);
            EXPECT_EQ(client.p1().zlan_state, 4);
            EXPECT_EQ(client.cxt()->message, c.message);
            const Bytes ack = client.output();
            EXPECT_EQ(gw.call(&ack), QXIKE_P1_SA_ESTABLISHED);
            // The client's byte: policy 1, qxkern absent so neither check holds.
            EXPECT_EQ(doubles().zlan_received, std::vector<std::string>{"\x01"});
        }
        EXPECT_EQ(qxuserc_getpolicy(), c.policy_after);
        EXPECT_EQ(mode_word(1, 0), c.verified);
        EXPECT_EQ(qxuserc_db_get_last_policy_server(), c.connects ? ntohl(client.p1().peer_addr) : 0u);
        drain_commands();
        EXPECT_EQ(std::count(commands_.begin(), commands_.end(), int(QXUSERC_CMD_DTM_CONNECT)), c.connects ? 1 : 0);
    }
}

}  // namespace
