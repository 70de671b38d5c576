#include "lib/qxset/qxatom.h"

#include "lib/qxset/qxblocks.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int32_t kStaticCount = 0x7fffffff;

// The table is split by hash into shards with a lock each, so that threads
// interning different names rarely wait for one another. Each shard chains
// its records through their own links and doubles its buckets whenever it
// holds more records than buckets.
constexpr unsigned kShardBits = 6;
constexpr size_t kShards = size_t(1) << kShardBits;
constexpr unsigned kFirstBucketBits = 6;

// A static record with room for its empty text behind it.
struct StaticAtom {
    QxAtomRep rep;
    char text[1];
};

constinit StaticAtom g_null_atom{{{kStaticCount}, 0, nullptr}, {0}};
constinit StaticAtom g_empty_atom{{{kStaticCount}, 0, nullptr}, {0}};

// The bucket arrays are never released at exit: atoms held by other static
// objects may still be released after this file's statics would have gone.
struct alignas(64) Shard {
    std::mutex mutex;
    QxAtomRep** buckets = nullptr;  // 1 << bits of them, or null before first use
    unsigned bits = 0;
    size_t count = 0;

    // The chain for a spread hash; buckets must exist.
    QxAtomRep** chain(uint64_t spread) const { return &buckets[(spread << kShardBits) >> (64 - bits)]; }
    // Doubles the buckets; keeps the old ones when memory runs out.
    void grow();
};

constinit Shard g_shards[kShards];

// The table's text hash: bytes taken as signed chars, so 0x80..0xff add
// negative values. The length comes along.
inline uint32_t text_hash(const char* text, size_t& len) {
    uint32_t h = 0;
    const char* p = text;
    for (; *p; ++p) h = ((h << 5) ^ (h >> 3)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    len = static_cast<size_t>(p - text);
    return h;
}

// Spreads the hash over 64 bits: the top bits pick the shard, the next ones
// the bucket.
inline uint64_t spread(uint32_t h) { return static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull; }

inline Shard& shard_of(uint64_t s) { return g_shards[s >> (64 - kShardBits)]; }

void Shard::grow() {
    const unsigned new_bits = buckets ? bits + 1 : kFirstBucketBits;
    if (new_bits > 64 - kShardBits) return;
    auto* fresh = static_cast<QxAtomRep**>(std::calloc(size_t(1) << new_bits, sizeof(QxAtomRep*)));
    if (!fresh) return;
    QxAtomRep** old = buckets;
    const size_t old_size = buckets ? size_t(1) << bits : 0;
    buckets = fresh;
    bits = new_bits;
    for (size_t i = 0; i < old_size; ++i) {
        for (QxAtomRep* r = old[i]; r;) {
            QxAtomRep* next = r->next;
            QxAtomRep** head = chain(spread(r->hash));
            r->next = *head;
            *head = r;
            r = next;
        }
    }
    std::free(old);
}

inline bool is_static(const QxAtomRep* rep) { return rep == &g_null_atom.rep || rep == &g_empty_atom.rep; }

// The record of the text in its chain, or null. Caller holds the shard's mutex.
inline QxAtomRep* find(const Shard& shard, uint64_t s, uint32_t h, const char* text) {
    if (!shard.buckets) return nullptr;
    for (QxAtomRep* r = *shard.chain(s); r; r = r->next)
        if (r->hash == h && std::strcmp(r->text(), text) == 0) return r;
    return nullptr;
}

QxAtomRep* intern(const char* text) {
    size_t len = 0;
    const uint32_t h = text_hash(text, len);
    const uint64_t s = spread(h);
    Shard& shard = shard_of(s);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (QxAtomRep* found = find(shard, s, h, text)) {
        found->count.fetch_add(1, std::memory_order_relaxed);
        return found;
    }
    if (!shard.buckets || shard.count >= (size_t(1) << shard.bits)) shard.grow();
    if (!shard.buckets) return &g_null_atom.rep;
    void* mem = qxset_block_alloc(sizeof(QxAtomRep) + len + 1);
    if (!mem) return &g_null_atom.rep;
    auto* rep = ::new (mem) QxAtomRep{{1}, h, nullptr};
    std::memcpy(rep->text(), text, len + 1);
    QxAtomRep** head = shard.chain(s);
    rep->next = *head;
    *head = rep;
    ++shard.count;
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
    const uint64_t s = spread(rep->hash);
    Shard& shard = shard_of(s);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Interned again while we waited for the lock: someone else holds it now.
    if (rep->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    QxAtomRep** link = shard.buckets ? shard.chain(s) : nullptr;
    while (link && *link && *link != rep) link = &(*link)->next;
    if (link && *link) {
        *link = rep->next;
        --shard.count;
    } else {
        std::fprintf(stderr, "QxAtom: Hash atom corruption for %s at %lx\n", rep->text(),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rep)));
    }
    const size_t size = sizeof(QxAtomRep) + std::strlen(rep->text()) + 1;
    rep->~QxAtomRep();
    qxset_block_free(rep, size);
}

int32_t qxatom_lookup_count(const char* text) {
    if (!text || !*text) return 0;
    size_t len = 0;
    const uint32_t h = text_hash(text, len);
    const uint64_t s = spread(h);
    Shard& shard = shard_of(s);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const QxAtomRep* rep = find(shard, s, h, text);
    return rep ? rep->count.load(std::memory_order_relaxed) : 0;
}
