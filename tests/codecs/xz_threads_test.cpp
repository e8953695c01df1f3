// The threaded xz decoder against the single-threaded one, through the
// stream filter: whole streams, concatenations, and streams cut in a block
// header, mid-block, in the index and in the footer give the same bytes and
// the same message.
#include "readers/readers.h"
#include "support/filter_drain.h"
#include "support/fixtures.h"
#include "support/test_labels.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

namespace {

// Offsets of the stream's parts: the blocks' starts, the index and the
// footer, read back from the footer and the index.
struct Layout {
    std::vector<uint64_t> blocks;
    uint64_t index = 0;
    uint64_t footer = 0;
};

Layout layout(const fx::Bytes &xz) {
    Layout l;
    l.footer = xz.size() - LZMA_STREAM_HEADER_SIZE;
    lzma_stream_flags flags;
    EXPECT_EQ(lzma_stream_footer_decode(&flags, reinterpret_cast<const uint8_t *>(xz.data()) + l.footer), LZMA_OK);
    l.index = l.footer - flags.backward_size;
    lzma_index *idx = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = static_cast<size_t>(l.index);
    EXPECT_EQ(lzma_index_buffer_decode(&idx, &memlimit, nullptr, reinterpret_cast<const uint8_t *>(xz.data()), &pos,
                                       static_cast<size_t>(l.footer)),
              LZMA_OK);
    lzma_index_iter it;
    lzma_index_iter_init(&it, idx);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) l.blocks.push_back(it.block.compressed_file_offset);
    lzma_index_end(idx, nullptr);
    return l;
}

THREADED_TEST(XzThreads, CutAndCorruptStreamsMatchTheSingleThreadedDecoder) {
    const fx::Bytes data = fx::text_lines(60000) + fx::random_bytes(300000, 3) + fx::text_lines(20000, "tail");
    const fx::Bytes xz = fx::xz_blocks(data, 256 * 1024);
    const Layout l = layout(xz);
    ASSERT_GE(l.blocks.size(), 4u);
    const uint64_t b2 = l.blocks[2];

    struct Case {
        const char *what;
        fx::Bytes bytes;
        bool fails;
    };
    fx::Bytes flipped = xz;
    flipped[static_cast<size_t>((l.blocks[1] + l.blocks[2]) / 2)] ^= 0x20;
    const std::vector<Case> cases = {
        {"whole", xz, false},
        {"one block without sizes", fx::xz(data), false},
        {"two streams", xz + fx::xz_blocks("second stream\n", 1024), false},
        {"cut in a block header", xz.substr(0, static_cast<size_t>(b2 + 3)), true},
        {"cut mid-block", xz.substr(0, static_cast<size_t>((b2 + l.blocks[3]) / 2)), true},
        {"cut in the index", xz.substr(0, static_cast<size_t>(l.index + 2)), true},
        {"cut in the footer", xz.substr(0, static_cast<size_t>(l.footer + 5)), true},
        {"corrupt block", flipped, true},
        // Every byte of the stream comes out before the junk is reported.
        {"garbage after the stream", xz + "junk!junk!junk", true},
    };
    fx::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("data.xz", c.bytes);
        const fx::Drained one = fx::drain(path, "data.xz", QUILLARCH_FMT_XZ, 100000, 1);
        EXPECT_EQ(!one.err.empty(), c.fails) << one.err;
        for (int threads : {2, 4, 15}) {
            const fx::Drained many = fx::drain(path, "data.xz", QUILLARCH_FMT_XZ, 100000, threads);
            EXPECT_EQ(many.err, one.err) << threads << " threads";
            EXPECT_EQ(many.data.size(), one.data.size()) << threads << " threads";
            EXPECT_TRUE(many.data == one.data) << threads << " threads";
        }
        if (c.what == std::string("garbage after the stream")) {
            EXPECT_TRUE(one.data == data);
        }
        if (!c.fails) {
            EXPECT_TRUE(one.data.substr(0, data.size()) == data);
        }
    }
}

}  // namespace
