// The zip index: the end-record search, the zip64 records, the central
// directory parse and its failures.
#include "readers/zip.h"
#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/entry_collect.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using fx::Bytes;

// Builds small zip archives in memory with chosen defects or sizes, writes each to a temporary
// directory and checks what the index reader makes of it. Most tests go through read_index, which
// turns the C-style result, global message and raw pointer into one IndexResult that owns the
// index. The failure tests compare exact messages, so each one pins down which check rejected the
// input. Where the delivered contents matter too, a test also runs a whole walk over the same path
// and compares what the collector received.
struct IndexResult {
    int rc;
    std::string err;
    // The deleter is a function pointer, so this default is required: such a unique_ptr has no
    // default constructor, and read_index initialises only the first two fields.
    std::unique_ptr<ZipIndex, void (*)(ZipIndex *)> index{nullptr, zip_index_free};
};

// The raw pointer goes to its owner before rc is looked at, so whatever the reader stored is
// released on both outcomes. g_err is copied at once, because it is shared state that a later call
// may overwrite; on success err stays empty.
IndexResult read_index(const std::string &path) {
    ZipIndex *ix = nullptr;
    IndexResult r{zip_read_index(path.c_str(), &ix), ""};
    r.index.reset(ix);
    if (r.rc != 0) r.err = g_err;
    return r;
}

std::vector<zw::Member> two_members() {
    return {zw::file("a.txt", "alpha\n"), zw::file("b.txt", fx::text_lines(2000), zw::kDeflate)};
}

struct EndCase {
    const char *label;
    Bytes bytes;
    uint64_t count;  // when found
    bool found;
};

// The record counts as found only if its 22 bytes plus its declared comment length end exactly at
// the end of the file. The signature alone is not enough.
TEST(ZipIndex, EndRecordSearch) {
    fx::TempDir dir;
    const Bytes ok = zw::make_zip(two_members());
    zw::Options long_comment;
    // 65535 is the most a 16-bit comment length can hold. It puts the record 65535 + 22 = 65557
    // bytes before the end of the file, the farthest back a search has to look.
    long_comment.comment.assign(65535, 'c');
    // A signature inside the comment, where the length rule does not hold.
    zw::Options false_sig;
    false_sig.comment = "before PK\x05\x06 after, and more comment text";
    // The genuine record's comment ends with 22 bytes that look like an
    // end record but whose comment length points past the end of the file.
    zw::Options false_record;
    // The comment length is the last two bytes of an end record, so 20 bytes are kept and a length
    // of 5 is appended. Nothing follows it, so this record would end 5 bytes beyond the file. The
    // explicit size of 2 keeps the zero byte, which a plain literal would lose.
    false_record.comment = "x" + zw::end_record(0, 0, 0, "").substr(0, 20) + Bytes("\x05\x00", 2);
    // The 80000 data bytes make the file longer than the 65557-byte tail, so the record is not
    // near the start of the file.
    Bytes big = zw::make_zip({zw::file("r.bin", fx::random_bytes(80000))}, long_comment);

    const EndCase cases[] = {
        {"plain", ok, 2, true},
        {"comment of 65535 bytes", zw::make_zip(two_members(), long_comment), 2, true},
        {"comment of 65535 bytes after 80000 bytes of data", big, 1, true},
        {"false signature in the comment", zw::make_zip(two_members(), false_sig), 2, true},
        {"false record at the end of the comment", zw::make_zip(two_members(), false_record), 2, true},
        {"empty archive", zw::end_record(0, 0, 0), 0, true},
        {"one trailing byte", ok + "\n", 0, false},
        {"65535-byte comment and one trailing byte", zw::make_zip(two_members(), long_comment) + "x", 0, false},
        {"fewer than 22 bytes", Bytes("PK\x05\x06\0\0\0\0\0\0", 10), 0, false},
        {"empty file", "", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.write("t.zip", c.bytes);
        IndexResult r = read_index(path);
        if (c.found) {
            // Must be an ASSERT: the next lines dereference the index, which may be null after a
            // failure.
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.index->count, c.count);
            EXPECT_EQ(r.index->entries.size(), c.count);
        } else {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err, "no zip end-of-central-directory in " + path);
            EXPECT_EQ(r.index, nullptr);
        }
    }
}

