// The chunk tracker over bodies written by hand after RFC 9112 and over
// replies captured from nginx, fed whole, split at every offset and one
// byte at a time: the end is reported exactly at the body's last byte and
// nothing after it is read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qxauth/http_chunk.h"
#include "tests/lib/qxu/nginx_server.h"

namespace fs = std::filesystem;

namespace {

void collect(const unsigned char* data, size_t n, void* opaque) {
    static_cast<std::string*>(opaque)->append(reinterpret_cast<const char*>(data), n);
}

struct Outcome {
    int result = -1;      // of the call that ended it, or the last one
    size_t end = 0;       // stream offset just after the last byte read
    std::string data;     // the chunk data reported
};

// Feeds the stream in pieces cut at the given offsets (ascending).
Outcome feed(const std::string& s, const std::vector<size_t>& cuts) {
    Outcome o;
    http_chunk_state* ck = make_chunk_state();
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(s.size());
    for (size_t to : ends) {
        if (to < from) continue;
        o.result = process_chunked_body(ck, reinterpret_cast<const unsigned char*>(s.data()) + from,
                                        to - from, collect, &o.data);
        if (o.result != 2) {
            o.end = from + (o.result == 1 ? ck->used : 0);
            break;
        }
        o.end = to;
        from = to;
    }
    free_chunk_state(ck);
    return o;
}

// Whole, cut once at every offset, and byte by byte: the same outcome.
void expect_same_everywhere(const std::string& body, const std::string& after, int want,
                            const std::string& want_data, const std::string& what) {
    std::string s = body + after;
    Outcome whole = feed(s, {});
    EXPECT_EQ(whole.result, want) << what;
    if (want == 1) {
        EXPECT_EQ(whole.end, body.size()) << what;
        EXPECT_EQ(whole.data, want_data) << what;
    }
    for (size_t k = 0; k <= s.size(); ++k) {
        Outcome o = feed(s, {k});
        ASSERT_EQ(o.result, want) << what << " cut at " << k;
        if (want == 1) {
            ASSERT_EQ(o.end, body.size()) << what << " cut at " << k;
            ASSERT_EQ(o.data, want_data) << what << " cut at " << k;
        }
    }
    std::vector<size_t> each;
    for (size_t k = 1; k < s.size(); ++k) each.push_back(k);
    Outcome bytes = feed(s, each);
    EXPECT_EQ(bytes.result, want) << what << " byte by byte";
    if (want == 1) {
        EXPECT_EQ(bytes.end, body.size()) << what << " byte by byte";
    }
}

TEST(HttpChunk, WellFormedBodiesEndAtTheirLastByte) {
    struct Case {
        const char* what;
        std::string body;
        std::string data;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"extension after a size", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
        {"quoted extension", "5;a=\"x;y\";b\r\nhello\r\n0;last\r\n\r\n", "hello"},
        {"blanks before the extension", "5  ;a\r\nhello\r\n0 \r\n\r\n", "hello"},
        {"upper and lower hex", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
         "01234567890123456789a"},
        {"trailer fields", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "abc"},
        {"data holding CR LF and digits", "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", "\r\n0\r\n\r\n"},
        {"empty body", "0\r\n\r\n", ""},
        {"leading zeros", "0000005\r\nhello\r\n00000000\r\n\r\n", "hello"},
    };
    for (const Case& c : cases) {
        expect_same_everywhere(c.body, "", 1, c.data, c.what);
        // The next reply on a kept-alive connection is never read.
        expect_same_everywhere(c.body, "HTTP/1.1 200 OK\r\n\r\n", 1, c.data, std::string(c.what) + " + next");
    }
}

TEST(HttpChunk, DamagedBodiesAreErrorsNeverAnEarlyEnd) {
    struct Case {
        const char* what;
        std::string body;
        int want;
    } cases[] = {
        {"nine size digits", "000000005\r\nhello\r\n0\r\n\r\n", 0},
        {"nine digits, high", "100000000\r\n", 0},
        {"largest size", "FFFFFFFF\r\nabc", 2},
        {"size near 2^32 then too short", "fffffffe\r\n" + std::string(100, 'x'), 2},
        {"TAB in the size line", "5\t\r\nhello\r\n0\r\n\r\n", 0},
        {"bad character", "5g\r\nhello\r\n0\r\n\r\n", 0},
        {"minus sign", "-5\r\nhello\r\n0\r\n\r\n", 0},
        {"empty size line", "\r\n\r\n", 0},
        {"empty size before an extension", ";x\r\n\r\n", 0},
        {"blank between digits", "1 0\r\n0123456789abcdef\r\n0\r\n\r\n", 0},
        {"blank before the digits", " 5\r\nhello\r\n0\r\n\r\n", 0},
        {"no LF after the size", "5\rhello\r\n0\r\n\r\n", 0},
        {"LF alone after the size", "5\nhello\r\n0\r\n\r\n", 0},
        {"no CR LF after the data", "5\r\nhelloX\r\n0\r\n\r\n", 0},
        {"CR without LF after the data", "5\r\nhello\rX0\r\n\r\n", 0},
        {"no LF after the extension", "5;x\rhello\r\n0\r\n\r\n", 0},
        {"no LF in the trailer", "0\r\nX: y\r\r\n\r\n", 0},
        {"no LF after the last chunk", "0\r\n\r\r", 0},
        {"body cut in the data", "5\r\nhel", 2},
        {"body cut before the last line end", "0\r\n\r", 2},
        {"trailer never ends", "0\r\nX: y\r\n", 2},
    };
    for (const Case& c : cases) expect_same_everywhere(c.body, "", c.want, "", c.what);
}

TEST(HttpChunk, NullArgumentsAndCallsAfterTheEnd) {
    const unsigned char b[] = "0\r\n\r\n";
    EXPECT_EQ(process_chunked_body(nullptr, b, 5), 0);
    http_chunk_state* ck = make_chunk_state();
    ASSERT_NE(ck, nullptr);
    EXPECT_EQ(process_chunked_body(ck, nullptr, 3), 0);
    EXPECT_EQ(process_chunked_body(ck, b, 0), 2);
    EXPECT_EQ(process_chunked_body(ck, b, 5), 1);
    EXPECT_EQ(ck->used, 5u);
    EXPECT_EQ(process_chunked_body(ck, b, 5), 1);
    EXPECT_EQ(ck->used, 0u);
    free_chunk_state(ck);
}

// Replies of nginx in chunks, read raw from its port.
class HttpChunkNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (asynctest::find_nginx().empty()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
        char tmpl[] = "/tmp/qxchunk-nginx-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "www" / "gz");
        fs::create_directories(dir / "www" / "ssi");
        for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the text\n";
        std::ofstream(dir / "www" / "gz" / "text.txt") << text;
        std::string page;
        for (int i = 0; i < 40; ++i) {
            page += "<p>part " + std::to_string(i) + "</p>\n<!--# include virtual=\"/ssi/piece.txt\" -->\n";
            expect_ssi += "<p>part " + std::to_string(i) + "</p>\n" + piece + "\n";
        }
        std::ofstream(dir / "www" / "ssi" / "page.html") << page;
        std::ofstream(dir / "www" / "ssi" / "piece.txt") << piece;
        ASSERT_TRUE(server.start(dir,
                                 "  location /gz/ { gzip on; gzip_min_length 1; gzip_types text/plain; }\n"
                                 "  location /ssi/ { ssi on; }\n"))
            << "nginx did not start";
    }
    void TearDown() override {
        server.stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The whole reply to one GET, read until nginx closes.
    std::string get(const std::string& path) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port());
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return "";
        }
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
        EXPECT_TRUE(asynctest::write_all(s, req.data(), req.size()));
        std::string all = asynctest::read_all(s);
        ::close(s);
        return all;
    }
    // The chunked body of a reply; empty when nginx did not chunk it.
    static std::string body_of(const std::string& reply) {
        size_t at = reply.find("\r\n\r\n");
        if (at == std::string::npos || reply.find("Transfer-Encoding: chunked") > at) return "";
        return reply.substr(at + 4);
    }
    fs::path dir;
    std::string text, expect_ssi;
    const std::string piece = "<b>included piece</b>";
    asynctest::NginxServer server;
};

