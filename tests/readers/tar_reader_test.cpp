// The tar reader through the public engine: header layouts (ustar prefix,
// GNU long names, pax records, base-256 sizes, both checksums), its failure
// messages, skipping what a callback left unread, compressed tarballs and
// chains of nested archives.
#include "support/entry_collect.h"
#include "support/fixtures.h"
#include "support/tar_blocks.h"

#include "quillarch.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How much of each member a walk reads: up to read_limit bytes of every
// member (of the member named `limited` alone when that is set) in pieces of
// `chunk`.
struct Reading {
    uint64_t read_limit = UINT64_MAX;
    std::string limited;
    size_t chunk = 131072;
};

// Selects the engine call that run makes. The choice also changes what is seen before a failure:
// Walk probes a member's data before the callback gets it, so a member cut short early on is never
// delivered, while List hands it over first.
enum class Api { Walk, List, Test };

// The outcome of one run. err stays empty unless rc is nonzero, and entries stays empty for
// Api::Test, which takes no callback.
struct Result {
    int rc = 0;
    std::string err;
    std::vector<fx::Delivered> entries;
    WalkStats stats{};
};

// Runs one archive through the chosen engine call, with a fresh collector each time so that
// nothing carries over between runs. The collector dies with this function, so its entries are
// copied into the result. lim goes to the engine unchanged, null included.
Result run(const std::string &path, Api api, const Reading &how = {}, const Limits *lim = nullptr) {
    fx::Collector c;
    c.read_limit = how.read_limit;
    c.limited = how.limited;
    c.piece = how.chunk;
    Result r;
    if (api == Api::Test)
        r.rc = quillarch_test(path.c_str(), lim, &r.stats);
    else if (api == Api::List)
        r.rc = quillarch_list(path.c_str(), lim, fx::collect_cb, &c, &r.stats);
    else
        r.rc = quillarch_walk(path.c_str(), lim, fx::collect_cb, &c, &r.stats);
    if (r.rc != 0) r.err = quillarch_last_error();
    r.entries = c.got;
    return r;
}

// Uses key() rather than name, because the key includes the enclosing archives: a member of a
// nested tar comes out as "inner.tar!a/b.txt".
std::vector<std::string> names(const std::vector<fx::Delivered> &entries) {
    std::vector<std::string> out;
    for (const auto &g : entries) out.push_back(g.key());
    return out;
}

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir itself
// holds. That surplus is the same on each call, so only the comparison of two results means
// anything, not the number itself.
size_t open_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Builds the 512-byte header block alone. The size is declared here without any data, so a case
// can append fewer bytes than promised or let a pax record override the size.
fx::Bytes header(const std::string &name, uint64_t size, char type = '0') {
    return fx::tar_header(fx::TarMember(name, "", type), size);
}
// Writes value into the header's size field in base-256 and reseals it.
fx::Bytes with_base256_size(fx::Bytes h, uint64_t value) {
    memset(&h[124], 0, 12);
    // The set top bit in the first byte marks the field as binary instead of octal text.
    h[124] = static_cast<char>(0x80);
    // Big-endian, with the lowest byte at offset 135, the last of the 12-byte field. For 70000
    // (0x11170) offsets 133 to 135 become 01 11 70 and the rest stay zero.
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
    // The header checksum covers the size field, so it has to be recomputed after the change, or
    // the reader would reject the header before looking at the size.
    fx::tar_seal(h);
    return h;
}
// A complete regular member: the header declares the unpadded length, while the data is filled up
// to whole 512-byte blocks.
fx::Bytes member(const std::string &name, const fx::Bytes &data) { return header(name, data.size()) + fx::tar_pad(data); }
// Two zero blocks of 512 bytes, the usual end of a tar archive.
const fx::Bytes kEnd(1024, '\0');

// ---- layouts ----

struct Want {
    std::string name;
    fx::Bytes data;
    bool dir = false, link = false;
};
// One archive and the members it must yield. They are compared by position, so want has to follow
// archive order.
struct LayoutCase {
    const char *label;
    fx::Bytes archive;
    std::vector<Want> want;
};

