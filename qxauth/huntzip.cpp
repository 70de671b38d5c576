#include "qxauth/huntzip.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QX_HUNTZIP_AVX2 1
#endif

namespace {

struct ZipRow {
    unsigned char sig3, sig4;
    int len_at, name_at;
};
// Central directory entry, local file header.
constexpr ZipRow kRows[] = {{1, 2, 28, 46}, {3, 4, 26, 30}};
constexpr char kSuffix[] = ".class";
constexpr int kSuffixLen = 6;

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }

// Moves an item on over the buffer [base, base + n). Returns true while it
// still waits for later bytes; *spoiled counts a class name it completed.
bool advance(zip_pending& it, unsigned char* buf, uint64_t base, size_t n, int* spoiled) {
    const uint64_t end = base + n;
    auto at = [&](uint64_t pos) -> unsigned char& { return buf[pos - base]; };
    while (it.sig < 4) {
        uint64_t pos = it.start + static_cast<uint64_t>(it.sig);
        if (pos >= end) return true;
        unsigned char c = at(pos);
        bool ok;
        switch (it.sig) {
        case 0: ok = c == 'P'; break;
        case 1: ok = c == 'K'; break;
        case 2:
            ok = false;
            for (int r = 0; r < 2; ++r)
                if (c == kRows[r].sig3) {
                    it.row = r;
                    ok = true;
                }
            break;
        default: ok = c == kRows[it.row].sig4; break;
        }
        if (!ok) return false;
        ++it.sig;
    }
    const ZipRow& row = kRows[it.row];
    if (it.name_len < 0) {
        uint64_t lo = it.start + static_cast<uint64_t>(row.len_at);
        if (it.len_lo < 0) {
            if (lo >= end) return true;
            it.len_lo = at(lo);
        }
        if (lo + 1 >= end) return true;
        it.name_len = it.len_lo | at(lo + 1) << 8;
        if (it.name_len > kZipNameMax || it.name_len < kSuffixLen) return false;
    }
    const uint64_t suffix_at = it.start + static_cast<uint64_t>(row.name_at + it.name_len - kSuffixLen);
    while (it.suffix < kSuffixLen) {
        uint64_t pos = suffix_at + static_cast<uint64_t>(it.suffix);
        if (pos >= end) return true;
        if (fold(at(pos)) != static_cast<unsigned char>(kSuffix[it.suffix])) return false;
        ++it.suffix;
    }
    for (uint64_t pos = suffix_at < base ? base : suffix_at; pos < suffix_at + kSuffixLen; ++pos) at(pos) = 'X';
    ++*spoiled;
    return false;
}

#if defined(QX_HUNTZIP_AVX2)
// Sixty-four positions a step with 32-byte compares, on CPUs that have
// them; returns where a hit is, or where the tail for the narrower scan
// begins.
__attribute__((target("avx2"))) size_t next_candidate_wide(const unsigned char* b, size_t k, size_t n) {
    const __m256i p = _mm256_set1_epi8('P'), kk = _mm256_set1_epi8('K');
    while (k + 65 <= n) {
        const auto* a = reinterpret_cast<const __m256i*>(b + k);
        const auto* c = reinterpret_cast<const __m256i*>(b + k + 1);
        __m256i h0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a), p),
                                      _mm256_cmpeq_epi8(_mm256_loadu_si256(c), kk));
        __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a + 1), p),
                                      _mm256_cmpeq_epi8(_mm256_loadu_si256(c + 1), kk));
        if (!_mm256_testz_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h0, h1))) {
            if (uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(h0))) return k + static_cast<size_t>(__builtin_ctz(m));
            return k + 32 + static_cast<size_t>(__builtin_ctz(static_cast<uint32_t>(_mm256_movemask_epi8(h1))));
        }
        k += 64;
    }
    return k;
}

bool wide_compares() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// The next position from k on that may start a header: "P" then "K", or a
// "P" in the last byte. Many positions at a time where the CPU allows.
size_t next_candidate(const unsigned char* b, size_t k, size_t n) {
#if defined(QX_HUNTZIP_AVX2)
    if (wide_compares()) {
        k = next_candidate_wide(b, k, n);
        if (k + 65 <= n) return k;
    }
#endif
#if defined(__SSE2__)
    const __m128i p = _mm_set1_epi8('P'), kk = _mm_set1_epi8('K');
    auto hits = [&](size_t at) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(a, p), _mm_cmpeq_epi8(c, kk));
    };
    // Sixty-four positions are tested together; a hit is then located.
    while (k + 65 <= n) {
        __m128i h0 = hits(k), h1 = hits(k + 16), h2 = hits(k + 32), h3 = hits(k + 48);
        __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any)) {
            for (__m128i h : {h0, h1, h2, h3}) {
                if (int m = _mm_movemask_epi8(h)) return k + static_cast<size_t>(__builtin_ctz(m));
                k += 16;
            }
        }
        k += 64;
    }
#endif
    for (; k < n; ++k)
        if (b[k] == 'P' && (k + 1 == n || b[k + 1] == 'K')) return k;
    return n;
}

}  // namespace

int huntzip(unsigned char* bytes, size_t count, huntzip_state* st) {
    if (!st || !bytes || count == 0) return 0;
    int spoiled = 0;
    const uint64_t base = st->offset;
    // Items left over from earlier reads first, keeping those still open.
    size_t keep = 0;
    for (zip_pending& it : st->pending)
        if (advance(it, bytes, base, count, &spoiled)) st->pending[keep++] = it;
    st->pending.resize(keep);
    for (size_t k = 0; (k = next_candidate(bytes, k, count)) < count;) {
        zip_pending it{base + k, -1, 0, -1, -1, 0};
        if (advance(it, bytes, base, count, &spoiled)) st->pending.push_back(it);
        ++k;
    }
    st->offset += count;
    return spoiled;
}
