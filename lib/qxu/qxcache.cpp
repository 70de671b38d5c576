#include "lib/qxu/qxcache.h"

#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

#include "lib/qxu/qxpool.h"
#include "lib/qxu/qxprint.h"

namespace {

inline void release_word(qx_free_fn fn, void* item) {
    if (fn && reinterpret_cast<uintptr_t>(item) > 16) fn(item);
}

int64_t system_clock() { return static_cast<int64_t>(std::time(nullptr)); }

// The hash table maps a key to its slot number plus 1, so that no stored
// value is null.
inline void* slot_word(uint16_t s) { return qx_hash_key(static_cast<uintptr_t>(s) + 1); }

}  // namespace

Cache::Cache(int capacity, qx_hash_fn hash, qx_cmp_fn compare, qx_free_fn key_free,
             qx_free_fn value_free, int lifetime, void* data)
    : key_free_(key_free), value_free_(value_free), lifetime_(lifetime > 0 ? lifetime : 0) {
    if (capacity < 1) capacity = 1;
    if (capacity > kNone) capacity = kNone;
    slots_.resize(static_cast<size_t>(capacity));
    for (int i = 0; i < capacity; ++i)
        slots_[static_cast<size_t>(i)].next = i + 1 < capacity ? static_cast<uint16_t>(i + 1) : kNone;
    free_ = 0;
    table_ = hash_create(capacity, hash, compare, nullptr, nullptr, data);
}

Cache::~Cache() {
    for (uint16_t s = head_; s != kNone; s = slots_[s].next) {
        release_word(value_free_, slots_[s].value);
        release_word(key_free_, slots_[s].key);
    }
    hash_destroy(table_);
}

void Cache::set_clock(qx_cache_clock_fn now) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = now;
}

int64_t Cache::now() const { return clock_ ? clock_() : system_clock(); }

int Cache::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

uint16_t Cache::slot_of(const void* key) const {
    auto word = reinterpret_cast<uintptr_t>(hash_lookup(table_, key));
    return word ? static_cast<uint16_t>(word - 1) : kNone;
}

void Cache::unlink(uint16_t s) {
    Slot& e = slots_[s];
    if (e.prev != kNone) slots_[e.prev].next = e.next; else head_ = e.next;
    if (e.next != kNone) slots_[e.next].prev = e.prev; else tail_ = e.prev;
    e.next = e.prev = kNone;
}

void Cache::push_front(uint16_t s) {
    Slot& e = slots_[s];
    e.prev = kNone;
    e.next = head_;
    if (head_ != kNone) slots_[head_].prev = s; else tail_ = s;
    head_ = s;
}

void Cache::release(uint16_t s) {
    Slot& e = slots_[s];
    release_word(value_free_, e.value);
    release_word(key_free_, e.key);
    e = Slot{};
    e.next = free_;
    free_ = s;
    --count_;
}

// The routines could not find the slot's key: unlink its entry by the slot
// number instead, so that the table never keeps a key that is freed next.
void Cache::forget_slot(uint16_t s) {
    void* word = slot_word(s);
    for (uint32_t b = 0; b <= table_->mask; ++b) {
        for (qx_hash_entry** link = &table_->buckets[b]; *link; link = &(*link)->next) {
            if ((*link)->value == word) {
                qx_hash_entry* e = *link;
                *link = e->next;
                --table_->count;
                qx_pool_free(nullptr, e);
                return;
            }
        }
    }
}

void Cache::drop(uint16_t s) {
    hash_remove(table_, slots_[s].key);
    unlink(s);
    release(s);
}

int Cache::insert(void* key, void* value, int lifetime) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!table_) return 0;
    int64_t expiry = lifetime_ ? now() + (lifetime > 0 ? lifetime : lifetime_) : 0;
    uint16_t s = slot_of(key);
    if (s != kNone) {
        Slot& e = slots_[s];
        // The table keeps the key pointer it was given: point it at the new
        // key before the old one is freed. Replacing an equal key never
        // allocates, so this cannot fail.
        hash_put(table_, key, slot_word(s));
        if (e.value != value) release_word(value_free_, e.value);
        if (e.key != key) release_word(key_free_, e.key);
        e.key = key;
        e.value = value;
        e.expiry = expiry;
        unlink(s);
        push_front(s);
        return 1;
    }
    if (free_ == kNone) {
        uint16_t old = tail_;
        if (!hash_remove(table_, slots_[old].key)) {
            qx_error_log(0, -1, "Bug in cache: probably in hash comparison function ");
            forget_slot(old);
        }
        unlink(old);
        release(old);
    }
    s = free_;
    if (!hash_put(table_, key, slot_word(s))) return 0;
    free_ = slots_[s].next;
    Slot& e = slots_[s];
    e.key = key;
    e.value = value;
    e.expiry = expiry;
    push_front(s);
    ++count_;
    return 1;
}

void* Cache::lookup(const void* key, int* remaining) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!table_) return nullptr;
    uint16_t s = slot_of(key);
    if (s == kNone) return nullptr;
    int left = -1;
    if (lifetime_) {
        int64_t t = now();
        if (slots_[s].expiry < t) {
            drop(s);
            return nullptr;
        }
        int64_t d = slots_[s].expiry - t;
        left = d > INT32_MAX ? INT32_MAX : static_cast<int>(d);
    }
    if (remaining) *remaining = left;
    unlink(s);
    push_front(s);
    return slots_[s].value;
}

int Cache::remove(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!table_) return 0;
    uint16_t s = slot_of(key);
    if (s == kNone) return 0;
    drop(s);
    return 1;
}

Cache* cache_new(int capacity, qx_hash_fn hash, qx_cmp_fn compare, qx_free_fn key_free,
                 qx_free_fn value_free, int lifetime, void* data) {
    if (capacity < 1 || capacity > 0xffff) return nullptr;
    std::unique_ptr<Cache> c;
    try {
        c = std::make_unique<Cache>(capacity, hash, compare, key_free, value_free, lifetime, data);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!c->valid()) return nullptr;
    return c.release();
}

void cache_free(Cache* cache) { std::unique_ptr<Cache> owned(cache); }

void* cache_lookup(Cache* cache, const void* key, int* remaining) {
    return cache ? cache->lookup(key, remaining) : nullptr;
}

int cache_insert(Cache* cache, void* key, void* value, int lifetime) {
    return cache ? cache->insert(key, value, lifetime) : 0;
}

int cache_remove(Cache* cache, const void* key) { return cache ? cache->remove(key) : 0; }
