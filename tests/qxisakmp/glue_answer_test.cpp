// The user's answer to an IKE prompt, as the user interface sends it
// (commands 16 and 24), put into the phase-1 state of the negotiation that
// waits for it: by method, what the state holds, how long the answer holds,
// what the user is told, the reference on a certificate profile handed with
// the answer, and answers that come damaged over the command channel.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/win/token.h"
#include "qxisakmp/isakmp_cfg_internal.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_proplists.h"
#include "lib/qxu/qxfile.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_report.h"
#include "tests/qxisakmp/charon_pki.h"
#include "tests/qxisakmp/daemon_fixture.h"
#include "tests/qxisakmp/glue_daemon.h"
#include "tests/qxisakmp/profile_login.h"

using namespace daemon_test;

namespace {

// The DER subject of the profile's certificate, as openssl reads it.
std::vector<uint8_t> subject_der(const std::string& pem_path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(pem_path.c_str(), "r");
    if (!f) return out;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!x) return out;
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

enum class Profile { none, failed_login, valid };

// The lifetimes of the phase-1 offer the state would make now, in seconds.
std::vector<uint32_t> offered_lifetimes(const IkePhaseContext& p1) {
    IsakmpProposalList list;
    std::vector<uint32_t> out;
    if (proposalListFromPeer(&p1, &list) != 0) return out;
    const IsakmpProtoProposal& slot = list.proposals[0].slot[SLOT_ISAKMP];
    for (uint32_t i = 0; i < slot.trans_count; ++i)
        for (uint32_t k = 0; k < slot.transforms[i].attr_count; ++k) {
            const IsakmpValue& v = slot.transforms[i].attrs[k];
            if (ntohs(v.type) == 12 && !v.basic)
                out.push_back(static_cast<uint32_t>(v.bytes[0]) << 24 | v.bytes[1] << 16 | v.bytes[2] << 8 | v.bytes[3]);
        }
    return out;
}

// The daemon started, with one negotiation waiting for the user's answer;
// null when that failed.
Negotiation* waiting_negotiation(DaemonTest& t) {
    if (t.start() != 0) return nullptr;
    t.script.push_back({QXIKE_PENDING, {}, {}});
    t.request_methods(DaemonTest::nets_block());
    if (activeNegotiations().count != 1) return nullptr;
    // The answer's run.
    t.script.push_back({QXIKE_PENDING, {}, {}});
    return activeNegotiations().negs[0];
}

// An answer to the waiting machine state id from the user interface.
QxSet* answer_set(uint32_t id, const char* user, const char* password) {
    QxSet* answer = qxset_new("");
    QxSet_ref(answer);
    qxobj_set_str(answer, "MachineStateId", std::to_string(id).c_str());
    qxobj_set_str(answer, "gw", std::to_string(kPeer).c_str());
    if (user) qxobj_set_str(answer, "user_name", user);
    if (password) qxobj_set_str(answer, "user_password", password);
    qxobj_set_str(answer, "auth_type", "static_password");
    return answer;
}

// Besides the glue's reports, the failure markers the command channel posts
// under a command's number.
class ChannelReports : public glue_daemon::Reports {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        if (!r->object() && !r->error() && r->marker() == QXUSERC_ERROR_MARKER) {
            std::lock_guard lock(mutex_);
            markers_.push_back(r->type());
        }
        return Reports::post(std::move(r));
    }
    std::vector<int> markers() {
        std::lock_guard lock(mutex_);
        return markers_;
    }

private:
    std::mutex mutex_;
    std::vector<int> markers_;
};

}  // namespace

