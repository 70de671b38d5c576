// Servers whose rules ask for user authentication, with an installation's
// user database that the engine checks.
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

// The installation (state, database, the gateway's host schemes), one rule
// asking every request of any server for user authentication and the
// server's rule-match answer; the users are each test's own.
class UserAuthBase : public ServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_kernel_driver(&drv_));
        ServerTest::SetUp();
        dir_ = tmp_ + "/install";
        for (const char* sub : {"/state", "/database", "/conf"}) std::filesystem::create_directories(dir_ + sub);
        qx_registry_set_dir((dir_ + "/state").c_str());
        setenv("QXDIR", dir_.c_str(), 1);
        if (keys_in_install_) setenv("AUTHKEYS_DIR", dir_.c_str(), 1);
        ASSERT_EQ(qxa_db_init(0), 0);
        gateway_ = qxset_read_text(("(gw :host_schemes_names " + host_schemes_ + ")").c_str());
        ASSERT_NE(gateway_, nullptr);
        QxSet_ref(gateway_);
        au_set_gateway_object(gateway_);
        http_auth_tbl().clear();
        http_dest_reset();
        continue_action() = http_dest_continue;
        web_set_after_match(http_handle_rulebase_match_reply);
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
    }
    void TearDown() override {
        ServerTest::TearDown();
        http_auth_tbl().clear();
        release();
        web_set_rule_table(nullptr);
        web_set_after_match(nullptr);
        http_dest_reset();
        QxSet_unref(resource_);
        au_set_gateway_object(nullptr);
        QxSet_unref(gateway_);
        qxa_db_close();
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
        if (keys_in_install_) unsetenv("AUTHKEYS_DIR");
    }
    // What a test kind holds beyond the base, given up once the server stopped.
    virtual void release() {}
    void add_user(const std::string& text) {
        QxSet* o = qxset_read_text(text.c_str());
        ASSERT_NE(o, nullptr) << text;
        EXPECT_EQ(qxdb_store(qxa_db_handle()->db, kQxaUserType, o), 1);
        qxset_free(o);
    }

    // Set before SetUp: the gateway's host schemes (a set text), and whether
    // the S/Key and secrets files live in the installation.
    std::string host_schemes_ = "( : (\"Internal Password\"))";
    bool keys_in_install_ = false;
    std::shared_ptr<QxDriver> drv_;
    std::string dir_;
    QxSet* gateway_ = nullptr;
    QxSet* resource_ = nullptr;
    rule_match_table table_;
};

// The server with the real destination step, forwarding and relay, and alice
// (internal password "secret1") in the user database.
class UserAuthServer : public UserAuthBase {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(UserAuthBase::SetUp());
        add_user("(alice :auth_method (\"Internal Password\") :internal_password (" +
                 std::string(crypt("secret1", "ab")) + "))");
        http_realm_tbl().clear();
        ahttpd_register_forwarding();
        ahttpd_register_realm();
        T_event_do_sched(env_, 0, 1, [](void*) { T_event_run_timers(T_event_default_env()); }, nullptr, 0);
    }
    void release() override {
        http_realm_tbl().clear();
        ahttpd_stages() = http_stages{};
    }
};

}  // namespace ahttpd_test
