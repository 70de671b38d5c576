// curl and socat against the server: status line, page and log record of
// each kind of request the server answers itself.
#include <signal.h>

#include <fstream>
#include <iterator>

#include "tests/qxauth/ahttpd/ahttpd_fixture.h"

using namespace ahttpd_test;

namespace {

std::string headers_of(int n, size_t value_len = 1) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(value_len, 'v') + "\r\n";
    return h;
}

struct Case {
    const char* name;
    // A curl command line after "curl -sS -i -x PROXY" (curl), or raw bytes
    // sent with socat (raw set).
    std::string args;
    bool raw;
    const char* status;     // status line; "" none (the page alone); "-" nothing at all
    const char* page;       // text the reply holds
    const char* log_reason;  // null: no record
    const char* resource;   // the record's resource, when given
};

class Requests : public ServerTest {};

TEST_F(Requests, EachRefusalHasItsStatusPageAndRecord) {
    const std::string at_num = headers_of(499);
    const std::string past_num = headers_of(500);
    // "X-Long: " is 8 bytes.
    const std::string at_len = "X-Long: " + std::string(2100 - 8, 'a') + "\r\n";
    const std::string past_len = "X-Long: " + std::string(2101 - 8, 'a') + "\r\n";
    // 498 headers and one continued over three lines: 502 physical lines,
    // 500 counted.
    const std::string folded_num = headers_of(498) + "X-Fold: a\r\n b\r\n\tc\r\n";
    // Three physical lines each short, together past the length limit.
    const std::string folded_len =
        "X-Fold: " + std::string(700, 'a') + "\r\n " + std::string(700, 'b') + "\r\n " + std::string(700, 'c') + "\r\n";
    const std::string req = "GET http://example.test/ HTTP/1.0\r\n";
    const Case cases[] = {
        {"simple request", "GET /\r\n", true, "", "Sorry, simple requests (HTTP/0.9) are not supported.", nullptr, nullptr},
        {"unknown method", "-X BREW http://example.test/", false, "HTTP/1.0 400 Bad Request",
         "Sorry, the method you tried to use is not allowed.", "Malformed request", nullptr},
        {"control character", req + "X-A: a\001b\r\n\r\n", true, "HTTP/1.0 400 Bad Request", "Invalid HTTP request.",
         "Malformed request", nullptr},
        {"TAB in a value", "-H 'X-A: a\tb' http://example.test/", false, "HTTP/1.0 502 Bad Gateway",
         "Unknown WWW server.", "Unknown WWW server", "http://example.test/"},
        {"TAB in a folded line", req + "X-A: a\r\n\tb\r\n\r\n", true, "HTTP/1.0 502 Bad Gateway", "Unknown WWW server.",
         "Unknown WWW server", nullptr},
        {"500 lines", req + at_num + "\r\n", true, "HTTP/1.0 502 Bad Gateway", "Unknown WWW server.", "Unknown WWW server",
         nullptr},
        {"501 lines", req + past_num + "\r\n", true, "-", "", nullptr, nullptr},
        {"2100 bytes", req + at_len + "\r\n", true, "HTTP/1.0 502 Bad Gateway", "", "Unknown WWW server", nullptr},
        {"2101 bytes", req + past_len + "\r\n", true, "-", "", nullptr, nullptr},
        {"continued line counted once", req + folded_num + "\r\n", true, "HTTP/1.0 502 Bad Gateway", "",
         "Unknown WWW server", nullptr},
        {"continued line counted wholly", req + folded_len + "\r\n", true, "-", "", nullptr, nullptr},
        {"dot segments", "--path-as-is http://example.test/a/./b/../../c/../d", false, "HTTP/1.0 502 Bad Gateway", "",
         "Unknown WWW server", "http://example.test/d"},
        {"dot segments cannot climb over the host", "GET http://example.test/../other.test/x HTTP/1.0\r\n\r\n", true, "-",
         "", nullptr, nullptr},
        {"password kept out of the log", "GET http://user:secret@example.test/p HTTP/1.0\r\n\r\n", true,
         "HTTP/1.0 502 Bad Gateway", "", "Unknown WWW server", "http://user@example.test/p"},
        {"chunked request", req + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, "HTTP/1.0 400 Bad Request",
         "Invalid HTTP request.", "Malformed request", nullptr},
        {"two lengths", req + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, "HTTP/1.0 400 Bad Request",
         "Invalid HTTP request.", "Malformed request", nullptr},
        {"length repeated alike", req + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", true,
         "HTTP/1.0 502 Bad Gateway", "", "Unknown WWW server", nullptr},
        {"negative length", req + "Content-Length: -1\r\n\r\n", true, "HTTP/1.0 400 Bad Request", "", "Malformed request",
         nullptr},
        {"length not decimal", req + "Content-Length: 0x10\r\n\r\n", true, "HTTP/1.0 400 Bad Request", "",
         "Malformed request", nullptr},
        {"port out of range", "GET http://example.test:70000/ HTTP/1.0\r\n\r\n", true, "HTTP/1.0 400 Bad Request",
         "Invalid HTTP request.", "Malformed request", nullptr},
        {"escaped NUL in the path", "GET http://example.test/a%00b HTTP/1.0\r\n\r\n", true, "HTTP/1.0 400 Bad Request",
         "", "Malformed request", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records().clear();
        std::string reply;
        if (c.raw) {
            std::ofstream(tmp_ + "/req.bin", std::ios::binary) << c.args;
            reply = sh("socat -t 5 - TCP:127.0.0.1:" + std::to_string(port_) + " < " + tmp_ + "/req.bin");
        } else {
            reply = sh("curl -sS -i -x " + proxy() + " " + c.args + " 2>&1");
        }
        if (std::string(c.status) == "-") {
            EXPECT_EQ(reply, "");
        } else if (*c.status == 0) {
            EXPECT_EQ(reply.rfind("<TITLE>Error</TITLE>", 0), 0u) << reply;
        } else {
            EXPECT_EQ(status_line(reply), c.status) << reply;
        }
        EXPECT_NE(reply.find(c.page), std::string::npos) << reply;
        if (!c.log_reason) {
            EXPECT_TRUE(records().empty());
            continue;
        }
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0].get("reason"), c.log_reason);
        EXPECT_EQ(records()[0].get("src"), std::to_string(htonl(INADDR_LOOPBACK)));
        if (c.resource) {
            EXPECT_EQ(records()[0].get("resource"), c.resource);
        }
    }
}

