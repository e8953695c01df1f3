// "--version" and "-V": the tool's version and those of its libraries.
#pragma once

#include <cstdio>

// True for the two version option words.
bool is_version_option(const char *word);
// The version report: the tool, each library as built and as found at run
// time, and the optional decoders.
void print_version(FILE *out);
