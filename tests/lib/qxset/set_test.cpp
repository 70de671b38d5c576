#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxset/qxset.h"

namespace {

QxSet* make(const char* name) { return new QxSet(QxAtom(name)); }

// Holds one counted reference to a set for the length of a test, so that
// counts can be read after its other holders are gone.
struct Held {
    explicit Held(QxSet* s) : set(s) { QxSet_ref(set); }
    ~Held() { QxSet_unref(set); }
    QxSet* set;
};

std::vector<std::string> names_of(const QxSet* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->member_count(); ++i)
        out.push_back(std::string(s->name_at(i).text()) + "=" + s->member_at(i)->name().text());
    return out;
}

TEST(QxSetTest, NewSetHasCountZeroAndOneUnrefFreesIt) {
    QxSet* child = make("red");
    Held keep(child);
    QxSet* parent = make("obj");
    EXPECT_EQ(parent->refcount(), 0);
    EXPECT_EQ(parent->member_count(), 0);
    EXPECT_EQ(parent->members(), nullptr);
    ASSERT_EQ(parent->add_member(QxAtom("color"), child), 0);
    EXPECT_EQ(child->refcount(), 2);
    QxSet_unref(parent);  // frees the parent, whose entry releases the child
    EXPECT_EQ(child->refcount(), 1);
}

TEST(QxSetTest, AddMemberHandsOwnershipAndSharingCountsEveryHolder) {
    QxSet* a = make("a");
    QxSet* b = make("b");
    QxSet* shared = make("shared");
    ASSERT_EQ(a->add_member(QxAtom("m"), shared), 0);
    EXPECT_EQ(shared->refcount(), 1);
    ASSERT_EQ(b->add_member(QxAtom("m"), shared), 0);
    ASSERT_EQ(b->add_member(QxAtom("again"), shared), 0);
    EXPECT_EQ(shared->refcount(), 3);
    QxSet_unref(b);
    EXPECT_EQ(shared->refcount(), 1);
    EXPECT_EQ(a->find_member(QxAtom("m")), shared);
    QxSet_unref(a);  // frees shared too; the sanitizer reports any leak
}

TEST(QxSetTest, RefReturnsTheCountAndNullOrTagPointersAreIgnored) {
    EXPECT_EQ(QxSet_ref(nullptr), 0);
    for (uintptr_t tag = 1; tag < 10; ++tag) QxSet_unref(reinterpret_cast<QxSet*>(tag));
    QxSet_unref(nullptr);
    QxSet* s = make("s");
    EXPECT_EQ(QxSet_ref(s), 1);
    EXPECT_EQ(QxSet_ref(s), 2);
    QxSet_unref(s);
    EXPECT_EQ(s->refcount(), 1);
    QxSet_unref(s);
}

// Every holder is counted, however many there are: the set lives while one
// of them holds it and goes with the last (a count that stopped at a limit
// kept such a set for the rest of the run).
TEST(QxSetTest, EveryHolderIsCountedAndTheLastOneFreesTheSet) {
    constexpr int kHolders = 70000;  // past any 16-bit count
    const char* name = "held-by-many";
    QxSet* shared = make(name);
    std::vector<QxSet*> parents;
    for (int i = 0; i < kHolders; ++i) {
        QxSet* p = make("holder");
        QxSet_ref(p);
        ASSERT_EQ(p->add_member(QxAtom("m"), shared), 0);
        parents.push_back(p);
    }
    EXPECT_EQ(shared->refcount(), kHolders);
    for (int i = 0; i + 1 < kHolders; ++i) QxSet_unref(parents[static_cast<size_t>(i)]);
    EXPECT_EQ(shared->refcount(), 1);
    EXPECT_EQ(qxatom_lookup_count(name), 1);
    QxSet_unref(parents.back());
    EXPECT_EQ(qxatom_lookup_count(name), 0);  // the set, the only holder of its name, is gone
}