TEST_F(Requests, ClientKindsFromTheUserAgent) {
    struct Kind {
        const char* agent;  // null: no User-Agent header
        uint32_t word;
    };
    const uint32_t ch = HTTP_CLIENT_PROXY_CHALLENGE, nl = HTTP_CLIENT_NO_CONTENT_LENGTH;
    const Kind kinds[] = {
        {"Mozilla/4.0 (compatible; MSIE 2.0)", 3},
        {"Mozilla/4.0 (compatible; MSIE 6.0)", 4 | ch},
        {"Mozilla/2.02 (X11)", 1 | ch | nl},
        {"Mozilla/5.0", 1 | ch},
        {"Java/1.8.0", 4 | ch},
        {"NCSA Mosaic/2.0", 2},
        {"Microsoft Internet Explorer/4.40", 3},
        {"NetManage Chameleon WebSurfer/armadillo", 5},
        {"curl/7.88", 6},
        {nullptr, 0},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.agent ? k.agent : "(none)");
        seen().clear();
        std::string agent = k.agent ? std::string("-A '") + k.agent + "'" : "-A ''";
        std::string reply = sh("curl -sS -i -x " + proxy() + " " + agent + " http://example.test/");
        ASSERT_EQ(seen().size(), 1u);
        EXPECT_EQ(seen()[0].client_word, k.word);
        EXPECT_EQ(reply.find("Content-Length:") == std::string::npos, (k.word & nl) != 0) << reply;
    }
    // A configured pattern drops the length as well; unknown clients may be
    // allowed challenges.
    http_conf.no_content_length_agent = "sneaky";
    http_conf.unknown_clients_407 = 1;
    seen().clear();
    std::string reply = sh("curl -sS -i -x " + proxy() + " -A 'A Sneaky Agent' http://example.test/");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].client_word, 6 | ch | nl);
    EXPECT_EQ(reply.find("Content-Length:"), std::string::npos);
    EXPECT_NE(reply.find("Unknown WWW server."), std::string::npos);
}

