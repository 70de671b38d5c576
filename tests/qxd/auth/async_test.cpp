// The asynchronous path: the command client against a daemon that greets,
// names its method, runs the method's daemon handler and, when it succeeds,
// sends its result and a line over what the method left the channel as.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "qxd/auth/qxauthstep.h"
#include "qxd/auth/qxcauth.h"
#include "qxd/auth/qxauthssl.h"
#include "qxd/auth/qxdauth.h"
#include "qxd/qxauthneg.h"
#include "qxd/qxssllogin.h"
#include "qxd/qxwire.h"
#include "tests/lib/qxu/async_fixture.h"
#include "tests/qxd/auth/auth_fixture.h"

namespace {

using qxdauthtest::kLoopback;

constexpr const char* kLine = "after the method";
constexpr int kCommand = 0x8a434;  // getver

// ---- the daemon (child process) ----

std::string g_method;
int g_idle_ms = 0;

void quit(int, void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

int daemon_conn(qxasync_conn* c, void* data, int length) {
    if (qxauthstep::only_drained(c, data)) return 1;
    switch (c->state) {
    case 1:
        if (length < 8) return 0;
        return qxdauthtest::greet_with_method(c, g_method, 2);
    case 2:
        qxasync_conn_send_int(c, 1);
        qxasync_conn_send_string(c, kLine);
        c->wanted = 1;
        c->state = 3;
        return 1;
    default: return 0;
    }
}

T_env* g_daemon_env = nullptr;

void accept_one(int ls, void*) {
    qxasync_conn* c = qxdauthtest::accept_command_conn(g_daemon_env, ls, daemon_conn);
    if (!c) return;
    c->idle_timeout = g_idle_ms;
    qxasync_set_events(c);
}

// Serves the connections of the listening socket until the quit pipe
// speaks (or a guard passes).
int serve(int ls, int quit_fd) {
    g_daemon_env = qxd_env_init();
    T_event_do_set_read(g_daemon_env, ls, accept_one, nullptr);
    T_event_do_set_read(g_daemon_env, quit_fd, quit, g_daemon_env);
    asynctest::run(g_daemon_env, 15000);
    return 0;
}

// ---- the client (this process) ----

struct Outcome {
    T_env* env = nullptr;
    int status = 999;
    std::string line;
    bool encrypted = false;
    bool ssl = false;  // the command's bytes go through an SSL session
    int done = 0;
};

const qxclient_command kCommands[] = {{kCommand, "getver"}};
const qxclient_command* command_by_number(int n) {
    return (n & 0xff) == (kCommand & 0xff) ? &kCommands[0] : nullptr;
}
const char* user_auth_type(QxPeer*, const qxclient_command*) { return g_method.c_str(); }
const qxclient_protocol kProtocol{command_by_number, qxclient_auth_handler, user_auth_type, nullptr, nullptr, 5};

std::vector<Outcome*> g_outcomes;

void one_done(Outcome* o) {
    o->done = 1;
    bool all = true;
    for (Outcome* x : g_outcomes) all = all && x->done;
    if (all) T_event_do_exit(o->env);
}

void line_end(qxasync_conn* c) { one_done(reinterpret_cast<Outcome*>(c->spare)); }

int read_line(qxasync_conn* c, void* data, int length) {
    auto* o = reinterpret_cast<Outcome*>(c->spare);
    if (qxauthstep::only_drained(c, data)) return 1;
    uint32_t n = 0;
    if (c->state == 0) {
        if (!qxauthstep::word_of(data, length, &n) || n > 256) return 0;
        c->wanted = static_cast<int>(n);
        c->state = 1;
        return 1;
    }
    o->line = qxauthstep::text_of(data, length);
    return 0;
}

int command(qxasync_conn* c, void* opaque, int status) {
    auto* o = static_cast<Outcome*>(opaque);
    o->status = status;
    if (!c) {
        one_done(o);
        return 0;
    }
    o->encrypted = qxcomm_conn_get(nullptr, c->sock)->cpair != nullptr;
    o->ssl = qxSSL_fd_ssl(c->sock) != nullptr;
    c->spare = reinterpret_cast<uintptr_t>(o);
    c->handler = read_line;
    c->end_handler = line_end;
    c->state = 0;
    c->wanted = 4;
    return 1;
}

class AsyncTest : public qxdauthtest::Hosts {
public:
    void SetUp() override {
        qxdauthtest::Hosts::SetUp();
        env_ = qxd_env_init();
        qxclient_set_protocol(&kProtocol);
        g_idle_ms = 0;
        if (getenv("QXT_VERBOSE")) {
            qx_verbose = 1;
            qx_log_open(getenv("QXT_VERBOSE"), 0);
        }
    }
    void TearDown() override {
        qxclient_set_protocol(nullptr);
        qxd_env_destroy(env_);
        qxdauthtest::Hosts::TearDown();
    }
    // count connections of the method to a daemon in folder b.
    // A daemon in folder b serving the method: its process; *port is its
    // port, *quit the pipe end that stops it once closed.
    pid_t start_daemon(const char* method, uint16_t* port, int* quit) {
        g_method = method;
        return start_daemon_on(b_, serve, port, quit);
    }
    std::vector<Outcome> call(const char* method, int count = 1) {
        uint16_t port = 0;
        int quit = -1;
        pid_t pid = start_daemon(method, &port, &quit);
        std::vector<Outcome> out(static_cast<size_t>(count));
        g_outcomes.clear();
        for (Outcome& o : out) {
            o.env = env_;
            g_outcomes.push_back(&o);
            EXPECT_EQ(qxclient_connect(env_, htonl(INADDR_LOOPBACK), port, kCommand, command, &o), 0);
        }
        asynctest::run(env_, 10000);
        ::close(quit);
        daemon_rc_ = wait_daemon(pid);
        g_outcomes.clear();
        return out;
    }
    T_env* env_ = nullptr;
    int daemon_rc_ = -1;
};

TEST_F(AsyncTest, PlainMethods) {
    std::vector<Outcome> o = call("none");
    EXPECT_EQ(o[0].status, 0);
    EXPECT_EQ(o[0].line, kLine);
    o = call("deny");
    EXPECT_EQ(o[0].status, QXCLIENT_AUTH_FAILED);
    EXPECT_TRUE(o[0].line.empty());
}

TEST_F(AsyncTest, Qxa1SetsUpResyncsAndEncrypts) {
    passwords("pw", "pw");
    struct Case {
        const char* name;
        std::function<void(AsyncTest*)> before;
    };
    const Case cases[] = {
        {"key set-up", nullptr},
        {"in step", nullptr},
        {"the daemon's new key", [](AsyncTest* t) { t->new_local_key(t->b_); }},
        {"the client's new key", [](AsyncTest* t) { t->new_local_key(t->a_); }},
    };
    std::string last;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before(this);
        std::vector<Outcome> o = call("qxa1");
        EXPECT_EQ(o[0].status, 0);
        EXPECT_TRUE(o[0].encrypted);
        EXPECT_EQ(o[0].line, kLine);
        std::string k = key_in(a_);
        EXPECT_FALSE(k.empty());
        EXPECT_EQ(key_in(b_), k);
        if (c.before) {
            EXPECT_NE(k, last);
        }
        last = k;
    }
}

TEST_F(AsyncTest, Qxa1AndQxn1Refusals) {
    for (const char* method : {"qxa1", "qxn1"}) {
        SCOPED_TRACE(method);
        passwords("one", "two");
        std::vector<Outcome> o = call(method);
        EXPECT_NE(o[0].status, 0);
        EXPECT_TRUE(o[0].line.empty());
        EXPECT_TRUE(key_in(a_).empty());
        EXPECT_TRUE(key_in(b_).empty());
        TearDown();
        SetUp();
    }
}

TEST_F(AsyncTest, AClientWithAKeyRefusesANewInit) {
    passwords("pw", "pw");
    ASSERT_EQ(call("qxa1")[0].status, 0);
    const std::string kept = key_in(a_);
    // The daemon lost its key and starts over; the client keeps its own.
    side(b_);
    add_peer(0, qxdauthtest::kPeer, "pw");
    side(a_);
    std::vector<Outcome> o = call("qxa1");
    EXPECT_EQ(o[0].status, QXCLIENT_AUTH_FAILED);
    EXPECT_EQ(key_in(a_), kept);
    EXPECT_TRUE(key_in(b_).empty());
}

TEST_F(AsyncTest, Qxn1SetsUpThenChallenges) {
    passwords("pw", "pw");
    for (int round = 0; round < 2; round++) {
        std::vector<Outcome> o = call("qxn1");
        EXPECT_EQ(o[0].status, 0);
        EXPECT_FALSE(o[0].encrypted);
        EXPECT_EQ(o[0].line, kLine);
        EXPECT_FALSE(key_in(a_).empty());
        EXPECT_EQ(key_in(a_), key_in(b_));
    }
}

TEST_F(AsyncTest, SkeyAndSkey2) {
    struct Case {
        const char* method;
        int daemon_count, client_count;  // 0: no line
        const char* client_secret;       // the secret the client answers with
        int status;
        int daemon_after, client_after;
    };
    const Case cases[] = {
        {"skey", 7, 0, "s3cret", 0, 6, 0},
        {"skey", 5, 0, "s3cret", 0, 100, 0},  // challenge 4: a new chain
        {"skey", 7, 0, "other", QXCLIENT_AUTH_FAILED, 7, 0},
        {"skey2", 7, 9, "s3cret", 0, 6, 8},
        {"skey2", 7, 0, "s3cret", QXCLIENT_AUTH_FAILED, 6, 0},  // the client has no line for the daemon
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.daemon_count));
        skey_line(b_, a_, "s3cret", c.daemon_count);
        if (std::strcmp(c.client_secret, "s3cret") != 0) {
            setenv("AUTHKEYS_DIR", a_.c_str(), 1);
            ASSERT_EQ(skey_store_secret(c.client_secret, qxdauthtest::kPeer, 1), 0);
        }
        if (c.client_count) skey_line(a_, b_, "d4emon", c.client_count);
        else std::remove((a_ + "/conf/qxauth.keys").c_str());
        skey_identify_reset();
        std::vector<Outcome> o = call(c.method);
        EXPECT_EQ(o[0].status, c.status);
        EXPECT_EQ(o[0].line, c.status == 0 ? kLine : "");
        EXPECT_EQ(skey_count(b_), c.daemon_after);
        if (c.client_count) {
            EXPECT_EQ(skey_count(a_), c.client_after);
        }
    }
}

