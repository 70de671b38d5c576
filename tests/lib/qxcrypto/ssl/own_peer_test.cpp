// Our own peers on socket pairs: one that never answers (time-out, waiting
// steps), and a plain OpenSSL server in a thread (closing, stopping SSL and
// going on in the clear, queries, a socket closed behind the layer's back).
#include <openssl/err.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/lib/qxu/log_capture.h"

using namespace ssltest;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int fd[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0) {
            ours = fd[0];
            theirs = fd[1];
            ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pair() {
        if (theirs >= 0) ::close(theirs);
    }
};

// A blocking OpenSSL server on the other end, running body after its
// handshake.
class PeerThread {
public:
    PeerThread(int fd, std::function<void(SSL*, int)> body, const char* version = nullptr) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, pki("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, pki("server.key").c_str(), SSL_FILETYPE_PEM);
        if (version && std::strcmp(version, "1.2") == 0) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        thread_ = std::thread([this, fd, body] {
            // The peer's writes may meet our closed end: EPIPE, not SIGPIPE.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) body(ssl, fd);
            SSL_free(ssl);
            ERR_clear_error();
            done = true;
        });
    }
    ~PeerThread() {
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::atomic<bool> done{false};

private:
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
};

// Drives the caller's handshake to its end (bounded).
int handshake(qxSSL_ctx* ctx, int fd, SSL** ssl, QxSet* conf = nullptr) {
    int rc = QXSSL_AGAIN;
    for (int i = 0; i < 20 && rc == QXSSL_AGAIN; ++i) {
        rc = qxSSL_connect_step(ctx, fd, ssl, conf);
        if (rc == QXSSL_AGAIN) wait_readable(fd, 500);
    }
    return rc;
}

// Reads until want bytes came or the end, bounded.
std::string read_some(int fd, size_t want) {
    std::string got;
    for (int i = 0; i < 100 && got.size() < want; ++i) {
        char buf[256];
        int n = qxSSL_read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (n == QXSSL_AGAIN) wait_readable(fd, 50);
        else break;
    }
    return got;
}

class OwnPeer : public ::testing::Test {
protected:
    void SetUp() override {
        qx_verbose = 1;
        SetRef conf(conf_with({"root.der"}));
        qxobj_set_str(params_of(conf.get()), "auth-peer", "no");
        ASSERT_EQ(qxSSL_init_ctx_client(&ctx, conf.get()), 0);
    }
    void TearDown() override {
        qxSSL_free_ctx(&ctx);
        qx_verbose = 0;
    }
    qxSSL_ctx ctx;
};

double fake_now(void* arg) { return *static_cast<double*>(arg); }

struct Done {
    int calls = 0;
    int status = 1;
    SSL* ssl = nullptr;
};
void on_done(SSL* ssl, void* user, int status) {
    auto* d = static_cast<Done*>(user);
    ++d->calls;
    d->status = status;
    d->ssl = ssl;
}

TEST_F(OwnPeer, SilentPeerTimesOutAndClosesTheSocket) {
    Pair pair;
    T_env* env = qxd_env_init();
    double now = 1000000;
    T_event_set_clock(env, fake_now, &now);
    Done d;
    LogCapture log;
    ASSERT_EQ(qxSSL_do_new_client(env, &ctx, nullptr, pair.ours, on_done, &d, nullptr), 0);
    EXPECT_EQ(d.calls, 0);
    now += QXSSL_DEFAULT_TIMEOUT - 1;
    T_event_run_timers(env);
    EXPECT_EQ(d.calls, 0);
    EXPECT_TRUE(is_open(pair.ours));
    now += 2;
    T_event_run_timers(env);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, QXSSL_FAIL);
    EXPECT_EQ(d.ssl, nullptr);
    EXPECT_FALSE(is_open(pair.ours));
    EXPECT_NE(log.text().find("qxSSLinit_timeout"), std::string::npos);
    qxd_env_destroy(env);
}

TEST_F(OwnPeer, TwentyFirstWaitingStepFails) {
    Pair pair;
    LogCapture log;
    for (int i = 1; i <= QXSSL_MAX_STEPS; ++i) ASSERT_EQ(qxSSL_connect_step(&ctx, pair.ours, nullptr, nullptr), QXSSL_AGAIN) << i;
    EXPECT_EQ(qxSSL_connect_step(&ctx, pair.ours, nullptr, nullptr), QXSSL_STEPS);
    EXPECT_FALSE(is_open(pair.ours));
    EXPECT_NE(log.text().find("qxSSLdo_init_step: to many times (21)"), std::string::npos);
}

