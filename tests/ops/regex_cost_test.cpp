// Patterns whose compilation would grow without bound are refused before
// regcomp sees them; every pattern of real use is left to regcomp.
#include "ops/ops.h"

#include <gtest/gtest.h>

#include <regex.h>

#include <string>

#include "support/fixtures.h"

namespace {

TEST(RegexCost, StackedAndNestedRepetitionsAreRefused) {
    const std::string refused[] = {
        "]s\nsl" + std::string(25, '+'),  // the input a fuzzer found: 5 GB inside regcomp
        "a" + std::string(21, '+'),
        "((a{1,100}){1,100}){1,100}",
        "x{1,32767}{1,32767}",
        "[a-z]{1,32767}",  // a single interval: 8 GB in regcomp
        "a{1,10000}",
        "liAni?" + std::string(17, '+'),  // a fuzzer's find: minutes in regcomp's epsilon closures
        "i*" + std::string(12, '+'),
        "(a|b)?" + std::string(12, '+'),
        "|b*{1,76}++",  // a fuzzer's find: 12 s in regcomp with little memory
        "b*{1,300}+",
        "(|b.){2443}++",  // a fuzzer's find: an empty alternative makes the group nullable
        "(b*{0,7}+{27,})",  // and another: loops inside every nullable copy
        "27}{777}{77}+{27}}",  // and one with many nodes: 680 MB in regcomp
        "(((((((((((((((((((((a+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+",
    };
    for (const std::string &p : refused) EXPECT_GT(regex_cost(p.c_str()), kRegexMaxCost) << p;

    const char *accepted[] = {
        "ERR(OR)?[0-9]+",  "^[[:space:]]*#include <[a-z_/]+\\.h>$", "a++", "(a{1,100}){1,100}",
        "a{1,2000}",       "Knuth|Dijkstra|Fibonacci",                "[]a-]{2,5}x{3}",
        "[[:alpha:]]]{3}", "(",                                       "a{1",
        "\\{1,99999\\}",   "x{,5}",
        "x?+",             "(a*)*(b?)+",                              "((((a*)*)*)*)*",
        "b*{1,30}+",       "(x{0,150})+",                             "(\\s*[a-z]+\\s*)+",
    };
    for (const char *p : accepted) {
        EXPECT_LE(regex_cost(p), kRegexMaxCost) << p;
        regex_t re;
        if (regcomp(&re, p, REG_EXTENDED | REG_NOSUB) == 0) regfree(&re);  // compiles, or fails on its own
    }
}

TEST(RegexCost, SearchRefusesWithAMessageBeforeCompiling) {
    fx::TempDir dir;
    const std::string path = dir.write("a.txt", "sl\n");
    const std::string pattern = "sl" + std::string(30, '+');
    SearchOptions o{pattern.c_str(), 1, 0, 0, 0};
    uint64_t count = 7;
    EXPECT_EQ(quillarch_search(path.c_str(), &o, nullptr, nullptr, nullptr, nullptr, &count), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "regex too complex: " + pattern);
}

}  // namespace
