// Support structures of the binary set encoding: a growable pointer array, a
// bit writer and reader (least significant bit first) and a fixed-capacity
// binary min-heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Slots of pointers, all null at first. slot(i) past the capacity grows the
// array to twice i (never fewer than i + 1 slots), keeping the old slots.
// Destroying it frees the slots only, not what they point to.
class QxPtrArray {
public:
    explicit QxPtrArray(int capacity) : slots_(capacity > 0 ? static_cast<size_t>(capacity) : 0, nullptr) {}
    // The slot's address, or null for a negative index or when memory runs out.
    void** slot(int index);
    int capacity() const { return static_cast<int>(slots_.size()); }

private:
    std::vector<void*> slots_;
};

// Writes bits into a caller's buffer through a 32-bit accumulator: n bits (1
// to 32) of a value go above the bits already held, first bit lowest; a full
// accumulator is stored as 4 bytes, least significant first. Nothing is
// stored past the buffer's end: overflowed() then tells.
class QxBitWriter {
public:
    QxBitWriter(uint8_t* buffer, size_t capacity) : start_(buffer), pos_(buffer), end_(buffer + capacity) {}
    void write(uint32_t value, int nbits);
    // Stores the held bits byte by byte, the last byte padded with zeros.
    void flush();
    uint64_t bits_written() const { return 8 * static_cast<uint64_t>(pos_ - start_) + 32 - free_; }
    uint64_t bytes_written() const { return (bits_written() + 7) / 8; }
    bool overflowed() const { return overflow_; }

private:
    void store_byte(uint8_t b);

    uint8_t* start_;
    uint8_t* pos_;
    uint8_t* end_;
    uint32_t acc_ = 0;
    int free_ = 32;
    bool overflow_ = false;
};

// Reads 1 to 8 bits at a time, first bit lowest; the last 8 bits read can be
// pushed back to be read again.
class QxBitReader {
public:
    QxBitReader(const uint8_t* data, size_t count) : pos_(data), end_(data + count) { fill(); }

    // The next n bits (1 to 8), or -1 when fewer than n are left.
    int read(int n) {
        if (ahead_ < n) {
            fill();
            if (ahead_ < n) return -1;
        }
        const uint32_t v = static_cast<uint32_t>(window_) & ((1u << n) - 1);
        window_ >>= n;
        ahead_ -= n;
        last_n_ = n;
        last_v_ = v;
        return static_cast<int>(v);
    }

    // Makes the last n bits read (at most 8, and at most those of the last
    // read) the next bits again.
    void push_back(int n) {
        if (n <= 0 || n > last_n_) return;
        const uint64_t back = last_v_ >> (last_n_ - n);
        window_ = window_ << n | back;
        ahead_ += n;
        last_n_ -= n;
        last_v_ &= (1u << last_n_) - 1;
    }

    bool at_end() const { return ahead_ == 0 && pos_ == end_; }

private:
    // Keeps the window at least 8 bits ahead while data remains, and at most
    // 56, so that a push back always fits.
    void fill() {
        while (ahead_ <= 48 && pos_ < end_) {
            window_ |= static_cast<uint64_t>(*pos_++) << ahead_;
            ahead_ += 8;
        }
    }

    const uint8_t* pos_;
    const uint8_t* end_;
    uint64_t window_ = 0;
    int ahead_ = 0;
    int last_n_ = 0;
    uint32_t last_v_ = 0;
};

// Binary min-heap of {key, value} pairs with a fixed capacity, kept from
// position 1. An entering pair does not rise above an equal key; a sinking
// pair goes to the smaller child, the left one on equal keys.
class QxMinHeap {
public:
    explicit QxMinHeap(int capacity);
    // 1, or -1 when full.
    int insert(int32_t key, void* value);
    // 1 with the smallest pair, or -1 when empty.
    int remove_min(int32_t* key, void** value);
    int size() const { return size_; }

private:
    std::vector<int32_t> keys_;
    std::vector<void*> values_;
    int capacity_;
    int size_ = 0;
};
