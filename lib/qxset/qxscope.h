// The names visible while one set text (or encoding) is read or written.
//
// A definition made at a depth stays visible until the set open at that
// depth closes; a newer definition of the same key hides older ones until
// its own set closes. Keys are pointers: a name atom's record (QxScope::key)
// or a set itself.
//
// The scope holds 64 levels: the root and at most 63 nested sets. Deeper
// input is refused by push(), so that texts from outside cannot exhaust the
// stack of the recursive readers and writers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/qxset/qxset.h"

class QxScope {
public:
    static constexpr int kLevels = 64;
    enum class Keying { by_name, by_set };

    // The root is the database or, without one, the default root set (the
    // empty name). With a database every member of every member (the objects
    // of each class) is defined at level 0, keyed as asked. ok() is false
    // when memory ran out meanwhile.
    explicit QxScope(QxSet* database = nullptr, Keying keying = Keying::by_name);
    QxScope(const QxScope&) = delete;
    QxScope& operator=(const QxScope&) = delete;

    bool ok() const { return ok_; }
    // Back to a scope without a database, as a new one would be, keeping a
    // small table's memory.
    void clear();
    static const void* key(const QxAtom& name) { return name.rep(); }
    static const void* key(const QxSet* set) { return set; }

    int depth() const { return depth_; }
    // The set open at the current depth (the root at depth 0).
    QxSet* top() const { return stack_[static_cast<size_t>(depth_)]; }
    // False, changing nothing, when all levels are in use.
    bool push(QxSet* set);
    // Closes the current depth, dropping the definitions made in it.
    void pop();

    // Defines the key at the current depth; false when memory runs out.
    bool define(const void* key, QxSet* set) noexcept;
    // The newest visible definition, or null.
    QxSet* lookup(const void* key) const {
        const int32_t d = newest(key);
        return d < 0 ? nullptr : defs_[static_cast<size_t>(d)].set;
    }

private:
    struct Def {
        const void* key;
        QxSet* set;
        int32_t prev;  // the definition it hides, -1 for none
        int32_t level;
    };
    struct Slot {
        const void* key;
        int32_t head;  // -1: empty slot
    };

    // A few definitions are searched in turn, newest first: for the short
    // texts of messages that costs less than keeping the table. Past this
    // many the table is built and kept up until the scope is cleared.
    static constexpr size_t kListedDefs = 16;

    // The index in defs_ of the key's newest definition, or -1.
    int32_t newest(const void* key) const {
        if (!indexed_) {
            for (size_t i = defs_.size(); i-- > 0;)
                if (defs_[i].key == key) return static_cast<int32_t>(i);
            return -1;
        }
        const int32_t s = find_slot(key);
        return s < 0 ? -1 : slots_[static_cast<size_t>(s)].head;
    }
    // Builds the table over the definitions made so far.
    void index_all();
    void insert_slot(const void* key, int32_t head);
    size_t home(const void* key) const {
        auto k = reinterpret_cast<uintptr_t>(key);
        return static_cast<size_t>(((k >> 3) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    int32_t find_slot(const void* key) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(key);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.head < 0) return -1;
            if (s.key == key) return static_cast<int32_t>(i);
        }
    }
    void grow();
    void erase_slot(size_t index);

    std::vector<Def> defs_;    // a stack: the newest definitions last
    std::vector<Slot> slots_;  // open addressing, a power of two
    size_t used_ = 0;
    unsigned shift_ = 0;
    std::array<QxSet*, kLevels> stack_{};
    std::array<uint32_t, kLevels> mark_{};  // defs_ size when each level opened
    int depth_ = 0;
    bool indexed_ = false;  // slots_ holds every key of defs_
    bool ok_ = true;
};
