// Requests per second through the HTTP security server's header reader and
// request-line steps, beside libhttp-parser (with its URL parser) over the
// same proxy requests of 12 and 40 headers.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstring>
#include <string>

#include "qxauth/ahttpd/ahttpd.h"

namespace {

std::string request(int headers) {
    std::string r = "GET http://www.example.test/path/to/../page.html?x=1&y=2 HTTP/1.1\r\n";
    const char* common[] = {
        "Host: www.example.test",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
        "Accept-Language: en-GB,en;q=0.5",
        "Accept-Encoding: gzip, deflate",
        "Connection: keep-alive",
        "Proxy-Connection: keep-alive",
        "Referer: http://www.example.test/index.html",
        "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; lang=en",
        "Upgrade-Insecure-Requests: 1",
        "Cache-Control: max-age=0",
        "DNT: 1",
    };
    for (int i = 0; i < headers; ++i) {
        if (i < 12) r += common[i];
        else r += "X-Extra-" + std::to_string(i) + ": value-" + std::to_string(i * 7919) + "-abcdefghij";
        r += "\r\n";
    }
    return r + "\r\n";
}

int keep_session(http_sn*) { return 0; }

void ours(benchmark::State& state) {
    const std::string req = request(static_cast<int>(state.range(0)));
    ahttpd_set_continue(keep_session);
    http_sn* sn = make_session();
    for (auto _ : state) {
        sn->hdrs.clear();
        sn->partial_len = -1;
        sn->version_known = 0;
        sn->scheme.clear();
        memcpy(sn->cbuf, req.data(), req.size());
        sn->cbuf_len = static_cast<int>(req.size());
        sn->inherit_buf = 1;
        read_from_clnt(-1, sn);
        benchmark::DoNotOptimize(sn->uri.data());
    }
    if (sn->uri != "/www.example.test/path/page.html?x=1&y=2") state.SkipWithError("request not parsed");
    sn->clnt_sock = -1;
    sn->keep_alive = 0;
    end_session(sn, 1);
    ahttpd_set_continue(nullptr);
    state.SetItemsProcessed(state.iterations());
}

struct Yard {
    http_parser_url url;
    int headers = 0;
    int done = 0;
};

int on_url(http_parser* p, const char* at, size_t len) {
    auto* y = static_cast<Yard*>(p->data);
    http_parser_url_init(&y->url);
    return http_parser_parse_url(at, len, 0, &y->url);
}
int on_field(http_parser* p, const char*, size_t) {
    ++static_cast<Yard*>(p->data)->headers;
    return 0;
}
int on_value(http_parser*, const char*, size_t) { return 0; }
int on_done(http_parser* p) {
    static_cast<Yard*>(p->data)->done = 1;
    return 0;
}

void http_parser_yardstick(benchmark::State& state) {
    const std::string req = request(static_cast<int>(state.range(0)));
    http_parser_settings settings{};
    settings.on_url = on_url;
    settings.on_header_field = on_field;
    settings.on_header_value = on_value;
    settings.on_headers_complete = on_done;
    Yard y;
    for (auto _ : state) {
        http_parser p;
        http_parser_init(&p, HTTP_REQUEST);
        p.data = &y;
        y.done = 0;
        size_t n = http_parser_execute(&p, &settings, req.data(), req.size());
        benchmark::DoNotOptimize(n);
    }
    if (!y.done) state.SkipWithError("request not parsed");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ours)->Arg(12)->Arg(40);
BENCHMARK(http_parser_yardstick)->Arg(12)->Arg(40);
