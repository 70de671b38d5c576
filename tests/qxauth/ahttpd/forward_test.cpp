// Forwarding through the server to nginx on 127.0.0.2 and 127.0.0.3 with
// curl as the client: bodies byte for byte, kept-alive server connections
// (nginx's log), request bodies, CONNECT tunnels and the failed-connect
// page.
#include <sstream>

#include "lib/qxu/qxtrack.h"

#include "tests/qxauth/ahttpd/forward_fixture.h"

using namespace ahttpd_test;
using ahttpd_peer::Nginx;

namespace {

// One nginx for a suite (Tag tells the suites apart), started by the
// suite's SetUpTestSuite.
template <class Tag>
class NginxSuite : public ForwardTest {
protected:
    static void TearDownTestSuite() {
        nginx().stop();
        std::filesystem::remove_all(dir());
    }
    void SetUp() override {
        ForwardTest::SetUp();
        if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(started()) << "nginx did not start";
    }
    static Nginx& nginx() {
        static Nginx n;
        return n;
    }
    static std::string& dir() {
        static std::string d;
        return d;
    }
    static bool& started() {
        static bool s = false;
        return s;
    }
};

// One nginx for the suite: a plain server on each address, a DAV server
// for PUT and a TLS server for tunnels.
class Forwarding : public NginxSuite<struct ForwardingTag> {
protected:
    static void SetUpTestSuite() {
        if (!Nginx::available()) return;
        dir() = ::testing::TempDir() + "fwd_nginx_" + std::to_string(getpid());
        ca().make(dir() + "/ca", "fwd", "IP:127.0.0.2,IP:127.0.0.3");
        Nginx& n = nginx();
        n.servers.resize(4);
        n.servers[0].addr = "127.0.0.2";
        n.servers[0].conf = "  gzip on; gzip_types text/plain; gzip_min_length 1;";
        n.servers[1].addr = "127.0.0.3";
        n.servers[2].addr = "127.0.0.2";
        n.servers[2].conf = "  location / { dav_methods PUT; create_full_put_path on; client_max_body_size 100m; }";
        n.servers[3].addr = "127.0.0.2";
        n.servers[3].tls_cert = ca().cert;
        n.servers[3].tls_key = ca().key;
        started() = n.start(dir());
        const std::string www = n.www();
        write_file(www + "/small.txt", "hello through the proxy\n");
        write_file(www + "/k1.bin", noise(1000, 1));
        write_file(www + "/big.bin", noise(50u << 20, 2));
        write_file(www + "/three.txt", "abc");
        std::string text;
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses\n";
        write_file(www + "/text.txt", text);
        std::filesystem::create_directories(www + "/put");
    }
    void SetUp() override {
        NginxSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        log_from_ = nginx().log().size();
    }
    static ahttpd_peer::TestCa& ca() {
        static ahttpd_peer::TestCa c;
        return c;
    }
    // nginx's log lines of this test, once there are n.
    std::vector<std::string> new_log(size_t n) const {
        auto all = nginx().log_with(log_from_ + n);
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(log_from_, all.size())), all.end());
    }
    static std::string field(const std::string& line, int i) {
        std::istringstream in(line);
        std::string f;
        for (int k = 0; k <= i; ++k) in >> f;
        return f;
    }
    size_t log_from_ = 0;
};

TEST_F(Forwarding, BodiesArriveByteForByte) {
    struct File {
        const char* name;
        size_t server;
    };
    for (const File f : {File{"small.txt", 0}, File{"k1.bin", 1}, File{"big.bin", 0}}) {
        SCOPED_TRACE(f.name);
        const std::string out = tmp_ + "/out";
        int st = -1;
        std::string err = curl("-o " + out + " " + nginx().url(f.server, std::string("/") + f.name), &st);
        EXPECT_EQ(st, 0) << err;
        EXPECT_EQ(ahttpd_peer::run("cmp " + out + " " + nginx().www() + "/" + f.name), 0);
    }
}

TEST_F(Forwarding, OneServerConnectionCarriesSeveralRequests) {
    const std::string u = nginx().url(0, "/small.txt");
    std::string out = curl("-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}\\n' " + u + " " +
                           nginx().url(0, "/k1.bin") + " " + u);
    EXPECT_EQ(out, "1\n0\n0\n");
    auto log = new_log(3);
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(field(log[i], 0), field(log[0], 0)) << log[i];
        EXPECT_EQ(field(log[i], 1), std::to_string(i + 1)) << log[i];
    }
}

TEST_F(Forwarding, KeptAliveRequestToAnotherServerIsRedirected) {
    use_destination_step();
    const std::string other = nginx().url(1, "/small.txt");
    std::string out = curl("-o /dev/null -w '%{http_code} %{redirect_url}\\n' " + nginx().url(0, "/small.txt") + " -o " +
                           "/dev/null " + other);
    EXPECT_EQ(out, "200 \n302 " + other + "\n");
    // Only the first request reached a server.
    EXPECT_EQ(new_log(1).size(), 1u);
    bool redirected = false;
    for (const LogRecord& r : records())
        for (const std::string& v : r.values) redirected |= v == "New request include different destination";
    EXPECT_TRUE(redirected);
}

