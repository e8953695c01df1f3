// The single-stream filter driven directly: every codec's main path and its
// concatenated form, zstd skippable frames, where the input may and may not
// end, the empty file, and the messages of corrupt data.
#include "readers/readers.h"
#include "support/filter_drain.h"
#include "support/fixtures.h"
#include "support/test_labels.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace {

using fx::drain;
using fx::Drained;

struct Codec {
    const char *fx_kind;  // fx::compress name
    const char *suffix;
    FormatKind kind;
    bool concatenates;       // further members/streams/frames are read too
    const char *cut_message;  // a stream cut off inside a member or frame
};

const Codec kCodecs[] = {
    {"gz", ".gz", QUILLARCH_FMT_GZIP, true, "gzip inflate: unexpected end of input"},
    {"bz2", ".bz2", QUILLARCH_FMT_BZIP2, true, "bzip2 decompress error -7"},
    {"xz", ".xz", QUILLARCH_FMT_XZ, true, "xz/lzma decode error 10"},
    {"lzma", ".lzma", QUILLARCH_FMT_XZ, false, "xz/lzma decode error 10"},
    {"zst", ".zst", QUILLARCH_FMT_ZSTD, true, "zstd: unexpected end of input"},
    {"lz4", ".lz4", QUILLARCH_FMT_LZ4, true, "lz4: unexpected end of input"},
};

void PrintTo(const Codec &c, std::ostream *os) { *os << c.fx_kind; }

class StreamFilterCodec : public ::testing::TestWithParam<Codec> {
protected:
    fx::TempDir dir;
    std::string put(const fx::Bytes &bytes) { return dir.write(std::string("f") + GetParam().suffix, bytes); }
    Drained read_back(const fx::Bytes &bytes, size_t chunk = 65536) {
        return drain(put(bytes), std::string("f") + GetParam().suffix, GetParam().kind, chunk);
    }
};

// Text and incompressible bytes, large enough for several decoder blocks.
fx::Bytes sample() { return fx::text_lines(40000) + fx::random_bytes(300000, 7) + fx::text_lines(50); }

TEST_P(StreamFilterCodec, DecodesWholeStreamInAnyPieceSize) {
    const fx::Bytes data = sample();
    const fx::Bytes packed = fx::compress(GetParam().fx_kind, data);
    // Small pieces make the decoders hold output back between reads; the
    // last of it must still come out although the input is exhausted.
    for (size_t chunk : {size_t{1000}, size_t{4096}, size_t{262144}, size_t{1} << 22}) {
        Drained d = read_back(packed, chunk);
        EXPECT_EQ(d.last, 0) << chunk << ": " << d.err;
        EXPECT_TRUE(d.data == data) << "chunk " << chunk << ": got " << d.data.size() << " of " << data.size();
    }
}

