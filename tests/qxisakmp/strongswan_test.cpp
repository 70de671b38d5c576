// Main mode and the informational exchange against strongSwan's charon as
// the gateway, in network namespaces the test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "qxisakmp/isakmp_engine.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using netns_peer::Charon;
using netns_peer::log_chunk;

std::string psk_conf(const std::string& gw_addr, const std::string& proposals, const std::string& secret) {
    return "connections {\n"
           "  rw {\n"
           "    version = 1\n"
           "    proposals = " + proposals + "\n"
           "    local_addrs = " + gw_addr + "\n"
           "    local {\n      auth = psk\n      id = gw.test\n    }\n"
           "    remote {\n      auth = psk\n      id = alice@test\n    }\n"
           "    children {\n      net {\n        local_ts = " + gw_addr + "/32\n        esp_proposals = 3des-sha1\n      }\n    }\n"
           "  }\n"
           "}\n"
           "secrets {\n"
           "  ike-alice {\n    id-1 = alice@test\n    id-2 = gw.test\n    secret = \"" + secret + "\"\n  }\n"
           "}\n";
}

class StrongswanTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = netns_peer::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        peer_ = std::make_unique<Charon>();
        ASSERT_TRUE(peer_->start()) << netns_peer::read_file(peer_->files() + "/charon.out");
        install_test_hooks();
        groups_.emplace();
    }
    void TearDown() override {
        if (HasFailure() && peer_) std::printf("charon's log:\n%s\n", peer_->log().c_str());
        qxike_set_engine_hooks(QxIkeEngineHooks{});
    }

    // A phase-1-only main mode with the pre-shared key secret: the last
    // engine return code.
    int main_mode(EngineDriver& e, UdpPeer& udp, const std::string& secret) {
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        r.ranges.own_first = r.ranges.own_last = ntohl(inet_addr(peer_->client().addr.c_str()));
        r.phase1_only = 1;
        int rc = e.call();
        if (rc != QXIKE_PENDING || hook_log().asked != 1) return -1;
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = secret;
        qxike_give_credentials(e.cxt(), answer);
        rc = e.call();
        while (rc == QXIKE_CONTINUE && !e.output().empty()) {
            const Bytes reply = udp.exchange(e.output());
            if (reply.empty()) return -2;
            rc = e.call(&reply);
        }
        last_out_ = e.output();
        return rc;
    }
    std::unique_ptr<UdpPeer> client() {
        const int fd = netns_peer::udp_socket_in(peer_->client().name, peer_->client().addr, 500);
        EXPECT_GE(fd, 0);
        return std::make_unique<UdpPeer>(fd, peer_->gw().addr, 500);
    }

    std::unique_ptr<Charon> peer_;
    std::optional<IkeGroups> groups_;
    Bytes last_out_;
};

Bytes keys_of(const uint8_t* p, int n) { return Bytes(p, p + n); }

}  // namespace

TEST_F(StrongswanTest, PreSharedKeyMainModeEndsWithTheKeysCharonLogs) {
    ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, "3des-sha1-modp1024", "secret-one")));
    auto udp = client();
    EngineDriver e;
    ASSERT_EQ(main_mode(e, *udp, "secret-one"), QXIKE_END_TEST_MM);
    EXPECT_EQ(udp->sent.size(), 3u);
    ASSERT_EQ(hook_log().stored.size(), 1u);
    const QxIkeSa& sa = hook_log().stored[0];
    const std::string log = peer_->log();
    EXPECT_EQ(keys_of(e.p1().keys.skeyid, 20), log_chunk(log, "SKEYID"));
    EXPECT_EQ(keys_of(sa.keys.skeyid_d, 20), log_chunk(log, "SKEYID_d"));
    EXPECT_EQ(keys_of(sa.keys.skeyid_a, 20), log_chunk(log, "SKEYID_a"));
    EXPECT_EQ(keys_of(sa.keys.skeyid_e, 20), log_chunk(log, "SKEYID_e"));
    EXPECT_EQ(keys_of(sa.keys.enc_key, sa.keys.enc_key_len), log_chunk(log, "encryption key Ka"));
    EXPECT_NE(log.find("IKE_SA rw[1] established"), std::string::npos);
}
