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
#include <thread>

#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmpd.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_qm.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/daemon_in_netns.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/kernel_side.h"
#include "tests/qxisakmp/netns_peer.h"
#include "tests/qxisakmp/scripted_gateway.h"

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

// charon starting a quick mode under the phase-1 SA: a rekey where its
// kernel took the first child, else the child anew; waited for when it goes.
class ChildFromCharon {
public:
    explicit ChildFromCharon(Charon& peer) {
        const bool installed = peer.swanctl("--list-sas --ike rw").find("INSTALLED") != std::string::npos;
        thread_ = std::thread([&peer, installed] {
            peer.swanctl(installed ? "--rekey --child net --timeout 5" : "--initiate --child net --timeout 5");
        });
    }
    ~ChildFromCharon() { wait(); }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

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

    // A request towards charon for the client's address with the methods
    // record.
    void request(EngineDriver& e, UdpPeer& udp, const uint8_t methods[8]) {
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        const uint32_t own = ntohl(inet_addr(peer_->client().addr.c_str()));
        const uint32_t gw = ntohl(inet_addr(peer_->gw().addr.c_str()));
        r.ranges = {1, own, own, gw, gw};
        std::memcpy(r.methods, methods, 8);
    }
    // Runs the exchange from the engine return code rc on: the last code;
    // a quick mode's packet 3 is sent.
    static int run(EngineDriver& e, UdpPeer& udp, int rc) {
        while ((rc == QXIKE_CONTINUE || rc == QXIKE_P1_SA_ESTABLISHED) && !e.output().empty()) {
            const Bytes reply = udp.exchange(e.output(), 2, 2000);
            if (reply.empty()) return -2;
            rc = e.call(&reply);
        }
        if (rc == QXIKE_P2_SA_ESTABLISHED && !e.output().empty()) udp.send(e.output());
        return rc;
    }

    // Phase 1 (main or aggressive) and quick mode with the methods record:
    // the last engine return code.
    int negotiate(EngineDriver& e, UdpPeer& udp, const uint8_t methods[8], bool aggressive = false) {
        request(e, udp, methods);
        if (e.call() != QXIKE_PENDING) return -1;
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = "secret-one";
        answer.aggressive = aggressive ? 1 : 0;
        qxike_give_credentials(e.cxt(), answer);
        return run(e, udp, e.call());
    }

