// The parallel bzip2 decoder against the serial filter, read for read: every
// block size, several streams, runs and random data, magics hidden inside
// block data, and corrupt, truncated and trailing-garbage files, each read
// with mixed read lengths. Both must return the same counts, the same bytes
// and the same message.
#include "codecs/bzip2_parallel.h"
#include "readers/readers.h"
#include "support/bzip2_craft.h"
#include "support/fixtures.h"
#include "support/test_labels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Trace {
    std::vector<int64_t> counts;  // every read's result, the last one 0 or -1
    fx::Bytes data;
    std::string err;
    Bzip2ParallelStats stats{};  // parallel decoder only
};

// Read lengths mixing single bytes, the look-ahead size, the filter's refill
// size and large reads, from a fixed seed.
struct Lengths {
    std::mt19937 rng;
    explicit Lengths(uint32_t seed) : rng(seed) {}
    uint64_t next() {
        switch (rng() % 6) {
        case 0: return 1 + rng() % 16;
        case 1: return 4096;
        case 2: return 262144;
        case 3: return 1 + rng() % 300000;
        default: return 1 << 20;
        }
    }
};

template <typename Read>
Trace drain(Read &&read, uint32_t seed) {
    Trace t;
    Lengths lengths(seed);
    std::string buf(1 << 20, '\0');
    for (;;) {
        const uint64_t len = lengths.next();
        int64_t n = read(buf.data(), len);
        t.counts.push_back(n);
        if (n < 0) {
            t.err = g_err;
            // A failed read keeps failing with the same message.
            EXPECT_EQ(read(buf.data(), len), -1);
            EXPECT_EQ(t.err, std::string(g_err));
            break;
        }
        if (n == 0) {
            EXPECT_EQ(read(buf.data(), len), 0);
            break;
        }
        EXPECT_LE(static_cast<uint64_t>(n), len);
        t.data.append(buf.data(), static_cast<size_t>(n));
    }
    return t;
}

Trace serial_trace(const std::string &path, uint32_t seed) {
    StreamFilter *f = nullptr;
    EXPECT_EQ(filter_open(path.c_str(), "data.bz2", QUILLARCH_FMT_BZIP2, &f), 0);
    Trace t = drain([&](void *b, uint64_t n) { return filter_read(f, b, n); }, seed);
    filter_close(f);
    return t;
}

Trace parallel_trace(const std::string &path, int threads, uint32_t seed) {
    Bzip2Parallel *raw = nullptr;
    EXPECT_EQ(bzip2_parallel_open(path.c_str(), threads, &raw, false), 0);
    EXPECT_NE(raw, nullptr);
    Bzip2ParallelOwner d(raw);
    Trace t = drain([&](void *b, uint64_t n) { return bzip2_parallel_read(d.get(), b, n); }, seed);
    t.stats = bzip2_parallel_stats(d.get());
    return t;
}

// Text lines and random bytes in turn, so blocks hold both kinds.
fx::Bytes mixed(size_t n, uint32_t seed) {
    fx::Bytes out;
    uint32_t s = seed;
    while (out.size() < n) {
        out += fx::text_lines(200, "row" + std::to_string(s));
        out += fx::random_bytes(3000, s++);
    }
    out.resize(n);
    return out;
}

