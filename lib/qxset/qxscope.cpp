#include "lib/qxset/qxscope.h"

#include <algorithm>
#include <bit>
#include <new>

namespace {

// Made once on first need, never changed: it only names the root.
QxSet* default_root() {
    static QxSet root{QxAtom::empty_atom()};
    return &root;
}

}  // namespace

QxScope::QxScope(QxSet* database, Keying keying) {
    stack_[0] = database ? database : default_root();
    try {
        slots_.assign(64, Slot{nullptr, -1});
        shift_ = 64 - 6;
    } catch (const std::bad_alloc&) {
        ok_ = false;
        return;
    }
    if (!database) return;
    QxSetIter classes(database);
    while (QxSet* cls = classes.next()) {
        QxSetIter objects(cls);
        while (QxSet* obj = objects.next()) {
            const void* k = keying == Keying::by_name ? key(obj->name()) : key(obj);
            if (!define(k, obj)) {
                ok_ = false;
                return;
            }
        }
    }
}

void QxScope::clear() {
    while (depth_ > 0) pop();
    constexpr size_t kFirstSlots = 64;
    if (slots_.size() > kFirstSlots || !ok_) {
        try {
            std::vector<Slot>(kFirstSlots, Slot{nullptr, -1}).swap(slots_);
            std::vector<Def>().swap(defs_);
            shift_ = 64 - 6;
            used_ = 0;
            ok_ = true;
        } catch (const std::bad_alloc&) {
            ok_ = false;
        }
    } else {
        // What is left is defined at the root, one definition a key.
        if (indexed_)
            for (const Def& d : defs_)
                if (const int32_t s = find_slot(d.key); s >= 0) erase_slot(static_cast<size_t>(s));
        defs_.clear();
    }
    indexed_ = false;
    stack_[0] = default_root();
}

bool QxScope::push(QxSet* set) {
    if (depth_ + 1 >= kLevels) return false;
    ++depth_;
    stack_[static_cast<size_t>(depth_)] = set;
    mark_[static_cast<size_t>(depth_)] = static_cast<uint32_t>(defs_.size());
    return true;
}

void QxScope::pop() {
    if (depth_ == 0) return;
    const size_t mark = mark_[static_cast<size_t>(depth_)];
    // Everything defined since this level opened sits at the end of defs_,
    // and each is the head of its key's chain: later, deeper ones are gone.
    for (size_t i = defs_.size(); indexed_ && i-- > mark;) {
        const Def& d = defs_[i];
        const int32_t s = find_slot(d.key);
        if (s < 0) continue;
        if (d.prev >= 0)
            slots_[static_cast<size_t>(s)].head = d.prev;
        else
            erase_slot(static_cast<size_t>(s));
    }
    defs_.resize(mark);
    stack_[static_cast<size_t>(depth_)] = nullptr;
    --depth_;
}

bool QxScope::define(const void* k, QxSet* set) noexcept {
    try {
        if (!indexed_ && defs_.size() >= kListedDefs) index_all();
        const int32_t h = newest(k);
        if (h >= 0) {
            Def& head = defs_[static_cast<size_t>(h)];
            // Same level: the new one hides the old for as long as both live.
            if (head.level == depth_) {
                head.set = set;
                return true;
            }
            defs_.push_back(Def{k, set, h, depth_});
            if (indexed_) slots_[static_cast<size_t>(find_slot(k))].head = static_cast<int32_t>(defs_.size() - 1);
            return true;
        }
        if (indexed_ && (used_ + 1) * 2 > slots_.size()) grow();
        defs_.push_back(Def{k, set, -1, depth_});
        if (indexed_) insert_slot(k, static_cast<int32_t>(defs_.size() - 1));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void QxScope::index_all() {
    size_t size = std::max<size_t>(64, slots_.size());
    while ((defs_.size() + 1) * 2 > size) size *= 2;
    std::vector<Slot>(size, Slot{nullptr, -1}).swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    used_ = 0;
    // In order of definition, so that each key's slot ends at its newest.
    for (size_t i = 0; i < defs_.size(); ++i) {
        const int32_t s = find_slot(defs_[i].key);
        if (s >= 0)
            slots_[static_cast<size_t>(s)].head = static_cast<int32_t>(i);
        else
            insert_slot(defs_[i].key, static_cast<int32_t>(i));
    }
    indexed_ = true;
}

void QxScope::insert_slot(const void* k, int32_t head) {
    const size_t mask = slots_.size() - 1;
    size_t i = home(k);
    while (slots_[i].head >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{k, head};
    ++used_;
}

void QxScope::grow() {
    std::vector<Slot> bigger(slots_.size() * 2, Slot{nullptr, -1});
    std::swap(bigger, slots_);
    --shift_;
    const size_t mask = slots_.size() - 1;
    for (const Slot& old : bigger) {
        if (old.head < 0) continue;
        size_t i = home(old.key);
        while (slots_[i].head >= 0) i = (i + 1) & mask;
        slots_[i] = old;
    }
}

// Linear probing without tombstones: later members of the cluster move back
// into the hole when their home allows it.
void QxScope::erase_slot(size_t index) {
    const size_t mask = slots_.size() - 1;
    size_t hole = index;
    for (size_t i = (index + 1) & mask; slots_[i].head >= 0; i = (i + 1) & mask) {
        const size_t h = home(slots_[i].key);
        // Movable when its home is not within (hole, i].
        const bool between = hole <= i ? (h > hole && h <= i) : (h > hole || h <= i);
        if (!between) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole] = Slot{nullptr, -1};
    --used_;
}
