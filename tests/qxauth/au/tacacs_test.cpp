// The TACACS+ client and scheme: the reply reader against damaged packets,
// and whole sessions against the test server, honest and damaging.
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iomanip>

#include "au_fixture.h"
#include "lib/qxobj/qxobjdb.h"
#include "qxauth/au/tacacs.h"
#include "radius_peer.h"
#include "tacacs_peer.h"

namespace autest {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// A reply as the server writes it, obfuscated by the test's own pad.
std::vector<uint8_t> server_reply(uint8_t seq, uint32_t session, const std::string& key, uint8_t status,
                                  const std::string& msg, const std::string& data = "") {
    std::vector<uint8_t> body = {status, 0, uint8_t(msg.size() >> 8), uint8_t(msg.size()), uint8_t(data.size() >> 8),
                                 uint8_t(data.size())};
    body.insert(body.end(), msg.begin(), msg.end());
    body.insert(body.end(), data.begin(), data.end());
    // The header must be filled in before the pad is applied, because version, sequence number and
    // session id go into the pad. The upper half of the length stays zero for these short bodies.
    std::vector<uint8_t> p = {0xc0, 1, seq, 0, uint8_t(session >> 24), uint8_t(session >> 16), uint8_t(session >> 8),
                              uint8_t(session), 0, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
    tac_crypt(p.data(), key, body.data(), body.size());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The reader returns 1 for a whole reply, 0 while bytes are missing and -1 for a reply it refuses.
// On success, used says how much of the buffer the reply took.
TEST(TacacsPacketTest, ReplyReader) {
    const uint32_t session = 0x01020304;
    const auto good = server_reply(2, session, "k", TAC_STATUS_GETDATA, "Token: ", "d");
    tacacs_reply r;
    size_t used = 0;
    // With two replies in the buffer only the first is taken: 12 header bytes, 6 fixed body bytes,
    // 7 of message and 1 of data, 26 in all. Each shorter prefix, from 0 to 25 bytes, must ask for
    // more.
    auto twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    ASSERT_EQ(tacacs_read_reply(twice.data(), twice.size(), 2, session, "k", &r, &used), 1);
    EXPECT_EQ(used, good.size());
    EXPECT_EQ(r.status, TAC_STATUS_GETDATA);
    EXPECT_EQ(r.server_msg, "Token: ");
    EXPECT_EQ(r.data, "d");
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(tacacs_read_reply(good.data(), n, 2, session, "k", &r, &used), 0) << n;

    auto with = [&](auto change) {
        auto p = good;
        change(p);
        return p;
    };
    // Puts a chosen body behind the good header and applies the right pad, so that the case fails
    // on the body's own lengths and not on the key.
    auto body_of = [&](std::vector<uint8_t> body) {
        std::vector<uint8_t> p(good.begin(), good.begin() + 12);
        p[10] = uint8_t(body.size() >> 8);
        p[11] = uint8_t(body.size());
        tac_crypt(p.data(), "k", body.data(), body.size());
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    // The first body over the bound claims 65537 bytes that the packet does not hold, yet the
    // result must be -1 and not 0: the length has to be judged from the header, without waiting
    // for the rest. The field cases announce 9 message bytes or 2 data bytes where 1 follows, or
    // none where 1 follows.
    struct {
        const char* label;
        std::vector<uint8_t> packet;
        const char* key;
    } cases[] = {
        {"other sequence number", with([](auto& p) { p[2] = 4; }), "k"},
        {"other session", with([](auto& p) { p[7] ^= 1; }), "k"},
        {"other major version", with([](auto& p) { p[0] = 0xb0; }), "k"},
        {"authorization type", with([](auto& p) { p[1] = 2; }), "k"},
        {"unobfuscated flag", with([](auto& p) { p[3] |= TAC_FLAG_UNENCRYPTED; }), "k"},
        {"body over the bound", with([](auto& p) { p[8] = 0; p[9] = 1; p[10] = 0; p[11] = 1; }), "k"},
        {"body over the bound by far", with([](auto& p) { p[8] = 0xff; }), "k"},
        {"empty body", body_of({}), "k"},
        {"body under a reply", body_of({1, 0, 0, 0, 0}), "k"},
        {"message past the body", body_of({1, 0, 0, 9, 0, 0, 'a'}), "k"},
        {"data past the body", body_of({1, 0, 0, 0, 0, 2, 'a'}), "k"},
        {"bytes after the fields", body_of({1, 0, 0, 0, 0, 0, 'a'}), "k"},
        {"wrong key", good, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const char* why = nullptr;
        EXPECT_EQ(tacacs_read_reply(c.packet.data(), c.packet.size(), 2, session, c.key, &r, &used, &why), -1);
        EXPECT_NE(why, nullptr);
    }
}

// Each user name selects a script in TacacsServer; who has none there and gets FAIL. All of them
// point at the server object tac, which a test defines with set_server before logging in.
class TacacsTest : public AuTest {
protected:
    void SetUp() override {
        AuTest::SetUp();
        for (const char* user : {"pass", "data", "error", "restart", "who"})
            add_user(std::string("(") + user + " :auth_method (TACACS) :tacacs_server (tac))");
    }
    void TearDown() override {
        qxobj_db_set_class("servers", nullptr);
        if (servers_) qxset_free(servers_);
        for (int s : sockets_) close(s);
        AuTest::TearDown();
    }
    // Can be called again for each case: the old set is unlinked, then freed, before the new one
    // is linked. A null key leaves the :key member out. A failed assertion in here ends this
    // method only, not the calling test.
    void set_server(int port, const char* key) {
        qxobj_db_set_class("servers", nullptr);
        if (servers_) qxset_free(servers_);
        std::string text = "(servers : (tac :type (tacacs) :host (127.0.0.1) :port (" + std::to_string(port) +
                           ") :timeout (300)";
        if (key) text += std::string(" :key (\"") + key + "\")";
        servers_ = qxset_read_text((text + "))").c_str());
        ASSERT_NE(servers_, nullptr);
        qxobj_db_set_class("servers", servers_);
    }
    // A TCP port that accepts connections but never answers.
    int silent_port() {
        int port;
        // The kernel completes connections from the listen backlog, so clients connect although
        // accept is not called. The socket stays open until TearDown, as closing it would turn
        // silence into a refusal.
        sockets_.push_back(tcp_listener(&port));
        return port;
    }
    QxSet* servers_ = nullptr;
    std::vector<int> sockets_;
};

// Each prompt is seen as 0x810072, and the last code is the outcome: 0x830170 for PASS, 0x870270
// for FAIL, 0x850270 for ERROR, RESTART, a wrong key or none, 0x860270 for a server that refuses
// or stays silent. The password is asked before the server is reached, so even the refused case
// has one prompt. PIN comes with the server's no-echo flag and gives echo 0; Token comes without
// it and gives 1.
TEST_F(TacacsTest, SessionsAgainstTheTestServer) {
    TacacsServer server;
    const int silent = silent_port();
    const int refused = free_udp_port();  // no TCP listener there either
    struct {
        const char* label;
        const char* user;
        std::vector<std::string> answers;
        int port;  // 0: the test server
        const char* key;
        std::vector<uint32_t> codes;
        std::vector<int> echoes;  // of the prompts
    } cases[] = {
        {"PASS", "pass", {"pw"}, 0, kTacacsKey, {0x810072, 0x830170}, {0}},
        {"FAIL", "pass", {"wrong"}, 0, kTacacsKey, {0x810072, 0x870270}, {0}},
        {"unknown to the server", "who", {"pw"}, 0, kTacacsKey, {0x810072, 0x870270}, {0}},
        {"GETDATA shown, then hidden", "data", {"pw", "tok", "1234"}, 0, kTacacsKey,
         {0x810072, 0x810072, 0x810072, 0x830170}, {0, 1, 0}},
        {"GETDATA answered wrongly", "data", {"pw", "tok", "9"}, 0, kTacacsKey,
         {0x810072, 0x810072, 0x810072, 0x870270}, {0, 1, 0}},
        {"ERROR", "error", {"pw"}, 0, kTacacsKey, {0x810072, 0x850270}, {0}},
        {"RESTART", "restart", {"pw"}, 0, kTacacsKey, {0x810072, 0x850270}, {0}},
        {"wrong key", "pass", {"pw"}, 0, "other", {0x810072, 0x850270}, {0}},
        {"server without a key", "pass", {"pw"}, 0, nullptr, {0x850270}, {}},
        {"refused", "pass", {"pw"}, refused, kTacacsKey, {0x810072, 0x860270}, {0}},
        {"silent", "pass", {"pw"}, silent, kTacacsKey, {0x810072, 0x860270}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set_server(c.port ? c.port : server.port, c.key);
        fe_.reset();
        fe_.answers = {c.answers.begin(), c.answers.end()};
        run(make(c.user));
        EXPECT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(fe_.codes(), c.codes);
        EXPECT_EQ(fe_.echoes(), c.echoes);
    }
    // What the server read: an ASCII login start naming the user, the
    // client's address as the remote address.
    ASSERT_FALSE(server.bodies.empty());
    // This body comes from the PASS case. After 8 fixed bytes come the user, the port, the remote
    // address and the data, with their lengths in bytes 4 to 7. Counting the address back from the
    // end works only while the start carries no data.
    const auto& start = server.bodies[0];
    ASSERT_GE(start.size(), 8u);
    EXPECT_EQ(start[0], 1);  // login
    EXPECT_EQ(start[2], 1);  // ASCII
    EXPECT_EQ(std::string(start.begin() + 8, start.begin() + 8 + start[4]), "pass");
    const std::string rem(start.end() - start[6], start.end());
    EXPECT_EQ(rem, "127.0.0.1");
}

// A password given to make replaces the first prompt, so the two logins as pass show their outcome
// alone. For data both prompts, Token and PIN, still appear, because the held password answers
// neither.
TEST_F(TacacsTest, AHeldPasswordAnswersTheFirstPasswordRequestOnly) {
    TacacsServer server;
    set_server(server.port, kTacacsKey);
    struct {
        const char* user;
        const char* held;
        std::vector<std::string> answers;
        std::vector<uint32_t> codes;
    } cases[] = {
        {"pass", "pw", {}, {0x830170}},
        {"pass", "wrong", {}, {0x870270}},
        // The server asks for data, not a password: the held one is not sent.
        {"data", "pw", {"tok", "1234"}, {0x810072, 0x810072, 0x830170}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.held);
        fe_.reset();
        fe_.answers = {c.answers.begin(), c.answers.end()};
        run(make(c.user, c.held));
        EXPECT_EQ(fe_.codes(), c.codes);
    }
}

// The hook changes replies whose pad is already applied, and runs on each reply of the login. A
// length one byte too long looks like an unfinished packet, so the client waits in vain and ends
// with 0x860270, as with no reply at all; the other damaged packets are refused with 0x850270.
TEST_F(TacacsTest, DamagedRepliesEndTheLoginWithoutAnAnswer) {
    TacacsServer server;
    set_server(server.port, kTacacsKey);
    struct {
        const char* label;
        std::function<Packets(std::vector<uint8_t>)> damage;
        uint32_t last;
    } cases[] = {
        {"split at every byte", [](std::vector<uint8_t> p) {
             // The empty piece after each byte makes the server pause, so the client must assemble
             // the 28-byte password request, and later the PASS, from single bytes. Nothing is
             // altered, and the login succeeds.
             Packets out;
             for (uint8_t b : p) out.insert(out.end(), {{b}, {}});
             return out;
         }, 0x830170},
        {"other sequence number", [](std::vector<uint8_t> p) { p[2] += 2; return Packets{p}; }, 0x850270},
        {"other session", [](std::vector<uint8_t> p) { p[5] ^= 0x40; return Packets{p}; }, 0x850270},
        {"unobfuscated", [](std::vector<uint8_t> p) { p[3] |= 1; return Packets{p}; }, 0x850270},
        {"length zero", [](std::vector<uint8_t> p) { p[10] = p[11] = 0; return Packets{p}; }, 0x850270},
        {"length short", [](std::vector<uint8_t> p) { p[11] -= 1; return Packets{p}; }, 0x850270},
        {"length past the packet", [](std::vector<uint8_t> p) { p[11] += 1; return Packets{p}; }, 0x860270},
        {"body over the bound", [](std::vector<uint8_t> p) { p[8] = 0x7f; return Packets{p}; }, 0x850270},
        {"two replies at once", [](std::vector<uint8_t> p) { return Packets{p, p}; }, 0x850270},
        {"no reply", [](std::vector<uint8_t>) { return Packets{}; }, 0x860270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.damage = c.damage;
        fe_.reset();
        fe_.answers = {"pw"};
        run(make("pass"));
        EXPECT_EQ(fe_.out.completions, 1);
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen.back().code, c.last) << std::hex << fe_.seen.back().code;
    }
}

// Returns standard output, or an empty string if the command cannot be started. The exit status is
// dropped, so callers judge by the text alone.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
}

// Checks both ends with a separate decoder. The login as data gives six packets, odd numbers from
// the client and even ones from the server. The answer pw is not among the fields, because this
// server script asks for data and not for a password.
TEST_F(TacacsTest, TsharkDecodesTheLoginToTheSameFields) {
    if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/text2pcap", X_OK) != 0)
        GTEST_SKIP() << "tshark not installed (scripts/deps.sh)";
    TacacsServer server;
    set_server(server.port, kTacacsKey);
    fe_.answers = {"pw", "tok", "1234"};
    run(make("data"));
    ASSERT_EQ(fe_.codes().back(), 0x830170u);
    // The packets as text2pcap reads them, inside made-up TCP segments to
    // port 49 ("I": the client's).
    std::ofstream dump(dir_ + "/tac.txt");
    // text2pcap starts a new packet at offset 000000, so each packet is written as one line with
    // that offset.
    for (const auto& [from_client, bytes] : server.wire) {
        dump << (from_client ? "I\n" : "O\n") << "000000";
        for (uint8_t b : bytes) dump << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(b);
        dump << std::dec << "\n";
    }
    // Flushes the dump before text2pcap reads it.
    dump.close();
    ASSERT_EQ(std::system(("text2pcap -q -D -T 40000,49 " + dir_ + "/tac.txt " + dir_ + "/tac.pcap").c_str()), 0);
    const std::string fields = run_command(
        "tshark -r " + dir_ + "/tac.pcap -o tacplus.key:" + kTacacsKey +
        " -T fields -E separator='|' -e tacplus.seqno -e tacplus.user -e tacplus.remote_address"
        " -e tacplus.body_authen_req_cont.user -e tacplus.body_authen_rep.status"
        " -e tacplus.body_authen_rep.flags -e tacplus.body_authen_rep.server_msg 2>/dev/null");
    EXPECT_EQ(fields,
              "1|data|127.0.0.1||||\n"
              "2||||0x03|0x00|Token: \n"
              "3|||tok|||\n"
              "4||||0x03|0x01|PIN: \n"
              "5|||1234|||\n"
              "6||||0x01|0x00|\n");
}

pid_t g_child;
int g_child_status;
void reap_child(void*) {
    // WNOHANG keeps the loop running. The child talks to a server on this same loop, so a blocking
    // wait would leave each waiting for the other.
    if (waitpid(g_child, &g_child_status, WNOHANG) == g_child) exit_loop(nullptr);
}

// Tests the server itself with a separate client, so that it is not merely consistent with the
// client under test. The exit codes keep the causes apart: 0 accepted, 1 turned away, 2 no client
// object, 127 perl not started.
TEST_F(TacacsTest, TheTestServerLogsInAnotherClient) {
    if (std::system("perl -MAuthen::TacacsPlus -e 1 2>/dev/null") != 0)
        GTEST_SKIP() << "Authen::TacacsPlus not installed (scripts/deps.sh)";
    TacacsServer server;
    struct {
        const char* password;
        int exit_code;
    } cases[] = {{"pw", 0}, {"wrong", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const std::string script = std::string("use Authen::TacacsPlus; my $t = Authen::TacacsPlus->new(Host => '127.0.0.1', ") +
                                   "Port => " + std::to_string(server.port) + ", Key => '" + kTacacsKey +
                                   "', Timeout => 5) or exit 2; exit($t->authen('pass', '" + c.password + "') ? 0 : 1);";
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("perl", "perl", "-e", script.c_str(), nullptr);
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the test process.
            _exit(127);
        }
        // Serve it from the loop until it is done.
        g_child = pid;
        g_child_status = -1;
        T_event_periodic(10, reap_child, nullptr);
        run_loop();
        T_event_untimeout(reap_child, nullptr);
        ASSERT_TRUE(WIFEXITED(g_child_status));
        EXPECT_EQ(WEXITSTATUS(g_child_status), c.exit_code);
    }
    EXPECT_EQ(server.users, (std::vector<std::string>{"pass", "pass"}));
}

// The session is freed while the Token prompt is still open, and the login must then end without
// reporting a completion. The two events seen are the password prompt and the token prompt.
TEST_F(TacacsTest, FreeingTheSessionAtAServerPromptEndsTheLogin) {
    TacacsServer server;
    set_server(server.port, kTacacsKey);
    // The password is answered; the server's token prompt never is.
    fe_.answers = {"pw"};
    run_freed_after(make("data"), 100);
    EXPECT_EQ(fe_.out.completions, 0);
    ASSERT_EQ(fe_.seen.size(), 2u);
    EXPECT_EQ(fe_.seen[1].text, "Token: ");
}

}  // namespace
}  // namespace autest
