// Container header parsing: every refusal of a broken header or slice entry,
// the accepted corner cases, the fallback stored name, and the ZOVUZO01 keys.
#include "container/container.h"
#include "support/fixtures.h"
#include "support/tor_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using fx::Bytes;

// Feeds hand-built container files to tor_parse and checks either the exact refusal text or the
// parsed fields. A test takes a small valid container, changes one thing, has the tw writer
// serialise it, and passes the bytes to parse, which writes them to a temporary file and returns
// the result code, the error text and the container together. WELGPU01 and ZOVUZO01 headers go
// through the same helper. The fallback stored name is tested directly and also through a parse of
// a container with no name.
struct Parsed {
    int rc;
    std::string err;
    TorContainer c;
};

// The file on disk is f.welgpu while display defaults to x.welgpu. The two differ so that a test
// can tell which one the parser used: the bad magic message must quote x.welgpu, and the fallback
// name must come from display.
Parsed parse(const fx::TempDir &dir, const Bytes &bytes, const std::string &display = "x.welgpu") {
    const std::string path = dir.write("f.welgpu", bytes);
    Parsed p;
    clear_err();
    p.rc = tor_parse(path.c_str(), display.c_str(), &p.c);
    // g_err is shared by successive calls, so its text is copied at once. A later parse would
    // otherwise replace the message before the test compares it.
    p.err = g_err;
    return p;
}

// The baseline has one compressed slice and one stored slice of 12 bytes, returned by value so
// that a case can alter its own copy freely. The +12 in the expected payload messages is the
// length of "stored bytes".
tw::Container two_slices() {
    tw::Container c;
    c.name = "inner.bin";
    c.slices.push_back(tw::slice(tw::kZstd, fx::text_lines(50)));
    c.slices.push_back(tw::slice(tw::kStore, "stored bytes"));
    return c;
}

