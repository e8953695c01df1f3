// The argument-recording stand-in program for command-line tests.
#include "argv_recorder.h"

#include "fixtures.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fx {

void write_argv_recorder(const std::string &path, bool executable) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Only shell built-ins, so the script runs whatever PATH the test sets.
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QA_ARGV_FILE\"\nexit " +
                         std::to_string(kArgvRecorderExit) + "\n");
    if (chmod(path.c_str(), executable ? 0755 : 0644) != 0) throw std::runtime_error("chmod");
}

std::vector<std::string> recorded_argv(const std::string &file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace fx
