#include <gtest/gtest.h>

#include <vector>

#include "lib/qxu/qxlist.h"

namespace {

std::vector<void*> g_freed;
void record_free(void* p) { g_freed.push_back(p); }

void* word(uintptr_t n) { return reinterpret_cast<void*>(n); }

struct ListTest : ::testing::Test {
    qx_list* list = nullptr;
    void SetUp() override {
        g_freed.clear();
        list = qx_list_new(record_free);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { qx_list_destroy(list); }

    // The data in order, after checking that both directions, first, last
    // and count agree.
    std::vector<uintptr_t> contents() {
        std::vector<uintptr_t> fwd, back;
        const qx_list_node* prev = nullptr;
        for (const qx_list_node* n = qx_list_first(list); n; prev = n, n = n->next) {
            EXPECT_EQ(n->prev, prev);
            fwd.push_back(reinterpret_cast<uintptr_t>(n->data));
        }
        EXPECT_EQ(qx_list_last(list), prev);
        for (const qx_list_node* n = qx_list_last(list); n; n = n->prev)
            back.insert(back.begin(), reinterpret_cast<uintptr_t>(n->data));
        EXPECT_EQ(fwd, back);
        EXPECT_EQ(qx_list_count(list), static_cast<int>(fwd.size()));
        return fwd;
    }
};

TEST_F(ListTest, PushAndInsertKeepOrderAndEnds) {
    EXPECT_TRUE(contents().empty());
    qx_list_node* two = qx_list_push_back(list, word(2));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2}));
    qx_list_push_front(list, word(1));
    qx_list_node* four = qx_list_push_back(list, word(4));
    qx_list_insert_after(list, two, word(3));
    qx_list_insert_after(list, four, word(5));
    qx_list_insert_after(list, nullptr, word(0));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(g_freed.empty());
}

TEST_F(ListTest, PopsHandDataBackWithoutFreeing) {
    EXPECT_EQ(qx_list_pop_front(list), nullptr);
    EXPECT_EQ(qx_list_pop_back(list), nullptr);
    for (uintptr_t i = 1; i <= 3; ++i) qx_list_push_back(list, word(i));
    EXPECT_EQ(qx_list_pop_front(list), word(1));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2, 3}));
    EXPECT_EQ(qx_list_pop_back(list), word(3));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2}));
    EXPECT_EQ(qx_list_pop_back(list), word(2));
    EXPECT_TRUE(contents().empty());
    EXPECT_EQ(qx_list_first(list), nullptr);
    EXPECT_TRUE(g_freed.empty());
}

TEST_F(ListTest, RemoveFreesDataAtEveryPosition) {
    std::vector<qx_list_node*> nodes;
    for (uintptr_t i = 1; i <= 5; ++i) nodes.push_back(qx_list_push_back(list, word(i)));
    qx_list_remove(list, nodes[2]);  // middle
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 2, 4, 5}));
    qx_list_remove(list, nodes[0]);  // first
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2, 4, 5}));
    qx_list_remove(list, nodes[4]);  // last
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2, 4}));
    EXPECT_EQ(g_freed, (std::vector<void*>{word(3), word(1), word(5)}));
    qx_list_remove(list, nodes[1]);
    qx_list_remove(list, nodes[3]);  // the only one
    EXPECT_TRUE(contents().empty());
    EXPECT_EQ(g_freed.size(), 5u);
}

TEST_F(ListTest, DestroyFreesEveryData) {
    for (uintptr_t i = 1; i <= 4; ++i) qx_list_push_front(list, word(i));
    qx_list_destroy(list);
    list = nullptr;
    EXPECT_EQ(g_freed, (std::vector<void*>{word(4), word(3), word(2), word(1)}));
}

}  // namespace
