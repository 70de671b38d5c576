// The engine's start makes the global key client, which needs a default
// Diffie-Hellman group.
#include "engine_fixture.h"
#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"

using namespace engine_test;

namespace {

TEST_F(EngineTest, StartMakesTheKeyClientOnlyWithADefaultGroup) {
    qxuserc_set_engine_hooks(qxkey_engine_hooks(qxuserc_engine_hooks()));
    struct Case {
        bool group;
        int result;
    };
    for (const Case& c : {Case{true, 0}, Case{false, -1}}) {
        SCOPED_TRACE(c.group);
        if (c.group) {
            dhgroup_use_rfc3526_default();
        } else {
            QxSet* empty = qxset_new("objects");
            dhgroup_set_database(empty);
        }
        EXPECT_EQ(qxuserc_goingup(0), c.result);
        qxkey_client* copy = qxkey_client_clone_global();
        EXPECT_EQ(copy != nullptr, c.group);
        if (copy) {
            EXPECT_STREQ(copy->get_username(), "unknown");
            EXPECT_STREQ(copy->get_password(), "unknown");
        }
        qxkey_client_delete(copy);
        if (!c.group) {
            EXPECT_NE(log_text().find("qxuserc_goingup: Failed to initalize."), std::string::npos);
            // The failed start took back the certificate toolkit it had
            // installed.
            EXPECT_EQ(qxCert_toolkit(), nullptr);
        }
        goingdown();
        EXPECT_EQ(qxkey_client_clone_global(), nullptr);  // the shutdown destroyed it
    }
    dhgroup_set_database(nullptr);
}

}  // namespace
