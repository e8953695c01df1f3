// libarchive backend: every kind a Debian tool writes (made at test time) and
// the rar/lha samples, member types, unknown sizes, the open and header
// failures with no second delivery, the entry limit, stops that pass through.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_labels.h"
#include "support/zip_writer.h"

#include <cstdio>

namespace {

using backend_test::BackendTest;
using backend_test::by_key;
using backend_test::walk;

const std::string kAlpha = "alpha\n";
const std::string kText = fx::text_lines(300);

// The tree every tool-made archive is built from: d/, d/a.txt, b.txt.
std::string make_src(const fx::TempDir &work) {
    work.write("src/d/a.txt", kAlpha);
    work.write("src/b.txt", kText);
    return work / "src";
}

struct KindCase {
    const char *label;
    const char *tool;
    const char *file;
    const char *command;  // run in src/, writes ../<file>
    FormatKind kind;
    std::map<std::string, std::string> files;
};

// Test names and failures show the case's label.
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.label; }

class ToolMadeKind : public BackendTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ToolMadeKind, EveryFileArrivesWithItsBytes) {
    const KindCase &c = GetParam();
    FX_REQUIRE_TOOL(c.tool);
    const std::string src = make_src(work);
    ASSERT_EQ(fx::shell(c.command, src).code, 0) << c.command;
    const std::string path = work / c.file;
    EXPECT_EQ(quillarch_detect(path.c_str()), c.kind);

