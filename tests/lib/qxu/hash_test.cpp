#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxpool.h"

namespace {

std::vector<void*> g_freed;
void record_free(void* p) { g_freed.push_back(p); }

struct HashTest : ::testing::Test {
    void SetUp() override { g_freed.clear(); }
};

TEST_F(HashTest, BucketCountIsNextPowerOfTwo) {
    struct Case { int size; uint32_t buckets; };
    for (Case c : {Case{0, 1024}, Case{1, 1}, Case{1000, 1024}, Case{1024, 1024}, Case{1025, 2048},
                   Case{10000, 16384}}) {
        qx_hash* t = hash_alloc(c.size, nullptr, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mask + 1, c.buckets) << "size " << c.size;
        hash_destroy(t);
    }
}

TEST_F(HashTest, GrowthLookupAndRemoveOverManyKeys) {
    qx_hash* t = hash_alloc(4, nullptr, nullptr, nullptr);
    for (uintptr_t k = 1; k <= 5000; ++k) ASSERT_EQ(hash_put(t, qx_hash_key(k), qx_hash_key(k * 3)), 1);
    EXPECT_EQ(hash_count(t), 5000);
    for (uintptr_t k = 1; k <= 5000; ++k) ASSERT_EQ(hash_lookup(t, qx_hash_key(k)), qx_hash_key(k * 3));
    EXPECT_EQ(hash_lookup(t, qx_hash_key(5001)), nullptr);
    for (uintptr_t k = 2; k <= 5000; k += 2) ASSERT_EQ(hash_remove(t, qx_hash_key(k)), qx_hash_key(k * 3));
    EXPECT_EQ(hash_count(t), 2500);
    EXPECT_EQ(hash_remove(t, qx_hash_key(2)), nullptr);
    for (uintptr_t k = 1; k <= 5000; ++k)
        ASSERT_EQ(hash_lookup(t, qx_hash_key(k)), k % 2 ? qx_hash_key(k * 3) : nullptr);
    hash_destroy(t);
}

// Keys 0 and 1024 share bucket 0 of a 1024-bucket table under the default hash.
TEST_F(HashTest, ReplaceKeepsThePlaceInItsChain) {
    qx_hash* t = hash_alloc(1024, nullptr, nullptr, nullptr);
    hash_put(t, qx_hash_key(1024), qx_hash_key(1));
    hash_put(t, qx_hash_key(2048), qx_hash_key(2));
    uint32_t b = t->mask & (1024 + (1024 >> 16));
    ASSERT_EQ(t->buckets[b]->key, qx_hash_key(1024));
    hash_put(t, qx_hash_key(1024), qx_hash_key(3));
    EXPECT_EQ(t->buckets[b]->key, qx_hash_key(1024));
    EXPECT_EQ(t->buckets[b]->value, qx_hash_key(3));
    EXPECT_EQ(t->buckets[b]->next->key, qx_hash_key(2048));
    EXPECT_EQ(hash_count(t), 2);
    hash_destroy(t);
}

TEST_F(HashTest, FreeFunctionsOnlyWithFlagExceptOnDestroy) {
    static int a, b, c, d;
    qx_hash* t = hash_create(0, nullptr, nullptr, record_free, nullptr, nullptr);
    hash_put(t, qx_hash_key(100), &a);
    hash_put(t, qx_hash_key(100), &b);        // replace: flag clear, nothing freed
    EXPECT_EQ(hash_remove(t, qx_hash_key(100)), &b);
    EXPECT_TRUE(g_freed.empty());

    hash_set_free_on_remove(t);
    hash_put(t, qx_hash_key(200), &c);
    hash_put(t, qx_hash_key(200), &d);        // replace frees the old value
    ASSERT_EQ(g_freed, std::vector<void*>{&c});
    hash_put(t, qx_hash_key(200), &d);        // the same value again is not freed
    ASSERT_EQ(g_freed, std::vector<void*>{&c});
    // The released value is not handed back.
    EXPECT_EQ(hash_remove(t, qx_hash_key(200)), nullptr);
    ASSERT_EQ(g_freed, (std::vector<void*>{&c, &d}));

    hash_clear_free_on_remove(t);
    hash_put(t, qx_hash_key(300), &a);
    hash_put(t, qx_hash_key(301), &b);
    g_freed.clear();
    hash_destroy(t);
    EXPECT_EQ(std::set<void*>(g_freed.begin(), g_freed.end()), (std::set<void*>{&a, &b}));
}

TEST_F(HashTest, SmallValuesAreNeverFreed) {
    qx_hash* t = hash_create(0, nullptr, nullptr, record_free, record_free, nullptr);
    hash_set_free_on_remove(t);
    for (uintptr_t v = 0; v <= 16; ++v) hash_put(t, qx_hash_key(v), qx_hash_key(v));
    hash_put(t, qx_hash_key(3), qx_hash_key(4));
    EXPECT_EQ(hash_remove(t, qx_hash_key(5)), qx_hash_key(5));
    hash_destroy(t);
    EXPECT_TRUE(g_freed.empty());
}

TEST_F(HashTest, StringKeysOwnedByTheTable) {
    qx_hash* t = hash_create(16, hash_string_fn, hash_string_cmp, std::free, std::free, nullptr);
    hash_set_free_on_remove(t);
    hash_put(t, strdup("alpha"), strdup("1"));
    hash_put(t, strdup("beta"), strdup("2"));
    hash_put(t, strdup("alpha"), strdup("3"));  // old key and value freed
    EXPECT_STREQ(static_cast<char*>(hash_lookup(t, "alpha")), "3");
    EXPECT_STREQ(static_cast<char*>(hash_lookup_key(t, "beta")), "beta");
    void** ref = hash_lookup_ref(t, "beta");
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(static_cast<char*>(*ref), "2");
    EXPECT_EQ(hash_lookup(t, "gamma"), nullptr);
    hash_destroy(t);
}

TEST_F(HashTest, ByteKeysUseTheOpaqueLength) {
    qx_hash* t = hash_alloc(0, hash_bytes_fn, hash_bytes_cmp, qx_hash_key(4));
    unsigned char k1[4] = {1, 2, 3, 4}, k2[4] = {1, 2, 3, 5}, k1b[4] = {1, 2, 3, 4};
    hash_put(t, k1, qx_hash_key(100));
    hash_put(t, k2, qx_hash_key(200));
    EXPECT_EQ(hash_lookup(t, k1b), qx_hash_key(100));
    EXPECT_EQ(hash_count(t), 2);
    hash_destroy(t);
}

TEST_F(HashTest, IteratorVisitsEveryEntryAndToleratesRemoval) {
    qx_hash* t = hash_alloc(8, nullptr, nullptr, nullptr);
    qx_hash_iter* it = hash_iter_new(t);
    EXPECT_EQ(hash_iter_next_key(it), nullptr);
    hash_iter_free(it);

    std::set<uintptr_t> want;
    for (uintptr_t k = 20; k < 120; ++k) {
        hash_put(t, qx_hash_key(k), qx_hash_key(k));
        want.insert(k);
    }
    std::set<uintptr_t> seen;
    it = hash_iter_new(t);
    while (void* k = hash_iter_next_key(it)) {
        seen.insert(reinterpret_cast<uintptr_t>(k));
        hash_remove(t, k);
    }
    hash_iter_free(it);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(hash_count(t), 0);
    hash_destroy(t);
}

TEST_F(HashTest, StringHashTakesBytesAsSigned) {
    EXPECT_EQ(string_hash(""), 0u);
    EXPECT_EQ(string_hash("a"), 97u);
    EXPECT_EQ(string_hash("ab"), ((97u << 5) ^ (97u >> 3)) + 98u);
    EXPECT_EQ(string_hash("\xff"), 0xffffffffu);
}

TEST(PoolTest, BlocksAreDistinctAndPagesReturn) {
    int was_paged = qx_pool_set_paged(1);
    size_t before = qx_pool_page_count();
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) {
        void* p = qx_pool_alloc(nullptr, 1 + i % 96);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xab, 1 + i % 96);
        blocks.push_back(p);
    }
    std::set<void*> unique(blocks.begin(), blocks.end());
    EXPECT_EQ(unique.size(), blocks.size());
    void* big = qx_pool_alloc(nullptr, 10000);
    std::memset(big, 1, 10000);
    qx_pool_free(nullptr, big);
    EXPECT_GT(qx_pool_page_count(), before);
    // Free in an order that empties pages while others are full.
    for (size_t i = 0; i < blocks.size(); i += 2) qx_pool_free(nullptr, blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) qx_pool_free(nullptr, blocks[i]);
    EXPECT_EQ(qx_pool_page_count(), before);
    // Pages come back for reuse after everything was returned.
    void* again = qx_pool_alloc(nullptr, 12);
    ASSERT_NE(again, nullptr);
    qx_pool_free(nullptr, again);
    EXPECT_EQ(qx_pool_page_count(), before);
    qx_pool_set_paged(was_paged);
}

}  // namespace
