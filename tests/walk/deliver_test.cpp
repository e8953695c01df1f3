// Entry delivery: statistics, empty sources for dirs/links/encrypted members,
// the bomb guards with the ratio grace, the nested-archive verdict, spool
// cleanup, and the entry limit.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/entry_collect.h"
#include "support/fixtures.h"
#include "support/mem_source.h"
#include "support/scoped_env.h"
#include "support/test_labels.h"
#include "support/zip_writer.h"

namespace {

struct Harness {
    WalkContext w;
    WalkStats st{};
    fx::Collector col;  // reads members in 4 KiB pieces
    std::vector<fx::Delivered> &seen = col.got;

    explicit Harness(Limits l = default_limits(), int drain = 0, int sniff_all = 1) {
        fill_limit_defaults(&l, false);
        w.limits = l;
        w.stats = &st;
        w.cb = fx::collect_cb;
        w.user = &col;
        col.piece = 4096;
        w.mode.drain = drain != 0;
        w.mode.sniff_all = sniff_all != 0;
        w.input_bytes = 1000;
        w.workers_free = 1;
    }
    static Limits default_limits() {
        Limits l;
        quillarch_limits_default(&l);
        return l;
    }
    int give(const char *name, const std::string &data, int depth = 0, const char *chain = "") {
        fx::MemSource m{data};
        Source s = m.source();
        Entry e{};
        e.name = name;
        e.size = static_cast<int64_t>(data.size());
        e.packed_size = -1;
        return deliver(&w, chain, &e, &s, depth);
    }
};

TEST(Deliver, DirsLinksEncryptedGetEmptySourceAndCount) {
    Harness h;
    fx::MemSource m{"must not be read"};
    Source s = m.source();
    for (int kind = 0; kind < 3; ++kind) {
        Entry e{};
        e.name = "x";
        e.is_dir = kind == 0;
        e.is_link = kind == 1;
        e.is_encrypted = kind == 2;
        ASSERT_EQ(deliver(&h.w, "outer.zip", &e, &s, 0), 0);
    }
    ASSERT_EQ(h.seen.size(), 3u);
    for (const auto &s2 : h.seen) {
        EXPECT_TRUE(s2.bytes.empty());
        EXPECT_EQ(s2.verdict, "ok");
        EXPECT_EQ(s2.chain, "outer.zip");
    }
    EXPECT_EQ(m.pos, 0u);
    EXPECT_EQ(h.st.entries, 3u);
    EXPECT_EQ(h.st.dirs, 1u);
    EXPECT_EQ(h.st.links_skipped, 1u);
    EXPECT_EQ(h.st.encrypted_skipped, 1u);
    EXPECT_EQ(h.st.bytes_out, 0u);
}

TEST(Deliver, ProbedBytesAreReplayedAndCountedOnce) {
    Harness h;
    std::string data = fx::random_bytes(50000, 7);
    ASSERT_EQ(h.give("blob.bin", data), 0);
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].bytes, data);
    EXPECT_EQ(h.st.bytes_out, data.size());
    EXPECT_EQ(h.w.total_out.load(), data.size());
}

TEST(Deliver, DrainReadsWhatTheCallbackLeft) {
    Harness h(Harness::default_limits(), /*drain=*/1);
    h.col.read_limit = 1;  // the callback reads one byte and leaves the rest
    std::string data = fx::random_bytes(100000, 3);
    ASSERT_EQ(h.give("blob.bin", data), 0);
    EXPECT_EQ(h.st.bytes_out, data.size());
}

TEST(DeliverLimits, EntryLimitIsInclusive) {
    Limits l = Harness::default_limits();
    l.max_entry = 100;
    Harness h(l);
    EXPECT_EQ(h.give("a", std::string(100, 'a')), 0);
    EXPECT_EQ(h.give("b", std::string(101, 'b')), -1);
    EXPECT_STREQ(g_err, "entry exceeds max-entry-bytes (100)");
}

TEST(DeliverLimits, RatioIsJudgedOnlyPastTenMiB) {
    // input 1000 bytes, ratio 1000: the total is far above 1,000,000 but the
    // ratio waits for the 10 MiB grace; the byte past it trips.
    Harness h;
    h.w.input_bytes = 1000;
    EXPECT_EQ(h.give("a", std::string(10485760, 'x')), 0);
    EXPECT_EQ(h.give("b", "y"), -1);
    EXPECT_STREQ(g_err, "expansion ratio exceeds 1000:1 - possible archive bomb");
}

TEST(DeliverLimits, TotalGuardTripsAndStaysTrippedForLaterEntries) {
    Limits l = Harness::default_limits();
    l.max_total = 5000;
    Harness h(l);
    h.w.input_bytes = 0;
    EXPECT_EQ(h.give("a", std::string(4000, 'a')), 0);
    EXPECT_EQ(h.give("b", std::string(2000, 'b')), -1);
    EXPECT_STREQ(g_err, "output exceeds max-total-bytes (5000) - possible archive bomb");
    EXPECT_EQ(h.give("c", "c"), -1);
    EXPECT_STREQ(g_err, "output exceeds max-total-bytes (5000) - possible archive bomb");
}

