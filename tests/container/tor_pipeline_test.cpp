// The container as one walked entry: slice order under several thread counts
// and read sizes, empty slices, a corrupt slice's message after the bytes
// before it, the limits judged at the first read, the window and worker
// count, and a listing that decodes nothing.
#include "container/container.h"
#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/tor_writer.h"
#include "support/entry_collect.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using fx::Bytes;

// Checks that a container is delivered as one entry whose bytes are its slices in table order,
// however many threads decode them. Most tests write a container to a temporary file, run it
// through walk_with and compare what the collector received with tw::decoded or an exact error.
// The last two drive a TorStream directly: container and walk are set first, then start, reads and
// stop, with worker slots borrowed from the walk's workers_free and returned at stop. This list
// holds the codecs that mixed draws from.
const std::vector<uint32_t> kNative = {tw::kStore, tw::kDeflate, tw::kZstd, tw::kLz4, tw::kSnappy,
                                       tw::kXz,    tw::kGzip,    tw::kBzip2, tw::kBrotli};

// Mixed codecs and sizes, with empty slices first, last and in a row.
tw::Container mixed(size_t n, uint32_t seed, const Bytes &dict = {}) {
    // The generator is seeded, so the same n and seed always give the same sizes, contents and
    // codecs, and a failure can be repeated.
    std::mt19937 rng(seed);
    tw::Container c;
    c.dict = dict;
    c.name = "payload.bin";
    for (size_t i = 0; i < n; ++i) {
        // With n = 120 the slices 0, 60, 61 and 119 are certain to be empty, and about one in nine
        // of the others is too. Empty slices at the ends and side by side are where a reader could
        // mistake no bytes for the end of the stream.
        const bool empty = i == 0 || i == n - 1 || i == n / 2 || i == n / 2 + 1 || rng() % 9 == 0;
        const size_t size = empty ? 0 : 1 + rng() % 40000;
        // About two slices in three are compressible text and the rest random bytes that barely
        // compress. The tests compare against the data stored here, so text that comes out shorter
        // than size does no harm.
        Bytes data = rng() % 3 ? fx::text_lines(size / 20 + 1, "s" + std::to_string(i)).substr(0, size)
                               : fx::random_bytes(size, rng());
        c.slices.push_back(tw::slice(kNative[rng() % kNative.size()], data));
    }
    return c;
}

fx::WalkResult walk_with(const std::string &path, const Limits &lim, fx::Collector *c, bool list = false) {
    fx::WalkResult r;
    r.rc = list ? quillarch_list(path.c_str(), &lim, fx::collect_cb, c, &r.stats)
                : quillarch_walk(path.c_str(), &lim, fx::collect_cb, c, &r.stats);
    // The error is copied only on failure, so an empty err means success. The limits test relies
    // on this when it compares err with an empty string.
    if (r.rc != 0) r.err = quillarch_last_error();
    return r;
}

Limits limits(int threads) {
    Limits lim;
    quillarch_limits_default(&lim);
    lim.threads = threads;
    return lim;
}

THREADED_TEST(TorPipeline, SliceOrderUnderThreadCountsAndReadSizes) {
    fx::TempDir dir;
    const tw::Container c = mixed(120, 5, "a shared dictionary " + fx::text_lines(200, "dict"));
    const Bytes file = tw::welgpu(c);
    const std::string path = dir.write("data.welgpu", file);
    const Bytes want = tw::decoded(c);
    // A negative thread count is valid input. The window test below expects -3 to give 64 workers
    // when there are enough slices.
    for (int threads : {1, 2, 3, 8, 64, -3}) {
        // Reads of 7 bytes split the slices into many pieces, while 1 MiB is larger than any slice
        // here, since mixed makes at most 40000 bytes per slice.
        for (uint64_t piece : {7ull, 4096ull, 1ull << 20}) {
            fx::Collector col;
            col.piece = piece;
            fx::WalkResult r = walk_with(path, limits(threads), &col);
            ASSERT_EQ(r.rc, 0) << r.err;
            ASSERT_EQ(col.got.size(), 1u);
            const fx::Delivered &d = col.got[0];
            EXPECT_EQ(d.name, "payload.bin");
            EXPECT_EQ(d.size, static_cast<int64_t>(want.size()));
            // The packed size is that of the whole container file, with header, name, dictionary
            // and table, not the sum of the compressed slices.
            EXPECT_EQ(d.packed_size, static_cast<int64_t>(file.size()));
            EXPECT_EQ(d.mode, 0644u);
            EXPECT_EQ(d.verdict, "ok");
            EXPECT_TRUE(d.bytes == want) << "threads " << threads << " piece " << piece;
            EXPECT_STREQ(quillarch_last_backend(), "native-torgpu-cpu");
        }
    }
}