    // Aggressive mode, packet 3 sent, then quick mode as the frame's new
    // request does it: the quick mode's engine return code.
    int aggressive_then_quick(EngineDriver& p1, EngineDriver& qm, UdpPeer& udp, const uint8_t methods[8]) {
        const int rc = negotiate(p1, udp, methods, true);
        if (rc != QXIKE_CALLAGAIN || p1.output().empty() || hook_log().stored.size() != 1) return -10 - rc;
        udp.send(p1.output());
        request(qm, udp, methods);
        return run(qm, udp, qm.call());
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

// The initiator's packet 3 of the responder's exchange: HASH(3) under the
// phase-1 SA, chained from the responder's packet 2.
// Packet 3 of a quick mode our responder answered with out, as charon would
// make it; packet1 gives the header (cookies, message id).
Bytes packet3_for(QxIkeNegCxt* cxt, const Bytes& out, const Bytes& packet1) {
    const QxIkeSa& sa = *qxike_neg_sa(cxt);
    const IkePhase2State& p2 = *cxt->p2;
    Bytes p(packet1.begin(), packet1.begin() + 28);
    p[16] = PA_HASH;
    p.resize(28 + 4 + 20 + 8);
    p[28] = 0;
    p[29] = 0;
    p[30] = 0;
    p[31] = 24;
    const uint8_t zero = 0;
    ike_prf(sa.hash_row, sa.keys.skeyid_a, 20,
            {{&zero, 1}, {packet1.data() + 20, 4}, {p2.init_nonce.data, p2.init_nonce.length},
             {p2.resp_nonce.data, p2.resp_nonce.length}},
            p.data() + 32);
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    uint8_t iv[8];
    std::memcpy(iv, out.data() + out.size() - 8, 8);
    const int body = encryptMessage(&v, iv, p.data() + 28, 24, 32);
    p.resize(28 + static_cast<size_t>(body));
    hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
    return p;
}
Bytes packet3_for(EngineDriver& r, const Bytes& packet1) { return packet3_for(r.cxt(), r.output(), packet1); }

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
        const char* needs = nullptr;  // an algorithm charon's crypto may lack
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
        {"DES HMAC-SHA1", "        esp_proposals = des-sha1\n", {2, 0, 1, 0, 0, 0, 0, 0}, nullptr,
         "using DES_CBC for encryption", "DES_CBC"},
    };
    const std::string algorithms = peer_->swanctl("--list-algs");
    size_t nth = 0;      // the case's lines in charon's log
    size_t esp_nth = 0;  // its encryption-key lines (AH has none)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs != nullptr && algorithms.find(c.needs) == std::string::npos) {
            std::printf("%s: left out, charon's crypto does not offer %s\n", c.name, c.needs);
            continue;
        }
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
            const long key = c.methods[0] == 2 ? 8 : 24;
            EXPECT_EQ(Bytes(r.esp_out.enc_key, r.esp_out.enc_key + key),
                      log_chunk(log, "encryption initiator key", esp_nth));
            EXPECT_EQ(Bytes(r.esp_in.enc_key, r.esp_in.enc_key + key),
                      log_chunk(log, "encryption responder key", esp_nth));
            ++esp_nth;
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

// A quick mode started by charon under the phase-1 SA we made (a rekey,
// or a new child): our responder answers it, and the new SAs are the ones
// charon derived. Where this kernel refuses the first child, charon cannot
// rekey it, so it is asked for the child anew.
TEST_F(QuickModeStrongswan, AQuickModeStartedByCharonIsAnsweredByOurResponder) {
    std::string config = conf(peer_->gw().addr, "        esp_proposals = 3des-sha1\n");
    config.insert(config.find("    local_addrs"), "    remote_addrs = " + peer_->client().addr + "\n");
    ASSERT_TRUE(peer_->load(config));
    auto udp = client();
    {
        EngineDriver e;
        const uint8_t methods[8] = {3, 0, 1, 0, 0, 0, 0, 0};
        ASSERT_EQ(negotiate(e, *udp, methods), QXIKE_P2_SA_ESTABLISHED);
        ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{1} state change: CREATED => INSTALLING", 3000));
    }
    ASSERT_EQ(hook_log().store.size(), 1u);
    ChildFromCharon start(*peer_);
    Bytes packet1;
    for (int i = 0; i < 5 && (packet1.empty() || packet1[18] != 32); ++i) packet1 = udp->receive(2000);
    ASSERT_FALSE(packet1.empty());
    EngineDriver r;
    r.request().peer = udp->peer_addr();
    r.request().initiator = 0;
    ASSERT_EQ(r.call(&packet1), QXIKE_CONTINUE) << "notify " << r.request().notify.type;
    ASSERT_FALSE(r.output().empty());
    Bytes packet3 = udp->exchange(r.output(), 2, 2000);
    // Informational exchanges (the deletion of a child charon could not
    // install) may come between.
    for (int i = 0; i < 3 && !packet3.empty() && std::memcmp(packet3.data() + 20, packet1.data() + 20, 4) != 0; ++i)
        packet3 = udp->receive(1000);
    if (packet3.empty() || std::memcmp(packet3.data() + 20, packet1.data() + 20, 4) != 0) {
        // charon sends packet 3 only once its kernel took the SAs; it has
        // taken our packet 2 and derived its keys, so packet 3 is made as
        // charon would make it.
        ASSERT_NE(peer_->log().find("unable to install"), std::string::npos) << "no packet 3 from charon";
        packet3 = packet3_for(r, packet1);
    }
    ASSERT_EQ(r.call(&packet3), QXIKE_P2_SA_ESTABLISHED) << "notify " << r.request().notify.type;
    start.wait();
    ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{2} state change: CREATED => INSTALLING", 3000));
    Rows rows;
    // The rows come in the initiator's view: its inbound SA is our outbound.
    ASSERT_EQ(qxIsakmp_SAFromNegCxt(r.cxt(), &rows.esp_out, &rows.ah_out, &rows.esp_in, &rows.ah_in, 0, 0), 0);
    const std::string log = peer_->log();
    // charon is the initiator now: its outbound SA is our inbound one.
    EXPECT_EQ(logged_spi(log, "outbound", "ESP", 1), hex8(ntohl(rows.esp_in.spi)));
    EXPECT_EQ(logged_spi(log, "inbound", "ESP", 1), hex8(ntohl(rows.esp_out.spi)));
    EXPECT_EQ(Bytes(rows.esp_in.enc_key, rows.esp_in.enc_key + 24), log_chunk(log, "encryption initiator key", 1));
    EXPECT_EQ(Bytes(rows.esp_out.enc_key, rows.esp_out.enc_key + 24), log_chunk(log, "encryption responder key", 1));
    EXPECT_EQ(Bytes(rows.esp_in.mac_key, rows.esp_in.mac_key + 20), log_chunk(log, "integrity initiator key", 1));
    EXPECT_EQ(Bytes(rows.esp_out.mac_key, rows.esp_out.mac_key + 20), log_chunk(log, "integrity responder key", 1));
    EXPECT_EQ(r.request().ranges.used, 1);
    EXPECT_EQ(r.request().ranges.own_first, ntohl(inet_addr(peer_->client().addr.c_str())));
    EXPECT_EQ(r.request().ranges.peer_first, ntohl(inet_addr(peer_->gw().addr.c_str())));
}

