// Session authentication against a scripted agent on loopback: the driver
// holds the packet, the request calls the agent back, and each row checks
// the kernel tables written, the one log line and the one verdict.
#include <arpa/inet.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_peer.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "qxauth/sesauth/sesauth.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_trap.h"
#include "tests/qxauth/au/au_fixture.h"

namespace snauth_test {
namespace {

// Takes held connections through session authentication and compares the kernel tables, log lines
// and packet verdicts that result. The fixture writes users, objects and eight rules to files,
// loads them, and installs hooks that record log and accounting calls or play the
// client-authentication opener and the Policy Server. A test holds a packet in the driver, then
// hands its tuple, rule number and packet id to sesauth_invoke, directly or through a trap. Where
// an answer must come from outside, the event loop runs until no request is live. The scripted
// agent works on its own thread, so it is joined before its lines are compared.
struct LogLine {
    int action;
    std::string user;
    std::string reason;
};
// The hooks get no context pointer, so what they see lands in these globals. SetUp empties both,
// and the tests that loop over cases empty g_log again for each case, because each case expects
// exactly one line.
std::vector<LogLine> g_log;
std::vector<std::string> g_accounted;

// Reads the user from values[7] and the reason from values[8], so an "auth" message with fewer
// than nine values is skipped. A null text becomes an empty string, since std::string cannot be
// built from a null pointer.
void on_message(const char* format, int action, const char*, const QxLogValue* values, int count) {
    if (std::string(format) != "auth" || count < 9) return;
    g_log.push_back({action, values[7].text ? values[7].text : "", values[8].text ? values[8].text : ""});
}
void on_accounting(const char* protocol, const sn_conn&, const char* user) {
    g_accounted.push_back(std::string(protocol) + " " + user);
}

// The client-authentication rule opener: carol is not in its groups; for
// the others the connection is accepted in the kernel.
int open_ca_rule(QxSet*, au_session* s, int kind, const sn_conn& c) {
    // A kind other than 3 gets the same -1 as carol. Otherwise the result of the table write is
    // returned, so a failed write also reaches the caller.
    if (kind != 3 || s->user == "carol") return -1;
    const uint32_t key[5] = {c.src, c.sport, c.dst, c.dport, c.proto};
    return qx_dtab_set("accepted", key, 5, 5);
}

// The Policy Server: approves alice and nosuch, refuses the rest.
int dtm_query(uint32_t ps, const sn_conn&, sn_dtmquery_done_fn done, void* arg) {
    if (ps != htonl(0x7f000009)) return -1;
    struct Answer {
        sn_dtmquery_done_fn done;
        void* arg;
    };
    // The timer callback is a lambda without captures and its one argument carries the Answer, so
    // the user name is passed through a static. It is read from the environment at each query, and
    // an unset variable counts as an empty name, which is refused.
    static const char* user = nullptr;
    user = std::getenv("SN_TEST_PS_USER");
    auto* a = new Answer{done, arg};
    // The answer comes from the loop 10 ms later, after this function has returned 0, so the
    // request has to survive the wait. The Answer lives on the heap for that reason, and the
    // callback frees it after calling done.
    T_event_timeout(10, [](void* p) {
        auto* a = static_cast<Answer*>(p);
        const std::string u = user ? user : "";
        a->done(a->arg, u == "alice" || u == "nosuch", u.c_str());
        delete a;
    }, a);
    return 0;
}

std::string run_openssl(const std::string& args) {
    return "openssl " + args + " >/dev/null 2>&1";
}

constexpr uint32_t kLocal = 0x0100007f;   // 127.0.0.1, network order
constexpr uint32_t kNobody = 0x0300007f;  // 127.0.0.3: nothing listens there
// This is 127.0.0.4. With kNobody as source and this as destination, neither end is the agent's
// address, so the "a named host" row reaches the agent only through the rule's agenthost.
constexpr uint32_t kNobody2 = 0x0400007f;

// The certificates are made once for the suite, while users, rules, hooks and settings are set up
// again for each test. The hooks and settings are process-wide, so TearDown has to put them back,
// and it also checks that no request outlived the test.
class SesauthTest : public autest::AuTest {
protected:
    static void SetUpTestSuite() {
        // The agent's OpenSSL writes to sockets the gateway may have closed.
        signal(SIGPIPE, SIG_IGN);
        certs_ = testing::TempDir() + "snauth_certs_" + std::to_string(getpid());
        std::filesystem::create_directories(certs_);
        // Both certificates are self-signed, so each can serve as its own trust anchor. The agent
        // presents "agent" in each row, and "other" is used only as an anchor that does not match
        // it. The -nodes option leaves the key unencrypted, so the agent can load it without a
        // passphrase.
        for (const char* name : {"agent", "other"}) {
            const std::string base = certs_ + "/" + name;
            const std::string cmd = run_openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                                                std::string(name) + " -keyout " + base + ".key -out " + base + ".pem");
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs_); }

