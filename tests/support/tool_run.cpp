// Shell commands for tests that make fixtures with the real tools.
#include "support/tool_run.h"

#include "support/fixtures.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace fx {

bool has_tool(const std::string &tool) {
    return std::system(("command -v " + sh_quote(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string sh_quote(const std::string &word) {
    std::string q = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ShellResult shell(const std::string &command, const std::string &cwd) {
    ShellResult r;
    TempDir err_dir;
    const std::string err_path = err_dir / "stderr";
    // The braces send the standard error of the whole command list to one file; the newline ends
    // the last command even when it has no semicolon.
    std::string line = "{ " + command + "\n} 2>" + sh_quote(err_path);
    if (!cwd.empty()) line = "cd " + sh_quote(cwd) + " && " + line;
    FILE *p = popen(line.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // When cd fails the group never runs and its redirection creates no file, so err stays empty.
    if (exists(err_path)) r.err = read_file(err_path);
    return r;
}

}  // namespace fx
