// A hash table that keeps its entries in order of use. Every value stored in
// it begins with a RecentLinks record, which belongs to the table: through
// it runs the list of entries, the most recently used at the head.
#pragma once

#include "lib/qxu/qxhash.h"

struct RecentLinks {
    qx_hash_entry* next;
    qx_hash_entry* prev;
};

struct RecentTable {
    qx_hash* table;
    qx_hash_entry* head;
    qx_hash_entry* tail;
};

// The slot of key in the hash table (hash_find_slot).
qx_hash_entry** recent_find(RecentTable* rt, const void* key);
// With a slot that holds an entry, unlinks it and stores value in it; with an
// empty slot adds an entry for key and value there. The entry is then the
// head and is returned; null when no entry could be added (logged).
qx_hash_entry* recent_put(RecentTable* rt, void* key, void* value, qx_hash_entry** slot);
qx_hash_entry* recent_put_key(RecentTable* rt, void* key, void* value);
// Makes entry the head.
void recent_touch(RecentTable* rt, qx_hash_entry* entry);
// Takes entry out of the list and the hash table; returns its value (which
// the caller frees, with the key).
void* recent_remove(RecentTable* rt, qx_hash_entry* entry);
