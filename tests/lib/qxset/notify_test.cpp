#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/qxset/qxset.h"

namespace {

QxSet* make(const char* name) { return new QxSet(QxAtom(name)); }

int count_call(void* data) {
    ++*static_cast<int*>(data);
    return 0;
}

// An observer that runs arbitrary code when notified.
struct Action {
    std::function<void()> run;
    int calls = 0;
};
int run_action(void* data) {
    auto* a = static_cast<Action*>(data);
    ++a->calls;
    if (a->run) a->run();
    return 0;
}

TEST(QxSetNotifyTest, EveryChangeNotifiesUnlessTheNameIsPrivate) {
    struct Case {
        const char* what;
        std::function<void(QxSet*)> change;
        int calls;
    };
    const Case cases[] = {
        {"add", [](QxSet* s) { s->add_member(QxAtom("a"), make("v")); }, 1},
        {"add private", [](QxSet* s) { s->add_member(QxAtom("_a"), make("v")); }, 0},
        {"add null", [](QxSet* s) { s->add_member(QxAtom("a"), nullptr); }, 0},
        {"set existing", [](QxSet* s) { s->set_member(QxAtom("x"), make("v")); }, 1},
        {"set new", [](QxSet* s) { s->set_member(QxAtom("n"), make("v")); }, 1},
        {"set private", [](QxSet* s) { s->set_member(QxAtom("_x"), make("v")); }, 0},
        {"set null", [](QxSet* s) { s->set_member(QxAtom("x"), nullptr); }, 0},
        {"list replace", [](QxSet* s) { s->set_list_member(make("e"), nullptr); }, 1},
        {"list append", [](QxSet* s) { s->set_list_member(make("f"), nullptr); }, 1},
        {"list private", [](QxSet* s) { s->set_list_member(make("e"), "_l"); }, 0},
        {"remove", [](QxSet* s) { s->remove_member(QxAtom("x")); }, 1},
        {"remove private", [](QxSet* s) { s->remove_member(QxAtom("_x")); }, 0},
        {"remove absent", [](QxSet* s) { s->remove_member(QxAtom("absent")); }, 0},
        {"remove at private", [](QxSet* s) { s->remove_member_at(1); }, 1},
        {"remove at past end", [](QxSet* s) { s->remove_member_at(9); }, 1},
    };
    for (const Case& c : cases) {
        QxSet* s = make("s");
        s->add_member(QxAtom("x"), make("old"));
        s->add_member(QxAtom("_x"), make("old"));
        s->add_member(QxAtom(""), make("e"));
        s->add_member(QxAtom("_l"), make("e"));
        int calls = 0;
        ASSERT_GT(s->add_dependant(count_call, &calls), 0);
        c.change(s);
        EXPECT_EQ(calls, c.calls) << c.what;
        QxSet_unref(s);
    }
}

// root -> a -> b -> leaf, all linked from the root down.
struct LinkedTree : ::testing::Test {
    void SetUp() override {
        root = make("root");
        a = make("a");
        b = make("b");
        root->add_member(QxAtom("a"), a);
        a->add_member(QxAtom("b"), b);
        b->add_member(QxAtom("leaf"), make("1"));
        root->link();
        ASSERT_GT(root->add_dependant(count_call, &root_calls), 0);
        ASSERT_GT(a->add_dependant(count_call, &a_calls), 0);
    }
    void TearDown() override { QxSet_unref(root); }

