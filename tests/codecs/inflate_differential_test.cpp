// ISA-L's inflate against zlib's through the same decoder record: every
// block type, stored blocks at the end, gzip headers with every optional
// field, multi-member gzip and zlib data, in any piece size; corrupt and cut
// data must fail in both, and the wrapper faults with the same words.
#include "codecs/codecs.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Result {
    fx::Bytes out;
    bool ended = false;  // the data ended cleanly after its last member
    bool failed = false;
    std::string text;
};

// Decodes `in` as the stream filter does: member after member while input
// remains, each step given up to in_chunk bytes and out_chunk bytes of room.
Result run(InflateEngine engine, InflateWrap wrap, const fx::Bytes &in, size_t in_chunk, size_t out_chunk) {
    Result r;
    InflateDecoder d;
    EXPECT_EQ(d.init(wrap, engine), CodecInit::ok);
    std::string buf(out_chunk, '\0');
    size_t pos = 0;
    int idle = 0;
    for (;;) {
        const size_t n = std::min(in_chunk, in.size() - pos);
        const CodecStep st = d.step(CodecIn(reinterpret_cast<const unsigned char *>(in.data()) + pos, n),
                                    CodecOut(reinterpret_cast<unsigned char *>(buf.data()), buf.size()));
        pos += st.consumed;
        r.out.append(buf.data(), st.produced);
        if (st.status == CodecStatus::error) {
            r.failed = true;
            r.text = st.text ? st.text : "corrupt";
            return r;
        }
        if (st.status == CodecStatus::end) {
            if (wrap == InflateWrap::raw || (pos == in.size() && !d.holds_input())) {
                r.ended = true;
                return r;
            }
            EXPECT_EQ(d.reset(), 0);
            idle = 0;
            continue;
        }
        idle = st.consumed == 0 && st.produced == 0 ? idle + 1 : 0;
        if (idle > 2) return r;  // cut short: no progress is possible
    }
}

