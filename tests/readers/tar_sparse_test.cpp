// Sparse tar members and GNU headers, read from archives that GNU tar writes
// at test time (old GNU 'S' headers with extension blocks, pax GNU.sparse
// 0.0, 0.1 and 1.0, incremental dumps), and the refusal of malformed maps.
#include "support/fixtures.h"
#include "support/tar_blocks.h"
#include "support/tool_run.h"

#include "quillarch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks that sparse and GNU tar members read back as the real files, holes included, and that
// malformed maps are refused. Archives come from the installed GNU tar, run on files from
// write_sparse, or from builders (pax_sparse, map01, v10, gnu_s) that assemble headers by hand and
// can state maps that contradict the data. An archive is written to a temporary directory and
// usually goes through walk, which has collect_cb fill a vector of Got and returns it with the
// result code and error text.
struct Got {
    std::string name;
    int64_t size = 0;
    fx::Bytes data;
};

// Drains the member in pieces of up to 64 KiB until read returns 0 (end) or a negative value
// (failure). The entry is recorded either way, with the bytes that arrived, and a failed read is
// passed on to the walk as -1.
int collect_cb(const Entry *e, const Source *src, void *user) {
    Got g{e->name, e->size, {}};
    char buf[65536];
    int64_t n;
    while ((n = src->read(src->ctx, buf, sizeof buf)) > 0) g.data.append(buf, static_cast<size_t>(n));
    static_cast<std::vector<Got> *>(user)->push_back(std::move(g));
    return n < 0 ? -1 : 0;
}

struct Walked {
    int rc = 0;
    std::string err;
    std::vector<Got> entries;
};

Walked walk(const std::string &path) {
    Walked w;
    w.rc = quillarch_walk(path.c_str(), nullptr, collect_cb, &w.entries, nullptr);
    if (w.rc != 0) w.err = quillarch_last_error();
    return w;
}

// A file of `size` bytes that is zeros except for one 512-byte run of data
// at each offset, written so that the holes stay holes where the file
// system keeps them.
fx::Bytes write_sparse(const std::string &path, uint64_t size, const std::vector<uint64_t> &runs) {
    // Each run needs offset + 512 <= size, because the same range is copied into this in-memory
    // twin of the file.
    fx::Bytes content(size, '\0');
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    // Setting the length first keeps a hole at the end: pwrite alone would leave the file ending
    // after its last run.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (size_t i = 0; i < runs.size(); ++i) {
        fx::Bytes run = fx::random_bytes(512, static_cast<uint32_t>(i + 7));
        run[0] = 'D';  // never a zero block
        memcpy(&content[runs[i]], run.data(), run.size());
        EXPECT_EQ(::pwrite(fd, run.data(), run.size(), static_cast<off_t>(runs[i])), 512);
    }
    ::close(fd);
    return content;
}

