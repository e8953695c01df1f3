// Zip entry workers: the order with one thread, the same bytes and verdicts
// with one and many threads, a worker's failure reaching the caller, nested
// zips, and the one thread budget shared by every zip walk of a walk.
#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/entry_collect.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using fx::Bytes;

const uint16_t kAllMethods[] = {zw::kStored, zw::kDeflate, zw::kBzip2, zw::kLzma, zw::kXz, zw::kZstd};

// n members of mixed methods and sizes, named m<i>.
std::vector<zw::Member> mixed_members(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<zw::Member> v;
    for (int i = 0; i < n; ++i) {
        const size_t size = rng() % 4 == 0 ? rng() % 300000 : rng() % 3000;
        Bytes data = rng() % 2 ? fx::text_lines(size / 10 + 1, "m" + std::to_string(i)) : fx::random_bytes(size, rng());
        zw::Member m = zw::file("m" + std::to_string(i), data, kAllMethods[rng() % 6]);
        if (m.method == zw::kLzma) m.lzma_eos = rng() % 2;
        v.push_back(m);
    }
    return v;
}

TEST(ZipWorkers, OneThreadDeliversInCentralDirectoryOrder) {
    fx::TempDir dir;
    std::vector<zw::Member> members = mixed_members(40, 3);
    zw::Options o;
    o.cd_order.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) o.cd_order[i] = (i * 17) % members.size();  // not the file order
    const std::string path = dir.write("o.zip", zw::make_zip(members, o));
    std::vector<std::string> expected;
    for (size_t i : o.cd_order) expected.push_back(members[i].name);

    fx::Collector c;
    fx::WalkResult r = fx::walk(path, 1, &c);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(fx::names_in_order(c), expected);
    for (const auto &d : c.got) EXPECT_EQ(d.thread, std::this_thread::get_id());
}

THREADED_TEST(ZipWorkers, ThreadsStartedForTheMembers) {
    fx::TempDir dir;
    // One member: decoded on the calling thread even with threads to spare.
    fx::Collector one;
    fx::WalkResult r = fx::walk(dir.write("1.zip", zw::make_zip({zw::file("a", "x", zw::kDeflate)})), 4, &one);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(one.got.at(0).thread, std::this_thread::get_id());

    // Three members with four threads: at most three threads, none of them this one.
    fx::Collector three;
    three.sleep_us = 20000;
    const int before = fx::baseline_threads();
    r = fx::walk(dir.write("3.zip", zw::make_zip(mixed_members(3, 1))), 4, &three);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::set<std::thread::id> ids;
    for (const auto &d : three.got) ids.insert(d.thread);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(three.max_threads.load() - before, 3);
    EXPECT_GE(three.max_live.load(), 2);
}

// Every member's bytes and every member's verdict are the same with one
// thread and with many; the broken members fail with the same messages.
THREADED_TEST(ZipWorkers, DifferentialOneThreadAgainstMany) {
    fx::TempDir dir;
    std::vector<zw::Member> members = mixed_members(240, 11);
    for (int i = 5; i < 240; i += 23) {  // a few broken members among them
        zw::Member &m = members[i];
        switch (i % 4) {
        case 0: m.crc = 0xDEADBEEF; break;
        case 1: m.uncomp_size = m.data.size() + 3; break;
        case 2:
            m.method = zw::kDeflate;
            m.payload = "\xff\xff\xff\xff not deflate";
            break;
        case 3:
            m.method = 9;
            m.payload = m.data;
            break;
        }
    }
    members.push_back(zw::dir("d/"));
    members.push_back(zw::symlink("d/link", "m1"));
    const std::string path = dir.write("diff.zip", zw::make_zip(members));

    fx::Collector serial;
    serial.keep_going = true;
    serial.piece = 5000;
    fx::WalkResult rs = fx::walk(path, 1, &serial, false, 0);
    // The unsupported method is not a read failure: it stops the walk.
    ASSERT_EQ(rs.rc, -1);
    ASSERT_EQ(rs.err.rfind("unsupported zip method 9 for ", 0), 0u) << rs.err;

    // Without the unsupported members every member gets its verdict (the
    // callback notes a failed read and goes on; nothing is probed first).
    for (auto &m : members)
        if (m.method == 9) m.method = zw::kStored, m.payload.reset();
    const std::string path2 = dir.write("diff2.zip", zw::make_zip(members));
    fx::Collector one;
    one.keep_going = true;
    one.piece = 5000;
    ASSERT_EQ(fx::walk(path2, 1, &one, false, 0).rc, 0);
    ASSERT_EQ(one.got.size(), members.size());
    int failed = 0;
    for (const auto &d : one.got) failed += d.verdict != "ok";
    EXPECT_GT(failed, 5);
    for (int threads : {3, 8, 16}) {
        SCOPED_TRACE(threads);
        fx::Collector many;
        many.keep_going = true;
        many.piece = 5000;
        fx::WalkResult r = fx::walk(path2, threads, &many, false, 0);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(fx::bytes_by_key(many) == fx::bytes_by_key(one));
        EXPECT_EQ(fx::verdicts_by_key(many), fx::verdicts_by_key(one));
        EXPECT_EQ(r.stats.entries, members.size());
    }
    // The whole-archive verdict of test is the same too.
    for (int threads : {1, 8}) EXPECT_EQ(fx::test(path2, threads).rc, -1);
}

