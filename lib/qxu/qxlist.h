// Doubly linked list of data words. The list may own its data: the free
// function given to qx_list_new releases the data of removed nodes and, at
// destroy, of every node. Popping hands the data back to the caller instead.
#pragma once

struct qx_list_node {
    void* data;
    qx_list_node* next;
    qx_list_node* prev;
};

struct qx_list_header {
    int count;
    qx_list_node* last;
    void (*free_data)(void* data);
};

struct qx_list {
    qx_list_header header;
    qx_list_node* first;
};

// free_data may be null (the list then never frees its data). Null when out
// of memory.
qx_list* qx_list_new(void (*free_data)(void* data));

// Each returns the new node, or null when out of memory.
qx_list_node* qx_list_push_front(qx_list* list, void* data);
qx_list_node* qx_list_push_back(qx_list* list, void* data);
// A null node inserts at the front.
qx_list_node* qx_list_insert_after(qx_list* list, qx_list_node* node, void* data);

// Unlink the first (last) node and return its data, which the caller now
// owns; null on an empty list.
void* qx_list_pop_front(qx_list* list);
void* qx_list_pop_back(qx_list* list);

// Unlinks the node and frees it and its data.
void qx_list_remove(qx_list* list, qx_list_node* node);

qx_list_node* qx_list_first(const qx_list* list);
qx_list_node* qx_list_last(const qx_list* list);
int qx_list_count(const qx_list* list);

// Frees every node and its data, then the list.
void qx_list_destroy(qx_list* list);
