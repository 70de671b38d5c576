// Quick mode against strongSwan's charon as the gateway, in network
// namespaces the test makes: the SAs both sides end with must be the same
// SAs, by SPI and by key.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_qm.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using netns_peer::Charon;
using netns_peer::log_chunk;

std::string conf(const std::string& gw, const std::string& child, const std::string& aggressive = "no") {
    return "connections {\n"
           "  rw {\n"
           "    version = 1\n"
           "    aggressive = " + aggressive + "\n"
           "    proposals = 3des-sha1-modp1024\n"
           "    local_addrs = " + gw + "\n"
           "    local {\n      auth = psk\n      id = gw.test\n    }\n"
           "    remote {\n      auth = psk\n      id = alice@test\n    }\n"
           "    children {\n      net {\n        local_ts = " + gw + "/32\n" + child + "      }\n    }\n"
           "  }\n"
           "}\n"
           "secrets {\n"
           "  ike-alice {\n    id-1 = alice@test\n    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n"
           "}\n";
}

std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

class QuickModeStrongswan : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = netns_peer::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        peer_ = std::make_unique<Charon>();
        ASSERT_TRUE(peer_->start()) << netns_peer::read_file(peer_->files() + "/charon.out");
        install_test_hooks();
        groups_.emplace();
        ASSERT_EQ(qxisakmp_prepare_lists(0), 0);
        qxike_set_force_udp_encapsulation(0);
    }
    void TearDown() override {
        if (HasFailure() && peer_) std::printf("charon's log:\n%s\n", peer_->log().c_str());
        qxike_set_engine_hooks(QxIkeEngineHooks{});
        qxike_set_force_udp_encapsulation(-1);
        unsetenv("ISAKMP_GRDESC");
    }

    std::unique_ptr<UdpPeer> client() {
        const int fd = netns_peer::udp_socket_in(peer_->client().name, peer_->client().addr, 500);
        EXPECT_GE(fd, 0);
        return std::make_unique<UdpPeer>(fd, peer_->gw().addr, 500);
    }

    // Phase 1 (main or aggressive) and quick mode with the methods record:
    // the last engine return code; packet 3 is sent.
    int negotiate(EngineDriver& e, UdpPeer& udp, const uint8_t methods[8], bool aggressive = false) {
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        const uint32_t own = ntohl(inet_addr(peer_->client().addr.c_str()));
        const uint32_t gw = ntohl(inet_addr(peer_->gw().addr.c_str()));
        r.ranges = {1, own, own, gw, gw};
        std::memcpy(r.methods, methods, 8);
        int rc = e.call();
        if (rc != QXIKE_PENDING) return -1;
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = "secret-one";
        answer.aggressive = aggressive ? 1 : 0;
        qxike_give_credentials(e.cxt(), answer);
        rc = e.call();
        while ((rc == QXIKE_CONTINUE || rc == QXIKE_P1_SA_ESTABLISHED) && !e.output().empty()) {
            const Bytes reply = udp.exchange(e.output(), 2, 2000);
            if (reply.empty()) return -2;
            rc = e.call(&reply);
        }
        if (rc == QXIKE_P2_SA_ESTABLISHED && !e.output().empty()) udp.send(e.output());
        return rc;
    }

    std::unique_ptr<Charon> peer_;
    std::optional<IkeGroups> groups_;
};

struct Rows {
    EspSa esp_in{}, esp_out{};
    AhSa ah_in{}, ah_out{};
};

Rows rows_of(EngineDriver& e) {
    Rows r;
    EXPECT_EQ(qxIsakmp_SAFromNegCxt(e.cxt(), &r.esp_in, &r.ah_in, &r.esp_out, &r.ah_out, 1, 0), 0);
    return r;
}

// The SPIs swanctl lists for the child: in, out (hex), or empty.
std::pair<std::string, std::string> listed_spis(const std::string& sas) {
    auto after = [&](const std::string& label) {
        const size_t at = sas.find(label);
        return at == std::string::npos ? std::string() : sas.substr(at + label.size(), 8);
    };
    return {after("in  "), after("out ")};
}

// The SPI of charon's nth "adding inbound|outbound ... SA" line, when that
// line is of the protocol.
std::string logged_spi(const std::string& log, const std::string& direction, const std::string& proto, size_t nth) {
    size_t at = 0;
    const std::string label = "adding " + direction + " ";
    for (size_t i = 0; i <= nth; ++i) {
        at = log.find(label, at);
        if (at == std::string::npos) return "";
        at += label.size();
    }
    if (log.compare(at, proto.size() + 3, proto + " SA") != 0) return "";
    at = log.find("SPI 0x", at);
    return at == std::string::npos ? "" : log.substr(at + 6, 8);
}

}  // namespace

