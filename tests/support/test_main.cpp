// The unit-test runner: googletest with a guard around every test (it must
// leave the guarded environment as it found it, and carry the "threads"
// label if it starts threads), and "--print-labels" for CTest's labels.
#include "support/scoped_env.h"
#include "support/test_labels.h"
#include "support/thread_watch.h"

#include "core/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

class TestGuard : public ::testing::EmptyTestEventListener {
    std::vector<std::optional<std::string>> env_;
    uint64_t threads_ = 0;

    void OnTestStart(const ::testing::TestInfo &) override {
        env_.clear();
        for (size_t i = 0; i < fx::kGuardedEnvCount; ++i) env_.push_back(fx::env_value(fx::kGuardedEnv[i]));
        threads_ = qa::threads_started();
    }

    void OnTestEnd(const ::testing::TestInfo &info) override {
        bool changed = false;
        for (size_t i = 0; i < fx::kGuardedEnvCount; ++i) {
            const char *name = fx::kGuardedEnv[i];
            if (fx::env_value(name) == env_[i]) continue;
            ADD_FAILURE() << name << " was changed and not restored; change it through fx::ScopedEnv";
            if (env_[i])
                setenv(name, env_[i]->c_str(), 1);
            else
                unsetenv(name);
            changed = true;
        }
        if (changed) tools_reset_for_tests();
        if (qa::threads_started() != threads_) {
            const auto labels = qa::labels_of(info.test_suite_name(), info.name());
            if (std::find(labels.begin(), labels.end(), qa::kThreadsLabel) == labels.end())
                ADD_FAILURE() << "the test starts threads: define it with THREADED_TEST, THREADED_TEST_F or "
                                 "THREADED_TEST_P so that it runs under ThreadSanitizer";
        }
    }
};

// One line per labelled test: its labels joined by ",", then, each after a
// tab, the names CTest may know it by. gtest_discover_tests names a
// value-parameterised test with its printed parameter in a way that differs
// between CMake versions, so every form is given; CTest ignores names it has
// no test for, and the ThreadSanitizer run checks that each line found one.
void print_labels() {
    const ::testing::UnitTest &u = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
        const ::testing::TestSuite &s = *u.GetTestSuite(i);
        for (int j = 0; j < s.total_test_count(); ++j) {
            const ::testing::TestInfo &t = *s.GetTestInfo(j);
            const auto labels = qa::labels_of(t.test_suite_name(), t.name());
            if (labels.empty()) continue;
            std::string line;
            for (size_t k = 0; k < labels.size(); ++k) line += (k ? "," : "") + labels[k];
            const std::string name = std::string(t.test_suite_name()) + "." + t.name();
            line += "\t" + name;
            if (const char *v = t.value_param()) {
                line += "\t" + name + "  # GetParam() = " + v;
                const size_t slash = name.rfind('/');  // "Name/0" is shown as "Name/<value>"
                if (name.find_first_not_of("0123456789", slash + 1) == std::string::npos)
                    line += "\t" + name.substr(0, slash + 1) + v;
            }
            std::printf("%s\n", line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--print-labels") == 0) {
            print_labels();
            return 0;
        }
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestGuard);
    return RUN_ALL_TESTS();
}
