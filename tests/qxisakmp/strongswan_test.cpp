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

#include <filesystem>
#include <fstream>

#include "qxuserc/client/qxuserc_entrust.h"
#include "platform/registry/registry.h"
#include "qxisakmp/isakmp_engine.h"
#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "tests/qxisakmp/profile_login.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using netns_peer::Capture;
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
    // A phase-1-only main mode with the credentials answer: the last engine
    // return code. A datagram of another exchange ends it and is left in
    // *other; a wait for certificate lists runs the event loop.
    int initiate(EngineDriver& e, UdpPeer& udp, const QxIkeCredentials& answer, Bytes* other = nullptr) {
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        r.ranges.own_first = r.ranges.own_last = ntohl(inet_addr(peer_->client().addr.c_str()));
        r.phase1_only = 1;
        int rc = e.call();
        if (rc != QXIKE_PENDING || hook_log().asked != 1) return -1;
        qxike_give_credentials(e.cxt(), answer);
        rc = e.call();
        while (rc == QXIKE_CONTINUE && !e.output().empty()) {
            const Bytes reply = udp.exchange(e.output(), 2, 2000);
            if (reply.empty()) return -2;
            if (reply[18] != 2) {
                if (other != nullptr) *other = reply;
                break;
            }
            rc = e.call(&reply);
            if (rc == QXIKE_PENDING) {
                T_event_mainloop();
                rc = e.call();
            }
        }
        return rc;
    }
    int main_mode(EngineDriver& e, UdpPeer& udp, const std::string& secret) {
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = secret;
        return initiate(e, udp, answer);
    }
    std::unique_ptr<UdpPeer> client() {
        const int fd = netns_peer::udp_socket_in(peer_->client().name, peer_->client().addr, 500);
        EXPECT_GE(fd, 0);
        return std::make_unique<UdpPeer>(fd, peer_->gw().addr, 500);
    }

    std::unique_ptr<Charon> peer_;
    std::optional<IkeGroups> groups_;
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
    const std::string sas = peer_->swanctl("--list-sas --ike rw");
    EXPECT_NE(sas.find("ESTABLISHED, IKEv1"), std::string::npos) << sas;
    EXPECT_NE(sas.find("alice@test"), std::string::npos) << sas;
}

