// Extraction to disk: the path rule, output paths from chains, permissions,
// overwriting, no partial or temporary file after a failure, links inside the
// destination, and several threads writing one path at once.
#include "ops/ops.h"
#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/mem_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

namespace {

using fx::MemSource;

// unnamed 0: files are written under named temporary files, as on file
// systems without O_TMPFILE.
struct Dest {
    // Members are initialised in the order they are declared, and each one here is built from the
    // one before, so this order must stay.
    fx::TempDir tmp;
    std::string dir = tmp / "out";  // below tmp, so tmp shows anything written beside it
    ExtractContext ctx{dir.c_str()};
    explicit Dest(int unnamed = 1) { ctx.unnamed_files = unnamed; }
};

// Runs one entry through extract_cb with data as its content and passes the result on: 0 for
// success, -1 for failure. piece goes to the in-memory source and sets how it hands out the data.
int extract(Dest &d, const Entry &e, const std::string &data, size_t piece = SIZE_MAX) {
    MemSource m(data, piece);
    Source s = m.source();
    return extract_cb(&e, &s, &d.ctx);
}

// lstat describes a link itself and not its target. The mask keeps the setuid, setgid and sticky
// bits, so a test notices if one of them gets through.
unsigned perms(const std::string &path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Files are written unnamed and linked in (1), or under a named temporary
// file renamed into place (0, as where the file system has no O_TMPFILE).
class ExtractWrites : public ::testing::TestWithParam<int> {};
class ExtractConcurrentWrites : public ::testing::TestWithParam<int> {};
// The parameter becomes the end of the test name, so a failure shows which of the two ways of
// writing was in use.
std::string way_name(const ::testing::TestParamInfo<int> &i) { return i.param ? "Unnamed" : "NamedTemp"; }
INSTANTIATE_TEST_SUITE_P(Ways, ExtractWrites, ::testing::Values(1, 0), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, ExtractConcurrentWrites, ::testing::Values(1, 0), way_name);

TEST(ExtractPathRule, RefusesEscapingNamesAndAcceptsTheRest) {
    // Refused are absolute names, names that start with a single letter and a colon, the empty
    // name, and any name with a \"..\" component. Both slashes separate components, even when
    // mixed, as in \"a/..\\b\".
    const char *refused[] = {"/etc/x", "\\x", "C:x", "c:", "z:\\w", "", "..", "../x", "a/../b", "a/..",
                             "..\\x", "a\\..\\b", "a\\..", "a/..\\b", "a\\../b", "x//..//y"};
    for (const char *p : refused) EXPECT_TRUE(path_refused(p)) << p;
    EXPECT_TRUE(path_refused(nullptr));
    // Dots matter only when a component is exactly \"..\", so \"...\" and \"a..b\" pass. \"ab:c\"
    // and \"1:x\" pass because a drive prefix is one letter followed by a colon.
    const char *accepted[] = {"./x", "a/./b", "...x", "a..b/c", "a//b", "ab:c", ".", "...", "..a", "a..",
                              "x\\y", "1:x", "a/.../b", ".hidden"};
    for (const char *p : accepted) EXPECT_FALSE(path_refused(p)) << p;
}

TEST(ExtractPathRule, RefusedEntryWritesNothingAndNamesThePath) {
    Dest d;
    for (const char *name : {"../x", "a\\..\\..\\x", "/abs"}) {
        Entry e = fx::file_entry(name);
        MemSource m("data");
        Source s = m.source();
        EXPECT_EQ(extract_cb(&e, &s, &d.ctx), -1);
        EXPECT_EQ(std::string(quillarch_last_error()), std::string("unsafe entry path refused: ") + name);
        // The name is checked before the source is touched, so a refused entry costs no read.
        EXPECT_EQ(m.reads, 0);
    }
    // The destination directory itself may or may not exist after a refusal; both are accepted,
    // but nothing else may appear in or beside it.
    EXPECT_TRUE(fx::list_tree(d.tmp.path()).empty() ||
                fx::list_tree(d.tmp.path()) == std::vector<std::string>{"out"});
}

TEST(ExtractPathRule, ChainBecomesDirectoryAndIsCheckedToo) {
    Dest d;
    // The second argument is the chain of archives the entry came from. It becomes a directory
    // name with each \"!\" turned into \"_\", so \"inner.zip!x.tar\" gives \"inner.zip_x.tar\".
    Entry e = fx::file_entry("b.txt", "inner.zip!x.tar");
    ASSERT_EQ(extract(d, e, "nested"), 0) << quillarch_last_error();
    EXPECT_EQ(fx::read_file(d.dir + "/inner.zip_x.tar/b.txt"), "nested");

    Entry sub = fx::file_entry("docs/a.txt", "sub/inner.zip");
    ASSERT_EQ(extract(d, sub, "a"), 0) << quillarch_last_error();
    EXPECT_EQ(fx::read_file(d.dir + "/sub/inner.zip/docs/a.txt"), "a");

    for (const char *chain : {"../evil.zip", "outer.zip!sub\\..\\..\\evil.zip", "/abs.zip", "c:evil.zip"}) {
        Entry bad = fx::file_entry("x.txt", chain);
        EXPECT_EQ(extract(d, bad, "evil"), -1) << chain;
        // The message shows the chain after the \"!\" was replaced, so the expected text needs the
        // same replacement: \"outer.zip!sub\\..\" is reported as \"outer.zip_sub\\..\".
        std::string dir(chain);
        for (char &c : dir)
            if (c == '!') c = '_';
        EXPECT_EQ(std::string(quillarch_last_error()), "unsafe entry path refused: " + dir);
    }
    // "!" turned into "_" glues ".." to a neighbour: the result stays inside.
    Entry glued = fx::file_entry("x.txt", "ok.tar!../in.zip");
    ASSERT_EQ(extract(d, glued, "inside"), 0) << quillarch_last_error();
    EXPECT_EQ(fx::read_file(d.dir + "/ok.tar_../in.zip/x.txt"), "inside");
    for (const auto &p : fx::list_tree(d.tmp.path())) EXPECT_EQ(p.rfind("out", 0), 0u) << p;
}

TEST_P(ExtractWrites, PermissionsComeFromTheModeLowBits) {
    Dest d(GetParam());
    // The setuid, setgid and sticky bits are dropped. A mode of 0 means no mode is known and gives
    // 0644, while 0100000 has a file type but no permission bits and really gives 0.
    const struct {
        uint32_t mode;
        unsigned want;
    } cases[] = {{0100000 | 04000 | 02000 | 01000 | 0755, 0755}, {0, 0644}, {0100000, 0}, {0600, 0600}, {0777, 0777}};
    // Exact whatever the umask, whether or not the umask is known.
    const mode_t old_umask = ::umask(027);
    int i = 0;
    for (int known : {0, 1}) {
        // -1 stands for an umask that is not known. The known value must equal the one set above;
        // were it applied to the result, 0777 would come out as 0750.
        d.ctx.umask_bits = known ? 027 : -1;
        for (const auto &c : cases) {
            std::string name = "f" + std::to_string(i++);
            Entry e = fx::file_entry(name.c_str(), "", c.mode);
            ASSERT_EQ(extract(d, e, "x"), 0) << quillarch_last_error();
            EXPECT_EQ(perms(d.dir + "/" + name), c.want) << std::oct << c.mode << " umask known " << known;
        }
    }
    ::umask(old_umask);
}

TEST(ExtractFiles, BytesArriveWholeWhateverTheReadSizes) {
    Dest d;
    const std::string data = fx::random_bytes(9 * 1048576 + 123, 7);
    // The sizes run from very small through one byte below 1 MiB and 3 MiB to everything at once.
    // The data is 9 MiB and 123 bytes long, so none of the smaller sizes divides it evenly. Each
    // round replaces the file of the round before.
    for (size_t piece : {size_t(777), size_t(1048575), size_t(3 << 20), SIZE_MAX}) {
        Entry e = fx::file_entry("big.bin");
        ASSERT_EQ(extract(d, e, data, piece), 0) << quillarch_last_error();
        EXPECT_TRUE(fx::read_file(d.dir + "/big.bin") == data) << piece;
    }
    Entry empty = fx::file_entry("empty");
    ASSERT_EQ(extract(d, empty, ""), 0);
    EXPECT_EQ(fx::read_file(d.dir + "/empty"), "");
}

TEST_P(ExtractWrites, OverwritesExistingFilesAndDirectoriesAreReused) {
    Dest d(GetParam());
    fx::TempDir &t = d.tmp;
    // The old content is longer than the new, so a file written over in place without being cut
    // would show a leftover tail. The old mode 0600 likewise differs from the 0640 the entry asks
    // for.
    t.write("out/docs/a.txt", "old content that is longer");
    ::chmod((d.dir + "/docs/a.txt").c_str(), 0600);
    // docs already exists here, and a directory entry for it must succeed and leave its content
    // alone.
    Entry dir = fx::file_entry("docs/");
    dir.is_dir = 1;
    ASSERT_EQ(extract(d, dir, ""), 0) << quillarch_last_error();
    Entry e = fx::file_entry("docs/a.txt", "", 0640);
    ASSERT_EQ(extract(d, e, "new"), 0) << quillarch_last_error();
    EXPECT_EQ(fx::read_file(d.dir + "/docs/a.txt"), "new");
    EXPECT_EQ(perms(d.dir + "/docs/a.txt"), 0640u);

    Entry deep = fx::file_entry("x/y/z/");
    deep.is_dir = 1;
    ASSERT_EQ(extract(d, deep, ""), 0) << quillarch_last_error();
    struct stat st;
    ASSERT_EQ(::stat((d.dir + "/x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(fx::list_tree(d.dir), (std::vector<std::string>{"docs", "docs/a.txt", "x", "x/y", "x/y/z"}));
}

TEST(ExtractFiles, LinksAndEncryptedEntriesAreSkippedUnread) {
    Dest d;
    for (int kind = 0; kind < 2; ++kind) {
        Entry e = fx::file_entry("../skipped");  // not even the name is looked at
        (kind ? e.is_link : e.is_encrypted) = 1;
        MemSource m("x", SIZE_MAX, 0);
        Source s = m.source();
        EXPECT_EQ(extract_cb(&e, &s, &d.ctx), 0);
        EXPECT_EQ(m.reads, 0);
    }
    // Skipping counts as success and happens before anything is created, so even the destination
    // directory is absent.
    EXPECT_FALSE(fx::exists(d.dir));
}

// A failing source, a tripped bomb guard, a failing write and a failing rename
// each leave the target as it was and no temporary file behind.
TEST_P(ExtractWrites, FailingSourceLeavesNoPartialFile) {
    Dest d(GetParam());
    d.tmp.write("out/keep.txt", "original");
    // One name already exists and the other does not: the first must keep its old bytes, the
    // second must not appear.
    for (const char *name : {"keep.txt", "new.txt"}) {
        Entry e = fx::file_entry(name);
        // The source breaks off only after a good part of the data has been handed over, so there
        // is already something written that has to be removed.
        MemSource m(fx::random_bytes(5 << 20), 65536, 3 << 20);
        Source s = m.source();
        EXPECT_EQ(extract_cb(&e, &s, &d.ctx), -1);
        EXPECT_STREQ(quillarch_last_error(), "corrupt test member");
    }
    EXPECT_EQ(fx::list_tree(d.dir), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(fx::read_file(d.dir + "/keep.txt"), "original");
}

TEST(ExtractFailures, TrippedLimitLeavesNoPartialFile) {
    Dest d;
    WalkStats stats{};
    WalkContext w;
    // Only the entry limit can trip: the total is unlimited and 300000 bytes stay far below what a
    // ratio of 1000 is meant to stop. In pieces of 4096 bytes, the 25th brings the count to 102400
    // and passes 100000.
    w.limits.max_entry = 100000;
    w.limits.max_total = UINT64_MAX;
    w.limits.max_ratio = 1000;
    w.stats = &stats;
    MemSource m(fx::random_bytes(300000), 4096);
    // The counting source sits between the data and extract_cb, so the tripped limit reaches the
    // extraction as an ordinary failed read.
    CountingSource cs{m.source(), &w, 0, 0};
    Source counted{count_read, &cs};
    Entry e = fx::file_entry("bomb.bin");
    EXPECT_EQ(extract_cb(&e, &counted, &d.ctx), -1);
    EXPECT_STREQ(quillarch_last_error(), "entry exceeds max-entry-bytes (100000)");
    EXPECT_TRUE(fx::list_tree(d.dir).empty());
}

TEST_P(ExtractWrites, FailingWriteIsReportedAndTheFileDeleted) {
    Dest d(GetParam());
    // The destination is made before the limit is set, so that the write of the file is the step
    // that fails.
    ASSERT_EQ(mkdirs(d.dir.c_str()), 0);
    // A file-size limit makes the write fail the way a full disk does.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // fails with EFBIG instead, whose text is \"File too large\".
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, to 1 MiB against 3 MiB of data. The hard limit stays, so the
    // old value can be restored without privileges.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Entry e = fx::file_entry("full.bin");
    int rc = extract(d, e, fx::random_bytes(3 << 20));
    // The limit holds for the whole process, so it is lifted before the checks and before later
    // tests write files.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "write " + d.dir + "/full.bin: File too large");
    EXPECT_TRUE(fx::list_tree(d.dir).empty());
}

TEST_P(ExtractWrites, TargetThatIsADirectoryFailsCleanly) {
    Dest d(GetParam());
    // The directory has a file in it, which must still be there after the failed extraction.
    d.tmp.write("out/taken/inner", "i");
    Entry e = fx::file_entry("taken");
    EXPECT_EQ(extract(d, e, "data"), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "create " + d.dir + "/taken: Is a directory");
    EXPECT_EQ(fx::list_tree(d.dir), (std::vector<std::string>{"taken", "taken/inner"}));

    d.tmp.write("out/file", "f");
    // Here a plain file stands where a parent directory is needed, and the message names that
    // file's path, not the entry below it.
    Entry under = fx::file_entry("file/x");
    EXPECT_EQ(extract(d, under, "data"), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "mkdir " + d.dir + "/file: Not a directory");
}

TEST(ExtractFailures, PathTooLong) {
    Dest d;
    // 4100 characters are more than Linux's PATH_MAX of 4096, even before the destination is put
    // in front.
    std::string name(4100, 'a');
    Entry e = fx::file_entry(name.c_str());
    EXPECT_EQ(extract(d, e, "x"), -1);
    EXPECT_STREQ(quillarch_last_error(), "path too long");
    std::string long_dir = d.tmp / std::string(4100, 'd');
    EXPECT_EQ(mkdirs(long_dir.c_str()), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), ("path too long: " + long_dir).substr(0, 511));  // cut like every message
}

// Symbolic links already in the destination never carry a write outside it.
TEST_P(ExtractWrites, WritesNeverFollowALinkInsideTheDestination) {
    Dest d(GetParam());
    // Two links lead out of the destination: \"link\" to a directory and \"file\" to a file. Both
    // targets are in a second temporary directory, so an escaped write would show up there.
    fx::TempDir outside;
    ASSERT_EQ(mkdirs((d.dir + "/real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (d.dir + "/link").c_str()), 0);
    fx::write_file(outside / "target", "secret");
    ASSERT_EQ(::symlink((outside / "target").c_str(), (d.dir + "/file").c_str()), 0);

    // The first three names reach the link as a parent directory, one of them with a \"./\" in
    // front. The last contains \"..\" components, which the path rule refuses.
    for (const char *name : {"link/x", "link/sub/x", "./link/x", "real/../../out/link/x"}) {
        Entry e = fx::file_entry(name);
        EXPECT_EQ(extract(d, e, "escaped"), -1) << name;
    }
    // The loop ended on a name that fails for another reason, so \"link/x\" is extracted again to
    // get its own message. The text is the one for ELOOP, which here means that a link was not
    // followed; there is no loop of links.
    Entry through = fx::file_entry("link/x");
    extract(d, through, "escaped");
    EXPECT_EQ(std::string(quillarch_last_error()), "mkdir " + d.dir + "/link: Too many levels of symbolic links");
    // The link can also be reached through the chain's directory or by a directory entry, and both
    // must fail as well.
    Entry as_chain = fx::file_entry("x", "link");
    EXPECT_EQ(extract(d, as_chain, "escaped"), -1);
    Entry dir = fx::file_entry("link/newdir/");
    dir.is_dir = 1;
    EXPECT_EQ(extract(d, dir, ""), -1);

    // A link in place of the file itself is replaced, its target untouched.
    Entry file = fx::file_entry("file");
    ASSERT_EQ(extract(d, file, "mine"), 0) << quillarch_last_error();
    struct stat st;
    // lstat is needed here: stat would follow a link that was still in place and report the
    // regular file outside.
    ASSERT_EQ(::lstat((d.dir + "/file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fx::read_file(d.dir + "/file"), "mine");
    EXPECT_EQ(fx::list_tree(outside.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(fx::read_file(outside / "target"), "secret");
}

TEST(ExtractDirs, MkdirsCreatesParentsAndReportsWhatIsInTheWay) {
    fx::TempDir t;
    EXPECT_EQ(mkdirs((t / "a/b/c/").c_str()), 0);
    // Making a path that already exists is a success, with or without the slash at the end.
    EXPECT_EQ(mkdirs((t / "a/b/c").c_str()), 0);
    EXPECT_EQ(fx::list_tree(t.path()), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
    t.write("f", "x");
    // f is a file, so the message names \"f/g\", the first directory that could not be made, and
    // neither f itself nor the full path.
    EXPECT_EQ(mkdirs((t / "f/g/h").c_str()), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "mkdir " + (t / "f/g") + ": Not a directory");
    EXPECT_EQ(mkdirs(""), -1);
    EXPECT_STREQ(quillarch_last_error(), "mkdir : No such file or directory");
}

TEST(ExtractDirs, ExtractCreatesTheDestinationAndReportsWhenItCannot) {
    fx::TempDir t;
    t.write("file", "x");
    // The destination lies below a plain file, so it cannot be created, and the error must speak
    // of the destination although the file given as the archive holds just \"x\".
    std::string dest = t / "file/out";
    EXPECT_EQ(quillarch_extract((t / "file").c_str(), dest.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "mkdir " + dest + ": Not a directory");
}

// A walk keeps the directories of the last entry open; entries that move up,
// across and deeper than the kept levels still land where their names say.
TEST(ExtractDirs, KeptDirectoriesFollowTheEntries) {
    Dest d;
    ASSERT_EQ(mkdirs(d.dir.c_str()), 0);
    // The context gets the bare descriptor number, so root has to stay open for as long as entries
    // are extracted.
    UniqueFd root(::open(d.dir.c_str(), O_PATH | O_DIRECTORY));
    d.ctx.dest_fd = root.get();
    d.ctx.walk_id = 0x5eed;
    d.ctx.umask_bits = 022;
    std::string deep;
    // Builds 40 nested levels, \"l0/\" to \"l39/\", 150 characters in all.
    for (int i = 0; i < 40; ++i) deep += "l" + std::to_string(i) + "/";
    // The sequence moves to a sibling, up, across and back, then respells a known directory as
    // \"./a//b/./c\". The cut at 60 characters falls inside \"l17\": \"l0/\" to \"l16/\" take 58,
    // so the f9 entry becomes a file named \"l1f9\" in l16.
    const std::vector<std::string> names = {"a/b/c/f1", "a/b/x/f2", "a/f3", "d/f4", "a/b/c/f5", "./a//b/./c/f6",
                                            "top", deep + "f7", deep + "f8", deep.substr(0, 60) + "f9", "a/b/c/f10"};
    for (const auto &n : names) {
        Entry e = fx::file_entry(n.c_str());
        ASSERT_EQ(extract(d, e, n), 0) << n << ": " << quillarch_last_error();
    }
    // Each file holds its own entry name and is read only after all were written, so one that
    // landed in the wrong directory or was replaced by another shows up.
    for (const auto &n : names) EXPECT_EQ(fx::read_file(d.dir + "/" + n), n);
    // A failure on the way leaves the kept directories usable.
    fx::write_file(d.dir + "/a/b/q", "file");
    // This entry shares a/b with the one before and fails one level further down. The next one
    // goes back to a/b/c and must still arrive there.
    Entry in_way = fx::file_entry("a/b/q/f11");
    EXPECT_EQ(extract(d, in_way, "x"), -1);
    EXPECT_EQ(std::string(quillarch_last_error()), "mkdir " + d.dir + "/a/b/q: Not a directory");
    Entry after = fx::file_entry("a/b/c/f12");
    ASSERT_EQ(extract(d, after, "after"), 0) << quillarch_last_error();
    EXPECT_EQ(fx::read_file(d.dir + "/a/b/c/f12"), "after");
    EXPECT_EQ(perms(d.dir + "/top"), 0644u);
}

// Two entries mapping to one path, written at once: the file that stays is
// always one whole entry, and no temporary file is left.
THREADED_TEST_P(ExtractConcurrentWrites, SamePathWritersLeaveOneWholeFile) {
    Dest d(GetParam());
    constexpr int kThreads = 8;
    std::vector<std::string> contents;
    // Each thread's content differs in length as well as in bytes, so a file mixed from two
    // writers equals none of them.
    for (int i = 0; i < kThreads; ++i) contents.push_back(fx::random_bytes((1 << 20) + 4096 * i, 100 + i));
    // From the second round on the target already exists, so the writers also compete to replace a
    // file and not just to create one.
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> failures{0};
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    // The modes run from 0600 to 0607, one for each thread, so the permissions of
                    // the final file tell whose entry it is.
                    Entry e = fx::file_entry("same/path.bin", "", 0600 + i);
                    MemSource m(contents[i], 8192);
                    Source s = m.source();
                    if (extract_cb(&e, &s, &d.ctx) != 0) ++failures;
                });
            for (auto &t : threads) t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        const std::string got = fx::read_file(d.dir + "/same/path.bin");
        // -1 remains if the file matches no writer's content. Otherwise the index found also gives
        // the mode to expect, which ties bytes and permissions to the same entry.
        int which = -1;
        for (int i = 0; i < kThreads; ++i)
            if (got == contents[i]) which = i;
        ASSERT_GE(which, 0) << "round " << round << ": a mixture of " << got.size() << " bytes";
        EXPECT_EQ(perms(d.dir + "/same/path.bin"), 0600u + which);
        EXPECT_EQ(fx::list_tree(d.dir), (std::vector<std::string>{"same", "same/path.bin"}));
    }
}

THREADED_TEST(ExtractConcurrent, ThreadsShareParentsAndTheWalkCache) {
    Dest d;
    ASSERT_EQ(mkdirs(d.dir.c_str()), 0);
    UniqueFd root(::open(d.dir.c_str(), O_PATH | O_DIRECTORY));
    d.ctx.dest_fd = root.get();
    d.ctx.walk_id = 0x7e57;
    constexpr int kThreads = 6, kFiles = 200;
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // i / 50 changes the directory every 50 files, so the threads all need the same
                // four, b0 to b3, at about the same time. Thread 2 with i = 120 writes
                // \"deep/a/b2/t2_120\"; t and i together keep the names distinct.
                for (int i = 0; i < kFiles; ++i) {
                    // Runs of one directory, then another, as archives list them.
                    std::string name = "deep/a/b" + std::to_string(i / 50) + "/t" + std::to_string(t) + "_" +
                                       std::to_string(i);
                    Entry e = fx::file_entry(name.c_str());
                    // The content is the entry's own path, which lets the check below compare each
                    // file with the place where it was found.
                    MemSource m(name);
                    Source s = m.source();
                    if (extract_cb(&e, &s, &d.ctx) != 0) ++failures;
                }
            });
        for (auto &th : threads) th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    size_t files = 0;
    for (const auto &p : fx::list_tree(d.dir)) {
        struct stat st;
        ASSERT_EQ(::lstat((d.dir + "/" + p).c_str(), &st), 0);
        // The listing includes the directories, which have no content to compare.
        if (!S_ISREG(st.st_mode)) continue;
        ++files;
        EXPECT_EQ(fx::read_file(d.dir + "/" + p), p);
    }
    // A file that was never written would not be noticed by the loop, so the total must come to 6
    // * 200 = 1200.
    EXPECT_EQ(files, size_t(kThreads * kFiles));
}

}  // namespace