TEST_F(DaemonTest, TheAnswerFillsTheWaitingStateByMethod) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    ProfileLogin profile;
    ASSERT_EQ(profile.error(), "");
    kvEntCntx* valid = profile.get();
    const std::vector<uint8_t> own_subject = subject_der(pki.path("valid.pem"));
    ASSERT_FALSE(own_subject.empty());
    struct Case {
        const char* what;
        const char* auth_type;  // "certfile" or "static_password"
        const char* user;       // null: not in the answer
        std::string password;
        bool hybrid, first_time, main_mode_gateway;
        Profile profile;
        int error;  // error record posted, 0 when none
        // The state afterwards (when no error).
        int method;
        const char* state_user;
        int aggressive;
        const char* xauth = nullptr;  // the password kept for the extended authentication
    };
    const Case cases[] = {
        {"a pre-shared key", "static_password", "alice", "secret", false, true, false, Profile::none, 0, 1, "alice",
         1},
        {"a 257-character key", "static_password", "alice", std::string(257, 'k'), false, true, false, Profile::none,
         1031, 0, nullptr, 0},
        {"a key without a user name", "static_password", "", "secret", false, true, false, Profile::none, 1031, 0,
         nullptr, 0},
        {"hybrid: a password answer becomes the hybrid method", "static_password", "bob", "pw", true, true, false,
         Profile::none, 0, 64221, "bob", 0, "pw"},
        {"hybrid: a later prompt's answer keeps the first name", "static_password", "eve", "123456", true, false,
         false, Profile::none, 0, 64221, "first", 0, "123456"},
        {"hybrid: no user name at the first prompt", "static_password", nullptr, "pw", true, true, false,
         Profile::none, 1031, 0, nullptr, 0},
        {"hybrid: a later prompt without a password", "static_password", "bob", "", true, false, false, Profile::none,
         1031, 0, nullptr, 0},
        {"a certificate without a profile", "certfile", "alice", "", false, true, true, Profile::none, 1028, 0,
         nullptr, 0},
        {"a certificate from a failed login", "certfile", "alice", "", false, true, true, Profile::failed_login, 1028, 0,
         nullptr, 0},
        {"a certificate, gateway taking it in main mode", "certfile", "alice", "", false, true, true, Profile::valid, 0,
         3, "alice", 0},
        {"a certificate, gateway without main mode", "certfile", "alice", "", false, true, false, Profile::valid, 0, 3,
         "alice", 1},
        {"a hybrid certificate answer stays a certificate", "certfile", "alice", "", true, true, true, Profile::valid,
         0, 3, "alice", 0},
    };
    glue_daemon::Reports reports;
    qxuserc_set_report_sink(&reports);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GatewaySite site("127.0.0.1", "", c.main_mode_gateway ? "\t\t\t:supportKVIkeMM (true)\n" : "");
        ASSERT_TRUE(site.opened());
        ASSERT_EQ(start(), 0);
        script.push_back({QXIKE_PENDING, {}, {}});
        request_methods(nets_block());
        ASSERT_EQ(activeNegotiations().count, 1);
        Negotiation* n = activeNegotiations().negs[0];
        QxIkeNegCxt* cxt = n->cxt;
        const uint32_t id = static_cast<TestCxt*>(cxt)->id;
        // The name of an earlier first prompt.
        std::snprintf(cxt->p1->user_name, sizeof cxt->p1->user_name, "%s", "first");
        const size_t errors_before = reports.errors().size();
        const int refs_before = valid->refs;

        QxSet* answer = qxset_new("");
        QxSet_ref(answer);
        qxobj_set_str(answer, "MachineStateId", std::to_string(id).c_str());
        qxobj_set_str(answer, "gw", std::to_string(kPeer).c_str());
        if (c.user) qxobj_set_str(answer, "user_name", c.user);
        qxobj_set_str(answer, "user_password", c.password.c_str());
        qxobj_set_str(answer, "auth_type", c.auth_type);
        if (c.hybrid) qxobj_set_str(answer, "is_hybrid", "");
        if (c.first_time) qxobj_set_str(answer, "firsttime", "");
        // As the user interface hands a profile: one reference, as a token.
        kvEntCntx* handed = nullptr;
        if (c.profile == Profile::valid) {
            ASSERT_EQ(kvEntAddRefContext(valid), 0);
            handed = valid;
        } else if (c.profile == Profile::failed_login) {
            char msg[256] = {};
            EXPECT_NE(kvEntLogin(pki.path("valid.p12").c_str(), "wrong", pki.ini().c_str(), &handed, msg, sizeof msg),
                      0);
        }
        if (handed) qxobj_set_typed(answer, "et_ctx", kQxTypedHex, static_cast<int32_t>(qx_token_put(handed)));
        script.push_back({QXIKE_PENDING, {}, {}});
        qxuserc_exec_switch(QXUSERC_CMD_IKE_ANSWER, nullptr, 0, answer);
        QxSet_unref(answer);

        const std::vector<int> errors = reports.errors();
        ASSERT_GE(errors.size(), errors_before);
        const std::vector<int> posted(errors.begin() + static_cast<long>(errors_before), errors.end());
        EXPECT_EQ(posted, c.error ? std::vector<int>{c.error} : std::vector<int>{});
        const IkePhaseContext& p1 = *cxt->p1;
        EXPECT_EQ(p1.cancelled, c.error ? 1 : 0) << "a refused answer fails the user";
        EXPECT_EQ(n->text == "User successfully authenticated by Halyx", c.error == 0)
            << "the success text only for credentials taken";
        if (!c.error) {
            EXPECT_EQ(p1.auth_method, c.method);
            EXPECT_STREQ(p1.user_name, c.state_user);
            EXPECT_EQ(p1.aggressive, c.aggressive);
            const QxSecret& xauth = cfg_of(cxt).password;
            EXPECT_EQ(xauth.have(), c.xauth != nullptr);
            if (c.xauth) {
                EXPECT_EQ(xauth.value(), c.xauth);
            }
        }
        if (c.method == 3) {
            EXPECT_EQ(p1.ent, valid);
            EXPECT_EQ(std::vector<uint8_t>(p1.own_dn, p1.own_dn + p1.own_dn_len), own_subject);
            EXPECT_EQ(valid->refs, refs_before + 1) << "the negotiation holds one reference, the handed one is gone";
        } else {
            EXPECT_EQ(p1.ent, nullptr);
            EXPECT_EQ(valid->refs, refs_before) << "the handed reference is released";
        }
        // The waiting negotiation runs again on the next turn.
        const size_t runs_before = runs.size();
        turn();
        EXPECT_EQ(runs.size(), runs_before + 1);
        qxisakmpd_shutdown();
        T_event_run_timers(T_event_default_env());
        EXPECT_EQ(valid->refs, refs_before) << "the negotiation's reference goes with it";
    }
    qxuserc_set_report_sink(nullptr);
}

