// Main mode and the informational exchange against strongSwan's charon as
// the gateway, in network namespaces the test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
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
#include "qxisakmp/isakmp_cfg_internal.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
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
#include "tests/qxisakmp/daemon_in_netns.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/netns_peer.h"
#include "tests/qxisakmp/cfg_fixture.h"
#include "tests/qxisakmp/charon_pki.h"
#include "tests/qxisakmp/scripted_gateway.h"

namespace {

using netns_peer::Capture;
using netns_peer::Charon;
using netns_peer::log_chunk;

// The connection is called rw, the name the tests pass to swanctl, and its secret belongs to the
// pair alice@test and gw.test, so a client has to log in under that user name. The arguments are
// inserted as they are: a quote in the secret would end the string early.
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
        // A skip here keeps the test body from running, but TearDown still runs, with peer_ null.
        const std::string why = netns_peer::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        peer_ = std::make_unique<Charon>();
        ASSERT_TRUE(peer_->start()) << netns_peer::read_file(peer_->files() + "/charon.out");
        install_test_hooks();
        groups_.emplace();
    }
    void TearDown() override {
        if (HasFailure() && peer_) std::printf("charon's log:\n%s\n", peer_->log().c_str());
        // The hooks are process-wide; empty ones keep the next test from calling into this one's.
        qxike_set_engine_hooks(QxIkeEngineHooks{});
    }

    // A phase-1-only main mode with the pre-shared key secret: the last
    // engine return code.
    // A phase-1-only main mode with the credentials answer: the last engine
    // return code. A datagram of another exchange ends it and is left in
    // *other; a wait for certificate lists runs the event loop.
    // tamper, when given, may change each reply before the engine sees it.
    int initiate(EngineDriver& e, UdpPeer& udp, const QxIkeCredentials& answer, Bytes* other = nullptr,
                 const std::function<void(EngineDriver&, Bytes&)>& tamper = nullptr) {
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = udp.peer_addr();
        // The engine takes its own range in host order, and an equal first and last address makes
        // it a single host.
        r.ranges.own_first = r.ranges.own_last = ntohl(inet_addr(peer_->client().addr.c_str()));
        r.phase1_only = 1;
        int rc = e.call();
        // The first call must stop and ask for credentials exactly once. Since asked is a counter
        // in the hook log, a test with several cases installs the hooks anew for each. The
        // helper's own results are -1 for a missing question and -2 for a missing reply.
        if (rc != QXIKE_PENDING || hook_log().asked != 1) return -1;
        qxike_give_credentials(e.cxt(), answer);
        rc = e.call();
        while (rc == QXIKE_CONTINUE && !e.output().empty()) {
            Bytes reply = udp.exchange(e.output(), 2, 2000);
            if (reply.empty()) return -2;
            // Tampering comes before the exchange type is looked at, so the callback sees
            // datagrams of other exchanges as well and has to pass over what it does not mean to
            // change.
            if (tamper) tamper(e, reply);
            // Byte 18 of the header is the exchange type, 2 for main mode and 4 for aggressive
            // mode. On another type the loop ends with rc still that of the last engine call.
            if (reply[18] != 2 && reply[18] != 4) {
                if (other != nullptr) *other = reply;
                break;
            }
            rc = e.call(&reply);
            if (rc == QXIKE_PENDING) {
                T_event_mainloop();
                // Called without a packet: the engine already has the reply and goes on with it
                // after the wait.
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
        // ASSERT_GE needs a function that returns void, so a failed socket is recorded here and
        // the function goes on.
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
    // This return code ends a main mode that was asked for phase 1 only.
    ASSERT_EQ(main_mode(e, *udp, "secret-one"), QXIKE_END_TEST_MM);
    // Packets 1, 3 and 5; a resent packet would raise the count.
    EXPECT_EQ(udp->sent.size(), 3u);
    ASSERT_EQ(hook_log().stored.size(), 1u);
    const QxIkeSa& sa = hook_log().stored[0];
    const std::string log = peer_->log();
    // The keys are compared one by one along the derivation: SKEYID comes from the secret and the
    // nonces, the other three from SKEYID, and Ka from SKEYID_e. The first that differs shows the
    // step that went wrong.
    EXPECT_EQ(keys_of(e.p1().keys.skeyid, 20), log_chunk(log, "SKEYID"));
    EXPECT_EQ(keys_of(sa.keys.skeyid_d, 20), log_chunk(log, "SKEYID_d"));
    EXPECT_EQ(keys_of(sa.keys.skeyid_a, 20), log_chunk(log, "SKEYID_a"));
    EXPECT_EQ(keys_of(sa.keys.skeyid_e, 20), log_chunk(log, "SKEYID_e"));
    // Ka for 3DES takes 24 bytes, more than the 20 of SKEYID_e, so this also checks the expansion
    // of the key.
    EXPECT_EQ(keys_of(sa.keys.enc_key, sa.keys.enc_key_len), log_chunk(log, "encryption key Ka"));
    EXPECT_NE(log.find("IKE_SA rw[1] established"), std::string::npos);
    const std::string sas = peer_->swanctl("--list-sas --ike rw");
    EXPECT_NE(sas.find("ESTABLISHED, IKEv1"), std::string::npos) << sas;
    EXPECT_NE(sas.find("alice@test"), std::string::npos) << sas;
}

namespace {



}  // namespace

TEST_F(StrongswanTest, TsharkDecryptsPacketsFiveAndSixWithOurKey) {
    // Both programs are needed, dumpcap to record the exchange and tshark to read it.
    if (!netns_peer::ok("command -v tshark") || !netns_peer::ok("command -v dumpcap"))
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, "3des-sha1-modp1024", "secret-one")));
    const std::string pcap = peer_->dir() + "/mm.pcapng";
    // The capture starts before the client sends anything and stops before the file is read, so
    // that all six packets are in it.
    Capture cap(peer_->client(), pcap);
    auto udp = client();
    EngineDriver e;
    ASSERT_EQ(main_mode(e, *udp, "secret-one"), QXIKE_END_TEST_MM);
    cap.stop();
    const QxIkeSa& sa = hook_log().stored.at(0);
    // The table entry pairs the initiator cookie, by which tshark recognises the SA, with the
    // encryption key, both in hex.
    const std::string uat = "uat:ikev1_decryption_table:" + hex(Bytes(sa.icookie, sa.icookie + 8)) + "," +
                            hex(keys_of(sa.keys.enc_key, sa.keys.enc_key_len));
    // With occurrence=a and a comma as aggregator, tshark prints one line per frame with its
    // payload types, for example 5,8 for an ID and a HASH. Types inside an encrypted packet appear
    // only if the key fits.
    const std::string out = netns_peer::run("(tshark -r " + pcap + " -o '" + uat +
                                            "' -T fields -E occurrence=a -E aggregator=, -e isakmp.typepayload"
                                            " 2>/dev/null)");
    std::istringstream lines(out);
    std::vector<std::string> frames;
    for (std::string l; std::getline(lines, l);) frames.push_back(l);
    // Six frames are the whole of main mode, so frames[4] and frames[5] are packets 5 and 6.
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
    // The first gateway accepts nothing the client offers and says so in the clear, as no keys
    // exist yet. In the second case the proposals agree, but the secret goes into SKEYID, so the
    // two sides derive different encryption keys and the failure shows only at packet 5.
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
        // The return code is left out of account: the loop ends on a datagram of another exchange,
        // so rc is that of an earlier step. The empty store and the datagram kept in reply decide
        // the case.
        initiate(e, *udp, answer, &reply);
        EXPECT_TRUE(hook_log().stored.empty()) << c.name;
        if (c.notify_type == 0) {
            // charon cannot read packet 5 and says so under its own keys, which
            // are not ours: refused, as no SA exists for it.
            EXPECT_TRUE(peer_->wait_for("gw", "message parsing failed", 3000)) << c.name;
            ASSERT_FALSE(reply.empty()) << c.name;
            EXPECT_EQ(reply[18], 5) << c.name;
            // The lowest bit of the flags byte marks an encrypted body.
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
        // A fresh negotiation, because an informational exchange does not continue the main mode
        // that failed.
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
        // The driver ends with this block, so what follows has to find the SA in the hook log's
        // store and not in a live negotiation.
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
        // A single call builds the whole message; the exchange has one packet and no answer is
        // awaited.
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
        // The value has to appear digit by digit in charon's log, which shows that the SPI is sent
        // in network byte order. Only phase 1 ran, so the gateway has no such child SA; its log
        // line shows that it decrypted and parsed the Delete.
        d.request().esp_spi = 0x12345678;
        EXPECT_EQ(d.call(), QXIKE_SND_DELETE_SA);
        ASSERT_TRUE(udp->send(d.output()));
        EXPECT_TRUE(peer_->wait_for("gw", "received DELETE for ESP CHILD_SA with SPI 12345678", 3000));
    }
    // charon would log this if the HASH of either message did not verify.
    EXPECT_EQ(peer_->log().find("integrity check failed"), std::string::npos);
    // Theirs: the gateway ends the IKE SA; the Delete removes ours.
    const std::string out = peer_->swanctl("--terminate --ike rw --timeout 1");
    Bytes del;
    // Other datagrams may still be waiting on the socket, so up to five are read until an
    // informational one turns up. The test for empty comes first, because a receive that timed out
    // has no byte 18.
    for (int i = 0; i < 5 && (del.empty() || del[18] != 5); ++i) del = udp->receive(2000);
    ASSERT_FALSE(del.empty()) << out;
    EXPECT_EQ(del[19] & 1, 1);
    // The Delete is encrypted, so this new negotiation can read it only with the keys of the
    // stored SA.
    EngineDriver r;
    r.request().peer = udp->peer_addr();
    EXPECT_EQ(r.call(&del), QXIKE_RCV_DELETE_SA);
    EXPECT_EQ(hook_log().deleted, 1);
    EXPECT_TRUE(hook_log().store.empty());
}

