// Object sets: a name atom and an ordered list of named members, each member
// again a set. An attribute "color" = "red" is a member named "color" whose
// set is named "red"; list elements are members named by the empty atom.
//
// Ownership: a new set has reference count 0 and belongs to its maker until
// it is added to a parent (the parent's entry takes a reference) or the maker
// calls QxSet_ref. QxSet_unref destroys a set whose count falls to 0 or less.
// A set is used by one thread at a time and handed to another only whole.
//
// Member names beginning with '_' are private: changing them notifies nobody.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "lib/qxset/qxatom.h"
#include "lib/qxset/qxblocks.h"
#include "lib/qxset/qxlist.h"

class QxSet;

using QxCallbackFn = int (*)(void* data);

// A change callback registered on a set.
struct QxCallback {
    QxCallback(int32_t id_, QxCallbackFn fn, void* data_) noexcept : id(id_), function(fn), data(data_) {}
    int32_t id;
    int32_t running = 0;
    QxCallbackFn function;
    void* data;
    // Removed while it ran: the node stays until the run ends.
    bool removed = false;
};

// One member: its name, the id of the callback it registered in its member
// set (-1 for none) and the member set, of which it holds one reference.
struct QxSetEntry {
    // Takes a reference to value.
    QxSetEntry(const QxAtom& name_, QxSet* value_) noexcept;
    QxSetEntry(QxAtom&& name_, QxSet* value_) noexcept;
    QxSetEntry(const QxSetEntry&) = delete;
    QxSetEntry& operator=(const QxSetEntry&) = delete;
    // Removes the registered callback from the member set and releases it.
    ~QxSetEntry();

    QxAtom name;
    int32_t index = -1;
    QxSet* value;
};

using QxSetMembers = QxList<QxSetEntry>;
using QxSetDependants = QxList<QxCallback>;

class QxSet : public QxBlockAllocated {
public:
    // Every entry given is appended with a reference taken (entries without a
    // set are skipped); reference count 0.
    explicit QxSet(const QxAtom& name, const QxSetEntry* entries = nullptr, int entry_count = 0,
                   bool linked = false);
    // Takes over the name's reference; reference count 0.
    explicit QxSet(QxAtom&& name) noexcept : name_(std::move(name)) {}
    QxSet(const QxSet&) = delete;
    QxSet& operator=(const QxSet&) = delete;
    ~QxSet();

    const QxAtom& name() const { return name_; }
    void set_name(const QxAtom& name) { name_ = name; }
    int64_t refcount() const { return refcount_; }
    bool is_linked() const { return linked_ != 0; }
    // Null until the first member or callback.
    const QxSetMembers* members() const { return members_.get(); }
    const QxSetDependants* dependants() const { return dependants_.get(); }

    // The member set of the first entry with that name, or null.
    QxSet* find_member(const QxAtom& name) const {
        if (members_)
            for (auto* n = members_->head(); n; n = n->next.get())
                if (n->item.name == name) return n->item.value;
        return nullptr;
    }
    // The same for the name's text, without interning it: in a small set
    // the records' hashes and texts are compared instead, which spares the
    // shared table and two count changes per lookup.
    QxSet* find_member_text(const char* text) const;

    // Replaces the set of the first entry with that name: 1. With no such
    // entry adds one: 0. A null set: -1, nothing changes.
    int set_member(const QxAtom& name, QxSet* set);
    // Keeps a list in which at most one element has any given value: the
    // first entry of that name whose set has the given set's name takes the
    // given set (0); without one the set is appended (1). A null name text is
    // the empty name. A null set: -1.
    int set_list_member(QxSet* set, const char* name);
    // Appends an entry, even beside others of the same name: 0; -1 for a
    // null set or when memory runs out.
    int add_member(const QxAtom& name, QxSet* set);
    // The same, taking over the name's reference when the entry is made
    // (the name stays as it was on failure).
    int add_member(QxAtom&& name, QxSet* set);
    // Removes the first entry with that name: 0; -1 without one.
    int remove_member(const QxAtom& name);
    // Removes the entry at the position (0 the first; past the end nothing)
    // and notifies in every case: 0; -1 when the set never had members.
    int remove_member_at(int position);

    int member_count() const { return members_ ? members_->count() : 0; }
    // A position of 0 or less is the first entry; past the end null and the
    // null atom.
    QxSet* member_at(int position) const;
    QxAtom name_at(int position) const;

    // Runs every callback not already running, in order of registration, so
    // that a cycle of linked sets ends.
    int notify();
    // Registers a change callback: its id, or -1 when memory runs out.
    int add_dependant(QxCallbackFn function, void* data);
    // Removes the first callback with that id.
    void remove_dependant(int id);
    // Makes the set linked: every entry registers a callback in its member
    // set, which becomes linked in turn, so that a change at any depth
    // notifies every linked ancestor.
    void link();

private:
    friend int QxSet_ref(QxSet* set);
    friend void QxSet_unref(QxSet* set);

    bool ensure_members();
    template <class Name>
    int append_member(Name&& name, QxSet* set);
    QxSetEntry* find_entry(const QxAtom& name) const {
        return members_ ? members_->find_if([&name](const QxSetEntry& e) { return e.name == name; }) : nullptr;
    }
    // Stores set in the entry in place of its own.
    static void replace_value(QxSetEntry& entry, QxSet* set);
    void link_entry(QxSetEntry& entry);
    static int notify_parent(void* parent);

    QxAtom name_;
    std::unique_ptr<QxSetMembers> members_;
    std::unique_ptr<QxSetDependants> dependants_;
    // 63 bits: more holders than memory could ever hold, so the count never
    // wraps, and the set stays as small as a 16-bit count left it.
    int64_t refcount_ : 63 = 0;
    uint64_t linked_ : 1 = 0;
};

// Raises the count; returns it (0 for null), INT_MAX for any count above.
int QxSet_ref(QxSet* set);
// Pointer values below 10 are tags, not sets, and are ignored.
void QxSet_unref(QxSet* set);

// A new set (count 0, not linked) with the same name and, entry by entry, the
// member sets copied with depth - 1, or shared when depth is 0: depth 0 is a
// one-level copy, -1 copies the whole tree. Null for a null set, when memory
// runs out, or when a whole-tree copy meets a set that holds itself.
QxSet* QxSet_copy(const QxSet* set, int depth);

// Iterates the members of one set. The null atom as a filter matches every
// entry; a name filter passes entries of that name (the empty atom: only
// list elements); an attribute filter passes entries whose member set has a
// member of that name. Removing the current entry while iterating is safe.
class QxSetIter {
public:
    QxSetIter() = default;
    explicit QxSetIter(const QxSet* set) { reset(set); }
    QxSetIter(const QxSet* set, const QxAtom& name) { reset(set, name); }
    QxSetIter(const QxSet* set, const QxAtom& name, const QxAtom& attribute) { reset(set, name, attribute); }
    QxSetIter(const QxSetIter&) = delete;
    QxSetIter& operator=(const QxSetIter&) = delete;

    void reset(const QxSet* set, const QxAtom& name = QxAtom(), const QxAtom& attribute = QxAtom());
    // The next passing member set, or null at the end.
    QxSet* next();
    // The current entry's set and name text (null and "" before the first).
    QxSet* value() const { return current_ ? current_->item.value : nullptr; }
    const char* name() const { return current_ ? current_->item.name.text() : ""; }

private:
    using Node = QxSetMembers::Node;
    Node* next_ = nullptr;
    const QxSetMembers* list_ = nullptr;
    Node* current_ = nullptr;
    QxAtom name_filter_;
    QxAtom attribute_filter_;
};
