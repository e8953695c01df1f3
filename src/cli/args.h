// The command line's argument grammar: options anywhere, the positional
// words, and the size suffixes of the byte limits.
#pragma once

#include "quillarch.h"

#include <cstddef>
#include <cstdint>

// Words kept in the positional list; later ones are dropped silently.
constexpr size_t kMaxWords = 8;

enum class ParseOutcome {
    ok,              // options read, positional words collected
    help,            // "-h" or "--help" met: usage to standard output, exit 0
    unknown_option,  // an option before the command word: message, usage, exit 2
};

// Everything one command line asks for. The words point into argv.
struct ParsedArgs {
    ParseOutcome outcome = ParseOutcome::ok;
    const char *bad_option = nullptr;  // set with unknown_option
    Limits lim{};
    int32_t quiet = 0;
    int32_t json_out = 0;
    SearchOptions search{};  // pattern is left null: it comes from the words
    const char *words[kMaxWords] = {};
    size_t word_count = 0;
};

// Reads argv[1..argc-1] in order; stops at the first help or unknown option.
ParsedArgs parse_args(int argc, char *const *argv);

// Byte count from text such as "10K", "1.5G" or "-1" (see args.cpp).
uint64_t parse_size(const char *text);

// The commands main runs; none for a word that names no command.
enum class Command { none, list, extract, test, cat, search, info, formats };
Command command_for(const char *word);
