#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/qxset/qxscope.h"

namespace {

// What a scope must answer, kept the plainest way: every definition in one
// list, the newest last.
class ModelScope {
  public:
    void push() { ++depth_; }
    void pop() {
        if (depth_ == 0) return;
        while (!defs_.empty() && defs_.back().level == depth_) defs_.pop_back();
        --depth_;
    }
    void define(const void* key, QxSet* set) {
        for (size_t i = defs_.size(); i-- > 0;) {
            if (defs_[i].key != key) continue;
            if (defs_[i].level == depth_) {
                defs_[i].set = set;
                return;
            }
            break;
        }
        defs_.push_back({key, set, depth_});
    }
    QxSet* lookup(const void* key) const {
        for (size_t i = defs_.size(); i-- > 0;)
            if (defs_[i].key == key) return defs_[i].set;
        return nullptr;
    }
    void clear() {
        defs_.clear();
        depth_ = 0;
    }
    int depth() const { return depth_; }

  private:
    struct Def {
        const void* key;
        QxSet* set;
        int level;
    };
    std::vector<Def> defs_;
    int depth_ = 0;
};

// Random walks of definitions, nesting and clearing: a few keys stay in
// the short list the scope searches in turn, many make it build its table
// halfway, and either way its answers must be the model's at every step.
TEST(QxScopeTest, AnswersAsTheModelWhateverTheNumberOfDefinitions) {
    struct Case {
        const char* what;
        int keys;
        int steps;
        int max_depth;
    };
    const Case cases[] = {
        {"few keys, shallow", 4, 3000, 3},
        {"a list's worth of keys", 16, 3000, 6},
        {"many keys, deep", 120, 6000, 12},
        {"many keys at one level", 300, 4000, 1},
    };
    std::vector<std::unique_ptr<QxSet>> sets;
    for (int i = 0; i < 8; ++i) sets.push_back(std::make_unique<QxSet>(QxAtom(("scope-test-" + std::to_string(i)).c_str())));
    for (const Case& c : cases) {
        std::vector<int> keys(static_cast<size_t>(c.keys));
        std::mt19937 rng(static_cast<unsigned>(c.keys * 7919 + c.steps));
        QxScope scope;
        ModelScope model;
        std::vector<QxSet*> pushed;
        for (int step = 0; step < c.steps; ++step) {
            const unsigned op = rng() % 100;
            const void* key = &keys[rng() % keys.size()];
            QxSet* set = sets[rng() % sets.size()].get();
            if (op < 60) {
                ASSERT_TRUE(scope.define(key, set)) << c.what;
                model.define(key, set);
            } else if (op < 75 && model.depth() < c.max_depth) {
                ASSERT_TRUE(scope.push(set)) << c.what;
                pushed.push_back(set);
                model.push();
            } else if (op < 97) {
                scope.pop();
                model.pop();
                if (!pushed.empty()) pushed.pop_back();
            } else {
                scope.clear();
                model.clear();
                pushed.clear();
            }
            ASSERT_EQ(scope.depth(), model.depth()) << c.what << " step " << step;
            if (!pushed.empty()) {
                ASSERT_EQ(scope.top(), pushed.back()) << c.what << " step " << step;
            }
            for (const int& k : keys)
                ASSERT_EQ(scope.lookup(&k), model.lookup(&k)) << c.what << " step " << step << " key " << (&k - keys.data());
        }
    }
}

// A scope cleared after a large text answers for nothing it held, and a
// short text after it is answered from the short list again.
TEST(QxScopeTest, ClearedAfterManyDefinitionsForgetsThemAll) {
    std::vector<int> keys(500);
    QxSet a(QxAtom("scope-test-a")), b(QxAtom("scope-test-b"));
    QxScope scope;
    ASSERT_TRUE(scope.push(&a));
    for (const int& k : keys) ASSERT_TRUE(scope.define(&k, &a));
    scope.clear();
    EXPECT_EQ(scope.depth(), 0);
    for (const int& k : keys) ASSERT_EQ(scope.lookup(&k), nullptr);
    ASSERT_TRUE(scope.define(&keys[3], &b));
    EXPECT_EQ(scope.lookup(&keys[3]), &b);
    EXPECT_EQ(scope.lookup(&keys[4]), nullptr);
}

}  // namespace
