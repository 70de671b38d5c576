// The reply relay against a scripted server (damaged and unusual replies,
// pipelining, the content-security gates) and nginx (gzip, chunked, 304).
#include <arpa/inet.h>

#include <cctype>

#include "kelda/cvp.h"
#include "kelda/kelda.h"
#include "kelda/kelda_conf.h"
#include "qxauth/ahttpd/web_content.h"
#include "qxauth/ahttpd/web_cvp.h"
#include "qxauth/auto_sense_av_client.h"
#include "qxauth/kelda_auto_sense.h"
#include "tests/qxauth/ahttpd/forward_fixture.h"
#include "tests/qxauth/ahttpd/script_peer.h"

using namespace ahttpd_test;
using ahttpd_peer::ScriptServer;
using ahttpd_peer::Step;

namespace {

class Relay : public ForwardTest {
protected:
    std::string get(uint16_t port, const std::string& path = "/x", const std::string& extra = "") const {
        return "GET http://127.0.0.1:" + std::to_string(port) + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
               "\r\n";
    }
    // Requests to the logical server named (port 80) go to 127.0.0.1:port.
    void map_logical(const char* named, uint16_t port) {
        const uint32_t logical = ntohl(inet_addr(named));
        ASSERT_EQ(destination_->drv->table_put("logical_servers_list_table", {logical, 1}, {0}), 0);
        destination_->drv->set_logical_server(logical, 80, INADDR_LOOPBACK, port);
    }
    static std::string kept_get(const std::string& named, const char* path) {
        return "GET http://" + named + path + " HTTP/1.1\r\nHost: " + named +
               "\r\nProxy-Connection: Keep-alive\r\n\r\n";
    }
    std::string reject_reason() const {
        for (const LogRecord& r : records())
            if (r.action == 1) return r.get("reason");
        return "<no reject>";
    }
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";

// What the client sees of each damaged or unusual reply; the counters go
// back to 0 in every case (the fixture checks them).
TEST_F(Relay, DamagedRepliesEndCleanly) {
    const std::string long_head = [] {
        std::string h = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 100; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
        return h;
    }();
    struct Case {
        const char* what;
        std::string response;  // the resource's settings
        Step step;
        std::string want;      // the client's bytes; "PAGE" the invalid-response page
        const char* reason;    // a reject's reason, or null
    };
    const Case cases[] = {
        {"split at every byte", "", {kOk, {0}}, kOk, nullptr},
        {"no status line", "", {"just bytes\n", {}, true}, "just bytes\n", nullptr},
        {"no status line under strip_java", ":strip_java (true)", {"just bytes\n", {}, true}, "",
         "Web Content Security - suspicius content Java Applet code blocked."},
        {"a 100 then a short reply", "", {"HTTP/1.1 100 Continue\r\n\r\n" + kOk, {10, 30}}, kOk, nullptr},
        {"close mid-body", "", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", {}, true},
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", nullptr},
        {"close inside the header block", "", {"HTTP/1.1 200 OK\r\nContent-Le", {}, true}, "PAGE", "Malformed response"},
        {"nothing at all", "", {"", {}, true}, "", nullptr},
        {"control byte in a header", "", {"HTTP/1.1 200 OK\r\nX-A: a\001b\r\nContent-Length: 0\r\n\r\n", {}}, "PAGE",
         "Malformed response"},
        {"undecided header block", "", {long_head + "\r\nbody", {}, true}, long_head + "\r\nbody", nullptr},
        {"chunk size that does not parse", "",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {}},  // the size line follows below
         "", nullptr},
        {"no length: the body ends at the close", "", {"HTTP/1.1 200 OK\r\n\r\nall of it", {}, true},
         "HTTP/1.1 200 OK\r\n\r\nall of it", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        records().clear();
        response_ = c.response;
        Step step = c.step;
        const bool bad_chunk = std::string(c.what) == "chunk size that does not parse";
        if (bad_chunk) step.reply += "zz\r\nabc\r\n0\r\n\r\n";
        ScriptServer server({step});
        std::string answer = converse(get(server.port(), "/x", "Proxy-Connection: Keep-alive\r\n"));
        if (c.want == "PAGE") {
            EXPECT_EQ(status_line(answer), "HTTP/1.0 400 Bad Response");
            EXPECT_NE(answer.find("Invalid HTTP response."), std::string::npos) << answer;
        } else if (bad_chunk) {
            // The header block may have gone out; no chunk data follows it.
            EXPECT_EQ(answer.find("abc"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer, c.want);
        }
        if (c.reason) EXPECT_EQ(reject_reason(), c.reason);
        else EXPECT_EQ(reject_reason(), "<no reject>");
        run_until([] { return http_count.sessions_allocated == 0; }, 2000);
        EXPECT_EQ(http_count.sessions_allocated, 0);
        EXPECT_EQ(http_count.server_socks, 0);
        EXPECT_EQ(http_count.client_socks, 0);
    }
}

// A reply without length closes the client even though it asked for
// keep-alive; a reply without body by its status or method keeps it.
TEST_F(Relay, BodylessRepliesKeepTheConnection) {
    struct Case {
        const char* what;
        std::string method;
        std::string first;
    };
    const Case cases[] = {
        {"304 without length", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
        {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server({{c.first, {}}, {kOk, {}, true}});
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        std::string first = c.method + " http://" + host + "/a HTTP/1.1\r\nHost: " + host +
                            "\r\nProxy-Connection: Keep-alive\r\n\r\n";
        std::string answer = converse(first + get(server.port(), "/b", "Proxy-Connection: Keep-alive\r\n"));
        EXPECT_EQ(answer, c.first + kOk);
        EXPECT_EQ(server.connections(), 1);
        run_until([] { return http_count.sessions_allocated == 0; }, 2000);
    }
}

TEST_F(Relay, PipelinedRequestWaitsForTheFirstReply) {
    // The server holds its first reply back and notes whether the second
    // request came meanwhile.
    ScriptServer server({{kOk, {}, false, 300}, {kOk, {}, true}});
    const std::string ka = "Proxy-Connection: Keep-alive\r\n";
    std::string answer = converse(get(server.port(), "/one", ka) + get(server.port(), "/two", ka));
    EXPECT_EQ(answer, kOk + kOk);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(server.early_bytes());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].substr(0, 9), "GET /one ");
    EXPECT_EQ(reqs[1].substr(0, 9), "GET /two ");
}

// Through the next proxy or after a logical-server translation the
// session's entry holds another address than the request named: the next
// request to the same server still goes out on the kept-alive connection.
TEST_F(Relay, KeptAliveRequestsToATranslatedServerStayOnItsConnection) {
    enum Route { kNextProxy, kLogicalServer };
    const Route routes[] = {kNextProxy, kLogicalServer};
    for (Route route : routes) {
        SCOPED_TRACE(route == kNextProxy ? "next proxy" : "logical server");
        ScriptServer server({{kOk, {}}, {kOk, {}, true}});
        use_destination_step();
        http_conf.next_proxy.clear();
        const char* named = "10.0.0.5";
        if (route == kNextProxy) {
            http_conf.next_proxy = "127.0.0.1:" + std::to_string(server.port());
        } else {
            named = "10.7.0.1";
            map_logical(named, server.port());
        }
        http_dest_reset();
        // The second request goes out once the first reply is in: the
        // first session has then settled on its server.
        std::string answer;
        with_client([&] {
            int c = connect_client();
            if (c < 0) return;
            for (const char* path : {"/one", "/two"}) {
                if (!send_all(c, kept_get(named, path))) break;
                size_t want = answer.size() + kOk.size();
                char buf[4096];
                while (answer.size() < want) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    answer.append(buf, static_cast<size_t>(n));
                }
            }
            close(c);
        });
        EXPECT_EQ(answer.substr(0, 2 * kOk.size()), kOk + kOk);
        EXPECT_EQ(server.connections(), 1);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_NE(reqs[1].find("/two HTTP/1.1"), std::string::npos) << reqs[1];
        run_until([] { return http_count.sessions_allocated == 0; }, 2000);
    }
}

// A logical server moved to another real server while a client keeps its
// connection: the requests after the move are not sent down the connection
// to the old one, however many went that way before.
TEST_F(Relay, AKeptConnectionToAMovedLogicalServerGoesNoFurther) {
    // A step more than it should take, so that it keeps the connection open.
    ScriptServer before({{kOk, {}}, {kOk, {}}, {kOk, {}}, {kOk, {}}});
    ScriptServer after({{kOk, {}, true}});
    use_destination_step();
    http_conf.next_proxy.clear();
    const char* named = "10.7.0.2";
    map_logical(named, before.port());
    http_dest_reset();
    // Each request goes once the answer before it is in; the last answer
    // is read to the end of its header block.
    std::vector<std::string> answers;
    with_client([&] {
        int c = connect_client();
        if (c < 0) return;
        timeval limit{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (const char* path : {"/one", "/two", "/three", "/moved"}) {
            if (std::string(path) == "/moved")
                destination_->drv->set_logical_server(ntohl(inet_addr(named)), 80, INADDR_LOOPBACK, after.port());
            if (!send_all(c, kept_get(named, path))) break;
            std::string a;
            char buf[4096];
            const bool moved = std::string(path) == "/moved";
            while (moved ? a.find("\r\n\r\n") == std::string::npos : a.size() < kOk.size()) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                a.append(buf, static_cast<size_t>(n));
            }
            answers.push_back(a);
        }
        close(c);
    });
    ASSERT_EQ(answers.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], kOk) << i;
    EXPECT_EQ(answers[3].substr(0, 12), "HTTP/1.0 302") << answers[3];
    EXPECT_EQ(before.requests().size(), 3u);
    EXPECT_EQ(before.connections(), 1);
    EXPECT_TRUE(after.requests().empty());
    run_until([] { return http_count.sessions_allocated == 0; }, 2000);
}

// The gates under content security: each refusal is a logged reject with
// its reason, and the client sees only the close.
TEST_F(Relay, GatesRefuseWithTheirReasons) {
    const std::string chunked_hello = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        std::string response;
        int allow_proxied, allow_chunked;
        std::string reply;
        const char* reason;  // null: relayed as it is
    };
    const Case cases[] = {
        {"encoding", ":strip_java (true)", 1, 0,
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
         "Content-Encoding type not allowed."},
        {"gzip type", ":strip_java (true)", 1, 0,
         "HTTP/1.1 200 OK\r\nContent-Type: application/x-gzip\r\nContent-Length: 5\r\n\r\nhello",
         "Content-Type not allowed."},
        {"chunked not allowed", ":strip_java (true)", 1, 0, chunked_hello, "Chunked Transfer-Encoding is not allowed."},
        {"chunked allowed for the kind", ":strip_java (true)", 1, 4, chunked_hello, nullptr},
        {"chunked without content security", "", 1, 0, chunked_hello, nullptr},
        {"via", "", 0, 0, "HTTP/1.1 200 OK\r\nVia: 1.1 other\r\nContent-Length: 5\r\n\r\nhello",
         "Proxied connections are not allowed."},
        {"via allowed", "", 1, 0, "HTTP/1.1 200 OK\r\nVia: 1.1 other\r\nContent-Length: 5\r\n\r\nhello", nullptr},
        {"magic", ":strip_java (true)", 1, 0,
         std::string("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n\xca\xfe\xba\xbe\0\0\0\x34", 46),
         "Web Content Security - Java Applet code blocked."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        records().clear();
        response_ = c.response;
        http_conf.allow_proxied = c.allow_proxied;
        http_conf.allow_chunked = c.allow_chunked;
        ScriptServer server({{c.reply, {}, true}});
        std::string answer = converse(get(server.port()));
        if (c.reason) {
            EXPECT_EQ(answer, "");
            EXPECT_EQ(reject_reason(), c.reason);
        } else {
            EXPECT_EQ(answer, c.reply);
            EXPECT_EQ(reject_reason(), "<no reject>");
        }
        run_until([] { return http_count.sessions_allocated == 0; }, 2000);
    }
}

// A resource whose replies go to the anti-virus server is never relayed
// unchecked when no channel to that server opens.
TEST_F(Relay, AntiVirusResourceIsNotRelayedUnchecked) {
    response_ = ":av_setting (check)";
    ScriptServer server({{kOk, {}, true}});
    std::string answer = converse(get(server.port()));
    EXPECT_EQ(status_line(answer), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_EQ(answer.find("hello"), std::string::npos);
    EXPECT_NE(answer.find("Unable to connect to Content Security Server"), std::string::npos) << answer;
}

// A stand-in anti-virus back end behind the channel: answers on the loop,
// as a real one does. It hands back the resource with its body in capitals
// in three pieces, or refuses it.
struct FakeAv {
    http_sn* sn = nullptr;
    bool open = false, ended = false;
    uint32_t verdict = CVP_PASSED | 4;
    std::string got;
    int accepts = 0;
    int sends = 0;

    static FakeAv*& self() {
        static FakeAv* f = nullptr;
        return f;
    }
    static int init(http_sn* sn, const web_av_request&, void** id) {
        FakeAv* f = self();
        f->sn = sn;
        f->open = true;
        *id = f;
        T_event_do_timeout(ahttpd_env(), 0, ready, f);
        return 0;
    }
    static void ready(void* p) {
        auto* f = static_cast<FakeAv*>(p);
        if (f->open) web_av_avail_cb(f->sn, f, 0);
    }
    static int send(void* id, const char* bytes, int len) {
        auto* f = static_cast<FakeAv*>(id);
        ++f->sends;
        if (!bytes) {
            f->ended = true;
            T_event_do_timeout(ahttpd_env(), 0, answer, f);
        } else {
            f->got.append(bytes, static_cast<size_t>(len));
        }
        return 0;
    }
    static void answer(void* p) {
        auto* f = static_cast<FakeAv*>(p);
        if (!f->open) return;
        web_av_status_cb(f->sn, f, f->verdict, 5, "check");
        if (!f->open) return;  // refused: the channel is closed
        std::string out = f->got;
        size_t body = out.find("\r\n\r\n");
        for (size_t i = body == std::string::npos ? 0 : body; i < out.size(); ++i)
            out[i] = static_cast<char>(toupper(static_cast<unsigned char>(out[i])));
        size_t third = out.size() / 3;
        web_av_output_cb(f->sn, out.data(), static_cast<int>(third));
        web_av_output_cb(f->sn, out.data() + third, static_cast<int>(third));
        web_av_output_cb(f->sn, out.data() + 2 * third, static_cast<int>(out.size() - 2 * third));
        web_av_output_cb(f->sn, nullptr, 0);
    }
    static int accept(void* id) {
        ++static_cast<FakeAv*>(id)->accepts;
        return 0;
    }
    static void close(void* id) { static_cast<FakeAv*>(id)->open = false; }
};

class AntiVirus : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        FakeAv::self() = &av_;
        web_av_channel() = web_av_ops{FakeAv::init, FakeAv::close, FakeAv::send, FakeAv::accept};
        response_ = ":av_setting (check)";
    }
    void TearDown() override {
        Relay::TearDown();
        web_av_channel() = web_av_ops{};
        FakeAv::self() = nullptr;
        http_conf.av_handover_mode = 0;
    }
    FakeAv av_;
};

// A length-framed reply whose body of the given size runs through the
// alphabet.
std::string lettered_reply(size_t size) {
    std::string body(size, 0);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
}

std::string upper_body(const std::string& reply) {
    std::string out = reply;
    for (size_t i = out.find("\r\n\r\n"); i < out.size(); ++i)
        out[i] = static_cast<char>(toupper(static_cast<unsigned char>(out[i])));
    return out;
}

// In each hand-over mode the whole reply reaches the anti-virus server as
// the server sent it, and the client gets exactly the checked bytes back,
// never the server's own: a length-framed reply, one that ends at the
// close, and one larger than the relay buffer many times over.
TEST_F(AntiVirus, CheckedBytesReachTheClient) {
    const std::string big = lettered_reply(200000);
    struct Reply {
        const char* what;
        Step step;
    } replies[] = {
        {"length-framed", {kOk, {20, 60}}},
        {"ends at the close", {"HTTP/1.1 200 OK\r\n\r\nall of it", {}, true}},
        {"larger than the buffer", {big, {}}},
    };
    for (int mode = 0; mode <= 2; ++mode) {
        for (const Reply& r : replies) {
            SCOPED_TRACE(std::string(r.what) + ", mode " + std::to_string(mode));
            http_conf.av_handover_mode = mode;
            av_ = FakeAv{};
            ScriptServer server({r.step});
            std::string answer = converse(get(server.port()));
            EXPECT_TRUE(av_.got == r.step.reply) << av_.got.size() << " of " << r.step.reply.size();
            EXPECT_EQ(answer.size(), r.step.reply.size());
            EXPECT_TRUE(answer == upper_body(r.step.reply)) << answer.substr(0, 200);
            EXPECT_TRUE(av_.ended);
            run_until([] { return http_count.sessions_allocated == 0; }, 2000);
        }
    }
}

// A resource the anti-virus server refuses gets the refusal page, and the
// log says why.
TEST_F(AntiVirus, ARefusalGivesTheForbiddenPage) {
    av_.verdict = 0;
    ScriptServer server({{kOk, {}, true}});
    std::string answer = converse(get(server.port()));
    EXPECT_EQ(status_line(answer), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(answer.find("hello"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content Security Server has rejected the requested resource"), std::string::npos)
        << answer;
    EXPECT_EQ(av_.got, kOk);
    EXPECT_FALSE(av_.open);
}

// The Java check reads the body's data, never the chunk framing: a JAR
// cut into three-byte chunks is caught as the plain one is.
TEST_F(Relay, ChunkedJarIsCaughtAsAPlainOne) {
    const std::string dir = tmp_ + "/jar";
    std::filesystem::create_directories(dir);
    write_file(dir + "/A.class", noise(200, 3));
    ASSERT_EQ(ahttpd_peer::run("cd " + dir + " && zip -q a.jar A.class"), 0);
    const std::string jar = ahttpd_peer::slurp(dir + "/a.jar");
    ASSERT_FALSE(jar.empty());
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < jar.size(); i += 3) {
        std::string part = jar.substr(i, 3);
        char size[8];
        snprintf(size, sizeof size, "%zx", part.size());
        chunked += std::string(size) + "\r\n" + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(jar.size()) + "\r\n\r\n" + jar;
    response_ = ":strip_java (true)";
    http_conf.allow_chunked = 4;
    for (const std::string& reply : {plain, chunked}) {
        records().clear();
        ScriptServer server({{reply, {}, true}});
        std::string answer = converse(get(server.port()));
        EXPECT_EQ(answer.find("A.class"), std::string::npos);
        EXPECT_EQ(reject_reason(), "Web Content Security - Java Applet in zip file blocked.");
        run_until([] { return http_count.sessions_allocated == 0; }, 2000);
    }
}

// A KELDA CVP server on 127.0.0.1 behind the CVP front end: it takes the
// whole resource, answers with its verdict, then (unless it refused) hands
// the resource back with the body in capitals.
struct CvpPeer {
    int32_t verdict = CVP_PASSED | 4;
    std::string got;
    bool ended = false;
    static CvpPeer*& self() {
        static CvpPeer* p = nullptr;
        return p;
    }
    static int request(kelda_session* s, kelda_info*) {
        // All of the resource comes here; none of it goes on as it was.
        cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW, CVP_OPEN_ENDED);
        cvp_server_send_interval(s, CVP_FLAG_SKIP, CVP_OPEN_ENDED);
        return 0;
    }
    static void data(kelda_session* s, const char* bytes, int len) {
        CvpPeer* p = self();
        if (bytes) {
            p->got.append(bytes, static_cast<size_t>(len));
            return;
        }
        p->ended = true;
        cvp_server_send_reply(s, p->verdict, "checked", nullptr);
        if ((p->verdict & 3) == static_cast<int32_t>(CVP_PASSED)) {
            std::string out = upper_body(p->got);
            for (size_t at = 0; at < out.size(); at += 30000)
                cvp_server_send_data(s, out.data() + at, static_cast<int>(std::min<size_t>(30000, out.size() - at)));
        }
        cvp_server_send_eof(s);
    }
};

class CvpServer : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        web_cvp_register();
        CvpPeer::self() = &peer_;
        server_env_ = kelda_init(0);
        kelda_env_set_loop(server_env_, ahttpd_env());
        server_ = kelda_init_entity(server_env_, &cvp_server_type, CVP_ATTR_REQUEST_HANDLER, CvpPeer::request,
                                    CVP_ATTR_SRV_DATA_HANDLER, CvpPeer::data, KELDA_ATTR_ADDRESS,
                                    htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT, 0, 0);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(kelda_server_start(server_, true), 0);
        response_ = ":av_setting (check) :cvp_server (127.0.0.1) :cvp_port (" +
                    std::to_string(kelda_entity_port(server_)) + ")";
    }
    void TearDown() override {
        EXPECT_EQ(web_cvp_open_channels(), 0);
        EXPECT_EQ(qxav_live(), 0);
        // The KELDA sides go first: their sockets are watched on the
        // server's loop, which the fixture ends.
        qxav_reset();
        kelda_env_destroy(server_env_);
        // A connection still open on the CVP server's side (its peer's end
        // not read yet, as under load) is ended by a timer of the loop: let
        // it run before the fixture destroys the loop.
        run_for(20);
        kelda_info_clear(kelda_env_info(auto_sense_env()));
        Relay::TearDown();
        web_av_channel() = web_av_ops{};
        CvpPeer::self() = nullptr;
        http_conf.av_handover_mode = 0;
    }
    bool logged(const std::string& text) const {
        for (const LogRecord& r : records())
            if (r.get("reason").find(text) != std::string::npos) return true;
        return false;
    }
    CvpPeer peer_;
    kelda_env* server_env_ = nullptr;
    kelda_entity* server_ = nullptr;
};

// The server's verdict decides: approved and cured resources reach the
// client as the CVP server handed them back, in every hand-over mode; a
// refusal, and a verdict that has no meaning, give the refusal page and
// none of the resource.
TEST_F(CvpServer, TheVerdictDecidesWhatTheClientGets) {
    const std::string big = lettered_reply(150000);
    struct Case {
        const char* what;
        int mode;
        int32_t verdict;
        std::string reply;
        bool relayed;
        const char* reason;
    };
    const Case cases[] = {
        {"approved", 0, CVP_PASSED | 4, kOk, true, "Content Security Server has approved the requested resource"},
        {"approved, mode 1", 1, CVP_PASSED | 4, kOk, true, "has approved"},
        {"approved, mode 2, larger than the buffer", 2, CVP_PASSED | 4, big, true, "has approved"},
        {"cured", 0, CVP_PASSED | 12 | CVP_UNSAFE, kOk, true,
         "Original resource was unsafe. Content Security Server has modified and cured the requested resource"},
        {"rejected", 0, 0, kOk, false, "Content Security Server has rejected the requested resource"},
        {"unsafe yet unmodified", 0, CVP_PASSED | 4 | CVP_UNSAFE, kOk, false, "Invalid CVP response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        records().clear();
        peer_ = CvpPeer{};
        peer_.verdict = c.verdict;
        http_conf.av_handover_mode = c.mode;
        ScriptServer server({{c.reply, {}}});
        std::string answer = converse(get(server.port()));
        EXPECT_TRUE(peer_.got == c.reply) << peer_.got.size() << " of " << c.reply.size();
        EXPECT_TRUE(peer_.ended);
        if (c.relayed) {
            EXPECT_TRUE(answer == upper_body(c.reply)) << answer.substr(0, 200);
        } else {
            EXPECT_EQ(status_line(answer), "HTTP/1.0 403 Forbidden");
            EXPECT_EQ(answer.find("hello"), std::string::npos) << answer;
        }
        EXPECT_TRUE(logged(c.reason)) << c.reason;
        run_until([] { return http_count.sessions_allocated == 0 && qxav_live() == 0; }, 2000);
        EXPECT_EQ(web_cvp_open_channels(), 0);
    }
}

// No CVP server to reach: the resource is not relayed unchecked, and the
// client learns that the content-security server could not be reached.
TEST_F(CvpServer, AnUnreachableServerGivesTheFailurePage) {
    struct Case {
        const char* what;
        std::string settings;
    };
    const uint16_t closed = ahttpd_peer::free_port("127.0.0.1");
    const Case cases[] = {
        {"nobody listens", ":av_setting (check) :cvp_server (127.0.0.1) :cvp_port (" + std::to_string(closed) + ")"},
        {"no address", ":av_setting (check) :cvp_port (" + std::to_string(closed) + ")"},
        {"no port", ":av_setting (check) :cvp_server (127.0.0.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        response_ = c.settings;
        ScriptServer server({{kOk, {}}});
        std::string answer = converse(get(server.port()));
        EXPECT_EQ(status_line(answer), "HTTP/1.0 504 Gateway Timeout");
        EXPECT_EQ(answer.find("hello"), std::string::npos) << answer;
        run_until([] { return http_count.sessions_allocated == 0 && qxav_live() == 0; }, 2000);
        EXPECT_EQ(web_cvp_open_channels(), 0);
    }
}

}  // namespace