TEST_F(Requests, ErrorPagesCarryAnErrorStatus) {
    struct Err {
        int code;
        const char* status;
        const char* page;
        const char* reason;
    };
    const Err errs[] = {
        {1, "502 Bad Gateway", "Unknown WWW server.", "Unknown WWW server"},
        {2, "501 Not Implemented", "Scheme <STRONG>http</STRONG> not supported.",
         "Scheme http not supported by http daemon"},
        {3, "403 Forbidden", "Access denied.", "Request to proxy other than next proxy"},
        {4, "403 Forbidden", "Access denied.", "Web Content Security - access denied to resource."},
        {7, "500 Internal Server Error", "IM9 internal error (error 7)", "internal error (check $QXDIR/log/ahttpd.log)"},
        {8, "400 Bad Request", "Illegal IM9 form name.", "Illegal IM9 form name"},
        {42, "500 Internal Server Error", "IM9 internal error (error 42)", "Unknown error (error code = 42)"},
    };
    int code = 0;
    continue_action() = [&](http_sn* sn) {
        http_handle_error(sn, code);
        sn->log_kind = 3;
        http_send_page(sn);
        return 1;
    };
    for (const Err& e : errs) {
        SCOPED_TRACE(e.code);
        code = e.code;
        records().clear();
        int status = 0;
        sh("curl -sS -f -o /dev/null -x " + proxy() + " http://example.test/ 2>/dev/null", &status);
        EXPECT_EQ(status, 22) << "curl -f takes the page for a failure";
        records().clear();
        std::string reply = sh("curl -sS -i -x " + proxy() + " http://example.test/");
        EXPECT_EQ(status_line(reply), std::string("HTTP/1.0 ") + e.status);
        EXPECT_NE(reply.find(e.page), std::string::npos) << reply;
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0].get("reason"), e.reason);
    }
    // Busy: one connection held open beyond a limit of one session.
    http_conf.max_sessions = 1;
    int held = -1;
    with_client([&] { held = connect_client(); });
    ASSERT_TRUE(run_until([] { return http_count.sessions_allocated == 1; }));
    std::string busy = sh("curl -sS -i -x " + proxy() + " http://example.test/");
    EXPECT_EQ(status_line(busy), "HTTP/1.0 503 Service Unavailable");
    EXPECT_NE(busy.find("IM9 is currently busy. Try again later."), std::string::npos);
    // The old form, by the setting.
    http_conf.error_pages_status_200 = 1;
    busy = sh("curl -sS -i -x " + proxy() + " http://example.test/");
    EXPECT_EQ(status_line(busy), "HTTP/1.0 200");
    code = 1;
    http_conf.max_sessions = 0;
    std::string old = sh("curl -sS -i -x " + proxy() + " http://example.test/");
    EXPECT_EQ(status_line(old), "HTTP/1.0 200");
    close(held);
}

