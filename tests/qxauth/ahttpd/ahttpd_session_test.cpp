// Sessions seen from a raw-socket client: pipelined requests, kept-alive
// connections, would-block limits, the client-side TLS handshake, the idle
// scan and bodies still to come.
#include <cstdlib>
#include <fstream>

#include "lib/qxu/qxsock.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"

using namespace ahttpd_test;

namespace {

// The destination step of a request whose reply was relayed and allowed
// keep-alive.
int keep_alive(http_sn* sn) {
    sn->keep_alive = 1;
    end_session(sn, 0);
    return 1;
}

class Sessions : public ServerTest {};

TEST_F(Sessions, PipelinedRequestsAreParsedFromWhatCameWithTheFirst) {
    continue_action() = keep_alive;
    const std::string kLater = "GET http://d.test/4 HTTP/1.1\r\n\r\n";
    struct Pipe {
        const char* name;
        std::string first_read;  // sent at once
        std::string later;       // sent after a pause
        std::vector<std::string> uris;
        std::vector<int> inherited;
    };
    const Pipe pipes[] = {
        {"two requests", "GET http://a.test/1 HTTP/1.1\r\n\r\nGET http://b.test/2 HTTP/1.1\r\n\r\n", kLater,
         {"/a.test/1", "/b.test/2", "/d.test/4"}, {0, 1, 0}},
        {"body, CRLF, then the next",
         "POST http://a.test/1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello\r\nGET http://b.test/2 HTTP/1.1\r\n\r\n"
         "GET http://c.test/3 HTTP/1.1\r\n\r\n",
         kLater, {"/a.test/1", "/b.test/2", "/c.test/3", "/d.test/4"}, {0, 1, 1, 0}},
        // The rest of the second request comes with the next read.
        {"second cut short", "GET http://a.test/1 HTTP/1.1\r\n\r\nGET http://b.test/2 HT", "TP/1.1\r\n\r\n",
         {"/a.test/1", "/b.test/2"}, {0, 1}},
    };
    for (const Pipe& p : pipes) {
        SCOPED_TRACE(p.name);
        seen().clear();
        std::string rest;
        with_client([&] {
            int s = connect_client();
            send_all(s, p.first_read);
            // Nothing comes back while the connection is kept alive.
            EXPECT_TRUE(silent_for(s, 200));
            // A request sent later is read from the socket.
            send_all(s, p.later);
            EXPECT_TRUE(silent_for(s, 100));
            shutdown(s, SHUT_WR);
            rest = read_all(s);
            close(s);
        });
        EXPECT_EQ(rest, "");
        ASSERT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }));
        ASSERT_EQ(seen().size(), p.uris.size());
        for (size_t i = 0; i < p.uris.size(); ++i) {
            EXPECT_EQ(seen()[i].uri, p.uris[i]);
            EXPECT_EQ(seen()[i].inherited, p.inherited[i]) << i;
        }
    }
}

TEST_F(Sessions, AvoidKeepAliveClosesAfterTheFirstRequest) {
    continue_action() = keep_alive;
    http_conf.http_avoid_keep_alive = 1;
    std::string rest;
    with_client([&] {
        int s = connect_client();
        send_all(s, "GET http://a.test/1 HTTP/1.1\r\n\r\nGET http://b.test/2 HTTP/1.1\r\n\r\n");
        rest = read_all(s);  // ends at the server's close
        close(s);
    });
    EXPECT_EQ(rest, "");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].uri, "/a.test/1");
}

