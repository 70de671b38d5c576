// Desktop security through a whole QXZ key exchange: the client's payload
// byte goes out with the request, the gateway's byte comes back in its
// signed reply, and once the user is authenticated the required policy
// reaches the driver and the policy-server session starts.
#include "qxz_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "dtm/DtmClient.h"
#include "lib/qxset/qxsettext.h"
#include "qxuserc/client/qxuserc_db_internal.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_payload.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "qxuserc/client/qxuserc_topo.h"
#include "tests/dtm/policy_server.h"

using namespace qxz_test;

namespace {

constexpr uint32_t kPolicy3 = 0x00020201;
constexpr uint32_t kAllowAll = 0x0000ffff;
constexpr uint32_t kNone = 0xdeadbeef;
const char* const kChanged =
    "The security policy on your computer has changed.\nThe new policy will not be applied to existing connections. \n";

class ZlanExchangeTest : public QxzTest {
protected:
    void SetUp() override {
        QxzTest::SetUp();
        if (HasFatalFailure()) return;
        qxuserc_payload_install();
        qxuserc_policy_install();
        // Every adapter bound, no other protocol: the binding report is clean.
        std::filesystem::create_directories(dir_ + "/bin");
        const std::string qxkern = dir_ + "/bin/qxkern.exe";
        std::ofstream(qxkern) << "#!/bin/sh\nexit 0\n";
        chmod(qxkern.c_str(), 0755);
    }
    void TearDown() override {
        qxuserc_dtm_terminate();
        qxuserc_set_auth_handler_factory(nullptr);
        qxuserc_set_load_hooks({});
        qxuserc_set_topo_hooks({});
        QxzTest::TearDown();
    }
    uint32_t mode(uint32_t key) const {
        auto e = drv->table_get("userc_mode", std::vector<uint32_t>{key});
        return e && !e->value.empty() ? e->value[0] : kNone;
    }
};

std::string request_member(const std::string& text, const char* name) {
    SetHolder s(qxset_read_text(text.c_str()));
    const char* v = s.get() ? qxobj_get_str(s.get(), name) : nullptr;
    return v ? v : "<none>";
}

}  // namespace

TEST_F(ZlanExchangeTest, TheGatewaysByteSetsThePolicyAndStartsThePolicyServerSession) {
    struct Case {
        const char* what;
        bool zlan;
        int support;          // the reply's support_payload (-1: absent)
        int gateway_byte;     // -1: no payload member
        uint32_t mode_after;  // key 0 of userc_mode
        uint32_t verification;  // key 1 of userc_mode once the policy server judged
        bool policy_server;  // the session to the gateway's policy server starts
        const char* message;  // the prompt's policy_message (null: no prompt)
    } cases[] = {
        {"policy server asks for policy 3", true, 1, 0x8b, kPolicy3, 1, true, kChanged},
        {"gateway without the payload", true, -1, -1, kAllowAll, kNone, false, nullptr},
        {"peer support 0 ignores the byte", true, 0, 0x8b, kAllowAll, kNone, false, nullptr},
        {"desktop security off", false, 1, 0x8b, kAllowAll, kNone, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> reports;  // the server thread's until it is joined
        dtmtest::PolicyServer server([&](dtmtest::Peer& p) {
            p.read_set();
            p.send(dtmtest::set_message(dtmtest::params_set(3)));
            const uint32_t w = p.read_word();
            reports.push_back(std::to_string(w) + " " + p.read_set());
            p.send(dtmtest::word(0));
            p.closed_by_client();
        });
        ASSERT_EQ(qxuserc_db_set_zlan_enabled(c.zlan ? 1 : 0), 0);
        ASSERT_EQ(qxuserc_db_put_option("dtm_port", std::to_string(server.port()).c_str()), 0);
        ASSERT_EQ(qxuserc_db_set_last_policy_server(0), 0);
        ASSERT_EQ(qxuserc_db_set_policy(0), 0);
        ASSERT_EQ(drv->table_put("userc_mode", {0}, {kAllowAll}), 0);
        const uint32_t verification_key = 1;
        qx_dtab_del("userc_mode", &verification_key, 1);
        ASSERT_EQ(qxuserc_dtm_init(qxdtm_client_create(), qxdtm_config_create()), 0);
        gw.requests.clear();
        gw.edit = [&](QxSet* reply) {
            qxobj_set_str(reply, "authenticated", "");  // the password was right
            if (c.support >= 0) qxobj_set_int(reply, "support_payload", c.support);
            if (c.gateway_byte >= 0) {
                const uint8_t b = static_cast<uint8_t>(c.gateway_byte);
                qxobj_set_hex(reply, "payload", &b, 1);
            }
        };
        const size_t seen = prompts.seen().size();

        const uint32_t id = hold_and_trap();
        ASSERT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0) << log_text();
        // With a policy server: until it has judged the report (type 28).
        run(5000, [&] { return session_installed() && (!c.policy_server || prompts.count(28) > 0); });
        ASSERT_TRUE(session_installed()) << log_text();

        // The request told the gateway the policy in force (0), every adapter
        // protected and only IP in use.
        ASSERT_EQ(gw.requests.size(), 1u);
        EXPECT_EQ(request_member(gw.requests[0], "support_payload"), "1");
        EXPECT_EQ(request_member(gw.requests[0], "payload"), "30");

        EXPECT_EQ(mode(0), c.mode_after);
        EXPECT_EQ(mode(1), c.verification);
        EXPECT_EQ(qxuserc_db_get_last_policy_server(), c.policy_server ? kGw : 0u);
        std::vector<int> types;
        const std::vector<engine_test::Seen> all = prompts.seen();
        for (size_t i = seen; i < all.size(); ++i) types.push_back(all[i].type);
        if (c.message) {
            QxSet* prompt = prompts.last_prompt();
            ASSERT_NE(prompt, nullptr);
            const char* m = qxobj_get_str(prompt, "policy_message");
            EXPECT_STREQ(m, c.message);
        }
        const auto has = [&](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
        EXPECT_EQ(has(10), c.message != nullptr);
        EXPECT_EQ(has(20), c.policy_server);
        EXPECT_EQ(has(25), c.policy_server) << log_text();
        EXPECT_EQ(has(28), c.policy_server);
        qxuserc_dtm_terminate();
        server.join();
        ASSERT_EQ(reports.size(), c.policy_server ? 1u : 0u);
        if (c.policy_server) {
            EXPECT_EQ(reports[0].substr(0, 4), "102 ");
        }
        drop_sessions();
    }
}
