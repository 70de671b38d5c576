// The engine's IKE glue against strongSwan's charon: the daemon's request
// for credentials reaches the user interface as a type-16 report, and the
// scripted answer (command 16, as the user interface sends it) brings up
// the IKE SA. The daemon's socket is made in the client's namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_report.h"
#include "tests/lib/qxu/log_capture.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/qxisakmp/charon_pki.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/profile_login.h"
#include "tests/qxisakmp/glue_daemon.h"
#include "tests/qxisakmp/kernel_side.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

using glue_daemon::Reports;

// One hosts request with the daemon started in the client's namespace; the
// first type-16 report is answered by the case's command 16.
struct Outcome {
    size_t asked = 0;
    std::string sas;
    std::string text_after_answer;  // the negotiation's text once answered
    std::vector<int> errors;
    std::vector<std::string> told;  // prompts of the type-24 reports
};

// The user interface's answer to a type-16 report: the report's set with
// the user's name and key, or with a profile's login (handed as the user
// interface hands it: one reference, as a token), sent as command 16. The
// machine state answered.
unsigned answer(QxSet* report, const char* key, bool cancel, kvEntCntx* profile = nullptr) {
    QxSet* answer = qxobj_copy(report);
    QxSet_ref(answer);
    unsigned state = 0;
    EXPECT_TRUE(qxobj_get_uint(answer, "MachineStateId", &state));
    EXPECT_TRUE(answer->find_member(QxAtom("firsttime")));
    qxobj_set_str(answer, "user_name", "alice@test");
    qxobj_set_str(answer, "user_password", key);
    if (profile && kvEntAddRefContext(profile) == 0) {
        qxobj_set_str(answer, "auth_type", "certfile");
        qxobj_set_typed(answer, "et_ctx", kQxTypedHex, static_cast<int32_t>(qx_token_put(profile)));
    } else {
        qxobj_set_str(answer, "auth_type", "static_password");
    }
    if (cancel) qxobj_set_str(answer, "canceled", "");
    EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_IKE_ANSWER, nullptr, 0, answer), 0);
    QxSet_unref(answer);
    return state;
}

// charon with the connection of glue_daemon::Setup and the driver open,
// the log captured with debug lines on, so that a key written to them
// would be seen.
class IkeGlueStrongswan : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = netns_peer::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        qx_verbose = 1;
        setup.emplace();
        ASSERT_EQ(setup->start(), "");
        peer = setup->peer.get();
    }
    void TearDown() override { qx_verbose = verbose_; }

    LogCapture log;
    std::optional<glue_daemon::Setup> setup;
    netns_peer::Charon* peer = nullptr;

private:
    const int verbose_ = qx_verbose;
};

