// The user's answer to an IKE prompt, as the user interface sends it
// (command 16), put into the phase-1 state of the negotiation that waits
// for it: by method, what the state holds, what the user is told, and the
// reference on a certificate profile handed with the answer.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/win/token.h"
#include "qxisakmp/isakmp_cfg_internal.h"
#include "qxisakmp/isakmp_engine.h"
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