THREADED_TEST(TorPipeline, ReadNeverCrossesASlice) {
    fx::TempDir dir;
    tw::Container c;
    c.slices = {tw::slice(tw::kZstd, Bytes(1000, 'a')), tw::slice(tw::kStore, ""), tw::slice(tw::kLz4, Bytes(500, 'b'))};
    const std::string path = dir.write("r.welgpu", tw::welgpu(c));
    std::vector<int64_t> counts;
    auto cb = [](const Entry *, const Source *src, void *user) {
        auto *v = static_cast<std::vector<int64_t> *>(user);
        char buf[4096];
        // The buffer could hold the entire 1500 bytes, so getting 1000 and then 500 proves that a
        // read stops at a slice's end. The empty slice between them must be passed over silently:
        // returning 0 for it would look like the end of the data.
        int64_t n;
        while ((n = src->read(src->ctx, buf, sizeof buf)) > 0) v->push_back(n);
        v->push_back(n);
        v->push_back(src->read(src->ctx, buf, sizeof buf));  // 0 again after the end
        return 0;
    };
    Limits lim = limits(4);
    // Turning nesting off keeps the walk from probing the entry first, so the counts come from the
    // callback's own reads.
    lim.nested = 0;
    ASSERT_EQ(quillarch_walk(path.c_str(), &lim, cb, &counts, nullptr), 0) << quillarch_last_error();
    EXPECT_EQ(counts, (std::vector<int64_t>{1000, 500, 0, 0}));
}

THREADED_TEST(TorPipeline, CorruptSliceThreeFailsAfterTheSlicesBeforeIt) {
    fx::TempDir dir;
    tw::Container c = tw::many_slices(12, 30000, {tw::kZstd, tw::kDeflate, tw::kSnappy});
    Bytes before;
    // These are the bytes a caller must still receive before the error, since slices 0 to 2 are
    // intact.
    for (int i = 0; i < 3; ++i) before += c.slices[i].data;

    // One stored byte of slice 3 flipped: the compressed CRC catches it.
    tw::Container bad_bytes = c;
    bad_bytes.slices[3].stored = tw::encode(c.slices[3].codec, c.slices[3].data);
    (*bad_bytes.slices[3].stored)[10] ^= 0x40;
    // The compressed CRC is pinned to that of the undamaged encoding, so it disagrees with the
    // flipped byte in stored and the check fails before any codec error can.
    bad_bytes.slices[3].crc_comp = tw::crc32c_ref(tw::encode(c.slices[3].codec, c.slices[3].data));
    // Its decoded CRC wrong instead: the plain CRC message.
    tw::Container bad_crc = c;
    // Flipping the lowest bit guarantees a different value. The stored bytes are untouched, so the
    // slice decodes normally and only the check on the decoded data can fail.
    bad_crc.slices[3].crc_uncomp = tw::crc32c_ref(c.slices[3].data) ^ 1;

    const std::pair<tw::Container *, std::string> cases[] = {
        {&bad_bytes, "torgpu: slice 3 compressed CRC32C mismatch (corrupt archive)"},
        {&bad_crc, "torgpu: slice 3 CRC32C mismatch (corrupt archive)"},
    };
    for (const auto &[container, msg] : cases) {
        const std::string path = dir.write("bad.welgpu", tw::welgpu(*container));
        // Workers may have finished or failed on later slices already, but the outcome must not
        // depend on that: the same message and the same leading bytes for 1, 4 and 16 threads.
        for (int threads : {1, 4, 16}) {
            fx::Collector col;
            col.piece = 1000;
            fx::WalkResult r = walk_with(path, limits(threads), &col);
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err, msg) << "threads " << threads;
            ASSERT_EQ(col.got.size(), 1u);
            EXPECT_EQ(col.got[0].verdict, msg);
            EXPECT_TRUE(col.got[0].bytes == before) << "threads " << threads << ": " << col.got[0].bytes.size();
        }
    }

    // A slice that does not decode: the codec's message after the index.
    tw::Container bad_codec = c;
    // No compressed CRC is pinned here, and the expected error is the codec's own. Its last part,
    // Unknown frame descriptor, is libzstd's wording for data without a zstd magic number.
    bad_codec.slices[3].stored = Bytes("not zstd data at all");
    const std::string path = dir.write("bad.welgpu", tw::welgpu(bad_codec));
    fx::Collector col;
    fx::WalkResult r = walk_with(path, limits(4), &col);
    EXPECT_EQ(r.err, "torgpu: slice 3: torgpu: zstd slice decode failed: Unknown frame descriptor");
}

