// A stand-in for an outside program: a shell script that writes the path it
// was started as and each argument, one per line, to the file named by
// $QA_ARGV_FILE, then exits with kArgvRecorderExit.
#pragma once

#include <string>
#include <vector>

namespace fx {

// An exit status none of quillarch's own codes (0..3) can be mistaken for.
constexpr int kArgvRecorderExit = 7;

// Writes the script to path, parents created (mode 0755, or 0644 when executable is false).
void write_argv_recorder(const std::string &path, bool executable = true);
// The lines the recorder wrote: its start path, then the arguments.
std::vector<std::string> recorded_argv(const std::string &file);

}  // namespace fx