std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;
    // 294 characters with a single component of 280, so it fits neither the 100-byte name field
    // nor a split between name and the 155-byte prefix.
    const std::string long_name = "deep/" + std::string(280, 'n') + "/file.txt";

    // The prefix field starts at offset 345. With "a/b" there and "c.txt" as the name, the reader
    // has to supply the slash between them.
    fx::Bytes prefixed = header("c.txt", 3);
    memcpy(&prefixed[345], "a/b", 3);
    fx::tar_seal(prefixed);
    cases.push_back({"ustar prefix joins the name", prefixed + fx::tar_pad("abc") + kEnd, {{"a/b/c.txt", "abc"}}});
    // Keeps the prefix bytes and clears only magic and version at offset 257, so the missing magic
    // is the one reason for the name to come out as plain "c.txt".
    fx::Bytes unmagic = prefixed;
    memset(&unmagic[257], 0, 8);
    fx::tar_seal(unmagic);
    cases.push_back({"prefix ignored without the ustar magic", unmagic + fx::tar_pad("abc") + kEnd, {{"c.txt", "abc"}}});

    // The member's own header holds just the first 99 characters, so the full name can only come
    // from the 'L' record.
    cases.push_back({"gnu long name",
                     fx::tar_meta('L', long_name + '\0') + member(long_name.substr(0, 99), "long") + kEnd,
                     {{long_name, "long"}}});
    // The two records stack up in front of one symlink. "after" then shows that the long name
    // applies to a single member and is dropped afterwards.
    cases.push_back({"gnu long link and long name on a symlink",
                     fx::tar_meta('K', std::string(200, 't') + '\0') + fx::tar_meta('L', long_name + '\0') +
                         header("cut", 0, '2') + member("after", "x") + kEnd,
                     {{long_name, "", false, true}, {"after", "x"}}});
    cases.push_back({"long names are cut at 1023 bytes",
                     fx::tar_meta('L', std::string(1500, 'q')) + member("short", "s") + kEnd,
                     {{std::string(1023, 'q'), "s"}}});

    // 1300 bytes fill three blocks. The header that follows the pax data declares size 0, so a
    // reader that ignored the pax size would take this random data for the next header and fail on
    // its checksum.
    const fx::Bytes body = fx::random_bytes(1300, 9);
    cases.push_back({"pax path and size override the next header",
                     fx::tar_meta('x', fx::pax_record("mtime", "1.5") + fx::pax_record("path", "pax/name.txt") +
                                           fx::pax_record("size", "1300") + fx::pax_record("linkpath", "elsewhere")) +
                         header("short", 0) + fx::tar_pad(body) + member("next", "n") + kEnd,
                     {{"pax/name.txt", body}, {"next", "n"}}});
    cases.push_back({"pax linkpath and global headers leave names alone",
                     fx::tar_meta('g', fx::pax_record("path", "global/one")) +
                         fx::tar_meta('x', fx::pax_record("linkpath", "target")) + member("plain.txt", "p") + kEnd,
                     {{"plain.txt", "p"}}});
    // The last record claims 90 bytes but is only 10 long. Parsing stops there without an error,
    // and the path read before it still applies.
    cases.push_back({"pax record running past the data ends the parsing",
                     fx::tar_meta('x', fx::pax_record("path", "kept.txt") + "90 size=4\n") + member("orig", "data") + kEnd,
                     {{"kept.txt", "data"}}});

    const fx::Bytes big = fx::random_bytes(70000, 4);
    cases.push_back({"base-256 size", with_base256_size(header("b256.bin", 0), big.size()) + fx::tar_pad(big) + kEnd,
                     {{"b256.bin", big}}});

    // Leading spaces and a trailing one surround the digits: octal 14 is 12, the length of "twelve
    // bytes".
    fx::Bytes spaced = header("spaced", 0);
    memcpy(&spaced[124], "   14 \0\0\0\0\0\0", 12);  // octal 14
    fx::tar_seal(spaced);
    cases.push_back({"octal size with spaces", spaced + fx::tar_pad("twelve bytes") + kEnd, {{"spaced", "twelve bytes"}}});

    // Some writers sum the header as signed chars. Each of the three bytes above 0x7f then counts
    // 256 less, so the stored sum is 768 below the unsigned one and the reader has to accept
    // either.
    fx::Bytes high = header("caf\xe9-\xff\xfe.txt", 2);
    fx::tar_seal(high, true);
    cases.push_back({"signed checksum", high + fx::tar_pad("ok") + kEnd, {{"caf\xe9-\xff\xfe.txt", "ok"}}});

    const fx::TarMember link("ln", "", '2', 0777, "target");
    const fx::TarMember dir("d", "", '5', 0755);
    // "slash/" has the typeflag of a regular file, so its trailing slash alone makes it a
    // directory. "fifo" is, despite its name, an ordinary empty file.
    cases.push_back({"directories and links have no data",
                     fx::tar_member(dir) + header("slash/", 0) + fx::tar_member(link) + header("hard", 0, '1') +
                         member("fifo", "") + kEnd,
                     {{"d", "", true}, {"slash/", "", true}, {"ln", "", false, true}, {"hard", "", false, true}, {"fifo", ""}}});

    fx::Bytes other = header("other", 3, '7');
    cases.push_back({"unknown typeflags are ordinary entries", other + fx::tar_pad("777") + kEnd, {{"other", "777"}}});

    // Input that ends exactly where a header would start is a normal end, not a truncation.
    cases.push_back({"no end blocks", member("a", "1") + member("b", fx::Bytes(512, 'b')), {{"a", "1"}, {"b", fx::Bytes(512, 'b')}}});
    // The 13 bytes of junk would be a truncated header if the reader went on past the zero block.
    cases.push_back({"one zero block ends it", member("a", "1") + fx::Bytes(512, '\0') + "trailing junk", {{"a", "1"}}});
    cases.push_back({"empty input", "", {}});
    return cases;
}

