// A map from small keys to non-null pointers, held in one array by open
// addressing: a lookup mostly touches one cache line and no node, which
// matters where every datagram or message looks up a few keys. The array
// doubles before it is half full; erasing moves later members of a cluster
// back, so no marks of erased keys pile up. A null value marks an empty slot
// and cannot be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

template <class K, class V, class Hash = std::hash<K>>
class QxFlatMap {
    static_assert(std::is_pointer_v<V>, "values are pointers: null marks an empty slot");

public:
    // The value of the key, or null.
    V find(const K& key) const {
        if (count_ == 0) return nullptr;
        return slots_[probe(key)].value;
    }
    // Where the key's value is stored, to change it in place; null when the
    // key is not there. Valid until the map next changes.
    V* ref(const K& key) {
        if (count_ == 0) return nullptr;
        Slot& s = slots_[probe(key)];
        return s.value != nullptr ? &s.value : nullptr;
    }
    // The key's value to read or set: null when the key was not there, and
    // then it must be set non-null before the map is used again. May throw
    // std::bad_alloc while growing.
    V& at(const K& key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot& s = slots_[probe(key)];
        if (s.value == nullptr) {
            s.key = key;
            ++count_;
        }
        return s.value;
    }
    // Takes the key out: false when it was not there.
    bool erase(const K& key) {
        if (count_ == 0) return false;
        size_t hole = probe(key);
        if (slots_[hole].value == nullptr) return false;
        const size_t mask = slots_.size() - 1;
        for (size_t i = (hole + 1) & mask; slots_[i].value != nullptr; i = (i + 1) & mask) {
            const size_t h = home(slots_[i].key);
            // Movable when its home is not within (hole, i].
            const bool between = hole <= i ? (h > hole && h <= i) : (h > hole || h <= i);
            if (!between) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = Slot{};
        --count_;
        return true;
    }
    void clear() {
        std::vector<Slot>().swap(slots_);
        count_ = 0;
        bits_ = 0;
    }
    size_t size() const { return count_; }

private:
    struct Slot {
        K key{};
        V value = nullptr;
    };
    size_t home(const K& key) const {
        return static_cast<size_t>((static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    // The key's slot, or the empty slot where it would go.
    size_t probe(const K& key) const {
        const size_t mask = slots_.size() - 1;
        size_t i = home(key);
        while (slots_[i].value != nullptr && !(slots_[i].key == key)) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        const unsigned bits = slots_.empty() ? 4 : bits_ + 1;
        std::vector<Slot> old(size_t{1} << bits);
        old.swap(slots_);
        bits_ = bits;
        for (const Slot& s : old)
            if (s.value != nullptr) slots_[probe(s.key)] = s;
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    unsigned bits_ = 0;
};