fx::Bytes empty_stream() { return fx::Bytes("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14); }

struct Case {
    std::string name;
    fx::Bytes file;
    bool serial = false;  // the serial decoder takes over somewhere
};

// Streams that end exactly on the serial filter's first refill boundary: a
// large one, a small one chosen for its size, then empty ones (14 bytes each).
fx::Bytes streams_to_boundary(size_t boundary) {
    fx::Bytes out = fx::bzip2_level(fx::random_bytes(boundary - 8000, 7), 9);
    for (std::string small = "a";; small += "b") {
        const fx::Bytes s = fx::bzip2_level(small, 9);
        if ((boundary - out.size() - s.size()) % 14 != 0) continue;
        out += s;
        while (out.size() < boundary) out += empty_stream();
        return out;
    }
}

const std::vector<Case> &good_cases() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> v;
        for (int level = 1; level <= 9; ++level)
            v.push_back({"level" + std::to_string(level), fx::bzip2_level(mixed(250000 * level, level), level)});
        v.push_back({"random", fx::bzip2_level(fx::random_bytes(3000000, 3), 9)});
        v.push_back({"runs", fx::bzip2_level(fx::Bytes(6000000, '\0') + fx::random_bytes(1000000, 4), 9)});
        // A third block decoding to more than the decoder holds per block.
        v.push_back({"long_runs", fx::bzip2_level(fx::random_bytes(2000000, 4) + fx::Bytes(30000000, '\0'), 9), true});
        fx::Bytes lines;
        while (lines.size() < 3000000) lines += "the same line over and over\n";
        v.push_back({"repeated_lines", fx::bzip2_level(lines, 9)});
        v.push_back({"streams", fx::bzip2_level(mixed(700000, 11), 3) + empty_stream() +
                                    fx::bzip2_level(mixed(1000000, 12), 9) + fx::bzip2_level("x", 1) +
                                    empty_stream()});
        v.push_back({"empty_first", empty_stream() + fx::bzip2_level(mixed(300000, 13), 2)});
        v.push_back({"only_empty", empty_stream()});
        v.push_back({"stream_on_refill_boundary",
                     streams_to_boundary(262144) + fx::bzip2_level(mixed(400000, 14), 1)});

        // Magics inside block data: a few (merged away) and more than the
        // merge limit (the serial decoder takes over), in the first block and
        // in a later one.
        const fx::Bytes base = fx::bzip2_level(mixed(600000, 15), 1);
        const std::vector<uint64_t> blocks = fx::bzip2_block_bits(base);
        v.push_back({"hidden_magics_first", fx::bzip2_hide_magics(base, blocks.at(0), 3)});
        v.push_back({"hidden_magics_middle", fx::bzip2_hide_magics(base, blocks.at(3), 2) + empty_stream()});
        v.push_back({"hidden_magics_many", fx::bzip2_hide_magics(base, blocks.at(2), 40), true});
        return v;
    }();
    return cases;
}

// Corrupt, cut and trailing-garbage files. `serial` is false where the
// decoder itself knows the serial outcome: a file cut inside a block's data.
const std::vector<Case> &bad_cases() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> v;
        const fx::Bytes base = fx::bzip2_level(fx::random_bytes(1200000, 21), 2);
        const std::vector<uint64_t> blocks = fx::bzip2_block_bits(base);
        auto flip = [&](uint64_t bit) {
            fx::Bytes c = base;
            c[bit / 8] = static_cast<char>(c[bit / 8] ^ (0x80 >> (bit % 8)));
            return c;
        };
        v.push_back({"block_data", flip(blocks.at(3) + 5000), true});
        v.push_back({"block_crc", flip(blocks.at(2) + 60), true});
        v.push_back({"block_magic", flip(blocks.at(4) + 10), true});
        v.push_back({"combined_crc", flip(8 * base.size() - 20), true});
        v.push_back({"end_magic", flip(8 * base.size() - 60), true});
        v.push_back({"origptr", flip(blocks.at(1) + 82), true});
        fx::Bytes level0 = base;
        level0[3] = '0';
        v.push_back({"header_level", level0, true});
        fx::Bytes second = base + base;
        second[base.size() + 2] = 'x';
        v.push_back({"second_header", second, true});
        // Cut inside block data (and on and around the serial filter's
        // first refill boundary), inside a magic, in the end marker.
        for (size_t cut : {size_t{100}, size_t{262143}, size_t{262144}, size_t{262145}, base.size() / 2,
                           static_cast<size_t>(blocks.at(3) / 8)})
            v.push_back({"cut" + std::to_string(cut), base.substr(0, cut), false});
        for (size_t cut : {size_t{5}, static_cast<size_t>(blocks.at(3) / 8 + 3), base.size() - 9, base.size() - 5,
                           base.size() - 1})
            v.push_back({"cut" + std::to_string(cut), base.substr(0, cut), true});
        v.push_back({"cut_second_stream", base + base.substr(0, 300000), false});
        for (const char *tail : {"garbage", "BZ", "BZh9", "BZh91AY"})
            v.push_back({std::string("trailing_") + tail, base + tail, true});
        v.push_back({"trailing_zeros", base + fx::Bytes(4, '\0'), true});
        v.push_back({"hidden_magics_then_corrupt",
                     [] {
                         const fx::Bytes b = fx::bzip2_level(mixed(600000, 22), 1);
                         fx::Bytes c = fx::bzip2_hide_magics(b, fx::bzip2_block_bits(b).at(2), 2);
                         const uint64_t bit = fx::bzip2_block_bits(c).at(4) + 3000;
                         c[bit / 8] = static_cast<char>(c[bit / 8] ^ 1);
                         return c;
                     }(),
                     true});
        return v;
    }();
    return cases;
}

