// The walk driver: limit defaults, statistics on failure, per-thread state,
// and the once-only brenz lookup under concurrent first calls.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/test_labels.h"

namespace {

// The first call sets nested to 1 and the fill leaves it alone; the byte caps come out as 64 GiB
// in total and 16 GiB per entry.
TEST(WalkLimits, ZeroMeansDefault) {
    Limits l;
    quillarch_limits_default(&l);
    EXPECT_EQ(l.nested, 1);
    fill_limit_defaults(&l, false);
    EXPECT_EQ(l.max_total, 68719476736ULL);
    EXPECT_EQ(l.max_entry, 17179869184ULL);
    EXPECT_EQ(l.max_ratio, 1000.0);
    EXPECT_EQ(l.max_entries, 1000000u);
    EXPECT_EQ(l.max_depth, 8);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf can return -1, which gives 4 threads; a machine with 512 processors gets 256.
    EXPECT_EQ(l.threads, cpus > 0 ? std::min<long>(cpus, 256) : 4);
    EXPECT_EQ(l.nested, 1);
}

TEST(WalkLimits, ExplicitValuesStay) {
    Limits l{};
    l.max_ratio = 0.5;
    l.threads = 1000;
    // A negative depth is kept as given, whereas 1000 threads are cut to 256.
    l.max_depth = -2;
    fill_limit_defaults(&l, false);
    EXPECT_EQ(l.max_ratio, 0.5);
    EXPECT_EQ(l.threads, 256);
    EXPECT_EQ(l.max_depth, -2);
    EXPECT_EQ(l.nested, 0);  // a zero-filled record does not descend

    Limits neg{};
    neg.threads = -3;
    fill_limit_defaults(&neg, false);
    EXPECT_EQ(neg.threads, -3);
    // The same record is filled twice: -3 survives a fill with false, so this call still sees it
    // and turns it into 1.
    fill_limit_defaults(&neg, true);
    EXPECT_EQ(neg.threads, 1);
}

int never_called(const Entry *, const Source *, void *user) {
    ++*static_cast<int *>(user);
    return 0;
}

TEST(Walk, MissingPathFailsWithStatAndZeroStats) {
    WalkStats st;
    // The 0xab pattern makes sure the zeros compared below were written by the failing walk.
    memset(&st, 0xab, sizeof st);
    int calls = 0;
    EXPECT_EQ(quillarch_walk("/nonexistent/q/x.zip", nullptr, never_called, &calls, &st), -1);
    EXPECT_STREQ(quillarch_last_error(), "stat /nonexistent/q/x.zip: No such file or directory");
    WalkStats zero{};
    EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);
    EXPECT_EQ(calls, 0);
}

THREADED_TEST(Walk, PerThreadStateStartsClean) {
    // Starting from "x" shows that the new thread really stored an empty error.
    std::string err = "x", backend;
    std::thread t([&] {
        err = quillarch_last_error();
        backend = quillarch_last_backend();
    });
    t.join();
    EXPECT_EQ(err, "");
    EXPECT_EQ(backend, "cpu");
}

TEST(Walk, SetErrCutsAt511AndMayQuoteItself) {
    std::string big(2000, 'a');
    EXPECT_EQ(set_err("%s", big.c_str()), -1);
    EXPECT_EQ(strlen(g_err), 511u);
    set_err("inner");
    // g_err is both argument and destination here, so set_err must finish reading it before
    // overwriting it.
    set_err("%s; outer", g_err);
    EXPECT_STREQ(g_err, "inner; outer");
}

THREADED_TEST(WalkThreads, BrenzLookupIsOnceAndSharedByConcurrentFirstCallers) {
    fx::TempDir dir;
    std::string tool = dir.write("brenz-standin", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    fx::ScopedEnv env;
    env.set("QUILLARCH_BRENZ", tool);  // also forgets any earlier answer
    // Sized before the threads start, so each one writes its own string and no reallocation moves
    // it.
    std::vector<std::string> seen(16);
    std::vector<std::thread> ts;
    for (auto &s : seen)
        ts.emplace_back([&s] {
            const char *p = find_brenz();
            s = p ? p : "(none)";
        });
    for (auto &t : ts) t.join();
    for (const auto &s : seen) EXPECT_EQ(s, tool);
    // Calling env.set here would drop the cached answer, so the variable is removed directly.
    unsetenv("QUILLARCH_BRENZ");  // behind the cache's back: the answer stays
    EXPECT_STREQ(find_brenz(), tool.c_str());
    EXPECT_EQ(quillarch_backend_available(QUILLARCH_FMT_BRENZ), 1);
    // A reset looks again, and a pointer handed out before stays readable.
    const char *before = find_brenz();
    tools_reset_for_tests();
    const char *after = find_brenz();
    EXPECT_TRUE(after == nullptr || std::string(after) != tool) << after;
    EXPECT_EQ(std::string(before), tool);
}

TEST(Shell, QuoteEscapesSingleQuotes) {
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    // The quote is closed, an escaped quote added and a new quote opened, so it's becomes
    // 'it'\''s'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("$(rm -rf x) `y`"), "'$(rm -rf x) `y`'");
}

}  // namespace
