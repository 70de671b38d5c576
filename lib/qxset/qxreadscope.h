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

#include "lib/qxset/qxscope.h"
#include "lib/qxset/qxset.h"

// Maps name atoms to sets; the newest entry of a name wins.
class QxNameIndex {
public:
    void put(const QxAtom& name, QxSet* set) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot& s = probe(slots_, name.rep());
        if (!s.key) ++count_;
        s = Slot{name.rep(), set};
    }
    QxSet* get(const QxAtom& name) const {
        return slots_.empty() ? nullptr : probe(const_cast<std::vector<Slot>&>(slots_), name.rep()).set;
    }
    void clear() {
        if (count_) std::fill(slots_.begin(), slots_.end(), Slot{});
        count_ = 0;
    }

private:
    struct Slot {
        const void* key = nullptr;
        QxSet* set = nullptr;
    };
    static Slot& probe(std::vector<Slot>& slots, const void* key) {
        const size_t mask = slots.size() - 1;
        size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull >> 40) & mask;
        while (slots[i].key && slots[i].key != key) i = (i + 1) & mask;
        return slots[i];
    }
    void grow() {
        std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (const Slot& s : slots_)
            if (s.key) probe(bigger, s.key) = s;
        slots_.swap(bigger);
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

class QxReadScope {
public:
    explicit QxReadScope(QxSet* database) : database_(database) {
        static QxSet default_root{QxAtom::empty_atom()};
        levels_[0].set = database ? database : &default_root;
    }
    int depth() const { return depth_; }
    QxSet* top() const { return levels_[static_cast<size_t>(depth_)].set; }
    bool push(QxSet* set) {
        if (depth_ + 1 >= QxScope::kLevels) return false;
        Level& l = levels_[static_cast<size_t>(++depth_)];
        l.set = set;
        l.indexed = nullptr;
        l.index.clear();
        return true;
    }
    void pop() {
        if (depth_ > 0) --depth_;
    }
    QxSet* lookup(const QxAtom& name) {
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
    QxSet* database_;
    QxNameIndex database_index_;
    bool database_indexed_ = false;
};