TEST(TarLayout, MembersResolveAsWritten) {
    fx::TempDir dir;
    for (const LayoutCase &c : layout_cases()) {
        SCOPED_TRACE(c.label);
        Result r = run(dir.write("case.tar", c.archive), Api::Walk);
        ASSERT_EQ(r.rc, 0) << r.err;
        // Has to be an ASSERT: the loop below indexes both lists by the wanted count.
        ASSERT_EQ(r.entries.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            const fx::Delivered &g = r.entries[i];
            EXPECT_EQ(g.name, c.want[i].name);
            EXPECT_TRUE(g.bytes == c.want[i].data) << g.name << ": " << g.bytes.size() << " bytes";
            EXPECT_EQ(g.verdict, "ok");
            EXPECT_EQ(g.is_dir, c.want[i].dir) << g.name;
            EXPECT_EQ(g.is_link, c.want[i].link) << g.name;
            if (!g.is_dir && !g.is_link) {
                EXPECT_EQ(g.size, static_cast<int64_t>(c.want[i].data.size()));
            }
        }
        EXPECT_EQ(r.stats.entries, c.want.size()) << "metadata headers are not entries";
    }
}

// ---- failures ----

struct FailCase {
    const char *label;
    fx::Bytes archive;
    Api api;
    const char *message;
    // Keys the callback has seen by the time the failure is reported, in order.
    std::vector<std::string> delivered;
    // Zero sets no cap: cases that leave it at 0 still deliver two members.
    uint64_t max_entries = 0;
    // Zero makes the callback leave the data alone, so the cut is met while skipping instead of
    // reading.
    uint64_t read_limit = UINT64_MAX;
};

std::vector<FailCase> fail_cases() {
    fx::Bytes bad = header("first", 1);
    // Offset 148 is the leading digit of the stored checksum. A 7 there means at least 7 * 32768 =
    // 229376, more than 512 bytes can add up to (130560), so it can never match.
    bad[148] = '7';
    fx::Bytes third = header("third", 1);
    third[0] = 'T';  // the stored sum no longer matches
    const fx::Bytes two = member("one", "1") + member("two", "2");
    // Promises 5000 bytes and supplies 1000. The same cut is used for reading, probing, testing
    // and skipping, which must all give the same message.
    const fx::Bytes cut_data = header("cut", 5000) + fx::random_bytes(1000);
    // A bad checksum in the very first header means the input is no tar at all; after good members
    // it means corruption. The padding case has all 10 data bytes but not the 502 that fill the
    // block. The long name keeps 588 of its 2000 bytes after the header, and the pax case has its
    // whole record but only part of the padding. The absurd size is 2^40, refused from the header
    // alone.
    return {
        {"bad first checksum", bad + fx::tar_pad("x") + kEnd, Api::Walk, "not a tar archive (bad checksum)", {}},
        {"bad third checksum", two + third + fx::tar_pad("3") + kEnd, Api::Walk, "corrupt tar header checksum",
         {"one", "two"}},
        {"header cut after 100 bytes", two + header("next", 1).substr(0, 100), Api::Walk, "truncated tar header",
         {"one", "two"}},
        {"data cut while the callback reads", member("one", "1") + cut_data, Api::List, "truncated tar entry data",
         {"one", "cut"}},
        {"data cut while probed", member("one", "1") + cut_data, Api::Walk, "truncated tar entry data", {"one"}},
        {"data cut while test reads", member("one", "1") + cut_data, Api::Test, "truncated tar entry data", {}},
        {"data cut while skipped", member("one", "1") + cut_data, Api::List, "truncated tar entry data",
         {"one", "cut"}, 0, 0},
        {"padding cut", header("pad", 10) + "0123456789", Api::List, "truncated tar entry data", {"pad"}, 0, 0},
        {"long name cut", fx::tar_meta('L', std::string(2000, 'l')).substr(0, 1100), Api::Walk,
         "truncated tar metadata", {}},
        {"pax padding cut", fx::tar_meta('x', fx::pax_record("path", "p")).substr(0, 600), Api::Walk,
         "truncated tar metadata", {}},
        {"absurd metadata size", with_base256_size(header("././@LongLink", 0, 'x'), 1ull << 40) + kEnd, Api::Walk,
         "tar metadata header too large (1099511627776 bytes)", {}},
        {"entry limit", two + member("three", "3") + kEnd, Api::Walk,
         "more than max-entries (2) - possible archive bomb", {"one", "two"}, 2},
    };
}

