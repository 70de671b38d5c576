#include "platform/driver/qxdrv.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Span {
    void* bytes;
    size_t length;
};

constexpr size_t kMaxTokens = 65536;

std::mutex g_mutex;
std::unordered_map<uint32_t, Span> g_tokens;
uint32_t g_next = 0;

}  // namespace

uint32_t qxdrv_token_new(void* bytes, size_t length) {
    if (bytes == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_tokens.size() >= kMaxTokens) return 0;
    // Never hand out 0, and never reuse a live token after the counter wraps.
    do {
        ++g_next;
    } while (g_next == 0 || g_tokens.count(g_next) != 0);
    g_tokens[g_next] = Span{bytes, length};
    return g_next;
}

void qxdrv_token_free(uint32_t token) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tokens.erase(token);
}

void* qxdrv_token_bytes(uint32_t token, size_t need) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_tokens.find(token);
    if (it == g_tokens.end() || it->second.length < need) return nullptr;
    return it->second.bytes;
}

size_t qxdrv_token_length(uint32_t token) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_tokens.find(token);
    return it == g_tokens.end() ? 0 : it->second.length;
}
