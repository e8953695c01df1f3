// "-" as the archive: standard input is spooled to an unnamed file in TMPDIR
// and walked like that file, named "-" in messages, its size the ratio base,
// and nothing left behind (every run checks TMPDIR is empty afterwards).
#include "cli_support.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli_test::CliRun;

class StdinArchive : public CliRun {};

fx::Bytes sample_zip() {
    return zw::make_zip({zw::file("a.txt", "alpha needle\n", zw::kDeflate), zw::dir("d/"),
                         zw::file("d/b.txt", "beta\n", zw::kStored)});
}

TEST_F(StdinArchive, ListsZipTarGzAndNestedArchives) {
    const fx::Bytes zip = sample_zip();
    const fx::Bytes tgz = fx::gzip(fx::tar({{"x/one.txt", "one\n"}, {"x/two.txt", "two needle\n"}}));
    const fx::Bytes nested = fx::gzip(fx::tar({{"top.txt", "top\n"}, {"inner.zip", zip}}));
    struct Case {
        const char *what;
        fx::Bytes input;
        std::string listing;
        std::string matches;
    } cases[] = {
        {"zip", zip, "          13  a.txt\n           0  d/\n           5  d/b.txt\n",
         "a.txt:1:alpha needle\n"},
        {"tar.gz", tgz, "           4  x/one.txt\n          11  x/two.txt\n", "x/two.txt:1:two needle\n"},
        {"nested", nested,
         "           4  top.txt\n          13  inner.zip!a.txt\n           0  inner.zip!d/\n"
         "           5  inner.zip!d/b.txt\n",
         "inner.zip!a.txt:1:alpha needle\n"},
    };
    for (const Case &c : cases) {
        fx::RunOptions in;
        in.stdin_data = c.input;
        const fx::RunResult list = run({"-q", "list", "-"}, in);
        EXPECT_EQ(list.code, 0) << c.what << ": " << list.err;
        EXPECT_EQ(list.out, c.listing) << c.what;

        const fx::RunResult search = run({"search", "needle", "-"}, in);
        EXPECT_EQ(search.code, 0) << c.what << ": " << search.err;
        EXPECT_EQ(search.out, c.matches) << c.what;
        // The statistics count the spooled input like a file of that size.
        EXPECT_NE(search.err.find("search: 1 matches\n"), std::string::npos) << search.err;
    }
}

TEST_F(StdinArchive, ExtractsAndTests) {
    fx::RunOptions in;
    in.stdin_data = fx::gzip(fx::tar({{"top.txt", "top\n"}, {"inner.zip", sample_zip()}}));
    const fx::RunResult x = run({"-q", "extract", "-", "out"}, in);
    ASSERT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(fx::list_tree(work / "out"),
              (std::vector<std::string>{"inner.zip", "inner.zip/a.txt", "inner.zip/d", "inner.zip/d/b.txt",
                                        "top.txt"}));
    EXPECT_EQ(fx::read_file(work / "out/inner.zip/a.txt"), "alpha needle\n");

    const fx::RunResult t = run({"test", "-"}, in);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err.rfind("test OK: 5 entries (1 dirs, 1 nested archives", 0), 0u) << t.err;
}

// Whatever the readers make of the bytes, "-" fares exactly as a file holding
// them would, with "-" where the file's name would be, and never the spool's
// own /proc name.
TEST_F(StdinArchive, FaresAsAFileWouldNamedDash) {
    const struct {
        const char *what;
        fx::Bytes input;
    } cases[] = {
        {"not an archive", "just some words\n"},
        {"empty", ""},
        {"zip cut short", sample_zip().substr(0, 40) + std::string(30, '\0')},
        {"gzip cut short", fx::gzip(fx::text_lines(1000)).substr(0, 200)},
    };
    for (const auto &c : cases) {
        fx::RunOptions in;
        in.stdin_data = c.input;
        const fx::RunResult piped = run({"-q", "test", "-"}, in);
        work.write("the-archive.bin", c.input);
        const fx::RunResult file = run({"-q", "test", "the-archive.bin"});
        EXPECT_EQ(piped.code, file.code) << c.what;
        EXPECT_EQ(piped.out, file.out) << c.what;
        std::string named = file.err;
        const std::string name = "the-archive.bin";
        for (size_t at; (at = named.find(name)) != std::string::npos;) named.replace(at, name.size(), "-");
        EXPECT_EQ(piped.err, named) << c.what;
        EXPECT_EQ(piped.err.find("/proc/"), std::string::npos) << c.what << ": " << piped.err;
    }
    fx::RunOptions words;
    words.stdin_data = "just some words\n";
    EXPECT_EQ(run({"list", "-"}, words).err, "quillarch: unrecognized archive format: -\n");
}

TEST_F(StdinArchive, SpoolSizeIsTheRatioBase) {
    // 12 MiB of zeros from about 12 KiB: far above a ratio of 2 once past
    // the 10 MiB grace. Were the base 0, the ratio would not be judged.
    fx::RunOptions in;
    in.stdin_data = fx::gzip(std::string(12u << 20, '\0'), 9);
    const fx::RunResult r = run({"test", "--max-ratio", "2", "-"}, in);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: expansion ratio exceeds 2:1 - possible archive bomb\n");
    const fx::RunResult ok = run({"-q", "test", "--max-ratio", "2000", "-"}, in);
    EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST_F(StdinArchive, RegularFileOnStandardInput) {
    work.write("a.zip", sample_zip());
    fx::RunOptions sh;
    sh.bin = "/bin/sh";
    const fx::RunResult r = run({"-c", "exec \"$0\" -q list - < a.zip", fx::quillarch_bin()}, sh);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "          13  a.txt\n           0  d/\n           5  d/b.txt\n");
    // Standard input already read past its start is spooled from there on.
    const fx::RunResult later =
        run({"-c", "{ head -c 3 >/dev/null; exec \"$0\" -q list -; } < a.zip", fx::quillarch_bin()}, sh);
    EXPECT_EQ(later.code, 1);
    EXPECT_EQ(later.err, "quillarch: unrecognized archive format: -\n");
}

}  // namespace
