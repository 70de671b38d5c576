// Small fixed-size blocks for the records a set is made of (sets, member
// nodes, member lists). Reading or decoding a database makes and frees
// hundreds of thousands of them; each thread keeps its own free blocks, so
// that taking and giving back one costs a few instructions and no lock.
//
// A block may be freed by another thread than the one that took it (sets are
// handed between threads whole). Freed blocks are kept for reuse, never
// returned to the system. Under AddressSanitizer every block comes straight
// from malloc, so that the sanitizer sees each block's life; the environment
// setting QX_BLOCK_POOL=1 keeps the pool there, its free blocks poisoned.
#pragma once

#include <cstddef>
#include <new>

constexpr size_t kQxBlockMax = 64;

// A block of at least size bytes (at most kQxBlockMax; larger sizes come
// from malloc), aligned for any record; null when memory runs out.
void* qxset_block_alloc(size_t size) noexcept;
// Gives back a block taken with the same size; null is ignored.
void qxset_block_free(void* block, size_t size) noexcept;

// Class allocation through the blocks: derive, or use the two functions in a
// class's own operator new and delete.
struct QxBlockAllocated {
    static void* operator new(size_t size) {
        if (void* p = qxset_block_alloc(size)) return p;
        throw std::bad_alloc();
    }
    static void* operator new(size_t size, const std::nothrow_t&) noexcept { return qxset_block_alloc(size); }
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void* p, size_t size) noexcept { qxset_block_free(p, size); }
    static void operator delete(void* p, size_t size, const std::nothrow_t&) noexcept { qxset_block_free(p, size); }
    static void operator delete(void*, void*) noexcept {}
};
