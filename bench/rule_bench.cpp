// Rule matching of the HTTP security server: decisions per second of the
// rule-base walk over 1000 rules with URI resources, and the wildcard
// matcher through its pattern cache beside regexec on the same compiled
// patterns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <regex.h>

#include <string>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/web_match.h"

namespace {

// 1000 rules whose path patterns number `paths` (the compiled-pattern cache
// holds 500).
struct Rules {
    rule_match_table table;
    std::vector<QxSet*> resources;
    explicit Rules(int paths) {
        for (int i = 0; i < 1000; ++i) {
            std::string text = "(r" + std::to_string(i) +
                               " :type (uri) :connection_method ( : (Transparent) : (Proxy)) :scheme (\"http\") "
                               ":method (\"{GET,POST}\") :path (\"/app" + std::to_string(i % paths) + "/*\") :host (\"10.0." +
                               std::to_string(i / 250) + "." + std::to_string(i % 250) + "\"))";
            QxSet* r = qxset_read_text(text.c_str());
            QxSet_ref(r);
            resources.push_back(r);
            rule_match_entry e;
            e.flags = i % 3 ? 0x1 : 0x4;
            e.number = i + 1;
            rule_service s;
            s.resources.push_back({r, 0});
            e.services.push_back(s);
            table.rules.push_back(e);
        }
    }
    ~Rules() {
        for (QxSet* r : resources) QxSet_unref(r);
    }
};

void BM_CompareUri(benchmark::State& state) {
    Rules rules(static_cast<int>(state.range(0)));
    match_wild_cache_clear();
    web_set_rule_table(&rules.table);
    // Requests that stop early, midway and at the end of the rule base.
    const int targets[] = {3, 500, 998};
    size_t k = 0;
    for (auto _ : state) {
        int i = targets[k++ % 3];
        http_sn sn;
        sn.method = "GET";
        sn.uri = "/app" + std::to_string(i % state.range(0)) + "/index.html";
        sn.url.url = sn.uri;
        sn.url.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        sn.url.port = "80";
        sn.url.host_port = sn.url.host + ":80";
        sn.url.path = sn.uri;
        int r = compare_uri(0, &sn);
        benchmark::DoNotOptimize(r);
        proxy_gen(sn.msn);
        sn.msn = nullptr;
        QxSet_unref(sn.response);
        sn.response = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
    web_set_rule_table(nullptr);
}
BENCHMARK(BM_CompareUri)->Arg(200)->Arg(1000);

// 100 patterns with alternatives in braces (kind 0) or without (kind 1),
// each with a text that matches half the time.
struct Patterns {
    std::vector<std::string> patterns;
    std::vector<std::string> texts;
    std::vector<regex_t> compiled;
    explicit Patterns(int kind) {
        for (int i = 0; i < 100; ++i) {
            std::string n = std::to_string(i);
            if (kind == 0) {
                patterns.push_back("*.site" + n + ".{com,net,org}");
                texts.push_back("www.site" + n + (i % 2 ? ".net" : ".info"));
            } else {
                patterns.push_back(i % 2 ? "*.site" + n + ".com" : "/docs/" + n + "/*/img+.png");
                texts.push_back(i % 4 < 2 ? (i % 2 ? "www.site" + n + ".com" : "/docs/" + n + "/a/b/img1.png")
                                          : (i % 2 ? "www.site" + n + ".org" : "/docs/" + n + "/a/b/img.png"));
            }
        }
        compiled.resize(patterns.size());
        for (size_t i = 0; i < patterns.size(); ++i)
            regcomp(&compiled[i], wild_to_regexp(patterns[i].c_str()).c_str(), REG_EXTENDED | REG_NOSUB);
    }
};
Patterns& patterns(int kind) {
    static Patterns braces(0), plain(1);
    return kind == 0 ? braces : plain;
}

void BM_MatchWild(benchmark::State& state) {
    auto& p = patterns(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % p.patterns.size();
        benchmark::DoNotOptimize(match_wild(p.texts[k].c_str(), p.patterns[k].c_str()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchWild)->ArgName("plain")->Arg(0)->Arg(1);

void BM_Regexec(benchmark::State& state) {
    auto& p = patterns(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % p.patterns.size();
        benchmark::DoNotOptimize(regexec(&p.compiled[k], p.texts[k].c_str(), 0, nullptr, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Regexec)->ArgName("plain")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
