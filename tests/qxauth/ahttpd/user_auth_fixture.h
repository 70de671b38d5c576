// The server with the real destination step, forwarding and relay, one rule
// asking every request for user authentication, and a user database with
// alice (internal password "secret1") that the engine checks.
#pragma once

#include <crypt.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/registry/registry.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "qxauth/ahttpd/ahttpd_realm.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/au/au.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxdb.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"

namespace ahttpd_test {

class UserAuthServer : public ServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_kernel_driver(&drv_));
        ServerTest::SetUp();
        dir_ = tmp_ + "/install";
        for (const char* sub : {"/state", "/database", "/conf"}) std::filesystem::create_directories(dir_ + sub);
        qx_registry_set_dir((dir_ + "/state").c_str());
        setenv("QXDIR", dir_.c_str(), 1);
        ASSERT_EQ(qxa_db_init(0), 0);
        gateway_ = qxset_read_text("(gw :host_schemes_names ( : (\"Internal Password\")))");
        ASSERT_NE(gateway_, nullptr);
        QxSet_ref(gateway_);
        au_set_gateway_object(gateway_);
        QxSet* o = qxset_read_text(("(alice :auth_method (\"Internal Password\") :internal_password (" +
                                    std::string(crypt("secret1", "ab")) + "))")
                                       .c_str());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(qxdb_store(qxa_db_handle()->db, kQxaUserType, o), 1);
        qxset_free(o);
        http_auth_tbl().clear();
        http_realm_tbl().clear();
        http_dest_reset();
        continue_action() = http_dest_continue;
        web_set_after_match(http_handle_rulebase_match_reply);
        ahttpd_register_forwarding();
        ahttpd_register_realm();
        resource_ = qxset_read_text(
            "(all :type (uri) :connection_method ( : (Transparent) : (Proxy)) :scheme (\"*\") :method (\"*\") "
            ":path (\"*\") :host (\"*:*\"))");
        ASSERT_NE(resource_, nullptr);
        QxSet_ref(resource_);
        rule_match_entry r;
        r.flags = PM_FLAG_USER_AUTH;
        r.allow_all_servers = 1;
        r.number = 1;
        r.track = "Long";
        rule_service s;
        s.resources.push_back({resource_, 0});
        r.services.push_back(s);
        table_.rules.push_back(r);
        web_set_rule_table(&table_);
        T_event_do_sched(env_, 0, 1, [](void*) { T_event_run_timers(T_event_default_env()); }, nullptr, 0);
    }
    void TearDown() override {
        ServerTest::TearDown();
        http_auth_tbl().clear();
        http_realm_tbl().clear();
        web_set_rule_table(nullptr);
        web_set_after_match(nullptr);
        ahttpd_stages() = http_stages{};
        http_dest_reset();
        QxSet_unref(resource_);
        au_set_gateway_object(nullptr);
        QxSet_unref(gateway_);
        qxa_db_close();
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
    }

    std::shared_ptr<QxDriver> drv_;
    std::string dir_;
    QxSet* gateway_ = nullptr;
    QxSet* resource_ = nullptr;
    rule_match_table table_;
};

}  // namespace ahttpd_test
