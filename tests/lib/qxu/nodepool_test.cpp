#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "lib/qxu/qxnodepool.h"

namespace {

// Elements big enough to show a node handed out twice: each carries its own
// value in every word.
struct Item {
    explicit Item(uint64_t v) { words.fill(v); }
    std::array<uint64_t, 12> words{};
    bool whole() const {
        for (uint64_t w : words)
            if (w != words[0]) return false;
        return true;
    }
};

using PoolList = std::list<Item, QxNodeAllocator<Item>>;

std::vector<uint64_t> values(const PoolList& l) {
    std::vector<uint64_t> out;
    for (const Item& i : l) {
        EXPECT_TRUE(i.whole());
        out.push_back(i.words[0]);
    }
    return out;
}

std::vector<uint64_t> values(const std::list<uint64_t>& l) { return {l.begin(), l.end()}; }

// Two lists on one pool, as an open table and its spares: random inserts,
// erasures and splices between them leave both as two plain lists would be,
// however many chunks the pool takes and gives back on the way.
TEST(QxNodePoolTest, ListsOnOnePoolMatchPlainLists) {
    struct Case {
        const char* what;
        unsigned grow_percent;  // of the steps that insert
        int steps;
    };
    const Case cases[] = {
        {"within one chunk", 50, 3000},
        {"growing past many chunks", 70, 6000},
        {"draining to empty again and again", 40, 8000},
    };
    for (const Case& c : cases) {
        QxNodePool pool;
        PoolList a{QxNodeAllocator<Item>(&pool)}, b{QxNodeAllocator<Item>(&pool)};
        std::list<uint64_t> ma, mb;
        std::mt19937 rng(static_cast<unsigned>(c.steps + c.grow_percent));
        uint64_t next = 1;
        for (int step = 0; step < c.steps; ++step) {
            const unsigned op = rng() % 100;
            if (op < c.grow_percent) {
                a.emplace_back(next);
                ma.push_back(next++);
            } else if (op < c.grow_percent + (100 - c.grow_percent) / 2 && !a.empty()) {
                const size_t at = rng() % a.size();
                auto it = std::next(a.begin(), static_cast<long>(at));
                auto mit = std::next(ma.begin(), static_cast<long>(at));
                if (rng() % 2) {
                    b.splice(b.end(), a, it);
                    mb.splice(mb.end(), ma, mit);
                } else {
                    a.erase(it);
                    ma.erase(mit);
                }
            } else if (!b.empty()) {
                if (rng() % 2) {
                    a.splice(a.end(), b, b.begin());
                    ma.splice(ma.end(), mb, mb.begin());
                } else {
                    b.pop_front();
                    mb.pop_front();
                }
            }
            ASSERT_EQ(pool.in_use(), a.size() + b.size()) << c.what << " step " << step;
        }
        EXPECT_EQ(values(a), values(ma)) << c.what;
        EXPECT_EQ(values(b), values(mb)) << c.what;
    }
}

// A burst of elements takes chunks; once they are all gone the pool keeps
// only its first, and nodes freed are taken again before a new chunk.
TEST(QxNodePoolTest, ABurstGivesItsChunksBackOnceEmpty) {
    QxNodePool pool;
    {
        PoolList l{QxNodeAllocator<Item>(&pool)};
        for (uint64_t i = 0; i < 10 * QxNodePool::kNodesPerChunk; ++i) l.emplace_back(i);
        EXPECT_EQ(pool.chunks(), 10u);
        l.erase(l.begin());
        l.emplace_back(99);
        EXPECT_EQ(pool.chunks(), 10u);
    }
    EXPECT_EQ(pool.in_use(), 0u);
    EXPECT_EQ(pool.chunks(), 1u);
    PoolList again{QxNodeAllocator<Item>(&pool)};
    for (uint64_t i = 0; i < QxNodePool::kNodesPerChunk; ++i) again.emplace_back(i);
    EXPECT_EQ(pool.chunks(), 1u);
    std::vector<uint64_t> want(QxNodePool::kNodesPerChunk);
    for (uint64_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(values(again), want);
}

}  // namespace
