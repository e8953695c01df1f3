// External extractors: which tool runs for arj, brenz and everything else
// (and what is said when none is there), the exact failing command line,
// file names no shell word can break, the unpacked tree delivered in byte
// order without following links, the entry limit, and no directory left.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using backend_test::BackendTest;
using backend_test::by_key;
using backend_test::walk;

// What every stand-in unpacks: a directory and a file in it.
std::string docs_tar() { return fx::tar({{"docs/", "", '5', 0755}, {"docs/a.txt", "A\n"}}); }
const char *const kDocsListing = "           0  docs\n           2  docs/a.txt\n";

// Payloads: the kind's magic (four bytes), then the tar the stand-ins unpack.
const std::string kArjMagic("\x60\xea\0\0", 4);
const std::string kBrenzMagic = "BREN";
const std::string kUnknownMagic = "QAXT";
const std::string kZipMagic = "PK\x03\x04";

// Splits a stand-in's log line "tool|archive|dir".
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        out.push_back(line.substr(start, bar - start));
    out.push_back(line.substr(start));
    return out;
}

std::vector<std::string> tools_run(const std::string &log) {
    std::vector<std::string> names;
    for (const auto &l : fx::log_lines(log)) names.push_back(fields(l)[0]);
    return names;
}

struct ChoiceCase {
    const char *label;
    const char *file;
    std::string magic;
    std::vector<std::pair<std::string, int>> stand_ins;  // tool, exit code
    bool brenz_env;          // QUILLARCH_BRENZ names a working stand-in outside PATH
    bool brenz_env_unusable; // QUILLARCH_BRENZ names a file that is not executable
    std::vector<std::string> ran;
    std::string err;  // expected standard error; empty: success with the docs listing
};

// Test names and failures show the case's label.
void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.label; }

class ToolChoice : public BackendTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Each run is its own process, so the brenz lookup starts afresh every time.
TEST_P(ToolChoice, RunsTheRightToolOrSaysWhy) {
    const ChoiceCase &c = GetParam();
    if (c.err.find("brenz tool not found") != std::string::npos && fx::exists("/root/brenz/brenz"))
        GTEST_SKIP() << "a brenz tool is installed at its fixed path";
    const std::string path = work.write(c.file, fx::stand_in_payload(c.magic, docs_tar()));
    for (const auto &[tool, code] : c.stand_ins) fx::write_stand_in(bin, tool, code);
    fx::RunOptions opts;
    opts.cwd = work.path();
    opts.env = {{"PATH", bin.path()}, {"TMPDIR", tmp.path()}, {"QA_LOG", log}};
    opts.unset_env = {"QUILLARCH_BRENZ"};
    if (c.brenz_env) {
        fx::ToolDir elsewhere(work / "elsewhere");
        fx::write_stand_in(elsewhere, "brenz");
        opts.env["QUILLARCH_BRENZ"] = elsewhere.path() + "/brenz";
    }
    if (c.brenz_env_unusable) opts.env["QUILLARCH_BRENZ"] = work.write("not-executable", "#!/bin/sh\n");

    fx::RunResult r = fx::run_quillarch({"list", "-q", c.file}, opts);
    EXPECT_EQ(tools_run(log), c.ran);
    if (c.err.empty()) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, kDocsListing);
    } else {
        // {dir} is the temporary directory the last tool was given.
        std::string want = c.err;
        const auto lines = fx::log_lines(log);
        if (size_t at = want.find("{dir}"); at != std::string::npos && !lines.empty())
            want.replace(at, 5, fields(lines.back())[2]);
        if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ToolChoice,
    ::testing::Values(
        ChoiceCase{"arj", "x.arj", kArjMagic, {{"arj", 0}, {"unar", 0}}, false, false, {"arj"}, ""},
        ChoiceCase{"arj_missing_unar_used", "x.arj", kArjMagic, {{"unar", 0}}, false, false, {"unar"}, ""},
        ChoiceCase{"arj_fails_unar_used", "x.arj", kArjMagic, {{"arj", 3}, {"unar", 0}}, false, false,
                   {"arj", "unar"}, ""},
        ChoiceCase{"arj_fails_no_unar", "x.arj", kArjMagic, {{"arj", 3}}, false, false, {"arj"},
                   "quillarch: command failed (3): cd '{dir}' && arj x -y '{path}' >/dev/null 2>&1\n"},
        ChoiceCase{"arj_unar_missing", "x.arj", kArjMagic, {}, false, false, {},
                   "quillarch: no external extractor available for arj\n"},
        ChoiceCase{"brenz_on_path", "x.brenz", kBrenzMagic, {{"brenz", 0}}, false, false, {"brenz"}, ""},
        ChoiceCase{"brenz_from_env", "x.brenz", kBrenzMagic, {}, true, false, {"brenz"}, ""},
        ChoiceCase{"brenz_env_unusable", "x.brenz", kBrenzMagic, {{"brenz", 0}}, false, true, {"brenz"}, ""},
        ChoiceCase{"brenz_missing", "x.brenz", kBrenzMagic, {{"unar", 0}}, false, false, {},
                   "quillarch: brenz tool not found (set QUILLARCH_BRENZ)\n"},
        ChoiceCase{"unknown_to_unar", "x.qax", kUnknownMagic, {{"unar", 0}}, false, false, {"unar"}, ""},
        ChoiceCase{"unknown_no_unar", "x.qax", kUnknownMagic, {}, false, false, {},
                   "quillarch: unrecognized archive format: x.qax\n"},
        ChoiceCase{"unknown_unar_fails", "x.qax", kUnknownMagic, {{"unar", 2}}, false, false, {"unar"},
                   "quillarch: unrecognized archive format: x.qax\n"},
        // No central directory and nothing libarchive can read: unar last.
        ChoiceCase{"zip_to_unar", "x.zip", kZipMagic, {{"unar", 0}}, false, false, {"unar"}, ""}),
    [](const auto &info) { return std::string(info.param.label); });

