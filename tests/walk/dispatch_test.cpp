// Walk dispatch: routes by kind, single-stream entry names, tar by content
// or by name, the fallback chains' messages, and chains of nested members.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/entry_collect.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

namespace {

// Each test writes one input file, walks it through the C entry point and checks what the
// collector received. Inputs live in dir while TMPDIR points at the separate tmp, so the check in
// TearDown sees temporary files alone and never the inputs.
class Dispatch : public ::testing::Test {
protected:
    fx::TempDir dir;
    fx::TempDir tmp;
    fx::ScopedEnv env;
    std::vector<fx::Delivered> got;
    void SetUp() override { env.set("TMPDIR", tmp.path()); }
    void TearDown() override { EXPECT_TRUE(fx::list_tree(tmp.path()).empty()) << "temporary file left behind"; }
    // Null limits and null stats are passed. The result of the latest call replaces got, even when
    // the walk fails, so a test that walks twice must check the first result before the second
    // call.
    int walk(const std::string &rel, const std::string &bytes) {
        std::string p = dir.write(rel, bytes);
        fx::Collector c;
        const int rc = quillarch_walk(p.c_str(), nullptr, fx::collect_cb, &c, nullptr);
        got = c.got;
        return rc;
    }
};

TEST_F(Dispatch, SingleStreamEntryNames) {
    struct Case {
        const char *file;
        const char *entry;
    };
    // The entry name is the file name less its compression suffix, matched without regard to case.
    // With nothing left, as for ".gz", it becomes "data"; with no suffix, as for "plain", the name
    // stays whole.
    const Case cases[] = {
        {"notes.txt.gz", "notes.txt"}, {".gz", "data"},       {"DATA.GZ", "DATA"},
        {"plain", "plain"},            {"log.zstd", "log"},   {"a.b.bz2", "a.b"},
        {"notes.xz", "notes"},       {"report.lz4", "report"},
    };
    for (const auto &c : cases) {
        // Names matching none of these suffixes, "plain" included, are filled with gzip data.
        std::string kind = has_ext(c.file, ".bz2")    ? "bz2"
                           : has_ext(c.file, ".zstd") ? "zst"
                           : has_ext(c.file, ".xz")   ? "xz"
                           : has_ext(c.file, ".lz4")  ? "lz4"
                                                      : "gz";
        ASSERT_EQ(walk(c.file, fx::compress(kind, "some text\n")), 0) << c.file << ": " << g_err;
        ASSERT_EQ(got.size(), 1u) << c.file;
        EXPECT_EQ(got[0].name, c.entry) << c.file;
        EXPECT_EQ(got[0].size, -1);
        EXPECT_EQ(got[0].bytes, "some text\n");
    }
}

TEST_F(Dispatch, CompressedStreamInsideCompressedStreamIsNested) {
    // The outer layer yields a member "x.gz", which is walked in turn: its name moves into the
    // chain and the inner text arrives as "x".
    ASSERT_EQ(walk("x.gz.gz", fx::gzip(fx::gzip("inner text\n"))), 0) << g_err;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].chain, "x.gz");
    EXPECT_EQ(got[0].name, "x");
    EXPECT_EQ(got[0].bytes, "inner text\n");
}

TEST_F(Dispatch, TarByContentAndByName) {
    std::string t = fx::tar({{"a.txt", "A"}, {"b.txt", "B"}});
    ASSERT_EQ(walk("backup", fx::gzip(t)), 0) << g_err;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].name, "b.txt");

    // An old-style header without the ustar signature: tar only by name.
    std::string old = t;
    for (size_t off = 0; off < old.size(); off += 512) {
        if (old.compare(off + 257, 5, "ustar") != 0) continue;
        // Clears the 8 magic and version bytes at 257 to 264. The header checksum must then be
        // redone, and tar defines it with its own field, bytes 148 to 155, counted as spaces.
        std::fill(old.begin() + static_cast<long>(off) + 257, old.begin() + static_cast<long>(off) + 265, '\0');
        std::fill(old.begin() + static_cast<long>(off) + 148, old.begin() + static_cast<long>(off) + 156, ' ');
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(old[off + i]);
        // Six octal digits and a NUL fill 148 to 154; byte 155 keeps its space.
        snprintf(&old[off + 148], 8, "%06o", sum);
    }
    ASSERT_EQ(walk("old.tar.gz", fx::gzip(old)), 0) << g_err;
    EXPECT_EQ(got.size(), 2u);
    ASSERT_EQ(walk("old.gz", fx::gzip(old)), 0) << g_err;
    ASSERT_EQ(got.size(), 1u);  // neither content nor name says tar
    EXPECT_EQ(got[0].name, "old");
}

TEST_F(Dispatch, ShortStreamIsNeverTarByContent) {
    // 200 bytes cannot hold even one 512-byte tar header.
    std::string bytes(200, 'x');
    ASSERT_EQ(walk("short.gz", fx::gzip(bytes)), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, bytes);
}

TEST_F(Dispatch, TarNameOverNonTarDataFailsInTheTarReader) {
    EXPECT_EQ(walk("data.tgz", fx::gzip(fx::text_lines(200))), -1);
    EXPECT_NE(std::string(g_err), "");
}

TEST_F(Dispatch, NestedCompressedMemberInTarCarriesItsPathAsChain) {
    std::string t = fx::tar({{"logs/app.log.gz", fx::gzip("boot ok\n")}, {"top.txt", "T"}});
    ASSERT_EQ(walk("bundle.tar", t), 0) << g_err;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].chain, "logs/app.log.gz");
    EXPECT_EQ(got[0].name, "app.log");
    EXPECT_EQ(got[0].bytes, "boot ok\n");
    // The chain leaves out the outermost archive, so a direct member of bundle.tar has an empty
    // one.
    EXPECT_EQ(got[1].chain, "");
}

TEST_F(Dispatch, UnknownKindEndsWithUnrecognized) {
    EXPECT_EQ(walk("mystery.bin", "just some bytes that are no archive"), -1);
    EXPECT_STREQ(g_err, "unrecognized archive format: mystery.bin");
}

TEST_F(Dispatch, SevenZipFallbackMessageNamesBothAttempts) {
    EXPECT_EQ(walk("broken.7z", std::string("7z\xbc\xaf\x27\x1c", 6) + "garbage"), -1);
    std::string err = g_err;
    EXPECT_NE(err.find("; unar fallback also failed"), std::string::npos) << err;
}

TEST_F(Dispatch, MissingFileFailsToOpen) {
    got.clear();
    EXPECT_EQ(walk_rec(nullptr, (dir / "gone").c_str(), "gone", "", 0), -1);
    // A match at position 0 tests the prefix only, leaving the system's error text free to vary.
    EXPECT_EQ(std::string(g_err).rfind("open " + (dir / "gone") + ": ", 0), 0u) << g_err;
}

}  // namespace
