// The man page renders without a warning and documents every command word,
// option and environment variable the program knows.
#include "support/fixtures.h"
#include "usage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Checks the man page in two ways: that it renders quietly with its main sections, and that it
// names what the program accepts. The second check collects the words set in bold in the roff
// source, then looks up each option that print_usage writes and a fixed list of further words in
// that set.
const std::string kPage = std::string(QUILLARCH_SOURCE_DIR) + "/doc/quillarch.1";

fx::RunResult sh(const std::string &script, const std::map<std::string, std::string> &env = {}) {
    fx::RunOptions o;
    o.bin = "/bin/sh";
    o.env = env;
    return fx::run_quillarch({"-c", script}, o);
}

TEST(ManPage, RendersWithoutWarnings) {
    // -ww turns on all of groff's warnings. They go to standard error, so the rendered page can be
    // thrown away and an empty err means none were given.
    const fx::RunResult groff = sh("groff -ww -man -Tutf8 '" + kPage + "' >/dev/null");
    EXPECT_EQ(groff.code, 0);
    EXPECT_EQ(groff.err, "");

    // cat as the pager keeps man from waiting for a key, and the fixed width makes the layout
    // independent of the terminal.
    const fx::RunResult man = sh("man -l '" + kPage + "'", {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}});
    EXPECT_EQ(man.code, 0);
    EXPECT_EQ(man.err, "");
    // The newline on both sides makes the name match only as a whole unindented line, so a mention
    // inside a paragraph does not count.
    for (const char *section : {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "OUTPUT", "NESTED ARCHIVES",
                                "EXTRACTION", "LIMITS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(man.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

// The words set in bold in the page (".B", ".BR", ".BI" lines), with roff's
// "\-" read as "-".
std::set<std::string> bold_words() {
    std::string page = fx::read_file(kPage), plain;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') {
            plain += '-';
            ++i;
        } else {
            plain += page[i];
        }
    }
    std::set<std::string> words;
    std::istringstream lines(plain);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".B", 0) != 0) continue;
        std::string word;
        // Reading starts at the first space, which skips the macro name; a line without a space
        // gives an empty string and no words. Spaces, quotes, commas and parentheses end a word,
        // so ".BR cat (1)" yields "cat" and "1".
        for (char c : line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' '))) {
            if (c == ' ' || c == '"' || c == ',' || c == '(' || c == ')') {
                if (!word.empty()) words.insert(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.insert(word);
    }
    return words;
}

TEST(ManPage, DocumentsEveryCommandOptionAndVariable) {
    const std::set<std::string> bold = bold_words();
    // Every option of the usage text...
    char *text = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    print_usage(m);
    // The buffer and its length are valid only after the stream is flushed or closed, so fclose
    // comes before they are read. The buffer belongs to the caller, hence the free below.
    fclose(m);
    std::istringstream usage(std::string(text, len));
    free(text);
    int options = 0;
    for (std::string line; std::getline(usage, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        // For "  -q  text" the next space is at 4, so 4 - 2 = 2 characters are taken: "-q".
        // Without a space the huge count is cut at the end of the line.
        std::string word = line.substr(2, line.find(' ', 2) - 2);
        ++options;
        EXPECT_TRUE(bold.count(word)) << word;
    }
    // The exact count shows that the loop recognised the option lines at all, and it has to change
    // when the usage text gains or loses one.
    EXPECT_EQ(options, 13);
    // ...and the words and variables it does not list.
    for (const char *word : {"-h", "--help", "-V", "--version", "list", "ls", "extract", "x", "-d", "test", "t",
                             "cat", "search", "grep", "info", "formats", "daemon", "daemon-status", "daemon-stop",
                             "TMPDIR", "QUILLARCH_TORGPU", "QUILLARCH_TORGPU_MODE", "QUILLARCH_BRENZ",
                             "QUILLARCH_GPU_BIN"})
        EXPECT_TRUE(bold.count(word)) << word;
}

}  // namespace
