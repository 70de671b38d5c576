// Unique identifiers handed out as handles: identifier u lives in slot
// u mod size, so a stale identifier whose slot was reused finds nothing.
// Identifiers are unsigned and wrap past 2^32 - 1; 0 is never given.
#pragma once

#include <cstdint>
#include <vector>

struct uniq_id_table {
    uint32_t size = 0;
    std::vector<void*> values;
    std::vector<uint32_t> ids;  // 0: the slot is free
    uint32_t last = 0;
};

// Null for a size of 0.
uniq_id_table* uniq_id_table_new(uint32_t size);
void uniq_id_table_free(uniq_id_table* t);
// The value's identifier, or 0 when every slot is taken.
uint32_t uniq_id_add(uniq_id_table* t, void* value);
// The value, or null when the slot holds another identifier (or none).
void* uniq_id_get(const uniq_id_table* t, uint32_t id);
// As uniq_id_get, and the slot is freed.
void* uniq_id_remove(uniq_id_table* t, uint32_t id);
// As uniq_id_get on a table that may not exist yet; a miss is logged as
// "<who>: NULL SN  UID=<id>!!!".
void* uniq_id_find(const uniq_id_table* t, uint32_t id, const char* who);