TEST_F(AsyncTest, SkeyChecksOfOneAddressRunInTurn) {
    skey_line(b_, a_, "s3cret", 20);
    std::vector<Outcome> o = call("skey", 3);
    for (const Outcome& x : o) {
        EXPECT_EQ(x.status, 0);
        EXPECT_EQ(x.line, kLine);
    }
    EXPECT_EQ(skey_count(b_), 17);
}

// A connection that greets the daemon by hand and then does nothing.
struct RawClient {
    int fd = -1;
    explicit RawClient(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        uint32_t hello[2] = {htonl(QXCLIENT_VERSION), htonl(kCommand)};
        asynctest::write_all(fd, hello, sizeof hello);
        // The daemon's version and the counted method name.
        char buf[64];
        read_n(buf, 4);
        read_n(buf, 4);
        uint32_t n;
        std::memcpy(&n, buf, 4);
        read_n(buf, static_cast<int>(ntohl(n)));
    }
    ~RawClient() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool read_n(char* buf, int n) {
        for (int got = 0; got < n;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) return false;
            ssize_t r = ::recv(fd, buf + got, static_cast<size_t>(n - got), 0);
            if (r <= 0) return false;
            got += static_cast<int>(r);
        }
        return true;
    }
    // The daemon's verdict: 1 or 0, or -1 when the connection just ends.
    int verdict() {
        char b[4];
        if (!read_n(b, 4)) return -1;
        uint32_t v;
        std::memcpy(&v, b, 4);
        return static_cast<int>(ntohl(v));
    }
    void send_int(uint32_t v) {
        v = htonl(v);
        asynctest::write_all(fd, &v, 4);
    }
    void send_counted(const std::string& s) {
        send_int(static_cast<uint32_t>(s.size()));
        asynctest::write_all(fd, s.data(), s.size());
    }
    // What arrives within ms: 1 bytes, 0 end of data, -1 nothing.
    int next(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK) > 0 ? 1 : 0;
    }
};