TEST(TarSparse, EveryGnuFormReadsAsTheRealFile) {
    // Other tar programs are installed under the same name, so the version text is checked as
    // well.
    if (!fx::has_tool("tar") || fx::shell("tar --version").out.find("GNU tar") == std::string::npos)
        GTEST_SKIP() << "GNU tar is not installed";
    fx::TempDir dir;
    // 40 runs: more than an old GNU header's 4 map entries, so the map goes
    // on into extension blocks of 21 entries each. The file opens and ends
    // with holes; the second one opens and ends with data.
    std::vector<uint64_t> runs;
    // The last run ends at 647680, well short of 1 MiB. After the header's 4 entries at least 36
    // remain, so the reader must follow one full extension block of 21 into a second.
    for (uint64_t i = 0; i < 40; ++i) runs.push_back(8192 + i * 16384);
    dir.write("in/.keep", "");
    const fx::Bytes holes = write_sparse(dir / "in/holes.img", 1 << 20, runs);
    const fx::Bytes edges = write_sparse(dir / "in/edges.img", 300 * 512, {0, 100 * 512, 299 * 512});
    // An ordinary member behind the sparse ones shows that the reader moves on by a sparse
    // member's stored length, not by its real size.
    const fx::Bytes after = fx::text_lines(50);
    dir.write("in/after.txt", after);

    const struct {
        const char *label;
        const char *options;
    } forms[] = {
        {"old GNU", "--format=oldgnu -S"},
        {"GNU", "--format=gnu -S"},
        {"pax 0.0", "--format=posix -S --sparse-version=0.0"},
        {"pax 0.1", "--format=posix -S --sparse-version=0.1"},
        {"pax 1.0", "--format=posix -S --sparse-version=1.0"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.label);
        // Raw hole detection finds the same zero blocks on any file system.
        const fx::ShellResult made = fx::shell(std::string("tar --hole-detection=raw ") + f.options +
                                                   " -cf ../s.tar holes.img edges.img after.txt",
                                               dir / "in");
        ASSERT_EQ(made.code, 0) << made.err;
        const fx::Bytes archive = fx::read_file(dir / "s.tar");
        // The 40 runs hold 20480 bytes, far below the 262144 allowed. If tar had stored the zeros
        // in full, the comparisons below would pass with no sparse map involved.
        ASSERT_LT(archive.size(), holes.size() / 4) << "tar stored the holes";

        Walked w = walk(dir / "s.tar");
        ASSERT_EQ(w.rc, 0) << w.err;
        ASSERT_EQ(w.entries.size(), 3u);
        EXPECT_EQ(w.entries[0].name, "holes.img");
        EXPECT_EQ(w.entries[0].size, static_cast<int64_t>(holes.size()));
        EXPECT_TRUE(w.entries[0].data == holes) << w.entries[0].data.size() << " bytes";
        EXPECT_EQ(w.entries[1].name, "edges.img");
        EXPECT_EQ(w.entries[1].size, static_cast<int64_t>(edges.size()));
        EXPECT_TRUE(w.entries[1].data == edges) << w.entries[1].data.size() << " bytes";
        EXPECT_EQ(w.entries[2].name, "after.txt");
        EXPECT_TRUE(w.entries[2].data == after);
    }
}

