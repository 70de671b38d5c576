#include <gtest/gtest.h>

#include <vector>

#include "lib/qxset/qxlist.h"

namespace {

std::vector<int> g_destroyed;

struct Item {
    explicit Item(int v) : value(v) {}
    Item(const Item&) = delete;
    ~Item() { g_destroyed.push_back(value); }
    int value;
};

std::vector<int> values(const QxList<Item>& l) {
    std::vector<int> out;
    for (auto* n = l.head(); n; n = n->next.get()) out.push_back(n->item.value);
    return out;
}

struct QxListTest : ::testing::Test {
    void SetUp() override {
        g_destroyed.clear();
        for (int v : {10, 20, 30, 40}) list.append(v);
    }
    QxList<Item> list;
};

TEST_F(QxListTest, ItemAtPositions) {
    EXPECT_EQ(list.at(-5)->value, 10);
    EXPECT_EQ(list.at(0)->value, 10);
    EXPECT_EQ(list.at(3)->value, 40);
    EXPECT_EQ(list.at(4), nullptr);
    EXPECT_EQ(list.count(), 4);
}

TEST_F(QxListTest, RemovalsKeepHeadTailAndCountAndDestroyTheItem) {
    struct Case {
        int position;
        bool removed;
        std::vector<int> after;
    };
    const Case cases[] = {
        {0, true, {20, 30, 40}}, {3, true, {10, 20, 30}}, {1, true, {10, 30, 40}},
        {4, false, {10, 20, 30, 40}}, {-1, false, {10, 20, 30, 40}},
    };
    for (const Case& c : cases) {
        QxList<Item> l;
        for (int v : {10, 20, 30, 40}) l.append(v);
        g_destroyed.clear();
        EXPECT_EQ(l.remove_at(c.position), c.removed) << c.position;
        EXPECT_EQ(values(l), c.after) << c.position;
        EXPECT_EQ(l.count(), static_cast<int>(c.after.size()));
        EXPECT_EQ(l.tail()->item.value, c.after.back());
        EXPECT_EQ(g_destroyed.size(), c.removed ? 1u : 0u);
        l.append(50);
        EXPECT_EQ(values(l).back(), 50);
    }
}

TEST_F(QxListTest, FindRemoveFirstAndClear) {
    list.append(20);
    auto is20 = [](const Item& i) { return i.value == 20; };
    Item* found = list.find_if(is20);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, list.at(1));
    EXPECT_TRUE(list.remove_first_if(is20));
    EXPECT_EQ(values(list), (std::vector<int>{10, 30, 40, 20}));
    EXPECT_TRUE(list.remove(list.at(3)));
    EXPECT_EQ(list.tail()->item.value, 40);
    EXPECT_FALSE(list.remove_first_if(is20));
    g_destroyed.clear();
    list.clear();
    EXPECT_EQ(g_destroyed, (std::vector<int>{10, 30, 40}));
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);
    list.append(7);
    EXPECT_EQ(list.head(), list.tail());
}

}  // namespace
