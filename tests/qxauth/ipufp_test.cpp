// The IP UFP cache on the in-process driver: what a UFP server's cache
// information leaves in "ipufp_cache", and what a failed write does.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kelda/ufp.h"
#include "qxauth/qxipufp.h"
#include "tests/lib/qxsys/kernel_fixture.h"

namespace {

constexpr const char* kTable = "ipufp_cache";
constexpr uint16_t kPort = 8080;
constexpr uint32_t kKey = 7;

// An n-bit string with the given bits set.
std::vector<unsigned char> bits_of(int n, std::initializer_list<int> set) {
    std::vector<unsigned char> b(static_cast<size_t>((n + 7) / 8), 0);
    for (int i : set) bitstring_set_bit(b.data(), n, i);
    return b;
}

uint32_t addr(const char* text) { return inet_addr(text); }

class IpUfpCache : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        drv->define_table(kTable, {{256, 5, 0}});
        mkcufp_dont_clean = 0;
    }
    void TearDown() override {
        mkcufp_dont_clean = 0;
        KernelTest::TearDown();
    }
    std::vector<uint32_t> key_of(const char* ip) const { return {addr(ip), htons(kPort), kKey}; }
};

struct Entry {
    const char* ip;
    int bits;
    std::initializer_list<int> set;
};

ufp_cache_info* info(int32_t number, std::initializer_list<Entry> entries) {
    ufp_cache_info* ci = ufp_cache_info_new(number);
    for (const Entry& e : entries) {
        std::vector<unsigned char> m = bits_of(e.bits, e.set);
        ufp_add_to_cache_info(ci, "loc", e.ip, 0, m.data(), e.bits, 0);
    }
    return ci;
}

// Each entry's result is whether it meets the rule's categories over the
// shorter mask, and its number is that many of its bits.
TEST_F(IpUfpCache, EntriesAreComparedOverTheShorterMask) {
    struct Case {
        const char* name;
        int rule_bits;
        std::initializer_list<int> rule;
        Entry entry;
        uint32_t result;
        uint32_t number;
    };
    const Case cases[] = {
        {"12-bit entry, 32-bit rule, shared bit", 32, {20, 5}, {"10.0.0.1", 12, {5, 0}}, 1, 0x21},
        {"12-bit entry, 32-bit rule, the rule's bit past 12", 32, {20}, {"10.0.0.2", 12, {4}}, 0, 0x10},
        {"8-bit rule cuts a 12-bit entry", 8, {1}, {"10.0.0.3", 12, {10, 1}}, 1, 0x2},
        {"32 bits both", 32, {31}, {"10.0.0.4", 32, {31}}, 1, 0x80000000u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<unsigned char> rule = bits_of(k.rule_bits, k.rule);
        ufp_cache_info* ci = info(60, {k.entry});
        mkcufp_handle_cache_info(ci, rule.data(), k.rule_bits, kPort, kKey);
        ufp_free_cache_info(ci);
        auto row = drv->table_get(kTable, key_of(k.entry.ip));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->value, (std::vector<uint32_t>{k.result, k.number}));
        ASSERT_TRUE(row->expires);
        EXPECT_EQ(*row->expires, drv->now() + 60);
    }
}

// An entry too long to be a number is skipped and the walk goes on; a
// negative lifetime caches nothing, and a missing rule mask nothing either.
TEST_F(IpUfpCache, LongMasksAreSkippedAndNegativeLifetimesCacheNothing) {
    std::vector<unsigned char> rule = bits_of(40, {3, 35});
    ufp_cache_info* ci = info(30, {{"10.0.1.1", 40, {35}}, {"10.0.1.2", 12, {3}}});
    mkcufp_handle_cache_info(ci, rule.data(), 40, kPort, kKey);
    ufp_free_cache_info(ci);
    EXPECT_FALSE(drv->table_get(kTable, key_of("10.0.1.1")));
    auto row = drv->table_get(kTable, key_of("10.0.1.2"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, (std::vector<uint32_t>{1, 0x8}));

    ci = info(-1, {{"10.0.1.3", 12, {3}}});
    mkcufp_handle_cache_info(ci, rule.data(), 40, kPort, kKey);
    mkcufp_handle_cache_info(ci, nullptr, 0, kPort, kKey);
    ufp_free_cache_info(ci);
    EXPECT_FALSE(drv->table_get(kTable, key_of("10.0.1.3")));
    EXPECT_EQ(drv->table_rows(kTable).size(), 1u);
}

// A refused write empties the table, so no stale decision outlives it,
// unless the don't-clean switch holds it.
TEST_F(IpUfpCache, AFailedWriteEmptiesTheTableUnlessKept) {
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep ? "kept" : "emptied");
        mkcufp_dont_clean = keep;
        ASSERT_EQ(mkcufp_add(addr("10.0.2.1"), htons(kPort), kKey, 1, 0x21, 0), 1);
        drv->refuse_table_writes(kTable, 22);
        EXPECT_EQ(mkcufp_add(addr("10.0.2.2"), htons(kPort), kKey, 0, 0x10, 0), 0);
        drv->refuse_table_writes(kTable, 0);
        EXPECT_EQ(drv->table_get(kTable, key_of("10.0.2.1")).has_value(), keep == 1);
        EXPECT_FALSE(drv->table_get(kTable, key_of("10.0.2.2")));
        mkcufp_dont_clean = 0;
        mkcufp_clean_cache();
        EXPECT_TRUE(drv->table_rows(kTable).empty());
    }
}

TEST(SuMask2Int, UpTo32Bits) {
    struct Case {
        int bits;
        std::initializer_list<int> set;
        int answer;
        uint32_t number;
    };
    const Case cases[] = {
        {12, {11, 0}, 1, 0x801}, {1, {0}, 1, 1}, {32, {31, 16}, 1, 0x80010000u}, {33, {0}, 0, 0},
    };
    for (const Case& k : cases) {
        std::vector<unsigned char> m = bits_of(k.bits, k.set);
        uint32_t n = 12345;
        EXPECT_EQ(su_mask2int(m.data(), k.bits, &n), k.answer) << k.bits;
        EXPECT_EQ(n, k.number) << k.bits;
    }
}

}  // namespace
