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

}  // namespace
