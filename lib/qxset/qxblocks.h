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
#include <cstdint>
#include <new>

constexpr size_t kQxBlockMax = 64;

// The pool's state of each thread, here so that taking and giving back a
// block inlines where its size is known: the sets' records are made and
// freed by the hundred for every short text read, and the size class then
// costs nothing.
namespace qxblocks {

// Classes of 16, 32, 48 and 64 bytes.
constexpr size_t kGrain = 16;
constexpr size_t kClasses = kQxBlockMax / kGrain;
constexpr uint32_t kMagazineSlots = 512;
constexpr uint32_t kFetchAhead = 8;

inline size_t class_of(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }

// Free blocks travel in magazines, arrays of their addresses: taking one
// reads the next address from the array, never from the freed (and long
// cold) block itself, so a run of allocations does not wait on memory.
struct Magazine {
    Magazine* next;
    uint32_t count;
    void* slots[kMagazineSlots];
};

// A thread's own blocks: one magazine per class, and the unused rest of the
// chunk it carves from. Plain data, so that it stays usable while the
// thread's other thread-local objects are destroyed.
struct Local {
    Magazine* magazine[kClasses];
    char* bump[kClasses];
    char* bump_end[kClasses];
    bool registered;
    bool gone;
};
extern constinit thread_local Local t_local;

// The last block of the thread's magazine of the class, or null when it
// has none.
inline void* take_kept(size_t cls) noexcept {
    Magazine* m = t_local.magazine[cls];
    if (!m || !m->count) return nullptr;
    // Blocks come back in whatever order they were freed, so the next ones
    // are seldom in the cache: fetch them a few allocations early.
    void* b = m->slots[--m->count];
    if (m->count >= kFetchAhead) __builtin_prefetch(m->slots[m->count - kFetchAhead], 1);
    return b;
}

// Keeps the block in the thread's magazine of the class: false when it is
// full or missing, or the thread is ending.
inline bool keep(size_t cls, void* block) noexcept {
    Local& l = t_local;
    Magazine* m = l.magazine[cls];
    if (!m || m->count >= kMagazineSlots || l.gone) return false;
    m->slots[m->count++] = block;
    return true;
}

// Every other case: the sanitizer's blocks, large sizes, an empty or full
// magazine.
void* alloc_slow(size_t size) noexcept;
void free_slow(void* block, size_t size) noexcept;

}  // namespace qxblocks

// A block of at least size bytes (at most kQxBlockMax; larger sizes come
// from malloc), aligned for any record; null when memory runs out.
inline void* qxset_block_alloc(size_t size) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
    if (size <= kQxBlockMax)
        if (void* b = qxblocks::take_kept(qxblocks::class_of(size))) return b;
#endif
    return qxblocks::alloc_slow(size);
}

// Gives back a block taken with the same size; null is ignored.
inline void qxset_block_free(void* block, size_t size) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
    if (block && size <= kQxBlockMax && qxblocks::keep(qxblocks::class_of(size), block)) return;
#endif
    qxblocks::free_slow(block, size);
}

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
