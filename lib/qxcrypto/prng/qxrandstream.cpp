#include "lib/qxcrypto/prng/qxrandstream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxmd/qxsha1.h"

namespace {

constexpr uint32_t kBlocksPerKey = 65536;
constexpr size_t kCounterAt = 56;  // the block's last 8 bytes count

std::atomic<uint32_t> g_forks{0};

}  // namespace

uint32_t qxrand_forks_seen() {
    static const bool watched = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)watched;
    return g_forks.load(std::memory_order_relaxed);
}

QxRandStream::~QxRandStream() { discard(); }

void QxRandStream::discard() {
    // Volatile stores: the key must not outlive the stream in memory.
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(key_);
    for (size_t i = 0; i < sizeof key_; ++i) p[i] = 0;
    p = block_;
    for (size_t i = 0; i < sizeof block_; ++i) p[i] = 0;
    p = out_;
    for (size_t i = 0; i < sizeof out_; ++i) p[i] = 0;
    out_left_ = 0;
    blocks_left_ = 0;
}

bool QxRandStream::rekey() {
    discard();
    forks_ = qxrand_forks_seen();
    uint8_t fresh[sizeof key_ + kCounterAt];
    if (qxrand_bytes(fresh, sizeof fresh) != 0) return false;
    std::memcpy(key_, fresh, sizeof key_);
    std::memcpy(block_, fresh + sizeof key_, kCounterAt);
    volatile uint8_t* p = fresh;
    for (size_t i = 0; i < sizeof fresh; ++i) p[i] = 0;
    blocks_left_ = kBlocksPerKey;
    return true;
}

void QxRandStream::next_block() {
    uint32_t state[5];
    std::memcpy(state, key_, sizeof state);
    if (!qxsha1_blocks_native(state, block_, 1)) qxsha1_blocks_portable(state, block_, 1);
    std::memcpy(out_, state, sizeof out_);
    out_left_ = sizeof out_;
    --blocks_left_;
    // The counter counts the blocks made under this key; it never wraps
    // within a key's 65536 blocks.
    for (size_t i = kCounterAt; i < sizeof block_ && ++block_[i] == 0; ++i) {
    }
}

int QxRandStream::read(uint8_t* buffer, size_t length) {
    if (forks_ != qxrand_forks_seen()) discard();
    while (length > 0) {
        if (out_left_ == 0) {
            if (blocks_left_ == 0 && !rekey()) return -1;
            next_block();
        }
        const size_t n = std::min(length, out_left_);
        std::memcpy(buffer, out_ + sizeof out_ - out_left_, n);
        out_left_ -= n;
        buffer += n;
        length -= n;
    }
    return 0;
}