TEST(TorFormat, RefusesBrokenHeadersAndSliceEntries) {
    fx::TempDir dir;
    const Bytes good = tw::welgpu(two_slices());
    // The fixed header takes 64 bytes and "inner.bin" takes 9, so the table starts at 73. That is
    // why a table_offset of 70 is refused as lying inside the name, and why a payload offset of
    // table + 8 = 81 falls inside the table.
    const uint64_t table = 64 + 9;  // after the stored name
    // The bytes are built by a function when the case runs. The expected text is compared whole,
    // so a few messages are assembled from good.size() or the encoded slice length, which depend
    // on how well zstd packed the text.
    struct Case {
        const char *what;
        std::function<Bytes()> bytes;
        std::string err;
    } cases[] = {
        {"11-byte file", [] { return Bytes("WELGPU01abc"); }, "torgpu: file too small (11 bytes)"},
        {"40-byte WELGPU01", [&] { return good.substr(0, 40); }, "torgpu: bad magic (not WELGPU01/ZOVUZO01) in x.welgpu"},
        {"neither magic", [] { return Bytes(100, 'z'); }, "torgpu: bad magic (not WELGPU01/ZOVUZO01) in x.welgpu"},
        {"version 2", [] { auto c = two_slices(); c.version = 2; return tw::welgpu(c); },
         "torgpu: unsupported container version 2 header_len 64"},
        {"header_len 72", [] { auto c = two_slices(); c.header_len = 72; return tw::welgpu(c); },
         "torgpu: unsupported container version 1 header_len 72"},
        {"flags 4", [] { auto c = two_slices(); c.flags = 4; return tw::welgpu(c); },
         "torgpu: unknown header flags 0x4 (refusing)"},
        {"flags 0x81", [] { auto c = two_slices(); c.flags = 0x81; return tw::welgpu(c); },
         "torgpu: unknown header flags 0x81 (refusing)"},
        {"default codec 45", [] { auto c = two_slices(); c.default_codec = 45; return tw::welgpu(c); },
         "torgpu: unknown default codec id 45 (refusing)"},
        {"name_len 4097", [] { auto c = two_slices(); c.name_len = 4097; return tw::welgpu(c); },
         "torgpu: name/table offsets outside file"},
        {"table before the name's end", [&] { auto c = two_slices(); c.table_offset = 70; return tw::welgpu(c); },
         "torgpu: name/table offsets outside file"},
        {"table past the file", [&] { auto c = two_slices(); c.table_offset = 1u << 20; return tw::welgpu(c); },
         "torgpu: name/table offsets outside file"},
        {"slice count beyond the file", [] { auto c = two_slices(); c.slice_count = 1000; return tw::welgpu(c); },
         "torgpu: slice table (1000 slices) outside file"},
        {"slice count beyond the limit", [] { auto c = two_slices(); c.slice_count = 16000001; return tw::welgpu(c); },
         "torgpu: slice table (16000001 slices) outside file"},
        {"NUL in the name", [] { auto c = two_slices(); c.name = Bytes("in\0er", 5); return tw::welgpu(c); },
         "torgpu: NUL in stored name"},
        {"dictionary flag without bytes", [] { auto c = two_slices(); c.flags = 1; return tw::welgpu(c); },
         "torgpu: dictionary flag set but no dictionary bytes"},
        {"reserved field", [] { auto c = two_slices(); c.slices[1].reserved = 7; return tw::welgpu(c); },
         "torgpu: slice 1 reserved field nonzero (future format?)"},
        {"slice codec 45", [] { auto c = two_slices(); c.slices[0].codec_field = 45; return tw::welgpu(c); },
         "torgpu: slice 0 unknown codec id 45 (refusing)"},
        {"payload inside the table", [&] { auto c = two_slices(); c.slices[0].offset = table + 8; return tw::welgpu(c); },
         "torgpu: slice 0 payload [" + std::to_string(table + 8) + ",+" +
             std::to_string(tw::encode(tw::kZstd, fx::text_lines(50)).size()) + ") outside file/data area"},
        {"payload past the end", [&] { auto c = two_slices(); c.slices[1].offset = good.size() - 5; return tw::welgpu(c); },
         "torgpu: slice 1 payload [" + std::to_string(good.size() - 5) + ",+12) outside file/data area"},
        {"comp_size beyond the file", [&] { auto c = two_slices(); c.slices[1].comp_size = 1u << 30; c.slices[1].uncomp_size = 1u << 30; return tw::welgpu(c); },
         "torgpu: slice 1 payload [" + std::to_string(good.size() - 12) + ",+1073741824) outside file/data area"},
        {"store sizes differ", [] { auto c = two_slices(); c.slices[1].uncomp_size = 11; return tw::welgpu(c); },
         "torgpu: slice 1 store comp!=uncomp"},
        {"only comp_size 0", [] { auto c = two_slices(); c.slices[0].comp_size = 0; return tw::welgpu(c); },
         "torgpu: slice 0 zero comp/uncomp mismatch"},
        {"uncomp sum past original_size", [] { auto c = two_slices(); c.original_size = 20; return tw::welgpu(c); },
         "torgpu: slice uncomp lengths exceed original_size"},
        {"uncomp sum short of original_size", [] { tw::Container c; c.original_size = 10; return tw::welgpu(c); },
         "torgpu: slice uncomp sum 0 != original_size 10"},
        {"ZOVUZO01 length 0", [] { return tw::zovuzo("{}", "payload", 0); }, "torgpu: ZOVUZO01 header length 0 outside file"},
        {"ZOVUZO01 length past the file", [] { return tw::zovuzo("{\"orig_size\":1}", "", 100); },
         "torgpu: ZOVUZO01 header length 100 outside file"},
        {"ZOVUZO01 without orig_size", [] { return tw::zovuzo("{\"slice_count\":3}"); }, "torgpu: ZOVUZO01 header lacks orig_size"},
        {"ZOVUZO01 space before the colon", [] { return tw::zovuzo("{\"orig_size\" : 5}"); },
         "torgpu: ZOVUZO01 header lacks orig_size"},
    };
    // A refusal must return -1 and give exactly this message. Checking the text matters because a
    // broken header could be refused by a different check than the one the case is aimed at.
    for (const Case &c : cases) {
        Parsed p = parse(dir, c.bytes());
        EXPECT_EQ(p.rc, -1) << c.what;
        EXPECT_EQ(p.err, c.err) << c.what;
    }
    // The unaltered container must parse. Without this, a baseline that was itself broken could
    // hide behind the refusals above.
    EXPECT_EQ(parse(dir, good).rc, 0) << parse(dir, good).err;
}