TEST_F(IkeGlueStrongswan, TheUsersAnswerDecidesPhaseOne) {
    const uint32_t own = setup->own;
    const uint32_t gw = setup->gw;
    struct Case {
        const char* what;
        std::string key;
        bool cancel;
        bool up;
        std::vector<int> errors;
        const char* told;  // the one type-24 text shown (a failure or the success), or null
    };
    const Case cases[] = {
        {"257-character key refused", std::string(257, 'k'), false, false, {1031}, nullptr},
        {"cancelled", "", true, false, {}, nullptr},
        {"a wrong key", "secret-two", false, false, {},
         "Authentication with firewall at site Unknown site has failed.\nPlease make sure you used the right credentials."},
        {"the gateway's key", "secret-one", false, true, {}, "User successfully authenticated by Halyx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reports reports;
        qxuserc_set_report_sink(&reports);
        ASSERT_EQ(glue_daemon::start(peer->client().name, own), 0);
        ASSERT_EQ(glue_daemon::send_hosts_request(own, gw), 0);
        Outcome out;
        int after = -1;  // turns since the answer
        for (int i = 0; i < 200 && out.sas.find("ESTABLISHED") == std::string::npos && after < 40; ++i) {
            glue_daemon::turn();
            if (after >= 0) ++after;
            auto got = reports.sets();
            if (got.size() > out.asked && got[out.asked].first == 16) {
                unsigned prompt_gw = 0;
                EXPECT_TRUE(qxobj_get_uint(got[out.asked].second, "gw", &prompt_gw));
                EXPECT_EQ(prompt_gw, gw) << "the prompt names the gateway in host order";
                const unsigned state = answer(got[out.asked].second, c.key.c_str(), c.cancel);
                if (Negotiation* neg = Negotiations_FindByStateId(state)) out.text_after_answer = neg->text;
                out.asked = got.size();
                after = 0;
            }
            if (i % 10 == 9) out.sas = peer->swanctl("--list-sas --ike rw");
        }
        out.errors = reports.errors();
        for (const auto& [type, set] : reports.sets()) {
            const char* prompt = type == 24 ? qxobj_get_str(set, "prompt") : nullptr;
            if (!prompt) continue;
            out.told.emplace_back(prompt);
            EXPECT_TRUE(set->find_member(QxAtom("done"))) << prompt;
            EXPECT_EQ(set->find_member(QxAtom("authenticated")) != nullptr, c.up) << prompt;
        }
        if (getenv("QX_TEST_VERBOSE")) std::fprintf(stderr, "%s\n", log.text().c_str());
        EXPECT_EQ(out.asked, 1u);
        EXPECT_EQ(out.errors, c.errors);
        if (c.told) {
            ASSERT_EQ(out.told.size(), 1u) << "one text";
            EXPECT_EQ(out.told[0], c.told);
            EXPECT_EQ(out.told[0].find(c.key), std::string::npos) << "the key was shown";
        } else {
            EXPECT_TRUE(out.told.empty()) << out.told[0];
        }
        // A well-formed wrong key is taken too: only the exchange finds it out.
        EXPECT_EQ(out.text_after_answer == "User successfully authenticated by Halyx", c.up || c.told)
            << "the success text only for credentials taken";
        EXPECT_EQ(out.sas.find("ESTABLISHED, IKEv1") != std::string::npos, c.up) << out.sas;
        EXPECT_EQ(findSAByPeer(gw, 0, nullptr, 1) != nullptr, c.up);
        EXPECT_NE(log.text().find("ike_initiator: entering"), std::string::npos) << "debug lines are seen";
        EXPECT_EQ(log.text().find(c.key.empty() ? "\x01" : c.key.c_str()), std::string::npos)
            << "the key reached the log";
        glue_daemon::stop();
        qxuserc_set_report_sink(nullptr);
        peer->swanctl("--terminate --ike rw --timeout 1");
    }
}

// A held packet to the gateway: the user's prompt reaches the sink, the
// scripted command 16 brings up aggressive mode and then quick mode, the
// status line shows the exchange and goes with the success, and the
// driver's rows are the SAs charon derived.
TEST_F(IkeGlueStrongswan, AHeldConnectionGetsCharonsSasOnTheUsersAnswer) {
    Reports reports;
    qxuserc_set_report_sink(&reports);
    qxuserc_status_clear();
    KernelSide k;
    hook_log() = HookLog{};
    DaemonInNetns daemon(peer->client());
    ASSERT_TRUE(daemon.started());
    // The daemon's start installed its SA store; the prompt, the receivers
    // and the success are the glue's.
    glue_daemon::install_glue([](const IsakmpdMessage* hdr, const uint8_t* block, int type, const char* policy) {
        g_reported.push_back(type);
        return qxuserc_isakmp_report_success(hdr, block, type, policy);
    });
    qxike_set_force_udp_encapsulation(0);
    const uint32_t gw = setup->gw;
    ASSERT_EQ(k.hold_and_request(setup->own, gw), 0);
    size_t asked = 0;
    const bool released = daemon.serve(300, [&](int) {
        size_t prompts = 0;
        for (const auto& [type, set] : reports.sets())
            if (type == 16 && prompts++ == 0 && asked == 0) answer(set, "secret-one", false);
        asked = prompts;
        return k.released();
    });
    qxike_set_engine_hooks(QxIkeEngineHooks{});
    qxike_set_force_udp_encapsulation(-1);
    qxuserc_set_report_sink(nullptr);
    EXPECT_EQ(asked, 1u);
    ASSERT_TRUE(released) << "the held packet is released\n" << peer->log();
    ASSERT_TRUE(peer->wait_for("gw", "CHILD_SA net{1} state change: INSTALLING", 3000));
    const std::string log = peer->log();
    EXPECT_NE(log.find("IKE_SA rw[1] established"), std::string::npos);
    EXPECT_NE(log.find("Aggressive Mode"), std::string::npos) << "a pre-shared key answer runs aggressive mode";
    const auto out = k.esp_row();
    ASSERT_TRUE(out);
    EXPECT_EQ(hex8(ntohl(out->spi)), logged_spi(log, "inbound", "ESP", 0));
    expect_keys(out, log, "initiator", 0);
    expect_keys(esp_of(k.record_of("inbound_SPI", logged_spi(log, "outbound", "ESP", 0))), log,
                "responder", 0);
    EXPECT_EQ(g_reported, std::vector<int>{QXISAKMP_ANS_METHODS});
    EXPECT_TRUE(reports.errors().empty());
    std::vector<std::string> told;
    for (const auto& [type, set] : reports.sets())
        if (type == 24) told.emplace_back(qxobj_get_str(set, "prompt"));
    EXPECT_EQ(told, std::vector<std::string>{"User successfully authenticated by Halyx"})
        << "one success shown, no failure";
    // The exchange's line grows from its start to the end of quick mode;
    // between lines the bar shows its idle text again.
    std::vector<size_t> dots;
    for (const std::string& l : reports.lines()) {
        if (l.rfind("Exchanging keys with firewall", 0) != 0) continue;
        size_t n = 0;
        for (size_t at = l.find(" ."); at != std::string::npos; at = l.find(" .", at + 2)) ++n;
        dots.push_back(n);
    }
    ASSERT_FALSE(dots.empty()) << "the exchange was shown";
    EXPECT_EQ(dots.front(), 1u);
    EXPECT_EQ(dots.back(), 9u) << "quick mode's end was shown";
    EXPECT_TRUE(std::is_sorted(dots.begin(), dots.end()));
    EXPECT_EQ(qxuserc_status_depth(), 0) << "the success took the line away";
    qxuserc_isa_status_clear();
}

// A certificate answer: the profile made by openssl pkcs12 and logged in
// through the toolkit signs main mode with a gateway that takes
// certificates in main mode, and charon accepts the signature.
TEST_F(IkeGlueStrongswan, AProfileAnswerSignsMainMode) {
    ServedCrl crl;
    ASSERT_TRUE(crl.ready());
    ASSERT_EQ(signing_gateway(*peer, "gl_gw", rsa_conf(peer->gw().addr)), "");
    GatewaySite site(peer->gw().addr, "", "\t\t\t:supportKVIkeMM (true)\n");
    ASSERT_TRUE(site.opened());
    ProfileLogin profile;
    ASSERT_EQ(profile.error(), "");
    const int refs = profile.get()->refs;
    Reports reports;
    qxuserc_set_report_sink(&reports);
    ASSERT_EQ(glue_daemon::start(peer->client().name, setup->own), 0);
    ASSERT_EQ(glue_daemon::send_hosts_request(setup->own, setup->gw), 0);
    size_t asked = 0;
    std::string sas;
    std::string text_after_answer;
    // charon is done with packet 6; this side then still checks its
    // certificate against the list it fetches.
    auto done = [&] { return sas.find("ESTABLISHED") != std::string::npos && reports.sets().size() > asked; };
    for (int i = 0; i < 200 && !done(); ++i) {
        glue_daemon::turn();
        auto got = reports.sets();
        if (got.size() > asked && got[asked].first == 16) {
            const unsigned state = answer(got[asked].second, "", false, profile.get());
            if (Negotiation* neg = Negotiations_FindByStateId(state)) text_after_answer = neg->text;
            asked = got.size();
        }
        if (i % 10 == 9) sas = peer->swanctl("--list-sas --ike rw");
    }
    EXPECT_EQ(asked, 1u);
    EXPECT_TRUE(reports.errors().empty());
    std::vector<std::string> told;
    for (const auto& [type, set] : reports.sets())
        if (type == 24) told.emplace_back(qxobj_get_str(set, "prompt"));
    EXPECT_EQ(told, std::vector<std::string>{"User successfully authenticated by Halyx"});
    EXPECT_EQ(text_after_answer, "User successfully authenticated by Halyx");
    EXPECT_NE(sas.find("ESTABLISHED, IKEv1"), std::string::npos) << sas << "\n" << peer->log();
    EXPECT_NE(sas.find("Alice Valid"), std::string::npos) << "charon knows us by the profile's subject\n" << sas;
    const std::string charon = peer->log();
    EXPECT_EQ(charon.find("Aggressive Mode"), std::string::npos) << "main mode, not aggressive";
    EXPECT_NE(findSAByPeer(setup->gw, 0, nullptr, 1), nullptr);
    if (getenv("QX_TEST_VERBOSE")) std::fprintf(stderr, "%s\n", log.text().c_str());
    glue_daemon::stop();
    qxuserc_set_report_sink(nullptr);
    EXPECT_EQ(profile.get()->refs, refs) << "the negotiations' references on the profile are gone";
    peer->swanctl("--terminate --ike rw --timeout 1");
}

// A hybrid answer to a held packet: the prompt of a site that takes hybrid
// mode carries the mark and the user's name and password go with it; main
// mode proposes the hybrid method, the gateway signs with its certificate
// of the site's CA and asks for name and password at once, in its own
// numbering of the attributes. The right password brings quick mode's SAs
// to the driver's tables and the success to the user; a wrong one the
// failure text, with nothing stored and the packet held.
TEST_F(IkeGlueStrongswan, AHybridAnswerPassesTheGatewaysUserCheck) {
    HybridGateway hybrid(*peer, "hg_gw");
    ASSERT_EQ(hybrid.error(), "");
    struct Case {
        const char* what;
        const char* password;
        bool up;
        const char* told;  // the one type-24 text
    };
    // The success first: its SAs are the first charon logs.
    const Case cases[] = {
        {"the user's password", kHybridPassword, true, "User successfully authenticated by Halyx"},
        {"a wrong password", "hybrid-pw-418", false,
         "Negotiation with firewall at site ss has failed.\nUser authentication by Halyx failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reports reports;
        qxuserc_set_report_sink(&reports);
        KernelSide k;
        DaemonInNetns daemon(peer->client());
        ASSERT_TRUE(daemon.started());
        glue_daemon::install_glue();
        qxike_set_force_udp_encapsulation(0);
        ASSERT_EQ(k.hold_and_request(setup->own, setup->gw), 0);
        auto told = [&] {
            std::vector<std::string> texts;
            for (const auto& [type, set] : reports.sets())
                if (type == 24) texts.emplace_back(qxobj_get_str(set, "prompt"));
            return texts;
        };
        size_t asked = 0;
        bool marked = false;
        const bool released = daemon.serve(400, [&](int) {
            size_t prompts = 0;
            for (const auto& [type, set] : reports.sets()) {
                if (type != 16 || prompts++ != 0 || asked != 0) continue;
                marked = set->find_member(QxAtom("is_hybrid")) != nullptr;
                answer(set, c.password, false);
            }
            asked = prompts;
            return k.released() || !told().empty();
        });
        for (int i = 0; i < 20 && c.up && !k.released(); ++i) daemon.serve(1, [](int) { return false; });
        qxike_set_engine_hooks(QxIkeEngineHooks{});
        qxike_set_force_udp_encapsulation(-1);
        qxuserc_set_report_sink(nullptr);
        const std::string charon = peer->log();
        const std::string ours = log.text();
        if (getenv("QX_TEST_VERBOSE")) std::fprintf(stderr, "%s\n%s\n", charon.c_str(), ours.c_str());
        EXPECT_EQ(asked, 1u);
        EXPECT_TRUE(marked) << "the prompt of a hybrid site is marked";
        EXPECT_NE(charon.find("looking for HybridInitRSA peer configs"), std::string::npos)
            << "main mode offers hybrid";
        EXPECT_EQ(charon.find("Aggressive Mode"), std::string::npos);
        EXPECT_NE(charon.find("generating ID_PROT response 0 [ ID CERT SIG ]"), std::string::npos);
        EXPECT_NE(charon.find("CPRQ(X_USER X_PWD)"), std::string::npos) << "charon's request changed";
        EXPECT_NE(charon.find("CPRP(X_USER X_PWD)"), std::string::npos) << "both answered in one reply\n" << charon;
        EXPECT_TRUE(reports.errors().empty()) << ours;
        EXPECT_EQ(told(), std::vector<std::string>{c.told}) << charon;
        EXPECT_EQ(k.released(), c.up) << charon;
        if (c.up) {
            EXPECT_TRUE(released);
            EXPECT_NE(charon.find("XAuth authentication of 'alice@test' successful"), std::string::npos) << charon;
            ASSERT_TRUE(peer->wait_for("gw", "CHILD_SA net{1} state change: INSTALLING", 3000));
            const std::string now = peer->log();
            const auto out = k.esp_row();
            ASSERT_TRUE(out);
            EXPECT_EQ(hex8(ntohl(out->spi)), logged_spi(now, "inbound", "ESP", 0));
            expect_keys(out, now, "initiator", 0);
            expect_keys(esp_of(k.record_of("inbound_SPI", logged_spi(now, "outbound", "ESP", 0))), now, "responder",
                        0);
        } else {
            EXPECT_EQ(k.drv->table_rows("ISAKMP_ESP_table").size(), 0u);
            EXPECT_EQ(findSAByPeer(setup->gw, 0, nullptr, 1), nullptr) << "stored though the gateway refused the user";
        }
        EXPECT_EQ(ours.find("hybrid-pw-4"), std::string::npos) << "a password reached the log";
        peer->swanctl("--terminate --ike rw --timeout 1");
    }
}

}  // namespace
