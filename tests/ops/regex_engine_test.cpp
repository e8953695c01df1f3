// The --regex engine against regexec: every pattern, given and generated,
// must report exactly the lines that regcomp/regexec with REG_EXTENDED (and
// REG_ICASE) match, through the whole-block search and the line test alike;
// forms the engine cannot prove equal stay with regexec.
#include "ops/ops.h"
#include "support/fixtures.h"
#include "support/mem_source.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The lines regexec matches, numbered from 1, as the search cuts them: the
// line feed removed, then one final carriage return (not on a last line
// without a line feed), the text seen up to its first NUL.
std::vector<uint64_t> regexec_lines(const char *pattern, int icase, const std::string &data) {
    regex_t re;
    EXPECT_EQ(regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0)), 0) << pattern;
    std::vector<uint64_t> out;
    uint64_t no = 1;
    for (size_t ls = 0; ls < data.size(); ++no) {
        size_t le = data.find('\n', ls);
        const bool last = le == std::string::npos;
        if (last) le = data.size();
        std::string line = data.substr(ls, le - ls);
        if (!last && !line.empty() && line.back() == '\r') line.pop_back();
        if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) out.push_back(no);
        ls = le + 1;
    }
    regfree(&re);
    return out;
}

struct Outcome {
    std::vector<uint64_t> lines;
    RegexMode mode = RegexMode::kRegexec;
};

Outcome engine_lines(const char *pattern, int icase, const std::string &data, size_t piece) {
    Outcome r;
    SearchContext ctx;
    SearchOptions o{pattern, 1, icase, 1, 0};
    auto cb = [](const char *, const char *, uint64_t line, const char *, void *user) {
        static_cast<std::vector<uint64_t> *>(user)->push_back(line);
        return 0;
    };
    EXPECT_EQ(search_prepare(&ctx, &o, cb, &r.lines), 0) << pattern;
    r.mode = ctx.program.mode;
    Entry e = fx::file_entry("f.txt");
    fx::MemSource m(data, piece);
    Source s = m.source();
    EXPECT_EQ(search_cb(&e, &s, &ctx), 0);
    search_release(&ctx);
    return r;
}

// Lines that put the usual traps in front of every pattern: case, bytes
// above 127, carriage returns (final and inner), NULs, brackets, empty lines.
std::string trap_lines() {
    const char *lines[] = {
        "", "a", "ab", "abc", "ABC", "aBc", "abcabc", "xabcx", "b", "ba", "aab", "aaab", "aaaab", "aaaaaaaab",
        "abab", "ababab", "-", "a-b", "]", "[", "[]", "a]b", "\\", "a\\b", "^", "$", "a^b", "a$b", "{", "a{2}",
        "a{,2}", "x{y", "()", "|", "a|b", ".", "a.b", "*", "+", "?", "  ", "\t", "a b", "A B", "0", "09", "123",
        "0x1F", "_", "a_1", "Knuth", "Dijkstra", "fibonacci", "FIBONACCI", "KnUtH", "\xe9", "\xc9", "caf\xe9",
        "CAF\xc9", "\xff", "\x80\x81", "a\xe9" "b", "\x7f", "\x01", "abc\r", "ab\rc", "\r", "abc\r\r", "a\r",
        "hello world", "say hello", "HELLO", "foo bar baz", "foobar", "barfoo", "the end", "start the",
        "colour", "color", "colouur", "xyzzy", "aXb", "a.b.c", "a,b", "e", "ee", "eee",
    };
    std::string data;
    for (const char *l : lines) data += std::string(l) + "\n";
    data += std::string("ab\0cd\n", 6);       // the text is "ab"
    data += std::string("x\0abc\n", 6);       // the text is "x"
    data += std::string("abc\0\r\n", 6);      // "abc"
    data += std::string("\0\n", 2);           // ""
    data += "last line abc\r";                 // no line feed: the CR stays
    return data;
}

