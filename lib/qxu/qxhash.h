// Chained hash table: the associative container of the foundation library.
// Keys and values are words (integers or pointers). Free functions are never
// called for a key or value whose unsigned value is 16 or less, so small
// integers can sit beside pointers in tables that own their contents.
#pragma once

#include <cstddef>
#include <cstdint>

struct T_env;

using qx_hash_fn = uint32_t (*)(const void* key, void* opaque);
// 0 when the keys are equal.
using qx_cmp_fn = int (*)(const void* a, const void* b, void* opaque);
using qx_free_fn = void (*)(void* item);

struct qx_hash_entry {
    void* key;
    void* value;
    qx_hash_entry* next;
};

struct qx_hash {
    qx_hash_entry** buckets;
    int count;
    uint32_t mask;
    int free_on_remove;
    qx_hash_fn hash;
    qx_cmp_fn compare;
    qx_free_fn free_value;
    qx_free_fn free_key;
    void* opaque;
};

struct qx_hash_iter {
    qx_hash* table;
    uint32_t bucket;
    qx_hash_entry* next;
};

// Buckets: the smallest power of two not below size; 1024 for size 0.
qx_hash* hash_create(int size, qx_hash_fn hash, qx_cmp_fn compare, qx_free_fn free_value,
                     qx_free_fn free_key, void* opaque);
qx_hash* hash_alloc(int size, qx_hash_fn hash, qx_cmp_fn compare, void* opaque);
qx_hash* hash_set_free_fns(qx_hash* table, qx_free_fn free_value, qx_free_fn free_key);
void hash_set_free_on_remove(qx_hash* table);
void hash_clear_free_on_remove(qx_hash* table);

// Inserts, or replaces the key and value of an equal key in place. 1 on
// success, 0 when out of memory.
int hash_insert(T_env* env, qx_hash* table, void* key, void* value);
int hash_put(qx_hash* table, void* key, void* value);

void* hash_lookup(const qx_hash* table, const void* key);
void* hash_lookup_key(const qx_hash* table, const void* key);
void** hash_lookup_ref(const qx_hash* table, const void* key);
// The link that holds the key's entry, or the null link at the end of its
// chain where it would be appended.
qx_hash_entry** hash_find_slot(const qx_hash* table, const void* key);

// Unlinks the key's entry and returns its value; null when the key is absent,
// and null too when free-on-remove released the value, so that no caller is
// handed freed memory.
void* hash_remove_env(T_env* env, qx_hash* table, const void* key);
void* hash_remove(qx_hash* table, const void* key);

int hash_count(const qx_hash* table);
// Frees every entry, releasing keys and values whatever the flag, and the table.
void hash_destroy_env(T_env* env, qx_hash* table);
void hash_destroy(qx_hash* table);

// Walks all entries bucket by bucket. Removing the entry just returned is
// allowed. The iterator is freed with hash_iter_free (or free).
qx_hash_iter* hash_iter_new(qx_hash* table);
void* hash_iter_next_value(qx_hash_iter* iter);
void* hash_iter_next_key(qx_hash_iter* iter);
void hash_iter_free(qx_hash_iter* iter);

// Routines for keys that are NUL-terminated texts, and for byte strings whose
// length is the table's opaque argument.
uint32_t string_hash(const char* text);
uint32_t hash_string_fn(const void* key, void* opaque);
int hash_string_cmp(const void* a, const void* b, void* opaque);
uint32_t hash_bytes_fn(const void* key, void* opaque);
int hash_bytes_cmp(const void* a, const void* b, void* opaque);

inline void* qx_hash_key(uintptr_t n) { return reinterpret_cast<void*>(n); }
