// The command line's argument grammar: the options of the table anywhere,
// "-d" as the first word, and the positional words.
#include "args.h"

#include "options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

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

namespace {

// One option of the table at argv[i], if it is one: applied, with i moved
// past a value it took. False when the word is no option or an option whose
// value is missing (the word then stands as itself).
bool take_option(ParsedArgs &p, int argc, char *const *argv, int &i) {
    const char *a = argv[i];
    if (const OptionSpec *o = find_option(a)) {
        if (o->help) {
            p.outcome = ParseOutcome::help;
            return true;
        }
        if (!o->value_name) {
            o->apply(p, nullptr);
            return true;
        }
        if (i + 1 < argc) {
            o->apply(p, argv[++i]);
            return true;
        }
    }
    for (const OptionSpec &o : option_table()) {
        const size_t n = std::strlen(o.name);
        if (o.attached && std::strncmp(a, o.name, n) == 0 && a[n] != '\0') {
            o.apply(p, a + n);
            return true;
        }
    }
    return false;
}

}  // namespace

ParsedArgs parse_args(int argc, char *const *argv) {
    ParsedArgs p;
    quillarch_limits_default(&p.lim);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (take_option(p, argc, argv, i)) {
            if (p.outcome == ParseOutcome::help) return p;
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
