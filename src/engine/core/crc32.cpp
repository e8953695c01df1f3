// CRC-32 (the zip/gzip polynomial, reflected 0xEDB88320) with carry-less
// multiplication where the processor has it: blocks of 64 bytes are folded
// four lanes at a time, then reduced with Barrett's method. zlib computes the
// head and tail, and everything on processors without PCLMULQDQ. The folding
// is built on x86-64 only, with its instructions enabled per function and
// chosen at run time; other architectures use zlib throughout.
#include "core.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)

constexpr size_t kFoldMin = 64;

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

inline __m128i load(const unsigned char *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); }

// x times the two halves of k, added to the next 128 bits.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds n bytes (n >= 64, a multiple of 16) into the raw (not inverted)
// CRC register.
CLMUL_TARGET uint32_t crc_fold(uint32_t raw, const unsigned char *p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);  // fold 512 bits
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);  // fold 128 bits
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);                // fold 64 to 32 bits
    const __m128i poly = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);  // Barrett: u', P'
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(raw)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (n >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        n -= 16;
    }
    // 128 -> 64 bits (appending 32 zero bits), then 64 -> 32.
    __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), t);
    // Barrett reduction to the 32-bit remainder.
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}

#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const void *buf, size_t len) {
    auto *p = static_cast<const unsigned char *>(buf);
#if defined(__x86_64__)
    if (len >= kFoldMin && have_clmul()) {
        const size_t body = len & ~static_cast<size_t>(15);
        crc = ~crc_fold(~crc, p, body);
        p += body;
        len -= body;
    }
#endif
    return len ? static_cast<uint32_t>(crc32_z(crc, p, len)) : crc;
}