    only_bin_on_path();  // libarchive alone: no outside tool can stand in
    fx::Collector col;
    auto r = walk(path, &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::map<std::string, std::string> files;
    for (const auto &d : col.got) {
        if (d.is_dir) continue;
        EXPECT_EQ(d.verdict, "ok") << d.name;
        EXPECT_EQ(d.size, static_cast<int64_t>(d.bytes.size())) << d.name;
        files[d.name] = d.bytes;
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(fx::log_lines(log).size(), 0u);
}

const std::map<std::string, std::string> kTree = {{"d/a.txt", kAlpha}, {"b.txt", kText}};

INSTANTIATE_TEST_SUITE_P(
    Backends, ToolMadeKind,
    ::testing::Values(
        KindCase{"sevenzip", "7z", "x.7z", "7z a -bd ../x.7z d b.txt", QUILLARCH_FMT_7Z, kTree},
        KindCase{"cpio_newc", "cpio", "x.cpio", "find d b.txt | cpio -o -H newc > ../x.cpio", QUILLARCH_FMT_LIBARCHIVE, kTree},
        KindCase{"cpio_odc", "cpio", "odc.cpio", "find d b.txt | cpio -o -H odc > ../odc.cpio", QUILLARCH_FMT_LIBARCHIVE, kTree},
        KindCase{"ar", "ar", "x.a", "ar rc ../x.a b.txt d/a.txt", QUILLARCH_FMT_LIBARCHIVE,
                 {{"a.txt", kAlpha}, {"b.txt", kText}}},
        KindCase{"iso_genisoimage", "genisoimage", "x.iso", "genisoimage -quiet -R -o ../x.iso .", QUILLARCH_FMT_LIBARCHIVE, kTree},
        KindCase{"iso_xorriso", "xorriso", "y.iso", "xorriso -outdev ../y.iso -map . /", QUILLARCH_FMT_LIBARCHIVE, kTree},
        KindCase{"cab", "gcab", "x.cab", "gcab -c ../x.cab b.txt d/a.txt", QUILLARCH_FMT_LIBARCHIVE, kTree},
        KindCase{"tar_lzip", "lzip", "x.tar.lz", "tar cf - d b.txt | lzip > ../x.tar.lz", QUILLARCH_FMT_LIBARCHIVE, kTree}),
    [](const auto &info) { return std::string(info.param.label); });

// No tool on the machine writes WARC; a record is a few lines of text.
TEST_F(BackendTest, WarcRecordIsAMember) {
    const std::string path = work.write(
        "x.warc",
        "WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: http://example.com/page.html\r\n"
        "WARC-Date: 2024-01-01T00:00:00Z\r\nContent-Length: 12\r\n\r\nhello warc!\n\r\n\r\n");
    fx::Collector col;
    auto r = walk(path, &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(col.got.size(), 1u);
    EXPECT_EQ(col.got[0].name, "page.html");
    EXPECT_EQ(col.got[0].size, 12);
    // libarchive's WARC reader pads the record's data (bsdtar -xO shows the
    // same); the record's own bytes come first.
    EXPECT_EQ(col.got[0].bytes.substr(0, 12), "hello warc!\n");
}

// rar and lha: real archives no Debian tool writes, from the shared samples.
struct SampleCase {
    const char *label;
    const char *file;
    std::vector<std::string> files;  // regular members, in archive order
    uint64_t dirs, links, encrypted;
};

// Test names and failures show the case's label.
void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.label; }

class SharedSample : public BackendTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SharedSample, MembersArriveWithTheirTypes) {
    const SampleCase &c = GetParam();
    const char *dir = getenv("QUILLARCH_SHARED_FIXTURES");
    const std::string path = std::string(dir ? dir : "") + "/" + c.file;
    if (!dir || !fx::exists(path)) GTEST_SKIP() << "shared fixtures not present";
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> files;
    for (const auto &d : col.got) {
        if (d.is_dir || d.is_link || d.is_encrypted) {
            EXPECT_EQ(d.bytes, "") << d.name;  // the empty source
            continue;
        }
        EXPECT_EQ(d.verdict, "ok") << d.name;
        EXPECT_EQ(d.size, static_cast<int64_t>(d.bytes.size())) << d.name;
        files.push_back(d.name);
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(r.stats.dirs, c.dirs);
    EXPECT_EQ(r.stats.links_skipped, c.links);
    EXPECT_EQ(r.stats.encrypted_skipped, c.encrypted);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SharedSample,
    ::testing::Values(SampleCase{"rar4", "rar4-basic.rar", {"test.txt", "testdir/test.txt"}, 2, 1, 0},
                      SampleCase{"rar4_encrypted", "rar4-encrypted.rar", {"a.txt", "c.txt"}, 0, 0, 2},
                      SampleCase{"rar5", "rar5-compressed.rar", {"test.bin"}, 0, 0, 0},
                      SampleCase{"lha", "lha-lh6.lzh", {"file1", "file2"}, 2, 2, 0}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(BackendTest, DirectoryFileAndSymlinkIn7z) {
    FX_REQUIRE_TOOL("7z");
    const std::string src = make_src(work);
    ASSERT_EQ(fx::shell("ln -s a.txt d/l && 7z a -bd ../x.7z d", src).code, 0);
    fx::Collector col;
    auto r = walk(work / "x.7z", &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto m = by_key(col);
    ASSERT_EQ(col.got.size(), 3u);
    EXPECT_TRUE(m["d/l"].is_link);
    EXPECT_EQ(m["d/l"].bytes, "");
    EXPECT_FALSE(m["d/a.txt"].is_link);
    EXPECT_EQ(m["d/a.txt"].bytes, kAlpha);
    EXPECT_EQ(r.stats.dirs, 1u);
    EXPECT_EQ(r.stats.links_skipped, 1u);
}

// A hard link without bytes is a link. cpio's newc form writes a file's
// bytes with its last link only: that member is the file, and the empty
// names before it are links to it, unless no link has bytes (an empty file,
// delivered once, as its last link). The odc form stores the bytes with
// every link, so each is a file.
TEST_F(BackendTest, HardLinks) {
    FX_REQUIRE_TOOL("cpio");
    FX_REQUIRE_TOOL("lzip");
    const std::string src = make_src(work);
    ASSERT_EQ(fx::shell("ln b.txt h.txt && : > e1 && ln e1 e2 && ln e1 e3 && "
                        "tar cf - b.txt h.txt | lzip > ../h.tar.lz && "
                        "printf 'b.txt\\nh.txt\\ne1\\ne2\\ne3\\n' | cpio --quiet -o -H newc > ../h.cpio && "
                        "printf 'b.txt\\nh.txt\\n' | cpio --quiet -o -H odc > ../odc.cpio",
                        src)
                  .code,
              0);
    fx::Collector tar_col;
    auto r = walk(work / "h.tar.lz", &tar_col);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto t = by_key(tar_col);
    EXPECT_EQ(t["b.txt"].bytes, kText);
    EXPECT_TRUE(t["h.txt"].is_link);
    EXPECT_EQ(r.stats.links_skipped, 1u);

    fx::Collector cpio_col;
    r = walk(work / "h.cpio", &cpio_col);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto c = by_key(cpio_col);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_TRUE(c["b.txt"].is_link);
    EXPECT_FALSE(c["h.txt"].is_link);
    EXPECT_EQ(c["h.txt"].bytes, kText);
    EXPECT_TRUE(c["e1"].is_link);
    EXPECT_TRUE(c["e2"].is_link);
    EXPECT_FALSE(c["e3"].is_link);
    EXPECT_EQ(c["e3"].bytes, "");
    EXPECT_EQ(r.stats.links_skipped, 3u);

    fx::Collector odc_col;
    r = walk(work / "odc.cpio", &odc_col);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto o = by_key(odc_col);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o["b.txt"].bytes, kText);
    EXPECT_EQ(o["h.txt"].bytes, kText);
    EXPECT_EQ(r.stats.links_skipped, 0u);
}

TEST_F(BackendTest, EncryptedMembersAreCountedAndNotRead) {
    FX_REQUIRE_TOOL("7z");
    const std::string src = make_src(work);
    ASSERT_EQ(fx::shell("7z a -bd -psecret -mhe=off ../e.7z d b.txt", src).code, 0);
    fx::Collector col;
    auto r = walk(work / "e.7z", &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto m = by_key(col);
    EXPECT_TRUE(m["b.txt"].is_encrypted);
    EXPECT_EQ(m["b.txt"].bytes, "");
    EXPECT_TRUE(m["d/a.txt"].is_encrypted);
    EXPECT_EQ(r.stats.encrypted_skipped, 2u);
}

// A zip whose end record is missing goes to libarchive, which streams it from
// the local headers; a member written with a data descriptor has no size
// there.
std::string streamed_zip(const std::string &data, bool with_directory) {
    const std::string packed = zw::raw_deflate(data);
    const uint32_t crc = zw::crc32_of(data);
    std::string local = zw::local_header("s.txt", zw::kDeflate, 0, 0, 0);
    local[6] = static_cast<char>(local[6] | 0x08);  // sizes follow the data
    std::string descriptor = "PK\x07\x08";
    for (uint32_t v : {crc, static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i) descriptor += static_cast<char>((v >> (8 * i)) & 0xff);
    std::string zip = local + packed + descriptor;
    if (with_directory)
        zip += zw::central_header("s.txt", zw::kDeflate, 0x08, crc, static_cast<uint32_t>(packed.size()),
                                  static_cast<uint32_t>(data.size()), 0);
    return zip;
}

TEST_F(BackendTest, UnknownSizeIsListedAsZero) {
    const std::string data = fx::text_lines(100, "streamed");
    const std::string path = work.write("s.zip", streamed_zip(data, true));
    fx::Collector col;
    auto r = walk(path, &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(col.got.size(), 1u);
    EXPECT_EQ(col.got[0].size, -1);
    EXPECT_EQ(col.got[0].bytes, data);

    fx::RunOptions opts;
    opts.env["TMPDIR"] = tmp.path();
    fx::RunResult run = fx::run_quillarch({"list", "-q", path}, opts);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "           0  s.txt\n");
}

TEST_F(BackendTest, OpenFailureNamesTheFile) {
    const std::string path = work.write("broken.cab", fx::random_bytes(2000, 8));
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(col.got.empty());
    EXPECT_EQ(r.err.rfind("libarchive open " + path + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; unar fallback also failed"), std::string::npos) << r.err;
}

// Members before the damage are delivered once; the damaged header is the
// walk's result, and unar (installed and logged here) is not asked to walk
// the archive again.
TEST_F(BackendTest, TruncatedArchiveDeliversWhatCameBeforeOnce) {
    FX_REQUIRE_TOOL("cpio");
    FX_REQUIRE_TOOL("unar");
    work.write("src/one", fx::random_bytes(1000, 1));
    work.write("src/two", fx::random_bytes(1000, 2));
    work.write("src/three", fx::random_bytes(1000, 3));
    ASSERT_EQ(fx::shell("printf 'one\\ntwo\\nthree\\n' | cpio -o -H newc > ../full.cpio", work / "src").code, 0);
    std::string full = fx::read_file(work / "full.cpio");
    size_t third = full.find("070701", full.find("two") + 3);
    ASSERT_NE(third, std::string::npos);

    struct Case {
        const char *file;
        std::string bytes;
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        {"cut.cpio", full.substr(0, third + 50), {"one", "two"}},   // inside the third header
        // No directory after the member: libarchive fails inside its data,
        // so the probe read fails before the operation sees it.
        {"cut.zip", streamed_zip(kText, false), {}},
    };
    bin.logged("unar");
    only_bin_on_path();
    for (const auto &c : cases) {
        const std::string path = work.write(c.file, c.bytes);
        fx::Collector col;
        auto r = walk(path, &col);
        EXPECT_EQ(r.rc, -1) << c.file;
        EXPECT_EQ(r.err.rfind("libarchive: ", 0), 0u) << r.err;
        EXPECT_EQ(fx::names_in_order(col), c.delivered) << c.file;
        for (const auto &d : col.got) EXPECT_EQ(d.verdict, "ok") << d.name;
    }
    EXPECT_TRUE(fx::log_lines(log).empty()) << "unar ran";
}

// The entry limit counts libarchive's members with every other level's.
TEST_F(BackendTest, EntryLimitCoversTheBackendAndNesting) {
    FX_REQUIRE_TOOL("7z");
    const std::string src = make_src(work);
    ASSERT_EQ(fx::shell("7z a -bd ../x.7z d b.txt", src).code, 0);  // three members
    fx::Collector flat;
    auto r = walk(work / "x.7z", &flat, 2);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "more than max-entries (2) - possible archive bomb");
    EXPECT_EQ(flat.got.size(), 2u);

    // Inside a tar the 7z member is entry 1, so only one of its own fits.
    const std::string outer = work.write("outer.tar", fx::tar({{"x.7z", fx::read_file(work / "x.7z")}}));
    fx::Collector nested;
    r = walk(outer, &nested, 2);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "more than max-entries (2) - possible archive bomb");
    ASSERT_EQ(nested.got.size(), 1u);
    EXPECT_EQ(nested.got[0].chain, "x.7z");
}

// A member's result ends the walk as it is: no other reader is tried.
TEST_F(BackendTest, StopsPassThroughWithoutAnotherReader) {
    FX_REQUIRE_TOOL("7z");
    FX_REQUIRE_TOOL("unar");
    const std::string src = make_src(work);
    ASSERT_EQ(fx::shell("7z a -bd ../x.7z d b.txt", src).code, 0);
    const std::string path = work / "x.7z";
    bin.logged("unar");
    only_bin_on_path();

    fx::Collector col;
    col.stop_at = "b.txt";
    EXPECT_EQ(walk(path, &col).rc, 42);

    SearchOptions opts{};
    opts.pattern = "line";
    opts.max_matches = 1;
    uint64_t count = 0;
    auto on_match = [](const char *, const char *, uint64_t, const char *, void *) { return 0; };
    EXPECT_EQ(quillarch_search(path.c_str(), &opts, nullptr, on_match, nullptr, nullptr, &count), 0)
        << quillarch_last_error();
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(fx::log_lines(log).empty()) << "unar ran";
}

// A Unix ar archive, written by hand: the global header, then per member a
// 60-byte header and the data padded to an even length.
std::string ar_archive(const std::vector<std::pair<std::string, std::string>> &members) {
    std::string out = "!<arch>\n";
    for (const auto &[name, data] : members) {
        char header[61];
        snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0", "0",
                 "100644", data.size());
        out += std::string(header, 60) + data;
        if (data.size() % 2) out += '\n';
    }
    return out;
}

// Zip workers walk nested archives through both backends at once: each walk
// has its own libarchive handle or its own temporary directory.
THREADED_TEST_F(BackendTest, NestedInConcurrentZipWorkers) {
    std::vector<zw::Member> members;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        const std::string text = fx::text_lines(40, "m" + n);
        members.push_back(zw::file("lib" + n + ".a", ar_archive({{"o" + n + ".txt", text}})));
        want["lib" + n + ".a!o" + n + ".txt"] = text;
        members.push_back(zw::file("x" + n + ".arj", std::string("\x60\xea\0\0", 4) + fx::tar({{"t" + n, text}})));
        want["x" + n + ".arj!t" + n] = text;
    }
    const std::string path = work.write("outer.zip", zw::make_zip(members));
    fx::write_stand_in(bin, "unar");
    only_bin_on_path();
    fx::Collector c;
    fx::WalkResult r = fx::walk(path, 8, &c);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(fx::bytes_by_key(c), want);
    EXPECT_EQ(r.stats.nested_archives, 16u);
}

}  // namespace
