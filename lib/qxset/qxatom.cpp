#include "lib/qxset/qxatom.h"

#include "lib/qxset/qxblocks.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <new>
#include <vector>

namespace {

constexpr int32_t kStaticCount = 0x7fffffff;

// The table is split by hash into shards with a lock each, so that threads
// interning different names rarely wait for one another. Each shard is an
// open-addressed array of (hash, record) pairs: a probe compares hashes
// within the array and touches a record only when its hash matches, so a
// lookup costs one cache line far more often than not. A shard doubles its
// array when it would become more than half full.
constexpr unsigned kShardBits = 6;
constexpr size_t kShards = size_t(1) << kShardBits;
constexpr unsigned kFirstBucketBits = 6;

// A static record with room for its empty text behind it.
struct StaticAtom {
    QxAtomRep rep;
    char text[1];
};

constinit StaticAtom g_null_atom{{{kStaticCount}, 0}, {0}};
constinit StaticAtom g_empty_atom{{{kStaticCount}, 0}, {0}};

struct Bucket {
    uint32_t hash;
    QxAtomRep* rep;  // null: empty
};

// A shard's lock. What it guards is a probe and a count change, shorter than
// the call and the atomic release that a std::mutex spends on top: this lock
// is one exchange and one plain store. A thread that finds it held spins a
// little, then yields, so a holder that was descheduled gets to finish.
class ShardLock {
public:
    void lock() noexcept {
        int spins = 0;
        while (locked_.exchange(true, std::memory_order_acquire)) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    sched_yield();
                }
            }
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 100;
    std::atomic<bool> locked_{false};
};

// Spreads the hash over 64 bits: the top bits pick the shard, the next ones
// the bucket.
inline uint64_t spread(uint32_t h) { return static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull; }

// The bucket arrays are never released at exit: atoms held by other static
// objects may still be released after this file's statics would have gone.
struct alignas(64) Shard {
    ShardLock mutex;
    Bucket* buckets = nullptr;  // 1 << bits of them, or null before first use
    unsigned bits = 0;
    size_t count = 0;

    size_t mask() const { return (size_t(1) << bits) - 1; }
    size_t home(uint32_t h) const { return static_cast<size_t>((spread(h) << kShardBits) >> (64 - bits)); }
    // The bucket of the record with that hash and text, or the empty bucket
    // where it would go; buckets must exist.
    Bucket& probe(uint32_t h, const char* text) const {
        for (size_t i = home(h);; i = (i + 1) & mask()) {
            Bucket& b = buckets[i];
            if (!b.rep || (b.hash == h && std::strcmp(b.rep->text(), text) == 0)) return b;
        }
    }
    // Makes room for one more record; false when memory runs out.
    bool reserve();
    // Takes the record out; false when it is not in the table.
    bool erase(const QxAtomRep* rep);
};

constinit Shard g_shards[kShards];

inline uint32_t text_hash(const char* text, size_t& len) { return qxatom_text_hash(text, len); }

inline Shard& shard_of(uint32_t h) { return g_shards[spread(h) >> (64 - kShardBits)]; }

bool Shard::reserve() {
    if (buckets && (count + 1) * 2 <= (size_t(1) << bits)) return true;
    const unsigned new_bits = buckets ? bits + 1 : kFirstBucketBits;
    if (new_bits > 64 - kShardBits) return false;
    auto* fresh = static_cast<Bucket*>(std::calloc(size_t(1) << new_bits, sizeof(Bucket)));
    if (!fresh) return false;
    Bucket* old = buckets;
    const size_t old_size = buckets ? size_t(1) << bits : 0;
    buckets = fresh;
    bits = new_bits;
    for (size_t i = 0; i < old_size; ++i) {
        if (!old[i].rep) continue;
        size_t j = home(old[i].hash);
        while (buckets[j].rep) j = (j + 1) & mask();
        buckets[j] = old[i];
    }
    std::free(old);
    return true;
}

