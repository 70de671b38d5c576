// Stored DES-crypt passwords as mkpasswd (Debian whois) writes them: the
// fixed vectors below came from "mkpasswd -m descrypt -S <salt> <password>",
// and when the tool is installed fresh ones are made for more passwords.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qxauth/au/au_support.h"

namespace {

TEST(PasswordVectors, MkpasswdHashesMatchOnlyTheirPassword) {
    struct Case {
        const char* password;
        const char* stored;
    } cases[] = {
        {"a", "abxxB7HlIeckU"},          {"a", "./xT2u5QYaHcU"},         {"a", "Z94txC3IL4BW2"},
        {"secret", "abNANd1rDfiNc"},     {"secret", "./17m29LFAflg"},    {"secret", "Z9QrkD/2Zwzhk"},
        {"12345678", "ab1iBa.N.U2C6"},   {"123456789", "ab1iBa.N.U2C6"},  // eight characters count
        {"Pass Word!", "abmJsTxcTunSI"}, {"Pass Word!", ".//YypiVp0Pnk"}, {"", "xyw1.V0rbu5mQ"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(au_password_matches(c.stored, c.password), 1) << c.password << " " << c.stored;
        EXPECT_EQ(au_password_matches(c.stored, (std::string(c.password) + "?").c_str()),
                  std::string(c.password).size() >= 8 ? 1 : 0)
            << c.stored;
        // One character of the stored text changed.
        std::string bad = c.stored;
        bad[5] = bad[5] == 'A' ? 'B' : 'A';
        EXPECT_EQ(au_password_matches(bad.c_str(), c.password), 0) << bad;
        // Disabling an entry by a leading "#" keeps everyone out.
        std::string off = std::string("#") + c.stored;
        EXPECT_EQ(au_password_matches(off.c_str(), c.password), 0) << off;
    }
}

TEST(PasswordVectors, FreshMkpasswdHashes) {
    if (std::system("command -v mkpasswd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkpasswd is not installed (Debian package whois)";
    const char* salts[] = {"ab", "./", "9Z", "Qx"};
    const char* passwords[] = {"x", "hunter2", "correct horse", "tab\there", "!@#$%^&*"};
    for (const char* salt : salts) {
        for (const char* pw : passwords) {
            std::string cmd = std::string("mkpasswd -m descrypt -S '") + salt + "' -s";
            FILE* f = ::popen((cmd + " <<'EOF'\n" + pw + "\nEOF").c_str(), "r");
            ASSERT_NE(f, nullptr);
            char buf[64] = {};
            ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr) << cmd;
            ::pclose(f);
            std::string stored(buf);
            while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
            ASSERT_EQ(stored.size(), 13u) << stored;
            EXPECT_EQ(au_password_matches(stored.c_str(), pw), 1) << pw << " " << stored;
            EXPECT_EQ(au_password_matches(stored.c_str(), "wrong"), 0) << stored;
        }
    }
}

}  // namespace
