// Listing, JSON, match and statistics lines, written to a memory stream.
#include "cli_support.h"
#include "output.h"

#include <gtest/gtest.h>

namespace {

using cli_test::capture;

// Checks the text writers without starting the binary: each one prints to a memory stream through
// capture(), and the result is compared byte for byte. escaped() wraps the JSON escaper, and
// entry() builds a listing record whose flags a test then sets as needed. The writers take plain
// records, so sizes, times and line numbers can be chosen to hit column widths and limits. The
// expected strings are the output format itself, and changing one means changing what users and
// scripts read.
std::string escaped(const std::string &text) {
    return capture([&](FILE *f) { write_json_escaped(f, text.c_str()); });
}

// Chain comes before name. The flags start at zero through e{}, so a test sets only those it wants
// to see in the line.
Entry entry(const char *chain, const char *name, int64_t size) {
    Entry e{};
    e.name = name;
    e.chain = chain;
    e.size = size;
    e.packed_size = -1;
    return e;
}

TEST(CliOutput, JsonEscapingByteByByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\tb", "a\\u0009b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\f", "C:\\\\dir\\\\f"},
        {"\x01\x1f\n\r", "\\u0001\\u001f\\u000a\\u000d"},
        {" ~\x7f", " ~\x7f"},                   // 32 and up stay, 127 included
        {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},  // high bytes, valid UTF-8 or not
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// The size is right-aligned in 12 columns: 5 gets eleven spaces, 123456789012 fits exactly, and a
// 13-digit size widens the line instead of being cut. An unknown size of -1 prints as 0. A chain
// is joined to the name with "!", which is left out when the chain is empty.
TEST(CliOutput, PlainListingLines) {
    struct Case {
        Entry e;
        const char *line;
    } cases[] = {
        {entry("", "a.txt", 5), "           5  a.txt\n"},
        {entry("", "unknown.bin", -1), "           0  unknown.bin\n"},
        {entry("inner.tar", "a/b", 123456789012), "123456789012  inner.tar!a/b\n"},
        {entry("x.zip!in.tgz", "deep", 9999999999999), "9999999999999  x.zip!in.tgz!deep\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(capture([&](FILE *f) { write_list_line(f, &c.e, false); }), c.line);

    Entry link = entry("", "l", 0);
    link.is_link = 1;
    EXPECT_EQ(capture([&](FILE *f) { write_list_line(f, &link, false); }),
              "           0  l -> (link, skipped on extract)\n");
    // With both flags set, the link note comes before the encrypted note.
    Entry both = entry("c", "s", 7);
    both.is_link = 1;
    both.is_encrypted = 1;
    EXPECT_EQ(capture([&](FILE *f) { write_list_line(f, &both, false); }),
              "           7  c!s -> (link, skipped on extract) (encrypted)\n");
}

TEST(CliOutput, JsonListingLines) {
    // Quote, tab and backslash are spread over chain and name to show that both fields are
    // escaped. The size of -1 becomes 0 here too, so a reader cannot tell unknown from empty.
    Entry e = entry("in\"ner.tar", "a\tb\\c", -1);
    e.is_dir = 1;
    EXPECT_EQ(capture([&](FILE *f) { write_list_line(f, &e, true); }),
              "{\"chain\":\"in\\\"ner.tar\",\"name\":\"a\\u0009b\\\\c\",\"size\":0,\"dir\":1,"
              "\"link\":0,\"encrypted\":0}\n");
    Entry f2 = entry("", "x", 42);
    f2.is_link = 1;
    f2.is_encrypted = 1;
    // All fields are present even when empty or zero, and the flags are the numbers 0 and 1, not
    // true and false.
    EXPECT_EQ(capture([&](FILE *f) { write_list_line(f, &f2, true); }),
              "{\"chain\":\"\",\"name\":\"x\",\"size\":42,\"dir\":0,\"link\":1,\"encrypted\":1}\n");
}

TEST(CliOutput, MatchLineCutsTheLineAt300Bytes) {
    EXPECT_EQ(capture([](FILE *f) { write_match_line(f, "", "notes.txt", 12, "hello world"); }),
              "notes.txt:12:hello world\n");
    EXPECT_EQ(capture([](FILE *f) { write_match_line(f, "in.tar", "a/b", 1, "x"); }),
              "in.tar!a/b:1:x\n");
    // 304 bytes: the cut must drop exactly the four of "TAIL" and still end the line with a
    // newline.
    const std::string longline = std::string(300, 'a') + "TAIL";
    // The largest 64-bit value as line number would come out as -1 if it were printed as signed.
    EXPECT_EQ(capture([&](FILE *f) { write_match_line(f, "", "n", 18446744073709551615ULL, longline.c_str()); }),
              "n:18446744073709551615:" + std::string(300, 'a') + "\n");
}

TEST(CliOutput, StatisticsLine) {
    WalkStats st{};
    st.entries = 5;
    st.dirs = 1;
    st.links_skipped = 2;
    st.encrypted_skipped = 3;
    st.bytes_out = 2500000;
    // Not part of the line: the 999 must not show up, and the throughput is based on bytes_out.
    st.input_bytes = 999;
    st.nested_archives = 4;
    st.seconds = 0.5;
    // 2500000 bytes in 0.5 s is 5000000 per second, printed as 5.0 because MB means 10^6 bytes;
    // with 2^20 it would read 4.8.
    EXPECT_EQ(capture([&](FILE *f) { write_stats_line(f, "test OK", &st, "cpu"); }),
              "test OK: 5 entries (1 dirs, 4 nested archives, 2 links skipped, 3 encrypted "
              "skipped), 2500000 bytes out, 0.500s, 5.0 MB/s backend=cpu\n");

    WalkStats zero{};  // no time measured: throughput 0, never a division by 0
    zero.bytes_out = 10;
    EXPECT_EQ(capture([&](FILE *f) { write_stats_line(f, "list", &zero, "native-cpu"); }),
              "list: 0 entries (0 dirs, 0 nested archives, 0 links skipped, 0 encrypted "
              "skipped), 10 bytes out, 0.000s, 0.0 MB/s backend=native-cpu\n");
}

}  // namespace
