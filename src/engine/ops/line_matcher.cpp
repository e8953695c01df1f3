// The search's byte-level scanning: the fixed-string finder (16 candidate
// positions at a time, filtered on the pattern's first and last byte, then
// verified) and the line-feed counter that keeps line numbers right. SSE2 is
// part of every x86-64 processor, so that path needs no run-time check; other
// architectures get the portable one.
#include "ops.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Compares n bytes of the text with the (folded) pattern.
bool equal_at(const unsigned char *text, const unsigned char *pat, size_t n, bool icase) {
    if (!icase) return memcmp(text, pat, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (fold(text[i]) != pat[i]) return false;
    return true;
}

}  // namespace

int fixed_pattern_init(FixedPattern *f, const char *pattern, int icase) {
    try {
        f->bytes = pattern ? pattern : "";
    } catch (const std::bad_alloc &) {
        return -1;
    }
    f->icase = icase != 0;
    if (f->icase)
        for (char &c : f->bytes) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return 0;
}

size_t fixed_find_portable(const FixedPattern &f, const unsigned char *h, size_t n) {
    const size_t m = f.bytes.size();
    if (m == 0 || n < m) return kNotFound;
    const auto *pat = reinterpret_cast<const unsigned char *>(f.bytes.data());
    const size_t last_start = n - m;
    if (!f.icase) {
        // memchr finds the candidates for the first byte (vectorised by the C library).
        for (size_t i = 0; i <= last_start;) {
            const void *hit = memchr(h + i, pat[0], last_start - i + 1);
            if (!hit) return kNotFound;
            i = static_cast<size_t>(static_cast<const unsigned char *>(hit) - h);
            if (memcmp(h + i + 1, pat + 1, m - 1) == 0) return i;
            ++i;
        }
        return kNotFound;
    }
    for (size_t i = 0; i <= last_start; ++i)
        if (fold(h[i]) == pat[0] && equal_at(h + i + 1, pat + 1, m - 1, true)) return i;
    return kNotFound;
}

uint64_t count_newlines_portable(const unsigned char *p, size_t n) {
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += p[i] == '\n';
    return total;
}

#if defined(__x86_64__)

namespace {
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
}  // namespace

size_t fixed_find(const FixedPattern &f, const unsigned char *h, size_t n) {
    const size_t m = f.bytes.size();
    if (m == 0 || n < m) return kNotFound;
    const auto *pat = reinterpret_cast<const unsigned char *>(f.bytes.data());
    const bool icase = f.icase;
    // With icase a letter is compared with bit 0x20 set on the text byte:
    // (b | 0x20) is a lower-case letter exactly when b is an ASCII letter, so
    // this folds A-Z and nothing else.
    const unsigned char first = pat[0], last = pat[m - 1];
    const __m128i vfirst = _mm_set1_epi8(static_cast<char>(first));
    const __m128i vlast = _mm_set1_epi8(static_cast<char>(last));
    const __m128i ofirst = _mm_set1_epi8(icase && is_lower(first) ? 0x20 : 0);
    const __m128i olast = _mm_set1_epi8(icase && is_lower(last) ? 0x20 : 0);
    const size_t middle = m > 2 ? m - 2 : 0;

    size_t i = 0;
    // Candidates i .. i+15 need bytes up to i+15+m-1, all inside the text.
    for (; i + m + 15 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + i + m - 1));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, ofirst), vfirst),
                                    _mm_cmpeq_epi8(_mm_or_si128(b, olast), vlast));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        while (mask) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (equal_at(h + at + 1, pat + 1, middle, icase)) return at;
            mask &= mask - 1;
        }
    }
    for (; i + m <= n; ++i)
        if (equal_at(h + i, pat, m, icase)) return i;
    return kNotFound;
}

uint64_t count_newlines(const unsigned char *p, size_t n) {
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    uint64_t total = 0;
    size_t i = 0;
    while (n - i >= 16) {
        // Byte lanes count up to 255 before they are summed.
        const size_t blocks = std::min<size_t>((n - i) / 16, 255);
        __m128i acc = zero;
        for (size_t k = 0; k < blocks; ++k, i += 16)
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), nl));
        const __m128i sums = _mm_sad_epu8(acc, zero);
        total += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<uint64_t>(_mm_extract_epi16(sums, 4));
    }
    for (; i < n; ++i) total += p[i] == '\n';
    return total;
}

#else

size_t fixed_find(const FixedPattern &f, const unsigned char *h, size_t n) { return fixed_find_portable(f, h, n); }
uint64_t count_newlines(const unsigned char *p, size_t n) { return count_newlines_portable(p, n); }

#endif
