// Zip member decoding: every method (zip's LZMA layout with and without the
// end marker, method 14 holding .xz), read in pieces of every size, and the
// failures with their messages: truncation, CRC and size mismatch, corrupt
// data, unsupported methods, bad local headers.
#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/entry_collect.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using fx::Bytes;

// Runs the zip decoder over archives assembled in memory with zw::make_zip, and over ones written
// by zip and 7z where these are installed. fx::walk delivers members to a Collector, whose names,
// flags and bytes are compared with the contents that went in, while fx::test gives just a result
// code and an error text. Failure cases take a valid member, alter its fields or payload and
// expect a set message. Some tests repeat a walk with other piece sizes or thread counts, and the
// results must stay the same.
struct MethodCase {
    const char *label;
    uint16_t method;
    bool lzma_eos;
    bool lzma_as_xz;
};

// Three rows share kLzma and differ in the two flags: with the end marker, without it, and with an
// .xz stream inside. The other methods keep the flags at true and false.
const MethodCase kMethods[] = {
    {"stored", zw::kStored, true, false},
    {"deflate", zw::kDeflate, true, false},
    {"bzip2", zw::kBzip2, true, false},
    {"lzma with end marker", zw::kLzma, true, false},
    {"lzma without end marker", zw::kLzma, false, false},
    {"lzma method holding xz", zw::kLzma, true, true},
    {"xz", zw::kXz, true, false},
    {"zstd", zw::kZstd, true, false},
};

zw::Member member_of(const MethodCase &m, const std::string &name, const Bytes &data) {
    zw::Member z = zw::file(name, data, m.method);
    z.lzma_eos = m.lzma_eos;
    z.lzma_as_xz = m.lzma_as_xz;
    return z;
}

// Text, incompressible bytes (so the compressed data spans several 256 KiB
// chunks), long runs of zeros (a decoder holds output with its input used
// up), an empty member and a one-byte member.
TEST(ZipDecode, EveryMethodEveryPieceSize) {
    fx::TempDir dir;
    // The random member does not shrink, so its 700000 bytes need three chunks of 262144; two hold
    // 524288.
    const std::vector<std::pair<std::string, Bytes>> contents = {
        {"text.txt", fx::text_lines(40000)},
        {"random.bin", fx::random_bytes(700000, 7)},
        {"zeros.bin", Bytes(3 << 20, '\0')},
        {"empty", ""},
        {"one", "1"},
    };
    for (const auto &m : kMethods) {
        std::vector<zw::Member> members;
        for (const auto &[name, data] : contents) members.push_back(member_of(m, name, data));
        const std::string path = dir.write("m.zip", zw::make_zip(members));
        // 1000 does not divide the chunk size, so pieces straddle chunk ends. 262144 is exactly
        // one chunk, and 1 << 22 is 4 MiB, more than the largest member (3 MiB) holds.
        for (uint64_t piece : {uint64_t{1000}, uint64_t{8192}, uint64_t{262144}, uint64_t{1} << 22}) {
            SCOPED_TRACE(std::string(m.label) + ", pieces of " + std::to_string(piece));
            fx::Collector c;
            c.piece = piece;
            fx::WalkResult r = fx::walk(path, 1, &c);
            ASSERT_EQ(r.rc, 0) << r.err;
            // Fatal on a wrong count, because the loop below indexes got by position and relies on
            // archive order.
            ASSERT_EQ(c.got.size(), contents.size());
            for (size_t i = 0; i < contents.size(); ++i) {
                EXPECT_EQ(c.got[i].name, contents[i].first);
                // Compared inside EXPECT_TRUE so that a failure prints the member's name and not
                // megabytes of data.
                EXPECT_TRUE(c.got[i].bytes == contents[i].second) << contents[i].first;
                EXPECT_EQ(c.got[i].verdict, "ok");
            }
        }
    }
}

