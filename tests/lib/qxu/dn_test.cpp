#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxu/qxdn.h"

namespace {

struct Rdn {
    std::vector<std::pair<std::string, std::string>> assertions;
    std::string rest;
};

// Splits the first name off a copy of dn; false on error.
bool explode(const std::string& dn, Rdn* rdn, int room = 8) {
    std::vector<char> buf(dn.begin(), dn.end());
    buf.push_back('\0');
    char* types[8];
    char* values[8];
    int n = room;
    char* rest = dn_explode_prefix(buf.data(), types, values, &n);
    if (!rest) return false;
    rdn->assertions.clear();
    for (int i = 0; i < n; ++i) rdn->assertions.emplace_back(types[i], values[i]);
    rdn->rest = rest;
    return true;
}

TEST(DnExplode, SplitsTheFirstNameOfRfc4514Examples) {
    struct Case {
        const char* dn;
        std::vector<std::pair<std::string, std::string>> want;
        const char* rest;
    };
    const Case cases[] = {
        {"CN=Steve Kille,O=Isode Limited,C=GB", {{"CN", "Steve Kille"}}, "O=Isode Limited,C=GB"},
        {"OU=Sales+CN=J.  Smith,DC=example,DC=net", {{"OU", "Sales"}, {"CN", "J.  Smith"}}, "DC=example,DC=net"},
        {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net", {{"CN", "James \"Jim\" Smith, III"}}, "DC=example,DC=net"},
        {"UID=jsmith,DC=example,DC=net", {{"UID", "jsmith"}}, "DC=example,DC=net"},
        {"1.3.6.1.4.1.1466.0=#04024869,DC=example,DC=com", {{"1.3.6.1.4.1.1466.0", "#04024869"}}, "DC=example,DC=com"},
        {"CN=Joe , O=Org", {{"CN", "Joe"}}, " O=Org"},
        {"CN = \"Doe, John\" ,O=x", {{"CN", "Doe, John"}}, "O=x"},
        {"\n CN=a;O=b", {{"CN", "a"}, {"O", "b"}}, ""},
        {"CN=trail\\ ", {{"CN", "trail "}}, ""},
        {"CN=", {{"CN", ""}}, ""},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        Rdn rdn;
        ASSERT_TRUE(explode(c.dn, &rdn)) << c.dn;
        EXPECT_EQ(rdn.assertions, c.want) << c.dn;
        EXPECT_EQ(rdn.rest, c.rest) << c.dn;
    }
}

TEST(DnExplode, RefusesMalformedNames) {
    Rdn rdn;
    for (const char* bad : {"C N=x", "CN", "CN=\"open", "CN=a+", "CN=a\\", "=x", "CN=\"q\"x,O=y"})
        EXPECT_FALSE(explode(bad, &rdn)) << bad;
    EXPECT_FALSE(explode("A=1+B=2+C=3", &rdn, 2));
    EXPECT_TRUE(explode("A=1+B=2+C=3", &rdn, 3));
    int n = 1;
    EXPECT_EQ(dn_explode_prefix(nullptr, nullptr, nullptr, &n), nullptr);
}

TEST(DnNormalize, RewritesSpacingQuotesAndCase) {
    std::string dn = "cn = \"Doe, John\" , o=Org + ou=a ,c=US";
    ASSERT_EQ(dn_normalize(&dn), 0);
    EXPECT_EQ(dn, "cn=Doe\\, John,o=Org+ou=a,c=US");
    ASSERT_EQ(dn_canonical(&dn), 0);
    EXPECT_EQ(dn, "CN=DOE\\, JOHN,O=ORG+OU=A,C=US");
    std::string bad = "C N=x";
    EXPECT_EQ(dn_normalize(&bad), -1);
    EXPECT_EQ(bad, "C N=x");
}

TEST(DnIsUnder, NeedsAWholeNameToMatch) {
    struct Case {
        const char* base;
        const char* dn;
        int want;
    };
    const Case cases[] = {
        {"O=ORG", "CN=x,O=ORG", 1},
        {"o=org", "cn=x, O=Org", 1},
        {"O=ORG", "O=ORG", 1},
        {"O=ORG,C=US", "CN=x,OU=y,O=ORG,C=US", 1},
        {"O=ORG", "CN=x,XO=ORG", 0},
        {"O=ORG", "CN=x+O=ORG", 0},
        {"O=ORG", "CN=x\\,O=ORG", 0},
        {"O=ORG", "CN=x\\\\,O=ORG", 1},
        {"O=ORG", "", 0},
        {"", "CN=x", 0},
        {"O=ORG", "C N=x,O=ORG", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dn_is_under(c.base, c.dn), c.want) << c.base << " / " << c.dn;
}

TEST(DnHelpers, SuffixesLooksAndSkips) {
    EXPECT_EQ(text_ends_with("Host.Example.COM", ".example.com"), 1);
    EXPECT_EQ(text_ends_with("com", ".com"), 0);
    EXPECT_EQ(text_ends_with(nullptr, "x"), 0);
    EXPECT_EQ(dn_looks_like("cn=x"), 1);
    EXPECT_EQ(dn_looks_like("plain"), 0);
    EXPECT_STREQ(dn_skip_rdns("CN=a,OU=b,O=c", 2), "O=c");
    EXPECT_STREQ(dn_skip_rdns("CN=a\\,b,O=c", 1), "O=c");
    EXPECT_STREQ(dn_skip_rdns("CN=\"a,b\",O=c", 1), "O=c");
    EXPECT_STREQ(dn_skip_rdns("CN=a", 0), "CN=a");
    EXPECT_EQ(dn_skip_rdns("CN=a", 1), nullptr);
}

TEST(UserLabel, JoinsAuthorityAndDnOrGivesTheDefault) {
    auto user = std::make_unique<QxSet>(QxAtom("joe"));
    EXPECT_EQ(user_label(user.get(), "dflt"), "dflt");
    user->set_member(QxAtom("_au"), new QxSet(QxAtom("ldap1")));
    EXPECT_EQ(user_label(user.get(), nullptr), "");
    user->set_member(QxAtom("_dn"), new QxSet(QxAtom("cn=joe,o=org")));
    EXPECT_EQ(user_label(user.get(), "dflt"), "ldap1:cn=joe,o=org");
    EXPECT_EQ(user_label(nullptr, "dflt"), "dflt");
}

}  // namespace
