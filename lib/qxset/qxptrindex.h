// A map from pointers (atom records, sets) to records, by open addressing in
// a table that doubles before it is half full. Not for null keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

template <class V>
class QxPtrIndex {
public:
    // Enters or replaces the key; may throw std::bad_alloc while growing.
    void put(const void* key, V* value) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot& s = probe(slots_, key);
        if (!s.key) ++count_;
        s = Slot{key, value};
    }
    V* get(const void* key) const {
        return slots_.empty() ? nullptr : probe(const_cast<std::vector<Slot>&>(slots_), key).value;
    }
    void clear() {
        if (count_) std::fill(slots_.begin(), slots_.end(), Slot{});
        count_ = 0;
    }
    // Empties the map, letting go of its memory when it holds more than
    // keep slots.
    void trim(size_t keep) {
        if (slots_.size() > keep) {
            std::vector<Slot>().swap(slots_);
            count_ = 0;
        } else {
            clear();
        }
    }
    size_t size() const { return count_; }

private:
    struct Slot {
        const void* key = nullptr;
        V* value = nullptr;
    };
    static Slot& probe(std::vector<Slot>& slots, const void* key) {
        const size_t mask = slots.size() - 1;
        size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull >> 40) & mask;
        while (slots[i].key && slots[i].key != key) i = (i + 1) & mask;
        return slots[i];
    }
    void grow() {
        std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (const Slot& s : slots_)
            if (s.key) probe(bigger, s.key) = s;
        slots_.swap(bigger);
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};