TEST(DeliverLimits, AnnounceFailsPastMaxEntries) {
    Limits l = Harness::default_limits();
    l.max_entries = 2;
    Harness h(l);
    EXPECT_EQ(announce_entry(&h.w), 0);
    EXPECT_EQ(announce_entry(&h.w), 0);
    EXPECT_EQ(announce_entry(&h.w), -1);
    EXPECT_STREQ(g_err, "more than max-entries (2) - possible archive bomb");
}

// Members that are not archives by their bytes reach the callback as plain
// members; the verdict rules decide which are walked as nested archives.
TEST(DeliverNested, PlainVerdicts) {
    struct Case {
        const char *name;
        std::string data;
        int sniff_all;
        int nested;
        int depth;
    };
    std::string zip_bytes = "PK\x03\x04" + std::string(100, '\0');
    const Case cases[] = {
        {"x.gz", fx::random_bytes(600, 5).replace(0, 2, "ab"), 1, 1, 0},  // 600 bytes, name only
        {"empty.zip", "", 1, 1, 0},                                      // empty member
        {"data.bin", zip_bytes, 0, 1, 0},                                // list: name not probed
        {"inner.zip", zip_bytes, 1, 0, 0},                               // nesting off
        {"inner.zip", zip_bytes, 1, 1, 8},                               // at max depth
    };
    for (const auto &c : cases) {
        Limits l = Harness::default_limits();
        l.nested = c.nested;
        Harness h(l, 0, c.sniff_all);
        ASSERT_EQ(h.give(c.name, c.data, c.depth), 0) << c.name << ": " << g_err;
        ASSERT_EQ(h.seen.size(), 1u) << c.name;
        EXPECT_EQ(h.seen[0].bytes, c.data) << c.name;
        EXPECT_EQ(h.st.nested_archives, 0u) << c.name;
    }
}

class DeliverSpool : public ::testing::Test {
protected:
    fx::TempDir tmp;
    fx::ScopedEnv env;
    void SetUp() override { env.set("TMPDIR", tmp.path()); }
    void TearDown() override { EXPECT_TRUE(fx::list_tree(tmp.path()).empty()) << "spool file left behind"; }
};

// Members taken for archives on their names alone (no signature in their
// bytes) whose nested walk fails before delivering anything reach the
// operation as plain members, their bytes replayed from the spool file and
// counted once; the walk goes on.
TEST_F(DeliverSpool, NameOnlyMemberNoReaderOpensIsDeliveredPlain) {
    struct Case {
        const char *name;
        std::string data;
    };
    const Case cases[] = {
        {"x.gz", fx::random_bytes(300, 9).replace(0, 2, "ab")},                  // not gzip after all
        {"x.lzma", fx::random_bytes(2000, 3).replace(0, 1, std::string(1, '\xff'))},  // not legacy lzma
        {"pkg.tar", fx::random_bytes(300, 4)},                                   // no tar header checksum
        {"libm.a", "/* GNU ld script */\nGROUP ( /lib/x86_64-linux-gnu/libm.so.6 )\n"},  // a linker script
    };
    for (int drain = 0; drain <= 1; ++drain) {
        for (const auto &c : cases) {
            Harness h(Harness::default_limits(), drain);
            h.col.read_data = !drain;  // with drain on, delivery reads what the callback left
            ASSERT_EQ(h.give(c.name, c.data), 0) << c.name << ": " << g_err;
            ASSERT_EQ(h.seen.size(), 1u) << c.name;
            EXPECT_EQ(h.seen[0].name, c.name);
            EXPECT_EQ(h.seen[0].chain, "");
            if (!drain) {
                EXPECT_EQ(h.seen[0].bytes, c.data) << c.name;
            }
            EXPECT_EQ(h.st.entries, 1u) << c.name;
            EXPECT_EQ(h.st.nested_archives, 0u) << c.name;
            EXPECT_EQ(h.st.bytes_out, c.data.size()) << c.name;
            EXPECT_EQ(h.w.total_out.load(), c.data.size()) << c.name;
            EXPECT_STREQ(g_err, "") << c.name;
        }
    }
}

