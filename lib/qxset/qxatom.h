// Atoms: interned, reference-counted names. Two names are equal exactly when
// their atoms share one record, so comparing names is comparing pointers.
//
// Every thread makes and releases atoms: the process-wide table is split into
// shards by hash, each guarded by its own lock, and the counts are atomic. A
// count only reaches zero under its shard's lock, so a thread that interns a
// text never picks up a record that another thread is freeing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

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
    // The same for a text whose length is known (a NUL stands behind it),
    // which spares measuring it.
    QxAtom(const char* text, size_t len);
    // The same with the text's hash (qxatom_text_hash_n) taken as given,
    // for a reader that hashed the name while it read it.
    QxAtom(const char* text, size_t len, uint32_t hash);
    QxAtom(const QxAtom& other) noexcept;
    QxAtom(QxAtom&& other) noexcept;
    QxAtom& operator=(const QxAtom& other) noexcept;
    QxAtom& operator=(QxAtom&& other) noexcept;
    ~QxAtom();

    static QxAtom null_atom() noexcept { return QxAtom(); }
    static QxAtom empty_atom() noexcept;

    const char* text() const { return rep_->text(); }
    bool is_null() const;
    // False for the null and the empty atom, true for any interned text;
    // decided from the handle alone, without reaching the record.
    bool has_text() const;
    // Holders of the record; the two static atoms report 2^31 - 1.
    int32_t count() const { return rep_->count.load(std::memory_order_relaxed); }
    const QxAtomRep* rep() const { return rep_; }

    bool operator==(const QxAtom& other) const { return rep_ == other.rep_; }
    bool operator!=(const QxAtom& other) const { return rep_ != other.rep_; }

private:
    friend class QxAtomStock;
    // A handle for a reference already counted on rep.
    struct Counted {};
    QxAtom(QxAtomRep* rep, Counted) noexcept : rep_(rep) {}

    static void acquire(QxAtomRep* rep);
    static void release(QxAtomRep* rep);
    // Drops the last count under its shard's lock and frees the record.
    static void free_rep(QxAtomRep* rep);

    QxAtomRep* rep_;
};

// One atom with references to it counted in advance, a growing batch at a
// time, so that handing out a handle touches no shared record. Each atomic
// count change on a record also waits for every store the thread has under
// way, so a reader that hands out the same names hundreds of thousands of
// times gains more than the operations themselves. The record's count always
// covers the handles out plus the references still in stock; the stock's own
// handle keeps the record alive, and what is left goes back when it ends.
// Used by one thread.
class QxAtomStock {
public:
    QxAtomStock() = default;
    explicit QxAtomStock(QxAtom atom) noexcept : atom_(std::move(atom)) {}
    // Interns the text with one reference in stock, taken in the same step.
    explicit QxAtomStock(const char* text);
    QxAtomStock(const char* text, size_t len, uint32_t hash);
    // The same for n texts into out[0..n); faster than one at a time when
    // there are thousands. Throws std::bad_alloc when memory runs out.
    static void intern_all(const char* const* texts, size_t n, QxAtomStock* out);
    // Gives back what n stocks hold, their stock and their own handles, and
    // leaves them empty; faster than their destructors one at a time when
    // the records are scattered in memory.
    static void release_all(QxAtomStock* stocks, size_t n) noexcept;
    QxAtomStock(const QxAtomStock&) = delete;
    QxAtomStock& operator=(const QxAtomStock&) = delete;
    QxAtomStock(QxAtomStock&& other) noexcept
        : atom_(std::move(other.atom_)), left_(other.left_), batch_(other.batch_) {
        other.left_ = 0;
    }
    QxAtomStock& operator=(QxAtomStock&& other) noexcept;
    ~QxAtomStock() { give_back(); }

    const QxAtom& atom() const { return atom_; }
    // A handle of the atom, as a copy of atom() would be.
    QxAtom take() noexcept {
        if (left_ == 0) restock();
        --left_;
        return QxAtom(atom_.rep_, QxAtom::Counted{});
    }

private:
    void restock() noexcept;
    void give_back() noexcept;

    QxAtom atom_;
    int32_t left_ = 0;
    int32_t batch_ = 1;
};

// The table's text hash, which each record keeps: bytes taken as signed
// chars, so 0x80..0xff add negative values. The length comes along.
inline uint32_t qxatom_hash_step(uint32_t h, char c) {
    return ((h << 5) ^ (h >> 3)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}
inline uint32_t qxatom_text_hash(const char* text, size_t& len) {
    uint32_t h = 0;
    const char* p = text;
    for (; *p; ++p) h = qxatom_hash_step(h, *p);
    len = static_cast<size_t>(p - text);
    return h;
}
// The same hash of a text of known length: four bytes a round, with no
// look for the NUL between them.
inline uint32_t qxatom_text_hash_n(const char* text, size_t len) {
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        h = qxatom_hash_step(h, text[i]);
        h = qxatom_hash_step(h, text[i + 1]);
        h = qxatom_hash_step(h, text[i + 2]);
        h = qxatom_hash_step(h, text[i + 3]);
    }
    for (; i < len; ++i) h = qxatom_hash_step(h, text[i]);
    return h;
}

// The count of the table's record for a text, 0 when the text is not
// interned. Looks only; interns nothing.
int32_t qxatom_lookup_count(const char* text);
