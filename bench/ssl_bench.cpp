// The SSL layer on the event loop next to plain blocking OpenSSL calls with
// the same context (suite, keys) against the same loopback server thread:
// full handshakes with their closing exchange, and bulk data one way with a
// one-byte answer per round. Items are handshakes, bytes are payload.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"

namespace {

constexpr int kBulk = 4 << 20;  // bytes per bulk round
const std::string kData = QX_BENCH_DATA_DIR "/pki/ssl/";

// Small records go out at once, or the delayed acknowledgement rules the
// handshake's time on both sides alike.
void nodelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A blocking server thread: each connection is either a handshake (read to
// the end, answer the closing message) or bulk (kBulk bytes, then one byte
// back, until the end).
class Server {
public:
    Server() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, (kData + "server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, (kData + "server.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx_, 0);
        ls_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(ls_, 64);
        ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        stop_ = true;
        ::shutdown(ls_, SHUT_RDWR);
        thread_.join();
        ::close(ls_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port = 0;

private:
    void serve() {
        std::vector<char> buf(65536);
        while (!stop_) {
            int fd = ::accept(ls_, nullptr, nullptr);
            if (fd < 0) continue;
            nodelay(fd);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                long got = 0;
                int n;
                while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
                    got += n;
                    if (got >= kBulk) {
                        got -= kBulk;
                        SSL_write(ssl, "k", 1);
                    }
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }
    SSL_CTX* ctx_ = nullptr;
    int ls_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Server& server() {
    static Server s;
    return s;
}

qxSSL_ctx& client_ctx() {
    static qxSSL_ctx ctx = [] {
        QxSet* conf = qxset_new("conf");
        QxSet_ref(conf);
        qxobj_set_str(qxobj_find_or_add(conf, "default", 1), "auth-peer", "no");
        qxSSL_ctx c;
        if (qxSSL_init_ctx_client(&c, conf) != 0) std::abort();
        QxSet_unref(conf);
        return c;
    }();
    return ctx;
}

int dial(bool nonblocking) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server().port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    nodelay(s);
    if (nonblocking) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

void wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 5000);
}

struct Done {
    int status = 1;
    T_env* env;
    bool looping = false;
};
void on_done(SSL*, void* user, int status) {
    auto* d = static_cast<Done*>(user);
    d->status = status;
    // A handshake may end inside its first step, before the loop runs: an
    // exit asked for then would end the next run instead.
    if (d->looping) T_event_do_exit(d->env);
}

// Ours: the handshake on the event loop, then the layer's close until the
// record is plain again.
int our_connect(T_env* env) {
    int fd = dial(true);
    Done d{1, env};
    if (qxSSL_do_new_client(env, &client_ctx(), nullptr, fd, on_done, &d, nullptr) < 0) return -1;
    d.looping = true;
    if (d.status == 1) T_event_do_mainloop(env);
    if (d.status != 0) std::fprintf(stderr, "handshake status %d\n", d.status);
    return d.status == 0 ? fd : -1;
}
void our_close(T_env* env, int fd) {
    qxSSL_close(fd);
    // The layer drops its watch and timer as soon as the closing exchange
    // has ended, and a loop with nothing left to serve returns then.
    if (qxSSL_fd_record(fd)->state != QXSSL_NONE) T_event_do_mainloop(env);
}

void BM_HandshakeOurs(benchmark::State& state) {
    T_env* env = qxd_env_init();
    for (auto _ : state) {
        int fd = our_connect(env);
        if (fd < 0) {
            state.SkipWithError("handshake failed");
            break;
        }
        our_close(env, fd);
    }
    state.SetItemsProcessed(state.iterations());
    qxd_env_destroy(env);
}

void BM_HandshakePlain(benchmark::State& state) {
    for (auto _ : state) {
        int fd = dial(false);
        SSL* ssl = SSL_new(client_ctx().ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            state.SkipWithError("handshake failed");
            SSL_free(ssl);
            ::close(fd);
            break;
        }
        if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BulkOurs(benchmark::State& state) {
    T_env* env = qxd_env_init();
    int fd = our_connect(env);
    std::vector<char> block(QXSSL_WRITE_MAX, 'b');
    for (auto _ : state) {
        int left = kBulk;
        while (left > 0) {
            int n = qxSSL_write(fd, block.data(), left < QXSSL_WRITE_MAX ? left : QXSSL_WRITE_MAX);
            if (n == QXSSL_AGAIN) wait_fd(fd, POLLOUT);
            else if (n > 0) left -= n;
            else {
                state.SkipWithError("write failed");
                break;
            }
        }
        char ack;
        int n;
        while ((n = qxSSL_read(fd, &ack, 1)) == QXSSL_AGAIN) wait_fd(fd, POLLIN);
        if (n != 1) state.SkipWithError("no answer");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
    our_close(env, fd);
    qxd_env_destroy(env);
}

void BM_BulkPlain(benchmark::State& state) {
    int fd = dial(false);
    SSL* ssl = SSL_new(client_ctx().ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) std::abort();
    std::vector<char> block(QXSSL_WRITE_MAX, 'b');
    for (auto _ : state) {
        int left = kBulk;
        while (left > 0) {
            int n = SSL_write(ssl, block.data(), left < QXSSL_WRITE_MAX ? left : QXSSL_WRITE_MAX);
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            left -= n;
        }
        char ack;
        if (SSL_read(ssl, &ack, 1) != 1) state.SkipWithError("no answer");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
    if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
}

BENCHMARK(BM_HandshakeOurs)->MinTime(2.0);
BENCHMARK(BM_HandshakePlain)->MinTime(2.0);
BENCHMARK(BM_BulkOurs)->MinTime(2.0);
BENCHMARK(BM_BulkPlain)->MinTime(2.0);

}  // namespace