// The plain-member replay is only for walks that delivered nothing: a
// signature in the bytes, or an entry already delivered, keeps the failure.
TEST_F(DeliverSpool, NestedFailureStandsAfterADeliveryOrWithASignature) {
    Harness sig;
    std::string cut_gz = fx::gzip("short text\n");
    cut_gz.resize(cut_gz.size() - 6);  // the trailer is gone
    ASSERT_LT(cut_gz.size(), 512u);
    EXPECT_EQ(sig.give("cut.gz", cut_gz), -1);
    EXPECT_TRUE(sig.seen.empty());
    EXPECT_EQ(sig.st.nested_archives, 1u);

    // Legacy lzma is named, never signed: cut late, it delivers its entry
    // (the first 4 KiB decode) and then fails inside it.
    Harness late;
    std::string packed = fx::lzma_alone(fx::random_bytes(100000, 6));
    packed.resize(packed.size() / 2);
    EXPECT_EQ(late.give("big.lzma", packed), -1);
    ASSERT_EQ(late.seen.size(), 1u);
    EXPECT_EQ(late.seen[0].chain, "big.lzma");
    EXPECT_NE(late.seen[0].verdict, "ok");
    EXPECT_EQ(late.st.nested_archives, 1u);

    // A zip whose local header is broken (so its bytes carry no signature):
    // its directory reads, its member fails in a zip worker, which stops the
    // walk's workers; that failure is the walk's.
    zw::Member m = zw::file("a.txt", "alpha\n");
    m.bad_local_header = true;
    const std::string broken = zw::make_zip({m});
    ASSERT_LT(broken.size(), 512u);
    ASSERT_EQ(sniff_magic(reinterpret_cast<const unsigned char *>(broken.data()), broken.size(), nullptr),
              QUILLARCH_FMT_UNKNOWN);
    Harness zip;
    EXPECT_EQ(zip.give("inner.zip", broken), -1);
    EXPECT_TRUE(zip.seen.empty());
    EXPECT_NE(zip.w.status.load(), 0);
    EXPECT_EQ(zip.st.nested_archives, 1u);
}

// Zip workers walk name-only members at once: each nested walk learns only
// of its own deliveries, whichever thread makes them.
THREADED_TEST_F(DeliverSpool, NameOnlyMembersAcrossConcurrentZipWorkers) {
    std::vector<zw::Member> members;
    for (int i = 0; i < 12; ++i) {
        members.push_back(zw::file("good" + std::to_string(i) + ".lzma",
                                   fx::lzma_alone(fx::text_lines(50, "g" + std::to_string(i)))));
        members.push_back(zw::file("bad" + std::to_string(i) + ".lzma",
                                   fx::random_bytes(700, 100 + i).replace(0, 1, std::string(1, '\xff'))));
    }
    fx::TempDir work;  // gone before the fixture checks TMPDIR
    const std::string path = work.write("outer.zip", zw::make_zip(members));
    fx::Collector c;
    fx::WalkResult r = fx::walk(path, 8, &c);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto bytes = fx::bytes_by_key(c);
    EXPECT_EQ(bytes.size(), 24u);
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(bytes["good" + n + ".lzma!good" + n], fx::text_lines(50, "g" + n));
        EXPECT_EQ(bytes["bad" + n + ".lzma"], members[2 * i + 1].data);
    }
    EXPECT_EQ(r.stats.nested_archives, 12u);
}

TEST_F(DeliverSpool, NestedMembersCarryTheChainTwoLevelsDeep) {
    Harness h;
    std::string inner = fx::tar({{"a/b.txt", "hello\n"}});
    std::string middle = fx::tar({{"inner.tar", inner}});
    ASSERT_EQ(h.give("logs.tar.gz", fx::gzip(middle), 0, "outer.zip"), 0) << g_err;
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].chain, "outer.zip!logs.tar.gz!inner.tar");
    EXPECT_EQ(h.seen[0].name, "a/b.txt");
    EXPECT_EQ(h.seen[0].bytes, "hello\n");
    EXPECT_EQ(h.st.nested_archives, 2u);
}

TEST_F(DeliverSpool, LegacyLzmaIsNestedOnItsName) {
    Harness h;
    std::string text = fx::random_bytes(1500, 11);  // incompressible: well over 512 bytes packed
    std::string packed = fx::lzma_alone(text);
    ASSERT_GT(packed.size(), 512u);
    ASSERT_EQ(h.give("x.lzma", packed), 0) << g_err;
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].name, "x");
    EXPECT_EQ(h.seen[0].chain, "x.lzma");
    EXPECT_EQ(h.seen[0].bytes, text);
}

TEST_F(DeliverSpool, FailedNestedWalkLeavesNoSpoolFile) {
    Harness h;
    std::string gz = fx::gzip(fx::text_lines(2000));
    gz.resize(gz.size() / 2);  // cut inside the member
    EXPECT_EQ(h.give("cut.gz", gz), -1);
    EXPECT_EQ(h.st.nested_archives, 1u);
}

TEST_F(DeliverSpool, EntryLimitCoversNestedLevels) {
    // A tar whose only member is a gzip file: that member is entry 1, the
    // gzip file's single entry would be entry 2.
    Limits l = Harness::default_limits();
    l.max_entries = 1;
    Harness h(l);
    ASSERT_EQ(announce_entry(&h.w), 0);
    EXPECT_EQ(h.give("member.gz", fx::gzip("data\n")), -1);
    EXPECT_STREQ(g_err, "more than max-entries (1) - possible archive bomb");
}

}  // namespace
