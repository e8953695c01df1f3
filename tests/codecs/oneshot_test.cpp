// Slice decoding through the one-shot decoders: every codec's round trip and
// its failure message, the dictionary rules, the raw Snappy element rules, and
// brotli without its library.
#include "codecs/oneshot.h"
#include "container/container.h"
#include "support/fixtures.h"
#include "support/tor_writer.h"

#include <gtest/gtest.h>

namespace {

using fx::Bytes;

struct Decoded {
    int rc;
    Bytes out;
    std::string err;
};

// Decodes stored as one slice of codec declaring uncomp bytes.
Decoded decode(uint32_t codec, const Bytes &stored, size_t uncomp, const Bytes &dict = {}) {
    TorContainer c;
    if (!dict.empty()) {
        c.dict = HeapBuffer(dict.size());
        memcpy(c.dict.data(), dict.data(), dict.size());
        c.dict_len = dict.size();
    }
    TorSlice s;
    s.codec = codec;
    s.comp_size = stored.size();
    s.uncomp_size = uncomp;
    Bytes out(uncomp, '\0');
    clear_err();
    int rc = tor_decode_slice(&c, &s, reinterpret_cast<const unsigned char *>(stored.data()),
                              reinterpret_cast<unsigned char *>(out.data()));
    return {rc, out, g_err};
}

const Bytes kText = fx::text_lines(3000, "slice");

TEST(SliceCodecs, EveryNativeCodecRoundTrips) {
    const uint32_t codecs[] = {tw::kStore, tw::kDeflate, tw::kGzip, tw::kZstd, tw::kLz4,
                               tw::kSnappy, tw::kXz, tw::kBzip2, tw::kBrotli};
    for (uint32_t codec : codecs) {
        for (const Bytes &data : {kText, fx::random_bytes(70000, codec + 1), Bytes("x")}) {
            Decoded d = decode(codec, tw::encode(codec, data), data.size());
            EXPECT_EQ(d.rc, 0) << tor_codec_name(codec) << ": " << d.err;
            EXPECT_TRUE(d.out == data) << tor_codec_name(codec);
        }
    }
}

TEST(SliceCodecs, FailureMessagesCarryTheLibraryResult) {
    const Bytes gz2 = fx::gzip(kText) + fx::gzip(kText);
    const Bytes z = fx::zstd(kText);
    struct Case {
        uint32_t codec;
        Bytes stored;
        size_t uncomp;
        std::string err;
    } cases[] = {
        {tw::kDeflate, "\xff\xff\xff garbage", 100, "torgpu: deflate slice decode failed (zlib -3, 0/100 bytes)"},
        // Two gzip members: only the first is decoded, so the size is short.
        {tw::kGzip, gz2, 2 * kText.size(),
         "torgpu: gzip slice decode failed (zlib 1, " + std::to_string(kText.size()) + "/" +
             std::to_string(2 * kText.size()) + " bytes)"},
        {tw::kZstd, z, kText.size() + 1, "torgpu: zstd slice decode failed: size mismatch"},
        {tw::kZstd, z, kText.size() - 1, "torgpu: zstd slice decode failed: Destination buffer is too small"},
        {tw::kZstd, "not zstd at all", 10, "torgpu: zstd slice decode failed: Unknown frame descriptor"},
        {tw::kLz4, tw::encode(tw::kLz4, kText), kText.size() + 5,
         "torgpu: lz4 slice decode failed (" + std::to_string(kText.size()) + "/" + std::to_string(kText.size() + 5) +
             ")"},
        {tw::kXz, fx::xz(kText), kText.size() + 1,
         "torgpu: xz slice decode failed (1, " + std::to_string(kText.size()) + "/" + std::to_string(kText.size() + 1) +
             ")"},
        {tw::kBzip2, fx::bzip2(kText).substr(0, 100), kText.size(), ""},  // message checked by prefix
        {tw::kBrotli, "\x1b\xff\xff junk", 50, "torgpu: brotli slice decode failed"},
        {tw::kGdeflate, "abc", 3, "torgpu: codec gdeflate has no native decoder"},
        {tw::kSnappy, "\x05" "abc", 5, "torgpu: snappy slice decode failed"},
    };
    for (const Case &c : cases) {
        Decoded d = decode(c.codec, c.stored, c.uncomp);
        EXPECT_EQ(d.rc, -1) << tor_codec_name(c.codec);
        if (c.err.empty())
            EXPECT_EQ(d.err.rfind("torgpu: bzip2 slice decode failed (", 0), 0u) << d.err;
        else
            EXPECT_EQ(d.err, c.err);
    }
}

TEST(SliceCodecs, DictionaryIsThePresetOfDeflateZstdAndLz4) {
    const Bytes dict = fx::random_bytes(40000, 5);
    // Data that repeats the dictionary's tail (inside deflate's 32 KiB window).
    const Bytes data = dict.substr(dict.size() - 20000) + kText;
    for (uint32_t codec : {tw::kDeflate, tw::kZstd, tw::kLz4}) {
        const Bytes stored = tw::encode(codec, data, dict);
        Decoded with = decode(codec, stored, data.size(), dict);
        EXPECT_EQ(with.rc, 0) << tor_codec_name(codec) << ": " << with.err;
        EXPECT_TRUE(with.out == data) << tor_codec_name(codec);
        Decoded without = decode(codec, stored, data.size());
        EXPECT_EQ(without.rc, -1) << tor_codec_name(codec) << " decoded without its dictionary";
    }
    // Deflate sees only the last 32 KiB: a dictionary with other bytes in
    // front of that tail decodes the same stream.
    const Bytes stored = tw::encode(tw::kDeflate, data, dict);
    Decoded longer = decode(tw::kDeflate, stored, data.size(), fx::random_bytes(5000, 99) + dict);
    EXPECT_EQ(longer.rc, 0) << longer.err;
    EXPECT_TRUE(longer.out == data);
}

// Raw Snappy blocks written by hand: varint preamble, then elements.
TEST(SnappyBlock, ElementRules) {
    struct Case {
        const char *what;
        Bytes block;
        size_t uncomp;
        Bytes want;  // empty with ok false: must fail
        bool ok;
    } cases[] = {
        {"empty slice", "", 0, "", true},
        {"empty input, bytes declared", "", 3, "", false},
        {"only a zero preamble", Bytes("\x00", 1), 0, "", true},
        {"preamble disagrees", "\x04\x0c" "abcd", 5, "", false},
        {"preamble cut short", "\x80", 0, "", false},
        {"literal", "\x04\x0c" "abcd", 4, "abcd", true},
        {"literal cut short", "\x05\x10" "abc", 5, "", false},
        {"literal with 1 length byte", Bytes("\x3d\xf0\x3c", 3) + Bytes(61, 'q'), 61, Bytes(61, 'q'), true},
        {"literal length byte missing", "\x3d\xf0", 61, "", false},
        // Offset 1, length 10 (2-byte offset form: tag (10-1)<<2 | 2).
        {"copy repeats the last byte", Bytes("\x0b\x00" "a" "\x26\x01\x00", 6), 11, Bytes(11, 'a'), true},
        {"copy with offset 0", Bytes("\x0b\x00" "a" "\x26\x00\x00", 6), 11, "", false},
        {"copy past the output so far", Bytes("\x0b\x00" "a" "\x26\x02\x00", 6), 11, "", false},
        {"copy longer than the output", Bytes("\x03\x00" "a" "\x26\x01\x00", 6), 3, "", false},
        // 1-byte offset form: length 4 + 0, offset 2.
        {"1-byte offset copy", Bytes("\x06\x04" "ab" "\x01\x02", 6), 6, "ababab", true},
        {"1-byte offset missing", Bytes("\x06\x04" "ab" "\x01", 5), 6, "", false},
        // 4-byte offset form: length 2, offset 3.
        {"4-byte offset copy", Bytes("\x05\x08" "abc" "\x07\x03\x00\x00\x00", 10), 5, "abcab", true},
        {"4-byte offset cut short", Bytes("\x05\x08" "abc" "\x07\x03\x00", 7), 5, "", false},
        {"output ends short", "\x05\x0c" "abcd", 5, "", false},
    };
    for (const Case &c : cases) {
        Bytes out(c.uncomp, '\0');
        OneshotResult r = oneshot_snappy(reinterpret_cast<const unsigned char *>(c.block.data()), c.block.size(),
                                         reinterpret_cast<unsigned char *>(out.data()), c.uncomp);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.what;
        }
    }
    // Long overlapping and far copies, as the library writes them.
    const Bytes runs = Bytes(100000, 'z') + fx::random_bytes(3000, 4) + fx::text_lines(2000);
    Decoded d = decode(tw::kSnappy, tw::encode(tw::kSnappy, runs), runs.size());
    EXPECT_EQ(d.rc, 0) << d.err;
    EXPECT_TRUE(d.out == runs);
}

TEST(Brotli, MissingLibraryGivesTheNotAvailableMessage) {
    BrotliDecodeFn missing = brotli_resolve("libbrotlidec-not-installed.so.1");
    EXPECT_EQ(missing, nullptr);
    const Bytes stored = tw::encode(tw::kBrotli, kText);
    TorSlice s;
    s.codec = tw::kBrotli;
    s.comp_size = stored.size();
    s.uncomp_size = kText.size();
    Bytes out(kText.size(), '\0');
    const auto *src = reinterpret_cast<const unsigned char *>(stored.data());
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    EXPECT_EQ(tor_decode_brotli(missing, &s, src, dst), -1);
    EXPECT_STREQ(g_err, "torgpu: libbrotlidec.so.1 not available for brotli slice");
    // The same slice with the library found by name decodes.
    EXPECT_EQ(tor_decode_brotli(brotli_resolve("libbrotlidec.so.1"), &s, src, dst), 0) << g_err;
    EXPECT_TRUE(out == kText);
    // The system library is there on this machine (the install script names it).
    EXPECT_EQ(brotli_decoder_available(), 1);
}

}  // namespace