void expect_same(const std::vector<Case> &cases, int threads, bool want_failure) {
    fx::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name + ".bz2", c.file);
        for (uint32_t seed : {1u, 2u}) {
            const Trace serial = serial_trace(path, seed);
            const Trace parallel = parallel_trace(path, threads, seed);
            EXPECT_EQ(serial.counts, parallel.counts) << "seed " << seed;
            EXPECT_TRUE(serial.data == parallel.data) << "seed " << seed;
            EXPECT_EQ(serial.err, parallel.err);
            EXPECT_EQ(!serial.err.empty(), want_failure) << serial.err;
            // The path taken: the threads, or the serial decoder from some
            // stream on; either way the threads decoded something first.
            EXPECT_EQ(parallel.stats.serial, c.serial);
            if (!want_failure && c.name != "only_empty") {
                EXPECT_GT(parallel.stats.parallel_blocks, 0u);
            }
            // Hidden magics are found and merged away.
            if (c.name.rfind("hidden_magics", 0) == 0) {
                EXPECT_GT(parallel.stats.merges, 0u);
            }
        }
    }
}

THREADED_TEST(Bzip2ParallelThreads, GoodFilesMatchSerialReadForRead) { expect_same(good_cases(), 4, false); }

THREADED_TEST(Bzip2ParallelThreads, GoodFilesOnTwoThreads) { expect_same(good_cases(), 2, false); }

THREADED_TEST(Bzip2ParallelThreads, BadFilesFailAsSerialDoes) { expect_same(bad_cases(), 3, true); }

THREADED_TEST(Bzip2ParallelThreads, HiddenMagicsAreFoundAndDecodeUnchanged) {
    // The crafted blocks really hold false boundaries, and still decode.
    const fx::Bytes data = mixed(600000, 15);
    const fx::Bytes base = fx::bzip2_level(data, 1);
    const fx::Bytes hidden = fx::bzip2_hide_magics(base, fx::bzip2_block_bits(base).at(1), 3);
    EXPECT_EQ(fx::bzip2_block_bits(hidden).size(), fx::bzip2_block_bits(base).size() + 3);
    fx::TempDir dir;
    const Trace t = parallel_trace(dir.write("h.bz2", hidden), 4, 3);
    EXPECT_TRUE(t.err.empty()) << t.err;
    EXPECT_TRUE(t.data == data);
}

THREADED_TEST(Bzip2ParallelThreads, PipesAndSingleBlocksAreLeftToTheSerialFilter) {
    Bzip2Parallel *d = reinterpret_cast<Bzip2Parallel *>(1);
    EXPECT_EQ(bzip2_parallel_open("/dev/null", 4, &d), 0);
    EXPECT_EQ(d, nullptr);
    fx::TempDir dir;
    const std::string one = dir.write("one.bz2", fx::bzip2_level(mixed(50000, 1), 9) + empty_stream());
    EXPECT_EQ(bzip2_parallel_open(one.c_str(), 4, &d), 0);
    EXPECT_EQ(d, nullptr);
    const std::string two = dir.write("two.bz2", fx::bzip2_level(mixed(150000, 1), 1));
    EXPECT_EQ(bzip2_parallel_open(two.c_str(), 4, &d), 0);
    EXPECT_NE(d, nullptr);
    bzip2_parallel_close(d);
    EXPECT_EQ(bzip2_parallel_open("/nonexistent/x.bz2", 4, &d), -1);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(std::string(g_err).find("open /nonexistent/x.bz2"), std::string::npos);
}

}  // namespace
