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
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/glue_daemon.h"
#include "tests/qxisakmp/kernel_side.h"
#include "tests/qxisakmp/netns_peer.h"

namespace {

// Keeps the IKE reports' sets.
class Reports : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        std::lock_guard lock(mutex_);
        if (r->type() == 5 && r->error()) errors_.push_back(r->error()->code);
        if (r->type() == 6 && r->object()) lines_.emplace_back(r->object()->name().text());
        if ((r->type() == 16 || r->type() == 24) && r->object()) {
            QxSet* copy = qxobj_copy(r->object());
            QxSet_ref(copy);
            sets_.push_back({r->type(), copy});
        }
        return 0;
    }
    ~Reports() override {
        for (auto& s : sets_) QxSet_unref(s.second);
    }
    std::vector<std::pair<int, QxSet*>> sets() {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    std::vector<int> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, QxSet*>> sets_;
    std::vector<int> errors_;
    std::vector<std::string> lines_;  // status lines shown, in order
};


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
// the user's name and key, sent as command 16. The machine state answered.
unsigned answer(QxSet* report, const char* key, bool cancel) {
    QxSet* answer = qxobj_copy(report);
    QxSet_ref(answer);
    unsigned state = 0;
    EXPECT_TRUE(qxobj_get_uint(answer, "MachineStateId", &state));
    EXPECT_TRUE(answer->find_member(QxAtom("firsttime")));
    qxobj_set_str(answer, "user_name", "alice@test");
    qxobj_set_str(answer, "user_password", key);
    qxobj_set_str(answer, "auth_type", "static_password");
    if (cancel) qxobj_set_str(answer, "canceled", "");
    EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_IKE_ANSWER, nullptr, 0, answer), 0);
    QxSet_unref(answer);
    return state;
}

TEST(IkeGlueStrongswan, TheUsersAnswerDecidesPhaseOne) {
    const std::string why = netns_peer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    LogCapture log;
    // Debug lines on, so that a key written to them would be seen.
    const int verbose = qx_verbose;
    qx_verbose = 1;
    auto peer = std::make_unique<Charon>();
    ASSERT_TRUE(peer->start()) << netns_peer::read_file(peer->files() + "/charon.out");
    ASSERT_TRUE(peer->load(aggressive_psk_conf(peer->gw().addr)));
    IkeGroups groups;
    std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
    ASSERT_TRUE(drv);
    drv->reset();
    ASSERT_EQ(qx_kernel_open(), 0);
    const uint32_t own = ntohl(inet_addr(peer->client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer->gw().addr.c_str()));
    struct Case {
        const char* what;
        std::string key;
        bool cancel;
        bool up;
        std::vector<int> errors;
        const char* told;  // the start of the failure text shown, or null
    };
    const Case cases[] = {
        {"257-character key refused", std::string(257, 'k'), false, false, {1031}, nullptr},
        {"cancelled", "", true, false, {}, nullptr},
        {"a wrong key", "secret-two", false, false, {}, "Authentication with firewall at site"},
        {"the gateway's key", "secret-one", false, true, {}, nullptr},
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
            if (prompt) out.told.emplace_back(prompt);
        }
        if (getenv("QX_TEST_VERBOSE")) std::fprintf(stderr, "%s\n", log.text().c_str());
        EXPECT_EQ(out.asked, 1u);
        EXPECT_EQ(out.errors, c.errors);
        if (c.told) {
            ASSERT_EQ(out.told.size(), 1u) << "one failure text";
            EXPECT_EQ(out.told[0].rfind(c.told, 0), 0u) << out.told[0];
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
    qx_verbose = verbose;
}

// A held packet to the gateway: the user's prompt reaches the sink, the
// scripted command 16 brings up aggressive mode and then quick mode, the
// status line shows the exchange and goes with the success, and the
// driver's rows are the SAs charon derived.
TEST(IkeGlueStrongswan, AHeldConnectionGetsCharonsSasOnTheUsersAnswer) {
    const std::string why = netns_peer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    auto peer = std::make_unique<Charon>();
    ASSERT_TRUE(peer->start()) << netns_peer::read_file(peer->files() + "/charon.out");
    ASSERT_TRUE(peer->load(aggressive_psk_conf(peer->gw().addr)));
    IkeGroups groups;
    Reports reports;
    qxuserc_set_report_sink(&reports);
    qxuserc_status_clear();
    KernelSide k;
    QxIsakmpEngineCalls calls;
    calls.error = qxuserc_isakmp_error;
    calls.success = [](const IsakmpdMessage* hdr, const uint8_t* block, int type, const char* policy) {
        g_reported.push_back(type);
        return qxuserc_isakmp_report_success(hdr, block, type, policy);
    };
    calls.log = Kestrevane_isakmp_log;
    qxisakmp_set_engine_calls(calls);
    hook_log() = HookLog{};
    DaemonInNetns daemon(peer->client());
    ASSERT_TRUE(daemon.started());
    // The daemon's start installed its SA store; only the prompt is the
    // glue's.
    QxIkeEngineHooks hooks = qxike_engine_hooks();
    hooks.ask_credentials = qxuserc_isakmp_ask_credentials;
    qxike_set_engine_hooks(hooks);
    qxike_set_force_udp_encapsulation(0);
    const uint32_t own = ntohl(inet_addr(peer->client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer->gw().addr.c_str()));
    ASSERT_EQ(k.hold_and_request(own, gw), 0);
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
    for (const auto& [type, set] : reports.sets()) EXPECT_NE(type, 24) << qxobj_get_str(set, "prompt");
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

}  // namespace
