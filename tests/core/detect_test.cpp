// Format detection: content before name, the bytes each signature needs, the
// name rules and the torgpu ending rule.
#include "core/core.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"

namespace {

// The size comes from the string, so NUL bytes inside a signature count. A null name leaves the
// bytes alone to decide.
FormatKind sniff(const std::string &bytes, const char *name) {
    return sniff_magic(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), name);
}

// The marker fills bytes 257 to 261, so 262 is the smallest size that holds it. Below that the
// block stays all zeros, since replace would lengthen the string or throw.
std::string with_ustar(size_t n) {
    std::string b(n, '\0');
    if (n >= 262) b.replace(257, 5, "ustar");
    return b;
}

// A plain literal converted to std::string stops at its first NUL, so rows whose signature
// contains one pass an explicit length.
struct ByteCase {
    std::string bytes;
    FormatKind want;
};

TEST(Detect, SignaturesNeedTheirByteCounts) {
    // Near misses sit beside the matches: six of the seven Rar bytes, or a different seventh byte,
    // give unknown. The tar marker ends at byte 262, yet 264 bytes are too few and 265 are enough.
    // In the 600-byte row substr(4) makes room for the zip signature, which leaves the marker at
    // 257, so both signatures are present and zip must win. "\xfd" is a separate literal because
    // the hex escape would otherwise take in the 7.
    const ByteCase cases[] = {
        {"PK\x03\x04", QUILLARCH_FMT_ZIP},
        {"PK\x05\x06", QUILLARCH_FMT_ZIP},
        {"PK\x07\x08", QUILLARCH_FMT_ZIP},
        {"PK\x01\x02", QUILLARCH_FMT_UNKNOWN},
        {"PK\x03", QUILLARCH_FMT_UNKNOWN},
        {"\x1f\x8b", QUILLARCH_FMT_GZIP},
        {"\x1f", QUILLARCH_FMT_UNKNOWN},
        {"BZh", QUILLARCH_FMT_BZIP2},
        {std::string("\xfd" "7zXZ\0", 6), QUILLARCH_FMT_XZ},
        {"\xfd" "7zXZ", QUILLARCH_FMT_UNKNOWN},
        {"\x28\xb5\x2f\xfd", QUILLARCH_FMT_ZSTD},
        {"\x04\x22\x4d\x18", QUILLARCH_FMT_LZ4},
        {"7z\xbc\xaf\x27\x1c", QUILLARCH_FMT_7Z},
        {std::string("Rar!\x1a\x07\0", 7), QUILLARCH_FMT_RAR},
        {"Rar!\x1a\x07", QUILLARCH_FMT_UNKNOWN},
        {std::string("Rar!\x1a\x07\x01\0", 8), QUILLARCH_FMT_UNKNOWN},
        {"\x60\xea", QUILLARCH_FMT_ARJ},
        {"BREN", QUILLARCH_FMT_BRENZ},
        {"WELGPU01", QUILLARCH_FMT_TORGPU},
        {"ZOVUZO01", QUILLARCH_FMT_TORGPU},
        {"WELGPU0", QUILLARCH_FMT_UNKNOWN},
        {"MSCF", QUILLARCH_FMT_LIBARCHIVE},
        {"xar!", QUILLARCH_FMT_LIBARCHIVE},
        {"!<arch>\n", QUILLARCH_FMT_LIBARCHIVE},
        {"070701", QUILLARCH_FMT_LIBARCHIVE},
        {"070707", QUILLARCH_FMT_LIBARCHIVE},
        {"070702", QUILLARCH_FMT_UNKNOWN},
        {"LZIP", QUILLARCH_FMT_LIBARCHIVE},
        {with_ustar(264), QUILLARCH_FMT_UNKNOWN},
        {with_ustar(265), QUILLARCH_FMT_TAR},
        {"PK\x03\x04" + with_ustar(600).substr(4), QUILLARCH_FMT_ZIP},
        {"hello world", QUILLARCH_FMT_UNKNOWN},
    };
    // With no name to fall back on, a signature that is too short must come out as unknown.
    for (const auto &c : cases) EXPECT_EQ(sniff(c.bytes, nullptr), c.want) << "bytes: " << c.bytes;
}

