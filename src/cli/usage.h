// The usage text of the command line.
#pragma once

#include <cstdio>
#include <string>

// The whole usage text, each line ending in a newline.
const std::string &usage_text();
// Writes the usage text to `to` in one write.
void print_usage(FILE *to);
