#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxset/qxset.h"

namespace {

QxSet* make(const char* name) { return new QxSet(QxAtom(name)); }

QxSet* with_type(const char* name) {
    QxSet* s = make(name);
    s->add_member(QxAtom("type"), make("host"));
    return s;
}

struct QxSetIterTest : ::testing::Test {
    void SetUp() override {
        set = make("group");
        set->add_member(QxAtom(""), with_type("a"));
        set->add_member(QxAtom("color"), make("red"));
        set->add_member(QxAtom(""), make("b"));
        set->add_member(QxAtom("color"), with_type("blue"));
        set->add_member(QxAtom("_private"), make("p"));
    }
    void TearDown() override { QxSet_unref(set); }

    static std::vector<std::string> walk(QxSetIter& it) {
        std::vector<std::string> out;
        while (QxSet* v = it.next()) {
            EXPECT_EQ(v, it.value());
            out.push_back(std::string(it.name()) + "=" + v->name().text());
        }
        EXPECT_EQ(it.value(), nullptr);
        return out;
    }

    QxSet* set = nullptr;
};

TEST_F(QxSetIterTest, FiltersByNameAndAttribute) {
    struct Case {
        const char* name;  // null: the null atom
        const char* attribute;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, {"=a", "color=red", "=b", "color=blue", "_private=p"}},
        {"", nullptr, {"=a", "=b"}},
        {"color", nullptr, {"color=red", "color=blue"}},
        {"absent", nullptr, {}},
        {nullptr, "type", {"=a", "color=blue"}},
        {"", "type", {"=a"}},
        {"color", "type", {"color=blue"}},
        {nullptr, "absent", {}},
    };
    for (const Case& c : cases) {
        QxSetIter it(set, QxAtom(c.name), QxAtom(c.attribute));
        EXPECT_EQ(walk(it), c.expected) << (c.name ? c.name : "(null)") << "/" << (c.attribute ? c.attribute : "(null)");
    }
}

TEST_F(QxSetIterTest, ShortFormsDefaultAndReset) {
    QxSetIter all(set);
    EXPECT_EQ(walk(all).size(), 5u);
    QxSetIter named(set, QxAtom("color"));
    EXPECT_EQ(walk(named).size(), 2u);

    QxSetIter none;
    EXPECT_EQ(none.next(), nullptr);
    EXPECT_STREQ(none.name(), "");
    QxSet* empty = make("empty");
    none.reset(empty);
    EXPECT_EQ(none.next(), nullptr);
    none.reset(set, QxAtom(""));
    EXPECT_EQ(walk(none), (std::vector<std::string>{"=a", "=b"}));
    none.reset(nullptr);
    EXPECT_EQ(none.next(), nullptr);
    QxSet_unref(empty);
}

TEST_F(QxSetIterTest, RemovingTheCurrentEntryKeepsTheWalkGoing) {
    QxSetIter it(set, QxAtom("color"));
    std::vector<std::string> seen;
    while (QxSet* v = it.next()) {
        seen.push_back(v->name().text());
        set->remove_member(QxAtom("color"));  // the first "color" is the current one
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"red", "blue"}));
    EXPECT_EQ(set->find_member(QxAtom("color")), nullptr);
}

}  // namespace
