// Shared by the backend tests: a work directory with a PATH directory of
// chosen tools, TMPDIR set to an empty directory that must stay empty, the
// tool log, and a walk through the public engine that collects every member.
#pragma once

#include "support/fixtures.h"
#include "support/tools.h"
#include "support/entry_collect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace backend_test {

struct Walked {
    int rc = 0;
    std::string err;
    WalkStats stats{};
};

inline Walked walk(const std::string &path, fx::Collector *c, uint64_t max_entries = 0, bool list = false) {
    Limits lim;
    quillarch_limits_default(&lim);
    lim.threads = 1;
    if (max_entries) lim.max_entries = max_entries;
    Walked r;
    r.rc = list ? quillarch_list(path.c_str(), &lim, fx::collect_cb, c, &r.stats)
                : quillarch_walk(path.c_str(), &lim, fx::collect_cb, c, &r.stats);
    if (r.rc != 0) r.err = quillarch_last_error();
    return r;
}

// Delivered members by chain-qualified name.
inline std::map<std::string, fx::Delivered> by_key(const fx::Collector &c) {
    std::map<std::string, fx::Delivered> m;
    for (const auto &d : c.got) m[d.key()] = d;
    return m;
}

class BackendTest : public ::testing::Test {
protected:
    fx::TempDir work;  // inputs, the tool directory, the tool log
    fx::TempDir tmp;   // TMPDIR
    fx::ToolDir bin{work / "bin"};
    std::string log = work / "tool.log";

    void SetUp() override {
        saved_path_ = getenv("PATH") ? getenv("PATH") : "";
        const char *t = getenv("TMPDIR");
        had_tmpdir_ = t != nullptr;
        saved_tmpdir_ = t ? t : "";
        setenv("TMPDIR", tmp.path().c_str(), 1);
        setenv("QA_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        if (had_tmpdir_)
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        unsetenv("QA_LOG");
        EXPECT_TRUE(fx::list_tree(tmp.path()).empty()) << "temporary files left in TMPDIR";
    }
    // From here on the walk finds only the tools put in bin.
    void only_bin_on_path() { setenv("PATH", bin.path().c_str(), 1); }

private:
    std::string saved_path_;
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

}  // namespace backend_test
