#include "tests/platform/driver/driver_test_util.h"

namespace {
constexpr uint32_t kSet = 0, kDel = 1, kExists = 2, kGet = 3, kTimeout = 5, kModify = 6,
                   kPairs = 7;
}

TEST_F(DriverTest, TableSetGetDeleteExists) {
    EXPECT_EQ(table(kSet, "tab", {1, 2, 10, 11, 12}, 2, 3, nullptr, 0xaa, 0xbb), 0);
    RawBlock out(192);
    EXPECT_EQ(table(kGet, "tab", {1, 2}, 2, 0, &out), 0);
    EXPECT_EQ(out.word(36), 2u | 3u << 16);
    EXPECT_EQ(out.word(40 + 8), 10u);
    EXPECT_EQ(out.word(40 + 16), 12u);
    EXPECT_EQ(out.word(168), 0xaau);
    EXPECT_EQ(out.word(172), 0xbbu);
    EXPECT_EQ(table(kExists, "tab", {1, 2}, 2, 0), 0);
    EXPECT_EQ(table(kExists, "tab", {1, 3}, 2, 0), QXDRV_NO_ENTRY);
    EXPECT_EQ(table(kGet, "nosuch", {1, 2}, 2, 0), QXDRV_NO_ENTRY);
    EXPECT_EQ(table(kDel, "tab", {1, 2}, 2, 0), 0);
    EXPECT_EQ(table(kDel, "tab", {1, 2}, 2, 0), QXDRV_NO_ENTRY);
    EXPECT_TRUE(drv->table_rows("tab").empty());
}

TEST_F(DriverTest, TableModifyAndPairs) {
    EXPECT_EQ(table(kModify, "tab", {7, 1}, 1, 1), QXDRV_NO_ENTRY);  // modify never creates
    ASSERT_EQ(table(kSet, "tab", {7, 1}, 1, 1, nullptr, 5, 6), 0);
    ASSERT_EQ(table(kTimeout, "tab", {7, 30}, 1, 1), 0);
    EXPECT_EQ(table(kModify, "tab", {7, 2, 3}, 1, 2), 0);
    auto e = drv->table_get("tab", std::vector<uint32_t>{7});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(e->extra1, 5u);  // extra words and time-out survive a modify
    EXPECT_TRUE(e->expires);
    EXPECT_EQ(table(kPairs, "pairs", {1, 2, 3, 4}, 2, 2), 0);
    e = drv->table_get("pairs", std::vector<uint32_t>{1, 2});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, (std::vector<uint32_t>{3, 4}));
}

TEST_F(DriverTest, TableRefusesMalformedCounts) {
    struct Case {
        uint32_t op, k, v;
        const char* name;
    } cases[] = {
        {kSet, 0, 1, "tab"},     // no key
        {kSet, 20, 13, "tab"},   // 33 words
        {kSet, 0xffff, 0xffff, "tab"},
        {kPairs, 17, 17, "tab"},
        {kGet, 33, 0, "tab"},
        {kTimeout, 32, 0, "tab"},  // no room for the time-out word
        {4, 1, 0, "tab"},          // no such operation
        {kSet, 1, 0, ""},          // no name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " k " << c.k << " v " << c.v);
        EXPECT_EQ(table(c.op, c.name, {1}, c.k, c.v), QXDRV_BAD_BLOCK);
    }
    EXPECT_TRUE(drv->table_rows("tab").empty());
    // Exactly 32 words fit.
    std::vector<uint32_t> w(32, 9);
    EXPECT_EQ(table(kSet, "tab", w, 1, 31), 0);
}

TEST_F(DriverTest, NameOfThirtyTwoCharactersNeedsNoTerminator) {
    std::string name(32, 'n');
    EXPECT_EQ(table(kSet, name, {1}, 1, 0), 0);
    EXPECT_EQ(drv->table_rows(name).size(), 1u);
}

TEST_F(DriverTest, TimeoutsRunOnTheClock) {
    ASSERT_EQ(table(kSet, "crypt", {5, 1}, 1, 1, nullptr, 0, 77), 0);
    ASSERT_EQ(table(kSet, "crypt", {6, 1}, 1, 1), 0);
    EXPECT_EQ(table(kTimeout, "crypt", {5, 75}, 1, 1), 0);
    EXPECT_EQ(table(kTimeout, "crypt", {9, 75}, 1, 1), QXDRV_NO_ENTRY);
    drv->advance_clock(70);
    RawBlock out(192);
    ASSERT_EQ(table(kGet, "crypt", {5}, 1, 0, &out), 0);
    EXPECT_EQ(out.word(172), 5u);  // seconds left, in place of the second extra word
    drv->advance_clock(5);
    EXPECT_EQ(table(kExists, "crypt", {5}, 1, 0), QXDRV_NO_ENTRY);
    EXPECT_EQ(table(kExists, "crypt", {6}, 1, 0), 0);  // no time-out, stays
    // A time-out of 0 takes the time-out away; a set replaces it too.
    ASSERT_EQ(table(kTimeout, "crypt", {6, 10}, 1, 1), 0);
    ASSERT_EQ(table(kTimeout, "crypt", {6, 0}, 1, 1), 0);
    drv->advance_clock(100);
    EXPECT_EQ(table(kExists, "crypt", {6}, 1, 0), 0);
}