// Certificates of at most 2048 bits from openssl: ours under CA A in the
// profile, the gateway's under CA A (accepted) or CA B (refused).
TEST_F(StrongswanTest, RsaSignatureMainMode) {
    GatewaySite site(peer_->gw().addr);
    ASSERT_TRUE(site.opened());
    // The lookup takes the address in host order and shows that the client knows the site before
    // any certificate is judged.
    ASSERT_NE(qxuserc_db_getgw_by_ip(ntohl(inet_addr(peer_->gw().addr.c_str())), 0), nullptr);
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(issue_gateways("ss_gw", peer_->gw().addr, kCaACrlPoint));
    ServedCrl crl;
    ASSERT_TRUE(crl.ready());
    ProfileLogin profile;
    ASSERT_EQ(profile.error(), "");
    kvEntCntx* ent = profile.get();
    struct Case {
        const char* name;
        const char* ca;
        bool aggressive;
        int rc;
    };
    // The modes end with different codes, since in aggressive mode the packet that completes phase
    // 1 is still waiting to be sent. A gateway of CA B fails in both with a notification to send.
    const Case cases[] = {{"a gateway of our CA", "a", false, QXIKE_END_TEST_MM},
                          {"a gateway of another CA", "b", false, QXIKE_SND_NOTIFY},
                          {"aggressive mode, a gateway of our CA", "a", true, QXIKE_END_TEST},
                          {"aggressive mode, a gateway of another CA", "b", true, QXIKE_SND_NOTIFY}};
    for (const Case& c : cases) {
        give_charon_certificate(*peer_, std::string("ss_gw_") + c.ca);
        ASSERT_TRUE(peer_->load(rsa_conf(peer_->gw().addr, c.aggressive))) << c.name;
        // charon keeps one log over all cases. Reading from here on keeps log_chunk from finding
        // the SKEYID_d of an earlier case.
        const size_t log_from = peer_->log().size();
        // Each case fetches the list anew (the cache keeps a second copy of
        // a list it holds).
        qxCRLCache_clear();
        install_test_hooks();
        auto udp = client();
        EngineDriver e;
        QxIkeCredentials answer;
        answer.auth_method = AUTH_RSA_SIG;
        answer.user_name = "alice";
        answer.ent = ent;
        answer.aggressive = c.aggressive ? 1 : 0;
        const int rc = initiate(e, *udp, answer);
        EXPECT_EQ(rc, c.rc) << c.name << ": notify " << e.request().notify.type << " " << e.p1().error_buf;
        // Aggressive packet 3 is ours to send; charon then ends its phase 1.
        if (rc == QXIKE_END_TEST) udp->send(e.output());
        if (c.rc == QXIKE_END_TEST_MM || c.rc == QXIKE_END_TEST) {
            ASSERT_EQ(hook_log().stored.size(), 1u) << c.name;
            // c refers to an element of the array, so &c - cases is its index. charon numbers its
            // IKE SAs upwards from 1, refused ones included: the third case has to show as rw[3],
            // which holds as long as a case opens exactly one.
            EXPECT_TRUE(peer_->wait_for("gw", "IKE_SA rw[" + std::to_string(&c - cases + 1) + "] established", 3000))
                << c.name;
            const std::string log = peer_->log().substr(log_from);
            EXPECT_EQ(keys_of(hook_log().stored[0].keys.skeyid_d, 20), log_chunk(log, "SKEYID_d")) << c.name;
        } else {
            EXPECT_TRUE(hook_log().stored.empty()) << c.name;
            // The refusal leaves an informational packet in the output. The size is tested first,
            // as byte 18 exists only if there is a header.
            EXPECT_EQ(e.output().size() > 28 ? e.output()[18] : 0, 5) << c.name;
        }
        // Ends what is left of this case on the gateway, so that the next one starts without an
        // old SA.
        peer_->swanctl("--terminate --ike rw --timeout 1");
    }
}

