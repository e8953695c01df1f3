// Running the real archivers on the machine from tests: whether a tool is
// installed, and a shell command's status and standard output.
#pragma once

#include <string>

namespace fx {

// True when `command -v tool` finds it.
bool has_tool(const std::string &tool);
// A shell command's exit status (-1 when it could not run or was killed)
// and what it wrote to standard output and standard error.
struct ShellResult {
    int code = -1;
    std::string out;
    std::string err;
};
// Runs a shell command line, in cwd when given.
ShellResult shell(const std::string &command, const std::string &cwd = {});
// A word quoted for the shell: single quotes, each ' inside as '\''.
std::string sh_quote(const std::string &word);

}  // namespace fx
