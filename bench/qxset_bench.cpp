// Member lookup and interning: the two costs every set access pays; reading
// and writing the short texts that messages carry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"

namespace {

void BM_FindMember(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    QxSet* s = new QxSet(QxAtom("obj"));
    std::vector<QxAtom> names;
    for (int i = 0; i < members; ++i) {
        names.emplace_back(("attr" + std::to_string(i)).c_str());
        s->add_member(names.back(), new QxSet(QxAtom("v")));
    }
    const QxAtom& last = names.back();
    for (auto _ : state) benchmark::DoNotOptimize(s->find_member(last));
    QxSet_unref(s);
}
BENCHMARK(BM_FindMember)->Arg(4)->Arg(16)->Arg(64);

void BM_InternExisting(benchmark::State& state) {
    QxAtom held("isakmp.authmethods");
    for (auto _ : state) {
        QxAtom a("isakmp.authmethods");
        benchmark::DoNotOptimize(a.rep());
    }
}
BENCHMARK(BM_InternExisting)->Threads(1)->Threads(4);

void BM_CopyHandle(benchmark::State& state) {
    QxAtom held("color");
    for (auto _ : state) {
        QxAtom a = held;
        benchmark::DoNotOptimize(a.rep());
    }
}
BENCHMARK(BM_CopyHandle);

// A message's set: read while its names are held elsewhere, as a program's
// own sets hold them.
const char kMessage[] = "(request\n\t:name (probe)\n\t:value (1)\n)\n";

void BM_ReadMessageText(benchmark::State& state) {
    QxSet* held = qxset_read_text(kMessage);
    for (auto _ : state) {
        QxSet* s = qxset_read_text(kMessage);
        benchmark::DoNotOptimize(s);
        QxSet_unref(s);
    }
    QxSet_unref(held);
}
BENCHMARK(BM_ReadMessageText);

void BM_WriteMessageText(benchmark::State& state) {
    QxSet* s = qxset_read_text(kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(qxset_sprint(nullptr, 0, s));
    QxSet_unref(s);
}
BENCHMARK(BM_WriteMessageText);

// The texts of a key exchange: its request and the reply to it. Each is
// read, written and released twice per exchange, with no names held
// elsewhere between exchanges than the program's own.
const char kExchangeRequest[] =
    "(gateway1\n\t:cypher-method (\n\t\t: (QXZ1)\n\t\t: (CLEAR)\n\t\t: (DES)\n\t)\n\t:key-method (\n\t\t: "
    "(QXZ1)\n\t\t: (CLEAR)\n\t\t: (DES)\n\t)\n\t:md-method ()\n\t:src (\n\t\t: (20a76beb8e01\n\t\t\t:date "
    "(1700000000)\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t)\n\t\t)\n\t)\n\t:dst (\n\t\t: (7bad5df43b75\n\t\t\t:date "
    "(1700000000)\n\t\t\t:obj (127.0.0.2\n\t\t\t\t:type (node)\n\t\t\t)\n\t\t)\n\t\t: (20a76beb8e01\n\t\t\t:date "
    "(1700000000)\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t)\n\t\t)\n\t)\n\t:challenge (b264e2beb47a)\n)\n";
const char kExchangeReply[] =
    "(gateway1\n\t:src (20a76beb8e01)\n\t:dst (7bad5df43b75)\n\t:cypher-method (DES)\n\t:key-method "
    "(QXZ1)\n\t:md-method (MD5)\n\t:ekey "
    "(006021c31253052edcfc59de268eeec0fa50a5f215478fe087362c95b1379d2106085f57e95aabe9576fc86e)\n)\n";

const char* exchange_text(const benchmark::State& state) {
    return state.range(0) == 0 ? kExchangeRequest : kExchangeReply;
}

// Read and released, as a receiver does with a message.
void BM_ExchangeRead(benchmark::State& state) {
    const char* text = exchange_text(state);
    for (auto _ : state) {
        QxSet* s = qxset_read_text(text);
        benchmark::DoNotOptimize(s);
        QxSet_unref(s);
    }
}
BENCHMARK(BM_ExchangeRead)->ArgName("reply")->Arg(0)->Arg(1);

void BM_ExchangeWrite(benchmark::State& state) {
    QxSet* s = qxset_read_text(exchange_text(state));
    for (auto _ : state) benchmark::DoNotOptimize(qxset_sprint(nullptr, 0, s));
    QxSet_unref(s);
}
BENCHMARK(BM_ExchangeWrite)->ArgName("reply")->Arg(0)->Arg(1);

// The release alone: sets read in batches, the reading left out of the time.
void BM_ExchangeFree(benchmark::State& state) {
    const char* text = exchange_text(state);
    constexpr int kBatch = 64;
    QxSet* sets[kBatch];
    for (auto _ : state) {
        state.PauseTiming();
        for (QxSet*& s : sets) s = qxset_read_text(text);
        state.ResumeTiming();
        for (QxSet* s : sets) QxSet_unref(s);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ExchangeFree)->ArgName("reply")->Arg(0)->Arg(1);

// The three together, as an exchange runs them.
void BM_ExchangeReadWriteFree(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* text : {kExchangeRequest, kExchangeReply}) {
            QxSet* s = qxset_read_text(text);
            benchmark::DoNotOptimize(qxset_sprint(nullptr, 0, s));
            QxSet_unref(s);
        }
    }
}
BENCHMARK(BM_ExchangeReadWriteFree);

}  // namespace