    void SetUp() override {
        AuTest::SetUp();
        drv_ = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv_);
        drv_->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
        // The three users share one password hash and differ in their groups: alice and carol are
        // in staff, bob is in none. What separates carol from alice is the answer of open_ca_rule.
        const std::string pw = autest::hash_of("secret1", "ab");
        add_user("(alice :auth_method (\"Internal Password\") :internal_password (" + pw + ") :groups ( : (staff)))");
        add_user("(bob :auth_method (\"Internal Password\") :internal_password (" + pw + "))");
        add_user("(carol :auth_method (\"Internal Password\") :internal_password (" + pw + ") :groups ( : (staff)))");
        for (const char* d : {"conf", "lib"}) std::filesystem::create_directories(dir_ + "/" + d);
        std::ofstream(dir_ + "/lib/setup.C") << "(setup)\n";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        // The gateway's own object is named after the host name up to the first dot: "gw.lab"
        // gives "gw". Without a dot, find returns npos and substr keeps the whole name.
        std::string me = host;
        me = me.substr(0, me.find('.'));
        std::ofstream(dir_ + "/conf/objects.C")
            << "(objects\n  :netobj (netobj\n    : (agenthost :type (host) :ipaddr (127.0.0.1))\n"
            << "    : (pshost :type (host) :ipaddr (127.0.0.9))\n"
            << "    : (" << me << " :type (host) :firewall (installed))\n  )\n"
            << "  :servers (servers\n    : (ps1 :type (lms_server) :server (pshost))\n  )\n)\n";
        const std::string staff = ":src ( : (staff@any :type (usrgroup) :at (any)))";
        // Builds a rule with a single Session Auth action, where the action argument adds
        // properties inside it. Rule 8 has two actions and is therefore written out separately
        // below.
        auto rule = [&](int n, const std::string& action, const std::string& src) {
            return "    : (rule-" + std::to_string(n) + " :install ( : (All)) " + src +
                   " :action ( : (\"Session Auth\" :type (\"Session Auth\") " + action + ")))\n";
        };
        // The rows pick a rule by its number. Rules 1 to 3 differ in where the agent is called, 4
        // demands encryption and 5 asks the Policy Server. Rule 6 admits a group that none of the
        // users is in, 7 admits all users, and 8 adds a Client Auth action.
        std::ofstream(dir_ + "/database/rules.C")
            << "(rules.C\n  :rules (rules\n"
            << rule(1, "", staff) << rule(2, ":snauth.agent (Dst)", staff) << rule(3, ":snauth.agent (agenthost)", staff)
            << rule(4, ":accept_iff_encrypted (true)", staff) << rule(5, ":netso_check (true) :snauth.verifier_ps (ps1)", staff)
            << rule(6, "", ":src ( : (admins@any :type (usrgroup) :at (any)))")
            << rule(7, "", ":src ( : (\"All Users@any\" :type (usrgroup) :at (any)))")
            << "    : (rule-8 :install ( : (All)) " << staff
            << " :action ( : (\"Session Auth\" :type (\"Session Auth\")) : (\"Client Auth\" :type (\"Client Auth\"))))\n"
            << "  )\n)\n";
        // Loading has to follow the writing of the files above. The rules cache is dropped as
        // well, so that rules kept from an earlier test are not used in place of this rules.C.
        ASSERT_EQ(objfile_load_databases(nullptr), 0);
        objfile_netobj_props(0);
        rules_cache_reset();
        g_log.clear();
        g_accounted.clear();
        qxlog_set_message_hook(on_message);
        sesauth_set_open_ca_rule(open_ca_rule);
        sesauth_set_dtmquery(dtm_query);
        sesauth_set_accounting(on_accounting);
        // The tests change these settings through the returned reference, so a port or an anchor
        // from an earlier test would carry over without this.
        sesauth_config() = sesauth_settings{};
        sesauth_reset_ssl();
    }
    void TearDown() override {
        qxlog_set_message_hook(nullptr);
        sesauth_set_open_ca_rule(nullptr);
        sesauth_set_dtmquery(nullptr);
        sesauth_set_accounting(nullptr);
        sesauth_config() = sesauth_settings{};
        sesauth_reset_ssl();
        unsetenv("SN_TEST_PS_USER");
        rules_cache_reset();
        objfile_free_databases();
        EXPECT_EQ(sesauth_live_requests(), 0);
        AuTest::TearDown();
    }

