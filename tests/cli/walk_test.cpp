// Walking commands end to end on tar archives built at test time: listing
// lines, JSON, cat bytes, the statistics line and failures after a walk.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using cli_test::joined;

// Each test runs the command line program as a separate process and compares its exit code,
// standard output and standard error with literal text. The fixture writes a fresh s.tar before
// each test, and the runs take their arguments through the base class's run. Since the expected
// text follows archive order and entry sizes, a change to the fixture's entries changes the
// expectations in several tests. Only the statistics line is matched by pattern, because its
// timing differs from run to run.
class CliWalk : public cli_test::CliRun {
protected:
    void SetUp() override {
        work.write("s.tar", fx::tar({
                                {"dir/", "", '5', 0755, ""},
                                {"dir/a.txt", "alpha\n"},
                                {"b.txt", "bravo bravo\n"},
                                {"ln", "", '2', 0777, "b.txt"},
                            }));
    }
};

// The statistics line with its timing parts left open.
std::regex stats_line(const std::string &label, const std::string &counts, uint64_t bytes) {
    // Parentheses in the counts would otherwise form regex groups, so "(1 dirs" becomes "\(1
    // dirs". Nothing else is escaped: label and counts must hold no other regex characters.
    std::string esc = std::regex_replace(label + ": " + counts, std::regex(R"([()])"), R"(\$&)");
    return std::regex("^" + esc + ", " + std::to_string(bytes) +
                      R"( bytes out, [0-9]+\.[0-9]{3}s, [0-9]+\.[0-9] MB/s backend=cpu\n$)");
}

TEST_F(CliWalk, ListLinesAndStatistics) {
    fx::RunResult r = run({"list", "s.tar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "           0  dir/\n"
              "           6  dir/a.txt\n"
              "          12  b.txt\n"
              "           0  ln -> (link, skipped on extract)\n");
    // regex_match needs the whole of standard error to fit, so an extra warning line fails the
    // test too. Directories and links count as entries, and listing reports 0 bytes out.
    EXPECT_TRUE(std::regex_match(
        r.err, stats_line("list", "4 entries (1 dirs, 0 nested archives, 1 links skipped, 0 encrypted skipped)", 0)))
        << r.err;
}

TEST_F(CliWalk, QuietJsonListingWithOptionsAfterTheArchive) {
    work.write("odd.tar", fx::tar({{"tab\there \"q\"\\x", "z"}}));
    fx::RunResult r = run({"-q", "list", "odd.tar", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"chain\":\"\",\"name\":\"tab\\u0009here \\\"q\\\"\\\\x\",\"size\":1,\"dir\":0,"
                     "\"link\":0,\"encrypted\":0}\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliWalk, NestedMembersListWithTheirChain) {
    // Kept in a variable because its full tar size, not the 3 bytes of a/b, is expected once
    // nesting is switched off.
    const fx::Bytes inner = fx::tar({{"a/b", "xyz"}});
    work.write("outer.tar", fx::tar({{"inner.tar", inner}, {"top", "1"}}));
    fx::RunResult r = run({"-q", "list", "outer.tar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "           3  inner.tar!a/b\n           1  top\n");
    r = run({"--no-nested", "-q", "list", "outer.tar"});
    char line[64];
    snprintf(line, sizeof line, "%12zu  inner.tar\n", inner.size());
    EXPECT_EQ(r.out, std::string(line) + "           1  top\n");
}

TEST_F(CliWalk, TestAndCat) {
    fx::RunResult r = run({"test", "s.tar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The 18 bytes are the two regular files, 6 + 12.
    EXPECT_TRUE(std::regex_match(
        r.err, stats_line("test OK", "4 entries (1 dirs, 0 nested archives, 1 links skipped, 0 encrypted skipped)", 18)))
        << r.err;

    r = run({"-q", "cat", "s.tar"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "alpha\nbravo bravo\n");
    EXPECT_EQ(r.err, "");
    r = run({"cat", "-q", "s.tar", "b.*"});
    EXPECT_EQ(r.out, "bravo bravo\n");
    // Even without -q, standard error holds the message alone, with no statistics line.
    r = run({"cat", "s.tar", "*.none"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: no entry matches *.none\n");
}

TEST_F(CliWalk, CatBytesThatCannotBeWrittenFailTheCommand) {
    fx::RunOptions o;
    o.bin = "/bin/sh";
    // The argument after the script becomes $0, so the program's path needs no quoting inside it.
    // With exec the exit code is the program's own, and /dev/full opens normally but fails writes
    // with ENOSPC.
    fx::RunResult r = run({"-c", "exec \"$0\" -q cat s.tar >/dev/full", fx::quillarch_bin()}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: write standard output: No space left on device\n");
}

TEST_F(CliWalk, LimitOptionsReachTheEngine) {
    // In the cat case alpha's 6 bytes fit under 10, but bravo's 12 would make 18, so only the
    // first file comes out.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        // Lines printed before the failure stay; no statistics line follows.
        {{"list", "s.tar", "--max-entries", "2"}, "           0  dir/\n           6  dir/a.txt\n",
         "quillarch: more than max-entries (2) - possible archive bomb\n"},
        {{"--max-entry", "0.01K", "test", "s.tar"}, "",  // 10.24 bytes, truncated to 10
         "quillarch: entry exceeds max-entry-bytes (10)\n"},
        {{"-q", "cat", "--max-total", "10", "s.tar"}, "alpha\n",
         "quillarch: output exceeds max-total-bytes (10) - possible archive bomb\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        fx::RunResult r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // -1 lifts a limit; 0 keeps the default.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-q", "--max-entry", "-1", "test", "s.tar"},
          std::vector<std::string>{"-q", "-j", "0", "--max-total", "0", "test", "s.tar"}}) {
        SCOPED_TRACE(joined(args));
        fx::RunResult r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
