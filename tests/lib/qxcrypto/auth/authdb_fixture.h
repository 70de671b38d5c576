// Two hosts' key databases in two folders of one test: the cached
// databases are the process's, so a test switches sides, which drops the
// cache and points $AUTHKEYS_DIR at that side's folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxobj/qxobj.h"

namespace authtest {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string hex_of(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The default group and a stand-in for the "ssl" database's group.
inline void use_test_groups() {
    QxSet* db = qxset_new("objects");
    qxobj_set_member(db, "dhparams", dhgroup_named_object("modp_2048", ""));
    QxSet* list = qxobj_find_or_add(db, "dhparams_list", 1);
    qxobj_set_member(list, "skip1024", dhgroup_named_object("modp_1536", "skip1024"));
    dhgroup_set_database(db);
}

class TwoHosts : public ::testing::Test {
public:
    void SetUp() override {
        use_test_groups();
        for (std::string* d : {&a_, &b_}) {
            char tmpl[] = "/tmp/authdbXXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            *d = tmpl;
        }
        side(a_);
    }
    void TearDown() override {
        qxauth_forget_keys();
        unsetenv("AUTHKEYS_DIR");
        for (const std::string& d : {a_, b_}) {
            std::string cmd = "rm -rf '" + d + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    void side(const std::string& dir) {
        qxauth_forget_keys();
        setenv("AUTHKEYS_DIR", dir.c_str(), 1);
    }
    // An entry for the peer holding its initialisation password.
    static void add_peer(int index, const char* name, const std::string& password) {
        QxSet* e = qxset_new("");
        if (!password.empty())
            qxobj_set_hex(e, "password", reinterpret_cast<const uint8_t*>(password.data()),
                          static_cast<int>(password.size()));
        ASSERT_GE(qxobj_set_member(get_authkeys(index), name, e), 0);
        ASSERT_NE(qxauth_my_key(index), nullptr);
        ASSERT_EQ(qxauth_update_db(index), 0);
    }
    std::string file(const std::string& dir, const char* name) const { return dir + "/database/" + name; }
    std::string a_, b_;
};

}  // namespace authtest