namespace {

// PKCS#1 v1.5 over the hash itself, as IKE signs.
Bytes rsa_sign(EVP_PKEY* key, const uint8_t* hash, size_t n) {
    // No digest is set on the context, so OpenSSL pads the hash as given and puts no DigestInfo in
    // front of it. The first EVP_PKEY_sign call only asks for the size, the second signs. A
    // failure gives an empty result.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes sig;
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, hash, n) == 1) {
        sig.resize(len);
        if (EVP_PKEY_sign(ctx, sig.data(), &len, hash, n) != 1) sig.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// How a gateway's packet 6 is spoilt: its HASH_R and signature payload are
// handed to the edit, which gives the new type and body of that payload.
using SigEdit = std::function<uint8_t(const uint8_t hash_r[20], Bytes& body)>;

// Opens charon's packet 6 under the client's keys, edits the signature
// payload and seals it again.
void reseal_packet6(EngineDriver& e, Bytes& p, const SigEdit& edit) {
    // Lets through what is not an encrypted main mode packet: packets 2 and 4 are in the clear,
    // and a transaction packet has another exchange type. The minimum of 36 is the 28-byte header
    // and one 8-byte cipher block.
    if (p.size() < 36 || p[18] != 2 || (p[19] & 1) == 0) return;
    const IkePhaseContext& p1 = e.p1();
    Bytes plain = p;
    uint8_t iv[8];
    // Works on a copy of the IV, as the client still needs its own to decrypt the packet that is
    // handed back.
    std::memcpy(iv, p1.iv, 8);
    ASSERT_EQ(decryptMessage(&p1, iv, plain.data() + 28, static_cast<int>(plain.size() - 28)), 0);
    // type_at follows the byte that names the current payload, at first byte 16 of the header. In
    // a chain of ID, CERT and SIG, the type of SIG stands in the first byte of CERT, so changing
    // the type of the signature means writing there.
    size_t off = 28, id_at = 0, sig_at = 0, sig_type_at = 0, type_at = 16;
    for (uint8_t t = plain[16]; t != 0 && off + 4 <= plain.size();) {
        if (t == PA_ID) id_at = off;
        if (t == PA_SIG) {
            sig_at = off;
            sig_type_at = type_at;
        }
        type_at = off;  // where the next payload's type is written
        t = plain[off];
        const size_t len = get_be16(&plain[off + 2]);
        if (len < 4) break;
        off += len;
    }
    ASSERT_NE(id_at, 0u);
    ASSERT_NE(sig_at, 0u);
    // HASH_R as the client computes it from the gateway's ID.
    IkePhaseContext v = p1;
    v.id_r.length = get_be16(&plain[id_at + 2]) - 4u;
    std::memcpy(v.id_r.data, &plain[id_at + 4], v.id_r.length);
    uint8_t hash_r[20];
    ASSERT_EQ(hash_R_phase1(&v, hash_r), 20);
    const size_t sig_len = get_be16(&plain[sig_at + 2]);
    Bytes body(plain.begin() + static_cast<long>(sig_at + 4), plain.begin() + static_cast<long>(sig_at + sig_len));
    // Changes the type in the payload before the signature and, through the reference, the body.
    plain[sig_type_at] = edit(hash_r, body);
    Bytes out(plain.begin(), plain.begin() + static_cast<long>(sig_at + 4));
    out.insert(out.end(), body.begin(), body.end());
    // The new body may have another size: a 256-byte signature has the length 260, a HASH_R in its
    // place 24.
    put_be16(&out[sig_at + 2], static_cast<uint16_t>(body.size() + 4));
    // The payloads behind the signature stay as they were.
    out.insert(out.end(), plain.begin() + static_cast<long>(sig_at + sig_len), plain.begin() + static_cast<long>(off));
    const int length = static_cast<int>(out.size());
    out.resize(out.size() + 16);
    // The IV is taken from the client's state again, since the copy has been through
    // decryptMessage. Only a packet encrypted from this same IV is readable for the client.
    std::memcpy(iv, p1.iv, 8);
    const int n = encryptMessage(&p1, iv, out.data() + 28, length - 28, static_cast<int>(out.size() - 28));
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(28 + n));
    hdrSetLength(out.data(), static_cast<uint32_t>(out.size()));
    // Replaced at the very end, so a failed check above leaves the reply as it came.
    p = out;
}

