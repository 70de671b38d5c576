// Member lookup and interning: the two costs every set access pays.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/qxset/qxset.h"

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

}  // namespace