TEST_F(Requests, RedirectsAreAbsoluteEscapedAndOneLine) {
    struct Redirect {
        const char* to;
        int relative;
        const char* location;
    };
    const Redirect redirects[] = {
        {"/x.test/p", 0, "http://x.test/p"},
        {"//x.test/p", 0, "http://x.test/p"},
        {"://x.test/p", 0, "http://x.test/p"},
        {"https://x.test/p", 0, "https://x.test/p"},
        {"x.test/p", 0, "http://x.test/p"},
        {"/p", 1, "/p"},
        {"/x.test/a\r\nSet-Cookie: s=1", 0, "http://x.test/a%0D%0ASet-Cookie:%20s=1"},
        {"x.test/\"><script>alert(1)</script>", 0, "http://x.test/\"><script>alert(1)</script>"},
    };
    const Redirect* cur = nullptr;
    continue_action() = [&](http_sn* sn) {
        sn->redirect_to = cur->to;
        sn->redirect_relative = cur->relative;
        http_send_page(sn);
        return 1;
    };
    for (const Redirect& r : redirects) {
        SCOPED_TRACE(r.to);
        cur = &r;
        std::string reply = exchange("GET http://example.test/ HTTP/1.0\r\n\r\n");
        EXPECT_EQ(status_line(reply), "HTTP/1.0 302 Not Allowed");
        size_t l = reply.find("\r\nLocation: ");
        ASSERT_NE(l, std::string::npos);
        size_t e = reply.find("\r\n", l + 2);
        EXPECT_EQ(reply.substr(l + 12, e - l - 12), r.location);
        EXPECT_EQ(reply.find("\r\nSet-Cookie"), std::string::npos);
        EXPECT_EQ(reply.find("<script>", reply.find("\r\n\r\n")), std::string::npos) << reply;
        EXPECT_NE(reply.find("Your request is being redirected to :<a href=\""), std::string::npos);
    }
    // Longer than the limit: no reply, the session ends.
    std::string long_to(2049, 'a');
    Redirect too_long{long_to.c_str(), 0, ""};
    cur = &too_long;
    EXPECT_EQ(exchange("GET http://example.test/ HTTP/1.0\r\n\r\n"), "");
}

TEST_F(Requests, ContentSecurityAndAuxiliaryServerReplies) {
    struct Aux {
        int kind;  // 0: the content-security refusal
        const char* server;
        const char* status;
        const char* body;
    };
    const std::string long_name(45, 'n');
    const Aux auxes[] = {
        {0, nullptr, "HTTP/1.0 403 Forbidden", "Content Security Server has rejected the requested resource"},
        {1, "Content Security Server", "HTTP/1.0 504 Gateway Timeout", "Unable to connect to Content Security Server"},
        {2, "ufp", "HTTP/1.0 504 Gateway Timeout", "Initialization failure on ufp"},
        {3, "ufp", "HTTP/1.0 504 Gateway Timeout", "Request could not be handled on ufp"},
        {4, "ufp", "HTTP/1.0 504 Gateway Timeout", "Disconnected unexpectedly from ufp"},
        {5, "ufp", "HTTP/1.0 504 Gateway Timeout", "Data connections failed on ufp"},
        {9, long_name.c_str(), "HTTP/1.0 504 Gateway Timeout",
         "Unknown error while trying to connect to nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn..."},
    };
    const Aux* cur = nullptr;
    continue_action() = [&](http_sn* sn) {
        if (cur->kind == 0) build_and_send_av_inf_http_msg(sn, nullptr);
        else build_and_send_aux_srvr_http_msg(sn, cur->server, cur->kind);
        return 1;
    };
    for (const Aux& a : auxes) {
        SCOPED_TRACE(a.body);
        cur = &a;
        records().clear();
        std::string reply = exchange("GET http://example.test/ HTTP/1.0\r\n\r\n");
        EXPECT_EQ(status_line(reply), a.status);
        EXPECT_NE(reply.find(std::string("\r\n\r\n") + a.body + "\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Pragma: no-cache"), std::string::npos);
        if (a.kind == 0) {
            EXPECT_TRUE(records().empty());
        } else {
            ASSERT_EQ(records().size(), 1u);
            EXPECT_EQ(records()[0].get("reason"), a.body);
        }
    }
}