// ESP in tunnel mode with each cipher and MAC charon still offers, and AH:
// charon's inbound SA is our outbound one and the other way round, by SPI
// and by key. Where this kernel refuses ESP and AH states charon cannot
// install them; its log still shows the SPIs and keys it derived, and
// where the kernel takes them swanctl lists the same SPIs.
TEST_F(QuickModeStrongswan, MainModeThenQuickModeAgreesWithCharon) {
    struct Case {
        const char* name;
        std::string child;
        uint8_t methods[8];
        const char* grdesc;
        const char* logged;  // what charon says of the child's algorithms
    };
    const Case cases[] = {
        {"3DES HMAC-SHA1", "        esp_proposals = 3des-sha1\n", {3, 0, 1, 0, 0, 0, 0, 0}, nullptr,
         "using HMAC_SHA1_96 for integrity"},
        {"3DES HMAC-MD5", "        esp_proposals = 3des-md5\n", {3, 0, 0, 0, 0, 0, 0, 0}, nullptr,
         "using HMAC_MD5_96 for integrity"},
        {"3DES HMAC-SHA1 with PFS group 2", "        esp_proposals = 3des-sha1-modp1024\n", {3, 0, 1, 1, 0, 0, 0, 0},
         "2", "using HMAC_SHA1_96 for integrity"},
        {"AH HMAC-SHA1", "        ah_proposals = sha1\n", {0, 0, 0, 0, 3, 1, 0, 0}, nullptr,
         "using HMAC_SHA1_96 for integrity"},
    };
    size_t nth = 0;  // the case's lines in charon's log
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.grdesc != nullptr)
            setenv("ISAKMP_GRDESC", c.grdesc, 1);
        else
            unsetenv("ISAKMP_GRDESC");
        ASSERT_TRUE(peer_->load(conf(peer_->gw().addr, c.child)));
        install_test_hooks();
        auto udp = client();
        EngineDriver e;
        ASSERT_EQ(negotiate(e, *udp, c.methods), QXIKE_P2_SA_ESTABLISHED) << "notify " << e.request().notify.type;
        ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{" + std::to_string(nth + 1) + "} state change: CREATED => INSTALLING", 3000));
        ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{" + std::to_string(nth + 1) + "} state change: INSTALLING", 3000));
        const std::string sas = peer_->swanctl("--list-sas --ike rw");
        const std::string log = peer_->log();
        const size_t child_at = log.find("CHILD_SA net{" + std::to_string(nth + 1) + "} state change: CREATED");
        EXPECT_NE(log.find(c.logged, child_at), std::string::npos);
        EXPECT_EQ(e.cxt()->p2->pfs, c.methods[3]);
        const Rows r = rows_of(e);
        const bool esp = c.methods[0] != 0;
        const uint32_t in = esp ? r.esp_in.spi : r.ah_in.spi, out = esp ? r.esp_out.spi : r.ah_out.spi;
        ASSERT_NE(in, 0u);
        ASSERT_NE(out, 0u);
        const std::string proto = esp ? "ESP" : "AH";
        EXPECT_EQ(logged_spi(log, "inbound", proto, nth), hex8(ntohl(out)));
        EXPECT_EQ(logged_spi(log, "outbound", proto, nth), hex8(ntohl(in)));
        if (sas.find("INSTALLED") != std::string::npos) {
            const auto [listed_in, listed_out] = listed_spis(sas);
            EXPECT_EQ(listed_in, hex8(ntohl(out))) << sas;
            EXPECT_EQ(listed_out, hex8(ntohl(in))) << sas;
        }
        // charon's initiator keys protect what we send.
        if (esp) {
            EXPECT_EQ(Bytes(r.esp_out.enc_key, r.esp_out.enc_key + 24), log_chunk(log, "encryption initiator key", nth));
            EXPECT_EQ(Bytes(r.esp_in.enc_key, r.esp_in.enc_key + 24), log_chunk(log, "encryption responder key", nth));
        }
        const uint8_t* mac_out = esp ? r.esp_out.mac_key : r.ah_out.mac_key;
        const uint8_t* mac_in = esp ? r.esp_in.mac_key : r.ah_in.mac_key;
        const int mac_len = esp ? r.esp_out.mac_key_len : r.ah_out.mac_key_len;
        EXPECT_EQ(Bytes(mac_out, mac_out + mac_len), log_chunk(log, "integrity initiator key", nth));
        EXPECT_EQ(Bytes(mac_in, mac_in + mac_len), log_chunk(log, "integrity responder key", nth));
        peer_->swanctl("--terminate --ike rw --timeout 1");
        ++nth;
    }
}
