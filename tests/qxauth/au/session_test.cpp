// Whole sessions through the scripted front end: each step's failures,
// start and stop types, and the order in which ios reach the front end.
#include <arpa/inet.h>
#include <crypt.h>

#include <cstdio>
#include <filesystem>

#include "au_fixture.h"
#include "lib/qxobj/qxobjdb.h"
#include "qxauth/au/qxldap_conf.h"
#include "qxauth/qxfc.h"

namespace autest {
namespace {

struct StepCase {
    const char* label;
    const char* user;      // null: asked for
    const char* password;  // null: asked for
    const char* action;
    const char* service;
    int enc;
    std::vector<std::string> answers;
    const char* db_gateway;  // the gateway object for "database server"
    bool break_db;
    uint32_t last_code;
    int status;
    const char* reason;
    const char* message;
};

class StepTest : public AuTest {
protected:
    void SetUp() override {
        AuTest::SetUp();
        const std::string pw = hash_of("secret1", "ab");
        add_user("(alice :auth_method (\"Internal Password\") :internal_password (" + pw + "))");
        add_user("(bob :auth_method (Undefined))");
        add_user("(carl :auth_method (Bogus))");
        add_user("(dora :auth_method (\"S/Key\"))");
        add_user("(fay :auth_method (\"Internal Password\") :internal_password (" + pw + ") :userc (QXZ))");
        add_user("(gus :auth_method (SecurID))");
        add_user("(pk :auth_method (PKLogin))");
        add_user("(rad :auth_method (RADIUS))");
        add_user("(tac :auth_method (TACACS))");
        add_user("(def :auth_method (\"Axent Pathways\"))");
    }
};

TEST_F(StepTest, EachStepFailsWithItsCodeAndReason) {
    const StepCase cases[] = {
        {"granted", "alice", "secret1", "User Auth", "telnet", 0, {}, nullptr, false, 0x620120, 0,
         "Authenticated by Ironmoss Password", ""},
        {"name and password asked", nullptr, nullptr, "User Auth", "telnet", 0, {"alice", "secret1"}, nullptr, false,
         0x620120, 0, "Authenticated by Ironmoss Password", ""},
        {"no user for SSO", nullptr, nullptr, "SSO", "telnet", 0, {}, nullptr, false, 0x20200, -1, "Unknown user",
         "Unknown user\n"},
        {"unknown user", "nobody", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x40200, -1, "Unknown User",
         "User nobody not found\n"},
        {"database error", "alice", "secret1", "User Auth", "telnet", 0, {}, nullptr, true, 0x30200, -1,
         "Failed to init database", "Users Database error\n"},
        {"pop-3 with S/Key", "dora", "x", "User Auth", "pop-3", 0, {}, nullptr, false, 0x200, -1,
         "illegal pop3 auth method", "illegal pop-3 authentication method\n"},
        {"pop-3 with internal password", "alice", "secret1", "user auth", "POP-3", 0, {}, nullptr, false, 0x620120,
         0, "Authenticated by Ironmoss Password", ""},
        {"QXZ not defined", "alice", "secret1", "Client Encrypt", "Unknown", AU_ENC_QXZ, {}, nullptr, false,
         0x50200, -1, "QXZ encryption scheme is not defined for user",
         "QXZ encryption scheme is not defined for user\n"},
        {"QXZ defined", "fay", "secret1", "Client Encrypt", "Unknown", AU_ENC_QXZ, {}, nullptr, false, 0x620120, 0,
         "Authenticated by Ironmoss Password", ""},
        {"ISAKMP not defined", "fay", "secret1", "Client Encrypt", "Unknown", AU_ENC_ISAKMP, {}, nullptr, false,
         0x50200, -1, "ISAKMP encryption scheme is not defined for user",
         "ISAKMP encryption scheme is not defined for user\n"},
        {"scheme not for Client Encrypt", "gus", "x", "Client Encrypt", "Unknown", 0, {}, nullptr, false, 0x80200,
         -1, "SecurID not supported for action Client Encrypt", "SecurID not supported for this service. \n"},
        {"scheme not on the gateway", "dora", "x", "database server", "Unknown", 0, {},
         "(db :host_schemes_names ( : (\"Internal Password\")))", false, 0x80200, -1, "S/Key not supported",
         "This gateway does not support S/Key. \n"},
        {"gateway without host schemes", "alice", "secret1", "database server", "Unknown", 0, {}, "(db :type (gw))",
         false, 0x80200, -1, "Host auth schemes missing", "Can't find host auth schemes\n"},
        {"scheme Undefined", "bob", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x60200, -1,
         "No auth scheme", "No authentication scheme for user bob\n"},
        {"scheme unknown", "carl", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x70200, -1, "Unknown scheme",
         "Unknown authentication scheme for user carl\n"},
        {"PKLogin", "pk", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x930280, -1,
         "PKLogin not supported by server", "PKLogin not supported by server\n"},
        {"SecurID without its client library", "gus", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x1b0240,
         -1, "", "Failed to initialize ACE client\n"},
        {"RADIUS not linked", "rad", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x760250, -1,
         "Failed to generate RADIUS auth request", "Failed to generate RADIUS auth request\n"},
        {"TACACS not linked", "tac", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x850270, -1,
         "Failed to generate TACACS auth request", "Failed to generate TACACS auth request\n"},
        {"Defender by its old name", "def", "x", "User Auth", "telnet", 0, {}, nullptr, false, 0x240260, -1,
         "Defender parameters not defined", "AXENT Technologies Defender parameters are not properly defined\n"},
        {"other action ends after the result", "alice", "secret1", "Client Auth", "http", 0, {}, nullptr, false,
         0x620120, 0, "Authenticated by Ironmoss Password", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A client library stays loaded for the process once a test before
        // this one (in a one-process run) has loaded it.
        if (std::string(c.label) == "SecurID without its client library" && securid_aceclnt_loaded()) {
            std::printf("row \"%s\" left out: the SecurID client library is loaded in this process\n", c.label);
            continue;
        }
        fe_.reset();
        for (const auto& a : c.answers) fe_.answers.push_back(a);
        if (c.break_db) {
            qxa_db_close();
            std::filesystem::rename(dir_ + "/database", dir_ + "/database.away");
            std::ofstream(dir_ + "/database") << "not a folder";
        }
        au_session* s = make(c.user, c.password, c.action, c.service, c.enc);
        QxSet* db_gw = c.db_gateway ? qxset_read_text(c.db_gateway) : nullptr;
        s->gateway_obj = db_gw;
        run(s);
        EXPECT_EQ(fe_.out.completions, 1);
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen.back().code, c.last_code) << std::hex << fe_.seen.back().code;
        EXPECT_EQ(fe_.out.status, c.status);
        EXPECT_EQ(fe_.out.reason, c.reason);
        if (c.status != 0) {
            EXPECT_EQ(fe_.seen.back().text, c.message);
        }
        EXPECT_EQ(fe_.out.authenticated, c.status == 0 ? 1 : 0);
        qxset_free(db_gw);
        if (c.break_db) {
            std::filesystem::remove(dir_ + "/database");
            std::filesystem::rename(dir_ + "/database.away", dir_ + "/database");
            ASSERT_EQ(qxa_db_init(0), 0);
        }
    }
}

TEST_F(StepTest, AskedNameAndPasswordComeInOrderWithTheirEchoFlags) {
    fe_.answers = {"alice", "secret1"};
    run(make(nullptr, nullptr));
    ASSERT_EQ(fe_.seen.size(), 3u);
    EXPECT_EQ(fe_.seen[0].code, 0x1u);
    EXPECT_EQ(fe_.seen[0].text, "User: ");
    EXPECT_EQ(fe_.seen[0].echo, 1);
    EXPECT_EQ(fe_.seen[1].code, 0x610022u);
    EXPECT_EQ(fe_.seen[1].text, "Ironmoss password: ");
    EXPECT_EQ(fe_.seen[1].echo, 0);
    EXPECT_EQ(fe_.seen[2].text, "User alice authenticated by Ironmoss authentication\n");
    EXPECT_EQ(fe_.out.action, "User Auth");
}

TEST_F(StepTest, UserDatabaseStaysOpenForLaterSessions) {
    run(make("alice", "secret1"));
    EXPECT_EQ(fe_.out.status, 0);
    ASSERT_NE(qxa_db_handle(), nullptr);
    fe_.reset();
    run(make("alice", "secret1"));
    EXPECT_EQ(fe_.out.status, 0);
    EXPECT_EQ(fe_.out.reason, "Authenticated by Ironmoss Password");
}

TEST_F(StepTest, StartAndStopTypesRunOnlyTheirSteps) {
    // Expired: the limitations would refuse the user.
    QxSet* obj = qxset_read_text(
        ("(alice :auth_method (\"Internal Password\") :internal_password (" + hash_of("secret1", "ab") +
         ") :expiration_date (1-Jan-1999))")
            .c_str());
    struct {
        const char* label;
        int start, stop;
        const char* password;
        int status;
        size_t ios;
    } cases[] = {
        // Identification only: the scheme never asks for the password.
        {"identify only", AU_STEP_IDENTIFY, AU_STEP_POP3, nullptr, -1, 0},
        // Scheme and result only: granted although expired.
        {"scheme and result", AU_STEP_SCHEME, AU_STEP_LIMITATIONS, "secret1", 0, 1},
        // From the scheme on: the limitations refuse.
        {"scheme to the end", AU_STEP_SCHEME, AU_STEP_NONE, "secret1", -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fe_.reset();
        au_session* s = make_au("alice", c.password, "http", 0, 1, obj, "User Auth", FrontEnd::on_done,
                                FrontEnd::on_io, 0, -1, 0);
        s->start_type = c.start;
        s->stop_type = c.stop;
        run(s);
        EXPECT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(fe_.out.status, c.status);
        EXPECT_EQ(fe_.seen.size(), c.ios);
        ASSERT_NE(fe_.out.user, nullptr);
        EXPECT_STREQ(qxset_name(fe_.out.user), "alice");
    }
    EXPECT_EQ(fe_.seen.back().code, 0x90200u);
    EXPECT_EQ(fe_.seen.back().text, "Login expired on 1-Jan-1999.\n");
    qxset_free(obj);
}

TEST_F(StepTest, TargetHostIsAskedAndMapped) {
    QxSet* netobj = qxset_read_text("(netobj : (web1 :ipaddr (10.1.2.3)))");
    qxobj_db_set_class("netobj", netobj);
    struct {
        const char* answer;
        int status;
        const char* reason;
        const char* message;
    } cases[] = {
        {"web1", 0, "Authenticated by Ironmoss Password", nullptr},
        {"nohost", -1, "Failed to map target nohost", "Unknown target nohost\n"},
        {"", -1, "Unknown target", "Unknown target\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fe_.reset();
        fe_.answers = {c.answer};
        fe_.free_in_callback = false;
        au_session* s = make_au("alice", "secret1", "telnet", 0, 0, nullptr, "User Auth", FrontEnd::on_done,
                                FrontEnd::on_io, 0, -1, 0);
        s->target_port = 23;
        run(s);
        EXPECT_EQ(fe_.out.status, c.status);
        EXPECT_EQ(fe_.out.reason, c.reason);
        ASSERT_GE(fe_.seen.size(), 2u);
        EXPECT_EQ(fe_.seen[1].code, 0x4u);
        EXPECT_EQ(fe_.seen[1].text, "Host: ");
        if (c.message) {
            EXPECT_EQ(fe_.seen.back().code, 0xa0200u);
            EXPECT_EQ(fe_.seen.back().text, c.message);
        } else {
            EXPECT_EQ(fe_.kept->mapped_addr, inet_addr("10.1.2.3"));
            EXPECT_EQ(fe_.kept->mapped_port, 23);
        }
        au_free(fe_.kept);
        fe_.kept = nullptr;
    }
    qxobj_db_set_class("netobj", nullptr);
    qxset_free(netobj);
}

// Io records pushed by hand onto a session that is not started.
class IoOrderTest : public AuTest {
protected:
    static void next_a(au_session*) { order().push_back("a"); }
    static void next_b(au_session*) { order().push_back("b"); }
    static std::vector<std::string>& order() {
        static std::vector<std::string> o;
        return o;
    }
    static void hold_io(au_io* io) { held().push_back(io); }
    static std::vector<au_io*>& held() {
        static std::vector<au_io*> h;
        return h;
    }
    void SetUp() override {
        AuTest::SetUp();
        order().clear();
        held().clear();
        s_ = make_au("alice", nullptr, "telnet", 0, 0, nullptr, "User Auth", FrontEnd::on_done, hold_io, 0, -1, 0);
        fe_.free_in_callback = false;
    }
    au_session* s_ = nullptr;
};

TEST_F(IoOrderTest, SecondIoWaitsForTheFirstAndOnlyTheLastNextRuns) {
    au_io_push(make_io_obj(s_, nullptr, 0, next_a, 0x6, "first"));
    au_io_push(make_io_obj(s_, nullptr, 0, next_b, 0x6, "second"));
    ASSERT_EQ(held().size(), 1u);
    EXPECT_EQ(held()[0]->text, "first");
    au_continue(held()[0]);
    // Handed over from the event loop, not from inside the continue.
    EXPECT_EQ(held().size(), 1u);
    T_event_timeout(20, exit_loop, nullptr);
    T_event_mainloop();
    ASSERT_EQ(held().size(), 2u);
    EXPECT_EQ(held()[1]->text, "second");
    EXPECT_TRUE(order().empty());
    au_continue(held()[1]);
    EXPECT_EQ(order(), std::vector<std::string>{"b"});
    au_free(s_);
}

TEST_F(IoOrderTest, ContinuingAnIoThatIsNotTheHeadFailsThroughTheCompletion) {
    au_io_push(make_io_obj(s_, nullptr, 0, next_a, 0x6, "first"));
    au_io* second = make_io_obj(s_, nullptr, 0, next_b, 0x6, "second");
    au_io_push(second);
    au_continue(second);
    EXPECT_EQ(fe_.out.completions, 1);
    EXPECT_EQ(fe_.out.status, -1);
    EXPECT_TRUE(order().empty());
    // The session is the front end's to free, and still whole.
    ASSERT_EQ(fe_.kept, s_);
    EXPECT_EQ(s_->io_head, nullptr);
    EXPECT_EQ(s_->failed, 1);
    au_free(s_);
    fe_.kept = nullptr;
}

TEST_F(IoOrderTest, CompletionRunsOnceAlsoAfterATrailingNotice) {
    au_io_push(make_io_obj(s_, nullptr, 0, nullptr, 0x6, "notice"));
    s_->status = 0;
    au_finish(s_);
    EXPECT_EQ(fe_.out.completions, 1);
    ASSERT_EQ(held().size(), 1u);
    au_continue(held()[0]);
    EXPECT_EQ(fe_.out.completions, 1);
    au_fail(s_, 0x200, "late\n");
    au_continue(held().back());
    EXPECT_EQ(fe_.out.completions, 1);
    au_free(s_);
    fe_.kept = nullptr;
}

TEST_F(IoOrderTest, StartNeedsBothCallbacks) {
    au_session* bare = make_au("x", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, hold_io, 0, -1, 0);
    EXPECT_EQ(au_start(bare), -1);
    au_free(bare);
    EXPECT_EQ(au_start(nullptr), -1);
    au_free(s_);
}

}  // namespace
}  // namespace autest

namespace autest {
namespace {

// A directory lookup that answers only after 50 ms.
struct SlowDirectory {
    static void answer(void* arg) {
        auto* p = static_cast<SlowDirectory*>(arg);
        p->cb(qxset_read_text("(late :auth_method (PKLogin))"), p->arg);
        delete p;
    }
    static int fetch(const char*, qxdb_fetch_cb cb, void* arg) {
        T_event_timeout(50, answer, new SlowDirectory{cb, arg});
        return 0;
    }
    qxdb_fetch_cb cb;
    void* arg;
};

TEST_F(AuTest, SessionFreedWhileItsLookupRuns) {
    qxdb_set_ldap_fetch(SlowDirectory::fetch);
    au_session* s = make("late", "pw");
    ASSERT_EQ(au_start(s), 0);
    T_event_timeout(10, exit_loop, nullptr);
    T_event_mainloop();
    ASSERT_NE(s->lookup, nullptr);
    au_free(s);
    // The answer finds no session, and nothing else runs.
    T_event_timeout(100, exit_loop, nullptr);
    T_event_mainloop();
    EXPECT_EQ(fe_.out.completions, 0);
    EXPECT_TRUE(fe_.seen.empty());
}

}  // namespace
}  // namespace autest