// Linear probing without tombstones: later records of the cluster move back
// into the hole when their home allows it.
bool Shard::erase(const QxAtomRep* rep) {
    if (!buckets) return false;
    size_t hole = home(rep->hash);
    while (buckets[hole].rep != rep) {
        if (!buckets[hole].rep) return false;
        hole = (hole + 1) & mask();
    }
    for (size_t i = (hole + 1) & mask(); buckets[i].rep; i = (i + 1) & mask()) {
        const size_t h = home(buckets[i].hash);
        // Movable when its home is not within (hole, i].
        const bool between = hole <= i ? (h > hole && h <= i) : (h > hole || h <= i);
        if (!between) {
            buckets[hole] = buckets[i];
            hole = i;
        }
    }
    buckets[hole] = Bucket{0, nullptr};
    --count;
    return true;
}

inline bool is_static(const QxAtomRep* rep) { return rep == &g_null_atom.rep || rep == &g_empty_atom.rep; }

// The text's record with 1 + extra references taken. Caller holds the
// shard's lock.
QxAtomRep* intern_locked(Shard& shard, uint32_t h, const char* text, size_t len, int32_t extra) {
    if (shard.buckets) {
        if (QxAtomRep* found = shard.probe(h, text).rep) {
            found->count.fetch_add(1 + extra, std::memory_order_relaxed);
            return found;
        }
    }
    if (!shard.reserve()) return &g_null_atom.rep;
    void* mem = qxset_block_alloc(sizeof(QxAtomRep) + len + 1);
    if (!mem) return &g_null_atom.rep;
    auto* rep = ::new (mem) QxAtomRep{{1 + extra}, h};
    std::memcpy(rep->text(), text, len + 1);
    shard.probe(h, text) = Bucket{h, rep};
    ++shard.count;
    return rep;
}

QxAtomRep* intern(const char* text, size_t len, uint32_t h, int32_t extra) {
    Shard& shard = shard_of(h);
    std::lock_guard<ShardLock> lock(shard.mutex);
    return intern_locked(shard, h, text, len, extra);
}

// The same for a text yet to be measured and hashed.
QxAtomRep* intern(const char* text, int32_t extra) {
    size_t len = 0;
    const uint32_t h = text_hash(text, len);
    return intern(text, len, h, extra);
}

}  // namespace

QxAtom::QxAtom() noexcept : rep_(&g_null_atom.rep) {}

QxAtom::QxAtom(const char* text) {
    if (!text)
        rep_ = &g_null_atom.rep;
    else if (!*text)
        rep_ = &g_empty_atom.rep;
    else
        rep_ = intern(text, 0);
}

QxAtom::QxAtom(const char* text, size_t len) : QxAtom(text, len, qxatom_text_hash_n(text, len)) {}

QxAtom::QxAtom(const char* text, size_t len, uint32_t hash)
    : rep_(len == 0 ? &g_empty_atom.rep : intern(text, len, hash, 0)) {}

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

bool QxAtom::has_text() const { return !is_static(rep_); }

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
    Shard& shard = shard_of(rep->hash);
    std::lock_guard<ShardLock> lock(shard.mutex);
    // Interned again while we waited for the lock: someone else holds it now.
    if (rep->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!shard.erase(rep))
        std::fprintf(stderr, "QxAtom: Hash atom corruption for %s at %lx\n", rep->text(),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rep)));
    const size_t size = sizeof(QxAtomRep) + std::strlen(rep->text()) + 1;
    rep->~QxAtomRep();
    qxset_block_free(rep, size);
}

QxAtomStock::QxAtomStock(const char* text) {
    if (!text || !*text) {
        atom_ = QxAtom(text);
        return;
    }
    atom_.rep_ = intern(text, 1);
    if (!atom_.is_null()) {
        left_ = 1;
        batch_ = 2;
    }
}

QxAtomStock::QxAtomStock(const char* text, size_t len, uint32_t hash) {
    if (len == 0) {
        atom_ = QxAtom::empty_atom();
        return;
    }
    atom_.rep_ = intern(text, len, hash, 1);
    if (!atom_.is_null()) {
        left_ = 1;
        batch_ = 2;
    }
}

