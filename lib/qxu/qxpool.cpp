#include "lib/qxu/qxpool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kMaxWords = 24;  // classes up to 96 bytes

// A page's header sits at its start; pages are aligned to their size, so a
// block finds its header by clearing the low bits of its address. Class 0
// marks a page that holds one large block.
struct PageHeader {
    uint32_t words;
    uint32_t free_count;
    uint32_t block_count;
    PageHeader* prev;
    PageHeader* next;
    void* free_list;
};

constexpr size_t kHeaderSize = (sizeof(PageHeader) + 15) & ~size_t(15);

struct ClassList {
    PageHeader* head = nullptr;
    size_t full_pages = 0;
};

std::mutex g_pool_mutex;
ClassList g_classes[kMaxWords + 1];
size_t g_pages = 0;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block gets a page of its own, so that the
// sanitizer sees each block's life.
std::atomic<bool> g_separate_blocks{true};
#else
std::atomic<bool> g_separate_blocks{false};
#endif

PageHeader* page_of(void* block) {
    return reinterpret_cast<PageHeader*>(reinterpret_cast<uintptr_t>(block) & ~(kPageSize - 1));
}

void unlink_page(ClassList& cl, PageHeader* pg) {
    if (pg->prev) pg->prev->next = pg->next;
    else if (cl.head == pg) cl.head = pg->next;
    if (pg->next) pg->next->prev = pg->prev;
    pg->prev = pg->next = nullptr;
}

void push_front(ClassList& cl, PageHeader* pg) {
    pg->prev = nullptr;
    pg->next = cl.head;
    if (cl.head) cl.head->prev = pg;
    cl.head = pg;
}

PageHeader* new_page(uint32_t words) {
    void* mem = std::aligned_alloc(kPageSize, kPageSize);
    if (!mem) return nullptr;
    auto* pg = static_cast<PageHeader*>(mem);
    std::memset(pg, 0, sizeof *pg);
    pg->words = words;
    size_t block = words * 4u;
    block = (block + 7) & ~size_t(7);  // keep pointers in blocks aligned
    char* p = static_cast<char*>(mem) + kHeaderSize;
    char* end = static_cast<char*>(mem) + kPageSize;
    for (; p + block <= end; p += block) {
        *reinterpret_cast<void**>(p) = pg->free_list;
        pg->free_list = p;
        ++pg->block_count;
    }
    pg->free_count = pg->block_count;
    ++g_pages;
    return pg;
}

void* alloc_large(size_t size) {
    size_t total = (kHeaderSize + size + kPageSize - 1) & ~(kPageSize - 1);
    void* mem = std::aligned_alloc(kPageSize, total);
    if (!mem) return nullptr;
    auto* pg = static_cast<PageHeader*>(mem);
    std::memset(pg, 0, sizeof *pg);
    pg->words = 0;
    return static_cast<char*>(mem) + kHeaderSize;
}

}  // namespace

void* qx_pool_alloc(T_env*, size_t size) {
    size_t words = (size + 3) / 4;
    if (words == 0) words = 1;
    if (g_separate_blocks.load(std::memory_order_relaxed) || words > kMaxWords) return alloc_large(size);

    std::lock_guard<std::mutex> lock(g_pool_mutex);
    ClassList& cl = g_classes[words];
    PageHeader* pg = cl.head;
    if (!pg) {
        pg = new_page(static_cast<uint32_t>(words));
        if (!pg) return nullptr;
        push_front(cl, pg);
    }
    void* block = pg->free_list;
    pg->free_list = *static_cast<void**>(block);
    if (--pg->free_count == 0) {
        unlink_page(cl, pg);
        ++cl.full_pages;
    }
    return block;
}

void qx_pool_free(T_env*, void* block) {
    if (!block) return;
    PageHeader* pg = page_of(block);
    if (pg->words == 0) {
        std::free(pg);
        return;
    }
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    ClassList& cl = g_classes[pg->words];
    bool was_full = pg->free_count == 0;
    ++pg->free_count;
    if (was_full) --cl.full_pages;
    if (pg->free_count == pg->block_count) {
        if (!was_full) unlink_page(cl, pg);
        std::free(pg);
        --g_pages;
        return;
    }
    *static_cast<void**>(block) = pg->free_list;
    pg->free_list = block;
    if (was_full) push_front(cl, pg);
}

size_t qx_pool_page_count() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return g_pages;
}

int qx_pool_set_paged(int on) { return !g_separate_blocks.exchange(!on); }
