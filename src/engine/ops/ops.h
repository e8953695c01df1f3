// Operations, internal declarations: what is done with each delivered entry.
#pragma once

#include "../walk/walk.h"

#include <regex.h>

#include <algorithm>
#include <memory>
#include <string>

namespace re2 {
class RE2;
}

struct ExtractContext {
    const char *destdir;  // not copied: the caller keeps it alive for the walk
    // Set by quillarch_extract: destdir opened once for the walk (-1: every
    // call opens it itself), an id unique to the walk that scopes each
    // thread's cached directories (0: none kept), and the process umask
    // (-1: unknown, every file gets its mode set after writing).
    int dest_fd = -1;
    uint64_t walk_id = 0;
    int umask_bits = -1;
    // 1 while files are written unnamed (O_TMPFILE) and linked in when
    // complete; 0 once the file system refused that: named temporary files.
    std::atomic<int> unnamed_files{1};
    // Set by quillarch_extract when a pool writes the entries the walk
    // thread delivers (null: every entry is written where it is delivered).
    struct ExtractPipeline *pipeline = nullptr;
};
// Creates path and its parents; 0 when it is a directory afterwards.
int mkdirs(const char *path);
int extract_cb(const Entry *e, const Source *src, void *user);
// True when a path from archive content must not be used: empty, absolute,
// a drive prefix, or a ".." component (slash and backslash both separate).
bool path_refused(const char *path);

int test_cb(const Entry *e, const Source *src, void *user);

struct CatContext {
    const char *pattern;
    OutputSink sink;
    void *sink_user;
    uint64_t matched;
};
int cat_cb(const Entry *e, const Source *src, void *user);

// The fixed-string line test: the pattern as a contiguous run of bytes,
// with "A"-"Z" compared as "a"-"z" on both sides when icase is set (no other
// folding). An empty pattern matches nothing.
struct FixedPattern {
    std::string bytes;  // the pattern, folded when icase is set
    bool icase = false;
};
constexpr size_t kNotFound = static_cast<size_t>(-1);
// 0, or -1 when out of memory (no message set).
int fixed_pattern_init(FixedPattern *f, const char *pattern, int icase);
// Offset of the leftmost occurrence in hay[0, n), or kNotFound.
size_t fixed_find(const FixedPattern &f, const unsigned char *hay, size_t n);
// Line feeds in p[0, n).
uint64_t count_newlines(const unsigned char *p, size_t n);
// The same two without SIMD: what architectures other than x86-64 run.
size_t fixed_find_portable(const FixedPattern &f, const unsigned char *hay, size_t n);
uint64_t count_newlines_portable(const unsigned char *p, size_t n);

// How --regex lines are tested. regcomp always compiles the expression (it
// alone decides "bad regex: %s"); when the expression is one whose meaning
// RE2 shares exactly, RE2 searches whole blocks of lines instead of regexec
// testing each line.
enum class RegexMode {
    kRegexec,    // regexec on every line
    kLiterals,   // lines holding one of the required literals get the line test
    kBlockScan,  // RE2 over the block finds the next line that may match
};
constexpr size_t kMaxLiterals = 8;  // alternatives the literal prefilter looks for
struct RegexProgram {
    RegexMode mode = RegexMode::kRegexec;
    std::unique_ptr<re2::RE2> line_re;   // the expression over one line's text
    std::unique_ptr<re2::RE2> block_re;  // the same over a block of whole lines
    std::vector<FixedPattern> literals;  // kLiterals: one occurs in every match
    bool cr_lines_apart = false;         // kBlockScan: lines ending in CR LF get the line test
    RegexProgram();
    ~RegexProgram();
};
// Chooses the mode for an expression regcomp accepted; 0, or -1 when out of
// memory (no message set).
int regex_program_build(RegexProgram *rp, const char *pattern, int icase);
// The line test in RE2 (not kRegexec): the text up to its first NUL.
bool regex_line_matches(const RegexProgram &rp, const unsigned char *p, size_t len);
// The prefilter's place in one block of lines.
struct RegexCursor {
    static constexpr size_t kUnknown = static_cast<size_t>(-2);
    size_t next[kMaxLiterals];
    RegexCursor() { std::fill(next, next + kMaxLiterals, kUnknown); }
};
// In b[0, len), a block of whole lines (b[len-1] a line feed), the offset at
// or after from (a line start) of the first place whose line may match, or
// kNotFound. Lines without a match are never named. In kBlockScan the block
// must hold no NUL (nor, with cr_lines_apart, a line ending in CR LF), and
// *exact is set: the line matches unless it ends in CR LF, when the line
// test decides; in kLiterals the line test always decides.
size_t regex_block_find(const RegexProgram &rp, RegexCursor *cur, const unsigned char *b, size_t from, size_t len,
                        bool *exact);

struct SearchContext {
    SearchOptions opts{};
    regex_t re{};
    int has_regex = 0;
    RegexProgram program;  // when has_regex is set
    MatchCallback cb = nullptr;
    void *match_user = nullptr;
    std::atomic<uint64_t> match_count{0};
    std::mutex report_mutex;  // held around every call of cb
    FixedPattern fixed;       // used when has_regex is 0
};
// Roughly what regcomp would spend on an extended expression: the nodes it
// builds times how deeply optional copies nest (saturating just above
// kRegexMaxCost); above kRegexMaxCost it is refused.
constexpr uint64_t kRegexMaxCost = uint64_t{1} << 24;
constexpr uint64_t kRegexMaxNodes = uint64_t{1} << 19;  // and at most this many nodes
uint64_t regex_cost(const char *pattern);

// Copies the options and compiles the pattern ("bad regex: %s"; one whose
// compilation would grow without bound, "regex too complex: %s"); 0 or -1.
int search_prepare(SearchContext *s, const SearchOptions *opts, MatchCallback cb, void *match_user);
// Frees what search_prepare made.
void search_release(SearchContext *s);
int search_cb(const Entry *e, const Source *src, void *user);