class SkeyQueueTest : public AsyncTest {
public:
    void start(int idle_ms, const char* method = "skey") {
        g_method = method;
        g_idle_ms = idle_ms;
        skey_line(b_, a_, "s3cret", 20);
        int ls = asynctest::listen_on_loopback(&port_);
        ASSERT_EQ(pipe(q_), 0);
        pid_ = fork_daemon(b_, [&] {
            ::close(q_[1]);
            return serve(ls, q_[0]);
        });
        ::close(q_[0]);
        ::close(ls);
    }
    void stop() {
        ::close(q_[1]);
        EXPECT_EQ(wait_daemon(pid_), 0);
    }
    uint16_t port_ = 0;
    int q_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(SkeyQueueTest, OneEndingWhileItWaitsLeavesTheQueue) {
    start(0);
    RawClient first(port_);
    EXPECT_EQ(first.next(2000), 1);  // its challenge
    RawClient waiting(port_);
    EXPECT_EQ(waiting.next(300), -1);
    waiting.close();
    usleep(100000);
    first.close();
    RawClient next(port_);
    EXPECT_EQ(next.next(2000), 1);
    next.close();
    stop();
}

TEST_F(SkeyQueueTest, AWaitingConnectionTimesOut) {
    start(500);
    RawClient first(port_);
    EXPECT_EQ(first.next(2000), 1);
    RawClient waiting(port_);
    // The first keeps its turn by trickling a response in; the one that
    // waits meets the idle time-out meanwhile.
    uint32_t len = htonl(17);
    asynctest::write_all(first.fd, &len, 4);
    std::thread trickle([&] {
        for (int i = 0; i < 16; i++) {
            asynctest::write_all(first.fd, "a", 1);
            usleep(100000);
        }
    });
    EXPECT_EQ(waiting.next(1200), 0);
    trickle.join();
    stop();
}

TEST_F(SkeyQueueTest, DamagedAnswersFailAndKeepTheLine) {
    char otp[17];
    skey_otp(otp, "s3cret", seed_.c_str(), 19);
    const std::string good = std::string(otp) + '\0';
    struct Case {
        const char* name;
        std::function<void(RawClient&)> answer;
        int count_after;  // the line's count afterwards
    };
    const Case cases[] = {
        {"empty response", [](RawClient& r) { r.send_int(0); }, 20},
        {"response past any line", [](RawClient& r) { r.send_counted(std::string(100000, 'a')); }, 20},
        {"wrong response", [](RawClient& r) { r.send_counted(std::string("0123456789abcdef") + '\0'); }, 20},
        {"six words that are not the key", [](RawClient& r) { r.send_counted(std::string("A A A A A A") + '\0'); },
         20},
        // The response is taken (its step is used up); the chain is not.
        {"chain longer than a line holds",
         [&](RawClient& r) {
             r.send_counted(good);
             r.send_int(10000);
             r.send_counted(std::string("0123456789abcdef") + '\0');
         },
         19},
        {"chain key of 15 hex digits",
         [&](RawClient& r) {
             r.send_counted(good);
             r.send_int(100);
             r.send_counted(std::string("0123456789abcde") + '\0');
         },
         19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(0);
        {
            RawClient r(port_);
            char challenge[4];
            ASSERT_TRUE(r.read_n(challenge, 4));
            c.answer(r);
            EXPECT_LE(r.verdict(), 0);
        }
        stop();
        EXPECT_EQ(skey_count(b_), c.count_after);
        TearDown();
        SetUp();
    }
}

TEST_F(SkeyQueueTest, DamagedQxa1RepliesFailAndInstallNothing) {
    passwords("pw", "pw");
    ASSERT_EQ(call("qxa1")[0].status, 0);  // keys in step on both sides
    const std::string before = authtest::slurp(file(b_, "authkeys.C"));
    struct Case {
        const char* name;
        std::string reply;  // after the length word
        uint32_t length;
    };
    const Case cases[] = {
        {"no set", "", 0},
        {"bytes that are no set", "\x07garbage", 8},
        {"a length past any message", "", 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(0, "qxa1");
        {
            RawClient r(port_);
            char len[4];
            ASSERT_TRUE(r.read_n(len, 4));  // the first message's length
            uint32_t n;
            std::memcpy(&n, len, 4);
            std::string first(ntohl(n), '\0');
            ASSERT_TRUE(r.read_n(first.data(), static_cast<int>(first.size())));
            r.send_int(c.length);
            asynctest::write_all(r.fd, c.reply.data(), c.reply.size());
            EXPECT_LE(r.verdict(), 0);
        }
        stop();
        EXPECT_EQ(authtest::slurp(file(b_, "authkeys.C")), before);
    }
}

// ---- "ssl" and "sslclear" ----

class SslTest : public AsyncTest {
public:
    // As call, then the loop runs on until the client's closing exchange is
    // over, so no session outlives the test.
    std::vector<Outcome> ssl_call(const char* method) {
        std::vector<Outcome> o = call(method);
        // The daemon is gone: its end of the closing exchange is in.
        asynctest::run(env_, 50);
        return o;
    }
    // Both sides know each other in the "ssl" database.
    void ssl_passwords(const std::string& pw_a, const std::string& pw_b) {
        side(b_);
        add_peer(QXAUTH_DB_SSL, qxdauthtest::kPeer, pw_b);
        side(a_);
        add_peer(QXAUTH_DB_SSL, qxdauthtest::kPeer, pw_a);
    }
    // The side's stored "dhpubkey" for the other (hex, "" without one).
    std::string pub_in(const std::string& dir) {
        side(dir);
        QxSet* e = qxobj_find_or_add(get_authkeys(QXAUTH_DB_SSL), qxdauthtest::kPeer, 0);
        const char* t = e ? qxobj_get_str(e, "dhpubkey") : nullptr;
        std::string out = t ? t : "";
        side(a_);
        return out;
    }
    // The side's own public value (hex).
    std::string own_pub(const std::string& dir) {
        side(dir);
        uint8_t pub[kQxauthPubMax];
        int n = qxauth_my_public(QXAUTH_DB_SSL, pub, sizeof pub);
        side(a_);
        return n > 0 ? authtest::hex_of(std::string(reinterpret_cast<char*>(pub), static_cast<size_t>(n))) : "";
    }
    bool has_session(const std::string& dir) {
        side(dir);
        QxSet* e = qxobj_find_or_add(get_authkeys(QXAUTH_DB_SESS), qxdauthtest::kPeer, 0);
        bool has = e && qxobj_find_or_add(e, "sess", 0);
        side(a_);
        return has;
    }
    void drop_session(const std::string& dir) {
        side(dir);
        qxobj_remove_member(get_authkeys(QXAUTH_DB_SESS), qxdauthtest::kPeer);
        ASSERT_EQ(qxauth_update_db(QXAUTH_DB_SESS), 0);
        side(a_);
    }
    // Both sides hold the other's current public value.
    void expect_in_step() {
        std::string a = own_pub(a_), b = own_pub(b_);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(pub_in(a_), b);
        EXPECT_EQ(pub_in(b_), a);
    }

    // The blocking client of a remote call against the daemon: the
    // negotiation's result; *line what it read afterwards.
    int call_blocking(const char* method, std::string* line, bool* ssl) {
        uint16_t port = 0;
        int quit = -1;
        pid_t pid = start_daemon(method, &port, &quit);
        int rc = -1;
        {
            RawClient r(port);
            qxcomm_setpeer(nullptr, r.fd, qxpeer_new(&kLoopback, 1));
            rc = qxauth_negotiate(r.fd, "getver", method);
            char* text = nullptr;
            if (rc == 1 && readstring(r.fd, &text, 256) && text) *line = text;
            std::free(text);
            *ssl = qxSSL_fd_ssl(r.fd) != nullptr;
            qxwire_close(r.fd);
            qxwire_set_io(nullptr);
            r.fd = -1;
        }
        ::close(quit);
        daemon_rc_ = wait_daemon(pid);
        return rc;
    }
};

// First contact, known connections (by resumed session and by the stored
// values alone), and a new key on either side, for each method and path.
TEST_F(SslTest, SetsUpKnowsAndResyncs) {
    struct Step {
        const char* name;
        std::function<void(SslTest*)> before;
    };
    const Step steps[] = {
        {"first contact", nullptr},
        {"in step, session resumed", nullptr},
        {"in step, no saved session",
         [](SslTest* t) {
             t->drop_session(t->a_);
             t->drop_session(t->b_);
         }},
        {"the daemon's new key", [](SslTest* t) { t->new_local_key(t->b_, QXAUTH_DB_SSL); }},
        {"the client's new key", [](SslTest* t) { t->new_local_key(t->a_, QXAUTH_DB_SSL); }},
    };
    for (const char* method : {"ssl", "sslclear"}) {
        for (bool blocking : {false, true}) {
            if (blocking && std::strcmp(method, "sslclear") == 0) continue;  // no blocking row
            ssl_passwords("pw", "pw");
            for (const Step& s : steps) {
                SCOPED_TRACE(std::string(method) + (blocking ? " blocking: " : " async: ") + s.name);
                if (s.before) s.before(this);
                std::string old_a = pub_in(a_), old_b = pub_in(b_);
                bool ssl = false;
                std::string line;
                if (blocking) {
                    ASSERT_EQ(call_blocking(method, &line, &ssl), 1);
                } else {
                    std::vector<Outcome> o = ssl_call(method);
                    ASSERT_EQ(o[0].status, 0);
                    line = o[0].line;
                    ssl = o[0].ssl;
                    EXPECT_FALSE(o[0].encrypted);
                }
                EXPECT_EQ(line, kLine);
                EXPECT_EQ(ssl, std::strcmp(method, "ssl") == 0);
                expect_in_step();
                EXPECT_TRUE(has_session(a_));
                EXPECT_TRUE(has_session(b_));
            }
            TearDown();
            SetUp();
        }
    }
}

TEST_F(SslTest, Refusals) {
    struct Case {
        const char* name;
        std::function<void(SslTest*)> setup;
    };
    const Case cases[] = {
        // Same length, other bytes: the proofs do not match.
        {"passwords differ", [](SslTest* t) { t->ssl_passwords("one", "two"); }},
        {"the daemon has no entry", [](SslTest* t) {
             t->side(t->a_);
             t->add_peer(QXAUTH_DB_SSL, qxdauthtest::kPeer, "pw");
         }},
        // Exactly one side has a public value already.
        {"only the client was set up",
         [](SslTest* t) {
             t->ssl_passwords("pw", "pw");
             ASSERT_EQ(t->ssl_call("ssl")[0].status, 0);
             t->side(t->b_);
             t->add_peer(QXAUTH_DB_SSL, qxdauthtest::kPeer, "pw");
             t->side(t->a_);
         }},
        // The daemon's stored value is not the client's, and no session
        // can vouch for the client.
        {"the daemon holds a stranger's value",
         [](SslTest* t) {
             t->ssl_passwords("pw", "pw");
             ASSERT_EQ(t->ssl_call("ssl")[0].status, 0);
             t->drop_session(t->a_);
             t->drop_session(t->b_);
             t->new_local_key(t->a_, QXAUTH_DB_SSL);
             t->side(t->a_);
             uint8_t pub[kQxauthPubMax];
             int n = qxauth_my_public(QXAUTH_DB_SSL, pub, sizeof pub);
             t->side(t->b_);
             ASSERT_EQ(qxauth_store_dhpubkey(qxdauthtest::kPeer, pub, static_cast<size_t>(n)), 0);
             t->side(t->a_);
             t->new_local_key(t->a_, QXAUTH_DB_SSL);
         }},
    };
    for (const Case& c : cases) {
        for (bool blocking : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (blocking ? " blocking" : " async"));
            c.setup(this);
            const std::string before_a = authtest::slurp(file(a_, "sslauthkeys.C"));
            const std::string before_b = authtest::slurp(file(b_, "sslauthkeys.C"));
            std::string line;
            bool ssl = false;
            if (blocking) {
                EXPECT_EQ(call_blocking("ssl", &line, &ssl), -1);
            } else {
                std::vector<Outcome> o = ssl_call("ssl");
                EXPECT_EQ(o[0].status, QXCLIENT_AUTH_FAILED);
                line = o[0].line;
            }
            EXPECT_TRUE(line.empty());
            EXPECT_EQ(authtest::slurp(file(a_, "sslauthkeys.C")), before_a);
            EXPECT_EQ(authtest::slurp(file(b_, "sslauthkeys.C")), before_b);
            TearDown();
            SetUp();
        }
    }
}

// A client that runs the handshake itself and then sends what a case
// gives: the daemon must refuse, store nothing and never send its line.
TEST_F(SslTest, DamagedExchangesAreRefused) {
    const std::string pub(192, '\x5a');
    const std::string proof(20, '\x11');
    struct Case {
        const char* name;
        std::function<void(int fd)> send;
    };
    const Case cases[] = {
        {"a status no side sends", [](int fd) { writeint(fd, 7); }},
        {"a public value past any buffer",
         [](int fd) {
             writeint(fd, 1);
             writeint(fd, 1 << 20);
         }},
        {"an empty public value",
         [](int fd) {
             writeint(fd, 1);
             writeint(fd, 0);
         }},
        {"a proof past its buffer",
         [&](int fd) {
             writeint(fd, 1);
             writebuf(fd, pub.data(), static_cast<int>(pub.size()));
             writeint(fd, 4096);
         }},
        // Right length, wrong bytes.
        {"a proof that does not check",
         [&](int fd) {
             writeint(fd, 1);
             writebuf(fd, pub.data(), static_cast<int>(pub.size()));
             writebuf(fd, proof.data(), static_cast<int>(proof.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ssl_passwords("pw", "pw");
        const std::string before = authtest::slurp(file(b_, "sslauthkeys.C"));
        uint16_t port = 0;
        int quit = -1;
        pid_t pid = start_daemon("ssl", &port, &quit);
        std::string got;
        {
            RawClient r(port);
            SSL* ssl = nullptr;
            ASSERT_EQ(qxd_ssl_connect_blocking(r.fd, qxauthssl_ctx(false, 1), nullptr, 3000, &ssl), 0);
            qxwire_set_io(qxd_ssl_wire_io());
            c.send(r.fd);
            char buf[512];
            for (;;) {
                pollfd p{r.fd, POLLIN, 0};
                if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 3000) != 1) break;
                int n = qxSSL_read(r.fd, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            qxwire_close(r.fd);
            qxwire_set_io(nullptr);
            r.fd = -1;
        }
        ::close(quit);
        EXPECT_EQ(wait_daemon(pid), 0);
        EXPECT_EQ(got.find(kLine), std::string::npos);
        EXPECT_EQ(authtest::slurp(file(b_, "sslauthkeys.C")), before);
        EXPECT_EQ(authtest::slurp(file(b_, "sslsess.C")), "");
        TearDown();
        SetUp();
    }
}

}  // namespace
