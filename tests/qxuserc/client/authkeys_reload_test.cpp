// A state reload drops the cached authentication key databases: a key
// written to the file meanwhile is seen at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxobj/qxobj.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "tests/lib/qxcrypto/auth/authdb_fixture.h"

namespace {

using ReloadTest = authtest::TwoHosts;

TEST_F(ReloadTest, ReloadReadsTheKeyDatabasesAgain) {
    add_peer(0, "10.0.0.1", "pw");
    ASSERT_EQ(qxauth_peer_has_key(0, "10.0.0.1"), 0);
    // Another process (a key exchange of the daemon) writes the file.
    const std::string path = file(a_, "authkeys.C");
    side(b_);
    add_peer(0, "10.0.0.1", "pw");
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    qxobj_set_hex(qxobj_find_or_add(get_authkeys(0), "10.0.0.1", 0), "key", key, sizeof key);
    ASSERT_EQ(qxauth_update_db(0), 0);
    const std::string with_key = authtest::slurp(file(b_, "authkeys.C"));
    setenv("AUTHKEYS_DIR", a_.c_str(), 1);
    ASSERT_EQ(qxauth_peer_has_key(0, "10.0.0.1"), 1);  // still b's cache
    qxauth_forget_keys();
    ASSERT_EQ(qxauth_peer_has_key(0, "10.0.0.1"), 0);  // a's file, cached now
    std::ofstream(path, std::ios::binary) << with_key;
    EXPECT_EQ(qxauth_peer_has_key(0, "10.0.0.1"), 0);
    qxuserc_reload_state();
    EXPECT_EQ(qxauth_peer_has_key(0, "10.0.0.1"), 1);
}

}  // namespace
