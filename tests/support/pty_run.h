// Runs a program on a new pseudo-terminal, as a user at a terminal would, and
// renders what it wrote the way a simple terminal shows it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fx {

struct PtyOptions {
    std::map<std::string, std::string> env;
    std::string cwd;
    int columns = 80;
    // The terminal is not read for this long after the start, so a program
    // that writes much to it blocks meanwhile, as behind a slow terminal.
    int pause_ms = 0;
    // Standard error on a pipe instead of the terminal.
    bool stderr_on_pipe = false;
};

struct PtyResult {
    int code = -1;
    std::string terminal;  // every byte written to the terminal
    std::string err;       // standard error, when it was on a pipe
};

// Runs program with args (argv[0] is the program); standard input, output and
// (unless stderr_on_pipe) error are the terminal's slave side.
PtyResult run_on_pty(const std::string &program, const std::vector<std::string> &args,
                     const PtyOptions &opts = {});

// The lines a terminal shows for these bytes: "\r" returns to the line's
// start, "\n" ends the line, ESC [ K erases to its end, other bytes overwrite.
std::vector<std::string> rendered_lines(const std::string &terminal);

}  // namespace fx
