// Streaming search: line cutting (CR, last line, the 1 MiB cap), the binary
// skip, fixed strings with ASCII-only folding, regular expressions, the match
// limit on one and on several threads, and the fixed-string finder itself.
#include "ops/ops.h"
#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/mem_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace {

using fx::MemSource;

struct Report {
    std::string chain, name;
    uint64_t line;
    std::string text;
    bool operator==(const Report &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Report &r) {
    return os << r.chain << "!" << r.name << ":" << r.line << ":" << r.text;
}

struct Collector {
    std::vector<Report> reports;
    int answer = 0;  // what the callback returns
    static int cb(const char *chain, const char *name, uint64_t line, const char *text, void *user) {
        auto *c = static_cast<Collector *>(user);
        c->reports.push_back({chain, name, line, text});
        return c->answer;
    }
};

struct Search {
    SearchContext ctx;
    Collector got;
    explicit Search(const char *pattern, int regex = 0, int icase = 0, int binary = 0, uint64_t max = 0) {
        SearchOptions o{pattern, regex, icase, binary, max};
        EXPECT_EQ(search_prepare(&ctx, &o, Collector::cb, &got), 0) << quillarch_last_error();
    }
    ~Search() { search_release(&ctx); }
    int run(const std::string &data, size_t piece = SIZE_MAX, const char *name = "f.txt") {
        Entry e = fx::file_entry(name);
        MemSource m(data, piece);
        Source s = m.source();
        return search_cb(&e, &s, &ctx);
    }
    std::vector<std::pair<uint64_t, std::string>> lines() const {
        std::vector<std::pair<uint64_t, std::string>> out;
        for (const auto &r : got.reports) out.emplace_back(r.line, r.text);
        return out;
    }
};

using Lines = std::vector<std::pair<uint64_t, std::string>>;

// Each case is searched whole and in pieces of 1 and 7 bytes: the chunk
// boundaries must not change a result. (binary on: some lines hold a NUL.)
TEST(SearchLines, CutsLinesTheSameWayWhateverTheReadSizes) {
    const struct {
        const char *pattern;
        int regex;
        std::string data;
        Lines want;
    } cases[] = {
        {"ab", 0, "ab\nxx\nab\n", {{1, "ab"}, {3, "ab"}}},
        {"ab", 0, "x\r\nab\r\nab\rc\n", {{2, "ab"}, {3, "ab\rc"}}},  // one final CR removed, inner CR kept
        {"ab", 0, "x\nlast ab", {{2, "last ab"}}},                   // last line without a line feed
        {"ab", 0, "x\nlast ab\r", {{2, "last ab\r"}}},                // which keeps its CR
        {"ab", 0, "ab\r\r\n", {{1, "ab\r"}}},
        {"ab\r", 0, "ab\r\nab\rc\n", {{2, "ab\rc"}}},                 // the removed CR is not matched
        {"b\nc", 0, "ab\ncd\n", {}},                                  // no line holds a line feed
        {"x", 0, std::string("a\0x\n", 4), {{1, "a"}}},               // NUL inside a line takes part (text is cut at it)
        {"x", 1, std::string("a\0x\n", 4), {}},                       // but not for an expression
        {"^$", 1, "a\n\nb\n\n", {{2, ""}, {4, ""}}},
        {"a+b", 1, "xaab\r\nab\nb\n", {{1, "xaab"}, {2, "ab"}}},
        {"", 0, "a\n\nb\n", {}},                                      // an empty fixed pattern matches nothing
        {"aaa", 0, "aa\naaa\naaaa\n", {{2, "aaa"}, {3, "aaaa"}}},
        {"needle", 0, "", {}},
        {"z", 0, "\n\n\nz", {{4, "z"}}},
    };
    for (const auto &c : cases) {
        for (size_t piece : {SIZE_MAX, size_t(1), size_t(7)}) {
            Search s(c.pattern, c.regex, 0, /*binary=*/1);
            EXPECT_EQ(s.run(c.data, piece), 0);
            EXPECT_EQ(s.lines(), c.want) << "pattern '" << c.pattern << "' piece " << piece;
            EXPECT_EQ(s.ctx.match_count.load(), c.want.size());
        }
    }
}

TEST(SearchLines, ReportsCarryChainAndName) {
    Search s("hit");
    Entry e = fx::file_entry("docs/a.txt", "outer.zip!inner.tar");
    MemSource m("no\nhit here\n");
    Source src = m.source();
    EXPECT_EQ(search_cb(&e, &src, &s.ctx), 0);
    EXPECT_EQ(s.got.reports, (std::vector<Report>{{"outer.zip!inner.tar", "docs/a.txt", 2, "hit here"}}));
}

// A line keeps its first 1,048,575 bytes; the rest up to its line feed is
// dropped, and the next line still has the right number.
TEST(SearchLines, OverlongLineIsCappedAndNumberingGoesOn) {
    constexpr size_t kCap = 1048575;
    std::string head = "HEAD" + std::string(kCap - 8, 'x') + "EDGE";  // exactly kCap bytes
    std::string data = "first\n" + head + "TAIL" + std::string(3 << 20, 'y') + "\nafter TAIL\nEDGETAIL\n";
    for (size_t piece : {SIZE_MAX, size_t(100000), size_t(262143)}) {
        for (const char *pattern : {"HEAD", "EDGE", "TAIL", "GET", "yy"}) {
            Search s(pattern);
            EXPECT_EQ(s.run(data, piece), 0);
            Lines want;
            std::string p = pattern;
            if (p == "HEAD" || p == "EDGE") want.emplace_back(2, head);
            if (p == "TAIL") want.emplace_back(3, "after TAIL");
            if (p == "EDGE" || p == "TAIL" || p == "GET") want.emplace_back(4, "EDGETAIL");
            EXPECT_EQ(s.lines(), want) << pattern << " piece " << piece;
        }
    }
    // Without any line feed: one line, reported once, at most kCap bytes.
    Search s("x");
    EXPECT_EQ(s.run(std::string(5 << 20, 'x'), 262144), 0);
    ASSERT_EQ(s.got.reports.size(), 1u);
    EXPECT_EQ(s.got.reports[0].line, 1u);
    EXPECT_EQ(s.got.reports[0].text.size(), kCap);
}

// The binary test looks at the first 8,192 bytes of the first read only.
TEST(SearchBinary, NulInTheFirst8192BytesOfTheFirstReadSkips) {
    auto with_nul_at = [](size_t at, size_t size) {
        std::string d = fx::text_lines(size / 8, "match");
        d.resize(size, '\n');
        d[at] = '\0';
        return d;
    };
    const std::string at8191 = with_nul_at(8191, 262144), at8192 = with_nul_at(8192, 262144);
    Search s1("match");
    EXPECT_EQ(s1.run(at8191), 0);
    EXPECT_TRUE(s1.got.reports.empty());
    EXPECT_EQ(s1.ctx.match_count.load(), 0u);

    Search s2("match");
    EXPECT_EQ(s2.run(at8192), 0);
    EXPECT_FALSE(s2.got.reports.empty());

    Search s3("match");  // the first read returns 100 bytes: a NUL at 150 is not looked at
    EXPECT_EQ(s3.run(with_nul_at(150, 4096), 100), 0);
    EXPECT_FALSE(s3.got.reports.empty());

    Search s4("match", 0, 0, /*binary=*/1);
    EXPECT_EQ(s4.run(with_nul_at(0, 4096)), 0);
    EXPECT_FALSE(s4.got.reports.empty());
}

TEST(SearchFold, IgnoreCaseFoldsAsciiLettersOnly) {
    const struct {
        const char *pattern;
        std::string text;
        bool hit;
    } cases[] = {
        {"HELLO", "say hello", true},   {"hello", "SAY HeLLo", true}, {"h3llo_", "H3LLO_", true},
        {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\xa9", false},  // É is not folded to é
        {"\xc9", "\xe9", false},                            // nor Latin-1 capitals
        {"`", "@", false},  {"@", "`", false}, {"[", "{", false}, {"_", "\x7f", false}, {"a", "A", true},
        {"zZ", "Zz", true},
    };
    for (const auto &c : cases) {
        Search s(c.pattern, 0, 1);
        EXPECT_EQ(s.run(c.text + "\n"), 0);
        EXPECT_EQ(s.got.reports.size(), c.hit ? 1u : 0u) << c.pattern << " in " << c.text;
        Search exact(c.pattern);
        EXPECT_EQ(exact.run(c.text + "\n"), 0);
        EXPECT_EQ(exact.got.reports.size(), c.pattern == c.text ? 1u : 0u) << c.pattern;
    }
    Search re("HEL+O", 1, 1);
    EXPECT_EQ(re.run("x\nhelllo\n"), 0);
    EXPECT_EQ(re.lines(), (Lines{{2, "helllo"}}));
}

TEST(SearchRegex, CompileFailureIsReportedBeforeAnyWalk) {
    SearchOptions o{"a(b", 1, 0, 0, 0};
    uint64_t count = 12345;
    EXPECT_EQ(quillarch_search("/nonexistent/archive", &o, nullptr, Collector::cb, nullptr, nullptr, &count), -1);
    EXPECT_STREQ(quillarch_last_error(), "bad regex: a(b");
    EXPECT_EQ(count, 12345u);
    // A fixed string with the same text is fine; the walk then fails on the path.
    o.regex = 0;
    EXPECT_EQ(quillarch_search("/nonexistent/archive", &o, nullptr, Collector::cb, nullptr, nullptr, &count), -1);
    EXPECT_EQ(std::string(quillarch_last_error()).rfind("stat /nonexistent/archive: ", 0), 0u);
    EXPECT_EQ(count, 0u);
}

TEST(SearchEntries, DirectoriesAreNotReadAndFailuresStopTheEntry) {
    Search s("a");
    Entry dir = fx::file_entry("d/");
    dir.is_dir = 1;
    MemSource unread("a\n", SIZE_MAX, 0);
    Source us = unread.source();
    EXPECT_EQ(search_cb(&dir, &us, &s.ctx), 0);
    EXPECT_EQ(unread.reads, 0);

    // A read failure after two matching lines: both stay reported.
    Entry e = fx::file_entry("bad");
    MemSource failing("a1\na2\na3\n", 3, 6);
    Source fs = failing.source();
    EXPECT_EQ(search_cb(&e, &fs, &s.ctx), -1);
    EXPECT_STREQ(quillarch_last_error(), "corrupt test member");
    EXPECT_EQ(s.lines(), (Lines{{1, "a1"}, {2, "a2"}}));

    // The callback's own non-zero value stops the entry and comes back.
    Search stop("a");
    stop.got.answer = 5;
    EXPECT_EQ(stop.run("a\na\n"), 5);
    EXPECT_EQ(stop.got.reports.size(), 1u);
}

TEST(SearchLimit, MaxMatchesWithOneThread) {
    Search s("m", 0, 0, 0, /*max=*/2);
    EXPECT_EQ(s.run("m1\nm2\nm3\n", 1), kSearchStop);
    EXPECT_EQ(s.lines(), (Lines{{1, "m1"}, {2, "m2"}}));
    // A later entry is not read at all.
    Entry e = fx::file_entry("later");
    MemSource later("m\n");
    Source ls = later.source();
    EXPECT_EQ(search_cb(&e, &ls, &s.ctx), kSearchStop);
    EXPECT_EQ(later.reads, 0);
    EXPECT_EQ(s.ctx.match_count.load(), 2u);

    Search last("m", 0, 0, 0, 1);  // the limit reached on a last line without a line feed
    EXPECT_EQ(last.run("x\nm"), kSearchStop);
    EXPECT_EQ(last.lines(), (Lines{{2, "m"}}));

    Search unlimited("m");
    EXPECT_EQ(unlimited.run(fx::text_lines(1000, "m")), 0);
    EXPECT_EQ(unlimited.got.reports.size(), 1000u);
}

// Several threads searching entries at once: no more than max_matches
// reports in all, never two at once, and each entry's reports in line order.
struct ConcurrentCollector {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<Report> reports;  // written only inside the callback (report_mutex)
    static int cb(const char *chain, const char *name, uint64_t line, const char *text, void *user) {
        auto *c = static_cast<ConcurrentCollector *>(user);
        if (c->inside.fetch_add(1) != 0) ++c->overlaps;
        c->reports.push_back({chain, name, line, text});
        std::this_thread::yield();
        c->inside.fetch_sub(1);
        return 0;
    }
};

void search_threads(uint64_t max, ConcurrentCollector &col, SearchContext &ctx, std::vector<int> &results) {
    constexpr int kThreads = 8;
    SearchOptions o{"hit", 0, 0, 0, max};
    ASSERT_EQ(search_prepare(&ctx, &o, ConcurrentCollector::cb, &col), 0);
    const std::string data = fx::text_lines(2000, "hit");
    std::vector<std::string> names;
    for (int i = 0; i < kThreads; ++i) names.push_back("e" + std::to_string(i));
    results.assign(kThreads, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            Entry e = fx::file_entry(names[i].c_str());
            MemSource m(data, 4000);
            Source s = m.source();
            results[i] = search_cb(&e, &s, &ctx);
        });
    for (auto &t : threads) t.join();
    search_release(&ctx);
}

THREADED_TEST(SearchConcurrent, MaxMatchesIsExactAcrossThreads) {
    ConcurrentCollector col;
    SearchContext ctx;
    std::vector<int> results;
    search_threads(100, col, ctx, results);
    EXPECT_EQ(col.reports.size(), 100u);
    EXPECT_GE(ctx.match_count.load(), 100u);
    EXPECT_EQ(col.overlaps.load(), 0);
    for (int r : results) EXPECT_EQ(r, kSearchStop);
}

THREADED_TEST(SearchConcurrent, EveryMatchReportedOnceInLineOrderPerEntry) {
    ConcurrentCollector col;
    SearchContext ctx;
    std::vector<int> results;
    search_threads(0, col, ctx, results);
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_EQ(col.overlaps.load(), 0);
    EXPECT_EQ(col.reports.size(), 8u * 2000u);
    EXPECT_EQ(ctx.match_count.load(), 8u * 2000u);
    std::map<std::string, uint64_t> last;
    for (const auto &r : col.reports) {
        EXPECT_EQ(r.line, last[r.name] + 1) << r.name;
        EXPECT_EQ(r.text, "hit " + std::to_string(r.line));
        last[r.name] = r.line;
    }
}

// The finder against a plain left-to-right comparison, on texts full of
// near-misses (a small alphabet with both cases and the folding edges).
TEST(SearchFinder, AgreesWithPlainComparison) {
    std::mt19937 rng(42);
    const std::string alphabet = "aAbB@`[{\n\xc9\xe9";
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (int round = 0; round < 3000; ++round) {
        const size_t n = rng() % 200, m = 1 + rng() % 6;
        std::string text, pat;
        for (size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        for (size_t i = 0; i < m; ++i) pat += alphabet[rng() % 4];
        const int icase = static_cast<int>(rng() % 2);
        FixedPattern f;
        ASSERT_EQ(fixed_pattern_init(&f, pat.c_str(), icase), 0);
        size_t want = kNotFound;
        for (size_t i = 0; i + m <= n && want == kNotFound; ++i) {
            bool eq = true;
            for (size_t k = 0; k < m && eq; ++k) {
                unsigned char a = static_cast<unsigned char>(text[i + k]), b = static_cast<unsigned char>(pat[k]);
                eq = icase ? fold(a) == fold(b) : a == b;
            }
            if (eq) want = i;
        }
        const size_t off = rng() % 8;  // unaligned starts
        std::string shifted = std::string(off, 'z') + text;
        const auto *at = reinterpret_cast<const unsigned char *>(shifted.data()) + off;
        const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
        // The build's finder and the portable one that other architectures run.
        EXPECT_EQ(fixed_find(f, at, n), want) << "pattern '" << pat << "' icase " << icase << " text '" << text << "'";
        EXPECT_EQ(fixed_find_portable(f, at, n), want)
            << "portable: pattern '" << pat << "' icase " << icase << " text '" << text << "'";
        EXPECT_EQ(count_newlines(at, n), lines);
        EXPECT_EQ(count_newlines_portable(at, n), lines);
    }
    const std::string many(100000, '\n');
    EXPECT_EQ(count_newlines(reinterpret_cast<const unsigned char *>(many.data()), many.size()), 100000u);
    EXPECT_EQ(count_newlines_portable(reinterpret_cast<const unsigned char *>(many.data()), many.size()), 100000u);
}

}  // namespace