// Aggressive mode with a pre-shared key, then quick mode under the SA it
// made: charon's phase-1 keys and its child's SPIs and keys are ours.
TEST_F(QuickModeStrongswan, AggressiveModeThenQuickMode) {
    ASSERT_TRUE(peer_->load(conf(peer_->gw().addr, "        esp_proposals = 3des-sha1\n", "yes")));
    auto udp = client();
    EngineDriver p1, qm;
    const uint8_t methods[8] = {3, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(aggressive_then_quick(p1, qm, *udp, methods), QXIKE_P2_SA_ESTABLISHED)
        << "notify " << p1.request().notify.type << " " << qm.request().notify.type;
    // The initiator offers group 2 whatever the gateway would take.
    EXPECT_EQ(udp->sent[0].size() > 0 ? p1.p1().dh_group : 0, 2);
    const size_t ke = find_payload_at(udp->sent[0], PA_KEY);
    ASSERT_NE(ke, 0u);
    EXPECT_EQ(get_be16(&udp->sent[0][ke + 2]), 132);
    // Packet 3 went in the clear.
    EXPECT_EQ(udp->sent[1][18], 4);
    EXPECT_EQ(udp->sent[1][19] & 1, 0);
    ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{1} state change: INSTALLING", 3000));
    const std::string log = peer_->log();
    EXPECT_NE(log.find("IKE_SA rw[1] established"), std::string::npos);
    const QxIkeSa& sa = hook_log().stored[0];
    EXPECT_EQ(Bytes(sa.keys.skeyid_d, sa.keys.skeyid_d + 20), log_chunk(log, "SKEYID_d"));
    const Rows r = rows_of(qm);
    EXPECT_EQ(logged_spi(log, "inbound", "ESP", 0), hex8(ntohl(r.esp_out.spi)));
    EXPECT_EQ(logged_spi(log, "outbound", "ESP", 0), hex8(ntohl(r.esp_in.spi)));
    EXPECT_EQ(Bytes(r.esp_out.enc_key, r.esp_out.enc_key + 24), log_chunk(log, "encryption initiator key"));
    EXPECT_EQ(Bytes(r.esp_in.mac_key, r.esp_in.mac_key + 20), log_chunk(log, "integrity responder key"));
}

// End to end: a methods request through the daemon's pipe, the user's
// answer, main mode and quick mode with charon, and the daemon's reply
// whose SA records are charon's SAs.
TEST_F(QuickModeStrongswan, AMethodsRequestEndsInAReplyWithCharonsSas) {
    ASSERT_TRUE(peer_->load(conf(peer_->gw().addr, "        esp_proposals = 3des-sha1\n")));
    qxike_client_received_clear();
    const uint32_t own = ntohl(inet_addr(peer_->client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer_->gw().addr.c_str()));
    DaemonInNetns daemon(peer_->client());
    ASSERT_TRUE(daemon.started());
    // The daemon's start made the lists; the test's own made them before.
    qxike_set_force_udp_encapsulation(0);
    std::vector<uint8_t> block(ISAKMPD_BLOCK_LEN, 0);
    const uint32_t ids[5] = {1, own, own, gw, gw};
    std::memcpy(block.data() + RQB_IDS, ids, sizeof ids);
    uint8_t methods[8] = {3, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_METHODS, gw, methods, nullptr, 3, block.data()), 0);
    QxikeReceived reply{};
    const bool replied = daemon.serve(300, [&](int) {
        for (size_t k = 0; k < qxike_client_received_count(); ++k)
            if (qxike_client_received(k, &reply) && reply.hdr.type == ISAKMPD_REP_METHODS) return true;
        return false;
    });
    EXPECT_TRUE(daemon.answered());
    ASSERT_TRUE(replied);
    EXPECT_EQ(reply.hdr.form, 0);
    ASSERT_GE(reply.body_len, 2 * sizeof(EspSa) + 2 * sizeof(AhSa));
    EspSa esp_in, esp_out;
    std::memcpy(&esp_in, reply.body, sizeof esp_in);
    std::memcpy(&esp_out, reply.body + sizeof(EspSa), sizeof esp_out);
    ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{1} state change: INSTALLING", 3000));
    const std::string log = peer_->log();
    EXPECT_EQ(logged_spi(log, "inbound", "ESP", 0), hex8(ntohl(esp_out.spi)));
    EXPECT_EQ(logged_spi(log, "outbound", "ESP", 0), hex8(ntohl(esp_in.spi)));
    EXPECT_EQ(Bytes(esp_out.enc_key, esp_out.enc_key + 24), log_chunk(log, "encryption initiator key"));
    EXPECT_EQ(Bytes(esp_in.enc_key, esp_in.enc_key + 24), log_chunk(log, "encryption responder key"));
    EXPECT_EQ(Bytes(esp_in.mac_key, esp_in.mac_key + 20), log_chunk(log, "integrity responder key"));
    qxike_client_received_clear();
}


