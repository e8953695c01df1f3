// CRC-32 agrees with zlib's for every length and alignment around the
// folding thresholds, for large buffers, and when fed in pieces.
#include "core/core.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "support/fixtures.h"

namespace {

// crc32_z takes its length as size_t, where zlib's crc32 takes a uInt; the starting value 0 is the
// CRC of no bytes.
uint32_t zlib_crc(const unsigned char *p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); }

TEST(Crc32, MatchesZlibForEveryLengthAndOffset) {
    // The furthest read is 15 + 600 = 615 bytes, well inside the buffer.
    const std::string data = fx::random_bytes(4096 + 64, 21);
    const auto *base = reinterpret_cast<const unsigned char *>(data.data());
    // Sixteen consecutive start addresses cover every remainder modulo 16, wherever the string's
    // own storage begins.
    for (size_t off = 0; off < 16; ++off)
        for (size_t len = 0; len <= 600; ++len)
            ASSERT_EQ(crc32_update(0, base + off, len), zlib_crc(base + off, len)) << "off " << off << " len " << len;
}

TEST(Crc32, LargeBuffersAndPiecesAgree) {
    const std::string data = fx::random_bytes(3 << 20, 5) + std::string(100000, '\0') + fx::text_lines(5000);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    const uint32_t want = zlib_crc(p, data.size());
    EXPECT_EQ(crc32_update(0, p, data.size()), want);
    // 63, 64 and 65 straddle a 64-byte boundary, and 262147 is 3 bytes over 256 KiB.
    for (size_t piece : {1u, 63u, 64u, 65u, 1000u, 65536u, 262147u}) {
        uint32_t c = 0;
        // The CRC so far is the next call's starting value; min shortens the last piece to what is
        // left.
        for (size_t at = 0; at < data.size(); at += piece) c = crc32_update(c, p + at, std::min(piece, data.size() - at));
        EXPECT_EQ(c, want) << "piece " << piece;
    }
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);  // the standard check value
}

}  // namespace