// The message carries the whole command line as it was run.
TEST_F(BackendTest, FailedCommandIsQuotedWhole) {
    const std::string path = work.write("x.arj", fx::stand_in_payload(kArjMagic, docs_tar()));
    fx::write_stand_in(bin, "unar", 2);
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(col.got.empty());
    auto lines = fx::log_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    const std::string dir = fields(lines[0])[2];
    EXPECT_EQ(dir.rfind(tmp.path() + "/quillarch-ext-", 0), 0u) << dir;
    EXPECT_EQ(r.err, "command failed (2): unar -f -q -D -o '" + dir + "' '" + path + "' >/dev/null 2>&1");
    EXPECT_FALSE(fx::exists(dir));
}

// A quote, a space, a semicolon and a dollar sign, in the archive's name and
// in TMPDIR: each tool gets them as one literal argument, and nothing else
// runs.
TEST_F(BackendTest, NamesReachTheToolsLiterally) {
    const std::string odd = "it's a;$(touch pwned) $HOME";
    const std::string odd_tmp = work / ("t'mp; $(touch pwned) $x");
    ASSERT_EQ(fx::shell("mkdir " + fx::sh_quote(odd_tmp), work.path()).code, 0);

    struct Case {
        const char *tool;
        std::string magic;
        const char *ext;
    };
    const Case cases[] = {{"unar", kUnknownMagic, ".qax"}, {"brenz", kBrenzMagic, ".brenz"}};
    for (const auto &c : cases) {
        fx::ToolDir tools(work / (std::string("bin-") + c.tool));
        fx::write_stand_in(tools, c.tool);
        const std::string name = odd + c.ext;
        const std::string path = work.write(name, fx::stand_in_payload(c.magic, docs_tar()));
        fx::RunOptions opts;
        opts.cwd = work.path();
        opts.env = {{"PATH", tools.path()}, {"TMPDIR", odd_tmp}, {"QA_LOG", log}};
        opts.unset_env = {"QUILLARCH_BRENZ"};
        fx::RunResult r = fx::run_quillarch({"list", "-q", path}, opts);
        EXPECT_EQ(r.code, 0) << c.tool << ": " << r.err;
        EXPECT_EQ(r.out, kDocsListing) << c.tool;
        auto lines = fx::log_lines(log);
        ASSERT_EQ(lines.size(), 1u) << c.tool;
        auto f = fields(lines[0]);
        EXPECT_EQ(f[1], path) << c.tool;
        EXPECT_EQ(f[2].rfind(odd_tmp + "/quillarch-ext-", 0), 0u) << f[2];
        EXPECT_TRUE(fx::list_tree(odd_tmp).empty()) << c.tool;
        fx::write_file(log, "");
    }
    for (const auto &p : fx::list_tree(work.path())) {
        const size_t slash = p.rfind('/');
        EXPECT_NE(p.substr(slash == std::string::npos ? 0 : slash + 1), "pwned") << p;
    }
}

