#include "lib/qxset/qxatom.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/qxu/qxhash.h"

namespace {

constexpr int32_t kStaticCount = 0x7fffffff;
constexpr int kTableBuckets = 10000;

// A static record with room for its empty text behind the count.
struct StaticAtom {
    QxAtomRep rep;
    char text[1];
};

constinit StaticAtom g_null_atom{{kStaticCount}, {0}};
constinit StaticAtom g_empty_atom{{kStaticCount}, {0}};

std::mutex g_table_mutex;
qx_hash* g_table = nullptr;  // guarded by g_table_mutex

inline bool is_static(const QxAtomRep* rep) { return rep == &g_null_atom.rep || rep == &g_empty_atom.rep; }

// Caller holds g_table_mutex.
qx_hash* table() {
    if (!g_table) g_table = hash_create(kTableBuckets, hash_string_fn, hash_string_cmp, nullptr, nullptr, nullptr);
    return g_table;
}

QxAtomRep* intern(const char* text) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    qx_hash* t = table();
    if (!t) return &g_null_atom.rep;
    if (auto* found = static_cast<QxAtomRep*>(hash_lookup(t, text))) {
        found->count.fetch_add(1, std::memory_order_relaxed);
        return found;
    }
    size_t len = std::strlen(text);
    void* mem = std::malloc(sizeof(QxAtomRep) + len + 1);
    if (!mem) return &g_null_atom.rep;
    auto* rep = ::new (mem) QxAtomRep{{1}};
    std::memcpy(rep->text(), text, len + 1);
    if (!hash_put(t, rep->text(), rep)) {
        rep->~QxAtomRep();
        std::free(mem);
        return &g_null_atom.rep;
    }
    return rep;
}

}  // namespace

QxAtom::QxAtom() noexcept : rep_(&g_null_atom.rep) {}

QxAtom::QxAtom(const char* text) {
    if (!text)
        rep_ = &g_null_atom.rep;
    else if (!*text)
        rep_ = &g_empty_atom.rep;
    else
        rep_ = intern(text);
}

QxAtom::QxAtom(const QxAtom& other) noexcept : rep_(other.rep_) { acquire(rep_); }

QxAtom::QxAtom(QxAtom&& other) noexcept : rep_(other.rep_) { other.rep_ = &g_null_atom.rep; }

QxAtom& QxAtom::operator=(const QxAtom& other) noexcept {
    // Raise first: other may be the last holder of our own record.
    acquire(other.rep_);
    release(rep_);
    rep_ = other.rep_;
    return *this;
}

QxAtom& QxAtom::operator=(QxAtom&& other) noexcept {
    if (this != &other) {
        release(rep_);
        rep_ = other.rep_;
        other.rep_ = &g_null_atom.rep;
    }
    return *this;
}

QxAtom::~QxAtom() { release(rep_); }

QxAtom QxAtom::empty_atom() noexcept { return QxAtom(""); }

bool QxAtom::is_null() const { return rep_ == &g_null_atom.rep; }

void QxAtom::acquire(QxAtomRep* rep) {
    if (!is_static(rep)) rep->count.fetch_add(1, std::memory_order_relaxed);
}

void QxAtom::release(QxAtomRep* rep) {
    if (is_static(rep)) return;
    // Counts above one fall without the lock; the last one is taken under it,
    // where no other thread can find the record and raise it meanwhile.
    int32_t c = rep->count.load(std::memory_order_relaxed);
    while (c > 1) {
        if (rep->count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    }
    free_rep(rep);
}

void QxAtom::free_rep(QxAtomRep* rep) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // Interned again while we waited for the lock: someone else holds it now.
    if (rep->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    void* removed = g_table ? hash_remove(g_table, rep->text()) : nullptr;
    if (removed != rep)
        std::fprintf(stderr, "QxAtom: Hash atom corruption for %s at %lx\n", rep->text(),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rep)));
    rep->~QxAtomRep();
    std::free(rep);
}

int32_t qxatom_lookup_count(const char* text) {
    if (!text || !*text) return 0;
    std::lock_guard<std::mutex> lock(g_table_mutex);
    if (!g_table) return 0;
    auto* rep = static_cast<QxAtomRep*>(hash_lookup(g_table, text));
    return rep ? rep->count.load(std::memory_order_relaxed) : 0;
}