TEST_F(Sessions, WouldBlockFailuresEndTheSessionPastTheLimit) {
    int pair[2];
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
    os_set_nonblocking(pair[0]);
    ahttpd_start_session(pair[0], htonl(INADDR_LOOPBACK), htons(1));
    http_sn* sn = http_live_head();
    ASSERT_NE(sn, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(read_from_clnt(pair[0], sn), 0);
    EXPECT_EQ(http_count.sessions_allocated, 1);
    // A successful read resets the count.
    ASSERT_TRUE(send_all(pair[1], "GET http://a.test/ HT"));
    pollfd p{pair[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read_from_clnt(pair[0], sn), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(read_from_clnt(pair[0], sn), 0);
    EXPECT_EQ(http_count.sessions_allocated, 1);
    EXPECT_EQ(read_from_clnt(pair[0], sn), 1) << "the 1001st in a row ends it";
    EXPECT_EQ(http_count.sessions_allocated, 0);
    EXPECT_EQ(http_count.client_socks, 0);
    char c;
    EXPECT_EQ(recv(pair[1], &c, 1, 0), 0) << "the client connection is closed";
    close(pair[1]);
}

TEST_F(Sessions, AClientOnDescriptorZeroIsServed) {
    int pair[2];
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
    int saved = dup(0);
    ASSERT_EQ(dup2(pair[0], 0), 0);
    close(pair[0]);
    os_set_nonblocking(0);
    ahttpd_start_session(0, htonl(INADDR_LOOPBACK), htons(2));
    std::string reply;
    with_client([&] {
        send_all(pair[1], "BREW http://a.test/ HTTP/1.0\r\n\r\n");
        timeval tv{5, 0};
        setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reply = read_all(pair[1]);
    });
    close(pair[1]);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 400 Bad Request");
}

TEST_F(Sessions, ABodyStillToComeIsReadBeforeThePage) {
    const std::string head = "POST http://example.test/ HTTP/1.0\r\nContent-Length: 10000\r\n\r\n";
    std::string reply;
    bool quiet = false;
    with_client([&] {
        int s = connect_client();
        send_all(s, head + std::string(100, 'x'));
        quiet = silent_for(s, 300);
        send_all(s, std::string(9900, 'x'));
        reply = read_all(s);
        close(s);
    });
    EXPECT_TRUE(quiet) << "the page went out before the body was read";
    EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway");
    // A client that leaves before its body is complete gets nothing.
    with_client([&] {
        int s = connect_client();
        send_all(s, head + std::string(50, 'x'));
        shutdown(s, SHUT_WR);
        reply = read_all(s);
        close(s);
    });
    EXPECT_EQ(reply, "");
}

TEST_F(Sessions, TheIdleScanFreesSilentClients) {
    http_conf.idle_timeout = 30;
    http_conf.idle_scan_interval = 20;
    continue_action() = keep_alive;
    struct Idle {
        const char* name;
        std::string sent;
    };
    const Idle idles[] = {
        {"nothing sent", ""},
        {"half a request line", "GET http://a.test/ HT"},
        {"kept alive after a request", "GET http://a.test/ HTTP/1.1\r\n\r\n"},
    };
    ahttpd_start_idle_scan();
    for (const Idle& i : idles) {
        SCOPED_TRACE(i.name);
        clock_skew() = 0;
        int s = -1;
        with_client([&] {
            s = connect_client();
            send_all(s, i.sent);
        });
        run_for(60);
        EXPECT_EQ(http_count.sessions_allocated, 1) << "not idle yet";
        clock_skew() = 31000;
        EXPECT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }));
        char c;
        EXPECT_EQ(recv(s, &c, 1, 0), 0);
        close(s);
    }
    ahttpd_stop_idle_scan();
}

// A session whose server connection was opened elsewhere (forwarding).
struct Forwarded {
    int client[2];
    int server[2];
    http_sn* sn = nullptr;
};

Forwarded forwarded(int serv_state) {
    Forwarded f{};
    qx_socketpair(AF_INET, SOCK_STREAM, 0, f.client);
    qx_socketpair(AF_INET, SOCK_STREAM, 0, f.server);
    os_set_nonblocking(f.client[0]);
    os_set_nonblocking(f.server[0]);
    ahttpd_start_session(f.client[0], htonl(INADDR_LOOPBACK), htons(3));
    f.sn = http_live_head();
    f.sn->serv_sock = f.server[0];
    f.sn->serv_state = serv_state;
    if (serv_state == 2) ++http_count.server_socks;
    else ++http_count.connection_pending_socks;
    return f;
}

bool closed(int s) {
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return recv(s, &c, 1, 0) == 0;
}

int g_ftp_freed = 0;
void free_ftp(void*) { ++g_ftp_freed; }

TEST_F(Sessions, EndingClosesBothSidesAndCountsThemDown) {
    struct End {
        const char* name;
        int serv_state;
        bool ftp;
    };
    const End ends[] = {{"connected", 2, false}, {"connecting", 1, false}, {"FTP gateway's socket", 2, true}};
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        Forwarded f = forwarded(e.serv_state);
        static int ftp_state;
        g_ftp_freed = 0;
        if (e.ftp) {
            f.sn->ftp = &ftp_state;
            f.sn->ftp_free = free_ftp;
        }
        end_session(f.sn, 0);
        EXPECT_EQ(http_count.server_socks, 0);
        EXPECT_EQ(http_count.connection_pending_socks, 0);
        EXPECT_EQ(http_count.sessions_allocated, 0);
        EXPECT_TRUE(closed(f.client[1]));
        if (e.ftp) {
            EXPECT_EQ(g_ftp_freed, 1);
            // Still open: the gateway closes it.
            EXPECT_TRUE(silent_for(f.server[1], 50));
            close(f.server[0]);
        } else {
            EXPECT_TRUE(closed(f.server[1]));
        }
        close(f.client[1]);
        close(f.server[1]);
    }
}

TEST_F(Sessions, AKeptAliveShellEndsWhenItsServerCloses) {
    Forwarded f = forwarded(2);
    f.sn->keep_alive = 1;
    update_next(f.sn, 1);
    update_next(f.sn, 2);
    EXPECT_EQ(f.sn->own_progress & 7u, 7u) << "request sent, response finished";
    end_session(f.sn, 0);
    ASSERT_EQ(http_count.sessions_allocated, 1) << "kept alive";
    EXPECT_EQ(http_count.server_socks, 1);
    // The server goes away: the shell ends and the client connection closes.
    close(f.server[1]);
    EXPECT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }));
    EXPECT_EQ(http_count.server_socks, 0);
    EXPECT_TRUE(closed(f.client[1]));
    close(f.client[1]);
}

