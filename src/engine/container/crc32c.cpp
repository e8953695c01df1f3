// CRC-32C (Castagnoli, reflected 0x82F63B78): the SSE4.2 crc32 instruction
// when the processor has it (chosen at run time), slicing-by-8 otherwise.
// Other architectures build the table path alone.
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

// The hardware path runs three crc32 chains side by side over three
// neighbouring blocks (the instruction's latency is three times its issue
// rate), then joins them: the register after A then B is the register after
// A moved past |B| zero bytes, xor B's own register from zero. These tables
// move a register past kLong or kShort zero bytes, four bytes at a time.
constexpr size_t kLong = 8192;
constexpr size_t kShort = 256;
uint32_t g_long[4][256];
uint32_t g_short[4][256];

// A 32x32 matrix over GF(2) (one column per bit) times a vector.
uint32_t gf2_times(const uint32_t *mat, uint32_t vec) {
    uint32_t sum = 0;
    for (; vec; vec >>= 1, ++mat)
        if (vec & 1) sum ^= *mat;
    return sum;
}

void gf2_square(uint32_t *square, const uint32_t *mat) {
    for (int n = 0; n < 32; ++n) square[n] = gf2_times(mat, mat[n]);
}

// The operator that feeds len zero bytes (a power of two) to a register.
void zeros_operator(uint32_t *op, size_t len) {
    uint32_t odd[32], even[32];
    odd[0] = kPoly;  // one zero bit
    for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    for (;;) {
        gf2_square(even, odd);  // doubles: 8 bits, 32 bits, ...
        len >>= 1;
        if (len == 0) {
            std::memcpy(op, even, sizeof even);
            return;
        }
        gf2_square(odd, even);
        len >>= 1;
        if (len == 0) {
            std::memcpy(op, odd, sizeof odd);
            return;
        }
    }
}

void zeros_table(uint32_t table[4][256], size_t len) {
    uint32_t op[32];
    zeros_operator(op, len);
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 0; k < 4; ++k) table[k][n] = gf2_times(op, n << (8 * k));
}

inline uint32_t shift(const uint32_t table[4][256], uint32_t crc) {
    return table[0][crc & 0xff] ^ table[1][(crc >> 8) & 0xff] ^ table[2][(crc >> 16) & 0xff] ^ table[3][crc >> 24];
}

void crc32c_init() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
        g_tab[0][i] = v;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) g_tab[k][i] = (g_tab[k - 1][i] >> 8) ^ g_tab[0][g_tab[k - 1][i] & 0xff];
    zeros_table(g_long, kLong);
    zeros_table(g_short, kShort);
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
namespace {

inline uint64_t load64(const unsigned char *p) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // unaligned little-endian load
    return word;
}

// Three chains over the blocks [0, n), [n, 2n), [2n, 3n) of p, joined.
__attribute__((target("sse4.2"))) inline uint64_t three_blocks(uint64_t crc, const unsigned char *p, size_t n,
                                                               const uint32_t table[4][256]) {
    uint64_t c1 = 0, c2 = 0;
    for (const unsigned char *end = p + n; p < end; p += 8) {
        crc = _mm_crc32_u64(crc, load64(p));
        c1 = _mm_crc32_u64(c1, load64(p + n));
        c2 = _mm_crc32_u64(c2, load64(p + 2 * n));
    }
    crc = shift(table, static_cast<uint32_t>(crc)) ^ c1;
    return shift(table, static_cast<uint32_t>(crc)) ^ c2;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t crc32c_hw(const void *data, size_t len) {
    std::call_once(g_tab_once, crc32c_init);
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t crc = 0xFFFFFFFFu;
    for (; len >= 3 * kLong; p += 3 * kLong, len -= 3 * kLong) crc = three_blocks(crc, p, kLong, g_long);
    for (; len >= 3 * kShort; p += 3 * kShort, len -= 3 * kShort) crc = three_blocks(crc, p, kShort, g_short);
    for (; len >= 8; p += 8, len -= 8) crc = _mm_crc32_u64(crc, load64(p));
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
