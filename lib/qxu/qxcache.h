// Time-limited cache with least-recently-used eviction. Keys are found
// through a hash table with the caller's hash and compare routines; the cache
// owns its keys and values and releases them through the free routines
// (never for a key or value whose unsigned value is 16 or less).
//
// The cache keeps its own structure consistent under a lock, but a value
// returned by lookup stays the cache's: a caller that shares the cache
// between threads holds its own lock until it is done with the value.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/qxu/qxhash.h"

// Seconds since the epoch; the clock of a cache can be replaced (tests).
using qx_cache_clock_fn = int64_t (*)();

class Cache {
public:
    // capacity is held to 1..65535. lifetime is the default lifetime in
    // seconds; 0 makes a cache whose entries never expire. data is passed to
    // the hash and compare routines.
    Cache(int capacity, qx_hash_fn hash, qx_cmp_fn compare, qx_free_fn key_free,
          qx_free_fn value_free, int lifetime, void* data);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Stores value under key for lifetime seconds (0: the default), as the
    // most recent entry. An equal key already present gets the new key and
    // value and its old ones are released (unless they are the ones being
    // stored). A full cache first drops its least recent entry. 1 on
    // success, 0 when out of memory (key and value then stay the caller's).
    int insert(void* key, void* value, int lifetime = 0);
    // The value of key, made the most recent entry; null when absent or
    // expired (an expired entry is dropped). remaining, when given, gets the
    // seconds left (0 in the second of expiry), -1 when entries never expire.
    void* lookup(const void* key, int* remaining = nullptr);
    // Drops the entry of key, releasing key and value; 1 when it was there.
    int remove(const void* key);

    // False when the table could not be made (out of memory); such a cache
    // stores nothing.
    bool valid() const { return table_ != nullptr; }
    int count() const;
    int capacity() const { return static_cast<int>(slots_.size()); }
    void set_clock(qx_cache_clock_fn now);

private:
    static constexpr uint16_t kNone = 0xffff;
    struct Slot {
        void* key = nullptr;
        void* value = nullptr;
        int64_t expiry = 0;
        uint16_t next = kNone;  // towards the least recent; free list link
        uint16_t prev = kNone;  // towards the most recent
    };

    int64_t now() const;
    void unlink(uint16_t s);
    void push_front(uint16_t s);
    void release(uint16_t s);  // frees key and value, returns s to the free list
    void drop(uint16_t s);     // unlinks from hash and order, then release
    void forget_slot(uint16_t s);
    uint16_t slot_of(const void* key) const;

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    qx_hash* table_ = nullptr;
    qx_free_fn key_free_;
    qx_free_fn value_free_;
    int lifetime_;
    qx_cache_clock_fn clock_ = nullptr;
    uint16_t free_ = kNone;
    uint16_t head_ = kNone;  // most recent
    uint16_t tail_ = kNone;  // least recent
    int count_ = 0;
};

// C entry points. cache_new gives null when out of memory or when capacity
// lies outside 1..65535.
Cache* cache_new(int capacity, qx_hash_fn hash, qx_cmp_fn compare, qx_free_fn key_free,
                 qx_free_fn value_free, int lifetime, void* data);
void cache_free(Cache* cache);
void* cache_lookup(Cache* cache, const void* key, int* remaining);
int cache_insert(Cache* cache, void* key, void* value, int lifetime);
int cache_remove(Cache* cache, const void* key);
