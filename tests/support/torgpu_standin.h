// A stand-in for the external torgpu tool: a shell script that honours
// "extract IN -o OUT --auto|--cpu|--gpu --threads N", records every argument
// it was given, and behaves as told (succeed, write the wrong size, fail with
// given standard-error lines and exit code, or lack a GPU decoder).
#pragma once

#include <string>
#include <vector>

namespace standin {

struct Behaviour {
    std::string output_from;                 // the file the tool writes as its output
    long long short_by = 0;                  // write this many bytes fewer
    std::vector<std::string> stderr_lines;   // printed to standard error
    int exit_code = 0;                       // non-zero: fail after printing, write nothing
    bool no_gpu_decoder = false;             // --gpu: print "no nvCOMP GPU decoder" and exit 2
};

// Writes the script to dir/name (mode 0755) and returns its path. Each run
// appends its arguments, one a line, then "--" to dir/args.log, and a line
// "out-existed" when OUT existed before it wrote anything.
std::string write_tool(const std::string &dir, const Behaviour &b, const std::string &name = "torgpu");

// The runs recorded in dir/args.log, each as its argument list.
std::vector<std::vector<std::string>> recorded_runs(const std::string &dir);

}  // namespace standin
