#include "lib/qxu/qxrecent.h"

#include "lib/qxu/qxprint.h"

namespace {

RecentLinks* links(qx_hash_entry* e) { return static_cast<RecentLinks*>(e->value); }

void unlink_entry(RecentTable* rt, qx_hash_entry* e) {
    RecentLinks* l = links(e);
    if (l->prev) links(l->prev)->next = l->next;
    else if (rt->head == e) rt->head = l->next;
    if (l->next) links(l->next)->prev = l->prev;
    else if (rt->tail == e) rt->tail = l->prev;
    l->next = l->prev = nullptr;
}

void link_head(RecentTable* rt, qx_hash_entry* e) {
    RecentLinks* l = links(e);
    l->prev = nullptr;
    l->next = rt->head;
    if (rt->head) links(rt->head)->prev = e;
    rt->head = e;
    if (!rt->tail) rt->tail = e;
}

}  // namespace

qx_hash_entry** recent_find(RecentTable* rt, const void* key) {
    return rt && rt->table ? hash_find_slot(rt->table, key) : nullptr;
}

qx_hash_entry* recent_put(RecentTable* rt, void* key, void* value, qx_hash_entry** slot) {
    if (!rt || !rt->table || !slot || !value) return nullptr;
    qx_hash_entry* e = *slot;
    if (e) {
        unlink_entry(rt, e);
        e->value = value;
    } else {
        if (!hash_insert(nullptr, rt->table, key, value) || !*slot) {
            qx_error_log(0, 0, "Cannot add to hash table");
            return nullptr;
        }
        e = *slot;
    }
    link_head(rt, e);
    return e;
}

qx_hash_entry* recent_put_key(RecentTable* rt, void* key, void* value) {
    return recent_put(rt, key, value, recent_find(rt, key));
}

void recent_touch(RecentTable* rt, qx_hash_entry* entry) {
    if (!rt || !entry || rt->head == entry) return;
    unlink_entry(rt, entry);
    link_head(rt, entry);
}

void* recent_remove(RecentTable* rt, qx_hash_entry* entry) {
    if (!rt || !rt->table || !entry) return nullptr;
    unlink_entry(rt, entry);
    void* value = entry->value;
    const void* key = entry->key;
    hash_remove(rt->table, key);
    return value;
}
