#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "lib/qxu/qxcache.h"
#include "lib/qxu/qxprint.h"

namespace {

int64_t g_now = 1000;
int64_t test_clock() { return g_now; }

// Every text the cache is handed is counted here, and so is every free, so a
// double free, a leak or a free of something still stored shows up.
std::map<void*, int> g_frees;
void* track(const char* text) {
    char* p = strdup(text);
    g_frees[p] = 0;
    return p;
}
void counted_free(void* p) {
    auto it = g_frees.find(p);
    ASSERT_NE(it, g_frees.end()) << "freed something never handed over";
    ++it->second;
    std::free(p);
}
int freed(void* p) { return g_frees.at(p); }

struct CacheTest : ::testing::Test {
    void SetUp() override {
        g_now = 1000;
        g_frees.clear();
    }
    void TearDown() override {
        // After the cache is gone every key and value was freed exactly once.
        for (auto [p, n] : g_frees) EXPECT_EQ(n, 1) << "pointer freed " << n << " times";
    }
    std::unique_ptr<Cache> make(int capacity, int lifetime) {
        auto c = std::make_unique<Cache>(capacity, hash_string_fn, hash_string_cmp, counted_free,
                                         counted_free, lifetime, nullptr);
        c->set_clock(test_clock);
        return c;
    }
};

const char* text(void* p) { return static_cast<const char*>(p); }

TEST_F(CacheTest, FullCacheEvictsTheLeastRecentlyLookedUp) {
    auto c = make(2, 0);
    void* ka = track("a");
    void* va = track("A");
    void* kb = track("b");
    void* vb = track("B");
    ASSERT_EQ(c->insert(ka, va), 1);
    ASSERT_EQ(c->insert(kb, vb), 1);
    EXPECT_EQ(c->lookup("a"), va);  // b is now the least recent
    ASSERT_EQ(c->insert(track("c"), track("C")), 1);
    EXPECT_EQ(c->count(), 2);
    EXPECT_EQ(c->lookup("b"), nullptr);
    EXPECT_EQ(freed(kb), 1);
    EXPECT_EQ(freed(vb), 1);
    EXPECT_STREQ(text(c->lookup("a")), "A");
    EXPECT_STREQ(text(c->lookup("c")), "C");
    // Looking up c made a the least recent.
    ASSERT_EQ(c->insert(track("d"), track("D")), 1);
    EXPECT_EQ(c->lookup("a"), nullptr);
    EXPECT_EQ(freed(ka), 1);
    EXPECT_NE(c->lookup("c"), nullptr);
    EXPECT_NE(c->lookup("d"), nullptr);
}

TEST_F(CacheTest, EntryLivesThroughItsLastSecond) {
    struct Case { int default_life; int life; int64_t after; bool found; int remaining; };
    const Case cases[] = {
        {10, 0, 0, true, 10},  {10, 0, 5, true, 5},   {10, 0, 10, true, 0},
        {10, 0, 11, false, 0}, {10, 3, 3, true, 0},   {10, 3, 4, false, 0},
        {0, 0, 1000000, true, -1},  // no lifetimes: never expires
        {0, 5, 6, true, -1},        // and an entry's own lifetime does not start one
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.default_life) + "/" + std::to_string(k.life) + " +" +
                     std::to_string(k.after));
        auto c = make(4, k.default_life);
        g_now = 1000;
        void* v = track("v");
        ASSERT_EQ(c->insert(track("k"), v, k.life), 1);
        g_now = 1000 + k.after;
        int remaining = -99;
        void* got = c->lookup("k", &remaining);
        EXPECT_EQ(got != nullptr, k.found);
        if (k.found) {
            EXPECT_EQ(remaining, k.remaining);
            EXPECT_EQ(freed(v), 0);
        } else {
            // Dropped on the spot, not left for the destructor.
            EXPECT_EQ(freed(v), 1);
            EXPECT_EQ(c->count(), 0);
        }
    }
}

TEST_F(CacheTest, InsertOfPresentKeyTakesTheNewKey) {
    auto c = make(2, 60);
    void* k1 = track("key");
    void* v1 = track("one");
    ASSERT_EQ(c->insert(k1, v1), 1);
    g_now += 50;
    void* k2 = track("key");  // equal text, another pointer
    void* v2 = track("two");
    ASSERT_EQ(c->insert(k2, v2), 1);
    EXPECT_EQ(freed(k1), 1);
    EXPECT_EQ(freed(v1), 1);
    EXPECT_EQ(c->count(), 1);
    // The table compares against the stored key: under ASan a stale pointer
    // to the freed first key is caught here.
    int remaining = 0;
    EXPECT_EQ(c->lookup("key", &remaining), v2);
    EXPECT_EQ(remaining, 60);  // new expiry from the second insert
    EXPECT_EQ(c->remove("key"), 1);
    EXPECT_EQ(freed(k2), 1);
    EXPECT_EQ(freed(v2), 1);
    EXPECT_EQ(c->remove("key"), 0);
}