// End to end from the kernel's side: a held connection through the scheme's
// request, the daemon, main mode and quick mode with charon, and the
// daemon's reply through the engine's receivers into the kernel tables,
// whose SPI and SA rows are charon's SAs.
TEST_F(QuickModeStrongswan, AHeldConnectionEndsInKernelRowsWithCharonsSas) {
    ASSERT_TRUE(peer_->load(conf(peer_->gw().addr, "        esp_proposals = 3des-sha1\n")));
    KernelSide k;
    DaemonInNetns daemon(peer_->client());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(k.connect(daemon, *peer_)) << "the held packet is released";
    ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{1} state change: INSTALLING", 3000));
    const std::string log = peer_->log();
    // charon's inbound SA is this side's outbound one and the other way round.
    const std::string theirs_in = logged_spi(log, "inbound", "ESP", 0), theirs_out = logged_spi(log, "outbound", "ESP", 0);
    expect_keys(esp_of(k.record_of("inbound_SPI", theirs_out)), log, "responder", 0);
    EXPECT_TRUE(k.has_row("outbound_SPI", theirs_in)) << "no outbound_SPI row for charon's inbound SPI " << theirs_in;
    const auto out = k.esp_row();
    ASSERT_TRUE(out);
    EXPECT_EQ(hex8(ntohl(out->spi)), theirs_in);
    expect_keys(out, log, "initiator", 0);
    EXPECT_EQ(k.drv->table_rows("connections").size(), 1u);
    EXPECT_EQ(k.drv->table_rows("userc_session").size(), 1u);
    EXPECT_EQ(g_reported, std::vector<int>{QXISAKMP_ANS_METHODS});
}

