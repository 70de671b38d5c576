#include <gtest/gtest.h>

#include <vector>

#include "lib/qxu/qxrecent.h"

namespace {

struct Item {
    RecentLinks links;
    int id;
};

class RecentTest : public ::testing::Test {
protected:
    void SetUp() override { rt_.table = hash_create(16, hash_string_fn, hash_string_cmp, nullptr, nullptr, nullptr); }
    void TearDown() override { hash_destroy(rt_.table); }

    // Ids from head to tail, checked against the backward links.
    std::vector<int> order() const {
        std::vector<int> ids, back;
        for (qx_hash_entry* e = rt_.head; e; e = static_cast<Item*>(e->value)->links.next)
            ids.push_back(static_cast<Item*>(e->value)->id);
        for (qx_hash_entry* e = rt_.tail; e; e = static_cast<Item*>(e->value)->links.prev)
            back.insert(back.begin(), static_cast<Item*>(e->value)->id);
        EXPECT_EQ(ids, back);
        return ids;
    }

    RecentTable rt_{nullptr, nullptr, nullptr};
    Item items_[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    char keys_[4][2] = {"a", "b", "c", "d"};
};

TEST_F(RecentTest, PutAndTouchKeepTheOrderOfUse) {
    for (int i = 0; i < 3; ++i) ASSERT_NE(recent_put_key(&rt_, keys_[i], &items_[i]), nullptr);
    EXPECT_EQ(order(), (std::vector<int>{2, 1, 0}));
    recent_touch(&rt_, *recent_find(&rt_, "a"));
    EXPECT_EQ(order(), (std::vector<int>{0, 2, 1}));
    recent_touch(&rt_, rt_.head);
    EXPECT_EQ(order(), (std::vector<int>{0, 2, 1}));
    recent_touch(&rt_, *recent_find(&rt_, "c"));
    EXPECT_EQ(order(), (std::vector<int>{2, 0, 1}));
}

TEST_F(RecentTest, PutOfAPresentKeyReplacesItsValueAndMovesIt) {
    for (int i = 0; i < 3; ++i) recent_put_key(&rt_, keys_[i], &items_[i]);
    qx_hash_entry* e = recent_put_key(&rt_, keys_[1], &items_[3]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, &items_[3]);
    EXPECT_EQ(hash_count(rt_.table), 3);
    EXPECT_EQ(order(), (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(static_cast<Item*>(rt_.tail->value)->id, 0);
}

TEST_F(RecentTest, SingleEntryIsHeadAndTail) {
    qx_hash_entry* e = recent_put_key(&rt_, keys_[0], &items_[0]);
    EXPECT_EQ(rt_.head, e);
    EXPECT_EQ(rt_.tail, e);
    recent_put_key(&rt_, keys_[0], &items_[1]);
    EXPECT_EQ(order(), (std::vector<int>{1}));
    EXPECT_EQ(recent_put(&rt_, keys_[2], &items_[2], nullptr), nullptr);
}

TEST_F(RecentTest, RemoveKeepsTheOthersInOrder) {
    for (int i = 0; i < 4; ++i) recent_put_key(&rt_, keys_[i], &items_[i]);
    // Tail, a middle entry and the head, each leaving a consistent list.
    const char* gone[] = {"a", "c", "d"};
    std::vector<std::vector<int>> after = {{3, 2, 1}, {3, 1}, {1}};
    for (int i = 0; i < 3; ++i) {
        qx_hash_entry* e = *recent_find(&rt_, gone[i]);
        ASSERT_NE(e, nullptr);
        void* value = e->value;
        EXPECT_EQ(recent_remove(&rt_, e), value);
        EXPECT_EQ(*recent_find(&rt_, gone[i]), nullptr);
        EXPECT_EQ(order(), after[static_cast<size_t>(i)]);
    }
    recent_remove(&rt_, rt_.head);
    EXPECT_EQ(rt_.head, nullptr);
    EXPECT_EQ(rt_.tail, nullptr);
    EXPECT_EQ(hash_count(rt_.table), 0);
}

}  // namespace
