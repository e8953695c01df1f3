// The pieces that keep tests standing alone: the thread count behind the
// "threads" label check, the label lookup for parameterised names, and the
// scoped environment.
#include "support/scoped_env.h"
#include "support/test_labels.h"
#include "support/thread_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

THREADED_TEST(TestGuard, EveryThreadStartedIsCounted) {
    const uint64_t before = qa::threads_started();
    std::thread([] {}).join();
    std::thread([] {}).join();
    EXPECT_EQ(qa::threads_started(), before + 2);
}

TEST(TestGuard, LabelsAreFoundByGoogletestsNames) {
    const std::vector<std::string> threads = {qa::kThreadsLabel};
    EXPECT_EQ(qa::labels_of("TestGuard", "EveryThreadStartedIsCounted"), threads);
    // A value-parameterised test: instantiation before the suite, parameter after the name.
    EXPECT_EQ(qa::labels_of("Ways/ExtractConcurrentWrites", "SamePathWritersLeaveOneWholeFile/Unnamed"), threads);
    EXPECT_TRUE(qa::labels_of("TestGuard", "LabelsAreFoundByGoogletestsNames").empty());
    EXPECT_TRUE(qa::labels_of("Ways/ExtractWrites", "PermissionsComeFromTheModeLowBits/Unnamed").empty());
}

TEST(TestGuard, ScopedEnvPutsBackWhatItChanged) {
    const auto tmpdir = fx::env_value("TMPDIR");
    const auto path = fx::env_value("PATH");
    ASSERT_FALSE(fx::env_value("QUILLARCH_TEST_GUARD_UNSET"));
    {
        fx::ScopedEnv env;
        env.set("TMPDIR", "/nonexistent/a");
        env.set("TMPDIR", "/nonexistent/b");  // the first value seen is the one restored
        env.unset("PATH");
        env.set("QUILLARCH_TEST_GUARD_UNSET", "1");
        EXPECT_EQ(fx::env_value("TMPDIR"), "/nonexistent/b");
        EXPECT_FALSE(fx::env_value("PATH"));
        EXPECT_EQ(fx::env_value("QUILLARCH_TEST_GUARD_UNSET"), "1");
    }
    EXPECT_EQ(fx::env_value("TMPDIR"), tmpdir);
    EXPECT_EQ(fx::env_value("PATH"), path);
    EXPECT_FALSE(fx::env_value("QUILLARCH_TEST_GUARD_UNSET"));
}

}  // namespace
