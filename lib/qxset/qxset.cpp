#include "lib/qxset/qxset.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

inline bool is_private(const QxAtom& name) { return name.text()[0] == '_'; }

// Callback ids are unique while the process runs: 1, 2, ... and back to 1
// before the counter would turn negative.
std::atomic<int32_t> g_next_callback_id{1};

int32_t take_callback_id() {
    int32_t id = g_next_callback_id.load(std::memory_order_relaxed);
    while (!g_next_callback_id.compare_exchange_weak(id, id == INT32_MAX ? 1 : id + 1, std::memory_order_relaxed)) {
    }
    return id;
}

// The sets on the way from the root of a deep copy to the set being copied.
struct CopyPath {
    const QxSet* set;
    const CopyPath* up;
};

QxSet* copy_set(const QxSet* set, int depth, const CopyPath* path) {
    // A whole-tree copy of a set inside itself would never end; a copy of
    // limited depth ends by itself, sharing at the last level.
    if (depth < 0)
        for (const CopyPath* p = path; p; p = p->up)
            if (p->set == set) return nullptr;
    std::unique_ptr<QxSet> copy;
    try {
        copy = std::make_unique<QxSet>(set->name());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const CopyPath here{set, path};
    if (const QxSetMembers* members = set->members()) {
        for (auto* n = members->head(); n; n = n->next.get()) {
            QxSet* member = n->item.value;
            if (!member) continue;
            if (depth != 0) {
                member = copy_set(member, depth - 1, &here);
                if (!member) return nullptr;
            }
            if (copy->add_member(n->item.name, member) != 0) {
                if (depth != 0) QxSet_unref(member);
                return nullptr;
            }
        }
    }
    return copy.release();
}

}  // namespace

QxSetEntry::QxSetEntry(const QxAtom& name_, QxSet* value_) noexcept : name(name_), value(value_) {
    QxSet_ref(value);
}

QxSetEntry::QxSetEntry(QxAtom&& name_, QxSet* value_) noexcept : name(std::move(name_)), value(value_) {
    QxSet_ref(value);
}

QxSetEntry::~QxSetEntry() {
    if (index >= 0 && value) value->remove_dependant(index);
    QxSet_unref(value);
}

QxSet::QxSet(const QxAtom& name, const QxSetEntry* entries, int entry_count, bool linked) : name_(name) {
    linked_ = linked ? 1 : 0;
    for (int i = 0; entries && i < entry_count; ++i)
        if (entries[i].value && ensure_members())
            if (QxSetEntry* e = members_->append(entries[i].name, entries[i].value); e && linked_) link_entry(*e);
}

// Members go first: releasing them removes their callbacks from the member
// sets, never from ours.
QxSet::~QxSet() {
    members_.reset();
    dependants_.reset();
}

