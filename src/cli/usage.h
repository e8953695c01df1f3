// The usage text of the command line.
#pragma once

#include <cstdio>

extern const char kUsageText[];
// Writes the usage text to `to` in one write.
void print_usage(FILE *to);
