#include "lib/qxu/qxlist.h"

#include <cstdlib>

namespace {

qx_list_node* new_node(void* data) {
    auto* n = static_cast<qx_list_node*>(std::calloc(1, sizeof(qx_list_node)));
    if (n) n->data = data;
    return n;
}

// Links n between prev and prev's successor (prev null: at the front).
void link_after(qx_list* list, qx_list_node* prev, qx_list_node* n) {
    qx_list_node* next = prev ? prev->next : list->first;
    n->prev = prev;
    n->next = next;
    if (prev) prev->next = n; else list->first = n;
    if (next) next->prev = n; else list->header.last = n;
    ++list->header.count;
}

void unlink(qx_list* list, qx_list_node* n) {
    if (n->prev) n->prev->next = n->next; else list->first = n->next;
    if (n->next) n->next->prev = n->prev; else list->header.last = n->prev;
    --list->header.count;
}

void* take(qx_list* list, qx_list_node* n) {
    if (!n) return nullptr;
    unlink(list, n);
    void* data = n->data;
    std::free(n);
    return data;
}

}  // namespace

qx_list* qx_list_new(void (*free_data)(void* data)) {
    auto* list = static_cast<qx_list*>(std::calloc(1, sizeof(qx_list)));
    if (list) list->header.free_data = free_data;
    return list;
}

qx_list_node* qx_list_push_front(qx_list* list, void* data) {
    return qx_list_insert_after(list, nullptr, data);
}

qx_list_node* qx_list_push_back(qx_list* list, void* data) {
    return qx_list_insert_after(list, list->header.last, data);
}

qx_list_node* qx_list_insert_after(qx_list* list, qx_list_node* node, void* data) {
    qx_list_node* n = new_node(data);
    if (n) link_after(list, node, n);
    return n;
}

void* qx_list_pop_front(qx_list* list) { return take(list, list->first); }
void* qx_list_pop_back(qx_list* list) { return take(list, list->header.last); }

void qx_list_remove(qx_list* list, qx_list_node* node) {
    if (!node) return;
    void* data = take(list, node);
    if (data && list->header.free_data) list->header.free_data(data);
}

qx_list_node* qx_list_first(const qx_list* list) { return list->first; }
qx_list_node* qx_list_last(const qx_list* list) { return list->header.last; }
int qx_list_count(const qx_list* list) { return list ? list->header.count : 0; }

void qx_list_destroy(qx_list* list) {
    if (!list) return;
    while (list->first) qx_list_remove(list, list->first);
    std::free(list);
}