TEST_F(OwnPeer, SecondHandshakeOnTheSameDescriptorIsRefused) {
    Pair pair;
    ASSERT_EQ(qxSSL_connect_step(&ctx, pair.ours, nullptr, nullptr), QXSSL_AGAIN);
    LogCapture log;
    Done d;
    EXPECT_EQ(qxSSL_new_client_nosession(&ctx, pair.ours, on_done, &d, nullptr), -1);
    EXPECT_NE(log.text().find("ssl connecten exist on this fd"), std::string::npos);
    EXPECT_EQ(qxSSL_close(pair.ours), 0);  // closing during the handshake
    EXPECT_FALSE(is_open(pair.ours));
}

TEST_F(OwnPeer, SecondCloseWhileClosingDoesNothing) {
    Pair pair;
    std::atomic<bool> go{false};
    PeerThread peer(pair.theirs, [&](SSL* ssl, int) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        char b;
        SSL_read(ssl, &b, 1);  // our closing message
        SSL_shutdown(ssl);
    });
    T_env* env = T_event_default_env();
    SSL* ssl = nullptr;
    ASSERT_EQ(handshake(&ctx, pair.ours, &ssl), 0);
    LogCapture log;
    EXPECT_EQ(qxSSL_close(pair.ours), 0);
    ASSERT_EQ(qxSSL_fd_record(pair.ours)->state, QXSSL_CLOSING);
    EXPECT_EQ(qxSSL_close(pair.ours), 0);
    EXPECT_NE(log.text().find("already closing"), std::string::npos);
    go = true;
    for (int i = 0; i < 200 && is_open(pair.ours); ++i) {
        T_event_do_timeout(env, 20, exit_timer, env);
        T_event_do_mainloop(env);
    }
    EXPECT_FALSE(is_open(pair.ours));
}

// When the closing exchange ends the layer drops its watch and its close
// timer at once: a loop that serves nothing else ends right then, which is
// how its owner learns the socket is done with.
TEST_F(OwnPeer, LoopServingOnlyACloseEndsWithTheClosingExchange) {
    Pair pair;
    std::atomic<bool> go{false};
    PeerThread peer(pair.theirs, [&go](SSL* ssl, int) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        char b;
        SSL_read(ssl, &b, 1);  // our closing message
        SSL_shutdown(ssl);
    });
    T_env* env = qxd_env_init();
    Done d;
    ASSERT_EQ(qxSSL_do_new_client(env, &ctx, nullptr, pair.ours, on_done, &d, nullptr), 0);
    for (int i = 0; i < 500 && d.calls == 0; ++i) {
        T_event_do_timeout(env, 10, exit_timer, env);
        T_event_do_mainloop(env);
    }
    ASSERT_EQ(d.status, 0);
    struct stat before{};
    ASSERT_EQ(::fstat(pair.ours, &before), 0);
    ASSERT_EQ(qxSSL_close(pair.ours), 0);
    ASSERT_EQ(qxSSL_fd_record(pair.ours)->state, QXSSL_CLOSING);
    go = true;  // the peer answers only now, while the loop waits
    auto start = std::chrono::steady_clock::now();
    T_event_do_mainloop(env);  // bounded by the close's own time-out
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(QXSSL_DEFAULT_TIMEOUT / 4));
    EXPECT_EQ(qxSSL_fd_record(pair.ours)->state, QXSSL_NONE);
    // Closed: the number may already serve another thread's file.
    struct stat now{};
    EXPECT_FALSE(::fstat(pair.ours, &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev);
    qxd_env_destroy(env);
}