// A failure on any worker stops the walk; the caller's message is that
// worker's message, wherever the failing member is.
THREADED_TEST(ZipWorkers, WorkerFailureReachesTheCaller) {
    fx::TempDir dir;
    for (int bad : {0, 17, 63}) {
        SCOPED_TRACE(bad);
        std::vector<zw::Member> members = mixed_members(64, 5);
        members[bad].name = "bad.txt";
        members[bad].crc = members[bad].crc.value_or(zw::crc32_of(members[bad].data)) ^ 1;
        const std::string path = dir.write("f.zip", zw::make_zip(members));
        for (int threads : {1, 4, 16}) {
            fx::WalkResult r = fx::test(path, threads);
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err, "CRC mismatch in zip entry bad.txt") << threads;
        }
    }
    // A callback's own result stops the walk and comes back unchanged.
    const std::string path = dir.write("s.zip", zw::make_zip(mixed_members(50, 9)));
    for (int threads : {1, 8}) {
        fx::Collector c;
        c.stop_at = "m20";
        fx::WalkResult r = fx::walk(path, threads, &c);
        EXPECT_EQ(r.rc, 42) << threads;
        if (threads == 1) {
            EXPECT_EQ(c.got.size(), 21u);  // m0 to m20, then nothing
        }
    }
}

Bytes inner_zip(const std::string &tag, int n) {
    std::vector<zw::Member> v;
    for (int i = 0; i < n; ++i)
        v.push_back(zw::file(tag + "/" + std::to_string(i) + ".txt", fx::text_lines(50 + i, tag), kAllMethods[i % 6]));
    return zw::make_zip(v);
}

THREADED_TEST(ZipNested, ZipInsideZip) {
    fx::TempDir dir;
    const Bytes inner = zw::make_zip({zw::file("a.txt", "inner a\n", zw::kDeflate), zw::file("b/c.txt", "c\n")});
    const Bytes mid = zw::make_zip({zw::file("inner.zip", inner), zw::file("m.txt", "mid\n", zw::kZstd)});
    const std::string path = dir.write(
        "outer.zip", zw::make_zip({zw::file("inner.zip", inner, zw::kDeflate), zw::file("mid.zip", mid, zw::kBzip2),
                                   zw::file("plain.txt", "plain\n")}));
    const std::map<std::string, Bytes> expected = {
        {"inner.zip!a.txt", "inner a\n"}, {"inner.zip!b/c.txt", "c\n"}, {"mid.zip!inner.zip!a.txt", "inner a\n"},
        {"mid.zip!inner.zip!b/c.txt", "c\n"}, {"mid.zip!m.txt", "mid\n"}, {"plain.txt", "plain\n"},
    };
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        fx::Collector c;
        fx::WalkResult r = fx::walk(path, threads, &c);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(fx::bytes_by_key(c), expected);
        EXPECT_EQ(r.stats.nested_archives, 3u);
        EXPECT_EQ(fx::test(path, threads).rc, 0);
    }
}