// The real arj, on a name it cannot break, inside a TMPDIR it cannot either.
TEST_F(BackendTest, RealArjGetsOddNamesAndSpoolFiles) {
    FX_REQUIRE_TOOL("arj");
    const std::string odd_tmp = work / "t'mp; $x";
    ASSERT_EQ(fx::shell("mkdir " + fx::sh_quote(odd_tmp) + " src && echo hello > src/f.txt && "
                        "cd src && arj a -y ../plain.arj f.txt",
                        work.path())
                  .code,
              0);
    const std::string arj_bytes = fx::read_file(work / "plain.arj");
    const std::string odd = work.write("it's a; $HOME.arj", arj_bytes);
    work.write("bundle.tar", fx::tar({{"inner.arj", arj_bytes}}));
    bin.logged("arj");

    struct Case {
        std::string arg;  // as given on the command line, from the work directory
        std::string listing;
    };
    const Case cases[] = {
        {odd, "           6  f.txt\n"},
        {"plain.arj", "           6  f.txt\n"},                   // relative to where quillarch runs
        {"bundle.tar", "           6  inner.arj!f.txt\n"},        // spooled: a name with no extension
    };
    for (const auto &c : cases) {
        fx::RunOptions opts;
        opts.cwd = work.path();
        opts.env = {{"PATH", bin.path()}, {"TMPDIR", odd_tmp}, {"QA_LOG", log}};
        fx::RunResult r = fx::run_quillarch({"list", "-q", c.arg}, opts);
        EXPECT_EQ(r.code, 0) << c.arg << ": " << r.err;
        EXPECT_EQ(r.out, c.listing) << c.arg;
        EXPECT_TRUE(fx::list_tree(odd_tmp).empty()) << c.arg;
    }
    EXPECT_EQ(tools_run(log), (std::vector<std::string>{"arj", "arj", "arj"}));
}

// Quoting can make a command line longer than its buffer: it is refused
// whole, and no tool runs.
TEST_F(BackendTest, CommandLineTooLongIsNotRun) {
    std::string dir = work.path();
    for (int i = 0; i < 14; ++i) dir += "/" + std::string(250, '\'');  // each quote is four characters quoted
    ASSERT_EQ(fx::shell("mkdir -p " + fx::sh_quote(dir), work.path()).code, 0);
    const std::string path = dir + "/x.arj";
    fx::write_file(path, fx::stand_in_payload(kArjMagic, docs_tar()));
    fx::write_stand_in(bin, "unar");
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.rfind("unar command line too long (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("at most 12287)"), std::string::npos) << r.err;
    EXPECT_TRUE(col.got.empty());
    EXPECT_TRUE(fx::log_lines(log).empty()) << "the tool ran";
}

