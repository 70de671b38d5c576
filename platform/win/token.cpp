#include "platform/win/token.h"

#include <mutex>
#include <vector>

namespace {

// A token is a slot index (low 20 bits) and that slot's generation (high 12
// bits, never 0), so a token dropped and its slot reused does not resolve to
// the new pointer.
constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenMask = 0xFFFu;

struct Slot {
    void* ptr = nullptr;
    uint32_t gen = 1;
};

struct Table {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
};

Table& table() {
    static Table t;
    return t;
}

uint32_t make_token(uint32_t index, uint32_t gen) { return (gen << kIndexBits) | index; }

}  // namespace

uint32_t qx_token_put(void* p) {
    if (!p) return 0;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    uint32_t index;
    if (!t.free_slots.empty()) {
        index = t.free_slots.back();
        t.free_slots.pop_back();
    } else {
        if (t.slots.size() > kIndexMask) return 0;
        index = static_cast<uint32_t>(t.slots.size());
        t.slots.emplace_back();
    }
    t.slots[index].ptr = p;
    return make_token(index, t.slots[index].gen);
}

namespace {

void* resolve(uint32_t token, bool take) {
    if (!token) return nullptr;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    uint32_t index = token & kIndexMask;
    if (index >= t.slots.size()) return nullptr;
    Slot& s = t.slots[index];
    if (!s.ptr || s.gen != (token >> kIndexBits)) return nullptr;
    void* p = s.ptr;
    if (take) {
        s.ptr = nullptr;
        s.gen = (s.gen % kGenMask) + 1;
        t.free_slots.push_back(index);
    }
    return p;
}

}  // namespace

void* qx_token_get(uint32_t token) { return resolve(token, false); }
void* qx_token_take(uint32_t token) { return resolve(token, true); }