TEST_F(Requests, TransparentRequestsAreNamedByTheirDestination) {
    struct Named {
        const char* request;
        bool intercepted;
        const char* compare_uri;
        const char* host_form;
        const char* full;
    };
    const Named named[] = {
        {"GET /x?q HTTP/1.0\r\nHost: www.Example.test\r\n\r\n", true, "/10.1.2.3:8081/x?q",
         "/www.Example.test:8081/x?q", "http://www.Example.test:8081/x?q"},
        {"GET /x HTTP/1.0\r\nHost: www.example.test:81\r\n\r\n", true, "/10.1.2.3:8081/x", "/www.example.test:81/x",
         "http://www.example.test:81/x"},
        {"GET /x HTTP/1.0\r\n\r\n", true, "/10.1.2.3:8081/x", "", "http://10.1.2.3:8081/x"},
        // Not intercepted: no destination, so no compare URI.
        {"GET /x HTTP/1.0\r\n\r\n", false, "", "", ""},
    };
    std::string compare, host_form, full;
    int made = 0;
    continue_action() = [&](http_sn* sn) {
        made = make_compare_uri(sn);
        compare = sn->compare_uri;
        host_form = sn->compare_uri_host;
        full = make_full_uri(sn, 1);
        return http_no_destination(sn);
    };
    for (const Named& n : named) {
        SCOPED_TRACE(n.request);
        records().clear();
        std::string reply;
        // The client's address is known, and entered, before it connects.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof me;
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
        getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
        if (n.intercepted) transp_auth_add(me.sin_addr.s_addr, me.sin_port, inet_addr("10.1.2.3"), htons(8081));
        with_client([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
            send_all(s, n.request);
            reply = read_all(s);
            close(s);
        });
        EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway");
        EXPECT_EQ(made, n.intercepted ? 0 : -1);
        EXPECT_EQ(compare, n.compare_uri);
        EXPECT_EQ(host_form, n.host_form);
        EXPECT_EQ(full, n.full);
        ASSERT_EQ(records().size(), 1u);
        if (n.intercepted) {
            EXPECT_EQ(records()[0].get("dst"), std::to_string(inet_addr("10.1.2.3")));
            EXPECT_EQ(records()[0].get("resource"), std::string("http:/") + n.compare_uri);
        }
        transp_auth_clear();
    }
}

TEST_F(Requests, GeneratedRepliesCloseAndWaitForTheBody) {
    // Two URLs in one curl run: each on its own connection.
    std::string out = sh("curl -s -o /dev/null -o /dev/null -w '%{num_connects} ' -x " + proxy() +
                         " http://example.test/a http://example.test/b");
    EXPECT_EQ(out, "1 1 ");
    // A body of 10000 bytes is read before the page goes out.
    std::string body(10000, 'b');
    std::ofstream(tmp_ + "/body.bin", std::ios::binary) << body;
    int status = 0;
    std::string reply = sh("curl -sS -i -x " + proxy() + " --data-binary @" + tmp_ +
                               "/body.bin http://example.test/post",
                           &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway");
    ASSERT_EQ(seen().size(), 3u);
    EXPECT_EQ(seen()[2].content_length, 10000);
}

TEST_F(Requests, ProgramStartedFromItsSettingsAnswersCurl) {
    std::string dir = tmp_;
    std::string conf = dir + "/ahttpd.conf", err_file = dir + "/ahttpd.err";
    std::ofstream(conf) << "(ahttpd\n\t:port (0)\n\t:page_prefix (\"Gateway:\")\n)\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        FILE* e = freopen(err_file.c_str(), "w", stderr);
        (void)e;
        execl(QX_AHTTPD, "ahttpd", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The program prints the port it listens on.
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    int port = atoi(buf);
    ASSERT_GT(port, 0);
    FILE* c = popen(("curl -sS -i -x http://127.0.0.1:" + std::to_string(port) + " http://example.test/x").c_str(), "r");
    std::string reply;
    size_t m;
    while ((m = fread(buf, 1, sizeof buf, c)) > 0) reply.append(buf, m);
    pclose(c);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway");
    EXPECT_NE(reply.find("Gateway: Unknown WWW server."), std::string::npos) << reply;
    std::ifstream err(err_file);
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("reject src=127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("resource=\"http://example.test/x\""), std::string::npos) << log;
}

}  // namespace
