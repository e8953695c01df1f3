// The option table: every option of the command line once, with what it sets,
// its usage line, and whether the GPU hand-off passes it on. The parser, the
// usage text and the hand-off all read it.
#pragma once

#include <span>

struct ParsedArgs;

struct OptionSpec {
    const char *name;        // the exact word, "-j" or "--max-total"
    const char *value_name;  // "N" when the next argument is its value, else null
    bool attached;           // the value may follow the name in the same word ("-j8")
    bool help;               // "-h", "--help": usage to standard output, exit 0
    const char *usage;       // text of its usage line; null: not in the usage text
    bool gpu_forwards;       // passed on to the GPU helper's device search, value and all
    void (*apply)(ParsedArgs &p, const char *value);  // null for help
};

std::span<const OptionSpec> option_table();

// The table's entry named exactly word, or null.
const OptionSpec *find_option(const char *word);
