#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxsock.h"

namespace {

constexpr const char* kDotted[] = {"0.0.0.0",   "255.255.255.255", "127.0.0.1", "10.1.2.3",
                                   "192.168.0.1", "1.2.3.4",       "128.0.0.255", "172.16.254.1"};

uint32_t pton(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

TEST(AddrText, MatchesInetNtopAndPton) {
    for (const char* text : kDotted) {
        uint32_t addr = pton(text);
        char ntop[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &addr, ntop, sizeof ntop), nullptr);
        EXPECT_STREQ(qx_inet_ntoa(addr), ntop);
        char a[16], b[16];
        EXPECT_EQ(qx_ipaddr_sprint(a, addr), static_cast<int>(std::string(ntop).size()));
        EXPECT_STREQ(a, ntop);
        EXPECT_EQ(qx_ipaddr_str(addr, b), b);
        EXPECT_STREQ(b, a) << "sprint and str differ";
        EXPECT_STREQ(qx_ipaddr_str(addr, nullptr), ntop);
        EXPECT_EQ(qx_host_addr(text), addr);
        EXPECT_EQ(qx_host_addr_any(text), addr);
    }
}

TEST(AddrText, HostAddrOfNothing) {
    struct Case {
        const char* text;
        uint32_t host_addr;
    } cases[] = {{nullptr, 0}, {"", 0}, {"10.0.0.256", 0}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"nosuchhost", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(qx_host_addr(c.text), c.host_addr) << (c.text ? c.text : "(null)");
        errno = 0;
        EXPECT_EQ(qx_host_addr_any(c.text), 0xffffffffu) << (c.text ? c.text : "(null)");
        EXPECT_EQ(os_sock_errno(), WSAEINVAL);
    }
}

TEST(AddrText, MaskedAddrIsHostOrder) {
    EXPECT_EQ(qx_masked_addr("10.1.2.3"), 0x0a010203u);
    EXPECT_EQ(qx_masked_addr("bad"), 0u);
}

TEST(HostTests, SameHost) {
    EXPECT_EQ(qx_same_host("gw", "gw"), 0);
    EXPECT_EQ(qx_same_host("10.0.0.1", "10.0.0.1"), 0);
    EXPECT_EQ(qx_same_host("10.0.0.1", "10.0.0.2"), 1);
    EXPECT_EQ(qx_same_host("gw", "other"), 1);
    EXPECT_EQ(qx_same_host(nullptr, "gw"), 1);
    EXPECT_EQ(qx_same_host("gw", nullptr), 1);
}

TEST(HostTests, NameAndStrInList) {
    const char* const hosts[] = {"gw", "10.0.0.1", nullptr};
    const char* const with_all[] = {"x", "all", nullptr};
    const char* const empty[] = {nullptr};
    struct Case {
        const char* name;
        const char* const* list;
        int in_name;
        int in_str;
    } cases[] = {
        {"gw", hosts, 1, 1},
        {"10.0.0.1", hosts, 1, 1},
        {"10.0.0.2", hosts, 0, 0},
        {"GW", hosts, 0, 0},
        {"anything", with_all, 1, 1},
        {"all", empty, 1, 1},
        {"gw", empty, 0, 0},
        {nullptr, hosts, 1, 1},
        {"gw", nullptr, 1, 1},
    };
    for (const auto& c : cases) {
        const char* n = c.name ? c.name : "(null)";
        EXPECT_EQ(qx_name_in_list(c.name, c.list), c.in_name) << n;
        EXPECT_EQ(qx_str_in_list(c.name, c.list), c.in_str) << n;
    }
}

TEST(HostTests, LoopbackIsMine) {
    EXPECT_EQ(qx_is_my_ip(pton("127.0.0.1")), 1);
    EXPECT_EQ(qx_is_my_ip(pton("192.0.2.77")), 0);  // documentation range
}

TEST(HostTests, IntCompare) {
    int32_t v[] = {-5, 0, 7, INT32_MIN, INT32_MAX};
    EXPECT_EQ(qx_int_compare(&v[0], &v[1]), -1);
    EXPECT_EQ(qx_int_compare(&v[2], &v[1]), 1);
    EXPECT_EQ(qx_int_compare(&v[2], &v[2]), 0);
    EXPECT_EQ(qx_int_compare(&v[3], &v[4]), -1);  // no overflow from subtraction
    EXPECT_EQ(qx_int_compare(&v[4], &v[3]), 1);
}

// The local address is read once per process, so each case runs in a child.
int someip_in_child(const char* env, const char* want_name, uint32_t want_addr, int want_configured) {
    pid_t pid = fork();
    if (pid == 0) {
        if (env)
            setenv("MSP_SOMEIP_ADDR", env, 1);
        else
            unsetenv("MSP_SOMEIP_ADDR");
        bool ok = std::string(qxvip_get_someip_name()) == want_name && qxvip_get_someip_addr() == want_addr &&
                  qxvip_someip_configured() == want_configured &&
                  std::string(names_peer_label(nullptr)) == want_name;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalAddress, FromEnvironmentOrLocalhost) {
    EXPECT_EQ(someip_in_child(nullptr, "localhost", 0, 0), 0);
    EXPECT_EQ(someip_in_child("10.9.8.7", "10.9.8.7", pton("10.9.8.7"), 1), 0);
}

TEST(Peer, LabelIsFirstAddressAndCached) {
    uint32_t addrs[] = {pton("10.20.30.40"), pton("10.0.0.1")};
    auto peer = qxpeer_new(addrs, 2);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->count, 2);
    EXPECT_STREQ(names_peer_label(peer.get()), "10.20.30.40");
    peer->addrs[0] = pton("1.1.1.1");
    EXPECT_STREQ(names_peer_label(peer.get()), "10.20.30.40");
}

TEST(Peer, BadCountsAreRefused) {
    uint32_t one = 1;
    EXPECT_FALSE(qxpeer_new(&one, -1));
    EXPECT_FALSE(qxpeer_new(nullptr, 3));
    EXPECT_FALSE(qxpeer_new(&one, kQxPeerMaxAddrs + 1));
    auto none = qxpeer_new(nullptr, 0);
    ASSERT_TRUE(none);
    EXPECT_STREQ(names_peer_label(none.get()), "");
}

}  // namespace