TEST(ZipIndex, ReadsEveryFieldOfTheCentralDirectory) {
    fx::TempDir dir;
    zw::Member enc = zw::file("secret.bin", "xyz", zw::kDeflate);
    // Bit 0 of the flags marks an encrypted entry. Indexing must report it and still succeed.
    enc.flags = 1;
    const std::string path = dir.write(
        "t.zip", zw::make_zip({zw::dir("docs/"), zw::file("docs/a.txt", fx::text_lines(100), zw::kDeflate),
                               zw::symlink("link", "docs/a.txt"), enc}));
    IndexResult r = read_index(path);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.index->count, 4u);
    EXPECT_EQ(r.index->path, path);
    const auto &e = r.index->entries;
    EXPECT_STREQ(e[0].name, "docs/");
    EXPECT_TRUE(e[0].is_dir);
    EXPECT_FALSE(e[0].is_link);
    // Modes carry the file type bits as well as the permissions: 040000 for a directory, 0100000
    // for a regular file, 0120000 for a symlink.
    EXPECT_EQ(e[0].mode, 040755u);
    EXPECT_STREQ(e[1].name, "docs/a.txt");
    EXPECT_FALSE(e[1].is_dir);
    EXPECT_EQ(e[1].method, zw::kDeflate);
    EXPECT_EQ(e[1].crc, zw::crc32_of(fx::text_lines(100)));
    EXPECT_EQ(e[1].uncomp_size, fx::text_lines(100).size());
    EXPECT_EQ(e[1].comp_size, zw::raw_deflate(fx::text_lines(100)).size());
    EXPECT_EQ(e[1].mode, 0100644u);
    EXPECT_TRUE(e[2].is_link);
    EXPECT_EQ(e[2].mode, 0120777u);
    EXPECT_EQ(e[3].flags & 1, 1);
    EXPECT_EQ(e[0].local_offset, 0u);
    EXPECT_GT(e[1].local_offset, e[0].local_offset);
}

THREADED_TEST(ZipIndex, Zip64Records) {
    fx::TempDir dir;
    // A zip64 end record that nothing needed, and members whose sizes and
    // offsets all come from their zip64 blocks.
    zw::Options force;
    force.zip64_end = true;
    zw::Member m1 = zw::file("one.txt", fx::text_lines(500), zw::kDeflate);
    zw::Member m2 = zw::file("two.txt", "second\n");
    m1.zip64 = m2.zip64 = true;
    const std::string p64 = dir.write("z64.zip", zw::make_zip({m1, m2}, force));
    IndexResult r = read_index(p64);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.index->count, 2u);
    EXPECT_EQ(r.index->entries[0].uncomp_size, fx::text_lines(500).size());
    EXPECT_EQ(r.index->entries[0].comp_size, zw::raw_deflate(fx::text_lines(500)).size());
    // The second local header follows the first member directly: a 30-byte header, the 7 bytes of
    // "one.txt", then its compressed data.
    EXPECT_EQ(r.index->entries[1].local_offset, 30 + 7 + r.index->entries[0].comp_size);

    fx::Collector c;
    fx::WalkResult w = fx::walk(p64, 4, &c);
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(fx::bytes_by_key(c), (std::map<std::string, Bytes>{{"one.txt", fx::text_lines(500)},
                                                                   {"two.txt", "second\n"}}));

    // Only the compressed size overflowed: the block holds just that value.
    zw::Member comp_only = zw::file("c.txt", fx::text_lines(50), zw::kDeflate);
    // A zip64 block holds only the values that overflowed, with no tag for each. A reader that
    // took the first one for the uncompressed size would fail the uncomp_size check below.
    comp_only.zip64_comp_only = true;
    IndexResult rc = read_index(dir.write("comp.zip", zw::make_zip({comp_only})));
    ASSERT_EQ(rc.rc, 0) << rc.err;
    EXPECT_EQ(rc.index->entries[0].comp_size, zw::raw_deflate(fx::text_lines(50)).size());
    EXPECT_EQ(rc.index->entries[0].uncomp_size, fx::text_lines(50).size());
    EXPECT_EQ(rc.index->entries[0].local_offset, 0u);
}

// The classic count has 16 bits, so 70000 fits only in the zip64 record; cut to 16 bits it would
// read 4464. Index 65535 is the first entry beyond what the classic field can count.
TEST(ZipIndex, Zip64With70000Entries) {
    fx::TempDir dir;
    std::vector<zw::Member> members;
    for (int i = 0; i < 70000; ++i) members.push_back(zw::file("f" + std::to_string(i), std::to_string(i)));
    const std::string path = dir.write("many.zip", zw::make_zip(members));
    IndexResult r = read_index(path);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.index->count, 70000u);
    EXPECT_STREQ(r.index->entries[0].name, "f0");
    EXPECT_STREQ(r.index->entries[65535].name, "f65535");
    EXPECT_STREQ(r.index->entries[69999].name, "f69999");
    r.index.reset();

    fx::Collector c;
    fx::WalkResult w = fx::walk(path, 1, &c, /*list=*/true);
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.stats.entries, 70000u);
    // The last delivery is the last member only because the walk uses one thread.
    EXPECT_EQ(c.got.back().name, "f69999");
}