// A worker failure inside a nested zip stops the whole walk with its message.
THREADED_TEST(ZipNested, FailureInsideANestedZip) {
    fx::TempDir dir;
    std::vector<zw::Member> inner = mixed_members(30, 2);
    inner[12].name = "broken.txt";
    inner[12].uncomp_size = inner[12].data.size() + 1;
    std::vector<zw::Member> outer;
    for (int i = 0; i < 8; ++i) outer.push_back(zw::file("ok" + std::to_string(i) + ".zip", inner_zip("ok", 20)));
    outer.push_back(zw::file("bad.zip", zw::make_zip(inner), zw::kDeflate));
    const std::string path = dir.write("o.zip", zw::make_zip(outer));
    const std::string want = "size mismatch in zip entry broken.txt (" + std::to_string(inner[12].data.size()) +
                             " != " + std::to_string(inner[12].data.size() + 1) + ")";
    for (int threads : {1, 4, 16}) {
        fx::WalkResult r = fx::test(path, threads);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, want) << threads;
    }
}

// Zips of zips of zips: however deep, the zip walks of one walk never have
// more than `threads` workers alive together, and every member still arrives.
THREADED_TEST(ZipThreadBudget, NestedZipsShareTheWorkers) {
    fx::TempDir dir;
    std::vector<zw::Member> top;
    for (int i = 0; i < 3; ++i) {
        std::vector<zw::Member> mid;
        for (int j = 0; j < 4; ++j)
            mid.push_back(zw::file("in" + std::to_string(j) + ".zip", inner_zip("t" + std::to_string(j), 12)));
        top.push_back(zw::file("mid" + std::to_string(i) + ".zip", zw::make_zip(mid)));
    }
    const std::string path = dir.write("deep.zip", zw::make_zip(top));
    for (int threads : {2, 4, 6}) {
        SCOPED_TRACE(threads);
        fx::Collector c;
        c.sleep_us = 2000;
        const int before = fx::baseline_threads();
        fx::WalkResult r = fx::walk(path, threads, &c);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(c.got.size(), 3u * 4u * 12u);
        EXPECT_LE(c.max_live.load(), threads);
        EXPECT_LE(c.max_threads.load() - before, threads);
        EXPECT_GE(c.max_live.load(), 2);
        EXPECT_EQ(fx::process_threads(), before);  // every worker joined
    }
}

// Two outer members only: the outer walk leaves most of the budget to the
// nested walks, which take what is left and start threads of their own.
THREADED_TEST(ZipThreadBudget, NestedWalksUseWhatTheOuterWalkLeaves) {
    fx::TempDir dir;
    const std::string path = dir.write(
        "two.zip", zw::make_zip({zw::file("a.zip", inner_zip("a", 40)), zw::file("b.zip", inner_zip("b", 40))}));
    fx::Collector c;
    c.sleep_us = 3000;
    const int before = fx::baseline_threads();
    fx::WalkResult r = fx::walk(path, 8, &c);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(c.got.size(), 80u);
    EXPECT_LE(c.max_threads.load() - before, 8);
    EXPECT_GT(c.max_live.load(), 2);  // the inner members decode on more than the two outer workers
    EXPECT_LE(c.max_live.load(), 8);
}

}  // namespace

namespace {

// A zip inside a zip inside a gzip-compressed tarball: every member arrives
// with its chain, with one thread and with many.
THREADED_TEST(ZipNested, ZipInsideZipInsideTarball) {
    fx::TempDir dir;
    const Bytes inner = zw::make_zip({zw::file("a.txt", "deep a\n", zw::kLzma), zw::file("b.txt", "deep b\n", zw::kXz)});
    const Bytes outer = zw::make_zip({zw::file("inner.zip", inner, zw::kDeflate), zw::file("o.txt", "outer\n", zw::kZstd)});
    const std::string path = dir.write(
        "pack.tar.gz", fx::gzip(fx::tar({{"docs/readme", "top\n"}, {"bundle/outer.zip", outer}})));
    const std::map<std::string, Bytes> expected = {
        {"docs/readme", "top\n"},
        {"bundle/outer.zip!inner.zip!a.txt", "deep a\n"},
        {"bundle/outer.zip!inner.zip!b.txt", "deep b\n"},
        {"bundle/outer.zip!o.txt", "outer\n"},
    };
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        fx::Collector c;
        fx::WalkResult r = fx::walk(path, threads, &c);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(fx::bytes_by_key(c), expected);
        EXPECT_EQ(r.stats.nested_archives, 2u);
    }
}

}  // namespace