    QxSet *root = nullptr, *a = nullptr, *b = nullptr;
    int root_calls = 0, a_calls = 0;
};

TEST_F(LinkedTree, AChangeDeepInTheTreeReachesEveryAncestor) {
    EXPECT_TRUE(a->is_linked());
    EXPECT_TRUE(b->is_linked());
    b->set_member(QxAtom("leaf"), make("2"));
    EXPECT_EQ(a_calls, 1);
    EXPECT_EQ(root_calls, 1);
    b->set_member(QxAtom("_hidden"), make("3"));
    EXPECT_EQ(root_calls, 1);
    // A member added later to a linked set is linked too.
    QxSet* c = make("c");
    b->add_member(QxAtom("c"), c);
    EXPECT_EQ(root_calls, 2);
    EXPECT_TRUE(c->is_linked());
    c->add_member(QxAtom("x"), make("y"));
    EXPECT_EQ(root_calls, 3);
    EXPECT_EQ(a_calls, 3);
}

TEST_F(LinkedTree, ARemovedOrReplacedMemberNoLongerNotifies) {
    QxSet* old_b = b;
    {
        QxSet_ref(old_b);
        a->set_member(QxAtom("b"), make("b2"));
        EXPECT_EQ(root_calls, 1);
        ASSERT_NE(old_b->dependants(), nullptr);
        EXPECT_EQ(old_b->dependants()->count(), 0);  // a's callback left with the entry
        old_b->add_member(QxAtom("z"), make("z"));
        EXPECT_EQ(root_calls, 1);
        QxSet_unref(old_b);
    }
    QxSet* new_b = a->find_member(QxAtom("b"));
    new_b->add_member(QxAtom("z"), make("z"));
    EXPECT_EQ(root_calls, 2);
    a->remove_member(QxAtom("b"));
    EXPECT_EQ(root_calls, 3);
    EXPECT_EQ(a->dependants()->count(), 2);  // root's link and the test's observer
}

TEST(QxSetNotifyTest, ACycleOfLinkedSetsEnds) {
    QxSet* x = make("x");
    QxSet* y = make("y");
    QxSet_ref(x);
    x->add_member(QxAtom("y"), y);
    y->add_member(QxAtom("x"), x);
    x->add_member(QxAtom("self"), x);
    x->link();
    EXPECT_TRUE(y->is_linked());
    int calls = 0;
    x->add_dependant(count_call, &calls);
    y->add_member(QxAtom("z"), make("z"));
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 3);
    // Break the cycles so both sets go.
    y->remove_member(QxAtom("x"));
    x->remove_member(QxAtom("self"));
    QxSet_unref(x);
}

TEST(QxSetNotifyTest, CallbacksMayRemoveThemselvesOrOthersWhileRunning) {
    QxSet* s = make("s");
    Action first, second, third;
    int first_id = s->add_dependant(run_action, &first);
    int second_id = s->add_dependant(run_action, &second);
    s->add_dependant(run_action, &third);
    // The first removes itself and the one after it.
    first.run = [&] {
        s->remove_dependant(first_id);
        s->remove_dependant(second_id);
    };
    s->notify();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(third.calls, 1);
    EXPECT_EQ(s->dependants()->count(), 1);
    s->notify();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(third.calls, 2);
    QxSet_unref(s);
}

TEST(QxSetNotifyTest, AnObserverThatDropsTheChangedMemberIsSafe) {
    QxSet* root = make("root");
    QxSet* child = make("child");
    root->add_member(QxAtom("c"), child);
    root->link();
    Action drop;
    drop.run = [&] { root->remove_member(QxAtom("c")); };
    root->add_dependant(run_action, &drop);
    // child's notify runs root's link callback, whose observer removes the
    // entry that registered the very callback that is running.
    QxSet_ref(child);
    child->add_member(QxAtom("x"), make("y"));
    EXPECT_EQ(root->find_member(QxAtom("c")), nullptr);
    EXPECT_EQ(child->dependants()->count(), 0);
    EXPECT_GE(drop.calls, 1);
    QxSet_unref(child);
    QxSet_unref(root);
}

TEST(QxSetNotifyTest, CallbackIdsAreUniqueAndRemovalTakesTheFirstOfAnId) {
    QxSet* s = make("s");
    int calls = 0;
    int id1 = s->add_dependant(count_call, &calls);
    int id2 = s->add_dependant(count_call, &calls);
    EXPECT_GT(id1, 0);
    EXPECT_GT(id2, id1);
    s->add_dependant(nullptr, nullptr);  // no function: skipped quietly
    s->remove_dependant(id1);
    s->remove_dependant(id1);  // gone already: nothing more goes
    s->remove_dependant(12345678);
    EXPECT_EQ(s->dependants()->count(), 2);
    s->notify();
    EXPECT_EQ(calls, 1);
    QxSet_unref(s);
}

}  // namespace
