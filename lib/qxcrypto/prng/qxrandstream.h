// Unpredictable bytes for values needed by the thousand, such as the tags of
// datagrams, at a fraction of the generator's cost: SHA-1's compression
// keyed with secret bytes from the process's generator (the chaining value
// and all of the block but a counter) over that counter, as HMAC takes the
// keyed compression to be a pseudo-random function. The key is drawn anew
// every 65536 blocks and before the first bytes in a child of fork, so a
// child never repeats its parent's bytes. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

class QxRandStream {
  public:
    QxRandStream() = default;
    ~QxRandStream();
    QxRandStream(const QxRandStream&) = delete;
    QxRandStream& operator=(const QxRandStream&) = delete;

    // Fills the buffer: 0, or -1 when the generator gives no key (the
    // buffer is then not to be used).
    int read(uint8_t* buffer, size_t length);
    // Forgets the key and the bytes made from it: the next read draws a new key.
    void discard();

  private:
    bool rekey();
    void next_block();

    uint32_t key_[5] = {};
    uint8_t block_[64] = {};
    uint8_t out_[20] = {};
    size_t out_left_ = 0;
    uint32_t blocks_left_ = 0;
    uint32_t forks_ = 0;
};

// Forks this process has made children in, seen from the child: a change
// tells state copied from the parent.
uint32_t qxrand_forks_seen();
