// The command line's argument grammar. Number texts are taken as the C
// conversion functions read them: text that is no number gives 0, which for
// every limit means the engine default.
#include "args.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

int32_t to_i32(const char *text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

void add_word(ParsedArgs &p, const char *word) {
    if (p.word_count < kMaxWords) p.words[p.word_count++] = word;
}

}  // namespace

uint64_t parse_size(const char *text) {
    char *end = nullptr;
    double v = std::strtod(text, &end);
    switch (std::tolower(static_cast<unsigned char>(*end))) {
    case 'k': v *= 1024.0; break;
    case 'm': v *= 1048576.0; break;
    case 'g': v *= 1073741824.0; break;
    default: break;
    }
    // Truncation toward zero; a negative product goes through int64_t, so -1
    // lifts the limit. Values no integer type holds are clamped (and NaN is
    // 0, the default) instead of being converted with undefined results.
    if (std::isnan(v)) return 0;
    if (v < 0) {
        if (v <= -9223372036854775808.0) return uint64_t{1} << 63;
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

ParsedArgs parse_args(int argc, char *const *argv) {
    ParsedArgs p;
    quillarch_limits_default(&p.lim);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const bool has_value = i + 1 < argc;
        if (is(a, "-j") && has_value) {
            p.lim.threads = to_i32(argv[++i]);
        } else if (std::strncmp(a, "-j", 2) == 0 && a[2] != '\0') {
            p.lim.threads = to_i32(a + 2);
        } else if (is(a, "--no-nested")) {
            p.lim.nested = 0;
        } else if (is(a, "--max-depth") && has_value) {
            p.lim.max_depth = to_i32(argv[++i]);
        } else if (is(a, "--max-total") && has_value) {
            p.lim.max_total = parse_size(argv[++i]);
        } else if (is(a, "--max-entry") && has_value) {
            p.lim.max_entry = parse_size(argv[++i]);
        } else if (is(a, "--max-ratio") && has_value) {
            p.lim.max_ratio = std::strtod(argv[++i], nullptr);
        } else if (is(a, "--max-entries") && has_value) {
            p.lim.max_entries = std::strtoull(argv[++i], nullptr, 10);
        } else if (is(a, "-i")) {
            p.search.icase = 1;
        } else if (is(a, "--regex")) {
            p.search.regex = 1;
        } else if (is(a, "--binary")) {
            p.search.binary = 1;
        } else if (is(a, "--max-matches") && has_value) {
            p.search.max_matches = std::strtoull(argv[++i], nullptr, 10);
        } else if (is(a, "--json")) {
            p.json_out = 1;
        } else if (is(a, "-q")) {
            p.quiet = 1;
        } else if (is(a, "-h") || is(a, "--help")) {
            p.outcome = ParseOutcome::help;
            return p;
        } else if (is(a, "-d") && p.word_count == 0) {
            add_word(p, a);  // the extract command, only in first place
        } else if (a[0] == '-' && a[1] != '\0' && p.word_count == 0) {
            p.outcome = ParseOutcome::unknown_option;
            p.bad_option = a;
            return p;
        } else {
            // After the command word anything is a word: a search pattern may
            // start with "-", and an option lacking its value stands as one.
            add_word(p, a);
        }
    }
    return p;
}

Command command_for(const char *w) {
    if (is(w, "list") || is(w, "ls")) return Command::list;
    if (is(w, "extract") || is(w, "x") || is(w, "-d")) return Command::extract;
    if (is(w, "test") || is(w, "t")) return Command::test;
    if (is(w, "cat")) return Command::cat;
    if (is(w, "search") || is(w, "grep")) return Command::search;
    if (is(w, "info")) return Command::info;
    if (is(w, "formats")) return Command::formats;
    return Command::none;
}
