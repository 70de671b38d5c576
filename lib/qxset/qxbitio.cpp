#include "lib/qxset/qxbitio.h"

#include <new>

void** QxPtrArray::slot(int index) {
    if (index < 0) return nullptr;
    const size_t i = static_cast<size_t>(index);
    if (i >= slots_.size()) {
        size_t want = 2 * i;
        if (want < i + 1) want = i + 1;
        try {
            slots_.resize(want, nullptr);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return &slots_[i];
}

void QxBitWriter::store_byte(uint8_t b) {
    if (pos_ < end_)
        *pos_++ = b;
    else
        overflow_ = true;
}

void QxBitWriter::write(uint32_t value, int nbits) {
    if (nbits <= 0 || nbits > 32) return;
    if (nbits < 32) value &= (1u << nbits) - 1;
    const int held = 32 - free_;
    if (nbits < free_) {
        acc_ |= value << held;
        free_ -= nbits;
        return;
    }
    // The accumulator fills: store it and keep what did not fit.
    const uint32_t full = held == 0 ? value : acc_ | value << held;
    if (end_ - pos_ >= 4) {
        pos_[0] = static_cast<uint8_t>(full);
        pos_[1] = static_cast<uint8_t>(full >> 8);
        pos_[2] = static_cast<uint8_t>(full >> 16);
        pos_[3] = static_cast<uint8_t>(full >> 24);
        pos_ += 4;
    } else {
        for (int i = 0; i < 4; ++i) store_byte(static_cast<uint8_t>(full >> (8 * i)));
    }
    const int used = free_;
    acc_ = used == 32 ? 0 : value >> used;
    free_ = 32 - (nbits - used);
}

void QxBitWriter::flush() {
    int held = 32 - free_;
    uint32_t acc = acc_;
    while (held > 0) {
        store_byte(static_cast<uint8_t>(acc));
        acc >>= 8;
        held -= 8;
    }
    acc_ = 0;
    free_ = 32;
}

QxMinHeap::QxMinHeap(int capacity) : capacity_(capacity > 0 ? capacity : 0) {
    keys_.resize(static_cast<size_t>(capacity_) + 1);
    values_.resize(static_cast<size_t>(capacity_) + 1);
}

int QxMinHeap::insert(int32_t key, void* value) {
    if (size_ >= capacity_) return -1;
    int i = ++size_;
    while (i > 1 && key < keys_[i / 2]) {
        keys_[i] = keys_[i / 2];
        values_[i] = values_[i / 2];
        i /= 2;
    }
    keys_[i] = key;
    values_[i] = value;
    return 1;
}

int QxMinHeap::remove_min(int32_t* key, void** value) {
    if (size_ == 0) return -1;
    if (key) *key = keys_[1];
    if (value) *value = values_[1];
    const int32_t k = keys_[size_];
    void* v = values_[size_];
    --size_;
    int i = 1;
    for (;;) {
        int child = 2 * i;
        if (child > size_) break;
        if (child + 1 <= size_ && keys_[child + 1] < keys_[child]) ++child;
        if (!(keys_[child] < k)) break;
        keys_[i] = keys_[child];
        values_[i] = values_[child];
        i = child;
    }
    if (size_ > 0) {
        keys_[i] = k;
        values_[i] = v;
    }
    return 1;
}
