// CRC-32C (Castagnoli, reflected 0x82F63B78): the SSE4.2 crc32 instruction
// when the processor has it (chosen at run time), slicing-by-8 otherwise.
#include "container.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Table 0 is the byte table; table k is a byte followed by k zero bytes.
uint32_t g_tab[8][256];
std::once_flag g_tab_once;

void crc32c_init() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
        g_tab[0][i] = v;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) g_tab[k][i] = (g_tab[k - 1][i] >> 8) ^ g_tab[0][g_tab[k - 1][i] & 0xff];
}

inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

int detect_hw() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? 1 : 0;
#else
    return 0;
#endif
}

}  // namespace

uint32_t crc32c_table(const void *data, size_t len) {
    std::call_once(g_tab_once, crc32c_init);
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (; len >= 8; p += 8, len -= 8) {
        const uint32_t a = crc ^ load32(p);
        crc = g_tab[7][a & 0xff] ^ g_tab[6][(a >> 8) & 0xff] ^ g_tab[5][(a >> 16) & 0xff] ^ g_tab[4][a >> 24] ^
              g_tab[3][p[4]] ^ g_tab[2][p[5]] ^ g_tab[1][p[6]] ^ g_tab[0][p[7]];
    }
    for (; len; ++p, --len) crc = (crc >> 8) ^ g_tab[0][(crc ^ *p) & 0xff];
    return crc ^ 0xFFFFFFFFu;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_hw(const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t crc = 0xFFFFFFFFu;
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);  // unaligned little-endian load
        crc = _mm_crc32_u64(crc, word);
    }
    uint32_t c = static_cast<uint32_t>(crc);
    for (; len; ++p, --len) c = _mm_crc32_u8(c, *p);
    return c ^ 0xFFFFFFFFu;
}
#else
uint32_t crc32c_hw(const void *data, size_t len) { return crc32c_table(data, len); }
#endif

int crc32c_hw_available() {
    // Every caller computes the same answer, so a race only repeats the work.
    static const int hw = detect_hw();
    return hw;
}

uint32_t crc32c(const void *data, size_t len) {
    std::call_once(g_tab_once, crc32c_init);
    return crc32c_hw_available() ? crc32c_hw(data, len) : crc32c_table(data, len);
}
