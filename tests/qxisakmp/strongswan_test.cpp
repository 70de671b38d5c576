// Main mode and the informational exchange against strongSwan's charon as
// the gateway, in network namespaces the test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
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

namespace {

// A capture of the client's veth, made with dumpcap in the client's
// namespace and stopped by its pid.
class Capture {
public:
    Capture(const netns_peer::Ns& ns, const std::string& path) : path_(path) {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ip", "ip", "netns", "exec", ns.name.c_str(), "dumpcap", "-q", "-i", ns.dev.c_str(), "-f", "udp port 500",
                   "-w", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // dumpcap writes the file's header once it listens.
        for (int i = 0; i < 300 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    ~Capture() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

TEST_F(StrongswanTest, TsharkDecryptsPacketsFiveAndSixWithOurKey) {
    if (!netns_peer::ok("command -v tshark") || !netns_peer::ok("command -v dumpcap"))
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, "3des-sha1-modp1024", "secret-one")));
    const std::string pcap = peer_->dir() + "/mm.pcapng";
    Capture cap(peer_->client(), pcap);
    auto udp = client();
    EngineDriver e;
    ASSERT_EQ(main_mode(e, *udp, "secret-one"), QXIKE_END_TEST_MM);
    cap.stop();
    const QxIkeSa& sa = hook_log().stored.at(0);
    const std::string uat = "uat:ikev1_decryption_table:" + hex(sa.icookie, 8) + "," +
                            hex(sa.keys.enc_key, static_cast<size_t>(sa.keys.enc_key_len));
    const std::string out = netns_peer::run("(tshark -r " + pcap + " -o '" + uat +
                                            "' -T fields -E occurrence=a -E aggregator=, -e isakmp.typepayload"
                                            " 2>/dev/null)");
    std::istringstream lines(out);
    std::vector<std::string> frames;
    for (std::string l; std::getline(lines, l);) frames.push_back(l);
    ASSERT_EQ(frames.size(), 6u) << out;
    // Decrypted: the identity and the hash of each side.
    EXPECT_EQ(frames[4], "5,8") << out;
    EXPECT_EQ(frames[5], "5,8") << out;
}

TEST_F(StrongswanTest, AWrongKeyOrARefusedProposalEndsThePhase) {
    struct Case {
        const char* name;
        std::string proposals;
        std::string our_secret;
        int notify_type;  // of the gateway's clear notification; 0: an encrypted one
    };
    const Case cases[] = {
        {"refused proposal", "aes128-sha256-modp2048", "secret-one", 14},
        {"wrong key", "3des-sha1-modp1024", "secret-two", 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, c.proposals, "secret-one"))) << c.name;
        install_test_hooks();
        auto udp = client();
        EngineDriver e;
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp->peer_addr();
        r.phase1_only = 1;
        ASSERT_EQ(e.call(), QXIKE_PENDING);
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = c.our_secret;
        qxike_give_credentials(e.cxt(), answer);
        int rc = e.call();
        Bytes reply;
        while (rc == QXIKE_CONTINUE) {
            reply = udp->exchange(e.output(), 1, 1500);
            if (reply.empty() || reply[18] != 2) break;
            rc = e.call(&reply);
        }
        EXPECT_TRUE(hook_log().stored.empty()) << c.name;
        if (c.notify_type == 0) {
            // charon cannot read packet 5 and says so under its own keys, which
            // are not ours: refused, as no SA exists for it.
            EXPECT_TRUE(peer_->wait_for("gw", "message parsing failed", 3000)) << c.name;
            ASSERT_FALSE(reply.empty()) << c.name;
            EXPECT_EQ(reply[18], 5) << c.name;
            EXPECT_EQ(reply[19] & 1, 1) << c.name;
            EngineDriver info;
            info.request().peer = udp->peer_addr();
            EXPECT_EQ(info.call(&reply), QXIKE_ERROR) << c.name;
            continue;
        }
        // The refusal comes as an informational exchange, a new negotiation
        // of the frame.
        ASSERT_FALSE(reply.empty()) << c.name;
        ASSERT_EQ(reply[18], 5) << c.name;
        EngineDriver info;
        info.request().peer = udp->peer_addr();
        EXPECT_EQ(info.call(&reply), QXIKE_RCV_NOTIFY) << c.name;
        ASSERT_FALSE(hook_log().records.empty());
        EXPECT_EQ(hook_log().records.back(), "Received Notification from Peer: no proposal chosen") << c.name;
    }
}

TEST_F(StrongswanTest, DeletesAndNotificationsBothWays) {
    ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, "3des-sha1-modp1024", "secret-one")));
    auto udp = client();
    {
        EngineDriver e;
        ASSERT_EQ(main_mode(e, *udp, "secret-one"), QXIKE_END_TEST_MM);
    }
    ASSERT_EQ(hook_log().store.size(), 1u);
    // Ours under the SA: a notification, then a Delete.
    {
        EngineDriver n;
        n.request().initiator = 1;
        n.request().peer = udp->peer_addr();
        n.request().send_info = 1;
        n.request().notify.type = 11;  // INVALID-SPI
        n.request().notify.protocol = 3;
        EXPECT_EQ(n.call(), QXIKE_SND_NOTIFY);
        ASSERT_TRUE(udp->send(n.output()));
        EXPECT_TRUE(peer_->wait_for("gw", "N(INVAL_SPI)", 3000));
    }
    {
        EngineDriver d;
        d.request().initiator = 1;
        d.request().peer = udp->peer_addr();
        d.request().send_info = 1;
        d.request().delete_flag = 1;
        d.request().esp_spi = 0x12345678;
        EXPECT_EQ(d.call(), QXIKE_SND_DELETE_SA);
        ASSERT_TRUE(udp->send(d.output()));
        EXPECT_TRUE(peer_->wait_for("gw", "received DELETE for ESP CHILD_SA with SPI 12345678", 3000));
    }
    EXPECT_EQ(peer_->log().find("integrity check failed"), std::string::npos);
    // Theirs: the gateway ends the IKE SA; the Delete removes ours.
    const std::string out = peer_->swanctl("--terminate --ike rw --timeout 1");
    Bytes del;
    for (int i = 0; i < 5 && (del.empty() || del[18] != 5); ++i) del = udp->receive(2000);
    ASSERT_FALSE(del.empty()) << out;
    EXPECT_EQ(del[19] & 1, 1);
    EngineDriver r;
    r.request().peer = udp->peer_addr();
    EXPECT_EQ(r.call(&del), QXIKE_RCV_DELETE_SA);
    EXPECT_EQ(hook_log().deleted, 1);
    EXPECT_TRUE(hook_log().store.empty());
}
