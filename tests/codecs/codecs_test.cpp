// The codec layer driven directly: every decoder through its step with
// input and output cut into tiny pieces, the end signal, reset between
// members, and corrupt or cut data reported as an error, never as an end.
#include "codecs/codecs.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// One decoder behind a uniform face, so that a table can drive them all.
struct AnyDecoder {
    // The bool says that the slice reaches the end of the input; only the xz decoder's step takes
    // it.
    std::function<CodecStep(CodecIn, CodecOut, bool)> step;
    // Returns 0 on success, which drive expects before it goes on to the next member.
    std::function<int()> reset;
    // Keeps the decoder alive whatever its type. The lambdas hold the same pointer, so copies of
    // an AnyDecoder share one decoding state.
    std::shared_ptr<void> owner;
};

// For decoders whose step has no finish argument; the flag is dropped here.
template <class D>
AnyDecoder wrap(std::shared_ptr<D> d) {
    AnyDecoder a;
    a.step = [d](CodecIn in, CodecOut out, bool) { return d->step(in, out); };
    a.reset = [d] { return d->reset(); };
    a.owner = d;
    return a;
}

// gzip and zlib share the header-detecting mode, while raw deflate has no header to detect and
// must be named. An unknown kind falls through to the xz decoder.
AnyDecoder make(const std::string &kind) {
    if (kind == "gz" || kind == "zlib" || kind == "raw") {
        auto d = std::make_shared<InflateDecoder>();
        EXPECT_EQ(d->init(kind == "raw" ? InflateWrap::raw : InflateWrap::auto_header), CodecInit::ok);
        return wrap(d);
    }
    if (kind == "bz2") {
        auto d = std::make_shared<Bzip2Decoder>();
        EXPECT_EQ(d->init(), CodecInit::ok);
        return wrap(d);
    }
    if (kind == "zst") {
        auto d = std::make_shared<ZstdDecoder>();
        EXPECT_EQ(d->init(), CodecInit::ok);
        return wrap(d);
    }
    if (kind == "lz4") {
        auto d = std::make_shared<Lz4Decoder>();
        EXPECT_EQ(d->init(), CodecInit::ok);
        return wrap(d);
    }
    auto d = std::make_shared<XzDecoder>();
    EXPECT_EQ(kind == "lzma" ? d->init_alone() : d->init_xz(false), CodecInit::ok);
    AnyDecoder a;
    a.step = [d](CodecIn in, CodecOut out, bool finish) { return d->step(in, out, finish); };
    // The xz decoder is reset by initialising it again, with the outcome mapped to the 0 or -1 of
    // the other decoders.
    a.reset = [d] { return d->init_xz(false) == CodecInit::ok ? 0 : -1; };
    a.owner = d;
    return a;
}

fx::Bytes encode(const std::string &kind, const fx::Bytes &data) {
    // Window bits follow zlib's convention: 15 writes a zlib wrapper, -15 bare deflate data.
    if (kind == "zlib") return fx::deflate_stream(data, 15);
    if (kind == "raw") return fx::deflate_stream(data, -15);
    return fx::compress(kind, data);
}

struct Decoded {
    fx::Bytes out;
    int ends = 0;          // `end` signals seen
    bool failed = false;
    CodecStep last;        // the failing step, when failed
    size_t left = 0;       // input not consumed when the run stopped
};

// Feeds `in` in slices of `in_chunk` bytes, output space `out_chunk` bytes
// at a time; resets after each end while input remains.
Decoded drive(AnyDecoder &d, const fx::Bytes &in, size_t in_chunk, size_t out_chunk) {
    Decoded r;
    size_t pos = 0;
    std::string buf(out_chunk, '\0');
    // Four steps in a row that neither consume nor produce stop the run. Cut input needs this,
    // since it may give neither an end nor an error.
    for (int idle = 0; idle < 4;) {
        // Becomes 0 once all input is consumed, yet stepping goes on so that the decoder can hand
        // out output it still holds.
        const size_t n = std::min(in_chunk, in.size() - pos);
        // With 10 bytes in slices of 4, the third slice starts at 8, has n = 2 and sets finish. It
        // stays set if that slice is only partly consumed.
        const bool finish = pos + n == in.size();
        CodecStep st = d.step(CodecIn(reinterpret_cast<const unsigned char *>(in.data()) + pos, n),
                              CodecOut(reinterpret_cast<unsigned char *>(buf.data()), buf.size()), finish);
        EXPECT_LE(st.consumed, n);
        EXPECT_LE(st.produced, buf.size());
        // Only consumed bytes are passed over; the rest of the slice is offered again at the next
        // step.
        pos += st.consumed;
        r.out.append(buf.data(), st.produced);
        if (st.status == CodecStatus::error) {
            r.failed = true;
            r.last = st;
            break;
        }
        if (st.status == CodecStatus::end) {
            ++r.ends;
            // Checked before the reset, so a decoder is not restarted with nothing left to read,
            // which would spoil the count of ends.
            if (pos == in.size()) break;
            EXPECT_EQ(d.reset(), 0);
            continue;
        }
        idle = (st.consumed == 0 && st.produced == 0) ? idle + 1 : 0;
    }
    r.left = in.size() - pos;
    return r;
}