// The orderly stop: the peer answers our closing message and then both
// sides talk in the clear on the same socket. Both protocol versions: 1.3
// sends tickets after the handshake that the stop must read past.
TEST_F(OwnPeer, StopThenPlainBytes) {
    for (const char* version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        Pair pair;
        std::string back;
        PeerThread peer(
            pair.theirs,
            [&](SSL* ssl, int fd) {
                SSL_write(ssl, "secret", 6);
                char b[16];
                while (SSL_read(ssl, b, sizeof b) > 0) {
                }
                SSL_shutdown(ssl);
                (void)!::write(fd, "PLAIN", 5);
                char buf[8] = {};
                ssize_t n = ::read(fd, buf, 4);
                if (n > 0) back.assign(buf, static_cast<size_t>(n));
            },
            version);
        SSL* ssl = nullptr;
        ASSERT_EQ(handshake(&ctx, pair.ours, &ssl), 0);
        EXPECT_EQ(read_some(pair.ours, 6), "secret");
        ASSERT_EQ(qxSSL_fd_stop(pair.ours), 0);
        EXPECT_EQ(read_some(pair.ours, 5), "PLAIN");
        EXPECT_EQ(qxSSL_fd_ssl(pair.ours), nullptr);
        EXPECT_EQ(qxSSL_write(pair.ours, "BACK", 4), 4);
        for (int i = 0; i < 200 && !peer.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(back, "BACK");
        EXPECT_EQ(qxSSL_fd_stop(pair.ours), -1);  // nothing left to stop
        ::close(pair.ours);
    }
}

TEST_F(OwnPeer, QueriesCopyOnlyWhatFits) {
    Pair pair;
    PeerThread peer(pair.theirs, [](SSL* ssl, int) {
        SSL_write(ssl, "x", 1);
        char b;
        SSL_read(ssl, &b, 1);
    }, "1.2");
    SSL* ssl = nullptr;
    ASSERT_EQ(handshake(&ctx, pair.ours, &ssl), 0);
    std::vector<uint8_t> der = read_bytes(pki("server.der"));
    int n = qxSSL_get_peer_cert(ssl, nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(der.size()));
    std::vector<unsigned char> buf(static_cast<size_t>(n) + 8, 0xee);
    EXPECT_EQ(qxSSL_get_peer_cert(ssl, buf.data(), n - 1), -1);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(qxSSL_get_peer_cert(ssl, buf.data(), n), n);
    EXPECT_EQ(std::memcmp(buf.data(), der.data(), der.size()), 0);

    int id = qxSSL_fd_peer_session_id(ssl, nullptr, 0);
    EXPECT_EQ(id, 32);
    unsigned char small[8];
    std::memset(small, 0xee, sizeof small);
    EXPECT_EQ(qxSSL_fd_peer_session_id(ssl, small, sizeof small), -1);
    EXPECT_EQ(small[0], 0xee);

    int dh = qxSSL_peer_dh_value(ssl, nullptr, 0);
    EXPECT_GT(dh, 0);
    EXPECT_EQ(qxSSL_fd_peer_dh_value(pair.ours, small, 1), -1);
    EXPECT_EQ(small[0], 0xee);
    std::vector<unsigned char> dhbuf(static_cast<size_t>(dh));
    EXPECT_EQ(qxSSL_fd_peer_dh_value(pair.ours, dhbuf.data(), dh), dh);

    EXPECT_EQ(qxSSL_has_peer_cert(ssl), 1);
    EXPECT_GT(qxSSL_cipher_bits(ssl), 0);
    EXPECT_EQ(qxSSL_fd_session_reused(pair.ours), 0);
    // Input waiting inside SSL shows.
    for (int i = 0; i < 100 && !qxSSL_fd_has_input(pair.ours); ++i) wait_readable(pair.ours, 20);
    EXPECT_EQ(qxSSL_fd_has_input(pair.ours), 1);
    EXPECT_EQ(read_some(pair.ours, 1), "x");
    qxSSL_write(pair.ours, "y", 1);
    ::close(pair.ours);  // behind the layer's back, on purpose
    qxSSL_fd_record(pair.ours);
}

// The blocking-caller forms: a handshake by steps on the default context,
// and the master secret that proofs over the connection are keyed with,
// which must be the very one the peer holds.
TEST_F(OwnPeer, StepwiseStartAndMasterSecretMatchThePeer) {
    Pair pair;
    std::vector<unsigned char> theirs;
    PeerThread peer(pair.theirs, [&theirs](SSL* ssl, int) {
        unsigned char m[SSL_MAX_MASTER_KEY_LENGTH];
        size_t n = SSL_SESSION_get_master_key(SSL_get_session(ssl), m, sizeof m);
        theirs.assign(m, m + n);
        char b;
        SSL_read(ssl, &b, 1);
    }, "1.2");
    int rc = QXSSL_AGAIN;
    for (int i = 0; i < 20 && rc == QXSSL_AGAIN; ++i) {
        rc = qxSSL_identify_start(0, nullptr, pair.ours, 0, nullptr);
        if (rc == QXSSL_AGAIN) wait_readable(pair.ours, 500);
    }
    ASSERT_EQ(rc, 0);
    SSL* ssl = qxSSL_fd_ssl(pair.ours);
    ASSERT_NE(ssl, nullptr);
    int n = qxSSL_master_secret(ssl, nullptr, 0);
    ASSERT_EQ(n, SSL_MAX_MASTER_KEY_LENGTH);
    std::vector<unsigned char> ours(static_cast<size_t>(n) + 1, 0xee);
    EXPECT_EQ(qxSSL_master_secret(ssl, ours.data(), n - 1), -1);
    EXPECT_EQ(ours[0], 0xee);
    EXPECT_EQ(qxSSL_master_secret(ssl, ours.data(), n + 1), n);
    ours.resize(static_cast<size_t>(n));
    EXPECT_EQ(qxSSL_master_secret(nullptr, nullptr, 0), 0);

    int dh = qxSSL_peer_dh_public(ssl, nullptr, 0);
    EXPECT_GT(dh, 0);
    std::vector<unsigned char> a(static_cast<size_t>(dh)), b(static_cast<size_t>(dh));
    EXPECT_EQ(qxSSL_peer_dh_public(ssl, a.data(), dh), dh);
    EXPECT_EQ(qxSSL_peer_dh_value(ssl, b.data(), dh), dh);
    EXPECT_EQ(a, b);

    EXPECT_EQ(qxSSL_write(pair.ours, "y", 1), 1);
    for (int i = 0; i < 500 && !peer.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(peer.done);
    EXPECT_EQ(ours, theirs);
    ::close(pair.ours);  // the peer is gone: no closing exchange to wait for
    qxSSL_fd_record(pair.ours);
}

// On a blocking socket the close sends ours and ends: a peer that reads it
// but never answers must not hold the caller.
TEST_F(OwnPeer, BlockingCloseDoesNotWaitForThePeer) {
    Pair pair;
    ::fcntl(pair.ours, F_SETFL, ::fcntl(pair.ours, F_GETFL) & ~O_NONBLOCK);
    std::atomic<bool> told{false};
    PeerThread peer(pair.theirs, [&told](SSL* ssl, int) {
        char b;
        if (SSL_read(ssl, &b, 1) <= 0 && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)) told = true;
        // no closing message back, and the socket stays open
    });
    SSL* ssl = nullptr;
    ASSERT_EQ(handshake(&ctx, pair.ours, &ssl), 0);
    EXPECT_EQ(qxSSL_close(pair.ours), 0);
    EXPECT_EQ(qxSSL_fd_record(pair.ours)->state, QXSSL_NONE);
    for (int i = 0; i < 500 && !peer.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(told);
}

// A socket closed outside the layer and its number given to a new socket:
// the new socket is plain, never served the old session.
TEST_F(OwnPeer, RecordOfASocketClosedElsewhereIsReset) {
    Pair pair;
    PeerThread peer(pair.theirs, [](SSL* ssl, int) {
        char b;
        SSL_read(ssl, &b, 1);
    });
    SSL* ssl = nullptr;
    ASSERT_EQ(handshake(&ctx, pair.ours, &ssl), 0);
    ASSERT_EQ(qxSSL_fd_ssl(pair.ours), ssl);
    Pair other;
    ::shutdown(pair.theirs, SHUT_RDWR);  // lets the peer thread end
    ASSERT_EQ(::dup2(other.ours, pair.ours), pair.ours);  // the old socket goes, its number stays
    EXPECT_EQ(qxSSL_fd_ssl(pair.ours), nullptr);
    EXPECT_EQ(qxSSL_write(pair.ours, "plain", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(::read(other.theirs, buf, 5), 5);
    EXPECT_STREQ(buf, "plain");
    ::close(pair.ours);
    ::close(other.ours);
}

// A peer that went away makes a write fail; it does not end the process.
TEST_F(OwnPeer, WriteToAGonePeerFails) {
    Pair pair;
    {
        PeerThread peer(pair.theirs, [](SSL*, int) {});
        SSL* ssl = nullptr;
        ASSERT_EQ(handshake(&ctx, pair.ours, &ssl), 0);
    }
    ::close(pair.theirs);
    pair.theirs = -1;
    std::string big(4000, 'z');
    int rc = 0;
    for (int i = 0; i < 10 && rc >= 0; ++i) rc = qxSSL_write(pair.ours, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(rc, QXSSL_FAIL);
    ::close(pair.ours);
    qxSSL_fd_record(pair.ours);
}

TEST_F(OwnPeer, PlainDescriptorReadsTheSocket) {
    Pair pair;
    ASSERT_EQ(::write(pair.theirs, "abc", 3), 3);
    char buf[8];
    EXPECT_EQ(qxSSL_read(pair.ours, buf, sizeof buf), 3);
    EXPECT_EQ(qxSSL_read(pair.ours, buf, sizeof buf), QXSSL_AGAIN);
    EXPECT_EQ(qxSSL_fd_has_input(pair.ours), 0);
    EXPECT_EQ(qxSSL_fd_stop(pair.ours), -1);
    EXPECT_EQ(qxSSL_close(pair.ours), 0);
    EXPECT_FALSE(is_open(pair.ours));
}

}  // namespace

namespace {

// A connection that ends before its SSL start has run takes the start with
// it: the start must not run later on the freed connection.
TEST_F(OwnPeer, ConnectionEndedBeforeItsStartTakesTheStartWithIt) {
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accept" : "connect");
        Pair pair;
        T_env* env = qxd_env_init();
        qxasync_conn* conn = qxasync_env_new_conn(env, pair.ours);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(accept ? qxasync_ssl_accept(conn, &ctx, nullptr) : qxasync_ssl_connect(conn, &ctx, nullptr), 0);
        qxasync_end_conn(conn);
        T_event_do_timeout(env, 50, exit_timer, env);
        T_event_do_mainloop(env);
        EXPECT_FALSE(is_open(pair.ours));
        qxd_env_destroy(env);
    }
}

}  // namespace
