// The parsing routines on their own: versions, URL fields, request framing,
// the header vector and the settings text.
#include <gtest/gtest.h>

#include "qxauth/ahttpd/ahttpd.h"

namespace {

TEST(RequestParts, Versions) {
    struct V {
        const char* line;
        int alone;
        int version;
    };
    const V vs[] = {
        {"GET / HTTP/1.0\r\n", 0, 1000}, {"GET / HTTP/1.1\r\n", 0, 1100}, {"GET / HTTP/0.9\r\n", 0, 900},
        {"GET / HTTP/2\r\n", 0, 2000},   {"GET / HTTP/1.2345\r\n", 0, 1235}, {"GET /\r\n", 1, 900},
        {"GET /\r\n", 0, -1},            {"GET / HTTP/x\r\n", 0, -1},       {"GET / HTTP/99999999999\r\n", 0, -1},
    };
    for (const V& v : vs) EXPECT_EQ(http_request_version(v.line, v.alone), v.version) << v.line;
}

TEST(RequestParts, UrlFields) {
    struct U {
        const char* text;
        int result;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
        const char* user;
    };
    const U us[] = {
        {"/Example.TEST/A/b", 0, "example.test", "80", "/A/b", "", ""},
        {"/example.test:8080/x?a=1?b", 0, "example.test", "8080", "/x", "a=1?b", ""},
        {"/example.test", 0, "example.test", "80", "/", "", ""},
        {"/example.test?q", 0, "example.test", "80", "/", "q", ""},
        {"/example.test:/x", 0, "example.test", "80", "/x", "", ""},
        {"/u:secret@example.test/x", 0, "example.test", "80", "/x", "", "u"},
        {"/[::1]:81/x", 0, "[::1]", "81", "/x", "", ""},
        {"/example.test/a%2Fb//c", 0, "example.test", "80", "/a/b/c", "", ""},
        {"/example.test:0/", -3, "", "", "", "", ""},
        {"/example.test:65536/", -3, "", "", "", "", ""},
        {"/example.test:123456/", -3, "", "", "", "", ""},
        {"/example.test:-1/", -3, "", "", "", "", ""},
        {"//x", -3, "", "", "", "", ""},
        {"/example.test/%2e%2e/%2e%2e/x", -3, "", "", "", "", ""},
        {"example.test/", -1, "", "", "", "", ""},
    };
    for (const U& u : us) {
        SCOPED_TRACE(u.text);
        http_sn sn;
        ASSERT_EQ(extract_url_fields(u.text, &sn), u.result);
        if (u.result) continue;
        EXPECT_EQ(sn.url.host, u.host);
        EXPECT_EQ(sn.url.port, u.port);
        EXPECT_EQ(sn.url.host_port, std::string(u.host) + ":" + u.port);
        EXPECT_EQ(sn.url.path, u.path);
        EXPECT_EQ(sn.url.query, u.query);
        EXPECT_EQ(sn.url.user, u.user);
    }
}

TEST(RequestParts, BodyFraming) {
    struct F {
        std::vector<std::string> headers;
        int result;
        long long length;
    };
    const F fs[] = {
        {{}, 0, -1},
        {{"Content-Length: 12\r\n"}, 1, 12},
        {{"content-length:0\r\n"}, 1, 0},
        {{"Content-Length: 12 \r\n", "Content-Length: 12\r\n"}, 1, 12},
        {{"Content-Length: 12\r\n", "Content-Length: 13\r\n"}, -1, -1},
        {{"Content-Length: 1,1\r\n"}, -1, -1},
        {{"Content-Length: +1\r\n"}, -1, -1},
        {{"Content-Length:\r\n"}, -1, -1},
        {{"Content-Length: 99999999999999999999\r\n"}, -1, -1},
        {{"Transfer-Encoding: identity\r\n"}, -1, -1},
        {{"X-Content-Length: 5\r\n"}, 0, -1},
    };
    for (const F& f : fs) {
        std::vector<std::string> hdrs = {"POST / HTTP/1.1\r\n"};
        hdrs.insert(hdrs.end(), f.headers.begin(), f.headers.end());
        hdrs.emplace_back("\r\n");
        long long length = -1;
        EXPECT_EQ(http_request_body_length(hdrs, &length), f.result) << (f.headers.empty() ? "" : f.headers[0]);
        EXPECT_EQ(length, f.length);
    }
}

TEST(RequestParts, HeaderVector) {
    std::vector<std::string> h = {"GET /a HTTP/1.0\r\n", "Host: x\r\n", "Accept:  */*  \r\n", "\r\n"};
    std::string v;
    EXPECT_EQ(http_find_header(h, "accept", &v), 2);
    EXPECT_EQ(v, "*/*");
    EXPECT_EQ(http_find_header(h, "acc", &v), -1);
    http_set_header(h, "Host", "y");
    http_set_header(h, "Via", "1.0 gw");
    EXPECT_EQ(h, (std::vector<std::string>{"GET /a HTTP/1.0\r\n", "Host: y\r\n", "Accept:  */*  \r\n",
                                            "Via: 1.0 gw\r\n", "\r\n"}));
    EXPECT_EQ(http_remove_header(h, "accept"), 1);
    EXPECT_EQ(http_remove_header(h, "accept"), 0);
    http_set_request_url(h, "http://z/b");
    EXPECT_EQ(h[0], "GET http://z/b HTTP/1.0\r\n");
    EXPECT_EQ(h.size(), 4u);
}

TEST(Settings, TextIsReadOrRefusedWhole) {
    http_conf = http_settings{};
    std::string error;
    ASSERT_EQ(ahttpd_read_settings("(ahttpd :port (81) :max_header_num (0) :page_prefix (\"GW\") "
                                   ":collapse_exempt (\"http:\") :http_avoid_keep_alive (1))",
                                   &error),
              0)
        << error;
    EXPECT_EQ(http_conf.port, 81);
    EXPECT_EQ(http_conf.max_header_num, 0);
    EXPECT_EQ(http_conf.page_prefix, "GW");
    EXPECT_EQ(http_conf.http_avoid_keep_alive, 1);
    EXPECT_EQ(http_conf.collapse_exempt, std::vector<std::string>{"http:"});
    EXPECT_EQ(http_conf.max_header_length, 2100) << "defaults stay";
    // Repeated entries each keep their own value.
    ASSERT_EQ(ahttpd_read_settings("(ahttpd :server (\"a.test:80\") :server (\"b.test:8080\") "
                                   ":collapse_exempt (\"ftp:\") :collapse_exempt (\"gopher:\"))",
                                   &error),
              0)
        << error;
    EXPECT_EQ(http_conf.servers, (std::vector<std::string>{"a.test:80", "b.test:8080"}));
    EXPECT_EQ(http_conf.collapse_exempt, (std::vector<std::string>{"http:", "ftp:", "gopher:"}));
    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bads[] = {
        {"(ahttpd :port (x))", "port needs a whole number"},
        {"(ahttpd :port (70000))", "port above 65535"},
        {"(ahttpd :buffer_size (16))", "buffer_size needs a whole number of at least 256"},
        {"(ahttpd :max_header_num (-1))", "max_header_num"},
        {"(ahttpd :colour (blue))", "unknown setting colour"},
        {"(ahttpd :ssl_mode (1))", "needs ssl_cert and ssl_key"},
        {"(ahttpd :ssl_mode (1) :ssl_cert (/nonexistent.pem) :ssl_key (/nonexistent.pem))", "cannot use"},
        {"(ahttpd", "not an object-set text"},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.text);
        error.clear();
        EXPECT_EQ(ahttpd_read_settings(b.text, &error), -1);
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
        EXPECT_EQ(http_conf.port, 81) << "a refused text changes nothing";
    }
    http_conf = http_settings{};
}

}  // namespace

namespace {

// Every byte value at every place of lines of several lengths, so that the
// word-at-a-time check meets each byte in each lane and in the tail.
TEST(RequestParts, HeaderCharacters) {
    for (size_t len = 1; len <= 19; ++len) {
        for (size_t pos = 0; pos < len; ++pos) {
            for (int c = 0; c < 256; ++c) {
                if (c == '\n') continue;
                std::string line(len, 'a');
                line[pos] = static_cast<char>(c);
                line += "\r\n";
                int want = c == '\t' || (c >= 32 && c <= 126);
                ASSERT_EQ(validate_header(line), want) << "byte " << c << " at " << pos << " of " << len;
            }
        }
    }
}

}  // namespace
