// Members whose ends fall at every offset around the stream filter's 256 KiB
// refill: the inflater may have read a few bytes of the next member (or of
// junk) before the refill, and they must still be decoded (or rejected).
#include "readers/readers.h"
#include "support/filter_drain.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t kRefill = 262144;  // the filter's compressed read size

TEST(InflateRefill, MemberEndsAroundTheRefillBoundary) {
    // A stored zlib member pads the start so that the compressed second
    // member ends at each offset from 12 bytes before the boundary to 4 after.
    const fx::Bytes second_data = fx::text_lines(400, "second"), third_data = "third member\n";
    const fx::Bytes second = fx::deflate_stream(second_data, 15, 9);
    const fx::Bytes third = fx::deflate_stream(third_data, 15);
    fx::TempDir dir;
    for (int delta = -12; delta <= 4; ++delta) {
        SCOPED_TRACE(delta);
        const size_t first_size = static_cast<size_t>(static_cast<long>(kRefill) + delta) - second.size();
        // Stored blocks cost a few bytes each: settle the data length.
        size_t len = first_size - 64;
        fx::Bytes first_data, first;
        for (int i = 0; i < 8 && first.size() != first_size; ++i) {
            first_data = fx::random_bytes(len, static_cast<uint32_t>(delta + 40));
            first = fx::deflate_stream(first_data, 15, 0);
            len += first_size - first.size();
        }
        ASSERT_EQ(first.size(), first_size);
        for (const char *tail : {"member", "junk", "none"}) {
            SCOPED_TRACE(tail);
            const fx::Bytes t = tail == std::string("member") ? third : tail == std::string("junk") ? fx::Bytes("jk") : "";
            const fx::Drained o = fx::drain(dir.write("data.gz", first + second + t), "data.gz", QUILLARCH_FMT_GZIP, 1 << 16);
            const fx::Bytes want = first_data + second_data + (t == third ? third_data : "");
            // A read that meets the junk fails whole, so only a prefix of
            // the data comes out before the error.
            if (t == "jk")
                EXPECT_TRUE(want.compare(0, o.data.size(), o.data) == 0);
            else
                EXPECT_TRUE(o.data == want) << o.data.size() << " of " << want.size();
            EXPECT_EQ(o.err, t == "jk" ? "gzip inflate: incorrect header check" : "");
        }
    }
}

}  // namespace
