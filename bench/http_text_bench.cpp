// The chunk tracker beside libhttp-parser's chunked parsing of the same
// bodies, whole and in TCP-segment pieces; the reply filters over a 10 MB
// body beside one memchr pass over it.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qxauth/cab.h"
#include "qxauth/eht.h"
#include "qxauth/http_chunk.h"
#include "qxauth/huntzip.h"

namespace {

constexpr size_t kSegment = 1460;

uint32_t next_rand(uint32_t& s) {
    s = s * 1103515245u + 12345u;
    return s >> 8;
}

// About 4 MB of chunks: large ones as a gzip reply has them, or small ones
// as a page with many includes.
std::string chunked_body(size_t chunk_min, size_t chunk_max) {
    std::string out;
    uint32_t s = 7;
    char size_line[32];
    while (out.size() < 4u << 20) {
        size_t n = chunk_min + next_rand(s) % (chunk_max - chunk_min + 1);
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out += size_line;
        for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + next_rand(s) % 26);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

const std::string& body_large() {
    static const std::string b = chunked_body(4000, 8192);
    return b;
}
const std::string& body_small() {
    static const std::string b = chunked_body(20, 200);
    return b;
}
const std::string& pick(int which) { return which ? body_small() : body_large(); }

void ours(benchmark::State& state) {
    const std::string& b = pick(static_cast<int>(state.range(0)));
    const size_t piece = state.range(1) ? kSegment : b.size();
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    for (auto _ : state) {
        http_chunk_state ck{};
        int r = 2;
        for (size_t at = 0; at < b.size() && r == 2; at += piece)
            r = process_chunked_body(&ck, p + at, std::min(piece, b.size() - at));
        if (r != 1) state.SkipWithError("tracker did not end the body");
        benchmark::DoNotOptimize(ck.chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

int on_body(http_parser*, const char*, size_t) { return 0; }

void peer(benchmark::State& state) {
    const std::string& b = pick(static_cast<int>(state.range(0)));
    const size_t piece = state.range(1) ? kSegment : b.size();
    static const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    http_parser_settings settings{};
    settings.on_body = on_body;
    for (auto _ : state) {
        http_parser parser;
        http_parser_init(&parser, HTTP_RESPONSE);
        http_parser_execute(&parser, &settings, head.data(), head.size());
        for (size_t at = 0; at < b.size(); at += piece)
            http_parser_execute(&parser, &settings, b.data() + at, std::min(piece, b.size() - at));
        if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) state.SkipWithError("http_parser failed");
        benchmark::DoNotOptimize(parser.content_length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Ranges: body (0 large chunks, 1 small chunks), pieces (0 whole, 1 1460 bytes).
BENCHMARK(ours)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"small", "seg"});
BENCHMARK(peer)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"small", "seg"});

// A 10 MB reply: HTML text with tags, or bytes as random as compressed data
// (no 0x00 in either, so memchr for it passes over everything).
const std::string& reply(int random) {
    static std::string text, bytes;
    std::string& out = random ? bytes : text;
    if (out.empty()) {
        uint32_t s = 11;
        static const char* const kWords[] = {"<p>", "the ", "<a href=x>", "Page ", "</p>\n", "<b>", "script ", "text "};
        while (out.size() < 10u << 20) {
            if (random) {
                out += static_cast<char>(1 + next_rand(s) % 255);
            } else {
                out += kWords[next_rand(s) % 8];
            }
        }
    }
    return out;
}

void floor_memchr(benchmark::State& state) {
    const std::string& r = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(r.data(), 0, r.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}

void zip_scan(benchmark::State& state) {
    std::string r = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        huntzip_state st;
        for (size_t at = 0; at < r.size(); at += 16384)
            benchmark::DoNotOptimize(huntzip(reinterpret_cast<unsigned char*>(r.data()) + at,
                                             std::min<size_t>(16384, r.size() - at), &st));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}

void tag_eraser(benchmark::State& state) {
    std::string r = reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        eht_conn rec{EHT_APPLET | EHT_SCRIPT | EHT_ACTIVE, 0};
        int erased = 0;
        benchmark::DoNotOptimize(EHT::erase_html_tags(reinterpret_cast<unsigned char*>(r.data()), r.size(), &rec, &erased));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}

// A cabinet with the largest file table (about 2 MB): every name is read.
void cab_scan(benchmark::State& state) {
    static std::string cab;
    if (cab.empty()) {
        cab.assign(36, '\0');
        std::memcpy(cab.data(), "MSCF", 4);
        cab[16] = 44;  // file table after one folder entry
        cab[26] = 1;
        cab[28] = static_cast<char>(0xff);
        cab[29] = static_cast<char>(0xff);
        cab += std::string(8, 'F');
        for (int i = 0; i < 65535; ++i) cab += std::string(16, '\x01') + "folder\\file" + std::to_string(i) + ".txt" + '\0';
    }
    for (auto _ : state) {
        cab_state* st = cab_new_state();
        benchmark::DoNotOptimize(cab_check(reinterpret_cast<const unsigned char*>(cab.data()), cab.size(), st));
        cab_free_state(st);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cab.size()));
}

BENCHMARK(floor_memchr)->Arg(0)->Arg(1)->ArgName("random");
BENCHMARK(zip_scan)->Arg(0)->Arg(1)->ArgName("random");
BENCHMARK(tag_eraser)->Arg(0)->ArgName("random");
BENCHMARK(cab_scan);

}  // namespace
