// The scope of a reader that builds sets as it goes (the text reader and the
// binary decoder). A set read at a depth is defined there when it closes and
// is then appended to the set open at that depth, so the definitions of a
// depth are the named member sets of its open set, newest last. They are
// indexed only when a reference is looked up, which keeps reading a set as
// cheap as building it; the visible names are those of QxScope.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "lib/qxset/qxptrindex.h"
#include "lib/qxset/qxscope.h"
#include "lib/qxset/qxset.h"

// Maps name atoms to sets; the newest entry of a name wins.
class QxNameIndex {
public:
    void put(const QxAtom& name, QxSet* set) { index_.put(name.rep(), set); }
    QxSet* get(const QxAtom& name) const { return index_.get(name.rep()); }
    void clear() { index_.clear(); }
    void trim(size_t keep) { index_.trim(keep); }

private:
    QxPtrIndex<QxSet> index_;
};

class QxReadScope {
public:
    explicit QxReadScope(QxSet* database) : database_(database) { levels_[0].set = root_of(database); }
    // Makes the scope as new for another read. The indexes keep their memory
    // unless they grew large, so that a thread that reads many short texts
    // sets up nothing again, and one big text leaves nothing large behind.
    void reset(QxSet* database) {
        constexpr size_t kKeptSlots = 1024;
        // A read that looked nothing up indexed nothing: push() makes each
        // level it opens as new, and levels above the depth are not read.
        if (looked_up_) {
            for (int d = 1; d <= deepest_; ++d) {
                Level& l = levels_[static_cast<size_t>(d)];
                l.set = nullptr;
                l.indexed = nullptr;
                l.index.trim(kKeptSlots);
            }
            database_index_.trim(kKeptSlots);
            looked_up_ = false;
        }
        deepest_ = depth_ = 0;
        database_ = database;
        levels_[0].set = database ? database : default_root();
        database_indexed_ = false;
    }
    int depth() const { return depth_; }
    QxSet* top() const { return levels_[static_cast<size_t>(depth_)].set; }
    bool push(QxSet* set) {
        if (depth_ + 1 >= QxScope::kLevels) return false;
        Level& l = levels_[static_cast<size_t>(++depth_)];
        deepest_ = std::max(deepest_, depth_);
        l.set = set;
        l.indexed = nullptr;
        l.index.clear();
        return true;
    }
    void pop() {
        if (depth_ > 0) --depth_;
    }
    QxSet* lookup(const QxAtom& name) {
        looked_up_ = true;
        for (int d = depth_; d > 0; --d) {
            Level& l = levels_[static_cast<size_t>(d)];
            catch_up(l);
            if (QxSet* s = l.index.get(name)) return s;
        }
        if (!database_) return nullptr;
        if (!database_indexed_) {
            QxSetIter classes(database_);
            while (QxSet* cls = classes.next()) {
                QxSetIter objects(cls);
                while (QxSet* obj = objects.next()) database_index_.put(obj->name(), obj);
            }
            database_indexed_ = true;
        }
        return database_index_.get(name);
    }

private:
    using Node = QxSetMembers::Node;
    static QxSet* default_root() {
        static QxSet root{QxAtom::empty_atom()};
        return &root;
    }
    static QxSet* root_of(QxSet* database) { return database ? database : default_root(); }
    struct Level {
        QxSet* set = nullptr;
        const Node* indexed = nullptr;  // the last member indexed
        QxNameIndex index;
    };
    static void catch_up(Level& l) {
        const QxSetMembers* members = l.set->members();
        if (!members) return;
        const Node* n = l.indexed ? l.indexed->next.get() : members->head();
        for (; n; n = n->next.get()) {
            // The name's record is not read: far away, and not needed here.
            if (n->item.value && n->item.value->name().has_text()) l.index.put(n->item.value->name(), n->item.value);
            l.indexed = n;
        }
    }

    std::array<Level, QxScope::kLevels> levels_;
    int depth_ = 0;
    int deepest_ = 0;  // the deepest level used since the scope was new
    QxSet* database_;
    QxNameIndex database_index_;
    bool database_indexed_ = false;
    bool looked_up_ = false;  // since the last reset
};

