// Singly linked list with head, tail and count: the container of a set's
// member entries and of its change callbacks. Items live inside their nodes;
// removing a node or clearing the list destroys its items, which is where an
// item releases what it holds. A node is always unlinked, and head, tail and
// count put right, before its item is destroyed, so an item's release may
// safely reach back into the list.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "lib/qxset/qxblocks.h"

template <class T>
class QxList : public QxBlockAllocated {
public:
    struct Node : QxBlockAllocated {
        template <class... A>
        explicit Node(A&&... args) : item(std::forward<A>(args)...) {}
        std::unique_ptr<Node> next;
        T item;
    };

    QxList() = default;
    QxList(const QxList&) = delete;
    QxList& operator=(const QxList&) = delete;
    ~QxList() { clear(); }

    // The new item, or null when memory runs out.
    template <class... A>
    T* append(A&&... args) {
        std::unique_ptr<Node> node;
        try {
            node = std::make_unique<Node>(std::forward<A>(args)...);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        Node* raw = node.get();
        if (tail_)
            tail_->next = std::move(node);
        else
            head_ = std::move(node);
        tail_ = raw;
        ++count_;
        return &raw->item;
    }

    // A position of 0 or less gives the first item, one past the end null.
    T* at(int pos) const {
        Node* n = head_.get();
        for (; n && pos > 0; --pos) n = n->next.get();
        return n ? &n->item : nullptr;
    }

    // False when the position is negative or past the end.
    bool remove_at(int pos) {
        if (pos < 0) return false;
        return remove_first_if([&pos](const T&) { return pos-- == 0; });
    }

    template <class Match>
    T* find_if(Match match) const {
        for (Node* n = head_.get(); n; n = n->next.get())
            if (match(n->item)) return &n->item;
        return nullptr;
    }

    template <class Match>
    bool remove_first_if(Match match) {
        Node* prev = nullptr;
        for (std::unique_ptr<Node>* link = &head_; *link; link = &(*link)->next) {
            if (!match((*link)->item)) {
                prev = link->get();
                continue;
            }
            std::unique_ptr<Node> victim = std::move(*link);
            *link = std::move(victim->next);
            if (tail_ == victim.get()) tail_ = prev;
            --count_;
            return true;  // victim's item is destroyed here, the list already whole
        }
        return false;
    }

    // Removes the node that holds this very item.
    bool remove(const T* item) {
        return remove_first_if([item](const T& candidate) { return &candidate == item; });
    }

    void clear() {
        while (head_) {
            std::unique_ptr<Node> victim = std::move(head_);
            head_ = std::move(victim->next);
            if (!head_) tail_ = nullptr;
            --count_;
        }
    }

    int count() const { return count_; }
    Node* head() const { return head_.get(); }
    Node* tail() const { return tail_; }

private:
    std::unique_ptr<Node> head_;
    Node* tail_ = nullptr;
    int count_ = 0;
};