TEST_F(Forwarding, RequestBodyEndsAtItsLength) {
    // The body is cut into many reads; the request after it on the same
    // connection must be read as a request of its own.
    const std::string body = noise(300000, 7);
    const std::string host = "127.0.0.2:" + std::to_string(nginx().servers[2].port);
    const std::string put = "PUT http://" + host + "/put/a.bin HTTP/1.1\r\nHost: " + host +
                            "\r\nProxy-Connection: Keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    const std::string get =
        "GET http://" + host + "/put/a.bin HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    std::vector<size_t> cuts;
    for (size_t c = 100; c < put.size(); c += 40000) cuts.push_back(c);
    std::string answer = converse(put + get, cuts);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 201 Created");
    size_t second = answer.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << answer.substr(0, 400);
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
    EXPECT_EQ(ahttpd_peer::slurp(nginx().www() + "/put/a.bin"), body);
    auto log = new_log(2);
    ASSERT_EQ(log.size(), 2u);
    // The request line goes out in origin form.
    EXPECT_EQ(field(log[0], 3), std::to_string(put.size() - ("http://" + host).size()));
}

TEST_F(Forwarding, ExpectContinueGetsTheInterimAnswer) {
    const std::string src = tmp_ + "/up.bin";
    write_file(src, noise(20000, 9));
    std::string out = curl("-o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -T " + src + " " +
                           nginx().url(2, "/put/up.bin"));
    EXPECT_EQ(out, "201");
    EXPECT_EQ(ahttpd_peer::slurp(nginx().www() + "/put/up.bin"), noise(20000, 9));
}

TEST_F(Forwarding, ConnectTunnelsToTheTlsServer) {
    const std::string u = "https://127.0.0.2:" + std::to_string(nginx().servers[3].port) + "/small.txt";
    int st = -1;
    std::string out = curl("-p --cacert " + ca().ca_cert + " " + u, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "hello through the proxy\n");
    // The answer comes before any byte of the server's.
    std::string raw;
    with_client([&] {
        int s = connect_client();
        send_all(s, "CONNECT 127.0.0.2:" + std::to_string(nginx().servers[3].port) + " HTTP/1.1\r\n\r\n");
        char buf[64];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) raw.assign(buf, static_cast<size_t>(n));
        close(s);
    });
    EXPECT_EQ(raw, "HTTP/1.0 200\r\n\r\n");
}

TEST_F(Forwarding, GzipChunkedReplyArrivesWhole) {
    const std::string u = nginx().url(0, "/text.txt");
    std::string head = curl("-s -D - -o /dev/null -H 'Accept-Encoding: gzip' " + u);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    const std::string out = tmp_ + "/text";
    // Twice on one connection: the chunked end is found, or the second
    // request would wait behind the first reply.
    std::string n = curl("--compressed -o " + out + " -o " + out + "2 -w '%{num_connects}' " + u + " " + u);
    EXPECT_EQ(n, "10");
    EXPECT_EQ(ahttpd_peer::run("cmp " + out + " " + nginx().www() + "/text.txt"), 0);
    EXPECT_EQ(ahttpd_peer::run("cmp " + out + "2 " + nginx().www() + "/text.txt"), 0);
}

TEST_F(Forwarding, NotModifiedLetsTheNextRequestGo) {
    const std::string u = nginx().url(1, "/k1.bin");
    std::string head = curl("-s -I " + u);
    size_t e = head.find("ETag: ");
    ASSERT_NE(e, std::string::npos) << head;
    std::string etag = head.substr(e + 6, head.find("\r", e) - e - 6);
    std::string out = curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\n' -H 'If-None-Match: " + etag +
                           "' " + u + " " + u);
    EXPECT_EQ(out, "304 1\n304 0\n");
}