// The real unar keeps the archive's own names, however many members sit at
// the top: no directory named after the (spool) file is put around them.
TEST_F(BackendTest, RealUnarKeepsTheArchivesOwnNames) {
    FX_REQUIRE_TOOL("arj");
    FX_REQUIRE_TOOL("unar");
    ASSERT_EQ(fx::shell("mkdir src && echo one > src/f.txt && echo two > src/g.txt && "
                        "cd src && arj a -y ../two.arj f.txt g.txt",
                        work.path())
                  .code,
              0);
    work.write("bundle.tar", fx::tar({{"inner.arj", fx::read_file(work / "two.arj")}}));
    bin.logged("unar");
    only_bin_on_path();
    for (const std::string file : {"two.arj", "bundle.tar"}) {
        const std::string chain = file == "bundle.tar" ? "inner.arj!" : "";
        fx::Collector col;
        auto r = walk(work / file, &col);
        ASSERT_EQ(r.rc, 0) << file << ": " << r.err;
        EXPECT_EQ(fx::names_in_order(col), (std::vector<std::string>{chain + "f.txt", chain + "g.txt"})) << file;
        EXPECT_EQ(col.got[0].bytes, "one\n");
    }
    EXPECT_EQ(tools_run(log), (std::vector<std::string>{"unar", "unar"}));
}

// Byte order in each directory, each directory before its contents; a link
// is delivered as a link with an empty source and its target is not read.
TEST_F(BackendTest, TreeIsDeliveredSortedWithoutFollowingLinks) {
    const std::string secret = work.write("secret", "SECRET\n");
    const std::string payload = fx::tar({
        {"b/", "", '5', 0755},
        {"a/", "", '5', 0750},
        {"a/z", "Z", '0', 0644},
        {"a/y", "YY", '0', 0640},
        {"a/link", "", '2', 0777, secret},
        {"a/dirlink", "", '2', 0777, work.path()},
    });
    const std::string path = work.write("x.qax", fx::stand_in_payload(kUnknownMagic, payload));
    fx::write_stand_in(bin, "unar");
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(fx::names_in_order(col),
              (std::vector<std::string>{"a", "a/dirlink", "a/link", "a/y", "a/z", "b"}));
    auto m = by_key(col);
    EXPECT_TRUE(m["a"].is_dir);
    EXPECT_EQ(m["a"].mode, 0750u);
    for (const char *link : {"a/link", "a/dirlink"}) {
        EXPECT_TRUE(m[link].is_link) << link;
        EXPECT_EQ(m[link].bytes, "") << link;
        EXPECT_EQ(m[link].size, 0) << link;
    }
    EXPECT_EQ(m["a/y"].bytes, "YY");
    EXPECT_EQ(m["a/y"].size, 2);
    EXPECT_EQ(m["a/y"].mode, 0640u);
    EXPECT_EQ(m["a/y"].packed_size, -1);
    EXPECT_EQ(r.stats.dirs, 2u);
    EXPECT_EQ(r.stats.links_skipped, 2u);
    EXPECT_EQ(fx::read_file(secret), "SECRET\n");
}

TEST_F(BackendTest, EntryLimitCoversTheUnpackedTree) {
    const std::string path = work.write(
        "x.qax", fx::stand_in_payload(kUnknownMagic, fx::tar({{"1", "a"}, {"2", "b"}, {"3", "c"}})));
    fx::write_stand_in(bin, "unar");
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col, 2);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "more than max-entries (2) - possible archive bomb");
    EXPECT_EQ(fx::names_in_order(col), (std::vector<std::string>{"1", "2"}));
}

// A tool may build a tree deeper than any path the system can name; such a
// path fails the walk instead of being delivered shortened.
TEST_F(BackendTest, PathBeyondTheLimitFailsWhole) {
    // perl (always on Debian) walks down by relative names, as the shell's cd cannot.
    bin.script("unar", "perl -e 'chdir $ARGV[0] or exit 1; for (1..24) { mkdir \"d\" x 200 or exit 1; "
                       "chdir \"d\" x 200 or exit 1 } open(F, \">deep.txt\") or exit 1' \"$5\"\n");
    const std::string path = work.write("x.arj", fx::stand_in_payload(kArjMagic, ""));
    only_bin_on_path();
    fx::Collector col;
    auto r = walk(path, &col);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.rfind("unpacked path too long (", 0), 0u) << r.err;
    ASSERT_FALSE(col.got.empty());
    for (const auto &d : col.got) {
        EXPECT_TRUE(d.is_dir) << d.name;
        EXPECT_LT(tmp.path().size() + 23 + d.name.size(), 4096u);  // "/quillarch-ext-XXXXXX/"
    }
}

}  // namespace
