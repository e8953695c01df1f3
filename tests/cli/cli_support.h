// Shared pieces of the command-line tests: a fixture that runs the binary
// with TMPDIR set to an empty directory (and checks it stays empty), and a
// capture of what a writer prints to a stdio stream.
#pragma once

#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace cli_test {

class CliRun : public ::testing::Test {
protected:
    fx::TempDir tmp;   // TMPDIR of every run
    fx::TempDir work;  // inputs; the working directory of every run

    fx::RunResult run(const std::vector<std::string> &args, fx::RunOptions opts = {}) {
        opts.env["TMPDIR"] = tmp.path();
        if (opts.cwd.empty()) opts.cwd = work.path();
        fx::RunResult r = fx::run_quillarch(args, opts);
        EXPECT_TRUE(fx::list_tree(tmp.path()).empty()) << "files left in TMPDIR";
        return r;
    }
};

inline std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// What f(FILE *) writes, as a string.
template <class F>
std::string capture(F f) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    if (!m) return "<open_memstream failed>";
    f(m);
    fclose(m);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace cli_test