bool QxSet::ensure_members() {
    if (members_) return true;
    try {
        members_ = std::make_unique<QxSetMembers>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void QxSet::replace_value(QxSetEntry& entry, QxSet* set) {
    if (entry.value == set) return;
    // Take the new set before the old one goes: the new one may live inside it.
    QxSet_ref(set);
    QxSet* old = entry.value;
    if (entry.index >= 0 && old) old->remove_dependant(entry.index);
    entry.index = -1;
    entry.value = set;
    QxSet_unref(old);
}

QxSet* QxSet::find_member_text(const char* text) const {
    // Past this many entries one interning costs less than touching every
    // entry's record.
    constexpr int kScanLimit = 24;
    if (!members_) return nullptr;
    // The empty name and the null and empty atoms share hash 0 and text "":
    // only the atoms tell them apart.
    if (!*text || members_->count() > kScanLimit) return find_member(QxAtom(text));
    // Texts compared in place: most names differ from the one asked for in
    // their first byte or two, which costs less than hashing the text asked
    // for. The record's text lies beside its count, so the compare touches
    // no more memory than its hash would; names "" stop at their first byte.
    const char first = text[0];
    for (auto* n = members_->head(); n; n = n->next.get()) {
        const char* name = n->item.name.rep()->text();
        if (name[0] != first) continue;
        size_t i = 1;
        while (name[i] == text[i] && text[i]) ++i;
        if (name[i] == text[i]) return n->item.value;
    }
    return nullptr;
}

int QxSet::set_member(const QxAtom& name, QxSet* set) {
    if (!set) return -1;
    if (!ensure_members()) return -1;
    QxSetEntry* entry = find_entry(name);
    if (!entry) return add_member(name, set);
    replace_value(*entry, set);
    if (linked_) link_entry(*entry);
    if (!is_private(name)) notify();
    return 1;
}

int QxSet::set_list_member(QxSet* set, const char* name_text) {
    if (!set) return -1;
    const QxAtom name(name_text ? name_text : "");
    QxSetEntry* entry = members_ ? members_->find_if([&](const QxSetEntry& e) {
        return e.name == name && e.value && e.value->name() == set->name();
    })
                                 : nullptr;
    if (!entry) return add_member(name, set) == 0 ? 1 : -1;
    replace_value(*entry, set);
    if (linked_) link_entry(*entry);
    if (!is_private(name)) notify();
    return 0;
}

template <class Name>
int QxSet::append_member(Name&& name, QxSet* set) {
    if (!set) return -1;
    if (!ensure_members()) return -1;
    QxSetEntry* entry = members_->append(std::forward<Name>(name), set);
    if (!entry) return -1;
    if (linked_) link_entry(*entry);
    // Without callbacks nothing is notified: the name's text is not read.
    if (dependants_ && !is_private(entry->name)) notify();
    return 0;
}

int QxSet::add_member(const QxAtom& name, QxSet* set) { return append_member(name, set); }

int QxSet::add_member(QxAtom&& name, QxSet* set) { return append_member(std::move(name), set); }

int QxSet::remove_member(const QxAtom& name) {
    if (!members_) return -1;
    // The entry, and with it possibly the last holder of name, goes first.
    const bool notifies = !is_private(name);
    if (!members_->remove_first_if([&name](const QxSetEntry& e) { return e.name == name; })) return -1;
    if (notifies) notify();
    return 0;
}

int QxSet::remove_member_at(int position) {
    if (!members_) return -1;
    members_->remove_at(position);
    notify();
    return 0;
}

QxSet* QxSet::member_at(int position) const {
    const QxSetEntry* e = members_ ? members_->at(position) : nullptr;
    return e ? e->value : nullptr;
}

QxAtom QxSet::name_at(int position) const {
    const QxSetEntry* e = members_ ? members_->at(position) : nullptr;
    return e ? e->name : QxAtom();
}

int QxSet::notify() {
    if (!dependants_) return 0;
    // A running callback is never freed (its removal waits for the run to
    // end), so its node's next link is read only after it returns: callbacks
    // may add or remove others meanwhile.
    for (auto* n = dependants_->head(); n;) {
        QxCallback& cb = n->item;
        if (cb.running || cb.removed) {
            n = n->next.get();
            continue;
        }
        cb.running = 1;
        if (cb.function) cb.function(cb.data);
        cb.running = 0;
        auto* next = n->next.get();
        if (cb.removed) dependants_->remove(&cb);
        n = next;
    }
    return 0;
}

int QxSet::add_dependant(QxCallbackFn function, void* data) {
    if (!dependants_) {
        try {
            dependants_ = std::make_unique<QxSetDependants>();
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    const int32_t id = take_callback_id();
    return dependants_->append(id, function, data) ? id : -1;
}

void QxSet::remove_dependant(int id) {
    if (!dependants_) return;
    QxCallback* cb = dependants_->find_if([id](const QxCallback& c) { return c.id == id && !c.removed; });
    if (!cb) return;
    if (cb->running)
        cb->removed = true;
    else
        dependants_->remove(cb);
}

int QxSet::notify_parent(void* parent) { return static_cast<QxSet*>(parent)->notify(); }

void QxSet::link_entry(QxSetEntry& entry) {
    if (entry.index != -1 || !entry.value) return;
    const int id = entry.value->add_dependant(&QxSet::notify_parent, this);
    if (id < 0) return;
    if (!entry.value->linked_) entry.value->link();
    entry.index = id;
}

void QxSet::link() {
    // The flag first, so that a cycle of sets stops here.
    linked_ = 1;
    if (members_)
        for (auto* n = members_->head(); n; n = n->next.get()) link_entry(n->item);
}

// The block pool keeps sets in 32-byte blocks.
static_assert(sizeof(QxSet) <= 32);

int QxSet_ref(QxSet* set) {
    if (!set) return 0;
    ++set->refcount_;
    return set->refcount_ > INT32_MAX ? INT32_MAX : static_cast<int>(set->refcount_);
}

void QxSet_unref(QxSet* set) {
    if (reinterpret_cast<uintptr_t>(set) < 10) return;
    if (--set->refcount_ <= 0) delete set;
}

QxSet* QxSet_copy(const QxSet* set, int depth) { return set ? copy_set(set, depth, nullptr) : nullptr; }

void QxSetIter::reset(const QxSet* set, const QxAtom& name, const QxAtom& attribute) {
    list_ = set ? set->members() : nullptr;
    next_ = list_ ? list_->head() : nullptr;
    current_ = nullptr;
    name_filter_ = name;
    attribute_filter_ = attribute;
}

QxSet* QxSetIter::next() {
    if (!list_) return nullptr;
    while (Node* n = next_) {
        next_ = n->next.get();
        const QxSetEntry& e = n->item;
        if (!name_filter_.is_null() && e.name != name_filter_) continue;
        if (!attribute_filter_.is_null() && !(e.value && e.value->find_member(attribute_filter_))) continue;
        current_ = n;
        return e.value;
    }
    current_ = nullptr;
    return nullptr;
}