TEST(TorPipeline, EmptyContainerIsOneEmptyEntry) {
    fx::TempDir dir;
    const std::string path = dir.write("none.torgpu", tw::welgpu(tw::Container{}));
    fx::Collector col;
    fx::WalkResult r = walk_with(path, limits(4), &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(col.got.size(), 1u);
    // The container has no stored name, so the entry is named after the file with its suffix
    // removed: none.torgpu gives none.
    EXPECT_EQ(col.got[0].name, "none");
    EXPECT_EQ(col.got[0].size, 0);
    EXPECT_EQ(col.got[0].bytes, "");
}

// Zeros compress to almost nothing, so the declared size is far above the file's.
tw::Container zeros(uint64_t size) {
    tw::Container c;
    // Slices hold at most 4 MiB. For 10485761 bytes the loop makes two full slices and one of
    // 2097153, and for a size of 0 it makes none.
    for (uint64_t left = size; left;) {
        const uint64_t n = std::min<uint64_t>(left, 4 << 20);
        c.slices.push_back(tw::slice(tw::kZstd, Bytes(n, '\0')));
        left -= n;
    }
    return c;
}

THREADED_TEST(TorPipeline, LimitsOnTheDeclaredSizeAtTheFirstRead) {
    fx::TempDir dir;
    const std::string big = dir.write("big.welgpu", tw::welgpu(zeros(10485761)));
    const std::string edge = dir.write("edge.welgpu", tw::welgpu(zeros(10485760)));
    // A 0 for max_entry or max_total sets no limit, and a 0 ratio stands for 1000:1, as the third
    // row's message shows. The two files differ by one byte, 10485761 against 10485760, to pin the
    // point at which the ratio starts to be judged.
    struct Case {
        std::string path;
        uint64_t max_entry, max_total;
        double ratio;
        std::string err;
    } cases[] = {
        {big, 1000, 0, 0, "torgpu: entry 10485761 bytes exceeds max-entry-bytes (1000)"},
        {big, 0, 5000, 0, "torgpu: entry 10485761 bytes exceeds max-total-bytes (5000) - possible archive bomb"},
        {big, 0, 0, 0, "torgpu: expansion ratio exceeds 1000:1 - possible archive bomb"},
        {big, 0, 0, 100, "torgpu: expansion ratio exceeds 100:1 - possible archive bomb"},
        {edge, 0, 0, 0, ""},  // exactly 10 MiB: the ratio is not judged
    };
    for (const Case &c : cases) {
        Limits lim = limits(4);
        lim.max_entry = c.max_entry;
        lim.max_total = c.max_total;
        lim.max_ratio = c.ratio;
        lim.nested = 0;  // the callback's read is the first
        fx::Collector col;
        fx::WalkResult r = walk_with(c.path, lim, &col);
        EXPECT_EQ(r.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(col.got.at(0).bytes.size(), 10485760u);
        } else {
            // Nothing was read and no worker started: the backend label is the walk's.
            EXPECT_EQ(col.got.at(0).verdict, c.err);
            EXPECT_EQ(col.got.at(0).bytes, "");
            EXPECT_STREQ(quillarch_last_backend(), "cpu");
        }
        // A listing reads nothing, so it does not fail.
        fx::Collector listed;
        listed.read_data = false;
        // The same limits that fail the walk must leave the listing alone, because they are judged
        // at the first read and not when the entry is announced.
        EXPECT_EQ(walk_with(c.path, lim, &listed, true).rc, 0);
    }
}

TEST(TorPipeline, ListingDecodesNothingUnlessTheStoredNameLooksLikeAnArchive) {
    fx::TempDir dir;
    tw::Container c = tw::many_slices(4, 1000, {tw::kZstd});
    c.slices[2].crc_uncomp = 0;  // decoding would fail
    c.name = "notes.txt";
    const std::string plain = dir.write("a.welgpu", tw::welgpu(c));
    fx::Collector col;
    // The collector reads nothing itself, so a success here means the listing did not touch the
    // damaged slice either.
    col.read_data = false;
    EXPECT_EQ(walk_with(plain, limits(1), &col, true).rc, 0);
    EXPECT_EQ(col.got.at(0).name, "notes.txt");

    // A stored name such as backup.tar makes delivery probe the entry.
    c.name = "backup.tar";
    const std::string tarname = dir.write("b.welgpu", tw::welgpu(c));
    fx::Collector probed;
    probed.read_data = false;
    // The collector still does not read, so the failure comes from the probe, which decodes as far
    // as slice 2. The only thing that changed from the first listing is the stored name.
    fx::WalkResult r = walk_with(tarname, limits(1), &probed, true);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "torgpu: slice 2 CRC32C mismatch (corrupt archive)");
}