    // Runs the loop until every request ended (10 s at most).
    static void run_until_done() {
        // Only the address of guard matters: it is the argument both timers are registered with,
        // and it is what they are cancelled by afterwards.
        static int guard;
        T_event_periodic(20, [](void*) {
            if (sesauth_live_requests() == 0) T_event_do_exit(T_event_default_env());
        }, &guard);
        // When this limit is reached the loop simply ends and no failure is reported here, so the
        // callers have to check the outcome. It is cancelled after the loop, since it could
        // otherwise end a later run early.
        T_event_timeout(10000, autest::exit_loop, &guard);
        T_event_mainloop();
        T_event_untimeout(autest::exit_loop, &guard);
        // The periodic check stops with the loop's next exit.
        T_event_untimeout(nullptr, &guard);
    }

    size_t rows(const char* table) { return drv_->table_rows(table).size(); }

    static std::string certs_;
    std::shared_ptr<QxDriver> drv_;
};
std::string SesauthTest::certs_;

enum Verdict { kPassed, kRefused };

TEST_F(SesauthTest, AgentsAndTheirOutcomes) {
    // Rows are filled by position and the last two fields have defaults, so a row that sets
    // hidden_prompt must also spell out encrypted.
    struct Row {
        const char* label;
        int rule;
        uint32_t src, dst;
        bool version;       // this side speaks 0x20000
        bool old_allowed;
        const char* anchor;  // "agent", "other" or ""
        std::vector<std::string> script;
        Verdict verdict;
        const char* reason;       // of the one log line
        // An empty string also means that the agent is not served at all, and the row then
        // requires that it received no line.
        const char* last_line;    // the last line the gateway sent ("" none)
        size_t session_auth_rows;
        bool encrypted = false;   // "userc_rules" holds the connection
        bool hidden_prompt = true;  // a "331 *" line was sent
    };
    // 131072 is 0x20000, the version this side speaks when the row's version flag is set. The
    // 65536 used in a later row is 0x10000 and must be refused.
    const std::string v = "@version:131072";
    // In "a fourth user name" three wrong passwords are answered with new prompts, and the fourth
    // alice ends the request before a password is asked for, so "331 User:" is the last line. In
    // "bytes while reading is suspended" one script entry holds two lines, so the second is sent
    // before its prompt.
    const Row cases[] = {
        {"the fixed settings refuse an old agent", 1, kLocal, kNobody, false, false, "agent", {"alice", "@on530:more"},
         kRefused, "Dovoviv Evira does not support SSL", "530 NOTOK", 0, false, false},
        {"the fixed settings refuse a versioned agent", 1, kLocal, kNobody, false, false, "agent", {v}, kRefused,
         "Connection to Dovoviv Evira failed", "331 User:", 0, false, false},
        {"old agent allowed, Src", 1, kLocal, kNobody, false, true, "", {"alice", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 3},
        {"versioned agent over SSL", 1, kLocal, kNobody, true, false, "agent", {v, "alice", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 3},
        {"agent's certificate not from the anchor", 1, kLocal, kNobody, true, false, "other", {v, "alice", "secret1"},
         kRefused, "SSL with Dovoviv Evira failed", "202 ", 0, false, false},
        {"no anchor set", 1, kLocal, kNobody, true, false, "", {v, "alice", "secret1"}, kRefused,
         "SSL with Dovoviv Evira failed", "331 User:", 0, false, false},
        {"version line of another version", 1, kLocal, kNobody, true, false, "agent", {"@version:65536"}, kRefused,
         "Connection to Dovoviv Evira failed", "331 User:", 0, false, false},
        {"version line not a number", 1, kLocal, kNobody, true, false, "agent", {"@version:2x"}, kRefused,
         "Connection to Dovoviv Evira failed", "331 User:", 0, false, false},
        {"Dst", 2, kNobody, kLocal, false, true, "", {"alice", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 3},
        {"a named host", 3, kNobody, kNobody2, false, true, "", {"alice", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 3},
        {"agent unreachable", 1, kNobody, kLocal, false, true, "", {}, kRefused, "Connection to Dovoviv Evira failed", "",
         0, false, false},
        {"encryption required, not encrypted", 4, kLocal, kNobody, false, true, "", {"alice", "secret1"}, kRefused,
         "Connection is required to be encrypted", "", 0, false, false},
        {"encryption required and encrypted", 4, kLocal, kNobody, false, true, "", {"alice", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 3, true},
        {"a failure, then a success", 1, kLocal, kNobody, false, true, "", {"alice", "nope", "alice", "secret1"},
         kPassed, "Authenticated by Ironmoss Password", "230 OK", 3},
        {"a fourth user name", 1, kLocal, kNobody, false, true, "",
         {"alice", "n", "alice", "n", "alice", "n", "alice"}, kRefused, "Number of authentications exceeds the limit",
         "331 User:", 0},
        {"user not in the rule's groups", 6, kLocal, kNobody, false, true, "", {"alice", "secret1"}, kRefused,
         "User does not belong to the allowed group(s)", "530 NOTOK", 0},
        {"user without groups", 1, kLocal, kNobody, false, true, "", {"bob", "secret1"}, kRefused,
         "User does not belong to the allowed group(s)", "530 NOTOK", 0},
        {"all users", 7, kLocal, kNobody, false, true, "", {"bob", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 3},
        {"client-authentication rule opened", 8, kLocal, kNobody, false, true, "", {"alice", "secret1"}, kPassed,
         "Authenticated by Ironmoss Password", "230 OK", 0},
        {"client-authentication rule refuses", 8, kLocal, kNobody, false, true, "", {"carol", "secret1"}, kRefused,
         "User does not belong to the rule's user-groups", "530 NOTOK", 0},
        {"bytes while reading is suspended", 1, kLocal, kNobody, false, true, "", {"alice\nsecret1"}, kRefused,
         "Connection Closed by Dovoviv Evira", "331 User:", 0, false, false},
        {"a line over 4096 bytes", 1, kLocal, kNobody, false, true, "", {std::string(5000, 'a')}, kRefused,
         "Connection to Dovoviv Evira failed", "331 User:", 0, false, false},
        {"agent hangs up at the password", 1, kLocal, kNobody, false, true, "", {"alice", "@close"}, kRefused,
         "Connection Closed by Dovoviv Evira", "331 *Ironmoss password: ", 0},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.label);
        drv_->reset();
        g_log.clear();
        g_accounted.clear();
        Agent agent(certs_ + "/agent.pem", certs_ + "/agent.key");
        sesauth_settings& cfg = sesauth_config();
        cfg = sesauth_settings{};
        cfg.port = agent.port;
        cfg.protocol_version = c.version ? kSnProtocolVersion : 0;
        cfg.allow_old_agents = c.old_allowed;
        cfg.agent_ca_file = *c.anchor ? certs_ + "/" + c.anchor + ".pem" : "";
        // A row whose agent is never called leaves it unserved.
        if (*c.last_line) agent.serve(c.script);
        const QxDrvTuple t{c.src, 1030, c.dst, 23, 6};
        // The key leaves out the source port: source, destination, destination port and protocol.
        // This entry is all that separates the two rows of rule 4, one refused and one passed.
        if (c.encrypted) drv_->table_put("userc_rules", {t.src, t.dst, t.dport, t.proto}, {});
        const uint32_t id = drv_->hold_packet(t);
        // Zero does not mean that the connection was accepted: rows that end in a refusal, even
        // those that never reach the agent, must return it too. The verdict arrives through the
        // packet id.
        ASSERT_EQ(sesauth_invoke(t.src, t.sport, t.dst, t.dport, t.proto, 0, 0, uint32_t(c.rule), id, 0), 0);
        run_until_done();
        // The end of the loop says only that the gateway is finished. The agent may still be
        // reading the last line, so its thread has to end before lines() is compared.
        agent.join();
        EXPECT_EQ(sesauth_live_requests(), 0);
        // One verdict, the right one.
        EXPECT_EQ(drv_->packet_state(id), c.verdict == kPassed ? QxDrvPacket::passed : QxDrvPacket::discarded);
        EXPECT_TRUE(drv_->unanswered().empty());
        EXPECT_TRUE(drv_->faults().empty());
        EXPECT_EQ(rows("session_auth"), c.session_auth_rows);
        // A refused connection leaves one row here and none in "session_requests", and a passed
        // one the reverse, whatever the reason was.
        EXPECT_EQ(rows("rejected_encryptions"), c.verdict == kRefused ? 1u : 0u);
        EXPECT_EQ(rows("session_requests"), c.verdict == kPassed ? 1u : 0u);
        const auto lines = agent.lines();
        {
            // The lines are cut to 80 characters and joined for the failure message. The braces
            // limit this trace to the log checks.
            std::string all;
            for (const auto& l : lines) all += l.substr(0, 80) + "|";
            SCOPED_TRACE("gateway sent: " + all);
            ASSERT_EQ(g_log.size(), 1u);
            EXPECT_EQ(g_log[0].reason, c.reason);
            EXPECT_EQ(g_log[0].action, c.verdict == kPassed ? 0 : 1);
        }
        EXPECT_EQ(g_accounted.size(), c.verdict == kPassed ? 1u : 0u);
        if (*c.last_line) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.last_line);
            EXPECT_EQ(lines[0].rfind("220 IM9 Session Authentication Request from ", 0), 0u);
            EXPECT_EQ(lines[1], c.version ? "201 131072 " : "211 " + std::to_string(ntohl(c.src)) + " 1030 " +
                                                            std::to_string(ntohl(c.dst)) + " 23 6");
        } else {
            EXPECT_TRUE(lines.empty());
        }
        bool hidden = false;
        for (const auto& l : lines) hidden = hidden || l == "331 *Ironmoss password: ";
        EXPECT_EQ(hidden, c.hidden_prompt);
        if (c.verdict == kPassed && c.rule != 8 && c.rule != 7) {
            // The last word of each key is the rule number. The numbers are sorted so that the
            // order of the table does not matter, and the row's own rule comes first because the
            // other two are the largest unsigned values.
            const auto rows = drv_->table_rows("session_auth");
            std::vector<uint32_t> rules;
            for (const auto& r : rows) rules.push_back(r.key.back());
            std::sort(rules.begin(), rules.end());
            EXPECT_EQ(rules, (std::vector<uint32_t>{uint32_t(c.rule), 0xfffffffeu, 0xffffffffu}));
        }
        // The agent sets this only after a completed handshake whose cipher name does not contain
        // "NULL", so the row also shows that the session was really encrypted.
        if (std::string(c.label) == "versioned agent over SSL") {
            EXPECT_TRUE(agent.tls_ok());
        }
    }
}

// A passed session writes three rows, so refusing after 0, 1 or 2 writes makes each of them fail
// in turn. With 2, two rows are already in the table and must be gone again at the end.
TEST_F(SesauthTest, SessionAuthWriteFailureAnswers431AndLeavesNoHalfEntry) {
    for (int after : {0, 1, 2}) {
        SCOPED_TRACE(after);
        drv_->reset();
        g_log.clear();
        Agent agent(certs_ + "/agent.pem", certs_ + "/agent.key");
        sesauth_config().port = agent.port;
        sesauth_config().allow_old_agents = true;
        drv_->refuse_table_writes("session_auth", QXDRV_NO_ROOM, after);
        agent.serve({"alice", "secret1"});
        const QxDrvTuple t{kLocal, 1030, kNobody, 23, 6};
        const uint32_t id = drv_->hold_packet(t);
        sesauth_invoke(t.src, t.sport, t.dst, t.dport, t.proto, 0, 0, 1, id, 0);
        run_until_done();
        agent.join();
        drv_->refuse_table_writes("session_auth", 0);
        EXPECT_EQ(agent.lines().back(), "431 ERR");
        EXPECT_EQ(rows("session_auth"), 0u);
        EXPECT_EQ(drv_->packet_state(id), QxDrvPacket::discarded);
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].reason, "Session Authentication not Installed");
    }
}

// No agent takes part here: rule 5 sends the question to dtm_query. The last case shows that
// approval alone is not enough, because the approved name must also be a user known to the
// gateway.
TEST_F(SesauthTest, PolicyServerVariant) {
    struct {
        const char* label;
        const char* user;
        Verdict verdict;
        const char* reason;
    } cases[] = {
        {"approved", "alice", kPassed, "Client approved by Policy Server"},
        {"refused", "bob", kRefused, "Client was not approved by Policy Server"},
        {"approved but unknown here", "nosuch", kRefused, "User not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        drv_->reset();
        g_log.clear();
        // Must come before sesauth_invoke, since dtm_query reads the variable when it is asked.
        setenv("SN_TEST_PS_USER", c.user, 1);
        const QxDrvTuple t{kLocal, 1030, kNobody, 23, 6};
        const uint32_t id = drv_->hold_packet(t);
        sesauth_invoke(t.src, t.sport, t.dst, t.dport, t.proto, 0, 0, 5, id, 0);
        run_until_done();
        EXPECT_EQ(drv_->packet_state(id), c.verdict == kPassed ? QxDrvPacket::passed : QxDrvPacket::discarded);
        EXPECT_EQ(rows("session_auth"), c.verdict == kPassed ? 3u : 0u);
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].reason, c.reason);
    }
}

