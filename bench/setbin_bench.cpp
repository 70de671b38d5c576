// Binary encoding and decoding of a generated objects database of about
// 10 MB of text. Bytes processed are the encoded bytes; the counter
// "text_MB/s" gives the same runs measured against the database's text size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsetbin.h"
#include "lib/qxset/qxsettext.h"

namespace {

std::string ip_text(int i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

// Hosts, networks and gateways with their attributes, groups that share the
// objects, and services: the shape of objects.C.
QxSet* make_database(int objects) {
    QxSet* db = qxset_new("");
    QxSet* netobj = qxobj_find_or_add(db, "netobj", 1);
    QxSet* servobj = qxobj_find_or_add(db, "servobj", 1);
    qxobj_set_str(netobj, nullptr, "netobj");
    qxobj_set_str(servobj, nullptr, "servobj");
    std::vector<QxSet*> all;
    for (int i = 0; i < objects; ++i) {
        const std::string name = "host-" + std::to_string(i);
        const char* type = i % 10 == 0 ? "gateway" : i % 7 == 0 ? "network" : "host";
        QxSet* o = qxobj_new_typed(nullptr, name.c_str(), type);
        qxobj_set_str(o, "ipaddr", ip_text(i).c_str());
        qxobj_set_str(o, "netmask", i % 7 == 0 ? "255.255.255.0" : "255.255.255.255");
        qxobj_set_str(o, "location", i % 3 ? "internal" : "external");
        qxobj_set_str(o, "firewall", i % 10 == 0 ? "installed" : "not-installed");
        qxobj_set_str(o, "comments", ("object number " + std::to_string(i)).c_str());
        qxobj_set_str(o, "color", i % 2 ? "red" : "blue");
        if (i % 10 == 0) {
            qxobj_set_str(o, "qxver", "4.1");
            QxSet* iface = qxobj_find_or_add(o, "if-0", 1);
            qxobj_set_str(iface, "ipaddr", ip_text(i + 1).c_str());
            qxobj_set_str(iface, "netmask", "255.255.0.0");
        }
        qxobj_add_member(netobj, o);
        all.push_back(o);
    }
    for (int g = 0; g < objects / 50; ++g) {
        QxSet* grp = qxobj_new_typed(nullptr, ("group-" + std::to_string(g)).c_str(), "group");
        for (int k = 0; k < 20; ++k) qxobj_add_member(grp, all[static_cast<size_t>((g * 37 + k * 11) % objects)]);
        qxobj_add_member(netobj, grp);
    }
    for (int s = 0; s < objects / 10; ++s) {
        QxSet* svc = qxobj_new_typed(nullptr, ("svc-" + std::to_string(s)).c_str(), s % 2 ? "tcp" : "udp");
        qxobj_set_int(svc, "port", 1000 + s);
        qxobj_set_str(svc, "comments", "generated service");
        qxobj_add_member(servobj, svc);
    }
    return db;
}

struct Corpus {
    Corpus() {
        db = make_database(60000);
        QxSet_ref(db);
        const char* text = qxset_sprint(nullptr, 0, db);
        text_size = text ? std::strlen(text) : 0;
        encoded = EncodeQxSet(db, &encoded_size, 0, nullptr);
    }
    ~Corpus() {
        std::free(encoded);
        QxSet_unref(db);
    }
    QxSet* db = nullptr;
    size_t text_size = 0;
    uint8_t* encoded = nullptr;
    size_t encoded_size = 0;
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void report(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.encoded_size));
    state.counters["text_MB/s"] = benchmark::Counter(static_cast<double>(c.text_size) / 1e6,
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["text_MB"] = static_cast<double>(c.text_size) / 1e6;
    state.counters["encoded_MB"] = static_cast<double>(c.encoded_size) / 1e6;
}

void BM_EncodeQxSet(benchmark::State& state) {
    Corpus& c = corpus();
    for (auto _ : state) {
        size_t n = 0;
        uint8_t* buf = EncodeQxSet(c.db, &n, 0, nullptr);
        benchmark::DoNotOptimize(buf);
        std::free(buf);
    }
    report(state, c);
}
BENCHMARK(BM_EncodeQxSet)->Unit(benchmark::kMillisecond);

void BM_DecodeQxSet(benchmark::State& state) {
    Corpus& c = corpus();
    for (auto _ : state) {
        QxSet* s = DecodeQxSet(c.encoded, c.encoded_size, nullptr);
        benchmark::DoNotOptimize(s);
        state.PauseTiming();
        QxSet_unref(s);
        state.ResumeTiming();
    }
    report(state, c);
}
BENCHMARK(BM_DecodeQxSet)->Unit(benchmark::kMillisecond);

}  // namespace
