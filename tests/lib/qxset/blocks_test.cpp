#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "lib/qxset/qxblocks.h"

namespace {

// A block filled with a pattern of its own: two blocks that overlap, or a
// block written after it was given back, spoil one another's pattern.
struct Held {
    uint8_t* p;
    size_t size;
    uint8_t mark;
};

Held take(size_t size, uint8_t mark) {
    auto* p = static_cast<uint8_t*>(qxset_block_alloc(size));
    if (p) std::memset(p, mark, size);
    return {p, size, mark};
}

bool intact(const Held& h) {
    for (size_t i = 0; i < h.size; ++i)
        if (h.p[i] != h.mark) return false;
    return true;
}

void give(const Held& h) { qxset_block_free(h.p, h.size); }

TEST(BlockPool, BlocksOfEverySizeAreAlignedAndApart) {
    std::vector<Held> held;
    for (int round = 0; round < 50; ++round)
        for (size_t size = 1; size <= kQxBlockMax + 16; ++size)
            held.push_back(take(size, static_cast<uint8_t>(size + round)));
    for (const Held& h : held) {
        ASSERT_NE(h.p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h.p) % alignof(std::max_align_t), 0u) << h.size;
        EXPECT_TRUE(intact(h)) << h.size;
    }
    // Given back in a scrambled order and taken again: still apart.
    std::mt19937 rng(7);
    std::shuffle(held.begin(), held.end(), rng);
    for (size_t i = 0; i < held.size(); i += 2) give(held[i]);
    for (size_t i = 0; i < held.size(); i += 2) held[i] = take(held[i].size, static_cast<uint8_t>(i));
    for (const Held& h : held) EXPECT_TRUE(intact(h));
    for (const Held& h : held) give(h);
}

// Blocks travel between threads: each is freed by another thread than the
// one that took it, and the threads end holding blocks of the others.
TEST(BlockPool, BlocksFreedByOtherThreadsAndEndedThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 30;
    constexpr int kPerRound = 3000;
    std::vector<std::vector<Held>> handed(kThreads);
    bool bad = false;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<Held>> next(kThreads);
        std::vector<std::thread> threads;
        std::vector<int> spoiled(kThreads, 0);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Free what the previous round's neighbour took ...
                for (const Held& h : handed[static_cast<size_t>(t)]) {
                    if (!intact(h)) ++spoiled[static_cast<size_t>(t)];
                    give(h);
                }
                // ... and take blocks for the next one, some given back at once.
                std::mt19937 rng(static_cast<unsigned>(round * kThreads + t));
                for (int i = 0; i < kPerRound; ++i) {
                    Held h = take(1 + rng() % kQxBlockMax, static_cast<uint8_t>(rng()));
                    if (!h.p) {
                        ++spoiled[static_cast<size_t>(t)];
                        continue;
                    }
                    if (i % 3 == 0)
                        give(h);
                    else
                        next[static_cast<size_t>((t + 1) % kThreads)].push_back(h);
                }
            });
        for (auto& th : threads) th.join();
        for (int s : spoiled) bad = bad || s != 0;
        handed = std::move(next);
    }
    EXPECT_FALSE(bad);
    for (auto& list : handed)
        for (const Held& h : list) {
            EXPECT_TRUE(intact(h));
            give(h);
        }
}

// A thread's other thread-local objects may take and free blocks while the
// thread ends, after the pool's own per-thread state has gone.
struct LateUser {
    std::vector<Held> held;
    bool* ok = nullptr;
    ~LateUser() {
        for (const Held& h : held) {
            if (!intact(h)) *ok = false;
            give(h);
        }
        for (int i = 0; i < 2000; ++i) {
            Held h = take(32, 0x5a);
            if (!h.p || !intact(h)) *ok = false;
            give(h);
        }
    }
};

TEST(BlockPool, BlocksTakenAndFreedWhileAThreadEnds) {
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
        std::thread([&ok] {
            static thread_local LateUser late;
            late.ok = &ok;
            for (int i = 0; i < 5000; ++i) late.held.push_back(take(16 + i % 48, static_cast<uint8_t>(i)));
            // Taken before the pool's state, so destroyed after it.
            std::vector<Held> churn;
            for (int i = 0; i < 3000; ++i) churn.push_back(take(24, 1));
            for (const Held& h : churn) give(h);
        }).join();
    }
    EXPECT_TRUE(ok);
    // What the ended threads gave back serves this one.
    std::vector<Held> again;
    for (int i = 0; i < 20000; ++i) again.push_back(take(32, static_cast<uint8_t>(i)));
    for (const Held& h : again) EXPECT_TRUE(intact(h));
    for (const Held& h : again) give(h);
}

#if defined(__SANITIZE_ADDRESS__)
// From malloc a freed block is freed memory; in the pool it is poisoned.
TEST(BlockPool, TouchingAFreedBlockIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile uint8_t*>(qxset_block_alloc(40));
            qxset_block_free(const_cast<uint8_t*>(p), 40);
            p[3] = 1;
        },
        "use-after-(free|poison)");
}
#endif

}  // namespace