void QxAtomStock::intern_all(const char* const* texts, size_t n, QxAtomStock* out) {
    struct Job {
        uint32_t hash;
        size_t index;
        size_t len;
        QxAtomRep* rep;
    };
    std::vector<Job> jobs(n);
    std::array<size_t, kShards + 1> start{};
    size_t named = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!texts[i] || !*texts[i]) {
            out[i] = QxAtomStock(texts[i]);
            continue;
        }
        Job& j = jobs[named++];
        j.index = i;
        j.hash = text_hash(texts[i], j.len);
        ++start[(spread(j.hash) >> (64 - kShardBits)) + 1];
    }
    // Sorted by shard, so that each shard is locked once.
    for (size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
    std::vector<Job> sorted(named);
    std::array<size_t, kShards> fill{};
    for (size_t k = 0; k < named; ++k) {
        const size_t s = spread(jobs[k].hash) >> (64 - kShardBits);
        sorted[start[s] + fill[s]++] = jobs[k];
    }
    // Buckets are fetched some texts ahead and their records a few texts
    // ahead, so that the lookups wait for memory together, not in turn.
    constexpr size_t kBucketsAhead = 16;
    constexpr size_t kRecordsAhead = 8;
    for (size_t s = 0; s < kShards; ++s) {
        Shard& shard = g_shards[s];
        std::lock_guard<ShardLock> lock(shard.mutex);
        for (size_t k = start[s]; k < start[s + 1]; ++k) {
            if (shard.buckets) {
                if (k + kBucketsAhead < start[s + 1])
                    __builtin_prefetch(&shard.buckets[shard.home(sorted[k + kBucketsAhead].hash)]);
                if (k + kRecordsAhead < start[s + 1])
                    if (const QxAtomRep* r = shard.buckets[shard.home(sorted[k + kRecordsAhead].hash)].rep)
                        __builtin_prefetch(r);
            }
            // Kept beside the job: a store far away would hold up the next
            // count change, which waits for every store before it.
            Job& j = sorted[k];
            j.rep = intern_locked(shard, j.hash, texts[j.index], j.len, 1);
        }
    }
    // The stocks lie in the texts' order, scattered for this loop.
    constexpr size_t kStocksAhead = 16;
    for (size_t k = 0; k < named; ++k) {
        if (k + kStocksAhead < named) __builtin_prefetch(&out[sorted[k + kStocksAhead].index], 1);
        const Job& j = sorted[k];
        QxAtomStock& stock = out[j.index];
        stock = QxAtomStock();
        stock.atom_.rep_ = j.rep;
        if (!stock.atom_.is_null()) {
            stock.left_ = 1;
            stock.batch_ = 2;
        }
    }
}

void QxAtomStock::release_all(QxAtomStock* stocks, size_t n) noexcept {
    // Records are fetched some stocks ahead, so that their count changes
    // wait for memory together, not in turn.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(stocks[i + kAhead].atom_.rep_, 1);
        stocks[i].give_back();
        stocks[i].atom_ = QxAtom();
    }
}

QxAtomStock& QxAtomStock::operator=(QxAtomStock&& other) noexcept {
    if (this != &other) {
        give_back();
        atom_ = std::move(other.atom_);
        left_ = std::exchange(other.left_, 0);
        batch_ = other.batch_;
    }
    return *this;
}

// Batches double up to a bound, so that a name used once or twice costs what
// copies of it would, and one used all the time a count change per thousand.
void QxAtomStock::restock() noexcept {
    constexpr int32_t kMaxBatch = 1024;
    if (!is_static(atom_.rep_)) atom_.rep_->count.fetch_add(batch_, std::memory_order_relaxed);
    left_ = batch_;
    if (batch_ < kMaxBatch) batch_ *= 2;
}

// The stock's own handle is still held, so the count stays above zero.
void QxAtomStock::give_back() noexcept {
    if (left_ && !is_static(atom_.rep_)) atom_.rep_->count.fetch_sub(left_, std::memory_order_acq_rel);
    left_ = 0;
}

int32_t qxatom_lookup_count(const char* text) {
    if (!text || !*text) return 0;
    size_t len = 0;
    const uint32_t h = text_hash(text, len);
    Shard& shard = shard_of(h);
    std::lock_guard<ShardLock> lock(shard.mutex);
    const QxAtomRep* rep = shard.buckets ? shard.probe(h, text).rep : nullptr;
    return rep ? rep->count.load(std::memory_order_relaxed) : 0;
}