TEST(ZipIndex, Zip64Failures) {
    fx::TempDir dir;
    // The zip64 record sits at offset 0, so the delta is itself the offset the locator gives, and
    // 0 is the correct one. The saturated fields of the end record send the reader to the zip64
    // data.
    auto crafted = [](uint64_t total, uint64_t record_offset_delta, bool locator) {
        // [zip64 record][locator][end record]; delta moves the locator's pointer.
        Bytes b = zw::zip64_end_record(total, 0, 0);
        if (locator) b += zw::zip64_locator(0 + record_offset_delta);
        return b + zw::end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    };
    struct Case {
        const char *label;
        Bytes bytes;
        std::string err;
    } cases[] = {
        {"classic total 0xFFFF, no locator", zw::end_record(0xFFFF, 0, 0), "zip64 locator missing"},
        {"size overflowed, no locator", zw::end_record(3, 0xFFFFFFFF, 0), "zip64 locator missing"},
        {"zip64 record not at the locator's offset", crafted(1, 3, true), "zip64 record missing"},
        {"locator points past the end", crafted(1, 1000000, true), "zip64 record missing"},
        {"locator not directly before the end record", crafted(1, 0, false), "zip64 locator missing"},
        {"4,000,001 entries", crafted(4000001, 0, true), "implausible zip entry count 4000001"},
        // The ceiling itself passes; the empty directory then holds no record.
        {"4,000,000 entries", crafted(4000000, 0, true), "corrupt zip central directory at entry 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        IndexResult r = read_index(dir.write("t.zip", c.bytes));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ZipIndex, CentralDirectoryFailures) {
    fx::TempDir dir;
    // Three members; the central directory starts at cd and is cd_size long.
    const Bytes z = zw::make_zip({zw::file("a", "1"), zw::file("bb", "22"), zw::file("ccc", "333")});
    // Each member takes a 30-byte local header, its name and its stored data: 32 + 34 + 36 = 102.
    const uint64_t cd = (30 + 1 + 1) + (30 + 2 + 2) + (30 + 3 + 3);
    // A central record is 46 bytes plus the name, so the second starts at 47, the third at 95, and
    // the directory is 144 bytes long.
    const uint64_t one = 46 + 1, two = one + 46 + 2, cd_size = two + 46 + 3;
    // The byte patches and sizes below rely on this layout; 102 + 144 + 22 = 268.
    ASSERT_EQ(z.size(), cd + cd_size + 22);
    const Bytes body = z.substr(0, cd + cd_size);
    auto with_end = [&](const Bytes &b, uint16_t total, uint64_t size, uint64_t off) {
        return b + zw::end_record(total, static_cast<uint32_t>(size), static_cast<uint32_t>(off));
    };
    Bytes bad_sig = body;
    bad_sig[cd + one] = 'X';
    Bytes long_name = body;
    // Byte 28 is the low byte of the name length. The record would now need 46 + 60 = 106 bytes,
    // but only 49 are left in the directory.
    long_name[cd + two + 28] = 60;  // the third name runs past the directory

    // Entry numbers in the messages count from 0. With 5 declared, three records parse and entry 3
    // finds nothing left; with the size cut to two + 20, entry 2 has 20 of its 46 header bytes.
    struct Case {
        const char *label;
        Bytes bytes;
        std::string err;
    } cases[] = {
        {"directory reaches past the end of the file", with_end(body, 3, cd_size + 1000, cd), "short central directory"},
        {"directory offset past the end of the file", with_end(body, 3, cd_size, 1u << 30), "short central directory"},
        {"fewer records than declared", with_end(body, 5, cd_size, cd), "corrupt zip central directory at entry 3"},
        {"record cut short", with_end(body, 3, two + 20, cd), "corrupt zip central directory at entry 2"},
        {"signature missing", with_end(bad_sig, 3, cd_size, cd), "corrupt zip central directory at entry 1"},
        {"name past the directory", with_end(long_name, 3, cd_size, cd), "corrupt zip central directory at entry 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        IndexResult r = read_index(dir.write("t.zip", c.bytes));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, c.err);
    }

    // Records past the declared total are ignored.
    IndexResult r = read_index(dir.write("t.zip", with_end(body, 2, cd_size, cd)));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.index->count, 2u);

    IndexResult missing = read_index(dir / "absent.zip");
    // Checking the message also covers rc, since read_index fills err only on failure.
    EXPECT_EQ(missing.err, "open " + (dir / "absent.zip") + ": No such file or directory");
}

// A central directory that cannot be read falls back to the other readers:
// the message is theirs, not the central directory's.
// A trailing byte hides the end record; libarchive still reads the members
// from their local headers.
TEST(ZipIndex, UnreadableDirectoryFallsBack) {
    fx::TempDir dir;
    const std::string path = dir.write("broken.zip", zw::make_zip(two_members()) + "\n");
    fx::Collector c;
    fx::WalkResult r = fx::walk(path, 4, &c);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto bytes = fx::bytes_by_key(c);
    // The size is checked first because operator[] on the map would insert any missing name.
    EXPECT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes["a.txt"], "alpha\n");
    EXPECT_EQ(bytes["b.txt"], fx::text_lines(2000));
}

}  // namespace
