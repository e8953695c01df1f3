// The option table. Number texts are taken as the C conversion functions
// read them: text that is no number gives 0, which for every limit means the
// engine default.
#include "options.h"

#include "args.h"

#include <cstdlib>
#include <cstring>

namespace {

// Defines the options as one table, where each row pairs a word with a function that stores its
// effect in ParsedArgs. A row with a value name needs a non-null text, because its function hands
// it straight to a number conversion; take_option calls it only when a value is there. Flag rows
// get null and ignore it. Conversions stop at the first character that does not fit, so "-j 8x"
// sets 8 threads.
int32_t to_i32(const char *text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

// In usage order; the help words are last and not in the usage text.
constexpr OptionSpec kOptions[] = {
    {"-j", "N", true, false, "threads (default: online CPUs; zip entries in parallel)", false,
     [](ParsedArgs &p, const char *v) { p.lim.threads = to_i32(v); }},
    {"--no-nested", nullptr, false, false, "do not descend into nested archives", false,
     [](ParsedArgs &p, const char *) { p.lim.nested = 0; }},
    {"--max-depth", "N", false, false, "nested depth limit (default 8)", false,
     [](ParsedArgs &p, const char *v) { p.lim.max_depth = to_i32(v); }},
    {"--max-total", "N", false, false, "max total uncompressed bytes (suffix K/M/G; bomb guard)", false,
     [](ParsedArgs &p, const char *v) { p.lim.max_total = parse_size(v); }},
    {"--max-entry", "N", false, false, "max single-entry bytes", false,
     [](ParsedArgs &p, const char *v) { p.lim.max_entry = parse_size(v); }},
    {"--max-ratio", "N", false, false, "max expansion ratio (default 1000, 10MiB grace)", false,
     [](ParsedArgs &p, const char *v) { p.lim.max_ratio = std::strtod(v, nullptr); }},
    {"--max-entries", "N", false, false, "max entry count", false,
     [](ParsedArgs &p, const char *v) { p.lim.max_entries = std::strtoull(v, nullptr, 10); }},
    {"-i", nullptr, false, false, "search: ignore case", true,
     [](ParsedArgs &p, const char *) { p.search.icase = 1; }},
    {"--regex", nullptr, false, false, "search: POSIX extended regex", false,
     [](ParsedArgs &p, const char *) { p.search.regex = 1; }},
    {"--binary", nullptr, false, false, "search: also search binary entries", true,
     [](ParsedArgs &p, const char *) { p.search.binary = 1; }},
    {"--max-matches", "N", false, false, "search: stop after N matches", true,
     [](ParsedArgs &p, const char *v) { p.search.max_matches = std::strtoull(v, nullptr, 10); }},
    {"--json", nullptr, false, false, "list: JSON lines", false,
     [](ParsedArgs &p, const char *) { p.json_out = 1; }},
    {"-q", nullptr, false, false, "quiet (no stats line)", false,
     [](ParsedArgs &p, const char *) { p.quiet = 1; }},
    {"-h", nullptr, false, true, nullptr, false, nullptr},
    {"--help", nullptr, false, true, nullptr, false, nullptr},
};

}  // namespace

// A view of static storage, valid for the whole run. take_option scans it for values joined to the
// name: "-j8" starts with "-j", so its apply function receives "8".
std::span<const OptionSpec> option_table() { return kOptions; }

// Compares whole words only, so "-j8" is not found here and is left to that scan. The pointer
// refers into the static table and must not be freed.
const OptionSpec *find_option(const char *word) {
    for (const OptionSpec &o : kOptions)
        if (std::strcmp(o.name, word) == 0) return &o;
    // Null is no error in itself: the caller decides whether the word is positional or an unknown
    // option.
    return nullptr;
}
