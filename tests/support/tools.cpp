// PATH directories of logged real tools and stand-in extractors for tests.
#include "tools.h"

#include "fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fx {

ToolDir::ToolDir(const std::string &path) : path_(path) { std::filesystem::create_directories(path_); }

void ToolDir::script(const std::string &name, const std::string &body) const {
    const std::string p = path_ + "/" + name;
    write_file(p, "#!/bin/sh\nPATH=/usr/bin:/bin\nexport PATH\n" + body);
    // The shell only finds the script through PATH as a program when it has execute permission.
    if (chmod(p.c_str(), 0755) != 0) throw std::runtime_error("chmod " + p);
}

// Looks the tool up now and writes the path it found into the wrapper, so call this before PATH is
// narrowed to this directory; otherwise the lookup could find the wrapper or nothing.
void ToolDir::logged(const std::string &tool) const {
    // Found on the PATH the test started with.
    FILE *f = popen(("command -v " + tool).c_str(), "r");
    if (!f) throw std::runtime_error("popen");
    char buf[4096] = {0};
    // No output from the lookup becomes an empty path, which ends in the "not installed" error
    // below.
    if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
    pclose(f);
    std::string real = buf;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    if (real.empty()) throw std::runtime_error(tool + " is not installed");
    // exec replaces the shell, so the caller gets the tool's own exit status, and "$@" keeps each
    // argument whole. With QA_LOG unset or empty the name goes to /dev/null.
    script(tool, "printf '%s\\n' " + sh_quote(tool) + " >> \"${QA_LOG:-/dev/null}\"\nexec " + sh_quote(real) + " \"$@\"\n");
}

void write_stand_in(const ToolDir &bin, const std::string &name, int exit_code) {
    // Shell code that checks the arguments and sets archive and dir for the shared part below. A
    // wrong form exits with 64 before anything is logged.
    std::string args;
    if (name == "unar")
        args = "[ $# -eq 6 ] && [ \"$1\" = -f ] && [ \"$2\" = -q ] && [ \"$3\" = -D ] && [ \"$4\" = -o ] || exit 64\n"
               "dir=$5; archive=$6\n";
    else if (name == "brenz")
        args = "[ $# -eq 4 ] && [ \"$1\" = -d ] && [ \"$4\" = -y ] || exit 64\n"
               "archive=$2; dir=$3\n";
    else if (name == "arj")
        args = "[ $# -eq 3 ] && [ \"$1\" = x ] && [ \"$2\" = -y ] || exit 64\n"
               "archive=$3; dir=$PWD\n";
    else
        throw std::runtime_error("no stand-in for " + name);
    // Logged before the exit code is applied, so a run told to fail still leaves its line.
    std::string body = args + "printf '%s|%s|%s\\n' " + sh_quote(name) +
                       " \"$archive\" \"$dir\" >> \"${QA_LOG:-/dev/null}\"\n";
    // On success, a path that does not exist is tried again without its final dot. tail -c +5
    // starts at the fifth byte, just past the magic, and the script ends with tar's status.
    if (exit_code != 0)
        body += "exit " + std::to_string(exit_code) + "\n";
    else
        body += "[ -e \"$archive\" ] || archive=${archive%.}\ntail -c +5 \"$archive\" | tar -x -C \"$dir\"\n";
    bin.script(name, body);
}

std::string stand_in_payload(const std::string &magic, const std::string &tar_bytes) {
    // The scripts skip exactly four bytes, so any other length would shift the tar stream.
    if (magic.size() != 4) throw std::runtime_error("magic must be four bytes");
    return magic + tar_bytes;
}

std::vector<std::string> log_lines(const std::string &file) {
    std::vector<std::string> lines;
    if (!exists(file)) return lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace fx
