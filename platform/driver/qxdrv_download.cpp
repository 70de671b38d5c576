#include "platform/driver/qxdrv_download.h"

#include <cstring>

#include "platform/win/token.h"

namespace {

// Bounds of what one download may name.
constexpr uint32_t kMaxWords = 1u << 20;
constexpr uint32_t kMaxItems = 1u << 16;
constexpr uint32_t kMaxStrings = 1u << 20;

uint32_t word(const uint8_t* b, size_t off) {
    uint32_t w;
    std::memcpy(&w, b + off, 4);
    return w;
}

// count items of size bytes behind a token; an empty array needs none.
bool take(uint32_t token, uint32_t count, size_t size, uint32_t max, std::vector<uint8_t>* out) {
    out->clear();
    if (count == 0) return true;
    if (count > max) return false;
    const void* p = qx_token_get(token);
    if (!p) return false;
    const auto* b = static_cast<const uint8_t*>(p);
    out->assign(b, b + count * size);
    return true;
}

bool take_words(uint32_t token, uint32_t count, std::vector<uint32_t>* out) {
    std::vector<uint8_t> bytes;
    if (!take(token, count, 4, kMaxWords, &bytes)) return false;
    out->assign(count, 0);
    if (count) std::memcpy(out->data(), bytes.data(), bytes.size());
    return true;
}

std::string text(const uint8_t* b, size_t n) { return {reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), n)}; }

}  // namespace

std::optional<QxDrvDownload> qxdrv_decode_download(const uint8_t* block) {
    QxDrvDownload d;
    d.header.assign(block + 8, block + 56);
    d.first_string_len = word(block, 56);
    d.further_string_len = word(block, 60);
    d.localhost = word(block, 100);
    d.time = word(block, 104);
    d.table_mode = word(block, 116);
    d.value = word(block, 120);

    std::vector<uint8_t> bytes;
    if (!take(word(block, 0), word(block, 4), 84, kMaxItems, &bytes)) return std::nullopt;
    for (size_t i = 0; i < bytes.size() / 84; ++i) {
        const uint8_t* r = bytes.data() + i * 84;
        QxDrvFilterRec f;
        f.header.assign(r, r + 48);
        f.ifname = text(r + 48, 16);
        f.direction = word(r, 68);
        f.highest_scope = word(r, 80);
        if (!take_words(word(r, 76), word(r, 72), &f.code)) return std::nullopt;
        d.filters.push_back(std::move(f));
    }
    uint64_t string_len = uint64_t{d.first_string_len} + d.further_string_len;
    if (string_len > kMaxStrings) return std::nullopt;
    if (!take(word(block, 64), static_cast<uint32_t>(string_len), 1, kMaxStrings, &d.strings)) return std::nullopt;
    if (!take_words(word(block, 72), word(block, 68), &d.code)) return std::nullopt;
    if (!take_words(word(block, 80), word(block, 76), &d.extra)) return std::nullopt;
    if (!take(word(block, 84), word(block, 88), 216, kMaxItems, &bytes)) return std::nullopt;
    for (size_t i = 0; i < bytes.size() / 216; ++i) {
        const uint8_t* t = bytes.data() + i * 216;
        QxDrvTableDef def;
        def.def.assign(t, t + 216);
        def.name = text(t, 32);
        def.id = word(t, 36);
        def.nrows = word(t, 204);
        def.width = word(t, 212);
        if (def.width > 16 || uint64_t{def.nrows} * def.width > kMaxWords) return std::nullopt;
        if (!take_words(word(t, 208), def.nrows * def.width, &def.rows)) return std::nullopt;
        d.tables.push_back(std::move(def));
    }
    if (!take(word(block, 92), word(block, 96), 20, kMaxItems, &bytes)) return std::nullopt;
    for (size_t i = 0; i < bytes.size() / 20; ++i) d.scopes.emplace_back(bytes.begin() + static_cast<long>(i * 20), bytes.begin() + static_cast<long>((i + 1) * 20));
    if (!take(word(block, 108), word(block, 112), 68, kMaxItems, &bytes)) return std::nullopt;
    for (size_t i = 0; i < bytes.size() / 68; ++i) {
        const uint8_t* o = bytes.data() + i * 68;
        d.objects.push_back({text(o, 32), text(o + 32, 32), word(o, 64)});
    }
    return d;
}
