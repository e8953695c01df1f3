// CRC-32C: the published check value, and the hardware and table paths
// agreeing with a bitwise reference on every length and start alignment.
#include "container/container.h"
#include "support/fixtures.h"
#include "support/tor_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(Crc32c, CheckValueAndEmpty) {
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c_table("123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c("", 0), 0u);
    EXPECT_EQ(crc32c_table("", 0), 0u);
    if (crc32c_hw_available()) {
        EXPECT_EQ(crc32c_hw("123456789", 9), 0xE3069283u);
        EXPECT_EQ(crc32c_hw("", 0), 0u);
    }
}

TEST(Crc32c, BothPathsMatchReferenceOnEveryLengthAndAlignment) {
    const fx::Bytes data = fx::random_bytes(600, 7);
    const bool hw = crc32c_hw_available();
    for (size_t align = 0; align < 16; ++align) {
        for (size_t len = 0; len + align <= data.size() && len <= 300; ++len) {
            const fx::Bytes piece = data.substr(align, len);
            const uint32_t want = tw::crc32c_ref(piece);
            const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data()) + align;
            ASSERT_EQ(crc32c_table(p, len), want) << "table, len " << len << " align " << align;
            if (hw) {
                ASSERT_EQ(crc32c_hw(p, len), want) << "hw, len " << len << " align " << align;
            }
            ASSERT_EQ(crc32c(p, len), want);
        }
    }
    // Lengths around the hardware path's three-block steps (3 x 256 and
    // 3 x 8192 bytes) and a large buffer, at a few alignments.
    const fx::Bytes big = fx::random_bytes((1 << 20) + 64, 9);
    for (size_t len : {767u, 768u, 769u, 775u, 1536u, 24575u, 24576u, 24577u, 24576u + 768u + 7u, 50000u, 1u << 20}) {
        for (size_t align : {0u, 1u, 5u, 8u}) {
            const fx::Bytes piece = big.substr(align, len);
            const uint32_t want = tw::crc32c_ref(piece);
            EXPECT_EQ(crc32c_table(piece.data(), len), want) << len;
            if (hw) {
                EXPECT_EQ(crc32c_hw(big.data() + align, len), want) << "hw, len " << len << " align " << align;
            }
        }
    }
}

}  // namespace