TEST_F(Forwarding, NextProxyGetsRequestsAndTunnels) {
    if (!ahttpd_peer::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    ahttpd_peer::Tinyproxy tp;
    ASSERT_TRUE(tp.start(tmp_ + "/tinyproxy"));
    next_proxy_port_ = tp.port();
    const std::string u = nginx().url(1, "/small.txt");
    EXPECT_EQ(curl(u), "hello through the proxy\n");
    const std::string tls = "127.0.0.2:" + std::to_string(nginx().servers[3].port);
    int st = -1;
    EXPECT_EQ(curl("-p --cacert " + ca().ca_cert + " https://" + tls + "/small.txt", &st), "hello through the proxy\n");
    EXPECT_EQ(st, 0);
    std::string log = tp.log();
    EXPECT_NE(log.find("GET " + u), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT " + tls), std::string::npos) << log;
}

TEST_F(Forwarding, AccountingRecordCarriesTheSessionsAddresses) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    qx_account_set_port(ntohs(a.sin_port));
    track_ = "Account";
    EXPECT_EQ(curl(nginx().url(1, "/small.txt")), "hello through the proxy\n");
    qx_account_set_port(0);
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> r(4096);
    ssize_t n = recv(rx, r.data(), r.size(), 0);
    close(rx);
    ASSERT_GE(n, 56);
    auto word = [&](int i) {
        uint32_t w;
        memcpy(&w, r.data() + 4 * i, 4);
        return w;
    };
    // Words: kind, length, rule, local address and port, server address and
    // port, client address and port (host order).
    EXPECT_EQ(word(5), ntohl(inet_addr("127.0.0.3")));
    EXPECT_EQ(word(6), nginx().servers[1].port);
    EXPECT_EQ(word(7), 0x7f000001u);
    EXPECT_NE(word(8), 0u);
    EXPECT_EQ(word(3), 0x7f000001u);
}

TEST_F(Forwarding, RefusedConnectGivesTheFailedConnectPage) {
    const uint16_t closed = ahttpd_peer::free_port("127.0.0.3");
    std::string out = curl("-i http://127.0.0.3:" + std::to_string(closed) + "/x");
    EXPECT_EQ(status_line(out), "HTTP/1.0 502 Bad Gateway");
    EXPECT_NE(out.find("Failed to connect to the WWW server."), std::string::npos) << out;
    ASSERT_FALSE(records().empty());
    EXPECT_EQ(records().back().action, 1);
}

// TLS toward the servers (SSL-mode bit 1): the chain and the host name are
// checked against the configured CA, and the session is resumed on the
// server's next connection.
class ServerTls : public NginxSuite<struct ServerTlsTag> {
protected:
    static void SetUpTestSuite() {
        if (!Nginx::available()) return;
        dir() = ::testing::TempDir() + "tls_nginx_" + std::to_string(getpid());
        good().make(dir() + "/ca", "good", "IP:127.0.0.2");
        other().make(dir() + "/ca", "other", "IP:127.0.0.2");
        Nginx& n = nginx();
        n.servers.resize(3);
        n.servers[0] = {"127.0.0.2", "", good().cert, good().key};
        n.servers[1] = {"127.0.0.2", "", other().cert, other().key};
        // The certificate names 127.0.0.2 only.
        n.servers[2] = {"127.0.0.3", "", good().cert, good().key};
        started() = n.start(dir());
        write_file(n.www() + "/small.txt", "over tls\n");
    }
    void SetUp() override {
        NginxSuite::SetUp();
        http_conf.ssl_mode = 2;
        http_conf.server_ca = good().ca_cert;
    }
    static ahttpd_peer::TestCa& good() {
        static ahttpd_peer::TestCa c;
        return c;
    }
    static ahttpd_peer::TestCa& other() {
        static ahttpd_peer::TestCa c;
        return c;
    }
    std::string plain_url(size_t i) const {
        return "http://" + nginx().servers[i].addr + ":" + std::to_string(nginx().servers[i].port) + "/small.txt";
    }
};

TEST_F(ServerTls, OnlyVerifiedServersAreReached) {
    struct Case {
        const char* what;
        size_t server;
        int verify;
        bool reached;
    };
    const Case cases[] = {
        {"certificate of the configured CA", 0, 1, true},
        {"certificate of another CA", 1, 1, false},
        {"certificate for another host", 2, 1, false},
        {"another CA with verification off", 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ahttpd_free_server_ssl();
        http_conf.server_verify = c.verify;
        std::string out = curl("-i " + plain_url(c.server));
        if (c.reached) {
            EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK");
            EXPECT_NE(out.find("over tls"), std::string::npos);
        } else {
            EXPECT_EQ(status_line(out), "HTTP/1.0 502 Bad Gateway");
            EXPECT_NE(out.find("Failed to connect to the WWW server."), std::string::npos) << out;
        }
    }
}

TEST_F(ServerTls, TunnelCarriesTheClientsOwnTls) {
    int st = -1;
    std::string out = curl("-p --cacert " + good().ca_cert + " https://127.0.0.2:" +
                           std::to_string(nginx().servers[0].port) + "/small.txt", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "over tls\n");
}

TEST(ServerTlsSettings, VerificationIsOffOnlyWhenSaidSo) {
    struct Case {
        const char* text;
        int ok, verify;
    };
    for (const Case& c : {Case{"(ahttpd :server_ca (/etc/ca.pem))", 0, 1}, Case{"(ahttpd :auth-peer (no))", 0, 0},
                          Case{"(ahttpd :auth-peer (yes))", 0, 1}, Case{"(ahttpd :auth-peer (maybe))", -1, 1}}) {
        SCOPED_TRACE(c.text);
        http_conf = http_settings{};
        std::string error;
        EXPECT_EQ(ahttpd_read_settings(c.text, &error), c.ok) << error;
        EXPECT_EQ(http_conf.server_verify, c.verify);
    }
    http_conf = http_settings{};
}

TEST_F(ServerTls, SessionIsResumedOnTheNextConnection) {
    const size_t from = nginx().log().size();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(curl(plain_url(0)), "over tls\n");
    auto log = nginx().log_with(from + 2);
    ASSERT_EQ(log.size(), from + 2);
    std::istringstream a(log[from]), b(log[from + 1]);
    std::string f;
    a >> f >> f >> f;
    EXPECT_EQ(f, ".");
    b >> f >> f >> f;
    EXPECT_EQ(f, "r");
}

}  // namespace