// A gzip member with the optional header fields zlib can write.
fx::Bytes gzip_with_header(const fx::Bytes &data, bool name, bool comment, bool extra, bool hcrc) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    static char nm[] = "file name.txt", cm[] = "a comment";
    static unsigned char ex[] = "XYZ\x04\x00" "abcd";
    gz_header h{};
    h.name = name ? reinterpret_cast<Bytef *>(nm) : nullptr;
    h.comment = comment ? reinterpret_cast<Bytef *>(cm) : nullptr;
    h.extra = extra ? ex : nullptr;
    h.extra_len = extra ? 9 : 0;
    h.hcrc = hcrc;
    h.os = 3;
    deflateSetHeader(&z, &h);
    fx::Bytes out(deflateBound(&z, data.size()) + 128, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Stream {
    std::string what;
    InflateWrap wrap;
    fx::Bytes bytes;
};

std::vector<Stream> streams() {
    const fx::Bytes text = fx::text_lines(3000), rnd = fx::random_bytes(40000, 11);
    const fx::Bytes mixed = text + rnd;  // compressible, then stored blocks at the end
    const auto gz = [](const fx::Bytes &d, int level, int strategy) { return fx::deflate_stream(d, 31, level, strategy); };
    std::vector<Stream> v;
    for (int level : {0, 1, 6, 9})
        for (int strategy : {0, 1, 2, 3, 4}) {
            const std::string tag = "level " + std::to_string(level) + " strategy " + std::to_string(strategy);
            v.push_back({"gzip " + tag, InflateWrap::auto_header, gz(mixed, level, strategy)});
            v.push_back({"raw " + tag, InflateWrap::raw, fx::deflate_stream(text, -15, level, strategy)});
        }
    v.push_back({"zlib", InflateWrap::auto_header, fx::deflate_stream(mixed, 15)});
    v.push_back({"zlib small window", InflateWrap::auto_header, fx::deflate_stream(text, 9)});
    v.push_back({"empty gzip", InflateWrap::auto_header, gz("", 6, 0)});
    v.push_back({"empty raw", InflateWrap::raw, fx::deflate_stream("", -15)});
    v.push_back({"gzip members", InflateWrap::auto_header, gz(text, 6, 0) + gz("", 6, 0) + gz(rnd, 1, 0) + gz("x", 9, 0)});
    v.push_back({"zlib members", InflateWrap::auto_header,
                 fx::deflate_stream("a", 15) + fx::deflate_stream(text, 15) + fx::deflate_stream("", 15, 0)});
    v.push_back({"gzip and zlib members", InflateWrap::auto_header,
                 fx::deflate_stream("ab", 15) + gz(text, 6, 0) + fx::deflate_stream(rnd, 15, 0) + gz("z", 6, 0)});
    for (int mask = 0; mask < 16; ++mask)
        v.push_back({"gzip header fields " + std::to_string(mask), InflateWrap::auto_header,
                     gzip_with_header(text, mask & 1, mask & 2, mask & 4, mask & 8)});
    return v;
}

TEST(InflateDifferential, FastInflateGivesZlibsBytesInAnyPieceSize) {
    if (!codec_fast_inflate_available()) GTEST_SKIP() << "built without ISA-L";
    std::mt19937 rng(5);
    for (const Stream &s : streams()) {
        SCOPED_TRACE(s.what);
        const Result ref = run(InflateEngine::zlib, s.wrap, s.bytes, s.bytes.size(), 1 << 20);
        ASSERT_TRUE(ref.ended) << ref.text;
        for (auto [in_chunk, out_chunk] : {std::pair<size_t, size_t>{s.bytes.size(), 1 << 20}, {1, 4096},
                                          {7, 1}, {65536, 100}, {1 + rng() % 5000, 1 + rng() % 70000}}) {
            const Result fast = run(InflateEngine::fastest, s.wrap, s.bytes, in_chunk, out_chunk);
            EXPECT_TRUE(fast.ended) << fast.text << " in " << in_chunk << " out " << out_chunk;
            EXPECT_TRUE(fast.out == ref.out) << "in " << in_chunk << " out " << out_chunk;
        }
    }
}

// ISA-L reads up to 8 bytes past a member's deflate data; a zlib trailer
// and the next zlib header are shorter than that, so every split point
// through a run of small zlib members is tried.
TEST(InflateDifferential, ZlibMembersSplitAnywhere) {
    if (!codec_fast_inflate_available()) GTEST_SKIP() << "built without ISA-L";
    fx::Bytes members, want;
    for (int i = 0; i < 6; ++i) {
        const fx::Bytes part = fx::text_lines(static_cast<size_t>(i * 7), "m" + std::to_string(i));
        members += fx::deflate_stream(part, 15, i % 2 ? 0 : 6);
        want += part;
    }
    for (size_t in_chunk = 1; in_chunk <= 64; ++in_chunk) {
        for (size_t out_chunk : {size_t{1}, size_t{3}, size_t{65536}}) {
            const Result fast = run(InflateEngine::fastest, InflateWrap::auto_header, members, in_chunk, out_chunk);
            EXPECT_TRUE(fast.ended) << fast.text << " in " << in_chunk << " out " << out_chunk;
            EXPECT_TRUE(fast.out == want) << "in " << in_chunk << " out " << out_chunk;
        }
    }
    // Junk within the read-ahead after the last member is still seen.
    const Result junk = run(InflateEngine::fastest, InflateWrap::auto_header, members + "jk", 1 << 20, 65536);
    EXPECT_EQ(junk.text, "incorrect header check");
}

TEST(InflateDifferential, CorruptAndCutDataFailInBoth) {
    if (!codec_fast_inflate_available()) GTEST_SKIP() << "built without ISA-L";
    std::mt19937 rng(9);
    for (const Stream &s : streams()) {
        if (s.bytes.size() < 40) continue;
        SCOPED_TRACE(s.what);
        for (int i = 0; i < 12; ++i) {
            fx::Bytes bad = s.bytes;
            const size_t at = rng() % bad.size();
            bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
            const Result ref = run(InflateEngine::zlib, s.wrap, bad, 4096, 65536);
            const Result fast = run(InflateEngine::fastest, s.wrap, bad, 4096, 65536);
            // A flip in a field nobody checks (the gzip time, say) leaves
            // the data good in both; otherwise both reject it.
            EXPECT_EQ(fast.ended, ref.ended) << "flip at " << at << ": zlib " << ref.text << ", fast " << fast.text;
            if (ref.ended && fast.ended) {
                EXPECT_TRUE(fast.out == ref.out);
            }
        }
        for (size_t cut : {size_t{1}, s.bytes.size() / 3, s.bytes.size() - 5, s.bytes.size() - 1}) {
            const fx::Bytes part = s.bytes.substr(0, cut);
            const Result fast = run(InflateEngine::fastest, s.wrap, part, 1000, 4096);
            EXPECT_FALSE(fast.ended && s.wrap != InflateWrap::raw) << "cut at " << cut;
            EXPECT_FALSE(fast.failed) << "cut at " << cut << ": " << fast.text;
            const Result ref = run(InflateEngine::zlib, s.wrap, part, 1000, 4096);
            EXPECT_EQ(fast.ended, ref.ended) << "cut at " << cut;
            // ISA-L decodes no symbol it has not seen whole code room for,
            // so at a cut it may give up to one match (258 bytes) less.
            EXPECT_TRUE(ref.out.compare(0, fast.out.size(), fast.out) == 0) << "cut at " << cut;
            EXPECT_LE(ref.out.size() - std::min(ref.out.size(), fast.out.size()), 258u) << "cut at " << cut;
        }
    }
}

TEST(InflateDifferential, WrapperFaultsKeepZlibsWords) {
    if (!codec_fast_inflate_available()) GTEST_SKIP() << "built without ISA-L";
    const fx::Bytes text = fx::text_lines(3000);
    const fx::Bytes gz = fx::deflate_stream(text, 31), zl = fx::deflate_stream(text, 15);
    const auto patch = [](fx::Bytes b, size_t at, unsigned char v) {
        b[at] = static_cast<char>(v);
        return b;
    };
    const fx::Bytes hcrc = gzip_with_header(text, true, false, false, true);
    struct Case {
        const char *want;
        fx::Bytes bytes;
    };
    const Case cases[] = {
        {"incorrect header check", gz + "junk after the member"},
        {"unknown compression method", gz + fx::Bytes(16, '\0')},
        {"unknown compression method", patch(gz, 2, 7)},
        {"unknown header flags set", patch(gz, 3, 0x20)},
        {"header crc mismatch", patch(hcrc, 10 + 14, static_cast<unsigned char>(hcrc[24] ^ 1))},
        {"incorrect data check", patch(gz, gz.size() - 8, static_cast<unsigned char>(gz[gz.size() - 8] ^ 1))},
        {"incorrect length check", patch(gz, gz.size() - 1, static_cast<unsigned char>(gz[gz.size() - 1] ^ 1))},
        {"incorrect data check", patch(zl, zl.size() - 1, static_cast<unsigned char>(zl[zl.size() - 1] ^ 1))},
        {"invalid window size", fx::Bytes("\x88\x1c", 2) + zl.substr(2)},
        {"corrupt", fx::Bytes("\x78\x20", 2) + "\0\0\0\0" + zl.substr(2)},  // asks for a preset dictionary
        {"invalid block type", patch(zl, 2, 0x07)},  // final block of type 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        for (size_t chunk : {c.bytes.size(), size_t{1}}) {
            const Result ref = run(InflateEngine::zlib, InflateWrap::auto_header, c.bytes, chunk, 4096);
            const Result fast = run(InflateEngine::fastest, InflateWrap::auto_header, c.bytes, chunk, 4096);
            EXPECT_EQ(ref.text, c.want);
            EXPECT_EQ(fast.text, c.want);
            EXPECT_TRUE(fast.out == ref.out);
        }
    }
}

}  // namespace
