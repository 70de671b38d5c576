// Atoms: interned, reference-counted names. Two names are equal exactly when
// their atoms share one record, so comparing names is comparing pointers.
//
// Every thread makes and releases atoms: the process-wide table is split into
// shards by hash, each guarded by its own mutex, and the counts are atomic. A
// count only reaches zero under its shard's mutex, so a thread that interns a
// text never picks up a record that another thread is freeing.
#pragma once

#include <atomic>
#include <cstdint>

// One shared record: the count and the text's hash, then the NUL-terminated
// text in the same allocation directly behind it.
struct QxAtomRep {
    std::atomic<int32_t> count;
    uint32_t hash = 0;

    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    char* text() { return reinterpret_cast<char*>(this + 1); }
};

class QxAtom {
public:
    // The null atom: "no name", the wildcard of iterators.
    QxAtom() noexcept;
    // A null text gives the null atom, "" the empty atom (the name of list
    // elements); any other text its interned record. When memory runs out
    // the result is the null atom.
    explicit QxAtom(const char* text);
    QxAtom(const QxAtom& other) noexcept;
    QxAtom(QxAtom&& other) noexcept;
    QxAtom& operator=(const QxAtom& other) noexcept;
    QxAtom& operator=(QxAtom&& other) noexcept;
    ~QxAtom();

    static QxAtom null_atom() noexcept { return QxAtom(); }
    static QxAtom empty_atom() noexcept;

    const char* text() const { return rep_->text(); }
    bool is_null() const;
    // Holders of the record; the two static atoms report 2^31 - 1.
    int32_t count() const { return rep_->count.load(std::memory_order_relaxed); }
    const QxAtomRep* rep() const { return rep_; }

    bool operator==(const QxAtom& other) const { return rep_ == other.rep_; }
    bool operator!=(const QxAtom& other) const { return rep_ != other.rep_; }

private:
    static void acquire(QxAtomRep* rep);
    static void release(QxAtomRep* rep);
    // Drops the last count under the table's mutex and frees the record.
    static void free_rep(QxAtomRep* rep);

    QxAtomRep* rep_;
};

// The count of the table's record for a text, 0 when the text is not
// interned. Looks only; interns nothing.
int32_t qxatom_lookup_count(const char* text);
