#include "lib/qxset/qxscope.h"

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
        for (const Def& d : defs_)
            if (const int32_t s = find_slot(d.key); s >= 0) erase_slot(static_cast<size_t>(s));
        defs_.clear();
    }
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
    for (size_t i = defs_.size(); i-- > mark;) {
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
        int32_t s = find_slot(k);
        if (s >= 0) {
            Def& head = defs_[static_cast<size_t>(slots_[static_cast<size_t>(s)].head)];
            // Same level: the new one hides the old for as long as both live.
            if (head.level == depth_) {
                head.set = set;
                return true;
            }
            defs_.push_back(Def{k, set, slots_[static_cast<size_t>(s)].head, depth_});
            slots_[static_cast<size_t>(s)].head = static_cast<int32_t>(defs_.size() - 1);
            return true;
        }
        if ((used_ + 1) * 2 > slots_.size()) grow();
        defs_.push_back(Def{k, set, -1, depth_});
        const size_t mask = slots_.size() - 1;
        size_t i = home(k);
        while (slots_[i].head >= 0) i = (i + 1) & mask;
        slots_[i] = Slot{k, static_cast<int32_t>(defs_.size() - 1)};
        ++used_;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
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
