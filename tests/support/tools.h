// Outside programs for tests: a directory of programs to put on PATH (real
// tools behind logging wrappers, stand-in extractors) so a test decides
// which tools exist, and a skip for tests whose archiver is missing.
#pragma once

#include "support/tool_run.h"

#include <string>
#include <vector>

namespace fx {

// Skips the running test when a tool it needs is missing.
#define FX_REQUIRE_TOOL(tool) \
    if (!fx::has_tool(tool)) GTEST_SKIP() << (tool) << " is not installed"

// A directory to use as the whole of PATH. Scripts run with their own
// PATH of /usr/bin:/bin, so they may use any ordinary command.
class ToolDir {
public:
    explicit ToolDir(const std::string &path);
    const std::string &path() const { return path_; }
    // A script named name with body after "#!/bin/sh" and the PATH line.
    void script(const std::string &name, const std::string &body) const;
    // The real tool, run through a wrapper that first appends its name to
    // the file named by $QA_LOG.
    void logged(const std::string &tool) const;

private:
    std::string path_;
};

// A stand-in extractor for the payload format of these tests: four bytes of
// magic, then a tar stream. It unpacks ARCHIVE into DIR, appends
// "NAME ARCHIVE DIR" to $QA_LOG, and exits with exit_code when that is not 0
// (unpacking nothing). Argument forms by name: "unar" takes
// "-f -q -D -o DIR ARCHIVE", "brenz" "-d ARCHIVE DESTDIR -y", "arj" "x -y ARCHIVE"
// run in DIR.
void write_stand_in(const ToolDir &bin, const std::string &name, int exit_code = 0);
// Payload for the stand-ins: magic (four bytes) and a tar archive.
std::string stand_in_payload(const std::string &magic, const std::string &tar_bytes);

// The lines of a log file (empty when it does not exist).
std::vector<std::string> log_lines(const std::string &file);

}  // namespace fx
