// Nodes of one container (a std::list's, say) carved from chunks and
// reused, so that a container that gains an element for every datagram
// does not pay a malloc for each. The nodes' chunks go back to the system
// once every node is free again, but for the first. Used by one thread.
//
//   QxNodePool pool;
//   std::list<T, QxNodeAllocator<T>> a{QxNodeAllocator<T>(&pool)};
//
// Containers that splice between each other share one pool; the pool must
// outlive them. Requests for more than one element go to the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

class QxNodePool {
  public:
    static constexpr size_t kNodesPerChunk = 64;

    QxNodePool() = default;
    QxNodePool(const QxNodePool&) = delete;
    QxNodePool& operator=(const QxNodePool&) = delete;

    // A node of size bytes; every call of one pool asks the same size.
    void* take(size_t size) {
        if (free_ == nullptr) refill(size);
        Free* f = free_;
        free_ = f->next;
        ++in_use_;
        return f;
    }
    void give(void* node) noexcept {
        auto* f = static_cast<Free*>(node);
        f->next = free_;
        free_ = f;
        if (--in_use_ == 0 && chunks_.size() > 1) keep_first_chunk();
    }
    size_t in_use() const { return in_use_; }
    size_t chunks() const { return chunks_.size(); }

  private:
    struct Free {
        Free* next;
    };
    static constexpr size_t kAlign = alignof(std::max_align_t);

    // Seldom: kept out of the callers' own code.
    [[gnu::cold, gnu::noinline]] void refill(size_t size) {
        if (size_ == 0) size_ = (std::max(size, sizeof(Free)) + kAlign - 1) / kAlign * kAlign;
        if (size > size_) throw std::bad_alloc();
        chunks_.reserve(chunks_.size() + 1);
        chunks_.emplace_back(new std::max_align_t[size_ * kNodesPerChunk / kAlign]);
        thread(chunks_.back().get());
    }
    // Puts the chunk's nodes on the free list.
    void thread(std::max_align_t* chunk) noexcept {
        auto* bytes = reinterpret_cast<unsigned char*>(chunk);
        for (size_t i = kNodesPerChunk; i-- > 0;) {
            auto* f = reinterpret_cast<Free*>(bytes + i * size_);
            f->next = free_;
            free_ = f;
        }
    }
    void keep_first_chunk() noexcept {
        chunks_.resize(1);
        free_ = nullptr;
        thread(chunks_.front().get());
    }

    std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
    Free* free_ = nullptr;
    size_t size_ = 0;
    size_t in_use_ = 0;
};

template <class T>
class QxNodeAllocator {
  public:
    using value_type = T;

    explicit QxNodeAllocator(QxNodePool* pool) noexcept : pool_(pool) {}
    template <class U>
    QxNodeAllocator(const QxNodeAllocator<U>& other) noexcept : pool_(other.pool()) {}

    T* allocate(size_t n) {
        if (n != 1) return std::allocator<T>().allocate(n);
        return static_cast<T*>(pool_->take(sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n != 1) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        pool_->give(p);
    }
    QxNodePool* pool() const { return pool_; }

    template <class U>
    bool operator==(const QxNodeAllocator<U>& other) const {
        return pool_ == other.pool();
    }

  private:
    QxNodePool* pool_;
};