namespace {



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
    const std::string uat = "uat:ikev1_decryption_table:" + hex(Bytes(sa.icookie, sa.icookie + 8)) + "," +
                            hex(keys_of(sa.keys.enc_key, sa.keys.enc_key_len));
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
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = c.our_secret;
        Bytes reply;
        initiate(e, *udp, answer, &reply);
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

namespace {

// A site database naming the gateway, in a folder of its own (QXDIR).
class GatewaySite {
public:
    // ca_hex: the DER certificate of the site's internal CA, in hex.
    explicit GatewaySite(const std::string& gw_addr, const std::string& ca_hex = "") {
        char tmpl[] = "/tmp/qxike_site_XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/database");
        std::filesystem::create_directories(dir_ + "/registry");
        setenv("QXDIR", dir_.c_str(), 1);
        qx_registry_set_dir((dir_ + "/registry").c_str());
        std::string db = "(database\n\t:gws (\n\t\t: (ss.gw\n\t\t\t:obj (\n\t\t\t\t: (" + gw_addr +
                         ")\n\t\t\t)\n\t\t\t:keymanager (\n\t\t\t\t:type (refobj)\n\t\t\t\t:refname (\"#_ss\")\n\t\t\t)\n"
                         "\t\t\t:qxver (4.0)\n\t\t\t:firewall (installed)\n\t\t\t:is_isakmp (true)\n\t\t\t:peers ()\n"
                         "\t\t)\n\t)\n";
        if (!ca_hex.empty())
            db += "\t:managers (\n\t\t: (ss\n\t\t\t:MgmtInternalCA (\n\t\t\t\t:cert (" + ca_hex +
                  ")\n\t\t\t)\n\t\t)\n\t)\n";
        netns_peer::write_file(dir_ + "/database/userc.C", db + ")\n");
        // A database another test left open is not this one.
        if (qxuserc_db_is_open()) qxuserc_db_close();
        opened_ = qxuserc_db_open() == 0;
    }
    ~GatewaySite() {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
        std::filesystem::remove_all(dir_);
    }
    bool opened() const { return opened_; }

private:
    std::string dir_;
    bool opened_ = false;
};

// The one list served, answered from the event loop.
Bytes g_crl;

struct Served {
    crl_fetch_cb cb;
    void* arg;
};

void serve_step(void* opaque) {
    auto* s = static_cast<Served*>(opaque);
    uint32_t status = 1;
    char* content = static_cast<char*>(std::malloc(g_crl.size() + 1));
    std::memcpy(content, g_crl.data(), g_crl.size());
    int length = static_cast<int>(g_crl.size());
    s->cb(&status, &content, &length, s->arg);
    std::free(content);
    delete s;
}

Snatcher* serve_crl(const char*, crl_fetch_cb cb, void* arg) {
    static int token;
    T_event_timeout(5, serve_step, new Served{cb, arg});
    return reinterpret_cast<Snatcher*>(&token);
}

// Runs a command in the PKI's folder: true on success.
bool pki_sh(const std::string& command) {
    int status = 0;
    entpki::run("cd " + entpki::Pki::get().path(".") + " && " + command + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Gateway certificates <prefix>_a and <prefix>_b (SHA-1, the shared 2048-bit
// key) under CA A and CA B, naming the gateway's address, with the extra
// extension lines.
bool issue_gateways(const std::string& prefix, const std::string& gw_addr, const std::string& extra = "") {
    std::ofstream(entpki::Pki::get().path(prefix + ".ext"))
        << "[ gw ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nsubjectAltName = IP:" << gw_addr << "\n"
        << extra;
    for (const char* ca : {"a", "b"}) {
        const std::string n = prefix + "_" + ca;
        if (!pki_sh("openssl req -new -key user.key -subj '/C=US/O=Kestrel Test/OU=Gateways/CN=" + n + "' -out " + n +
                    ".csr") ||
            !pki_sh(std::string("openssl ca -config ") + ca + "/ca.cnf -md sha1 -batch -notext -preserveDN -extfile " +
                    prefix + ".ext -extensions gw -days 30 -in " + n + ".csr -out " + n + ".pem"))
            return false;
    }
    return true;
}

std::string rsa_conf(const std::string& gw_addr) {
    return "connections {\n  rw {\n    version = 1\n    proposals = 3des-sha1-modp1024\n    local_addrs = " + gw_addr +
           "\n    local {\n      auth = pubkey\n      certs = gw.pem\n    }\n    remote {\n      auth = pubkey\n    }\n"
           "  }\n}\n";
}

}  // namespace

// Certificates of at most 2048 bits from openssl: ours under CA A in the
// profile, the gateway's under CA A (accepted) or CA B (refused).
TEST_F(StrongswanTest, RsaSignatureMainMode) {
    GatewaySite site(peer_->gw().addr);
    ASSERT_TRUE(site.opened());
    ASSERT_NE(qxuserc_db_getgw_by_ip(ntohl(inet_addr(peer_->gw().addr.c_str())), 0), nullptr);
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(issue_gateways("ss_gw", peer_->gw().addr, "crlDistributionPoints = URI:http://127.0.0.1:9/ss_a.crl\n"));
    // CA A's list, which our side fetches by the distribution point.
    ASSERT_TRUE(pki_sh("openssl ca -config a/ca.cnf -md sha1 -gencrl -out ss_a.crl.pem && openssl crl -in ss_a.crl.pem "
                       "-outform DER -out ss_a.crl.der"));
    g_crl = entpki::read_bytes(pki.path("ss_a.crl.der"));
    qxCRLCache_clear();
    qxCRL_set_http_fetch(serve_crl);
    ProfileLogin profile;
    ASSERT_EQ(profile.error(), "");
    kvEntCntx* ent = profile.get();
    struct Case {
        const char* name;
        const char* ca;
        int rc;
    };
    const Case cases[] = {{"a gateway of our CA", "a", QXIKE_END_TEST_MM}, {"a gateway of another CA", "b", QXIKE_SND_NOTIFY}};
    for (const Case& c : cases) {
        const std::string d = peer_->files();
        netns_peer::run("cp " + pki.path(std::string("ss_gw_") + c.ca + ".pem") + " " + d + "/x509/gw.pem && cp " +
                        pki.path("user.key") + " " + d + "/private/gw.key && cp " + pki.path("a/ca.pem") + " " + d +
                        "/x509ca/ca.pem");
        ASSERT_TRUE(peer_->load(rsa_conf(peer_->gw().addr))) << c.name;
        install_test_hooks();
        auto udp = client();
        EngineDriver e;
        QxIkeCredentials answer;
        answer.auth_method = AUTH_RSA_SIG;
        answer.user_name = "alice";
        answer.ent = ent;
        const int rc = initiate(e, *udp, answer);
        EXPECT_EQ(rc, c.rc) << c.name << ": notify " << e.request().notify.type << " " << e.p1().error_buf;
        if (c.rc == QXIKE_END_TEST_MM) {
            ASSERT_EQ(hook_log().stored.size(), 1u) << c.name;
            const std::string log = peer_->log();
            EXPECT_EQ(keys_of(hook_log().stored[0].keys.skeyid_d, 20), log_chunk(log, "SKEYID_d")) << c.name;
            EXPECT_NE(log.find("established between"), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(hook_log().stored.empty()) << c.name;
            EXPECT_EQ(e.output().size() > 28 ? e.output()[18] : 0, 5) << c.name;
        }
        peer_->swanctl("--terminate --ike rw --timeout 1");
    }
    qxCRL_set_http_fetch(nullptr);
    qxCRLCache_clear();
}

// Hybrid authentication: the gateway signs with RSA, the client is to
// follow with extended authentication. The gateway's SIG_R is checked by
// RSA against its validated certificate before anything else happens.
TEST_F(StrongswanTest, HybridChecksTheGatewaysSignature) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(issue_gateways("hy_gw", peer_->gw().addr));
    ASSERT_TRUE(pki_sh("openssl x509 -in a/ca.pem -outform DER -out hy_ca.der"));
    const Bytes ca = entpki::read_bytes(pki.path("hy_ca.der"));
    GatewaySite site(peer_->gw().addr, hex(ca));
    ASSERT_TRUE(site.opened());
    struct Case {
        const char* name;
        const char* ca;
        int rc;
    };
    const Case cases[] = {{"a gateway of the site's CA", "a", QXIKE_WAITFORMORE_XAUTH},
                          {"a gateway of another CA", "b", QXIKE_SND_NOTIFY}};
    for (const Case& c : cases) {
        const std::string d = peer_->files();
        netns_peer::run("cp " + pki.path(std::string("hy_gw_") + c.ca + ".pem") + " " + d + "/x509/gw.pem && cp " +
                        pki.path("user.key") + " " + d + "/private/gw.key");
        ASSERT_TRUE(peer_->load("connections {\n  rw {\n    version = 1\n    proposals = 3des-sha1-modp1024\n"
                                "    local_addrs = " + peer_->gw().addr +
                                "\n    local {\n      auth = pubkey\n      certs = gw.pem\n    }\n"
                                "    remote {\n      auth = xauth\n    }\n  }\n}\n"
                                "secrets {\n  xauth-alice {\n    id = alice\n    secret = \"pw\"\n  }\n}\n"))
            << c.name;
        install_test_hooks();
        auto udp = client();
        EngineDriver e;
        QxIkeCredentials answer;
        answer.auth_method = AUTH_HYBRID_INIT_RSA;
        answer.user_name = "alice";
        const int rc = initiate(e, *udp, answer);
        EXPECT_EQ(rc, c.rc) << c.name << ": notify " << e.request().notify.type << " " << e.p1().error_buf;
        // Nothing is stored before the extended authentication.
        EXPECT_TRUE(hook_log().stored.empty()) << c.name;
        if (c.rc == QXIKE_WAITFORMORE_XAUTH) {
            EXPECT_NE(e.p1().peer_rsa, nullptr) << c.name;
            EXPECT_EQ(e.p1().xauth_state, 1) << c.name;
        }
        peer_->swanctl("--terminate --ike rw --timeout 1");
    }
}

// End to end: the daemon takes a hosts request (phase 1 only), the engine
// asks for credentials, the scripted user answers, and the gateway lists
// the IKE SA. The daemon's socket is made in the client's namespace.
TEST_F(StrongswanTest, TheDaemonBringsUpPhaseOneForAHostsRequest) {
    ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, "3des-sha1-modp1024", "secret-one")));
    std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
    ASSERT_TRUE(drv);
    drv->reset();
    ASSERT_EQ(qx_kernel_open(), 0);
    qxisakmpd_set_engine(IkeEngine{});
    const uint32_t own = ntohl(inet_addr(peer_->client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer_->gw().addr.c_str()));
    qxisakmpd_set_bind_address(htonl(own));
    qxisakmpd_set_port(500);
    qxisakmpd_set_peer_port(500);
    ASSERT_EQ(netns_peer::in_namespace(peer_->client().name, [] { return qxisakmpd_init(1, nullptr); }), 0);
    ASSERT_NE(qxisakmpd_engine().run, nullptr);
    std::vector<uint8_t> block(ISAKMPD_BLOCK_LEN, 0);
    const uint32_t ids[5] = {1, own, own, gw, gw};
    std::memcpy(block.data() + RQB_IDS, ids, sizeof ids);
    uint32_t methods[2] = {0x2, 0x10};
    ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_HOSTS, gw, reinterpret_cast<uint8_t*>(methods), nullptr, 3, block.data()),
              0);
    bool answered = false;
    std::string sas;
    for (int i = 0; i < 200 && sas.find("ESTABLISHED") == std::string::npos; ++i) {
        T_event_run_timers(T_event_default_env());
        pollfd p{qxisakmpd_socket(), POLLIN, 0};
        while (poll(&p, 1, 20) == 1) {
            qxisakmpd_recv_from_peer(qxisakmpd_socket(), nullptr);
            T_event_run_timers(T_event_default_env());
        }
        if (hook_log().asked == 1 && !answered) {
            // The user interface's answer, as the client engine gives it.
            Negotiation* neg = Negotiations_FindByStateId(hook_log().asked_id);
            ASSERT_NE(neg, nullptr);
            QxIkeCredentials answer;
            answer.user_name = "alice@test";
            answer.preshared = "secret-one";
            ASSERT_EQ(qxike_give_credentials(Negotiation_GetLinked(neg), answer), 0);
            Negotiation_ScheduleTalk(neg);
            answered = true;
        }
        if (i % 10 == 9) sas = peer_->swanctl("--list-sas --ike rw");
    }
    EXPECT_TRUE(answered);
    EXPECT_NE(sas.find("ESTABLISHED, IKEv1"), std::string::npos) << sas;
    EXPECT_NE(sas.find("alice@test"), std::string::npos) << sas;
    EXPECT_NE(findSAByPeer(gw, 0, nullptr, 1), nullptr);
    qxisakmpd_shutdown();
    qxisakmpd_set_engine(IkeEngine{});
    T_event_run_timers(T_event_default_env());
    qxisakmpd_set_bind_address(htonl(INADDR_ANY));

}