// Forwards one client to the server; after the client's first read it
// holds what the client sends until released.
class Relay {
public:
    explicit Relay(int server_port) : server_port_(server_port) {
        lsock_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lsock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lsock_, 1);
        getsockname(lsock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        release();
        thread_.join();
        close(lsock_);
    }
    int port() const { return port_; }
    bool held() const { return held_; }
    void release() { released_ = true; }

private:
    void run() {
        int c = accept(lsock_, nullptr, nullptr);
        if (c < 0) return;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server_port_));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char buf[16384];
            int reads = 0;
            for (;;) {
                bool hold = reads > 0 && !released_;
                held_ = hold;
                pollfd p[2] = {{c, static_cast<short>(hold ? 0 : POLLIN), 0}, {s, POLLIN, 0}};
                if (poll(p, 2, 20) < 0) break;
                if (p[0].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0 || !send_all(s, std::string(buf, static_cast<size_t>(n)))) break;
                    ++reads;
                }
                if (p[1].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = recv(s, buf, sizeof buf, 0);
                    if (n <= 0 || !send_all(c, std::string(buf, static_cast<size_t>(n)))) break;
                }
            }
        }
        close(s);
        close(c);
    }
    static bool send_all(int s, const std::string& d) { return ServerTestAccess::send_all(s, d); }
    struct ServerTestAccess : ServerTest {
        using ServerTest::send_all;
    };
    int server_port_;
    int lsock_ = -1;
    int port_ = 0;
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

class TlsSessions : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        dir_ = tmp_ + "/tls";
        std::string cmd = "mkdir -p " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                          dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string error;
        ASSERT_EQ(ahttpd_load_client_ssl((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str(), &error), 0) << error;
        http_conf.ssl_mode = 1;
    }
    std::string dir_;
};

TEST_F(TlsSessions, RequestsComeThroughTheClientSideTls) {
    std::string reply = sh("curl -sS -i --proxy https://127.0.0.1:" + std::to_string(port_) + " --proxy-cacert " + dir_ +
                           "/cert.pem http://example.test/t 2>&1");
    EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway") << reply;
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].uri, "/example.test/t");
}

TEST_F(TlsSessions, RequestsLargerThanTheBufferArriveWhole) {
    // Headers and body each more than a buffer, sent in TLS records of up
    // to 16 KB: what SSL holds beyond one read is read without a new event.
    std::string headers;
    for (int i = 0; i < 12; ++i) headers += " -H 'X-Big-" + std::to_string(i) + ": " + std::string(1000, 'h') + "'";
    std::ofstream(dir_ + "/body.bin", std::ios::binary) << std::string(30000, 'b');
    int status = -1;
    std::string reply = sh("curl -sS -i --max-time 10 --proxy https://127.0.0.1:" + std::to_string(port_) +
                               " --proxy-cacert " + dir_ + "/cert.pem" + headers + " --data-binary @" + dir_ +
                               "/body.bin http://example.test/big 2>&1",
                           &status);
    EXPECT_EQ(status, 0) << reply;
    EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway") << reply;
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].content_length, 30000);
}

TEST_F(TlsSessions, AnEndDuringTheHandshakeWaitsForItsCallback) {
    int s = -1;
    with_client([&] { s = connect_client(); });
    ASSERT_TRUE(run_until([] { return http_live_head() != nullptr; }));
    http_sn* sn = http_live_head();
    EXPECT_EQ(sn->ssl_lock & 1, 1u);
    end_session(sn, 0);
    EXPECT_EQ(http_count.sessions_allocated, 1) << "freed under a running handshake";
    EXPECT_EQ(sn->ssl_lock & 2, 2u);
    // The client goes away; the handshake fails and its callback ends it.
    close(s);
    EXPECT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }));
    // The same with curl through a relay that holds back the client's
    // second flight until the session was ended.
    Relay relay(port_);
    int status = 0;
    std::atomic<bool> done{false};
    std::thread t([&] {
        status = system(("curl -sS -o /dev/null --proxy https://127.0.0.1:" + std::to_string(relay.port()) +
                         " --proxy-cacert " + dir_ + "/cert.pem http://example.test/ 2>/dev/null")
                            .c_str());
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return relay.held() && http_live_head() != nullptr; }, 10000));
    run_for(50);
    sn = http_live_head();
    EXPECT_EQ(sn->ssl_lock & 1, 1u);
    end_session(sn, 0);
    EXPECT_EQ(http_count.sessions_allocated, 1) << "freed under a running handshake";
    relay.release();
    EXPECT_TRUE(run_until([&] { return done.load(); }, 15000));
    t.join();
    EXPECT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }));
    EXPECT_NE(status, 0) << "curl got no answer";
    EXPECT_TRUE(seen().empty());
}

}  // namespace