// Archives written by the common zip tools, when they are installed.
THREADED_TEST(ZipDecode, ArchivesOfTheCommonTools) {
    fx::TempDir dir;
    const Bytes text = fx::text_lines(30000);
    dir.write("in/a.txt", text);
    dir.write("in/sub/b.bin", fx::random_bytes(50000));
    struct Tool {
        const char *label;
        std::string command;
    } tools[] = {
        {"zip deflate", "zip -qr ../out.zip a.txt sub"},
        {"zip bzip2", "zip -qr -Z bzip2 ../out.zip a.txt sub"},
        {"7z lzma", "7z a -tzip -mm=LZMA ../out.zip a.txt sub"},
        {"7z bzip2", "7z a -tzip -mm=BZip2 ../out.zip a.txt sub"},
    };
    int ran = 0;
    for (const auto &t : tools) {
        SCOPED_TRACE(t.label);
        // The tool is the command's first word, zip or 7z. A missing tool skips its own rows, and
        // the whole test counts as skipped when no row ran.
        std::string tool = t.command.substr(0, t.command.find(' '));
        if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) continue;
        ::unlink((dir / "out.zip").c_str());
        // The old out.zip has to be gone by now: zip adds to an existing archive, which would mix
        // in members from the previous row.
        ASSERT_EQ(std::system(("cd '" + dir.path() + "/in' && " + t.command + " >/dev/null").c_str()), 0);
        ++ran;
        fx::Collector c;
        fx::WalkResult r = fx::walk(dir / "out.zip", 4, &c);
        ASSERT_EQ(r.rc, 0) << r.err;
        // Looked up by name, so the check does not rest on the order in which four threads
        // deliver.
        auto got = fx::bytes_by_key(c);
        EXPECT_TRUE(got["a.txt"] == text);
        EXPECT_TRUE(got["sub/b.bin"] == fx::random_bytes(50000));
    }
    if (ran == 0) GTEST_SKIP() << "neither zip nor 7z is installed";
}

TEST(ZipDecode, Deflate64IsUnsupported) {
    fx::TempDir dir;
    if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z is not installed";
    dir.write("in/a.txt", fx::text_lines(3000));
    // 7z writes a genuine method 9 member here; MemberFailures checks the same refusal with the
    // method number merely set to 9.
    ASSERT_EQ(std::system(("cd '" + dir.path() + "/in' && 7z a -tzip -mm=Deflate64 ../d64.zip a.txt >/dev/null").c_str()), 0);
    fx::WalkResult r = fx::test(dir / "d64.zip", 4);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "unsupported zip method 9 for a.txt (try libarchive fallback)");
}

// An err that ends in a space is a prefix to match; other texts must match in full.
struct FailCase {
    const char *label;
    zw::Member member;
    std::string err;
};

// Works on its own copy of the member, so a table row can build and break one in a single
// expression.
zw::Member with(zw::Member m, auto &&change) {
    change(m);
    return m;
}