TEST(QxSetTest, SetMemberResults) {
    QxSet* obj = make("obj");
    QxSet* first = make("1");
    QxSet* second = make("2");
    Held keep_first(first), keep_second(second);

    EXPECT_EQ(obj->set_member(QxAtom("x"), nullptr), -1);
    EXPECT_EQ(obj->members(), nullptr);  // nothing changed, not even the list

    EXPECT_EQ(obj->set_member(QxAtom("x"), first), 0);  // no such name: appended
    EXPECT_EQ(obj->add_member(QxAtom("x"), make("dup")), 0);
    EXPECT_EQ(first->refcount(), 2);

    EXPECT_EQ(obj->set_member(QxAtom("x"), second), 1);  // replaces the first entry only
    EXPECT_EQ(first->refcount(), 1);
    EXPECT_EQ(second->refcount(), 2);
    EXPECT_EQ(names_of(obj), (std::vector<std::string>{"x=2", "x=dup"}));

    EXPECT_EQ(obj->set_member(QxAtom("x"), second), 1);  // the same set again
    EXPECT_EQ(second->refcount(), 2);
    QxSet_unref(obj);
    EXPECT_EQ(second->refcount(), 1);
}

// The new set may live only inside the one it replaces.
TEST(QxSetTest, SetMemberTakesTheNewSetBeforeReleasingTheOld) {
    QxSet* obj = make("obj");
    QxSet* outer = make("outer");
    QxSet* inner = make("inner");
    outer->add_member(QxAtom("in"), inner);
    obj->set_member(QxAtom("v"), outer);
    EXPECT_EQ(obj->set_member(QxAtom("v"), inner), 1);
    EXPECT_EQ(obj->find_member(QxAtom("v")), inner);
    EXPECT_EQ(inner->refcount(), 1);
    QxSet_unref(obj);
}

TEST(QxSetTest, SetListMemberKeepsOneElementPerValue) {
    QxSet* list = make("list");
    QxSet* red = make("red");
    QxSet* red2 = make("red");
    Held keep_red(red);
    EXPECT_EQ(list->set_list_member(nullptr, nullptr), -1);
    EXPECT_EQ(list->set_list_member(red, nullptr), 1);  // appended under the empty name
    EXPECT_EQ(list->name_at(0), QxAtom::empty_atom());
    EXPECT_EQ(list->set_list_member(make("blue"), ""), 1);
    EXPECT_EQ(list->set_list_member(make("red"), "tagged"), 1);  // other name, other list
    EXPECT_EQ(list->set_list_member(red2, nullptr), 0);  // same value: replaces in place
    EXPECT_EQ(list->member_at(0), red2);
    EXPECT_EQ(red->refcount(), 1);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"=red", "=blue", "tagged=red"}));
    QxSet_unref(list);
}

TEST(QxSetTest, DuplicateNamesFindAndRemoveTheFirstOnly) {
    QxSet* s = make("s");
    s->add_member(QxAtom("n"), make("one"));
    s->add_member(QxAtom("n"), make("two"));
    s->add_member(QxAtom("m"), make("three"));
    EXPECT_STREQ(s->find_member(QxAtom("n"))->name().text(), "one");
    EXPECT_EQ(s->find_member(QxAtom("absent")), nullptr);
    EXPECT_EQ(s->remove_member(QxAtom("n")), 0);
    EXPECT_EQ(names_of(s), (std::vector<std::string>{"n=two", "m=three"}));
    EXPECT_EQ(s->remove_member(QxAtom("absent")), -1);
    EXPECT_EQ(s->remove_member(QxAtom("m")), 0);
    EXPECT_EQ(s->remove_member(QxAtom("n")), 0);
    EXPECT_EQ(s->member_count(), 0);
    EXPECT_EQ(s->remove_member(QxAtom("n")), -1);  // list present, empty
    QxSet_unref(s);

    QxSet* bare = make("bare");
    EXPECT_EQ(bare->remove_member(QxAtom("n")), -1);  // no members list at all
    EXPECT_EQ(bare->remove_member_at(0), -1);
    QxSet_unref(bare);
}

