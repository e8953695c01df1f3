// The terminal status line: its text for a given width, and what a user sees
// at a terminal (and a script through a pipe) during a walk that lasts more
// than a second.
#include "cli_support.h"
#include "progress.h"
#include "support/pty_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QuillarchProgress at(const char *chain, const char *name, uint64_t bytes = 12300000,
                     uint64_t entries = 5, double seconds = 2.0) {
    return QuillarchProgress{bytes, entries, chain, name, seconds};
}

// Columns a shown text takes: one per character, two for wide ones.
size_t columns_of(const std::string &s) {
    size_t cols = 0;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        cols += len >= 3 ? 2 : 1;
        i += len;
    }
    return cols;
}

// The walk's duration in a statistics line ("..., 1234 bytes out, 1.502s, ...").
double walk_seconds(const std::string &stats) {
    const size_t at = stats.find(" bytes out, ");
    return at == std::string::npos ? -1.0 : strtod(stats.c_str() + at + 12, nullptr);
}

TEST(ProgressText, FiguresAndDisplayName) {
    EXPECT_EQ(progress_text(at("inner.zip", "docs/a.txt"), 80),
              "12.3 MB out, 5 entries, 6.2 MB/s  inner.zip!docs/a.txt");
    EXPECT_EQ(progress_text(at("", "a.txt", 999, 1, 1.0), 80), "999 B out, 1 entries, 999 B/s  a.txt");
}

TEST(ProgressText, LongNameKeepsItsEndWithinTheWidth) {
    const std::string name = std::string(200, 'd') + "/the-file-name.txt";
    for (int cols : {60, 80, 132}) {
        const std::string t = progress_text(at("", name.c_str()), cols);
        EXPECT_LE(columns_of(t), static_cast<size_t>(cols - 1)) << t;
        EXPECT_NE(t.find("  ..."), std::string::npos) << t;
        EXPECT_EQ(t.substr(t.size() - 17), "the-file-name.txt");
    }
    EXPECT_EQ(progress_text(at("", name.c_str()), 20), "") << "not even the figures fit";
}

TEST(ProgressText, NamesCannotControlTheTerminal) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"a\033[2Jb", "a?[2Jb"},        // escape sequence
        {"tab\there\r\n", "tab?here??"}, // C0 controls
        {"del\x7f", "del?"},
        {"csi\xc2\x9b" "31m", "csi?31m"},  // C1 control in UTF-8
        {"bad\xff\xfe", "bad??"},          // not UTF-8
        {"caf\xc3\xa9", "caf\xc3\xa9"},    // ordinary UTF-8 stays
    };
    for (const Case &c : cases) {
        const std::string t = progress_text(at("", c.name.c_str()), 200);
        EXPECT_EQ(t.substr(t.find("  ") + 2), c.shown) << c.name;
    }
    // Wide characters take two columns each, so the line still fits.
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += "\xe6\x97\xa5";  // U+65E5
    const std::string t = progress_text(at("", wide.c_str()), 80);
    EXPECT_LE(columns_of(t), 79u) << t;
}

// A search of a gzip file whose matches fill the terminal: while the terminal
// is not read, the walk waits on it, so it lasts more than a second.
class ProgressOnTerminal : public cli_test::CliRun {
protected:
    std::string archive;
    size_t matches = 0;  // lines holding "needle"
    void SetUp() override {
        std::string text;
        text.reserve(16u << 20);
        for (int i = 0; text.size() < (16u << 20); ++i) {
            char line[80];
            snprintf(line, sizeof line, i % 16 == 0 ? "needle %08d and some words after it\n"
                                                    : "filler %08d and some words after it\n",
                     i);
            text += line;
            if (i % 16 == 0) ++matches;
        }
        archive = std::string(90, 'n') + "-long-name.txt.gz";
        work.write(archive, fx::gzip(text, 1));
    }
    fx::PtyResult run_pty(std::vector<std::string> args, fx::PtyOptions opts) {
        opts.env["TMPDIR"] = tmp.path();
        opts.cwd = work.path();
        opts.pause_ms = 1300;
        fx::PtyResult r = fx::run_on_pty(fx::quillarch_bin(), args, opts);
        EXPECT_TRUE(fx::list_tree(tmp.path()).empty());
        return r;
    }
};

TEST_F(ProgressOnTerminal, LineShownThenErasedBeforeMatchesAndStatistics) {
    const fx::PtyResult r = run_pty({"search", "needle", archive}, {});
    ASSERT_EQ(r.code, 0) << r.terminal.substr(0, 500);

    // The status line was drawn: figures, the member, within 79 columns.
    size_t drawn = 0;
    for (size_t at = r.terminal.find('\r'); at != std::string::npos; at = r.terminal.find('\r', at + 1)) {
        const size_t end = r.terminal.find("\033[K", at);
        if (end == std::string::npos) break;
        const std::string seg = r.terminal.substr(at + 1, end - at - 1);
        if (seg.find('\n') != std::string::npos || seg.find(" entries, ") == std::string::npos)
            continue;
        ++drawn;
        EXPECT_LE(seg.size(), 79u) << seg;
        EXPECT_NE(seg.find("...nnnn"), std::string::npos) << seg;
        EXPECT_NE(seg.find("-long-name.txt"), std::string::npos) << seg;
    }
    EXPECT_GT(drawn, 0u) << "no status line";

    // What stays on the screen is exactly the command's own output: the
    // match lines, the statistics line and the count, nothing of the status.
    const std::vector<std::string> lines = fx::rendered_lines(r.terminal);
    ASSERT_EQ(lines.size(), matches + 2) << lines.back();
    const std::string entry = archive.substr(0, archive.size() - 3);
    for (size_t i = 0; i < matches; ++i) {
        char want[160];
        snprintf(want, sizeof want, "%s:%zu:needle %08zu and some words after it", entry.c_str(),
                 i * 16 + 1, i * 16);
        ASSERT_EQ(lines[i], want) << "line " << i;
    }
    EXPECT_EQ(lines[matches].rfind("search: 1 entries (0 dirs", 0), 0u) << lines[matches];
    EXPECT_GE(walk_seconds(lines[matches]), 1.0) << lines[matches];
    EXPECT_EQ(lines[matches + 1], "search: " + std::to_string(matches) + " matches");
}

TEST_F(ProgressOnTerminal, NothingExtraThroughAPipeOrWithQuiet) {
    // Standard error on a pipe: exactly the statistics line and the count.
    fx::PtyOptions piped;
    piped.stderr_on_pipe = true;
    const fx::PtyResult r = run_pty({"search", "needle", archive}, piped);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.terminal.find("\033"), std::string::npos);
    const size_t nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("search: 1 entries (0 dirs", 0), 0u) << r.err;
    EXPECT_GE(walk_seconds(r.err), 1.0) << "the walk was long enough to show the line";
    EXPECT_EQ(r.err.substr(0, nl).find_first_of("\r\033"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(nl + 1), "search: " + std::to_string(matches) + " matches\n");

    // -q at a terminal: the match lines only.
    const fx::PtyResult q = run_pty({"-q", "search", "needle", archive}, {});
    ASSERT_EQ(q.code, 0);
    EXPECT_EQ(q.terminal.find("\033"), std::string::npos);
    EXPECT_EQ(q.terminal.find(" entries, "), std::string::npos);
}

}  // namespace