TEST(TorFormat, ParsesSlicesNameDictionaryAndNative) {
    fx::TempDir dir;
    tw::Container c = two_slices();
    c.dict = "dictionary bytes";
    // The default codec is lz4 although no slice here uses it. The codec_name check below
    // therefore shows that the name comes from the header field and not from the slices.
    c.default_codec = tw::kLz4;
    // The empty slice goes between the two others, making the order zstd, empty deflate, store. It
    // has to keep its place in the table without moving the output offset of the slice after it.
    c.slices.insert(c.slices.begin() + 1, tw::slice(tw::kDeflate, ""));  // empty slice
    Parsed p = parse(dir, tw::welgpu(c));
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.c.kind, 0);
    EXPECT_EQ(p.c.stored_name, "inner.bin");
    EXPECT_EQ(p.c.slice_count, 3u);
    EXPECT_STREQ(p.c.codec_name, "lz4");
    EXPECT_EQ(p.c.dict_len, 16u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(p.c.dict.data()), 16), "dictionary bytes");
    // Store, zstd and deflate are all decoded in process, so the container counts as native. One
    // tool-only slice is enough to turn this to 0, as the gdeflate case below shows.
    EXPECT_EQ(p.c.native, 1);
    const Bytes first = fx::text_lines(50);
    EXPECT_EQ(p.c.original_size, first.size() + 12);
    EXPECT_EQ(p.c.slices[1].out_offset, first.size());
    // Output offsets are running sums of the uncompressed sizes. Slice 1 adds 0 bytes, so slices 1
    // and 2 both start at first.size(), and the 12 stored bytes bring original_size to
    // first.size() + 12.
    EXPECT_EQ(p.c.slices[2].out_offset, first.size());
    EXPECT_EQ(p.c.slices[2].uncomp_size, 12u);

    // Flag bit 1 is accepted and changes nothing; bytes between name and
    // table are skipped when there is no dictionary flag.
    tw::Container g = two_slices();
    g.flags = 2;
    g.gap = "ignored gap";
    p = parse(dir, tw::welgpu(g));
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.c.dict_len, 0u);

    // A codec only the tool decodes makes the container not native.
    tw::Container t = two_slices();
    t.slices.push_back(tw::slice(tw::kGdeflate, "opaque"));
    p = parse(dir, tw::welgpu(t));
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.c.native, 0);

    // No slices at all: a valid empty container.
    p = parse(dir, tw::welgpu(tw::Container{}));
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.c.original_size, 0u);

    // An empty slice may point anywhere up to the file's end, even the header.
    tw::Container e = two_slices();
    e.slices.push_back(tw::slice(tw::kZstd, ""));
    e.slices.back().offset = 3;
    // The offset 3 is tolerated because the slice has no bytes to read. A slice with a payload is
    // refused when its offset lies before the data area, as the case with the payload inside the
    // table shows.
    EXPECT_EQ(parse(dir, tw::welgpu(e)).rc, 0);
}

TEST(TorFormat, FallbackStoredName) {
    // The expected results keep the last path component and drop only its last suffix:
    // photos.tar.welgpu becomes photos.tar. A dot at the start is not a suffix, so .profile stays
    // whole, and a dot in a directory does not count, so d.x/y gives y. With nothing after the
    // slash the name is data.
    const std::pair<const char *, const char *> cases[] = {
        {"photos.tar.welgpu", "photos.tar"}, {"backup.tar.welgpu", "backup.tar"}, {".welgpu", ".welgpu"},
        {"dir/.profile", ".profile"},        {"a.b.c", "a.b"},                    {"dir/", "data"},
        {"plain", "plain"},                  {"d.x/y", "y"},
    };
    for (const auto &[display, want] : cases) EXPECT_EQ(tor_fallback_name(display), want) << display;

    fx::TempDir dir;
    tw::Container c = two_slices();
    // An empty stored name makes the parser fall back to the display name. The result is
    // photos.tar and not f, which the path on disk would have given.
    c.name.clear();
    Parsed p = parse(dir, tw::welgpu(c), "photos.tar.welgpu");
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.c.stored_name, "photos.tar");
}

TEST(TorFormat, ZovuzoKeysAreFoundAsLiteralText) {
    fx::TempDir dir;
    // The rows pin down a text search, not a JSON parser. After the format key, spaces and quotes
    // are skipped and the text runs to the next quote, so 12, "x" yields "12, " with its trailing
    // space. A long name is cut to 39 characters, a missing key gives fmtgpu, and the first of two
    // orig_size keys wins.
    struct Case {
        std::string json;
        uint64_t orig, slices;
        std::string codec;
    } cases[] = {
        {R"({"orig_size": 123, "format": "zstd"})", 123, 0, "zstd"},
        {R"({"format":"lz4","slice_count":7,"orig_size":99})", 99, 7, "lz4"},
        {R"({"orig_size":5})", 5, 0, "fmtgpu"},
        {R"({"orig_size":"12x"})", 0, 0, "fmtgpu"},  // strtoull stops at the quote: 0
        {R"({"orig_size":1,"format":12, "x":"y"})", 1, 0, "12, "},
        {R"({"orig_size":1,"format":")" + std::string(60, 'a') + "\"}", 1, 0, std::string(39, 'a')},
        {R"({"orig_size":1,"format":  "  )", 1, 0, ""},  // the skipped characters end the text
        {R"({"orig_size":2,"orig_size":3})", 2, 0, "fmtgpu"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(dir, tw::zovuzo(c.json), "f.zovgpu");
        // An orig_size that is present but has no usable number still parses, with size 0. Only a
        // missing key is refused, as the header cases in the first test show.
        ASSERT_EQ(p.rc, 0) << c.json << ": " << p.err;
        EXPECT_EQ(p.c.kind, 1);
        EXPECT_EQ(p.c.original_size, c.orig) << c.json;
        EXPECT_EQ(p.c.slice_count, c.slices) << c.json;
        EXPECT_EQ(p.c.codec_name, c.codec) << c.json;
        EXPECT_EQ(p.c.native, 0);
        EXPECT_EQ(p.c.stored_name, "f");
    }
}

}  // namespace