void expect_same(const char *pattern, int icase, const std::string &data, bool *used_re2 = nullptr) {
    const std::vector<uint64_t> want = regexec_lines(pattern, icase, data);
    for (size_t piece : {SIZE_MAX, size_t{7}, size_t{1}}) {
        Outcome got = engine_lines(pattern, icase, data, piece);
        EXPECT_EQ(got.lines, want) << "pattern '" << pattern << "'" << (icase ? " -i" : "") << " piece " << piece;
        if (used_re2) *used_re2 = got.mode != RegexMode::kRegexec;
    }
}

TEST(RegexEngine, MatchesRegexecOnListedPatterns) {
    const char *patterns[] = {
        // literals, alternation, grouping
        "abc", "Knuth|Dijkstra|Fibonacci", "a|b", "ab|ba|", "(|x)abc", "()", "(a)(b)(c)", "((a|b)c|d)e?",
        "colou?r", "foo|bar|baz", "hello world",
        // anchors, also where they cannot match
        "^abc", "abc$", "^abc$", "^$", "^", "$", "a^b", "a$b", "^(a|b)", "(a|b)$", "(^a|c$)", "^a*$", "^.?$",
        // repetition and bounds
        "a*", "a+", "a?b", "a{2}b", "a{2,}b", "a{1,3}b", "^a{,2}b", "(ab){2}", "(ab){2,3}$", "a{0}b", "a{0,0}",
        "(a*)*", "(a+)+b", "a*?", "a+?b", "a**", "(a|b){3,}", "x{1000}", "e{2,3}", ".*", ".+", "a.b", "^.{3}$",
        // brackets and classes
        "[abc]", "[^abc]", "[]a]", "[^]a]", "[a-]", "[-a]", "[a-c]", "[^a-c]+", "[]-a]", "[[]", "[\\]", "[a\\b]",
        "[.]", "[*]", "[$]", "[\\^]", "[]]", "^[^]]*$", "[[:alpha:]]+", "[[:digit:]]{2}", "[[:upper:]]",
        "[[:lower:]][[:upper:]]", "[[:space:]]", "[[:blank:]]", "[[:punct:]]", "[[:xdigit:]]+$",
        "[[:alnum:]_]+", "[^[:alnum:]]", "[[:cntrl:]]", "[[:print:]]", "[[:graph:]]", "[:alpha:]", "[a-c[:digit:]]",
        // escapes of punctuation
        "\\.", "a\\.b", "\\*", "\\+", "\\?", "\\(\\)", "\\[\\]", "\\{", "\\|", "\\^", "\\$", "\\\\", "a\\{2\\}",
        // bytes above 127
        "\xe9", "caf\xe9", "[\xe9\xc9]", "[^a-z]", "\xc9|\xe9", ".\xe9", "[\x80-\xff]", "\xff$",
        // anchors inside repeated groups, which glibc reads its own way
        "(^a){2}", "(a$)+", "(^|x)+abc",
        // a shared prefix with a byte above 127, which RE2 once read as UTF-8
        "\xc9" "A|\xc9", "A\xe9|A\xe9" "B",
        // forms that stay with regexec
        "(a)\\1", "\\w+", "\\bab", "\\<a", "a\\>", "[[.a.]]", "[[=a=]]", "\\`a", "a\\'",
    };
    const std::string data = trap_lines();
    size_t by_re2 = 0;
    for (const char *p : patterns) {
        for (int icase : {0, 1}) {
            regex_t probe;
            if (regcomp(&probe, p, REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0)) != 0) continue;  // not a case
            regfree(&probe);
            bool re2 = false;
            expect_same(p, icase, data, &re2);
            by_re2 += re2;
        }
    }
    // Most of these run through RE2: the comparison above is not regexec
    // against itself.
    EXPECT_GT(by_re2, std::size(patterns));
}