THREADED_TEST(TorPipeline, NestedContainerInsideTarAndTheEntryLimit) {
    fx::TempDir dir;
    tw::Container c = tw::many_slices(5, 3000, {tw::kLz4, tw::kXz});
    c.name = "inner.txt";
    const std::string path = dir.write("outer.tar", fx::tar({{"deep/x.zstdgpu", tw::welgpu(c)}}));
    fx::Collector col;
    fx::WalkResult r = walk_with(path, limits(4), &col);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(col.got.size(), 1u);
    // The tar member is not delivered as an entry of its own. Its path becomes the chain, and the
    // one entry seen carries the container's stored name.
    EXPECT_EQ(col.got[0].chain, "deep/x.zstdgpu");
    EXPECT_EQ(col.got[0].name, "inner.txt");
    EXPECT_TRUE(col.got[0].bytes == tw::decoded(c));

    // The tar member is entry 1; the container's entry would be the second.
    Limits lim = limits(4);
    lim.max_entries = 1;
    fx::Collector none;
    r = walk_with(path, lim, &none);
    EXPECT_EQ(r.err, "more than max-entries (1) - possible archive bomb");
    EXPECT_TRUE(none.got.empty());
}

// The pipeline's start on a container held in memory: the window and the
// worker count (the slices are never read: the file does not exist).
THREADED_TEST(TorPipeline, WindowAndWorkerCount) {
    // Workers are capped by the slice count and by 64: 3 slices with 16 threads give 3 workers,
    // and no slices still give 1. The window is normally twice the workers, so 8 give 16 and 64
    // give 128. Slices of 200 MiB shrink the window to 2 while the 8 workers stay.
    struct Case {
        uint64_t slices, each;
        int threads;
        uint64_t window;
        int workers;
    } cases[] = {
        {1000, 1 << 20, 8, 16, 8},       {1000, 200ull << 20, 8, 2, 8}, {1000, 1 << 20, 1, 2, 1},
        {3, 1 << 20, 16, 6, 3},          {500, 1024, -3, 128, 64},     {0, 0, 4, 2, 1},
    };
    for (const Case &k : cases) {
        TorContainer c;
        c.path = "/nonexistent/quillarch-test.welgpu";
        c.slice_count = k.slices;
        // The empty case still gets an array of one element, so slices is never a pointer to no
        // storage.
        c.slices.reset(new TorSlice[k.slices ? k.slices : 1]);
        for (uint64_t i = 0; i < k.slices; ++i) c.slices[i].uncomp_size = c.slices[i].comp_size = k.each;
        WalkContext w;
        w.limits.threads = k.threads;
        w.workers_free = 64;
        TorStream s;
        s.container = &c;
        s.walk = &w;
        // The start succeeds although the path does not exist. The failure to open it only
        // surfaces at the first read below.
        ASSERT_EQ(tor_pipeline_start(&s), 0) << g_err;
        EXPECT_EQ(s.window, k.window) << k.slices << " x " << k.each << ", threads " << k.threads;
        EXPECT_EQ(s.worker_count, k.workers);
        if (k.slices) {
            char buf[16];
            EXPECT_EQ(tor_stream_read(&s, buf, sizeof buf), -1);
            // Calling rfind with position 0 tests for a prefix. The rest of the message is left
            // unchecked because it is the system's own error text.
            EXPECT_EQ(std::string(g_err).rfind("open /nonexistent/quillarch-test.welgpu: ", 0), 0u) << g_err;
        }
        // The stop has to come before the budget check, since it gives the slots back, and before
        // c and w go out of scope, since the stream points at both.
        tor_pipeline_stop(&s);
        EXPECT_EQ(w.workers_free.load(), 64) << "the workers went back to the walk's budget";
    }
}