TEST(TarSparse, HolesCountTowardsTheBombGuards) {
    if (!fx::has_tool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    fx::TempDir dir;
    const std::string img = dir / "in/tera.img";
    dir.write("in/tera.img", "");
    ASSERT_EQ(::truncate(img.c_str(), 1LL << 40), 0);
    struct stat st{};
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    // Allocated blocks would mean that tar has real storage to read through, up to 1 TiB of it.
    if (st.st_blocks != 0) GTEST_SKIP() << "the file system does not keep holes";
    // Holes found by seeking: the archive is a few KiB for a 1 TiB file.
    ASSERT_EQ(fx::shell("tar --format=posix -S -cf ../tera.tar tera.img", dir / "in").code, 0);
    // The ratio counts the zeros that holes expand to. Against a 10 KiB archive, 1 TiB is about
    // 107 million to one.
    EXPECT_EQ(quillarch_test((dir / "tera.tar").c_str(), nullptr, nullptr), -1);
    EXPECT_STREQ(quillarch_last_error(), "expansion ratio exceeds 1000:1 - possible archive bomb");

    Walked listed;
    // Listing the same archive must succeed: the callback leaves the source unread, so no zeros
    // are produced for the guard to count. The lambda captures nothing, which lets it convert to a
    // plain function pointer, and the vector travels through the user argument.
    ASSERT_EQ(quillarch_list((dir / "tera.tar").c_str(), nullptr,
                             [](const Entry *e, const Source *, void *u) {
                                 static_cast<std::vector<Got> *>(u)->push_back({e->name, e->size, {}});
                                 return 0;
                             },
                             &listed.entries, nullptr),
              0);
    ASSERT_EQ(listed.entries.size(), 1u);
    EXPECT_EQ(listed.entries[0].name, "tera.img");
    EXPECT_EQ(listed.entries[0].size, 1LL << 40);
}

// GNU tar's incremental dumps keep access and change times where ustar has
// its name prefix; the names must come out as written.
TEST(TarGnuHeader, IncrementalTimesAreNotAPrefix) {
    if (!fx::has_tool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    fx::TempDir dir;
    dir.write("in/d/a.txt", "alpha\n");
    dir.write("in/d/sub/b.txt", "beta\n");
    // With -G, GNU tar writes octal times from header offset 345, where POSIX ustar keeps the
    // leading part of a long path.
    ASSERT_EQ(fx::shell("tar --format=gnu -G -cf ../inc.tar d", dir / "in").code, 0);
    Walked w = walk(dir / "inc.tar");
    ASSERT_EQ(w.rc, 0) << w.err;
    std::vector<std::string> names;
    for (const Got &g : w.entries) names.push_back(g.name);
    EXPECT_EQ(names, (std::vector<std::string>{"d/", "d/sub/", "d/a.txt", "d/sub/b.txt"}));
    EXPECT_TRUE(w.entries[2].data == "alpha\n");

    // The same prefix bytes under the POSIX magic ("ustar\0" "00") still join.
    fx::Bytes h = fx::tar_header(fx::TarMember("c.txt"), 1);
    memcpy(&h[345], "pre", 3);
    fx::tar_seal(h);
    fx::Bytes gnu = h;
    // GNU's magic and version take these eight bytes. The two headers now differ here and in the
    // checksum, so the magic alone decides between pre/c.txt and c.txt.
    memcpy(&gnu[257], "ustar  \0", 8);
    fx::tar_seal(gnu);
    for (const auto &[header, want] : {std::pair{h, "pre/c.txt"}, std::pair{gnu, "c.txt"}}) {
        Walked one = walk(dir.write("one.tar", header + fx::tar_pad("x") + fx::Bytes(1024, '\0')));
        ASSERT_EQ(one.rc, 0) << one.err;
        ASSERT_EQ(one.entries.size(), 1u);
        EXPECT_EQ(one.entries[0].name, want);
    }
}

// ---- malformed maps ----

fx::Bytes pax_sparse(const fx::Bytes &records, uint64_t stored, const fx::Bytes &data = {}) {
    // A caller that passes data must also pass its length as stored, since the header states
    // stored whatever the body holds.
    const fx::Bytes body = data.empty() ? fx::Bytes(stored, 'd') : data;
    // The 'x' header must come right before the member it describes. The member's own path is a
    // placeholder, so a message that names f shows that GNU.sparse.name was used.
    return fx::tar_meta('x', records) + fx::tar_header(fx::TarMember("GNUSparseFile.1/f"), stored) + fx::tar_pad(body) +
           fx::Bytes(1024, '\0');
}
// Version 0.1 keeps the whole map in one record, as offset,size,offset,size. The stored length is
// a separate argument, so a case can make the two disagree.
fx::Bytes map01(const std::string &map, uint64_t real, uint64_t stored) {
    return pax_sparse(fx::pax_record("GNU.sparse.size", std::to_string(real)) + fx::pax_record("GNU.sparse.name", "f") +
                          fx::pax_record("GNU.sparse.map", map),
                      stored);
}
std::string repeat(const std::string &s, size_t n) {
    std::string out;
    while (n--) out += s;
    return out;
}
fx::Bytes v10(const std::string &map_text, uint64_t real, uint64_t stored_data) {
    // Version 1.0 puts the map as decimal text at the start of the member's data, padded to a full
    // block. An 11-byte map with 512 data bytes gives 512 + 512 = 1024 stored.
    const fx::Bytes data = fx::tar_pad(map_text) + fx::Bytes(stored_data, 'd');
    return pax_sparse(fx::pax_record("GNU.sparse.major", "1") + fx::pax_record("GNU.sparse.minor", "0") +
                          fx::pax_record("GNU.sparse.name", "f") + fx::pax_record("GNU.sparse.realsize", std::to_string(real)),
                      data.size(), data);
}
// An old GNU 'S' header with the given map entries (offset, size) in the
// header, the isextended byte and the real size.
fx::Bytes gnu_s(const std::vector<std::pair<uint64_t, uint64_t>> &map, bool extended, uint64_t real, uint64_t stored) {
    // Only the header block is returned; callers append data and end blocks, or leave them out to
    // cut the archive short.
    fx::Bytes h = fx::tar_header(fx::TarMember("s.img", "", 'S'), stored);
    memcpy(&h[257], "ustar  \0", 8);
    // An entry takes 24 bytes: twelve for the offset, twelve for the size. Four entries end at 386
    // + 96 = 482, where the isextended byte sits, so the map must hold no more than four.
    for (size_t i = 0; i < map.size(); ++i) {
        // Eleven octal digits and a NUL fill the 12-byte field exactly: 512 becomes 00000001000.
        snprintf(&h[386 + 24 * i], 12, "%011llo", static_cast<unsigned long long>(map[i].first));
        snprintf(&h[398 + 24 * i], 12, "%011llo", static_cast<unsigned long long>(map[i].second));
    }
    h[482] = extended ? 1 : 0;
    snprintf(&h[483], 12, "%011llo", static_cast<unsigned long long>(real));
    fx::tar_seal(h);
    return h;
}

TEST(TarSparse, MalformedMapsFailTheWalk) {
    const fx::Bytes s_data = fx::tar_pad(fx::Bytes(1024, 'd')) + fx::Bytes(1024, '\0');
    // The overflow case has offset 2^64 - 1 and size 1, whose sum wraps to 0, so comparing a plain
    // sum with the file's size would accept it. In the 1.0 cases, 3 announced entries need 6
    // numbers but padding follows the third. The 300-entry text is 4 + 254 * 2 = 512 bytes, a full
    // block without padding, so the reader runs out of data instead of meeting a bad character.
    const struct {
        const char *label;
        fx::Bytes archive;
        const char *message;
    } cases[] = {
        {"out of order", map01("2048,512,0,512", 4096, 1024), "tar sparse map of f is out of order or overlapping"},
        {"overlapping", map01("0,1024,512,512", 4096, 1536), "tar sparse map of f is out of order or overlapping"},
        {"past the end", map01("0,512,4000,512", 4096, 1024), "tar sparse map of f reaches past the file's size (4096)"},
        {"offset overflows", map01("18446744073709551615,1", 4096, 1), "tar sparse map of f reaches past the file's size (4096)"},
        {"more stored than mapped", map01("0,512", 4096, 1024), "tar sparse map of f covers 512 bytes but 1024 are stored"},
        {"odd count", map01("0,512,1024", 4096, 512), "malformed tar sparse map"},
        {"not a number", map01("0,5x2", 4096, 512), "malformed tar sparse map"},
        {"trailing comma", map01("0,512,", 4096, 512), "malformed tar sparse map"},
        {"number out of range", map01("0,99999999999999999999999", 4096, 512), "tar sparse number out of range"},
        {"numbytes without offset",
         pax_sparse(fx::pax_record("GNU.sparse.size", "4096") + fx::pax_record("GNU.sparse.numbytes", "512"), 512),
         "malformed tar sparse map (numbytes without offset)"},
        {"offset without numbytes",
         pax_sparse(fx::pax_record("GNU.sparse.size", "4096") + fx::pax_record("GNU.sparse.offset", "0") +
                        fx::pax_record("GNU.sparse.numbytes", "512") + fx::pax_record("GNU.sparse.offset", "1024"),
                    512),
         "malformed tar sparse map (offset without numbytes)"},
        {"no real size", pax_sparse(fx::pax_record("GNU.sparse.map", "0,512"), 512),
         "tar sparse member GNUSparseFile.1/f has no real size"},
        {"unknown version", pax_sparse(fx::pax_record("GNU.sparse.major", "2"), 512),
         "unsupported tar sparse format (major=2)"},
        {"1.0 map past the end", v10("1\n4000\n512\n", 4096, 512), "tar sparse map of f reaches past the file's size (4096)"},
        {"1.0 map not a number", v10("1\n0\nabc\n", 4096, 512), "malformed tar sparse map"},
        {"1.0 map text ends unfinished", v10("3\n0\n512\n1024\n", 4096, 0), "malformed tar sparse map"},
        // 300 entries announced, the block holds 254 numbers, the data ends.
        {"1.0 map longer than the data", v10("300\n" + repeat("0\n", 254), 4096, 0), "truncated tar sparse map"},
        {"'S' overlapping", gnu_s({{0, 1024}, {512, 512}}, false, 4096, 1536) + s_data,
         "tar sparse map of s.img is out of order or overlapping"},
        {"'S' past the end", gnu_s({{0, 512}, {1000, 512}}, false, 1024, 1024) + s_data,
         "tar sparse map of s.img reaches past the file's size (1024)"},
        {"'S' extension block missing", gnu_s({{0, 512}}, true, 4096, 0), "truncated tar sparse header"},
    };
    fx::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Walked w = walk(dir.write("bad.tar", c.archive));
        EXPECT_EQ(w.rc, -1);
        EXPECT_EQ(w.err, c.message);
        // collect_cb records an entry even when its read fails, so an empty list means the map was
        // refused before the callback ran.
        EXPECT_TRUE(w.entries.empty()) << "nothing is delivered from a bad map";
    }
}

TEST(TarSparse, HandWrittenMapsDeliverHolesAsZeros) {
    // The same 2 KiB file in each form: data at 512 and at 1536, a hole after.
    const fx::Bytes a(512, 'a'), b(256, 'b');
    fx::Bytes want(512, '\0');
    // The parts are 512 + 512 + 512 + 256 + 768 = 2560 bytes, of which the archives store just the
    // two runs, 768 bytes.
    want += a + fx::Bytes(512, '\0') + b + fx::Bytes(2560 - 1536 - 256, '\0');
    const fx::Bytes stored = a + b;
    // The entry {2560, 0} marks the trailing hole with an empty run at the file's end. It must
    // pass the range check, since 2560 + 0 equals the real size. The pax cases leave it out, and
    // there the size record alone makes the hole.
    fx::Bytes s = gnu_s({{512, 512}, {1536, 256}, {2560, 0}}, false, 2560, stored.size()) + fx::tar_pad(stored) +
                  fx::Bytes(1024, '\0');
    // The second archive pairs each offset record with the numbytes after it, so record order
    // carries the map. The third states the size as GNU.sparse.realsize beside a 0.1 map, where
    // map01 uses GNU.sparse.size; both keys must work.
    const fx::Bytes cases[] = {
        s,
        pax_sparse(fx::pax_record("GNU.sparse.size", "2560") + fx::pax_record("GNU.sparse.offset", "512") +
                       fx::pax_record("GNU.sparse.numbytes", "512") + fx::pax_record("GNU.sparse.offset", "1536") +
                       fx::pax_record("GNU.sparse.numbytes", "256") + fx::pax_record("path", "f"),
                   stored.size(), stored),
        pax_sparse(fx::pax_record("GNU.sparse.realsize", "2560") + fx::pax_record("GNU.sparse.name", "f") +
                       fx::pax_record("GNU.sparse.map", "512,512,1536,256"),
                   stored.size(), stored),
    };
    fx::TempDir dir;
    for (const fx::Bytes &archive : cases) {
        Walked w = walk(dir.write("hand.tar", archive));
        ASSERT_EQ(w.rc, 0) << w.err;
        ASSERT_EQ(w.entries.size(), 1u);
        EXPECT_EQ(w.entries[0].size, 2560);
        EXPECT_TRUE(w.entries[0].data == want);
    }
}

}  // namespace
