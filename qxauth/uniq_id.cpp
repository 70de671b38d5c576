/*
 * Hands out numbers that stand for pointers and finds each again with a single slot test.
 * uniq_id_add searches onward from the last number given, so a number just removed is not given
 * again at once.
 */
#include "qxauth/uniq_id.h"

#include <cstdio>
#include <new>

#include "lib/qxu/qxprint.h"

uniq_id_table* uniq_id_table_new(uint32_t size) {
    if (size == 0) return nullptr;
    auto* t = new (std::nothrow) uniq_id_table;
    if (!t) return nullptr;
    try {
        t->values.assign(size, nullptr);
        t->ids.assign(size, 0);
    } catch (const std::bad_alloc&) {
        delete t;
        return nullptr;
    }
    t->size = size;
    return t;
}

void uniq_id_table_free(uniq_id_table* t) { delete t; }

uint32_t uniq_id_add(uniq_id_table* t, void* value) {
    if (!t) return 0;
    uint32_t id = t->last;
    // One try more than there are slots, as the skipped 0 can break the slot order: with size 4
    // and last 4294967294 the tries hit slots 3, 1, 2, 3, 0.
    for (uint32_t tries = 0; tries <= t->size; ++tries) {
        if (++id == 0) ++id;  // unsigned: wraps past the top, and 0 is never given
        uint32_t slot = id % t->size;
        if (t->ids[slot] == 0) {
            t->ids[slot] = id;
            t->values[slot] = value;
            t->last = id;
            return id;
        }
    }
    std::fprintf(stderr, "UniqID table=%p is Full (size=%u)!!\n", static_cast<void*>(t), t->size);
    return 0;
}

void* uniq_id_get(const uniq_id_table* t, uint32_t id) {
    if (!t || id == 0) return nullptr;
    uint32_t slot = id % t->size;
    return t->ids[slot] == id ? t->values[slot] : nullptr;
}

void* uniq_id_remove(uniq_id_table* t, uint32_t id) {
    if (!t || id == 0) return nullptr;
    uint32_t slot = id % t->size;
    if (t->ids[slot] != id) return nullptr;
    void* v = t->values[slot];
    t->ids[slot] = 0;
    t->values[slot] = nullptr;
    return v;
}

void* uniq_id_find(const uniq_id_table* t, uint32_t id, const char* who) {
    // A null value stored under a live identifier counts as a miss too.
    void* v = t ? uniq_id_get(t, id) : nullptr;
    if (!v) qx_error_log(0, 0, "%s: NULL SN  UID=%u!!!\n", who, id);
    return v;
}