// Finding by text must give what finding by the interned atom gives, in
// small sets (texts compared) and large ones (atoms compared) alike.
TEST(QxSetTest, FindMemberTextAgreesWithTheAtom) {
    ASSERT_EQ(QxAtom("dgd").rep()->hash, QxAtom("eaa").rep()->hash);  // same hash, other text
    for (int fill : {0, 3, 40}) {
        QxSet* s = make("s");
        for (int i = 0; i < fill; ++i) s->add_member(QxAtom(("f" + std::to_string(i)).c_str()), make("filler"));
        s->add_member(QxAtom("dgd"), make("collides"));
        s->add_member(QxAtom("n"), make("one"));
        s->add_member(QxAtom("n"), make("two"));
        s->add_member(QxAtom::empty_atom(), make("element"));
        s->add_member(QxAtom("\xe9t\xe9"), make("high"));
        for (const char* text : {"n", "eaa", "dgd", "", "\xe9t\xe9", "absent", "f1", "f", "n ", "dg"}) {
            const QxSet* want = s->find_member(QxAtom(text));
            EXPECT_EQ(s->find_member_text(text), want) << fill << " '" << text << "'";
        }
        EXPECT_STREQ(s->find_member_text("n")->name().text(), "one");
        EXPECT_EQ(s->find_member_text("eaa"), nullptr) << fill;
        QxSet_unref(s);
    }
    QxSet* bare = make("bare");
    EXPECT_EQ(bare->find_member_text("n"), nullptr);
    EXPECT_EQ(bare->find_member_text(""), nullptr);
    QxSet_unref(bare);
}

TEST(QxSetTest, PositionsOfMemberAtNameAtAndRemoveMemberAt) {
    struct Case {
        int position;
        const char* member;  // member_at / name_at, null past the end
        std::vector<std::string> after_remove;
    };
    const Case cases[] = {
        {-3, "a", {"x=a", "y=b", "z=c"}},  // negative reads the first, removes nothing
        {0, "a", {"y=b", "z=c"}},
        {1, "b", {"x=a", "z=c"}},
        {2, "c", {"x=a", "y=b"}},
        {3, nullptr, {"x=a", "y=b", "z=c"}},
    };
    for (const Case& c : cases) {
        QxSet* s = make("s");
        s->add_member(QxAtom("x"), make("a"));
        s->add_member(QxAtom("y"), make("b"));
        s->add_member(QxAtom("z"), make("c"));
        QxSet* m = s->member_at(c.position);
        if (c.member) {
            ASSERT_NE(m, nullptr) << c.position;
            EXPECT_STREQ(m->name().text(), c.member) << c.position;
            EXPECT_FALSE(s->name_at(c.position).is_null());
        } else {
            EXPECT_EQ(m, nullptr) << c.position;
            EXPECT_TRUE(s->name_at(c.position).is_null()) << c.position;
        }
        EXPECT_EQ(s->remove_member_at(c.position), 0) << c.position;
        EXPECT_EQ(names_of(s), c.after_remove) << c.position;
        // The tail stays right: appending after a removal lands at the end.
        s->add_member(QxAtom("w"), make("d"));
        EXPECT_EQ(names_of(s).back(), "w=d") << c.position;
        QxSet_unref(s);
    }
}

QxSet* make_tree() {
    QxSet* root = make("root");
    QxSet* host = make("host");
    host->add_member(QxAtom("type"), make("host"));
    host->add_member(QxAtom("addr"), make("10.0.0.1"));
    root->add_member(QxAtom("h"), host);
    root->add_member(QxAtom(""), make("elem"));
    return root;
}