const char *const kKinds[] = {"gz", "zlib", "raw", "bz2", "xz", "lzma", "zst", "lz4"};

TEST(Codecs, EveryDecoderGivesTheBytesThroughTinySteps) {
    // Compressible lines followed by random bytes, so the encoders meet both kinds of data.
    const fx::Bytes data = fx::text_lines(3000) + fx::random_bytes(70000, 7);
    for (const char *kind : kKinds) {
        SCOPED_TRACE(kind);
        const fx::Bytes enc = encode(kind, data);
        // One byte in with seven out starves the input, 13 in with one out starves the output, and
        // the last pair offers everything at once.
        for (auto [in_chunk, out_chunk] : {std::pair<size_t, size_t>{1, 7}, {13, 1}, {enc.size(), 1 << 20}}) {
            AnyDecoder d = make(kind);
            Decoded r = drive(d, enc, in_chunk, out_chunk);
            // The text may be null, and streaming a null char pointer is undefined.
            EXPECT_FALSE(r.failed) << (r.last.text ? r.last.text : "");
            EXPECT_EQ(r.ends, 1);
            EXPECT_EQ(r.left, 0u);
            EXPECT_TRUE(r.out == data) << "in " << in_chunk << " out " << out_chunk;
        }
    }
}

TEST(Codecs, ResetDecodesTheNextMemberAndLeavesTrailingInput) {
    const fx::Bytes a = fx::text_lines(500, "a"), b = fx::text_lines(700, "b");
    for (const char *kind : {"gz", "bz2", "zst", "lz4", "xz"}) {
        SCOPED_TRACE(kind);
        AnyDecoder d = make(kind);
        // A 4096-byte slice can hold the end of one member and the start of the next, so the
        // second decodes only if the first reports exactly what it consumed.
        Decoded r = drive(d, encode(kind, a) + encode(kind, b), 4096, 4096);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.ends, 2);
        EXPECT_TRUE(r.out == a + b);
    }
}

TEST(Codecs, CutDataNeverEndsAndCorruptDataFailsWithTheLibraryText) {
    const fx::Bytes data = fx::text_lines(4000);
    for (const char *kind : kKinds) {
        SCOPED_TRACE(kind);
        const fx::Bytes enc = encode(kind, data);
        AnyDecoder cut = make(kind);
        // Whether the decoder stalls or reports an error is left open; what counts is that no end
        // is signalled and that the output is a prefix of the data.
        Decoded r = drive(cut, enc.substr(0, enc.size() - 3), 1000, 1000);
        EXPECT_EQ(r.ends, 0);
        EXPECT_LE(r.out.size(), data.size());
        EXPECT_TRUE(data.compare(0, r.out.size(), r.out) == 0);
    }
    // A flipped checksum byte is an error, with the library's own words.
    fx::Bytes gz = fx::gzip(data);
    // A gzip member closes with a 4-byte CRC and a 4-byte length, so the sixth byte from the end
    // lies in the CRC.
    gz[gz.size() - 6] ^= 0x40;
    AnyDecoder d = make("gz");
    Decoded r = drive(d, gz, 512, 4096);
    ASSERT_TRUE(r.failed);
    // An assertion that stops the test, because the next check reads through the pointer.
    ASSERT_NE(r.last.text, nullptr);
    EXPECT_STREQ(r.last.text, "incorrect data check");
    fx::Bytes zs = fx::zstd(data);
    zs[zs.size() - 2] ^= 0x40;
    AnyDecoder z = make("zst");
    r = drive(z, zs, 512, 4096);
    ASSERT_TRUE(r.failed);
    ASSERT_NE(r.last.text, nullptr);
    EXPECT_NE(std::string(r.last.text), "");
}

TEST(Codecs, Lzma1PropertiesAreCheckedAtInit) {
    XzDecoder d;
    // The byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first
    // invalid value.
    const unsigned char bad[5] = {225, 0, 0, 1, 0};  // lc/lp/pb byte out of range
    EXPECT_EQ(d.init_lzma1(bad, sizeof bad, true, UINT64_MAX), CodecInit::bad_properties);
    // 93 = (2 * 5 + 0) * 9 + 3. The dictionary size follows in little-endian order: 0, 0, 1, 0 is
    // 65536. The same object is used again, so a rejected init must not block a later one.
    const unsigned char good[5] = {93, 0, 0, 1, 0};  // lc 3, lp 0, pb 2, 64 KiB dictionary
    EXPECT_EQ(d.init_lzma1(good, sizeof good, false, 10), CodecInit::ok);
}

}  // namespace