TEST(Detect, ContentDecidesBeforeName) {
    // The gzip bytes and the .zip name disagree, and the bytes win.
    EXPECT_EQ(sniff("\x1f\x8b", "a.zip"), QUILLARCH_FMT_GZIP);
    EXPECT_EQ(sniff("Rar!\x1a\x07", "x.rar"), QUILLARCH_FMT_RAR);  // short: the name decides
    EXPECT_EQ(sniff("", "x.zip"), QUILLARCH_FMT_ZIP);
    EXPECT_EQ(sniff("plain text", nullptr), QUILLARCH_FMT_UNKNOWN);
}

struct NameCase {
    const char *name;
    FormatKind want;
};

TEST(Detect, NameRules) {
    // Of a double ending the last part decides, so backup.tar.gz is gzip rather than tar. A bare
    // "zip" has no dot and stays unknown, while ".zip" alone is enough. The torgpu rule differs
    // there: "dir/.torgpu" has nothing before the dot in its last component and is unknown, as is
    // an ending in a directory's name.
    const NameCase cases[] = {
        {"backup.tar.gz", QUILLARCH_FMT_GZIP},  {"backup.TAR", QUILLARCH_FMT_TAR},
        {"report.docx", QUILLARCH_FMT_ZIP},     {"pkg.nupkg", QUILLARCH_FMT_ZIP},
        {"a.JAR", QUILLARCH_FMT_ZIP},           {"doc.odt", QUILLARCH_FMT_ZIP},
        {"x.whl", QUILLARCH_FMT_ZIP},           {"gem.gem", QUILLARCH_FMT_TAR},
        {"a.tgz", QUILLARCH_FMT_GZIP},          {"a.gzip", QUILLARCH_FMT_GZIP},
        {"a.tbz", QUILLARCH_FMT_BZIP2},         {"a.tar.bz2", QUILLARCH_FMT_BZIP2},
        {"a.lzma", QUILLARCH_FMT_XZ},           {"a.txz", QUILLARCH_FMT_XZ},
        {"a.zstd", QUILLARCH_FMT_ZSTD},         {"a.tzst", QUILLARCH_FMT_ZSTD},
        {"a.tar.lz4", QUILLARCH_FMT_LZ4},       {"a.7z", QUILLARCH_FMT_7Z},
        {"a.rar", QUILLARCH_FMT_RAR},           {"a.arj", QUILLARCH_FMT_ARJ},
        {"a.brenz", QUILLARCH_FMT_BRENZ},       {"libfoo.a", QUILLARCH_FMT_LIBARCHIVE},
        {"old.Z", QUILLARCH_FMT_LIBARCHIVE},    {"old.z", QUILLARCH_FMT_LIBARCHIVE},
        {"x.lz", QUILLARCH_FMT_LIBARCHIVE},     {"disk.iso", QUILLARCH_FMT_LIBARCHIVE},
        {"a.lzh", QUILLARCH_FMT_LIBARCHIVE},    {"zip", QUILLARCH_FMT_UNKNOWN},
        {".zip", QUILLARCH_FMT_ZIP},            {"notes.txt", QUILLARCH_FMT_UNKNOWN},
        // the torgpu ending rule
        {"data.zstdgpu", QUILLARCH_FMT_TORGPU}, {"data.torgpu", QUILLARCH_FMT_TORGPU},
        {"x/y.WELGPU", QUILLARCH_FMT_TORGPU},   {"data.gpu", QUILLARCH_FMT_UNKNOWN},
        {"dir/.torgpu", QUILLARCH_FMT_UNKNOWN}, {"data.x-gpu", QUILLARCH_FMT_UNKNOWN},
        {"a.torgpu/b", QUILLARCH_FMT_UNKNOWN},
    };
    // Empty content can match no signature, so each result comes from the name alone.
    for (const auto &c : cases) EXPECT_EQ(sniff("", c.name), c.want) << c.name;
    EXPECT_EQ(sniff_magic(nullptr, 0, nullptr), QUILLARCH_FMT_UNKNOWN);
}