// Each entry goes at its own second, whichever table holds it, also when a
// shorter time-out comes after a longer one or after an earlier walk.
TEST_F(DriverTest, TimeoutsOfManyEntriesEachRunOut) {
    for (uint32_t k : {1u, 2u, 3u, 4u}) ASSERT_EQ(table(kSet, k == 4 ? "b" : "a", {k, 0}, 1, 1), 0);
    ASSERT_EQ(table(kTimeout, "a", {1, 50}, 1, 1), 0);
    ASSERT_EQ(table(kTimeout, "a", {2, 20}, 1, 1), 0);
    ASSERT_EQ(table(kTimeout, "b", {4, 30}, 1, 1), 0);
    ASSERT_EQ(table(kTimeout, "a", {2, 40}, 1, 1), 0);  // pushed back before it ran out
    struct Step {
        uint64_t advance;
        uint32_t shorter_for;  // key given a 5 s time-out after the advance, or 0
        std::vector<std::pair<const char*, uint32_t>> present, gone;
    } steps[] = {
        {25, 0, {{"a", 1}, {"a", 2}, {"b", 4}}, {}},
        {5, 3, {{"a", 1}, {"a", 2}, {"a", 3}}, {{"b", 4}}},
        {5, 0, {{"a", 1}, {"a", 2}}, {{"a", 3}}},
        {5, 0, {{"a", 1}}, {{"a", 2}}},
        {10, 0, {}, {{"a", 1}}},
    };
    uint64_t at = 0;
    for (const Step& st : steps) {
        drv->advance_clock(st.advance);
        at += st.advance;
        SCOPED_TRACE(testing::Message() << "second " << at);
        for (const auto& [name, k] : st.present) EXPECT_EQ(table(kExists, name, {k}, 1, 0), 0) << name << k;
        for (const auto& [name, k] : st.gone)
            EXPECT_EQ(table(kExists, name, {k}, 1, 0), QXDRV_NO_ENTRY) << name << k;
        if (st.shorter_for) {
            ASSERT_EQ(table(kTimeout, "a", {st.shorter_for, 5}, 1, 1), 0);
        }
    }
}

TEST_F(DriverTest, TableStatusGivesAttributesAndRows) {
    drv->define_table("userc_mode", {{256, 1, 0}, {257, 0, 0}, {257, 42, 3}});
    ASSERT_EQ(table(kSet, "userc_mode", {0, 2}, 1, 1), 0);
    ASSERT_EQ(table(kSet, "userc_mode", {1}, 1, 0), 0);
    RawBlock st(216);
    st.text(0, "userc_mode");
    EXPECT_EQ(send(0x50d80c60, st), 0);
    EXPECT_EQ(st.word(32), 2u);
    EXPECT_EQ(st.word(76), 3u);
    EXPECT_EQ(st.word(80 + 24 + 4), 42u);
    EXPECT_EQ(st.word(200), 2u);
    EXPECT_EQ(st.word(204), 0u);

    std::vector<uint8_t> rows(136 * 5, 0xee);
    st.word(204, 5);
    st.word(208, 0x7fffffff);  // no such buffer
    EXPECT_EQ(send(0x50d80c60, st), QXDRV_BAD_TOKEN);
    QxDrvToken all(rows.data());
    st.word(204, 5);
    st.word(208, all.id());
    EXPECT_EQ(send(0x50d80c60, st), 0);
    EXPECT_EQ(st.word(204), 2u);
    uint32_t w[3];
    std::memcpy(w, rows.data(), 12);
    EXPECT_EQ(w[0], 1u | 1u << 16);  // key 1 word, value 1 word
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 2u);
    EXPECT_EQ(rows[136 * 2], 0xee);  // nothing past the rows returned

    RawBlock none(216);
    none.text(0, "no_such_table");
    EXPECT_EQ(send(0x50d80c60, none), 0);
    EXPECT_EQ(none.word(36), 0xffffffffu);
    EXPECT_EQ(none.word(200), 0u);
}
