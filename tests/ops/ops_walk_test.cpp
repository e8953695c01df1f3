// Extraction and search over whole walks of real archives: nested archives
// as directories and in match chains, refusals that stop the walk, and no
// partial file after a bomb guard or a corrupt member.
#include "ops/ops.h"
#include "support/fixtures.h"
#include "support/test_labels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Builds small archives in a temporary directory, runs extraction or search over the whole file,
// and compares the resulting tree, error text or matches with exact expectations. The nesting
// tests share one archive, which extraction must turn into directories and search must report as
// match chains. Search results arrive through a callback that flattens each report into one
// comparable record. The failure tests reuse a destination between runs, so their later listings
// also hold what earlier runs left there.
struct Match {
    std::string where;
    std::string text;
    bool operator==(const Match &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Match &m) { return os << m.where << ":" << m.text; }

// The `user` pointer must be a `std::vector<Match>`. An empty chain adds no "!", so a top-level
// hit reads "a.txt:1" and a nested one "sub/inner.tar!docs/a.txt:2". Returning 0 lets the search
// go on.
int collect(const char *chain, const char *name, uint64_t line, const char *text, void *user) {
    auto *out = static_cast<std::vector<Match> *>(user);
    out->push_back({std::string(chain) + (*chain ? "!" : "") + name + ":" + std::to_string(line), text});
    return 0;
}

// outer.tar: a.txt, sub/inner.tar (docs/a.txt, x.tar.gz holding b.txt), link.
std::string nested_tar(const fx::TempDir &t) {
    fx::Bytes x = fx::gzip(fx::tar({{"b.txt", "deep hit\n"}}));
    fx::Bytes inner = fx::tar({{"docs/a.txt", "one\ntwo hit\n"}, {"x.tar.gz", x}});
    // Type '2' is a tar symbolic link. Its target lies outside the destination, so extraction has
    // to leave it out.
    return t.write("outer.tar", fx::tar({{"a.txt", "top hit\n", '0', 0755},
                                         {"sub/inner.tar", inner},
                                         {"link", "", '2', 0777, "/etc/passwd"}}));
}

THREADED_TEST(ExtractWalk, NestedArchivesBecomeDirectoriesNamedAfterTheirChain) {
    fx::TempDir t;
    const std::string archive = nested_tar(t), dest = t / "new/out";
    WalkStats st{};
    ASSERT_EQ(quillarch_extract(archive.c_str(), dest.c_str(), nullptr, &st), 0) << quillarch_last_error();
    // The inner tar keeps its path as a directory, while the gzip inside it lands beside that
    // directory, not below it: the "!" of its chain becomes "_". The link is absent.
    EXPECT_EQ(fx::list_tree(dest), (std::vector<std::string>{"a.txt", "sub", "sub/inner.tar", "sub/inner.tar/docs",
                                                             "sub/inner.tar/docs/a.txt", "sub/inner.tar_x.tar.gz",
                                                             "sub/inner.tar_x.tar.gz/b.txt"}));
    EXPECT_EQ(fx::read_file(dest + "/sub/inner.tar_x.tar.gz/b.txt"), "deep hit\n");
    struct stat s;
    ASSERT_EQ(::stat((dest + "/a.txt").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0755u);
    EXPECT_EQ(st.links_skipped, 1u);
    EXPECT_EQ(st.nested_archives, 2u);

    // Again into the same destination: files are overwritten, nothing else appears.
    fx::write_file(dest + "/a.txt", "changed");
    ASSERT_EQ(quillarch_extract(archive.c_str(), dest.c_str(), nullptr, nullptr), 0) << quillarch_last_error();
    EXPECT_EQ(fx::read_file(dest + "/a.txt"), "top hit\n");
    EXPECT_EQ(fx::list_tree(dest).size(), 7u);
}

THREADED_TEST(ExtractWalk, RefusalsStopTheWalkAndNothingLandsOutside) {
    fx::TempDir t;
    const std::string dest = t / "out";
    const std::string evil = t.write("evil.tar", fx::tar({{"first.txt", "1"},
                                                          {"../evil.tar", fx::tar({{"x.txt", "escaped"}})},
                                                          {"later.txt", "never"}}));
    // The refused entry is itself an archive, so the name has to be checked before descending into
    // it. Neither x.txt nor later.txt may appear, but first.txt, already written, stays.
    EXPECT_EQ(quillarch_extract(evil.c_str(), dest.c_str(), nullptr, nullptr), -1);
    EXPECT_STREQ(quillarch_last_error(), "unsafe entry path refused: ../evil.tar");
    EXPECT_EQ(fx::list_tree(dest), std::vector<std::string>{"first.txt"});

    // The path starts inside the destination but climbs two levels after one step down, ending
    // beside "out".
    const std::string bad = t.write("bad.tar", fx::tar({{"ok.txt", "1"}, {"a/../../x", "2"}, {"later.txt", "3"}}));
    EXPECT_EQ(quillarch_extract(bad.c_str(), dest.c_str(), nullptr, nullptr), -1);
    EXPECT_STREQ(quillarch_last_error(), "unsafe entry path refused: a/../../x");
    EXPECT_EQ(fx::list_tree(dest), (std::vector<std::string>{"first.txt", "ok.txt"}));
    // Listing the parent directory as well shows that neither refused path left a file next to
    // "out".
    EXPECT_EQ(fx::list_tree(t.path()),
              (std::vector<std::string>{"bad.tar", "evil.tar", "out", "out/first.txt", "out/ok.txt"}));
}

THREADED_TEST(ExtractWalk, NoPartialFileAfterABombGuardOrACorruptMember) {
    fx::TempDir t;
    const std::string dest = t / "out";
    // Puts an older big.bin in place, which the failed extraction below must leave untouched.
    fx::write_file(t.write("out/big.bin", ""), "old");
    const std::string big = t.write("big.tar", fx::tar({{"small.txt", "s"}, {"big.bin", fx::random_bytes(3 << 20)}}));
    Limits lim;
    quillarch_limits_default(&lim);
    // The 3 MiB member exceeds this 1 MiB limit, while the one-byte small.txt passes and is kept.
    lim.max_entry = 1 << 20;
    EXPECT_EQ(quillarch_extract(big.c_str(), dest.c_str(), &lim, nullptr), -1);
    EXPECT_STREQ(quillarch_last_error(), "entry exceeds max-entry-bytes (1048576)");
    EXPECT_EQ(fx::list_tree(dest), (std::vector<std::string>{"big.bin", "small.txt"}));
    EXPECT_EQ(fx::read_file(dest + "/big.bin"), "old");

    // A gzip stream cut short in the middle of its only member's data.
    fx::Bytes gz = fx::gzip(fx::tar({{"cut.bin", fx::random_bytes(2 << 20)}}));
    // Random data barely compresses, so half of the stream still reaches far beyond the tar header
    // and ends inside the data of cut.bin.
    gz.resize(gz.size() / 2);
    const std::string cut = t.write("cut.tar.gz", gz);
    EXPECT_EQ(quillarch_extract(cut.c_str(), dest.c_str(), nullptr, nullptr), -1);
    EXPECT_NE(std::string(quillarch_last_error()), "");
    EXPECT_EQ(fx::list_tree(dest), (std::vector<std::string>{"big.bin", "small.txt"}));
}

TEST(SearchWalk, MatchesInsideNestedArchivesCarryTheirChain) {
    fx::TempDir t;
    const std::string archive = nested_tar(t);
    SearchOptions o{"hit", 0, 0, 0, 0};
    std::vector<Match> got;
    uint64_t count = 0;
    ASSERT_EQ(quillarch_search(archive.c_str(), &o, nullptr, collect, &got, nullptr, &count), 0)
        << quillarch_last_error();
    EXPECT_EQ(got, (std::vector<Match>{{"a.txt:1", "top hit"},
                                       {"sub/inner.tar!docs/a.txt:2", "two hit"},
                                       {"sub/inner.tar!x.tar.gz!b.txt:1", "deep hit"}}));
    EXPECT_EQ(count, 3u);

    // Two of the three matches are wanted. Reaching the limit still returns 0, and the count stops
    // at 2.
    o.max_matches = 2;
    got.clear();
    ASSERT_EQ(quillarch_search(archive.c_str(), &o, nullptr, collect, &got, nullptr, &count), 0);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(count, 2u);
}

TEST(SearchWalk, BinaryMembersAreSkippedUnlessAsked) {
    fx::TempDir t;
    // The explicit length 7 keeps the NUL and the two bytes after it; a plain C string would end
    // after "hit\n".
    fx::Bytes bin = std::string("hit\n\0\x01\x02", 7) + "hit again\n";
    const std::string archive = t.write("b.tar", fx::tar({{"bin.dat", bin}, {"text.txt", "a hit\n"}}));
    for (int binary = 0; binary < 2; ++binary) {
        SearchOptions o{"hit", 0, 0, binary, 0};
        std::vector<Match> got;
        uint64_t count = 0;
        ASSERT_EQ(quillarch_search(archive.c_str(), &o, nullptr, collect, &got, nullptr, &count), 0);
        // With binary on, both lines of bin.dat match as well as the one in text.txt, making 3;
        // otherwise the early NUL skips bin.dat and 1 remains.
        EXPECT_EQ(count, binary ? 3u : 1u);
        EXPECT_EQ(got.back(), (Match{"text.txt:1", "a hit"}));
    }
}

}  // namespace