// How long the answer holds: a day, or the sites' password time limit; an
// answer already held is not renewed. The phase-1 offer keeps the SA's own
// lifetime whatever the answer's.
TEST_F(DaemonTest, TheAnswerHoldsAsLongAsThePasswordLimitAllows) {
    struct Case {
        const char* what;
        std::string site;  // the site record's password settings
        int command;
        time_t before;     // the state's hold before the answer, from now; 0 none
        bool cancelled;
        const char* password;
        time_t holds;      // seconds from the answer; 0: none set
    };
    const std::string limit30 = "\t\t\t:to_expire (true)\n\t\t\t:expire (30)\n";
    const Case cases[] = {
        {"no time limit: a day", "", QXUSERC_CMD_IKE_ANSWER, 0, false, "secret", 86400},
        {"a limit of 30 minutes", limit30, QXUSERC_CMD_IKE_ANSWER, 0, false, "secret", 1800},
        {"a limit above a day holds a day", "\t\t\t:to_expire (true)\n\t\t\t:expire (2000)\n",
         QXUSERC_CMD_IKE_ANSWER, 0, false, "secret", 86400},
        {"a limit under 15 minutes counts 15", "\t\t\t:to_expire (true)\n\t\t\t:expire (5)\n",
         QXUSERC_CMD_IKE_ANSWER, 0, false, "secret", 900},
        {"a limit switched off", "\t\t\t:to_expire (false)\n\t\t\t:expire (30)\n", QXUSERC_CMD_IKE_ANSWER, 0,
         false, "secret", 86400},
        {"a malformed answer holds too", limit30, QXUSERC_CMD_IKE_ANSWER, 0, false, "", 1800},
        {"a cancel holds nothing", "", QXUSERC_CMD_IKE_ANSWER, 0, true, "secret", 0},
        {"a later prompt's answer keeps the first one's hold", limit30, QXUSERC_CMD_IKE_ANSWER2, 100, false, "secret",
         0},
    };
    glue_daemon::Reports reports;
    qxuserc_set_report_sink(&reports);
    const std::vector<uint32_t> sa_lifetime(4, static_cast<uint32_t>(ISAKMP_SA_expiry()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GatewaySite site("127.0.0.1", "", "", c.site);
        ASSERT_TRUE(site.opened());
        Negotiation* n = waiting_negotiation(*this);
        ASSERT_NE(n, nullptr);
        QxIkeNegCxt* cxt = n->cxt;
        ASSERT_EQ(offered_lifetimes(*cxt->p1), sa_lifetime);
        const time_t from = qx_time();
        if (c.before) cxt->p1->auth_expiry = from + c.before;
        QxSet* answer = answer_set(static_cast<TestCxt*>(cxt)->id, "alice", c.password);
        if (c.cancelled) qxobj_set_str(answer, "canceled", "");
        qxuserc_exec_switch(c.command, nullptr, 0, answer);
        const time_t to = qx_time();
        QxSet_unref(answer);
        const IkePhaseContext& p1 = *cxt->p1;
        if (c.before) {
            EXPECT_EQ(p1.auth_expiry, from + c.before) << "an answer already held is not renewed";
        } else if (c.holds) {
            EXPECT_GE(p1.auth_expiry, from + c.holds);
            EXPECT_LE(p1.auth_expiry, to + c.holds);
        } else {
            EXPECT_EQ(p1.auth_expiry, 0);
        }
        EXPECT_EQ(p1.expiry, 0) << "the SA's lifetime is the negotiation's";
        EXPECT_EQ(offered_lifetimes(p1), sa_lifetime);
        qxisakmpd_shutdown();
        T_event_run_timers(T_event_default_env());
    }
    qxuserc_set_report_sink(nullptr);
}

// The answers as the user interface sends them, over the command channel,
// read and dispatched as the engine thread does when the channel's
// semaphore is counted: commands 16 and 24 fill the waiting state; a
// damaged record or an answer without its gateway is refused under the
// command's number and leaves the state and the negotiation as they were.
TEST_F(DaemonTest, AnswersOverTheCommandChannel) {
    enum class Send { answer, error_code, no_set, set_never_handed };
    struct Case {
        const char* what;
        int command;
        Send send;
        bool with_gw;
        bool taken;
    };
    const Case cases[] = {
        {"command 16", QXUSERC_CMD_IKE_ANSWER, Send::answer, true, true},
        {"command 24", QXUSERC_CMD_IKE_ANSWER2, Send::answer, true, true},
        {"an answer without its gateway", QXUSERC_CMD_IKE_ANSWER, Send::answer, false, false},
        {"a record carrying an error code", QXUSERC_CMD_IKE_ANSWER2, Send::error_code, true, false},
        {"a record without a set", QXUSERC_CMD_IKE_ANSWER, Send::no_set, true, false},
        {"a record naming a set never handed out", QXUSERC_CMD_IKE_ANSWER2, Send::set_never_handed, true, false},
    };
    ChannelReports reports;
    qxuserc_set_report_sink(&reports);
    GatewaySite site("127.0.0.1");
    ASSERT_TRUE(site.opened());
    ASSERT_EQ(qxuserc_msg_start(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Negotiation* n = waiting_negotiation(*this);
        ASSERT_NE(n, nullptr);
        QxIkeNegCxt* cxt = n->cxt;
        const std::string text_before = n->text;
        const size_t errors_before = reports.errors().size();
        const size_t markers_before = reports.markers().size();
        QxSet* answer = answer_set(static_cast<TestCxt*>(cxt)->id, "alice", "secret-one");
        if (!c.with_gw) qxobj_remove_member(answer, "gw");
        const int fd = qxuserc_master_write_fd();
        switch (c.send) {
        case Send::answer: ASSERT_EQ(qxuserc_exec(c.command, answer), 0); break;
        case Send::error_code: ASSERT_EQ(qxuserc_send_post(fd, c.command, nullptr, -1, answer), 0); break;
        case Send::no_set:
            QxSet_unref(answer);
            ASSERT_EQ(qxuserc_exec(c.command, nullptr), 0);
            break;
        case Send::set_never_handed: {
            QxSet_unref(answer);
            // Another writer's record: its set word is no token of ours.
            const UsercPost post{c.command, 0, 0x7ffffff0};
            ASSERT_EQ(write(fd, &post, sizeof post), static_cast<ssize_t>(sizeof post));
            ASSERT_TRUE(ReleaseSemaphore(qxuserc_slave_semaphore(), 1, nullptr));
            break;
        }
        }
        ASSERT_EQ(WaitForSingleObject(qxuserc_slave_semaphore(), 0), WAIT_OBJECT_0);
        qxuserc_slave_callback(qxuserc_slave_semaphore());

        const IkePhaseContext& p1 = *cxt->p1;
        const std::vector<int> markers = reports.markers();
        const std::vector<int> refused(markers.begin() + static_cast<long>(markers_before), markers.end());
        EXPECT_EQ(refused, c.taken ? std::vector<int>{} : std::vector<int>{c.command});
        EXPECT_EQ(reports.errors().size(), errors_before);
        EXPECT_EQ(p1.cancelled, 0);
        if (c.taken) {
            EXPECT_EQ(p1.auth_method, 1);
            EXPECT_STREQ(p1.user_name, "alice");
            EXPECT_EQ(p1.preshared, "secret-one");
            EXPECT_EQ(p1.aggressive, 1);
            EXPECT_NE(p1.auth_expiry, 0);
            EXPECT_EQ(n->text, "User successfully authenticated by Halyx");
        } else {
            EXPECT_EQ(p1.auth_method, 0);
            EXPECT_STREQ(p1.user_name, "");
            EXPECT_EQ(p1.preshared, "");
            EXPECT_EQ(p1.auth_expiry, 0);
            EXPECT_EQ(n->text, text_before);
        }
        // Only a taken answer lets the negotiation run again.
        const size_t runs_before = runs.size();
        turn();
        EXPECT_EQ(runs.size(), runs_before + (c.taken ? 1 : 0));
        script.clear();
        qxisakmpd_shutdown();
        T_event_run_timers(T_event_default_env());
    }
    EXPECT_EQ(WaitForSingleObject(qxuserc_slave_semaphore(), 0), WAIT_TIMEOUT) << "a record left unread";
    EXPECT_EQ(qxuserc_msg_end(), 0);
    qxuserc_set_report_sink(nullptr);
}