TEST(TarFailure, MessagesAndInputClosed) {
    fx::TempDir dir;
    for (const FailCase &c : fail_cases()) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.write("bad.tar", c.archive);
        Limits lim;
        // Defaults come first because they fill the whole struct; the override must follow or it
        // would be lost.
        quillarch_limits_default(&lim);
        lim.max_entries = c.max_entries;
        // Taken after the archive is written, so that only descriptors the run itself leaves open
        // can change the count.
        const size_t fds = open_fds();
        Reading col;
        col.read_limit = c.read_limit;
        Result r = run(path, c.api, col, &lim);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(names(r.entries), c.delivered);
        EXPECT_EQ(open_fds(), fds) << "the input is closed on failure";
    }
}

TEST(TarFailure, CutDataShowsTheCallbackAFailedRead) {
    fx::TempDir dir;
    const fx::Bytes part = fx::random_bytes(1000);
    // List is needed here, since Walk would fail in its probe and deliver no entry to inspect.
    Result r = run(dir.write("cut.tar", header("cut", 5000) + part), Api::List);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_TRUE(r.entries[0].bytes == part) << "bytes before the cut are delivered";
    EXPECT_EQ(r.entries[0].verdict, "truncated tar entry data");
    EXPECT_EQ(r.err, "truncated tar entry data");
}

// ---- skipping ----

// Whatever part of a member the callback reads, and in whatever pieces, the
// rest and its padding are skipped and the next member is found intact.
TEST(TarSkip, PartlyReadMembersAreSkipped) {
    fx::TempDir dir;
    // One byte more than the largest limit below, so some data is left to skip in each round.
    // 200001 bytes end 321 into a block, which leaves 191 bytes of padding to skip as well.
    const fx::Bytes big = fx::random_bytes(200001, 5);
    const fx::Bytes tar = member("big.bin", big) + member("next.txt", "second") + kEnd;
    const std::string plain = dir.write("p.tar", tar);
    const std::string packed = dir.write("p.tar.zst", fx::zstd(tar));
    for (const std::string &path : {plain, packed}) {
        for (size_t chunk : {size_t{100}, size_t{262144}}) {
            // Nothing, a single byte, both sides of the first block boundary, larger amounts, and
            // all but the last byte.
            for (uint64_t limit : {0ull, 1ull, 511ull, 512ull, 65536ull, 70001ull, 200000ull}) {
                SCOPED_TRACE(path + " chunk " + std::to_string(chunk) + " limit " + std::to_string(limit));
                Reading c;
                c.read_limit = limit;
                // Confines the limit to the first member, so "next.txt" is read whole and its
                // content can be checked.
                c.limited = "big.bin";
                c.chunk = chunk;
                Result r = run(path, Api::Walk, c);
                ASSERT_EQ(r.rc, 0) << r.err;
                ASSERT_EQ(r.entries.size(), 2u);
                EXPECT_TRUE(r.entries[0].bytes == big.substr(0, limit));
                EXPECT_EQ(r.entries[1].name, "next.txt");
                EXPECT_EQ(r.entries[1].bytes, "second");
            }
        }
    }
}