TEST_F(SesauthTest, TrapFromTheDriverReachesTheHandler) {
    sesauth_register_traps();
    Agent agent(certs_ + "/agent.pem", certs_ + "/agent.key");
    sesauth_config().port = agent.port;
    sesauth_config().allow_old_agents = true;
    agent.serve({"alice", "secret1"});
    const QxDrvTuple t{kLocal, 1030, kNobody, 23, 6};
    const uint32_t id = drv_->hold_packet(t);
    // The words follow the order of sesauth_invoke's arguments: the five of the connection, two
    // zeros, rule 1, the packet id and a zero.
    const std::vector<uint32_t> w = {t.src, t.sport, t.dst, t.dport, t.proto, 0, 0, 1, id, 0};
    // The trap comes through the driver's log channel, read on the loop.
    ASSERT_EQ(qxlog_open_local(0), 0);
    ASSERT_EQ(drv_->raise_trap(0x101, w), 0);
    // run_until_done would stop at once while no request is live yet, so this first waits for the
    // trap to be read, for at most 200 turns of 10 ms. The check on the packet state covers a
    // request that began and ended within one turn.
    for (int i = 0; i < 200 && sesauth_live_requests() == 0 && drv_->packet_state(id) == QxDrvPacket::held; ++i) {
        T_event_timeout(10, autest::exit_loop, nullptr);
        T_event_mainloop();
    }
    run_until_done();
    agent.join();
    EXPECT_EQ(drv_->packet_state(id), QxDrvPacket::passed);
    qxlog_trap_register(0x101, nullptr);
}

// Rule 99 is not in rules.C. The packet is discarded and logged before sesauth_invoke returns, so
// the loop is not run here.
TEST_F(SesauthTest, UnknownRuleAndNoRuleBase) {
    const QxDrvTuple t{kLocal, 1030, kNobody, 23, 6};
    uint32_t id = drv_->hold_packet(t);
    sesauth_invoke(t.src, t.sport, t.dst, t.dport, t.proto, 0, 0, 99, id, 0);
    EXPECT_EQ(drv_->packet_state(id), QxDrvPacket::discarded);
    EXPECT_EQ(g_log.size(), 1u);
    // Without a rule base nothing decides: the packet stays held.
    std::filesystem::remove(dir_ + "/database/rules.C");
    // Removing the file is not enough, as the rules already read would still be used from the
    // cache.
    rules_cache_reset();
    g_log.clear();
    id = drv_->hold_packet({kLocal, 1031, kNobody, 23, 6});
    sesauth_invoke(t.src, 1031, t.dst, t.dport, t.proto, 0, 0, 1, id, 0);
    EXPECT_EQ(drv_->packet_state(id), QxDrvPacket::held);
    EXPECT_TRUE(g_log.empty());
    drv_->reset();
}

}  // namespace
}  // namespace snauth_test