// A quick mode charon starts under the phase-1 SA of a held connection:
// the daemon's responder answers, and its notice of new SAs rewrites the
// rows with charon's new SPIs and keys. Where this kernel refused charon's
// first child, charon never sends packet 3, so it is made as charon would.
TEST_F(QuickModeStrongswan, ANewChildOfCharonEndsInANoticeAndItsRows) {
    std::string config = conf(peer_->gw().addr, "        esp_proposals = 3des-sha1\n");
    config.insert(config.find("    local_addrs"), "    remote_addrs = " + peer_->client().addr + "\n");
    ASSERT_TRUE(peer_->load(config));
    KernelSide k;
    DaemonInNetns daemon(peer_->client());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(k.connect(daemon, *peer_)) << "the held packet is released";
    ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{1} state change: CREATED => INSTALLING", 3000));
    ChildFromCharon start(*peer_);
    // The daemon's responder has answered packet 1 when a negotiation the
    // peer began holds its packet 2.
    Negotiation* responder = nullptr;
    ASSERT_TRUE(daemon.serve(300, [&](int) {
        const Negotiations& list = activeNegotiations();
        for (int i = 0; i < list.count; ++i) {
            Negotiation* n = list.negs[i];
            if (n && n->request_type == NEG_BY_PEER && n->cxt && n->cxt->p2 && n->out.length > 28) responder = n;
        }
        return responder != nullptr;
    })) << "no quick mode from charon";
    const auto sent = [&](const std::string& spi) { return k.has_row("outbound_SPI", spi); };
    ASSERT_TRUE(peer_->wait_for("gw", "CHILD_SA net{2} state change: CREATED => INSTALLING", 3000));
    std::string log = peer_->log();
    const std::string theirs_in = logged_spi(log, "inbound", "ESP", 1), theirs_out = logged_spi(log, "outbound", "ESP", 1);
    if (!sent(theirs_in)) {
        const Bytes out(responder->out.data.begin(), responder->out.data.begin() + responder->out.length);
        ASSERT_NE(log.find("unable to install"), std::string::npos) << "no packet 3 from charon";
        const Bytes p3 = packet3_for(responder->cxt, out, out);
        qxisakmpd_handle_datagram(p3.data(), p3.size(), inet_addr(peer_->gw().addr.c_str()), htons(500));
    }
    EXPECT_TRUE(daemon.serve(300, [&](int) { return sent(theirs_in); })) << "no row for charon's new SA";
    start.wait();
    log = peer_->log();
    EXPECT_EQ(g_reported, (std::vector<int>{QXISAKMP_ANS_METHODS, QXISAKMP_ANS_NEW}));
    // charon is the initiator now: its outbound SA is our inbound one.
    expect_keys(esp_of(k.record_of("inbound_SPI", theirs_out)), log, "initiator", 1);
    const auto out = k.esp_row();
    ASSERT_TRUE(out) << "the new SA replaces the row of the same methods and ranges";
    EXPECT_EQ(hex8(ntohl(out->spi)), theirs_in);
    expect_keys(out, log, "responder", 1);
    EXPECT_EQ(k.drv->table_rows("connections").size(), 1u) << "a notice makes no connection";
}