TEST_P(StreamFilterCodec, ConcatenatedMembersReadBackToBack) {
    const Codec &c = GetParam();
    const fx::Bytes a = fx::text_lines(3000, "first"), b = fx::random_bytes(100000, 3), z = "tail\n";
    const fx::Bytes packed = fx::compress(c.fx_kind, a) + fx::compress(c.fx_kind, b) + fx::compress(c.fx_kind, z);
    Drained d = read_back(packed, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    // Legacy lzma has no concatenation: its end marker ends the data.
    EXPECT_TRUE(d.data == (c.concatenates ? a + b + z : a)) << d.data.size();
}

TEST_P(StreamFilterCodec, InputCutInsideMemberFails) {
    const Codec &c = GetParam();
    const fx::Bytes data = sample();
    const fx::Bytes packed = fx::compress(c.fx_kind, data);
    // Inside the header, in the middle of the data, and in the last byte.
    for (size_t keep : {size_t{1}, packed.size() / 2, packed.size() - 1}) {
        Drained d = read_back(packed.substr(0, keep));
        EXPECT_EQ(d.last, -1) << "kept " << keep << " of " << packed.size();
        EXPECT_EQ(d.err, c.cut_message) << "kept " << keep;
        EXPECT_TRUE(data.compare(0, d.data.size(), d.data) == 0) << "decoded bytes are a prefix";
    }
    if (c.concatenates) {  // a complete first member does not excuse a cut second one
        const fx::Bytes second = fx::compress(c.fx_kind, "second member\n");
        Drained d = read_back(fx::compress(c.fx_kind, "first\n") + second.substr(0, second.size() - 3));
        EXPECT_EQ(d.last, -1);
        EXPECT_EQ(d.err, c.cut_message);
    }
}

TEST_P(StreamFilterCodec, EmptyFileIsEmptyStream) {
    Drained d = read_back("");
    EXPECT_EQ(d.open_rc, 0);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_TRUE(d.data.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamFilterCodec, ::testing::ValuesIn(kCodecs),
                         [](const auto &info) { return std::string(info.param.fx_kind); });

// A zstd skippable frame: magic 0x184D2A5n, 32-bit little-endian length, payload.
fx::Bytes zstd_skippable(const fx::Bytes &payload) {
    fx::Bytes f("\x50\x2a\x4d\x18", 4);
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xff);
    return f + payload;
}

TEST(StreamFilterZstd, SkippableFramesBetweenAndAroundFrames) {
    fx::TempDir dir;
    const fx::Bytes a = fx::text_lines(5000, "a"), b = fx::text_lines(10, "b");
    const fx::Bytes packed =
        zstd_skippable("lead") + fx::zstd(a) + zstd_skippable(fx::random_bytes(70000)) + fx::zstd(b) + zstd_skippable("");
    Drained d = drain(dir.write("x.zst", packed), "x.zst", QUILLARCH_FMT_ZSTD, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_TRUE(d.data == a + b);

    // Cut inside the skippable frame's payload: still inside a frame.
    const fx::Bytes cut = fx::zstd(a) + zstd_skippable(fx::random_bytes(100)).substr(0, 50);
    d = drain(dir.write("y.zst", cut), "y.zst", QUILLARCH_FMT_ZSTD, 4096);
    EXPECT_EQ(d.last, -1);
    EXPECT_EQ(d.err, "zstd: unexpected end of input");
}

TEST(StreamFilterBzip2, EmptyStreamFirstNeverEndsEarly) {
    fx::TempDir dir;
    const fx::Bytes data = fx::text_lines(2000);
    const fx::Bytes packed = fx::bzip2("") + fx::bzip2("") + fx::bzip2(data);
    Drained d = drain(dir.write("x.bz2", packed), "x.bz2", QUILLARCH_FMT_BZIP2, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_TRUE(d.data == data);
}

// On threads a bzip2 file reads as on one: several streams of several
// blocks, a corrupt block, a cut; a pipe keeps the serial decoder.
THREADED_TEST(StreamFilterBzip2Threads, SameBytesAndMessagesAsOneThread) {
    fx::TempDir dir;
    fx::Bytes data = fx::text_lines(60000) + fx::random_bytes(300000, 5);
    const fx::Bytes bz = fx::bzip2(data);
    fx::Bytes corrupt = bz;
    corrupt[bz.size() / 2] = static_cast<char>(corrupt[bz.size() / 2] ^ 0x10);
    for (const fx::Bytes &file : {bz + fx::bzip2(data), corrupt, bz.substr(0, bz.size() - 100)}) {
        const std::string path = dir.write("t.bz2", file);
        Drained one = drain(path, "t.bz2", QUILLARCH_FMT_BZIP2, 65536, 1);
        Drained four = drain(path, "t.bz2", QUILLARCH_FMT_BZIP2, 65536, 4);
        EXPECT_EQ(four.open_rc, 0);
        EXPECT_EQ(four.last, one.last);
        EXPECT_EQ(four.err, one.err);
        EXPECT_TRUE(four.data == one.data);
    }
    EXPECT_TRUE(filter_is_threaded("t.bz2", QUILLARCH_FMT_BZIP2));
    Drained pipe = drain("/dev/null", "t.bz2", QUILLARCH_FMT_BZIP2, 65536, 4);
    EXPECT_EQ(pipe.open_rc, 0);
    EXPECT_EQ(pipe.last, 0);
}

TEST(StreamFilterLzma, NameChoosesLegacyDecoder) {
    fx::TempDir dir;
    const fx::Bytes data = fx::text_lines(1000);
    // Upper-case suffix still picks the legacy decoder.
    Drained d = drain(dir.write("a", fx::lzma_alone(data)), "OLD.LZMA", QUILLARCH_FMT_XZ, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_TRUE(d.data == data);
    // An xz file under a .lzma name goes to the legacy decoder, which refuses it.
    d = drain(dir.write("b", fx::xz(data)), "new.lzma", QUILLARCH_FMT_XZ, 4096);
    EXPECT_EQ(d.last, -1);
    EXPECT_EQ(d.err.rfind("xz/lzma decode error ", 0), 0u) << d.err;
    // Legacy lzma data ends at its end marker: what follows is not read.
    d = drain(dir.write("c", fx::lzma_alone(data) + "junk"), "c.lzma", QUILLARCH_FMT_XZ, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_TRUE(d.data == data);
}

TEST(StreamFilterXz, StreamPaddingBetweenStreams) {
    fx::TempDir dir;
    const fx::Bytes packed = fx::xz("one\n") + fx::Bytes(8, '\0') + fx::xz("two\n") + fx::Bytes(4, '\0');
    Drained d = drain(dir.write("p.xz", packed), "p.xz", QUILLARCH_FMT_XZ, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_EQ(d.data, "one\ntwo\n");
}

TEST(StreamFilterGzip, ZlibStreamIsRecognisedToo) {
    fx::TempDir dir;
    const fx::Bytes data = fx::text_lines(500, "zlib");
    uLongf n = compressBound(data.size());
    fx::Bytes packed(n, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(packed.data()), &n,
                        reinterpret_cast<const Bytef *>(data.data()), data.size(), 6), Z_OK);
    packed.resize(n);
    Drained d = drain(dir.write("z.gz", packed + fx::gzip("and gzip\n")), "z.gz", QUILLARCH_FMT_GZIP, 4096);
    EXPECT_EQ(d.last, 0) << d.err;
    EXPECT_TRUE(d.data == data + "and gzip\n");
}

// Corrupt data carries the codec's own message after the filter's prefix.
TEST(StreamFilterCorrupt, MessagesNameTheCodec) {
    fx::TempDir dir;
    const fx::Bytes data = fx::text_lines(20000);
    auto flip = [](fx::Bytes b, size_t at) {
        b[at] = static_cast<char>(b[at] ^ 0x55);
        return b;
    };
    struct Case {
        const char *name;
        FormatKind kind;
        fx::Bytes bytes;
        const char *message;  // exact, or a prefix when it ends in ": "
    };
    const fx::Bytes gz = fx::gzip(data), bz = fx::bzip2(data), zs = fx::zstd(data), l4 = fx::lz4(data);
    const Case cases[] = {
        {"t.gz", QUILLARCH_FMT_GZIP, gz + "NOT A GZIP MEMBER", "gzip inflate: incorrect header check"},
        {"c.gz", QUILLARCH_FMT_GZIP, flip(gz, gz.size() - 6), "gzip inflate: incorrect data check"},
        {"c.bz2", QUILLARCH_FMT_BZIP2, flip(bz, bz.size() / 2), "bzip2 decompress error -4"},
        {"t.bz2", QUILLARCH_FMT_BZIP2, bz + "garbage!", "bzip2 decompress error -5"},
        {"c.xz", QUILLARCH_FMT_XZ, flip(fx::xz(data), 0), "xz/lzma decode error 7"},
        {"c.zst", QUILLARCH_FMT_ZSTD, flip(zs, zs.size() / 2), "zstd: "},
        {"c.lz4", QUILLARCH_FMT_LZ4, flip(l4, l4.size() - 2), "lz4: "},
    };
    for (const Case &c : cases) {
        Drained d = drain(dir.write(c.name, c.bytes), c.name, c.kind, 65536);
        EXPECT_EQ(d.last, -1) << c.name;
        std::string want = c.message;
        if (want.back() == ' ')
            EXPECT_EQ(d.err.rfind(want, 0), 0u) << c.name << ": " << d.err;
        else
            EXPECT_EQ(d.err, want) << c.name;
    }
}

TEST(StreamFilterOpen, MissingFileAndUnknownKind) {
    fx::TempDir dir;
    const std::string missing = dir / "none.gz";
    Drained d = drain(missing, "none.gz", QUILLARCH_FMT_GZIP, 16);
    EXPECT_EQ(d.open_rc, -1);
    EXPECT_EQ(d.err, "open " + missing + ": No such file or directory");
    d = drain(dir.write("x", "abc"), "x", QUILLARCH_FMT_TAR, 16);
    EXPECT_EQ(d.open_rc, -1);
    EXPECT_EQ(d.err, "decoder init failed for tar");
}

}  // namespace