// Gives null if the file cannot be opened or holds no private key. The caller owns the key and
// frees it; BIO_free accepts null.
EVP_PKEY* read_key(const std::string& path) {
    BIO* b = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return k;
}

}  // namespace

// Hybrid authentication: the gateway signs with RSA, the client is to
// follow with extended authentication. The gateway's SIG_R is checked by
// RSA against its validated certificate before anything else happens.
TEST_F(StrongswanTest, HybridChecksTheGatewaysSignature) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(issue_gateways("hy_gw", peer_->gw().addr));
    ASSERT_TRUE(pki_sh("openssl x509 -in a/ca.pem -outform DER -out hy_ca.der"));
    const Bytes ca = entpki::read_bytes(pki.path("hy_ca.der"));
    // The site carries CA A itself, in hex, as the anchor for the gateway's certificate; this
    // login has no profile that could supply one.
    GatewaySite site(peer_->gw().addr, hex(ca));
    ASSERT_TRUE(site.opened());
    // The same user.key is installed below as charon's private key, so a signature made with it
    // fits the gateway's certificate.
    EVP_PKEY* gw_key = read_key(pki.path("user.key"));
    // As a 2048-bit key it gives a signature of ordinary form, which can be refused only because
    // it does not verify.
    EVP_PKEY* other_key = EVP_RSA_gen(2048);
    ASSERT_NE(gw_key, nullptr);
    ASSERT_NE(other_key, nullptr);
    // The lambda keeps the bare pointer, so the keys must live until the last case has run and are
    // freed after the loop.
    auto signed_by = [](EVP_PKEY* key) {
        return [key](const uint8_t hash[20], Bytes& body) {
            body = rsa_sign(key, hash, 20);
            return static_cast<uint8_t>(PA_SIG);
        };
    };
    struct Case {
        const char* name;
        const char* ca;
        SigEdit edit;
        int rc;
        int notify;
    };
    // An empty edit leaves charon's packet untouched. The case signed again by the gateway's own
    // key is the control: it is resealed like the spoilt ones but accepted, so their refusal is
    // due to the signature and not to the resealing. A notify of 0 means the type is not checked.
    const Case cases[] = {
        {"a gateway of the site's CA", "a", nullptr, QXIKE_WAITFORMORE_XAUTH, 0},
        {"a gateway of another CA", "b", nullptr, QXIKE_SND_NOTIFY, 0},
        {"signed again by the gateway's own key", "a", signed_by(gw_key), QXIKE_WAITFORMORE_XAUTH, 0},
        {"signed by another key", "a", signed_by(other_key), QXIKE_SND_NOTIFY, 24},
        {"a signature wrong in its last byte", "a",
         [](const uint8_t*, Bytes& body) {
             body.back() ^= 1;
             return static_cast<uint8_t>(PA_SIG);
         },
         QXIKE_SND_NOTIFY, 24},
        {"the right HASH_R in place of a signature", "a",
         [](const uint8_t hash[20], Bytes& body) {
             body.assign(hash, hash + 20);
             return static_cast<uint8_t>(PA_HASH);
         },
         QXIKE_SND_NOTIFY, 24},
    };
    for (const Case& c : cases) {
        const std::string d = peer_->files();
        netns_peer::run("cp " + pki.path(std::string("hy_gw_") + c.ca + ".pem") + " " + d + "/x509/gw.pem && cp " +
                        pki.path("user.key") + " " + d + "/private/gw.key");
        // The gateway proves itself by public key and the client by XAUTH alone, which is the
        // hybrid method. Only the certificate file changes from case to case, so the configuration
        // is loaded again each time.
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
        const SigEdit edit = c.edit;
        // Without an edit an empty function is passed, which initiate skips. Wrapping an empty
        // edit in the lambda would throw as soon as it was called.
        const int rc = initiate(e, *udp, answer, nullptr,
                                edit ? [edit](EngineDriver& d, Bytes& p) { reseal_packet6(d, p, edit); }
                                     : std::function<void(EngineDriver&, Bytes&)>());
        EXPECT_EQ(rc, c.rc) << c.name << ": notify " << e.request().notify.type << " " << e.p1().error_buf;
        if (c.notify != 0) {
            EXPECT_EQ(e.request().notify.type, c.notify) << c.name;
        }
        // Nothing is stored before the extended authentication, and no
        // transaction packet leaves a client whose gateway did not sign.
        EXPECT_TRUE(hook_log().stored.empty()) << c.name;
        for (const Bytes& sent : udp->sent) EXPECT_NE(sent[18], 6) << c.name;
        if (rc != QXIKE_WAITFORMORE_XAUTH) {
            EXPECT_NE(e.output().size() > 28 ? e.output()[18] : 0, 6) << c.name;
            // charon does not know that its packet 6 was refused and may go on to ask for the
            // user. Such a request is handed to the client, which must not answer it with a
            // transaction packet, as that could give the password to a gateway that did not prove
            // itself.
            const Bytes request = udp->receive(1500);
            if (!request.empty() && request[18] == 6) {
                e.call(&request);
                EXPECT_TRUE(e.output().empty() || e.output()[18] != 6) << c.name;
            }
        }
        // A packet 6 sealed again ends phase 1 on another CBC block than
        // charon's, so only an untouched one goes on to charon's request.
        if (c.rc == QXIKE_WAITFORMORE_XAUTH && !edit) {
            // The gateway's public key is kept and the XAUTH state has moved on: phase 1 is
            // accepted, but the user is still to be asked.
            EXPECT_NE(e.p1().peer_rsa, nullptr) << c.name;
            EXPECT_EQ(e.p1().xauth_state, 1) << c.name;
            // charon's XAUTH request decrypts and its HASH verifies under our
            // phase-1 keys; it speaks the attributes of 16520 and up, which
            // the client does not answer.
            const Bytes request = udp->receive(4000);
            ASSERT_GE(request.size(), 28u) << c.name;
            EXPECT_EQ(request[18], 6) << c.name;
            EXPECT_EQ(e.call(&request), QXIKE_ERROR) << c.name;
            // QXIKE_ERROR alone could also mean a packet that failed to decrypt or verify. The
            // notify type of 0 and the attributes found below show that it was read in full and
            // only its contents were not answered.
            EXPECT_EQ(e.request().notify.type, 0) << c.name << ": the packet itself was refused";
            std::vector<int> types;
            cAttValIter it(cfg_of(e.cxt()).list);
            while (const cAttValPair* a = it.Next()) types.push_back(a->type());
            EXPECT_NE(std::find(types.begin(), types.end(), 16521), types.end()) << c.name;  // name
            EXPECT_NE(std::find(types.begin(), types.end(), 16522), types.end()) << c.name;  // password
            EXPECT_TRUE(e.output().empty()) << c.name << ": nothing goes back";
        }
        peer_->swanctl("--terminate --ike rw --timeout 1");
    }
    // Freed only now, because the edits in cases hold these pointers.
    EVP_PKEY_free(gw_key);
    EVP_PKEY_free(other_key);
}