TEST(RegexEngine, UnprovableFormsKeepRegexec) {
    const struct {
        const char *pattern;
        int icase;
    } cases[] = {{"(a)\\1", 0}, {"\\w", 0}, {"[[=a=]]", 0}, {"[[.a.]]", 0}, {"\\<x", 0}, {"caf\xe9", 1}, {"[@-Z]", 1}};
    for (const auto &c : cases) {
        RegexProgram rp;
        ASSERT_EQ(regex_program_build(&rp, c.pattern, c.icase), 0);
        EXPECT_EQ(rp.mode, RegexMode::kRegexec) << c.pattern;
    }
    const struct {
        const char *pattern;
        RegexMode mode;
        size_t literals;
    } chosen[] = {{"Knuth|Dijkstra|Fibonacci", RegexMode::kLiterals, 3},
                  {"[Hh]ello +world", RegexMode::kLiterals, 1},  // "world": one string
                  {"[Hh]ello", RegexMode::kLiterals, 2},
                  {"^[0-9]+$", RegexMode::kBlockScan, 0},
                  {"(foo|bar)[0-9]*baz", RegexMode::kLiterals, 1}};
    for (const auto &c : chosen) {
        RegexProgram rp;
        ASSERT_EQ(regex_program_build(&rp, c.pattern, 0), 0);
        EXPECT_EQ(rp.mode, c.mode) << c.pattern;
        EXPECT_EQ(rp.literals.size(), c.literals) << c.pattern;
    }
}

// Generated expressions from the pieces where engines tend to differ.
TEST(RegexEngine, MatchesRegexecOnGeneratedPatterns) {
    const char *atoms[] = {"a",  "b",   "A",    "c",     ".",        "[ab]",   "[^a]",       "[a-c]", "[]a]", "[^]-]",
                           "-",  "\\.", "\xe9", "\xc9",  "[[:alpha:]]", "[[:upper:]]", "[^[:space:]]", "x",   " ",
                           "\r", "^",   "$",    "(a|b)", "(ab|c)",   "()",     "[\\]"};
    const char *ops[] = {"", "", "", "*", "+", "?", "{2}", "{1,2}", "{0,1}", "{2,}"};
    std::mt19937 rng(20261224);
    const std::string data = trap_lines();
    int compared = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string p;
        const int pieces = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < pieces; ++k) {
            if (k && rng() % 6 == 0) p += "|";
            std::string a = atoms[rng() % std::size(atoms)];
            if (rng() % 5 == 0) a = "(" + a + atoms[rng() % std::size(atoms)] + ")";
            p += a + ops[rng() % std::size(ops)];
        }
        const int icase = static_cast<int>(rng() % 2);
        regex_t probe;
        if (regcomp(&probe, p.c_str(), REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0)) != 0) continue;
        regfree(&probe);
        const std::vector<uint64_t> want = regexec_lines(p.c_str(), icase, data);
        Outcome got = engine_lines(p.c_str(), icase, data, SIZE_MAX);
        ASSERT_EQ(got.lines, want) << "pattern '" << p << "'" << (icase ? " -i" : "");
        ++compared;
    }
    EXPECT_GT(compared, 2000);
}

// Literal candidates many lines apart, some inside lines that do not match,
// across chunk boundaries and in lines longer than a chunk.
TEST(RegexEngine, LiteralPrefilterKeepsLineNumbers) {
    std::string data;
    std::mt19937 rng(7);
    for (int i = 0; i < 40000; ++i) {
        switch (rng() % 50) {
            case 0: data += "in Knuth volume 1\n"; break;
            case 1: data += "knuth in lower case\n"; break;
            case 2: data += "Dijkstra\r\n"; break;
            case 3: data += std::string(i % 97 == 0 ? 300000 : 300, 'y') + "Fibonacci\n"; break;
            case 4: data += std::string("Fibonacci\0x\n", 12); break;
            case 5: data += std::string("x\0Fibonacci\n", 12); break;
            default: data += "filler text " + std::to_string(i) + "\n"; break;
        }
    }
    for (const char *p : {"Knuth|Dijkstra|Fibonacci", "^(Knuth|Dijkstra)$", "[0-9]+7$", "Fibonacci$"})
        for (int icase : {0, 1}) {
            const std::vector<uint64_t> want = regexec_lines(p, icase, data);
            EXPECT_EQ(engine_lines(p, icase, data, SIZE_MAX).lines, want) << p;
            EXPECT_EQ(engine_lines(p, icase, data, 100003).lines, want) << p;
        }
}

}  // namespace
