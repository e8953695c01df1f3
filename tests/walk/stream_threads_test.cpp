// The threads a bzip2 stream's decoder takes from the walk's budget: held
// while its entry is delivered, back once the stream is done, and given back
// at once when the file is too small to decode on threads.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include "support/bzip2_craft.h"
#include "support/fixtures.h"
#include "support/test_labels.h"

namespace {

struct Seen {
    WalkContext *w;
    int free_during = -1;  // the budget while the entry was delivered
    fx::Bytes data;
};

int record(const Entry *, const Source *src, void *user) {
    auto *s = static_cast<Seen *>(user);
    s->free_during = s->w->workers_free.load();
    return read_chunks(src, [&](const unsigned char *b, uint64_t n) {
        s->data.append(reinterpret_cast<const char *>(b), n);
        return 0;
    });
}

int walk_with_budget(const std::string &path, int budget, Seen *seen) {
    WalkContext w;
    quillarch_limits_default(&w.limits);
    fill_limit_defaults(&w.limits, false);
    WalkStats st{};
    w.stats = &st;
    w.input_bytes = 1000;
    w.workers_free = budget;
    w.cb = record;
    w.user = seen;
    seen->w = &w;
    const int rc = walk_rec(&w, path.c_str(), "x.bz2", "", 0);
    EXPECT_EQ(w.workers_free.load(), budget) << "every thread went back";
    return rc;
}

THREADED_TEST(StreamThreads, Bzip2DecoderHoldsItsThreadsOnlyWhileItRuns) {
    fx::TempDir dir;
    fx::Bytes big;
    while (big.size() < 400000) big += fx::random_bytes(1000, static_cast<uint32_t>(big.size()));
    const std::string several = dir.write("several.bz2", fx::bzip2_level(big, 1));
    const std::string one = dir.write("one.bz2", fx::bzip2_level("one small block\n", 9));

    Seen s{};
    EXPECT_EQ(walk_with_budget(several, 6, &s), 0) << g_err;
    EXPECT_EQ(s.free_during, 0);
    EXPECT_TRUE(s.data == big);

    Seen t{};
    EXPECT_EQ(walk_with_budget(one, 6, &t), 0) << g_err;
    EXPECT_EQ(t.free_during, 6);
    EXPECT_EQ(t.data, "one small block\n");
}

}  // namespace