// End to end: the daemon takes a hosts request (phase 1 only), the engine
// asks for credentials, the scripted user answers, and the gateway lists
// the IKE SA. The daemon's socket is made in the client's namespace.
TEST_F(StrongswanTest, TheDaemonBringsUpPhaseOneForAHostsRequest) {
    ASSERT_TRUE(peer_->load(psk_conf(peer_->gw().addr, "3des-sha1-modp1024", "secret-one")));
    // The request takes its addresses in host order.
    const uint32_t own = ntohl(inet_addr(peer_->client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer_->gw().addr.c_str()));
    DaemonInNetns daemon(peer_->client());
    ASSERT_TRUE(daemon.started());
    std::vector<uint8_t> block(ISAKMPD_BLOCK_LEN, 0);
    // The own and the peer range are each one host, so first and last address are the same.
    const uint32_t ids[5] = {1, own, own, gw, gw};
    std::memcpy(block.data() + RQB_IDS, ids, sizeof ids);
    uint32_t methods[2] = {0x2, 0x10};
    ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_HOSTS, gw, reinterpret_cast<uint8_t*>(methods), nullptr, 3, block.data()),
              0);
    std::string sas;
    daemon.serve(200, [&](int i) {
        // Asking charon starts a program, so it is done just when i ends in 9. In between, sas
        // keeps the last answer and the test for ESTABLISHED is cheap.
        if (i % 10 == 9) sas = peer_->swanctl("--list-sas --ike rw");
        return sas.find("ESTABLISHED") != std::string::npos;
    });
    EXPECT_TRUE(daemon.answered());
    EXPECT_NE(sas.find("ESTABLISHED, IKEv1"), std::string::npos) << sas;
    EXPECT_NE(sas.find("alice@test"), std::string::npos) << sas;
    // Looks in the real store for an SA that is valid, that is, not yet due for renegotiation;
    // charon's list shows only the gateway's side.
    EXPECT_NE(findSAByPeer(gw, 0, nullptr, 1), nullptr);
}