std::string gunzip(const std::string& in) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return r == Z_STREAM_END ? out : "";
}

TEST_F(HttpChunkNginx, GzipAndSsiRepliesEndAtTheirLastByte) {
    std::string gz = body_of(get("/gz/text.txt"));
    ASSERT_FALSE(gz.empty()) << "nginx sent the gzip reply unchunked";
    Outcome o = feed(gz, {});
    ASSERT_EQ(o.result, 1);
    EXPECT_EQ(o.end, gz.size());
    EXPECT_EQ(gunzip(o.data), text);

    std::string ssi = body_of(get("/ssi/page.html"));
    ASSERT_FALSE(ssi.empty()) << "nginx sent the ssi reply unchunked";
    http_chunk_state probe{};
    ASSERT_EQ(process_chunked_body(&probe, reinterpret_cast<const unsigned char*>(ssi.data()), ssi.size()), 1);
    EXPECT_GT(probe.chunks, 40) << "the page should come in many chunks";
    expect_same_everywhere(ssi, "", 1, expect_ssi, "ssi page");
    // The gzip body in reads of a TCP segment, and cut at every offset.
    std::vector<size_t> segs;
    for (size_t k = 1460; k < gz.size(); k += 1460) segs.push_back(k);
    Outcome seg = feed(gz, segs);
    EXPECT_EQ(seg.result, 1);
    EXPECT_EQ(seg.end, gz.size());
    for (size_t k = 0; k <= gz.size(); ++k) {
        Outcome cut = feed(gz, {k});
        ASSERT_EQ(cut.result, 1) << "cut at " << k;
        ASSERT_EQ(cut.end, gz.size()) << "cut at " << k;
    }
}

}  // namespace
