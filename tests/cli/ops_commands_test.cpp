// The extract and search commands end to end: destination words, the match
// lines and count, patterns that look like options, and failures.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// Runs extract and search through the built binary on a small archive that SetUp writes afresh
// into the working directory for each test. The archive is a tar.gz with a directory, a text file
// and a gzip file, so both commands must also descend into a nested archive. The tests compare
// match lines, messages and status, and read extracted files back from disk. Changing the
// archive's text or members shifts the line numbers and entry counts expected below.
class CliOps : public cli_test::CliRun {
protected:
    void SetUp() override {
        work.write("a.tar.gz", fx::gzip(fx::tar({
                                   {"docs/", "", '5', 0755, ""},
                                   {"docs/readme.txt", "first line\n-foo marks this one\nlast\n"},
                                   {"logs/app.log.gz", fx::gzip("boot ok\nERROR disk\n")},
                               })));
    }
    std::string read(const std::string &rel) { return fx::read_file(work / rel); }
};

TEST_F(CliOps, SearchPrintsMatchLinesAndTheCount) {
    fx::RunResult r = run({"search", "-i", "error", "a.tar.gz"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "logs/app.log.gz!app.log:2:ERROR disk\n");
    // Three tar members plus the app.log inside app.log.gz make 4 entries. Only the start of the
    // line is searched for, because it goes on with a measured time.
    EXPECT_NE(r.err.find("search: 4 entries (1 dirs, 1 nested archives"), std::string::npos) << r.err;
    // Compares the tail of standard error, so the match count must be the last thing printed,
    // after the statistics.
    EXPECT_EQ(r.err.substr(r.err.size() - std::string("search: 1 matches\n").size()), "search: 1 matches\n");
}

TEST_F(CliOps, SearchWithoutMatchesSucceedsWithZeroCount) {
    fx::RunResult r = run({"grep", "no-such-text", "a.tar.gz"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // The leading newline requires the count to start a line of its own after other output.
    EXPECT_NE(r.err.find("\nsearch: 0 matches\n"), std::string::npos) << r.err;
    // With -q both the statistics and the count disappear.
    EXPECT_EQ(run({"-q", "search", "no-such-text", "a.tar.gz"}).err, "");
}

TEST_F(CliOps, PatternMayLookLikeAnOption) {
    fx::RunResult r = run({"-q", "search", "-foo", "a.tar.gz"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "docs/readme.txt:2:-foo marks this one\n");
}

TEST_F(CliOps, SearchFailures) {
    fx::RunResult bad = run({"search", "--regex", "(", "a.tar.gz"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "quillarch: bad regex: (\n");
    fx::RunResult missing = run({"search", "x", "missing.zip"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "quillarch: stat missing.zip: No such file or directory\n");
    // Two lines contain a lower-case "o", "-foo marks this one" and "boot ok", so a single output
    // line shows that the limit took effect. Which of the two is printed is left open.
    fx::RunResult limited = run({"-q", "search", "--max-matches", "1", "o", "a.tar.gz"});
    EXPECT_EQ(limited.code, 0);
    EXPECT_EQ(std::count(limited.out.begin(), limited.out.end(), '\n'), 1);
}

TEST_F(CliOps, ExtractDestinationWords) {
    struct Case {
        std::vector<std::string> args;
        // Empty means the working directory itself. In the last row -d follows the command word,
        // so it is the destination directory and "ignored" is a surplus word.
        std::string root;  // where docs/readme.txt must land, relative to the working directory
    };
    const Case cases[] = {
        {{"-q", "-d", "a.tar.gz", "out1"}, "out1/"},
        {{"-q", "x", "a.tar.gz", "deep/er/out2"}, "deep/er/out2/"},
        {{"-q", "extract", "a.tar.gz"}, ""},
        {{"-q", "extract", "a.tar.gz", "-d", "ignored"}, "-d/"},
    };
    for (const auto &c : cases) {
        fx::RunResult r = run(c.args);
        ASSERT_EQ(r.code, 0) << cli_test::joined(c.args) << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read(c.root + "docs/readme.txt"), "first line\n-foo marks this one\nlast\n") << c.root;
        // A nested archive becomes a directory with the archive's own name, and its content lands
        // inside.
        EXPECT_EQ(read(c.root + "logs/app.log.gz/app.log"), "boot ok\nERROR disk\n") << c.root;
    }
    EXPECT_FALSE(fx::exists(work / "ignored"));
}

TEST_F(CliOps, ExtractRefusesUnsafeNamesAndReportsStatistics) {
    work.write("evil.tar", fx::tar({{"ok.txt", "fine\n"}, {"../escape.txt", "bad\n"}}));
    fx::RunResult r = run({"extract", "evil.tar", "dest"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: unsafe entry path refused: ../escape.txt\n");
    // Joined to dest, the entry name would lead here, one level above the destination.
    EXPECT_FALSE(fx::exists(work / "escape.txt"));
    // Entries ahead of the refused one have already been written and remain: a failed extract is
    // not rolled back.
    EXPECT_EQ(read("dest/ok.txt"), "fine\n");

    fx::RunResult good = run({"extract", "a.tar.gz", "d2"});
    EXPECT_EQ(good.code, 0);
    // rfind with position 0 is a prefix test; the rest of the line holds a time that differs
    // between runs.
    EXPECT_EQ(good.err.rfind("extract: 4 entries (1 dirs, 1 nested archives, 0 links skipped, 0 encrypted skipped), ", 0), 0u)
        << good.err;
}

}  // namespace