// With the walk's thread budget used up the reading thread decodes every
// slice itself; a worker array that cannot be allocated fails the start.
TEST(TorPipeline, NoWorkersFromTheBudgetAndNoWorkerArray) {
    fx::TempDir dir;
    const tw::Container tc = tw::many_slices(9, 5000, {tw::kZstd, tw::kSnappy, tw::kStore});
    const std::string path = dir.write("b.welgpu", tw::welgpu(tc));
    TorContainer c;
    ASSERT_EQ(tor_parse(path.c_str(), "b.welgpu", &c), 0) << g_err;
    WalkContext w;
    w.limits.threads = 8;
    // The limit asks for 8 threads but no slot is free. The start must still return 0 with no
    // workers running, and the reads below must give the same bytes.
    w.workers_free = 0;
    TorStream s;
    s.container = &c;
    s.walk = &w;
    ASSERT_EQ(tor_pipeline_start(&s), 0) << g_err;
    EXPECT_EQ(s.workers_started, 0);
    std::string got(100000, '\0'), all;
    int64_t n;
    while ((n = tor_stream_read(&s, got.data(), 3000)) > 0) all.append(got.data(), static_cast<size_t>(n));
    // The loop ends on 0 or on a negative value, so this separates a proper end of stream from a
    // read error.
    EXPECT_EQ(n, 0) << g_err;
    EXPECT_TRUE(all == tw::decoded(tc));
    tor_pipeline_stop(&s);

    // The hook is global, so it is set and cleared by an object's lifetime. The inner block below
    // ends before the message is checked and the stream stopped, which keeps the forced failure to
    // the one start call.
    struct FaultHook {
        FaultHook() { g_alloc_fault_hook = [] { throw std::bad_alloc(); }; }
        ~FaultHook() { g_alloc_fault_hook = nullptr; }
    };
    TorStream f;
    f.container = &c;
    f.walk = &w;
    {
        FaultHook hook;
        EXPECT_EQ(tor_pipeline_start(&f), -1);
    }
    // The 8 is the worker count worked out from 8 threads and 9 slices, not the number of slots
    // obtained: workers_free is still 0 here.
    EXPECT_STREQ(g_err, "torgpu: out of memory starting 8 slice workers");
    EXPECT_EQ(f.started, 0);
    // Stop is also called on a stream whose start failed, so it has to cope with a pipeline that
    // never began.
    tor_pipeline_stop(&f);
}

}  // namespace