TEST(Detect, HasExtIgnoresCaseAndNeedsLength) {
    EXPECT_TRUE(has_ext("A.TAR.GZ", ".tar.gz"));
    // A name that is nothing but the extension still matches; the next case is one character
    // shorter than the extension and must not.
    EXPECT_TRUE(has_ext(".gz", ".gz"));
    EXPECT_FALSE(has_ext("gz", ".gz"));
    EXPECT_FALSE(has_ext("a.gzx", ".gz"));
}

TEST(Detect, DetectReadsFileAndJudgesWholePath) {
    fx::TempDir dir;
    // The file holds real gzip data under a .zip name, so a result of gzip shows that the content
    // was read.
    std::string gz = dir.write("looks.zip", fx::gzip("abc"));
    EXPECT_EQ(quillarch_detect(gz.c_str()), QUILLARCH_FMT_GZIP);
    // The text carries no signature, so the .tar name decides.
    std::string txt = dir.write("plain.tar", "not a tar at all");
    EXPECT_EQ(quillarch_detect(txt.c_str()), QUILLARCH_FMT_TAR);
    // A path that cannot be opened is still judged by its name, and gives unknown only when the
    // name says nothing either.
    EXPECT_EQ(quillarch_detect((dir / "missing.zip").c_str()), QUILLARCH_FMT_ZIP);
    EXPECT_EQ(quillarch_detect((dir / "missing").c_str()), QUILLARCH_FMT_UNKNOWN);
}

TEST(Detect, FormatNames) {
    // The numbers are written out instead of the constants, so renumbering a kind fails here. 14
    // is one past the last named kind and yields "?" rather than a null pointer.
    EXPECT_STREQ(quillarch_format_name(0), "unknown");
    EXPECT_STREQ(quillarch_format_name(11), "brenz");
    EXPECT_STREQ(quillarch_format_name(12), "libarchive");
    EXPECT_STREQ(quillarch_format_name(13), "torgpu");
    EXPECT_STREQ(quillarch_format_name(14), "?");
}

TEST(Detect, BackendAvailability) {
    for (FormatKind k : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u}) EXPECT_EQ(quillarch_backend_available(k), 1) << k;
    // The shell exits with 0 only if it finds unar, so this is 1 or 0, to compare with the
    // function's result.
    int unar = system("command -v unar >/dev/null 2>&1") == 0;
    // For the unknown kind and for a number outside the table, the answer depends on whether unar
    // is installed, so the expectation is worked out on the machine running the test.
    EXPECT_EQ(quillarch_backend_available(0), unar);
    EXPECT_EQ(quillarch_backend_available(99), unar);
}

}  // namespace

namespace {

// Each signature of the table, written at its offset into exactly as many
// bytes as it needs, is detected as its own kind (no earlier entry shadows
// it), and one byte fewer is not.
TEST(FormatTable, EverySignatureDetectsItsKind) {
    const FormatTable &t = format_table();
    for (size_t i = 0; i < t.signature_count; ++i) {
        const FormatSignature &s = t.signatures[i];
        SCOPED_TRACE(quillarch_format_name(s.kind) + std::string(" signature ") + std::to_string(i));
        ASSERT_NE(format_info(s.kind), nullptr);
        // The larger of the two sizes is needed because a signature may demand more bytes than its
        // pattern reaches.
        std::string b(std::max<size_t>(s.min_count, s.offset + s.len), '\0');
        b.replace(s.offset, s.len, s.bytes, s.len);
        EXPECT_EQ(sniff(b, nullptr), s.kind);
        // Dropping the last byte either cuts the pattern or falls below min_count. The rest must
        // not match another entry either.
        EXPECT_EQ(sniff(b.substr(0, b.size() - 1), nullptr), QUILLARCH_FMT_UNKNOWN);
    }
    // Each kind's value equals its position, so the table can be indexed by kind; a row inserted
    // out of order fails here.
    for (size_t k = 0; k < t.kind_count; ++k) EXPECT_EQ(t.kinds[k].kind, k);
}

}  // namespace