// The same checks against a gateway scripted from our own codec and key
// derivation: hybrid main mode with SIG_R, then its XAUTH transactions
// (name, a challenge answered at the prompt, status and ACK). No namespace
// is needed: the packets go straight to the engine.
TEST(ScriptedHybridGateway, SignsThenAsksForTheUser) {
    IkeGroups groups;
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    const std::string gw_addr = "10.1.2.3";
    ASSERT_TRUE(issue_gateways("sc_gw", gw_addr));
    ASSERT_TRUE(pki_sh("openssl x509 -in a/ca.pem -outform DER -out sc_ca.der && openssl x509 -in sc_gw_a.pem "
                       "-outform DER -out sc_gw_a.der"));
    GatewaySite site(gw_addr, hex(entpki::read_bytes(pki.path("sc_ca.der"))));
    ASSERT_TRUE(site.opened());
    const Bytes cert = entpki::read_bytes(pki.path("sc_gw_a.der"));
    Bytes subject;
    {
        // d2i_X509 moves the pointer it is given, so it gets one of its own. i2d_X509_NAME
        // allocates the encoding because der is null, and OPENSSL_free releases it. The gateway
        // sends this subject as its ID, so the ID agrees with its certificate.
        const uint8_t* p = cert.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
        ASSERT_NE(x, nullptr);
        unsigned char* der = nullptr;
        const int n = i2d_X509_NAME(X509_get_subject_name(x), &der);
        subject.assign(der, der + n);
        OPENSSL_free(der);
        X509_free(x);
    }
    EVP_PKEY* gw_key = read_key(pki.path("user.key"));
    EVP_PKEY* other_key = EVP_RSA_gen(2048);
    ASSERT_NE(gw_key, nullptr);
    ASSERT_NE(other_key, nullptr);
    struct Case {
        const char* name;
        EVP_PKEY* key;
        bool flip;
        bool hash_instead;
        int rc;
    };
    const Case cases[] = {
        {"signed by the certificate's key", gw_key, false, false, QXIKE_WAITFORMORE_XAUTH},
        {"signed by another key", other_key, false, false, QXIKE_SND_NOTIFY},
        {"a signature wrong in its last byte", gw_key, true, false, QXIKE_SND_NOTIFY},
        {"HASH_R in place of the signature", gw_key, false, true, QXIKE_SND_NOTIFY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_test_hooks();
        cfgtest::install_doubles();
        // The secret is empty because the hybrid method has no pre-shared key.
        ScriptedGateway gw("");
        EngineDriver e;
        QxIkeCall& r = e.request();
        r.initiator = 1;
        // The peer is in network order, the own address in host order: 0x0a010201 is 10.1.2.1.
        r.peer = inet_addr(gw_addr.c_str());
        r.ranges.own_first = r.ranges.own_last = 0x0a010201;
        ASSERT_EQ(e.call(), QXIKE_PENDING);
        QxIkeCredentials answer;
        answer.auth_method = AUTH_HYBRID_INIT_RSA;
        answer.user_name = "alice";
        qxike_give_credentials(e.cxt(), answer);
        ASSERT_EQ(e.call(), QXIKE_CONTINUE);
        // From here on the two sides take turns: each packet of the gateway is made from the
        // client's last output, and the client has to accept it before there is a next one.
        const Bytes p2 = gw.packet2(e.output());
        ASSERT_EQ(e.call(&p2), QXIKE_CONTINUE);
        const Bytes p4 = gw.packet4(e.output());
        ASSERT_EQ(e.call(&p4), QXIKE_CONTINUE);
        EVP_PKEY* key = c.key;
        const bool flip = c.flip;
        const Bytes p6 = gw.packet6_hybrid(
            e.output(), subject, cert,
            [key, flip](const uint8_t* h, size_t n) {
                // h is the gateway's HASH_R. The flip changes one bit after signing, so the length
                // stays right and only the RSA check can notice.
                Bytes sig = rsa_sign(key, h, n);
                if (flip) sig.back() ^= 1;
                return sig;
            },
            c.hash_instead);
        const int rc = e.call(&p6);
        EXPECT_EQ(rc, c.rc) << "notify " << e.request().notify.type << " " << e.p1().error_buf;
        EXPECT_TRUE(hook_log().stored.empty());
        if (rc != QXIKE_WAITFORMORE_XAUTH) {
            EXPECT_EQ(e.request().notify.type, 24);
            ASSERT_GT(e.output().size(), 28u);
            EXPECT_EQ(e.output()[18], 5) << "only the notification leaves";
            continue;
        }
        // The transactions, under the keys both ends derived.
        QxIkeSa sa;
        // Taken from the gateway's state and not from the client's, so the packets below can be
        // read only if both sides derived the same keys.
        qxike_sa_from_p1(gw.g(), &sa);
        const uint8_t id[2] = {0x0b, 0x0c};
        const cfgtest::Attr type0 = {ATT_XAUTH_TYPE, 1, 0, ""};
        const Bytes name_req =
            cfgtest::make_packet(sa, 0x11111111, nullptr, CFG_REQUEST, id, {type0, {ATT_XAUTH_USER_NAME, 0, 0, ""}});
        ASSERT_EQ(e.call(&name_req), QXIKE_SND_CONFIG_ANSWER);
        cfgtest::Opened o;
        // The answer continues the cipher chain of the request, so its IV is the last 8-byte block
        // of name_req. The password and the status packet are opened in the same way, each with
        // the end of its own request.
        ASSERT_TRUE(cfgtest::open_packet(sa, name_req.data() + name_req.size() - 8, e.output(), &o));
        ASSERT_NE(o.find(ATT_XAUTH_USER_NAME), nullptr);
        EXPECT_EQ(o.find(ATT_XAUTH_USER_NAME)->bytes, "alice");
        const Bytes pw_req = cfgtest::make_packet(
            sa, 0x22222222, nullptr, CFG_REQUEST, id,
            {type0, {ATT_XAUTH_CHALLENGE, 0, 0, "Token code:"}, {ATT_XAUTH_USER_PASSWORD, 0, 0, ""}});
        ASSERT_EQ(e.call(&pw_req), QXIKE_PENDING);
        EXPECT_EQ(cfgtest::doubles().prompt_text, "Token code:");
        qxike_xauth_password(e.cxt(), "314159");
        // The first call stopped at the prompt without an answer. Once the password is there, the
        // same request is given again and now answered.
        ASSERT_EQ(e.call(&pw_req), QXIKE_SND_CONFIG_ANSWER);
        cfgtest::Opened pw;
        ASSERT_TRUE(cfgtest::open_packet(sa, pw_req.data() + pw_req.size() - 8, e.output(), &pw));
        ASSERT_NE(pw.find(ATT_XAUTH_USER_PASSWORD), nullptr);
        EXPECT_EQ(pw.find(ATT_XAUTH_USER_PASSWORD)->bytes, "314159");
        const Bytes set = cfgtest::make_packet(sa, 0x33333333, nullptr, CFG_SET, id, {{ATT_XAUTH_STATUS, 1, 1, ""}});
        EXPECT_EQ(e.call(&set), QXIKE_CALLAGAIN);
        cfgtest::Opened ack;
        ASSERT_TRUE(cfgtest::open_packet(sa, set.data() + set.size() - 8, e.output(), &ack));
        EXPECT_EQ(ack.type, CFG_ACK);
        // The store was empty after packet 6; the SA is stored only when the gateway has reported
        // the status of the login.
        EXPECT_EQ(hook_log().stored.size(), 1u);
    }
    EVP_PKEY_free(gw_key);
    EVP_PKEY_free(other_key);
    // This test has no fixture to clean up after it, so it takes back both sets of process-wide
    // hooks itself.
    qxike_set_cfg_hooks(QxIkeCfgHooks{});
    qxike_set_engine_hooks(QxIkeEngineHooks{});
}