TEST(QxSetTest, CopyDepthZeroSharesEveryMember) {
    QxSet* src = make_tree();
    QxSet* copy = QxSet_copy(src, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_EQ(copy->refcount(), 0);
    EXPECT_EQ(copy->name(), src->name());
    ASSERT_EQ(copy->member_count(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(copy->member_at(i), src->member_at(i));
        EXPECT_EQ(copy->name_at(i), src->name_at(i));
        EXPECT_EQ(src->member_at(i)->refcount(), 2);
    }
    QxSet_unref(copy);
    EXPECT_EQ(src->member_at(0)->refcount(), 1);
    QxSet_unref(src);
}

TEST(QxSetTest, CopyDepthOneCopiesOneLevelAndMinusOneTheWholeTree) {
    QxSet* src = make_tree();
    src->link();
    QxSet* one = QxSet_copy(src, 1);
    QxSet* deep = QxSet_copy(src, -1);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(deep, nullptr);
    EXPECT_FALSE(deep->is_linked());
    QxSet* src_host = src->find_member(QxAtom("h"));
    QxSet* one_host = one->find_member(QxAtom("h"));
    QxSet* deep_host = deep->find_member(QxAtom("h"));
    EXPECT_NE(one_host, src_host);
    EXPECT_EQ(one_host->find_member(QxAtom("type")), src_host->find_member(QxAtom("type")));
    EXPECT_NE(deep_host, src_host);
    EXPECT_NE(deep_host->find_member(QxAtom("type")), src_host->find_member(QxAtom("type")));
    EXPECT_EQ(deep_host->find_member(QxAtom("type"))->name(), QxAtom("host"));
    EXPECT_EQ(names_of(deep_host), names_of(src_host));
    EXPECT_EQ(deep->name_at(1), QxAtom::empty_atom());
    EXPECT_EQ(src_host->find_member(QxAtom("type"))->refcount(), 2);  // src and the depth-1 copy
    QxSet_unref(one);
    QxSet_unref(deep);
    QxSet_unref(src);
    EXPECT_EQ(QxSet_copy(nullptr, -1), nullptr);
}

TEST(QxSetTest, WholeTreeCopyOfASetThatHoldsItselfFails) {
    QxSet* a = make("a");
    QxSet* b = make("b");
    Held keep_a(a);
    a->add_member(QxAtom("b"), b);
    b->add_member(QxAtom("a"), a);
    EXPECT_EQ(QxSet_copy(a, -1), nullptr);
    QxSet* shallow = QxSet_copy(a, 0);  // sharing is fine
    ASSERT_NE(shallow, nullptr);
    EXPECT_EQ(shallow->find_member(QxAtom("b")), b);
    QxSet_unref(shallow);
    // A limited depth ends by itself: a' -> b' -> a'' -> shared b.
    QxSet* limited = QxSet_copy(a, 2);
    ASSERT_NE(limited, nullptr);
    QxSet* a2 = limited->find_member(QxAtom("b"))->find_member(QxAtom("a"));
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(a2, a);
    EXPECT_EQ(a2->find_member(QxAtom("b")), b);
    QxSet_unref(limited);
    // Break the cycle so both go.
    b->remove_member(QxAtom("a"));
}

TEST(QxSetTest, ConstructorAppendsGivenEntriesWithTheirOwnReferences) {
    QxSet* v = make("v");
    Held keep(v);
    {
        const QxSetEntry entries[] = {QxSetEntry(QxAtom("p"), v), QxSetEntry(QxAtom("q"), nullptr),
                                      QxSetEntry(QxAtom("r"), v)};
        QxSet* s = new QxSet(QxAtom("s"), entries, 3);
        EXPECT_EQ(names_of(s), (std::vector<std::string>{"p=v", "r=v"}));
        EXPECT_EQ(v->refcount(), 5);
        QxSet_unref(s);
        EXPECT_EQ(v->refcount(), 3);
    }
    EXPECT_EQ(v->refcount(), 1);
}

}  // namespace
