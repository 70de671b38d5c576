// Reading and writing a generated objects database of about 10 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"

namespace {

// Hosts, networks and services with the attributes a real database carries,
// and groups that refer to earlier objects by name.
std::string make_database(size_t target_bytes) {
    std::string t = "(\n\t:netobj (netobj\n";
    int n = 0;
    while (t.size() < target_bytes * 7 / 10) {
        const std::string name = "host-" + std::to_string(n);
        t += "\t\t: (" + name + "\n";
        t += "\t\t\t:type (host)\n";
        t += "\t\t\t:ipaddr (10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
             std::to_string(n % 256) + ")\n";
        t += "\t\t\t:color (blue)\n";
        t += "\t\t\t:comments (\"generated host number " + std::to_string(n) + "\")\n";
        t += "\t\t\t:is_in_group (" + std::string(n % 2 ? "true" : "false") + ")\n";
        t += "\t\t\t:interfaces (\n\t\t\t\t: (eth0\n\t\t\t\t\t:netmask (255.255.255.0)\n\t\t\t\t)\n\t\t\t)\n";
        t += "\t\t)\n";
        if (n % 10 == 9) {
            t += "\t\t: (group-" + std::to_string(n / 10) + "\n\t\t\t:type (group)\n";
            for (int k = n - 9; k <= n; ++k) t += "\t\t\t: host-" + std::to_string(k) + "\n";
            t += "\t\t)\n";
        }
        ++n;
    }
    t += "\t)\n\t:servobj (servobj\n";
    for (int s = 0; t.size() < target_bytes; ++s) {
        t += "\t\t: (svc-" + std::to_string(s) + "\n\t\t\t:type (tcp)\n\t\t\t:port (" + std::to_string(s % 65535) +
             ")\n\t\t\t:comments (\"service " + std::to_string(s) + "\")\n\t\t)\n";
    }
    t += "\t)\n)\n";
    return t;
}

const std::string& database_text() {
    static const std::string text = make_database(10u << 20);
    return text;
}

void BM_TextRead(benchmark::State& state) {
    const std::string& text = database_text();
    for (auto _ : state) {
        QxSet* s = qxset_read_text(text.c_str());
        if (!s) state.SkipWithError("read failed");
        state.PauseTiming();
        QxSet_unref(s);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextRead)->Unit(benchmark::kMillisecond);

void BM_TextReadStream(benchmark::State& state) {
    const std::string& text = database_text();
    FILE* f = tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    for (auto _ : state) {
        std::rewind(f);
        QxSet* s = qxset_read_file(f, nullptr);
        if (!s) state.SkipWithError("read failed");
        state.PauseTiming();
        QxSet_unref(s);
        state.ResumeTiming();
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextReadStream)->Unit(benchmark::kMillisecond);

void BM_TextWrite(benchmark::State& state) {
    QxSet* s = qxset_read_text(database_text().c_str());
    size_t bytes = 0;
    for (auto _ : state) {
        const char* out = qxset_sprint(nullptr, 0, s);
        if (!out) state.SkipWithError("write failed");
        bytes += out ? std::char_traits<char>::length(out) : 0;
    }
    QxSet_unref(s);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TextWrite)->Unit(benchmark::kMillisecond);

void BM_TextWriteStream(benchmark::State& state) {
    QxSet* s = qxset_read_text(database_text().c_str());
    FILE* f = tmpfile();
    for (auto _ : state) {
        std::rewind(f);
        if (qxset_fprint(f, s, nullptr) != 0) state.SkipWithError("write failed");
        std::fflush(f);
    }
    const long size = std::ftell(f);
    std::fclose(f);
    QxSet_unref(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_TextWriteStream)->Unit(benchmark::kMillisecond);

}  // namespace
