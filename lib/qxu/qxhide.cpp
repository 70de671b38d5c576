#include "lib/qxu/qxhide.h"

#include <atomic>
#include <cstdlib>

#include "lib/qxobj/qxobj.h"

namespace {

std::atomic<uint32_t> g_seed{0};

uint32_t seed_from_environment() {
    const char* text = std::getenv("QX_HIDE_SEED");
    if (!text || !*text) return kQxHideDefaultSeed;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 16);
    if (*end || v == 0 || v > 0xffffffffu) return kQxHideDefaultSeed;
    return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t qxhide_seed() {
    uint32_t s = g_seed.load(std::memory_order_relaxed);
    return s ? s : seed_from_environment();
}

void qxhide_set_seed(uint32_t seed) { g_seed.store(seed, std::memory_order_relaxed); }

void qxhide_xor(unsigned char* output, const unsigned char* input, size_t length) {
    if (!output || !input) return;
    // The register is local: each call starts again from the seed.
    uint32_t reg = qxhide_seed();
    for (size_t i = 0; i < length; ++i) {
        unsigned byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            for (int step = 0; step < 17; ++step)
                reg = reg << 1 | static_cast<uint32_t>(__builtin_parity(reg & kQxHideTaps));
            byte |= (reg & 1u) << bit;
        }
        output[i] = static_cast<unsigned char>(input[i] ^ byte);
    }
}

int qxobj_get_hidden(const QxSet* obj, const char* attr, unsigned char* buffer, int room) {
    int n = qxobj_get_hex(obj, attr, buffer, room);
    if (n > 0) qxhide_xor(buffer, buffer, static_cast<size_t>(n));
    return n;
}
