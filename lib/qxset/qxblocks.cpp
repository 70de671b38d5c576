#include "lib/qxset/qxblocks.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

constinit thread_local qxblocks::Local qxblocks::t_local{};

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizer every block comes from malloc, unless QX_BLOCK_POOL=1
// asks for the pool (so that the pool itself is tested): its free blocks are
// then poisoned, and a touch of one is reported all the same. Decided once,
// before the first block.
bool direct_blocks() {
    static const bool direct = [] {
        const char* pool = std::getenv("QX_BLOCK_POOL");
        return !(pool && pool[0] == '1');
    }();
    return direct;
}
inline void poison(void* block, size_t size) { ASAN_POISON_MEMORY_REGION(block, size); }
inline void unpoison(void* block, size_t size) { ASAN_UNPOISON_MEMORY_REGION(block, size); }
#else
constexpr bool direct_blocks() { return false; }
inline void poison(void*, size_t) {}
inline void unpoison(void*, size_t) {}
#endif

using qxblocks::class_of;
using qxblocks::kClasses;
using qxblocks::kGrain;
using qxblocks::kMagazineSlots;
using qxblocks::Local;
using qxblocks::Magazine;
using qxblocks::t_local;

constexpr size_t kChunkSize = 64 * 1024;

inline size_t block_size(size_t cls) { return (cls + 1) * kGrain; }

// A block freed when no magazine could be had; kept in the block itself.
struct Spare {
    Spare* next;
};

struct Chunk {
    Chunk* next;
};

// Magazines no thread holds, and the chunks blocks are carved from. Chunks
// are never freed; the list keeps them reachable. Nothing here needs
// destroying, so threads that free blocks while the process exits still find
// it whole.
struct Shared {
    std::mutex mutex;
    Magazine* full[kClasses] = {};
    Magazine* empty = nullptr;
    Spare* spares[kClasses] = {};
    Chunk* chunks = nullptr;
};
constinit Shared g_shared;

Magazine* take(Magazine*& list) {
    Magazine* m = list;
    if (m) list = m->next;
    return m;
}

void put(Magazine*& list, Magazine* m) {
    m->next = list;
    list = m;
}

// Hands a finishing thread's magazines to the shared lists.
struct Flusher {
    ~Flusher() {
        Local& l = t_local;
        std::lock_guard<std::mutex> lock(g_shared.mutex);
        for (size_t c = 0; c < kClasses; ++c) {
            if (Magazine* m = l.magazine[c]) put(m->count ? g_shared.full[c] : g_shared.empty, m);
            l.magazine[c] = nullptr;
            // The rest of the chunk is given up: a few kilobytes at most.
            l.bump[c] = l.bump_end[c] = nullptr;
        }
        l.gone = true;
    }
};
thread_local Flusher t_flusher;

void register_thread(Local& l) {
    if (l.registered || l.gone) return;
    // Touching the flusher makes it be destroyed when this thread ends.
    static_cast<void>(&t_flusher);
    l.registered = true;
}

// Caller holds the mutex.
void keep_spare(size_t cls, void* block) {
    auto* s = static_cast<Spare*>(block);
    unpoison(s, sizeof(Spare));
    s->next = g_shared.spares[cls];
    g_shared.spares[cls] = s;
}

// The slow paths stay out of line, so that the fast ones save no registers.
[[gnu::noinline]] void* take_slow(size_t cls) {
    Local& l = t_local;
    register_thread(l);
    const size_t size = block_size(cls);
    std::lock_guard<std::mutex> lock(g_shared.mutex);
    if (Spare* s = g_shared.spares[cls]) {
        g_shared.spares[cls] = s->next;
        return s;
    }
    if (Magazine* m = take(g_shared.full[cls])) {
        if (l.gone) {
            // The thread is ending: keep nothing here.
            void* b = m->slots[--m->count];
            put(m->count ? g_shared.full[cls] : g_shared.empty, m);
            return b;
        }
        if (Magazine* old = l.magazine[cls]) put(g_shared.empty, old);
        l.magazine[cls] = m;
        return m->slots[--m->count];
    }
    auto* chunk = static_cast<char*>(std::malloc(kChunkSize));
    if (!chunk) return nullptr;
    auto* c = reinterpret_cast<Chunk*>(chunk);
    c->next = g_shared.chunks;
    g_shared.chunks = c;
    char* first = chunk + kGrain;
    poison(first, kChunkSize - kGrain);
    if (l.gone) {
        // Carve the whole chunk into spares but the first block.
        for (char* p = first + size; p + size <= chunk + kChunkSize; p += size) keep_spare(cls, p);
        return first;
    }
    l.bump[cls] = first + size;
    l.bump_end[cls] = chunk + kChunkSize;
    return first;
}

[[gnu::noinline]] void give_slow(size_t cls, void* block) {
    Local& l = t_local;
    register_thread(l);
    std::lock_guard<std::mutex> lock(g_shared.mutex);
    if (l.gone) {
        // The thread is ending: its blocks go straight to the shared spares.
        keep_spare(cls, block);
        return;
    }
    Magazine* m = l.magazine[cls];
    if (m && m->count == kMagazineSlots) {
        put(g_shared.full[cls], m);
        m = nullptr;
    }
    if (!m) m = take(g_shared.empty);
    if (!m) {
        m = static_cast<Magazine*>(std::malloc(sizeof(Magazine)));
        if (m) m->count = 0;
    }
    l.magazine[cls] = m;
    if (!m) {
        keep_spare(cls, block);
        return;
    }
    m->slots[m->count++] = block;
}

inline void* take_block(size_t cls) {
    if (void* b = qxblocks::take_kept(cls)) return b;
    Local& l = t_local;
    const size_t bs = block_size(cls);
    if (static_cast<size_t>(l.bump_end[cls] - l.bump[cls]) >= bs) {
        void* b = l.bump[cls];
        l.bump[cls] += bs;
        return b;
    }
    return take_slow(cls);
}

}  // namespace

void* qxblocks::alloc_slow(size_t size) noexcept {
    if (direct_blocks() || size > kQxBlockMax) return std::malloc(size ? size : 1);
    void* b = take_block(class_of(size));
    if (b) unpoison(b, size);
    return b;
}

void qxblocks::free_slow(void* block, size_t size) noexcept {
    if (!block) return;
    if (direct_blocks() || size > kQxBlockMax) {
        std::free(block);
        return;
    }
    const size_t cls = class_of(size);
    poison(block, block_size(cls));
    if (!qxblocks::keep(cls, block)) give_slow(cls, block);
}