// list hands members to the callback unread: skipping reads past their data
// without any of it passing through the counted sources.
TEST(TarSkip, ListReadsNoMemberData) {
    fx::TempDir dir;
    const fx::Bytes tar = member("a.bin", fx::random_bytes(300000)) + member("b.txt", fx::text_lines(20000)) + kEnd;
    Reading none;
    none.read_limit = 0;
    Result r = run(dir.write("l.tar.gz", fx::gzip(tar)), Api::List, none);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(names(r.entries), (std::vector<std::string>{"a.bin", "b.txt"}));
    EXPECT_EQ(r.stats.bytes_out, 0u);
}

// ---- compressed and nested tarballs ----

TEST(TarCompressed, RecognisedByNameOrContent) {
    fx::TempDir dir;
    const fx::Bytes big = fx::random_bytes(150000, 2);
    const fx::Bytes tar = member("dir/one.txt", fx::text_lines(100)) + member("dir/big.bin", big) + kEnd;
    struct Case {
        const char *file;
        const char *kind;
    };
    // The last three names do not mention tar: "backup" gives no hint of its compression either,
    // and for the other two the tar inside can only be found from the decompressed content.
    const Case cases[] = {{"a.tar.gz", "gz"},    {"a.tgz", "gz"},       {"a.tar.bz2", "bz2"},
                          {"a.tar.xz", "xz"},    {"a.tar.lzma", "lzma"}, {"a.tar.zst", "zst"},
                          {"a.tar.lz4", "lz4"},  {"backup", "gz"},      {"backup.zst", "zst"},
                          {"backup.xz", "xz"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.write(c.file, fx::compress(c.kind, tar));
        Result r = run(path, Api::Walk);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(names(r.entries), (std::vector<std::string>{"dir/one.txt", "dir/big.bin"}));
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_TRUE(r.entries[1].bytes == big);
        Result t = run(path, Api::Test);
        EXPECT_EQ(t.rc, 0) << t.err;
        // Counts member data alone; headers, padding and end blocks of the tar are not part of it.
        EXPECT_EQ(t.stats.bytes_out, fx::text_lines(100).size() + big.size());
    }
}

// A compressed tarball cut inside a member fails test with the codec's own
// message: the truncation is never taken for a short but good archive.
TEST(TarCompressed, CutTarballFailsTest) {
    fx::TempDir dir;
    // Random data hardly compresses, so half of the packed file ends well inside this member's
    // data, past its header.
    const fx::Bytes tar = member("noise.bin", fx::random_bytes(600000, 8)) + kEnd;
    const std::pair<const char *, const char *> cases[] = {
        {"gz", "gzip inflate: unexpected end of input"}, {"bz2", "bzip2 decompress error -7"},
        {"xz", "xz/lzma decode error 10"},              {"zst", "zstd: unexpected end of input"},
        {"lz4", "lz4: unexpected end of input"}};
    for (const auto &[kind, message] : cases) {
        SCOPED_TRACE(kind);
        const fx::Bytes packed = fx::compress(kind, tar);
        const size_t fds = open_fds();
        Result r = run(dir.write(std::string("cut.tar.") + kind, packed.substr(0, packed.size() / 2)), Api::Test);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(open_fds(), fds);
    }
}

TEST(TarNested, ChainsNameTheEnclosingArchives) {
    fx::TempDir dir;
    // Three levels in all: x.txt in a zstd tarball, in a plain tar, in a gzip tarball.
    const fx::Bytes deep = fx::zstd(member("x.txt", "deepest") + kEnd);
    const fx::Bytes inner = member("a/b.txt", "inner text") + member("deep.tar.zst", deep) + kEnd;
    const fx::Bytes outer = fx::gzip(member("readme", "top") + member("inner.tar", inner) + member("z", "last") + kEnd);
    const std::string path = dir.write("logs.tar.gz", outer);
    for (Api api : {Api::Walk, Api::List}) {
        Result r = run(path, api);
        ASSERT_EQ(r.rc, 0) << r.err;
        // Nested archives do not appear as entries themselves, only as parts of their members'
        // keys. "z" comes after the nested tar and shows that the outer archive is picked up again
        // where it was left.
        EXPECT_EQ(names(r.entries), (std::vector<std::string>{"readme", "inner.tar!a/b.txt",
                                                              "inner.tar!deep.tar.zst!x.txt", "z"}));
        ASSERT_EQ(r.entries.size(), 4u);
        EXPECT_EQ(r.entries[1].bytes, "inner text");
        EXPECT_EQ(r.entries[2].bytes, "deepest");
        // inner.tar and deep.tar.zst; the outermost archive is not counted as nested.
        EXPECT_EQ(r.stats.nested_archives, 2u);
    }
}

}  // namespace
