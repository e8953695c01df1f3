// The engine's progress reports: at most ten a second, never two at once,
// from the worker threads of a parallel walk, and only for the thread that
// asked for them.
#include "support/test_labels.h"
#include "support/zip_writer.h"

#include "quillarch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    std::mutex mu;
    std::vector<QuillarchProgress> reports;  // strings not kept: copied below
    std::set<std::string> names;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
};

void record(const QuillarchProgress *p, void *user) {
    auto *r = static_cast<Recorder *>(user);
    const int now = r->inside.fetch_add(1) + 1;
    int seen = r->most_inside.load();
    while (now > seen && !r->most_inside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen any overlap
    {
        std::lock_guard<std::mutex> lock(r->mu);
        r->reports.push_back(*p);
        r->names.insert(std::string(p->chain) + "|" + p->name);
    }
    r->inside.fetch_sub(1);
}

// Reads each member and then takes its time, so the walk lasts about 600 ms
// spread over eight worker threads.
int slow_reader(const Entry *, const Source *src, void *) {
    char buf[4096];
    int64_t n;
    while ((n = src->read(src->ctx, buf, sizeof buf)) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return n < 0 ? -1 : 0;
}

class ProgressThreads : public ::testing::Test {
protected:
    fx::TempDir dir;
    std::string zip;
    void SetUp() override {
        std::vector<zw::Member> members;
        for (int i = 0; i < 160; ++i)
            members.push_back(zw::file("m" + std::to_string(i) + ".txt",
                                       fx::text_lines(2000, "member " + std::to_string(i)),
                                       zw::kDeflate));
        zip = dir.write("many.zip", zw::make_zip(members));
    }
    void TearDown() override { quillarch_set_progress(nullptr, nullptr); }
};

THREADED_TEST_F(ProgressThreads, ConcurrentWalkReportsOneAtATimeTenPerSecondAtMost) {
    Recorder rec;
    quillarch_set_progress(record, &rec);
    Limits lim;
    quillarch_limits_default(&lim);
    lim.threads = 8;
    WalkStats st;
    ASSERT_EQ(quillarch_walk(zip.c_str(), &lim, slow_reader, nullptr, &st), 0) << quillarch_last_error();

    ASSERT_GE(rec.reports.size(), 3u) << "walk of " << st.seconds << " s";
    EXPECT_LE(static_cast<double>(rec.reports.size()), st.seconds * 10 + 1);
    EXPECT_EQ(rec.most_inside.load(), 1) << "two reports ran at once";
    for (size_t i = 1; i < rec.reports.size(); ++i) {
        const QuillarchProgress &a = rec.reports[i - 1], &b = rec.reports[i];
        EXPECT_GE(b.seconds - a.seconds, 0.1 - 1e-9) << "report " << i;
        EXPECT_GE(b.bytes_out, a.bytes_out);
        EXPECT_GE(b.entries, a.entries);
    }
    EXPECT_LE(rec.reports.back().bytes_out, st.bytes_out);
    EXPECT_LE(rec.reports.back().entries, st.entries);
    for (const std::string &n : rec.names) EXPECT_EQ(n.rfind("|m", 0), 0u) << n;
}

THREADED_TEST_F(ProgressThreads, OnlyTheThreadThatAskedIsReported) {
    Recorder rec;
    quillarch_set_progress(record, &rec);
    // A walk started by another thread has no callback of its own.
    std::thread other([&] {
        Limits lim;
        quillarch_limits_default(&lim);
        EXPECT_EQ(quillarch_walk(zip.c_str(), &lim, slow_reader, nullptr, nullptr), 0);
    });
    other.join();
    EXPECT_TRUE(rec.reports.empty());

    // Unset again: this thread's walks report nothing either.
    quillarch_set_progress(nullptr, nullptr);
    ASSERT_EQ(quillarch_walk(zip.c_str(), nullptr, slow_reader, nullptr, nullptr), 0);
    EXPECT_TRUE(rec.reports.empty());
}

}  // namespace
