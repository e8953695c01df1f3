// The argument grammar and the size suffixes, on parsed records.
#include "args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the option parser and the size-suffix reader by calling them in-process, with no binary
// started. Each row goes through parse(), which builds a null-terminated argv with a program name
// in slot 0 and hands it to parse_args; words() then turns the positional words into strings for
// comparison. The backing strings are static and replaced on every call, so the words of one
// result must be read before parse() runs again. Tables hold the cases, and a new case is normally
// a new row.
ParsedArgs parse(std::vector<std::string> args) {
    static std::vector<std::string> keep;  // words point into argv: keep it alive
    keep = std::move(args);
    keep.insert(keep.begin(), "quillarch");
    static std::vector<char *> argv;
    argv.clear();
    for (auto &a : keep) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_args(static_cast<int>(keep.size()), argv.data());
}

// Copies the first word_count pointers into strings, so the comparison is by content and the copy
// stays valid after the next parse().
std::vector<std::string> words(const ParsedArgs &p) {
    return {p.words, p.words + p.word_count};
}

// Suffixes are powers of 1024 in either case: 1.5G is 1.5 * 1073741824 = 1610612736. A negative
// number wraps when it becomes unsigned, so -2K is 2^64 - 2048, which is UINT64_MAX - 2047. Text
// without a leading number gives 0, not an error.
TEST(CliArgs, ParseSizeSuffixesAndConversions) {
    struct Case {
        const char *text;
        uint64_t want;
    } cases[] = {
        {"10K", 10240},
        {"10k", 10240},
        {"10KB", 10240},  // only the first character after the number counts
        {"3m", 3145728},
        {"2G", 2147483648ULL},
        {"1.5G", 1610612736ULL},
        {"0.7", 0},  // truncation toward zero
        {"10x", 10},
        {"123", 123},
        {"-1", UINT64_MAX},  // through int64_t: lifts the limit
        {"-2K", UINT64_MAX - 2047},
        {"junk", 0},
        {"", 0},
        {"K", 0},
        {"1e30", UINT64_MAX},  // too large for any integer: clamped
        {"nan", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_size(c.text), c.want) << c.text;
}

TEST(CliArgs, OptionsAnywhereAndTheirValues) {
    ParsedArgs p = parse({"--max-total", "1.5G", "list", "--max-entry", "10K", "a.zip",
                          "--max-ratio", "0.5", "--max-entries", "-1", "--max-depth", "3",
                          "--no-nested", "-j", "12", "--json", "-q"});
    ASSERT_EQ(p.outcome, ParseOutcome::ok);
    // Options and their values are taken out wherever they stand; what remains keeps its order.
    EXPECT_EQ(words(p), (std::vector<std::string>{"list", "a.zip"}));
    EXPECT_EQ(p.lim.max_total, 1610612736ULL);
    EXPECT_EQ(p.lim.max_entry, 10240u);
    EXPECT_EQ(p.lim.max_ratio, 0.5);
    // The -1 goes through the same wrap as in the size table, which makes it the largest possible
    // limit.
    EXPECT_EQ(p.lim.max_entries, UINT64_MAX);
    EXPECT_EQ(p.lim.max_depth, 3);
    EXPECT_EQ(p.lim.threads, 12);
    EXPECT_EQ(p.lim.nested, 0);
    EXPECT_EQ(p.json_out, 1);
    EXPECT_EQ(p.quiet, 1);
    EXPECT_EQ(p.search.icase + p.search.regex + p.search.binary, 0);

    // Here -foo follows the command word, so it is kept as a word. Before the first word the same
    // kind of text would stop the parse as an unknown option.
    ParsedArgs s = parse({"search", "-i", "--regex", "--binary", "--max-matches", "5", "-foo", "a.zip"});
    ASSERT_EQ(s.outcome, ParseOutcome::ok);
    EXPECT_EQ(words(s), (std::vector<std::string>{"search", "-foo", "a.zip"}));
    EXPECT_EQ(s.search.icase, 1);
    EXPECT_EQ(s.search.regex, 1);
    EXPECT_EQ(s.search.binary, 1);
    EXPECT_EQ(s.search.max_matches, 5u);
    // parse_args leaves the pattern unset; "-foo" is only found among the words.
    EXPECT_EQ(s.search.pattern, nullptr);

    // Defaults: the engine's record (numbers 0, nested 1), nothing else set.
    ParsedArgs d = parse({"list", "a.zip"});
    EXPECT_EQ(d.lim.max_total + d.lim.max_entry + d.lim.max_entries, 0u);
    EXPECT_EQ(d.lim.max_ratio, 0.0);
    EXPECT_EQ(d.lim.threads, 0);
    EXPECT_EQ(d.lim.nested, 1);
    EXPECT_EQ(d.quiet + d.json_out, 0);
}

// The count may be attached to -j or be the next argument. It is not range-checked here: -3 is
// stored as it is, and text that is no number becomes 0 while the outcome stays ok.
TEST(CliArgs, ThreadCountForms) {
    struct Case {
        std::vector<std::string> args;
        int32_t threads;
        std::vector<std::string> words;
    } cases[] = {
        {{"-j8", "list", "a"}, 8, {"list", "a"}},
        {{"list", "-j", "4", "a"}, 4, {"list", "a"}},
        {{"-j-3", "list", "a"}, -3, {"list", "a"}},
        {{"-j", "0", "list", "a"}, 0, {"list", "a"}},
        {{"-jx", "list", "a"}, 0, {"list", "a"}},
        {{"-j", "list", "a"}, 0, {"a"}},            // the next word is always the value
        {{"list", "a", "-j"}, 0, {"list", "a", "-j"}},  // last, no value: a word
    };
    for (const Case &c : cases) {
        ParsedArgs p = parse(c.args);
        ASSERT_EQ(p.outcome, ParseOutcome::ok);
        EXPECT_EQ(p.lim.threads, c.threads);
        EXPECT_EQ(words(p), c.words);
    }
}

// Unknown options are errors only until the first word; after "list", --frob is a word. A bare "-"
// and -d count as words even in first place. At most eight words are kept: of the ten given,
// "list" and 1 to 7 remain. Help and errors end the parse where they occur, so whichever comes
// first decides, and words collected before it stay in the record.
TEST(CliArgs, WordsCommandsAndStops) {
    struct Case {
        std::vector<std::string> args;
        ParseOutcome outcome;
        std::vector<std::string> words;
        const char *bad;
    } cases[] = {
        {{"-d", "a.zip", "out"}, ParseOutcome::ok, {"-d", "a.zip", "out"}, nullptr},
        {{"extract", "a.zip", "-d", "out"}, ParseOutcome::ok, {"extract", "a.zip", "-d", "out"}, nullptr},
        {{"-", "x"}, ParseOutcome::ok, {"-", "x"}, nullptr},
        {{"list", "--max-depth"}, ParseOutcome::ok, {"list", "--max-depth"}, nullptr},
        {{"list", "--frob", "a.zip"}, ParseOutcome::ok, {"list", "--frob", "a.zip"}, nullptr},
        {{"list", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, ParseOutcome::ok,
         {"list", "1", "2", "3", "4", "5", "6", "7"}, nullptr},
        {{"--frob", "list", "a.zip"}, ParseOutcome::unknown_option, {}, "--frob"},
        {{"--max-depth"}, ParseOutcome::unknown_option, {}, "--max-depth"},
        {{"-q", "-x", "list"}, ParseOutcome::unknown_option, {}, "-x"},
        {{"--frob", "-h"}, ParseOutcome::unknown_option, {}, "--frob"},
        {{"-h", "--frob"}, ParseOutcome::help, {}, nullptr},
        {{"list", "a.zip", "--help", "--frob"}, ParseOutcome::help, {"list", "a.zip"}, nullptr},
    };
    for (const Case &c : cases) {
        ParsedArgs p = parse(c.args);
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(words(p), c.words);
        // A null bad means the row makes no statement about bad_option, so it is compared only for
        // the unknown-option rows.
        if (c.bad) {
            ASSERT_NE(p.bad_option, nullptr);
            EXPECT_STREQ(p.bad_option, c.bad);
        }
    }
}

// Matching is exact: upper case and the shortened "l" give none. Since -d is itself a name for
// extract, the parser has to let it through as a word.
TEST(CliArgs, CommandWordsAndAliases) {
    struct Case {
        const char *word;
        Command cmd;
    } cases[] = {
        {"list", Command::list},       {"ls", Command::list},      {"extract", Command::extract},
        {"x", Command::extract},       {"-d", Command::extract},   {"test", Command::test},
        {"t", Command::test},          {"cat", Command::cat},      {"search", Command::search},
        {"grep", Command::search},     {"info", Command::info},    {"formats", Command::formats},
        {"LIST", Command::none},       {"daemon", Command::none},  {"l", Command::none},
    };
    for (const Case &c : cases) EXPECT_EQ(command_for(c.word), c.cmd) << c.word;
}

}  // namespace
