#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxu/qxurl.h"
#include "lib/qxu/qxurltrie.h"

namespace {

// A set of unnamed members named by the given texts.
QxSet* entries(std::initializer_list<const char*> names) {
    auto* set = new QxSet(QxAtom("entries"));
    for (const char* n : names) set->add_member(QxAtom::empty_atom(), new QxSet(QxAtom(n)));
    return set;
}

std::vector<std::string> names_by_iter(UrlTrie& root) {
    std::vector<std::string> out;
    while (QxSet* s = root.iter().next()) out.emplace_back(s->name().text());
    return out;
}

QxSet* find(UrlTrie& root, const char* text) { return root.lookup(text, url_chunk_count(text), 0); }

class UrlTrieTest : public ::testing::Test {
protected:
    void SetUp() override {
        docs_ = entries({"d1", "d2"});
        api_ = entries({"a1"});
        root_.insert("/docs")->set_values(docs_);
        root_.insert("/docs/api")->set_values(api_);
    }
    UrlTrie root_;
    QxSet* docs_ = nullptr;
    QxSet* api_ = nullptr;
};

TEST_F(UrlTrieTest, DeepestEntriesComeFirstThenThoseAtEachSlash) {
    for (int round = 0; round < 2; ++round) {
        QxSet* got = find(root_, "/docs/api/x");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(names_by_iter(root_), (std::vector<std::string>{"a1", "d1", "d2"})) << round;
    }
    // The stored sets are untouched.
    EXPECT_EQ(docs_->member_count(), 2);
    EXPECT_EQ(api_->member_count(), 1);
}

TEST_F(UrlTrieTest, ExactKeysAndMisses) {
    // "/docs" stands at the "/" of "/docs/api".
    ASSERT_NE(find(root_, "/docs/api"), nullptr);
    EXPECT_EQ(names_by_iter(root_), (std::vector<std::string>{"a1", "d1", "d2"}));
    EXPECT_EQ(find(root_, "/docs"), docs_);
    EXPECT_EQ(find(root_, "/docs/"), docs_);
    EXPECT_EQ(names_by_iter(root_), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(find(root_, "/doc"), nullptr);
    EXPECT_EQ(find(root_, "/docsx"), nullptr);
    EXPECT_EQ(find(root_, "/other/docs"), nullptr);
    QxSet* under = find(root_, "/docs/z");
    ASSERT_NE(under, nullptr);
    EXPECT_EQ(names_by_iter(root_), (std::vector<std::string>{"d1", "d2"}));
    QxSet* near = find(root_, "/docs/apix");
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(names_by_iter(root_), (std::vector<std::string>{"d1", "d2"}));
}

}  // namespace
