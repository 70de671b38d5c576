#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "lib/qxu/qxranges.h"

namespace {

using R = QxRanges::Range;

QxRanges list_of(std::initializer_list<R> pairs, bool negate = false) {
    QxRanges r;
    for (const R& p : pairs) r.add_range(htonl(p.first), htonl(p.last));
    r.sort_merge();
    r.set_negate(negate);
    return r;
}

TEST(Ranges, NewListIsAnyAndMatchesEverything) {
    QxRanges r;
    EXPECT_TRUE(r.any());
    EXPECT_FALSE(r.negated());
    EXPECT_EQ(r.contains(0), 1);
    EXPECT_EQ(r.contains(0xffffffffu), 1);
}

TEST(Ranges, SortAndMerge) {
    struct Case {
        std::vector<R> in;
        std::vector<R> out;
    } cases[] = {
        {{{1, 5}, {6, 9}, {11, 12}}, {{1, 9}, {11, 12}}},
        {{{11, 12}, {6, 9}, {1, 5}}, {{1, 9}, {11, 12}}},
        {{{1, 10}, {2, 3}, {4, 12}}, {{1, 12}}},
        {{{5, 5}, {5, 5}}, {{5, 5}}},
        {{{0, 0}, {0xfffffffeu, 0xffffffffu}, {0xffffffffu, 0xffffffffu}}, {{0, 0}, {0xfffffffeu, 0xffffffffu}}},
        {{{0, 0xffffffffu}, {7, 8}}, {{0, 0xffffffffu}}},
    };
    for (const auto& c : cases) {
        QxRanges r;
        for (const R& p : c.in) r.add_range(htonl(p.first), htonl(p.last));
        r.sort_merge();
        EXPECT_FALSE(r.any());
        EXPECT_EQ(r.ranges(), c.out);
    }
}

TEST(Ranges, AddNetAndReversedRange) {
    QxRanges r;
    r.add_net(htonl(0x0a010203u), htonl(0xffffff00u));
    r.add_range(htonl(9), htonl(3));  // first above last: nothing
    r.sort_merge();
    ASSERT_EQ(r.count(), 1);
    EXPECT_EQ(r.ranges()[0], (R{0x0a010200u, 0x0a0102ffu}));
}

TEST(Ranges, Contains) {
    QxRanges plain = list_of({{10, 20}, {30, 30}, {0xfffffff0u, 0xffffffffu}});
    QxRanges neg = list_of({{10, 20}, {30, 30}, {0xfffffff0u, 0xffffffffu}}, true);
    struct Case {
        uint32_t addr;
        int in;
    } cases[] = {{0, 0}, {9, 0}, {10, 1}, {15, 1}, {20, 1}, {21, 0}, {29, 0},
                 {30, 1}, {31, 0}, {0xffffffefu, 0}, {0xfffffff0u, 1}, {0xffffffffu, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(plain.contains(c.addr), c.in) << c.addr;
        EXPECT_EQ(neg.contains(c.addr), 1 - c.in) << c.addr;
    }
    // Not yet merged: still answers right.
    QxRanges raw;
    raw.add_range(htonl(30), htonl(40));
    raw.add_range(htonl(1), htonl(2));
    EXPECT_EQ(raw.contains(35), 1);
    EXPECT_EQ(raw.contains(3), 0);
}

TEST(Ranges, EmptyListMatchesNothingUnlessNegated) {
    QxRanges empty;
    empty.set_any(false);
    EXPECT_EQ(empty.contains(1), 0);
    empty.set_negate(true);
    EXPECT_EQ(empty.contains(1), 1);
}

TEST(Ranges, CompareCodes) {
    QxRanges any;
    struct Case {
        const char* what;
        QxRanges a;
        QxRanges b;
        int code;
    } cases[] = {
        {"equal", list_of({{1, 5}, {6, 9}}), list_of({{1, 9}}), 0},
        {"both any", any, any, 0},
        {"first contains", list_of({{1, 100}}), list_of({{5, 10}, {20, 30}}), 1},
        {"second contains", list_of({{5, 10}}), list_of({{1, 100}}), 2},
        {"first any", any, list_of({{5, 10}}), 1},
        {"second any", list_of({{5, 10}}), any, 2},
        {"overlap", list_of({{1, 10}}), list_of({{5, 20}}), 3},
        {"disjoint", list_of({{1, 10}}), list_of({{20, 30}}), 4},
        {"adjacent is disjoint", list_of({{1, 5}}), list_of({{6, 9}}), 4},
        {"negate differs", list_of({{1, 10}}, true), list_of({{1, 5}}), 5},
        {"negated contains swaps", list_of({{1, 100}}, true), list_of({{5, 10}}, true), 2},
        {"negated contained swaps", list_of({{5, 10}}, true), list_of({{1, 100}}, true), 1},
        {"negated equal", list_of({{5, 10}}, true), list_of({{5, 10}}, true), 0},
        {"negated overlap", list_of({{1, 10}}, true), list_of({{5, 20}}, true), 3},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a.compare(c.b), c.code) << c.what;
}

TEST(Ranges, CopyAndEquality) {
    QxRanges a = list_of({{1, 5}});
    QxRanges b = a;
    EXPECT_TRUE(a == b);
    b.add_range(htonl(7), htonl(8));
    b.sort_merge();
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.count(), 1);
    QxRanges neg = list_of({{1, 5}}, true);
    EXPECT_FALSE(a == neg);
    EXPECT_FALSE(a == QxRanges());
}

uint32_t A(const char* text) { return inet_addr(text); }

TEST(Ranges, RangeListsCompare) {
    const uint32_t net10[] = {A("10.0.0.0"), A("255.0.0.0"), 0, 0};
    const uint32_t net10_1[] = {A("10.1.0.0"), A("255.255.0.0"), 0, 0};
    const uint32_t two_halves[] = {A("10.0.0.0"), A("255.128.0.0"), A("10.128.0.0"), A("255.128.0.0"), 0, 0};
    const uint32_t straddle[] = {A("10.255.0.0"), A("255.255.0.0"), A("11.0.0.0"), A("255.255.0.0"), 0, 0};
    const uint32_t net192[] = {A("192.168.1.0"), A("255.255.255.0"), 0, 0};
    const uint32_t nothing[] = {0, 0};
    struct Case {
        const char* what;
        const uint32_t* a;
        const uint32_t* b;
        int code;
    } cases[] = {
        {"halves make the whole", net10, two_halves, 0},
        {"subnet inside", net10, net10_1, 1},
        {"subnet inside, swapped", net10_1, net10, 2},
        {"straddle", net10, straddle, 3},
        {"disjoint", net10, net192, 4},
        {"empty first holds all", nothing, net10, 1},
        {"empty second holds all", net10, nothing, 2},
        {"both empty", nothing, nothing, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qx_range_lists_compare(c.a, c.b), c.code) << c.what;
}

}  // namespace