TEST_F(CacheTest, ReinsertingTheStoredPointersNeverFreesThem) {
    auto c = make(2, 0);
    void* k = track("key");
    void* v1 = track("one");
    ASSERT_EQ(c->insert(k, v1), 1);
    ASSERT_EQ(c->insert(k, v1), 1);  // same key, same value
    EXPECT_EQ(freed(k), 0);
    EXPECT_EQ(freed(v1), 0);
    void* v2 = track("two");
    ASSERT_EQ(c->insert(k, v2), 1);  // same key, new value
    EXPECT_EQ(freed(k), 0);
    EXPECT_EQ(freed(v1), 1);
    EXPECT_STREQ(text(c->lookup("key")), "two");
}

TEST_F(CacheTest, InsertMakesTheEntryMostRecent) {
    auto c = make(2, 0);
    ASSERT_EQ(c->insert(track("a"), track("A")), 1);
    ASSERT_EQ(c->insert(track("b"), track("B")), 1);
    ASSERT_EQ(c->insert(track("a"), track("A2")), 1);  // a moves ahead of b
    ASSERT_EQ(c->insert(track("c"), track("C")), 1);
    EXPECT_EQ(c->lookup("b"), nullptr);
    EXPECT_STREQ(text(c->lookup("a")), "A2");
}

TEST_F(CacheTest, SlotsAreReusedAfterRemoveAndExpiry) {
    auto c = make(3, 10);
    for (int round = 0; round < 20; ++round) {
        std::string k = "k" + std::to_string(round);
        ASSERT_EQ(c->insert(track(k.c_str()), track("v")), 1);
        if (round % 3 == 0) {
            EXPECT_EQ(c->remove(k.c_str()), 1);
        }
        if (round % 5 == 0) g_now += 11;  // everything stored so far expires
        EXPECT_LE(c->count(), 3);
    }
}

void never_small(void* p) {
    ASSERT_GT(reinterpret_cast<uintptr_t>(p), 16u) << "free called for a small value";
    counted_free(p);
}

TEST_F(CacheTest, SmallKeysAndValuesAreNeverFreed) {
    {
        // Integer keys with the table's default routines.
        Cache c(2, nullptr, nullptr, never_small, never_small, 0, nullptr);
        ASSERT_EQ(c.insert(qx_hash_key(1), qx_hash_key(16)), 1);
        ASSERT_EQ(c.insert(qx_hash_key(2), track("big")), 1);
        ASSERT_EQ(c.insert(qx_hash_key(1), qx_hash_key(3)), 1);  // replaces small by small
        ASSERT_EQ(c.insert(qx_hash_key(5), qx_hash_key(0)), 1);  // evicts 2
        EXPECT_EQ(c.lookup(qx_hash_key(1)), qx_hash_key(3));
        EXPECT_EQ(c.remove(qx_hash_key(1)), 1);
    }
}

// A comparison that never matches: the cache cannot find its least recent key
// in the table and must still leave no freed key in it (the comparison reads
// every key it meets, so ASan reports a stale one).
int never_equal(const void* a, const void* b, void*) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 2 : 1;
}

TEST_F(CacheTest, BrokenComparisonIsReportedAndLeavesNoFreedKey) {
    char tmpl[] = "/tmp/qxcacheXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    qx_log_attach_fd(fd);
    {
        // One bucket, so every lookup walks every key.
        Cache c(1, [](const void*, void*) { return 0u; }, never_equal, counted_free, counted_free,
                0, nullptr);
        ASSERT_EQ(c.insert(track("a"), track("A")), 1);
        ASSERT_EQ(c.insert(track("b"), track("B")), 1);  // evicts a, which it cannot find
        ASSERT_EQ(c.insert(track("c"), track("C")), 1);
        EXPECT_EQ(c.lookup("c"), nullptr);
        EXPECT_EQ(c.count(), 1);
    }
    qx_log_close();
    FILE* f = std::fopen(tmpl, "r");
    ASSERT_NE(f, nullptr);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    unlink(tmpl);
    EXPECT_STREQ(line, "Bug in cache: probably in hash comparison function \n");
}

TEST_F(CacheTest, CEntryPoints) {
    EXPECT_EQ(cache_new(0, hash_string_fn, hash_string_cmp, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(cache_new(65536, hash_string_fn, hash_string_cmp, nullptr, nullptr, 0, nullptr), nullptr);
    Cache* c = cache_new(2, hash_string_fn, hash_string_cmp, counted_free, counted_free, 30, nullptr);
    ASSERT_NE(c, nullptr);
    c->set_clock(test_clock);
    void* v = track("V");
    ASSERT_EQ(cache_insert(c, track("x"), v, 0), 1);
    ASSERT_EQ(cache_insert(c, track("y"), track("Y"), 5), 1);
    int remaining = 0;
    EXPECT_EQ(cache_lookup(c, "x", &remaining), v);
    EXPECT_EQ(remaining, 30);
    EXPECT_EQ(cache_lookup(c, "nope", nullptr), nullptr);
    EXPECT_EQ(cache_remove(c, "x"), 1);
    EXPECT_EQ(freed(v), 1);
    cache_free(c);  // frees y
    cache_free(nullptr);
    EXPECT_EQ(cache_lookup(nullptr, "x", nullptr), nullptr);
}

}  // namespace
