#include "lib/qxset/qxblocks.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kDirect = true;
#else
constexpr bool kDirect = false;
#endif

// Classes of 16, 32, 48 and 64 bytes.
constexpr size_t kGrain = 16;
constexpr size_t kClasses = kQxBlockMax / kGrain;
constexpr size_t kChunkSize = 64 * 1024;
// A thread takes this many blocks at a time from the shared lists, and hands
// back this many once it holds twice as many.
constexpr uint32_t kBatch = 128;

struct FreeBlock {
    FreeBlock* next;
};

inline size_t class_of(size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }
inline size_t block_size(size_t cls) { return (cls + 1) * kGrain; }

// Blocks no thread holds, and the chunks they are carved from. The chunks
// are never freed; the list of them keeps them reachable.
struct Shared {
    std::mutex mutex;
    FreeBlock* free[kClasses] = {};
    FreeBlock* chunks = nullptr;
};

// Nothing in it needs destroying, so threads that free blocks while the
// process exits still find it whole.
constinit Shared g_shared;

inline Shared& shared() { return g_shared; }

// Carves a fresh chunk into blocks of the class; caller holds the mutex.
FreeBlock* carve(Shared& s, size_t cls) {
    auto* chunk = static_cast<char*>(std::malloc(kChunkSize));
    if (!chunk) return nullptr;
    auto* header = reinterpret_cast<FreeBlock*>(chunk);
    header->next = s.chunks;
    s.chunks = header;
    const size_t size = block_size(cls);
    FreeBlock* head = nullptr;
    for (size_t off = kGrain > sizeof(FreeBlock) ? kGrain : sizeof(FreeBlock); off + size <= kChunkSize; off += size) {
        auto* b = reinterpret_cast<FreeBlock*>(chunk + off);
        b->next = head;
        head = b;
    }
    return head;
}

// A thread's own free blocks. Plain data, so that it stays usable while the
// thread's other thread-local objects are destroyed.
struct Local {
    FreeBlock* head[kClasses];
    uint32_t count[kClasses];
    bool registered;
    bool gone;
};
constinit thread_local Local t_local{};

void give_back(size_t cls, uint32_t n) {
    Local& l = t_local;
    if (n == 0) return;
    FreeBlock* first = l.head[cls];
    FreeBlock* last = first;
    for (uint32_t i = 1; i < n; ++i) last = last->next;
    l.head[cls] = last->next;
    l.count[cls] -= n;
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    last->next = s.free[cls];
    s.free[cls] = first;
}

// Hands a finishing thread's blocks to the shared lists.
struct Flusher {
    ~Flusher() {
        for (size_t c = 0; c < kClasses; ++c) give_back(c, t_local.count[c]);
        t_local.gone = true;
    }
};
thread_local Flusher t_flusher;

void* refill(size_t cls) {
    Local& l = t_local;
    if (!l.registered && !l.gone) {
        // Touching the flusher registers its destructor for this thread.
        static_cast<void>(&t_flusher);
        l.registered = true;
    }
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.free[cls]) s.free[cls] = carve(s, cls);
    FreeBlock* b = s.free[cls];
    if (!b) return nullptr;
    s.free[cls] = b->next;
    if (l.gone) return b;  // the thread is ending: keep nothing here
    // A batch more for this thread's next requests.
    for (uint32_t i = 0; i < kBatch && s.free[cls]; ++i) {
        FreeBlock* more = s.free[cls];
        s.free[cls] = more->next;
        more->next = l.head[cls];
        l.head[cls] = more;
        ++l.count[cls];
    }
    return b;
}

}  // namespace

void* qxset_block_alloc(size_t size) noexcept {
    if (kDirect || size > kQxBlockMax) return std::malloc(size ? size : 1);
    const size_t cls = class_of(size);
    Local& l = t_local;
    if (FreeBlock* b = l.head[cls]) {
        l.head[cls] = b->next;
        --l.count[cls];
        return b;
    }
    return refill(cls);
}

void qxset_block_free(void* block, size_t size) noexcept {
    if (!block) return;
    if (kDirect || size > kQxBlockMax) {
        std::free(block);
        return;
    }
    const size_t cls = class_of(size);
    Local& l = t_local;
    auto* b = static_cast<FreeBlock*>(block);
    b->next = l.head[cls];
    l.head[cls] = b;
    ++l.count[cls];
    if (l.gone || l.count[cls] >= 2 * kBatch) give_back(cls, l.gone ? l.count[cls] : kBatch);
}