// Each archive holds a good member, then the broken one. test reads every
// member to its end and stops at the failure with its message.
TEST(ZipDecode, MemberFailures) {
    fx::TempDir dir;
    const Bytes text = fx::text_lines(5000);
    const Bytes deflated = zw::raw_deflate(text);
    Bytes bad_deflate = deflated;
    // Two bytes near the start change while the length stays the same. The decoder itself must
    // meet the damage, as the expected message is the corrupt one and not a CRC mismatch.
    bad_deflate[10] = static_cast<char>(bad_deflate[10] ^ 0x55);
    bad_deflate[11] = static_cast<char>(bad_deflate[11] ^ 0x55);

    // Size messages give the decoded length first and the declared one second. The LZMA size row
    // needs the end marker, which lets the stream finish before the declared size is reached.
    // Payloads with a NUL inside pass an explicit length, since a plain C string would stop there:
    // the xz one is 1 + 4 + 1 + 7 = 13 bytes, and its literal is split so that the 7 is not read
    // as a further hex digit.
    std::vector<FailCase> cases = {
        {"stored CRC", with(zw::file("s.txt", text), [](auto &m) { m.crc = 1; }), "CRC mismatch in zip entry s.txt"},
        {"deflate CRC", with(zw::file("d.txt", text, zw::kDeflate), [](auto &m) { m.crc = 1; }),
         "CRC mismatch in zip entry d.txt"},
        {"zstd CRC", with(zw::file("z.txt", text, zw::kZstd), [](auto &m) { m.crc = 1; }),
         "CRC mismatch in zip entry z.txt"},
        {"stored one byte more declared",
         with(zw::file("s.txt", text), [&](auto &m) { m.uncomp_size = text.size() + 1; }),
         "size mismatch in zip entry s.txt (" + std::to_string(text.size()) + " != " +
             std::to_string(text.size() + 1) + ")"},
        {"deflate one byte more declared",
         with(zw::file("d.txt", text, zw::kDeflate), [&](auto &m) { m.uncomp_size = text.size() + 1; }),
         "size mismatch in zip entry d.txt (" + std::to_string(text.size()) + " != " +
             std::to_string(text.size() + 1) + ")"},
        {"bzip2 one byte fewer declared",
         with(zw::file("b.txt", text, zw::kBzip2), [&](auto &m) { m.uncomp_size = text.size() - 1; }),
         "size mismatch in zip entry b.txt (" + std::to_string(text.size()) + " != " +
             std::to_string(text.size() - 1) + ")"},
        {"lzma with end marker, one byte more declared",
         with(zw::file("l.txt", text, zw::kLzma), [&](auto &m) { m.uncomp_size = text.size() + 1; }),
         "size mismatch in zip entry l.txt (" + std::to_string(text.size()) + " != " +
             std::to_string(text.size() + 1) + ")"},
        {"corrupt deflate", with(zw::file("d.txt", text, zw::kDeflate), [&](auto &m) { m.payload = bad_deflate; }),
         "corrupt zip entry d.txt (method 8)"},
        {"corrupt bzip2", with(zw::file("b.txt", text, zw::kBzip2), [&](auto &m) { m.payload = "BZh9garbage garbage"; }),
         "corrupt zip entry b.txt (method 12)"},
        {"lzma method with broken properties",
         with(zw::file("l.txt", text, zw::kLzma), [&](auto &m) { m.payload = Bytes("\x09\x14\x05\x00\xff\xff\xff\xff\xff", 9) + "data"; }),
         "corrupt zip entry l.txt (method 14)"},
        {"lzma method holding raw deflate",
         with(zw::file("l.txt", text, zw::kLzma), [&](auto &m) { m.payload = deflated; }),
         "corrupt zip entry l.txt (method 14)"},
        {"lzma method, header cut short",
         with(zw::file("l.txt", text, zw::kLzma), [&](auto &m) { m.payload = Bytes("\x09\x14\x05", 3); }),
         "corrupt zip entry l.txt (method 14)"},
        {"corrupt xz", with(zw::file("x.txt", text, zw::kXz), [&](auto &m) { m.payload = Bytes("\xfd" "7zXZ\0garbage", 13); }),
         "corrupt zip entry x.txt (method 95)"},
        {"corrupt zstd", with(zw::file("z.txt", text, zw::kZstd), [&](auto &m) { m.payload = "\x28\xb5\x2f\xfdgarbage"; }),
         "zip zstd entry z.txt: "},  // followed by zstd's own text
        {"deflate64", with(zw::file("d.txt", text), [&](auto &m) { m.method = 9, m.payload = text; }),
         "unsupported zip method 9 for d.txt (try libarchive fallback)"},
        {"bad local header", with(zw::file("h.txt", text, zw::kDeflate), [&](auto &m) { m.bad_local_header = true; }),
         "bad zip local header for h.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // With a good member in front, the message must name the member that failed and not simply
        // the first one.
        const std::string path = dir.write("f.zip", zw::make_zip({zw::file("good.txt", text, zw::kDeflate), c.member}));
        fx::WalkResult r = fx::test(path, 1);
        EXPECT_EQ(r.rc, -1);
        // rfind from position 0 can match at the very start alone, so a result of 0 means that
        // r.err begins with c.err.
        if (c.err.back() == ' ')
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
}

// A deflate member followed by bytes inside its compressed size decodes:
// the data ends where the deflate stream ends.
TEST(ZipDecode, DeflateStopsAtTheEndOfItsStream) {
    fx::TempDir dir;
    const Bytes text = fx::text_lines(3000);
    zw::Member m = zw::file("d.txt", text, zw::kDeflate);
    // The 14 extra bytes follow the final deflate block, so a decoder that insisted on using up
    // its input would fail. Size and CRC remain those of the text.
    m.payload = zw::raw_deflate(text) + "trailing bytes";
    fx::Collector c;
    fx::WalkResult r = fx::walk(dir.write("t.zip", zw::make_zip({m})), 1, &c);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(c.got.at(0).bytes == text);
}

// The member's data runs into the end of the file: it sits in the end
// record's comment, and the central directory claims more of it.
TEST(ZipDecode, TruncatedMembers) {
    fx::TempDir dir;
    const Bytes text = fx::text_lines(4000);  // cut in half, it fits in a comment
    for (uint16_t method : {zw::kStored, zw::kDeflate}) {
        SCOPED_TRACE(method);
        const Bytes full = zw::compress(method, text);
        // Both the local and the central header state full.size(), so with half the data present
        // the promised range runs past the end of the file.
        const Bytes cut = full.substr(0, full.size() / 2);
        const Bytes local = zw::local_header("cut.txt", method, zw::crc32_of(text), full.size(), text.size());
        // Layout: [central directory][end record + comment = local header + cut data].
        const uint32_t local_offset = static_cast<uint32_t>(46 + 7 + 22);
        // The local header starts at 75: 46 fixed bytes of the central header, 7 for the name
        // cut.txt and 22 for the end record. The central directory itself lies at offset 0 and
        // takes 53 bytes.
        const Bytes cd_fixed = zw::central_header("cut.txt", method, 0, zw::crc32_of(text), full.size(), text.size(),
                                            local_offset);
        // The comment's length field has 16 bits, so the local header and the cut data together
        // must stay below 64 KiB.
        const Bytes archive = cd_fixed + zw::end_record(1, cd_fixed.size(), 0, local + cut);
        fx::WalkResult r = fx::test(dir.write("t.zip", archive), 1);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "truncated zip entry cut.txt");
    }
}

// Directories, links and encrypted members come with no bytes, and their
// local headers are never read (here they are all broken).
THREADED_TEST(ZipDecode, DirectoriesLinksAndEncryptedMembersHaveNoBytes) {
    fx::TempDir dir;
    zw::Member d = zw::dir("docs/");
    zw::Member l = zw::symlink("latest", "docs/a.txt");
    zw::Member e = zw::file("secret.txt", "ciphertext", zw::kDeflate);
    // Bit 0 of a zip member's flags marks it as encrypted.
    e.flags = 1;
    e.method = 99;  // whatever the method of an encrypted member
    e.payload = "ciphertext";
    // A broken local header fails the run when it is checked, as MemberFailures shows, so a result
    // of 0 means these three were passed over. docs/a.txt keeps a valid header because its bytes
    // are read.
    for (auto *m : {&d, &l, &e}) m->bad_local_header = true;
    const std::string path = dir.write("t.zip", zw::make_zip({d, l, e, zw::file("docs/a.txt", "hello\n")}));
    for (int threads : {1, 4}) {
        fx::Collector c;
        fx::WalkResult r = fx::walk(path, threads, &c);
        ASSERT_EQ(r.rc, 0) << r.err;
        // Skipped members count as entries too: one directory, one link, one encrypted member and
        // one file make 4.
        EXPECT_EQ(r.stats.entries, 4u);
        EXPECT_EQ(r.stats.dirs, 1u);
        EXPECT_EQ(r.stats.links_skipped, 1u);
        EXPECT_EQ(r.stats.encrypted_skipped, 1u);
        std::map<std::string, fx::Delivered> by;
        for (auto &g : c.got) by[g.name] = g;
        EXPECT_TRUE(by["docs/"].is_dir);
        EXPECT_TRUE(by["latest"].is_link);
        // 0120000 is the symlink type with permissions 0777; the regular file below has type
        // 0100000 with 0644.
        EXPECT_EQ(by["latest"].mode, 0120777u);
        EXPECT_TRUE(by["secret.txt"].is_encrypted);
        // The declared size is still reported, ten for the word ciphertext, although no bytes are
        // delivered.
        EXPECT_EQ(by["secret.txt"].size, 10);
        for (const char *n : {"docs/", "latest", "secret.txt"}) EXPECT_EQ(by[n].bytes, "") << n;
        EXPECT_EQ(by["docs/a.txt"].bytes, "hello\n");
        EXPECT_EQ(by["docs/a.txt"].mode, 0100644u);
    }
}

// A list reads nothing, so a member with a wrong CRC lists fine; its local
// header is still checked before it is delivered.
TEST(ZipDecode, ListChecksLocalHeadersButNoData) {
    fx::TempDir dir;
    zw::Member bad_crc = zw::file("crc.txt", fx::text_lines(100), zw::kDeflate);
    bad_crc.crc = 7;
    fx::Collector c;
    c.read_data = false;
    // The final true asks for a list. The wrong CRC cannot surface, because checking it takes the
    // decoded data and the collector reads none.
    fx::WalkResult r = fx::walk(dir.write("a.zip", zw::make_zip({zw::file("a", "1"), bad_crc})), 1, &c, true);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(c.got.size(), 2u);

    zw::Member bad_header = zw::file("h.txt", "x");
    bad_header.bad_local_header = true;
    fx::Collector c2;
    c2.read_data = false;
    r = fx::walk(dir.write("b.zip", zw::make_zip({zw::file("a", "1"), bad_header})), 1, &c2, true);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "bad zip local header for h.txt");
    // The valid member was delivered before the walk reached the broken one, which fails ahead of
    // its own callback.
    EXPECT_EQ(c2.got.size(), 1u);
}

}  // namespace
