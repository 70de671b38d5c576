#include "lib/qxu/qxhash.h"

#include <cstdlib>
#include <cstring>

#include "lib/qxu/qxpool.h"

namespace {

inline bool is_small(const void* v) { return reinterpret_cast<uintptr_t>(v) <= 16; }

inline void release(qx_free_fn fn, void* item) {
    if (fn && !is_small(item)) fn(item);
}

inline uint32_t default_hash(const void* key) {
    auto k = reinterpret_cast<uintptr_t>(key);
    return static_cast<uint32_t>(k + (k >> 16));
}

inline uint32_t bucket_of(const qx_hash* t, const void* key) {
    uint32_t h = t->hash ? t->hash(key, t->opaque) : default_hash(key);
    return h & t->mask;
}

inline bool keys_equal(const qx_hash* t, const void* a, const void* b) {
    return t->compare ? t->compare(a, b, t->opaque) == 0 : a == b;
}

}  // namespace

qx_hash* hash_create(int size, qx_hash_fn hash, qx_cmp_fn compare, qx_free_fn free_value,
                     qx_free_fn free_key, void* opaque) {
    uint32_t want = size <= 0 ? 1024u : static_cast<uint32_t>(size);
    uint32_t n = 1;
    while (n < want) {
        if (n > (1u << 30)) return nullptr;
        n <<= 1;
    }
    auto* t = static_cast<qx_hash*>(std::calloc(1, sizeof(qx_hash)));
    if (!t) return nullptr;
    t->buckets = static_cast<qx_hash_entry**>(std::calloc(n, sizeof(qx_hash_entry*)));
    if (!t->buckets) {
        std::free(t);
        return nullptr;
    }
    t->mask = n - 1;
    t->hash = hash;
    t->compare = compare;
    t->free_value = free_value;
    t->free_key = free_key;
    t->opaque = opaque;
    return t;
}

qx_hash* hash_alloc(int size, qx_hash_fn hash, qx_cmp_fn compare, void* opaque) {
    return hash_create(size, hash, compare, nullptr, nullptr, opaque);
}

qx_hash* hash_set_free_fns(qx_hash* table, qx_free_fn free_value, qx_free_fn free_key) {
    if (table) {
        table->free_value = free_value;
        table->free_key = free_key;
    }
    return table;
}

void hash_set_free_on_remove(qx_hash* table) { table->free_on_remove = 1; }
void hash_clear_free_on_remove(qx_hash* table) { table->free_on_remove = 0; }

qx_hash_entry** hash_find_slot(const qx_hash* table, const void* key) {
    qx_hash_entry** link = &table->buckets[bucket_of(table, key)];
    while (*link && !keys_equal(table, (*link)->key, key)) link = &(*link)->next;
    return link;
}

int hash_insert(T_env* env, qx_hash* table, void* key, void* value) {
    qx_hash_entry** link = hash_find_slot(table, key);
    if (qx_hash_entry* e = *link) {
        if (table->free_on_remove) {
            // Re-inserting the very key or value that is stored must not free it.
            if (e->key != key) release(table->free_key, e->key);
            if (e->value != value) release(table->free_value, e->value);
        }
        e->key = key;
        e->value = value;
        return 1;
    }
    auto* e = static_cast<qx_hash_entry*>(qx_pool_alloc(env, sizeof(qx_hash_entry)));
    if (!e) return 0;
    e->key = key;
    e->value = value;
    e->next = nullptr;
    *link = e;
    ++table->count;
    return 1;
}

int hash_put(qx_hash* table, void* key, void* value) { return hash_insert(nullptr, table, key, value); }

void* hash_lookup(const qx_hash* table, const void* key) {
    qx_hash_entry* e = *hash_find_slot(table, key);
    return e ? e->value : nullptr;
}

void* hash_lookup_key(const qx_hash* table, const void* key) {
    qx_hash_entry* e = *hash_find_slot(table, key);
    return e ? e->key : nullptr;
}

void** hash_lookup_ref(const qx_hash* table, const void* key) {
    qx_hash_entry* e = *hash_find_slot(table, key);
    return e ? &e->value : nullptr;
}

void* hash_remove_env(T_env* env, qx_hash* table, const void* key) {
    qx_hash_entry** link = hash_find_slot(table, key);
    qx_hash_entry* e = *link;
    if (!e) return nullptr;
    *link = e->next;
    --table->count;
    void* value = e->value;
    if (table->free_on_remove) {
        release(table->free_key, e->key);
        if (table->free_value && !is_small(value)) {
            table->free_value(value);
            value = nullptr;
        }
    }
    qx_pool_free(env, e);
    return value;
}

void* hash_remove(qx_hash* table, const void* key) { return hash_remove_env(nullptr, table, key); }

int hash_count(const qx_hash* table) { return table ? table->count : 0; }

void hash_destroy_env(T_env* env, qx_hash* table) {
    if (!table) return;
    for (uint32_t b = 0; b <= table->mask; ++b) {
        qx_hash_entry* e = table->buckets[b];
        while (e) {
            qx_hash_entry* next = e->next;
            release(table->free_key, e->key);
            release(table->free_value, e->value);
            qx_pool_free(env, e);
            e = next;
        }
    }
    std::free(table->buckets);
    std::free(table);
}

void hash_destroy(qx_hash* table) { hash_destroy_env(nullptr, table); }

namespace {

qx_hash_entry* iter_advance(qx_hash_iter* it) {
    qx_hash_entry* e = it->next;
    if (!e) return nullptr;
    if (e->next) {
        it->next = e->next;
    } else {
        it->next = nullptr;
        while (++it->bucket <= it->table->mask) {
            if ((it->next = it->table->buckets[it->bucket])) break;
        }
    }
    return e;
}

}  // namespace

qx_hash_iter* hash_iter_new(qx_hash* table) {
    auto* it = static_cast<qx_hash_iter*>(std::malloc(sizeof(qx_hash_iter)));
    if (!it) return nullptr;
    it->table = table;
    it->bucket = 0;
    it->next = nullptr;
    for (; it->bucket <= table->mask; ++it->bucket) {
        if ((it->next = table->buckets[it->bucket])) break;
    }
    return it;
}

void* hash_iter_next_value(qx_hash_iter* iter) {
    qx_hash_entry* e = iter_advance(iter);
    return e ? e->value : nullptr;
}

void* hash_iter_next_key(qx_hash_iter* iter) {
    qx_hash_entry* e = iter_advance(iter);
    return e ? e->key : nullptr;
}

void hash_iter_free(qx_hash_iter* iter) { std::free(iter); }

uint32_t string_hash(const char* text) {
    uint32_t h = 0;
    for (const char* p = text; *p; ++p) {
        // Bytes are taken as signed chars, so 0x80..0xff add negative values.
        h = ((h << 5) ^ (h >> 3)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

uint32_t hash_string_fn(const void* key, void*) { return string_hash(static_cast<const char*>(key)); }

int hash_string_cmp(const void* a, const void* b, void*) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

uint32_t hash_bytes_fn(const void* key, void* opaque) {
    auto len = reinterpret_cast<uintptr_t>(opaque);
    const auto* p = static_cast<const unsigned char*>(key);
    uint32_t h = 0;
    for (uintptr_t i = 0; i < len; ++i) h = ((h << 5) ^ (h >> 3)) + static_cast<uint32_t>(static_cast<signed char>(p[i]));
    return h;
}

int hash_bytes_cmp(const void* a, const void* b, void* opaque) {
    return std::memcmp(a, b, reinterpret_cast<uintptr_t>(opaque));
}
