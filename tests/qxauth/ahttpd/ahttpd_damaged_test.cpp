// Damaged requests, each sent whole and cut at random places: the server
// answers with its page or ends silently, and never crashes, hangs or leaks.
#include <algorithm>
#include <random>

#include "tests/qxauth/ahttpd/ahttpd_fixture.h"

using namespace ahttpd_test;

namespace {

// kSimpleOrSilent: a request line alone in its read is a simple request,
// else it is refused without a page.
enum Outcome { kSilent, kBad, kUnknown, kSimple, kSimpleOrSilent };

struct Damaged {
    const char* name;
    std::string request;
    Outcome outcome;
};

std::string lines(int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X" + std::to_string(i) + ": v\r\n";
    return h;
}

template <size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

class DamagedRequests : public ServerTest {};

TEST_F(DamagedRequests, GetThePageOrASilentEnd) {
    const std::string get = "GET http://a.test/ HTTP/1.0\r\n";
    const Damaged cases[] = {
        {"nothing", "", kSilent},
        {"an empty line", "\r\n", kSilent},
        {"method alone", "GET\r\n\r\n", kSimpleOrSilent},
        {"NUL in a value", get + bytes("X: a\0b\r\n\r\n"), kBad},
        {"NUL in the request line", bytes("GET http://a.test/\0 HTTP/1.0\r\n\r\n"), kBad},
        {"bare CR in a value", get + "X: a\rb\r\n\r\n", kBad},
        {"bytes above 126", get + "X: caf\xc3\xa9\r\n\r\n", kBad},
        {"LF line ends", "GET http://a.test/ HTTP/1.0\nHost: a\n\n", kUnknown},
        {"8 KB header line", get + "X: " + std::string(8192, 'a') + "\r\n\r\n", kSilent},
        {"8 KB request line", "GET http://a.test/" + std::string(8192, 'a') + " HTTP/1.0\r\n\r\n", kSilent},
        {"10000 lines", get + lines(10000) + "\r\n", kSilent},
        {"bad escapes", "GET http://a.test/%zz/%4/%%41 HTTP/1.0\r\n\r\n", kUnknown},
        {"escaped dots above the root", "GET http://a.test/%2e%2e/%2e%2e/x HTTP/1.0\r\n\r\n", kSilent},
        {"escaped slash and dots", "GET http://a.test/a/%2e%2e%2f%2e%2e%2fx HTTP/1.0\r\n\r\n", kBad},
        {"port 70000", "GET http://a.test:70000/ HTTP/1.0\r\n\r\n", kBad},
        {"port not a number", "GET http://a.test:8o/ HTTP/1.0\r\n\r\n", kBad},
        {"no host", "GET http:///x HTTP/1.0\r\n\r\n", kBad},
        {"unclosed IPv6 host", "GET http://[::1/x HTTP/1.0\r\n\r\n", kBad},
        {"no destination", "GET /x HTTP/1.0\r\n\r\n", kUnknown},
        {"simple request", "GET /\r\n", kSimple},
        {"garbage after the request", get + "\r\n\x01\x02garbage", kUnknown},
        {"huge length", get + "Content-Length: 99999999999999999999999\r\n\r\n", kBad},
        {"chunked framing", get + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", kBad},
    };
    std::mt19937 rng(59);
    for (const Damaged& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            std::vector<size_t> cuts;
            if (round > 0 && c.request.size() > 1) {
                std::uniform_int_distribution<size_t> pick(1, c.request.size() - 1);
                for (int i = 0; i < 6; ++i) cuts.push_back(pick(rng));
                std::sort(cuts.begin(), cuts.end());
            }
            std::string reply = exchange(c.request, cuts);
            switch (c.outcome) {
            case kSilent: EXPECT_EQ(reply, ""); break;
            case kBad: EXPECT_EQ(status_line(reply), "HTTP/1.0 400 Bad Request") << reply; break;
            case kUnknown: EXPECT_EQ(status_line(reply), "HTTP/1.0 502 Bad Gateway") << reply; break;
            case kSimple: EXPECT_EQ(reply.rfind("<TITLE>Error</TITLE>", 0), 0u) << reply; break;
            case kSimpleOrSilent:
                EXPECT_TRUE(reply.empty() || reply.rfind("<TITLE>Error</TITLE>", 0) == 0) << reply;
                break;
            }
            ASSERT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }));
        }
    }
}

TEST_F(DamagedRequests, LimitsOfZeroMeanNone) {
    http_conf.max_header_num = 0;
    http_conf.max_header_length = 0;
    std::string get = "GET http://a.test/ HTTP/1.0\r\n";
    EXPECT_EQ(status_line(exchange(get + lines(10000) + "\r\n")), "HTTP/1.0 502 Bad Gateway");
    EXPECT_EQ(status_line(exchange(get + "X: " + std::string(20000, 'a') + "\r\n\r\n")), "HTTP/1.0 502 Bad Gateway");
}

}  // namespace
