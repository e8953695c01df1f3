// Hostile archives built at test time: decompression bombs of every shape and
// names that try to leave the destination. Each must end quickly with its
// exact message, in bounded memory, leaving nothing in TMPDIR and nothing
// outside the destination.
#include <gtest/gtest.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "support/fixtures.h"
#include "support/tool_run.h"
#include "support/tor_writer.h"
#include "support/zip_writer.h"

namespace {

using fx::Bytes;

constexpr long kMaxRssKb = 256 * 1024;
constexpr size_t kMiB = 1 << 20;
const char *const kRatioBomb = "quillarch: expansion ratio exceeds 1000:1 - possible archive bomb\n";

// Raw deflate of 1 MiB of zeros ending in a full flush: the block stands on
// its own, so it can be repeated to make any multiple of 1 MiB.
Bytes zero_block_mib() {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::vector<unsigned char> in(kMiB, 0), out(kMiB);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    Bytes b(reinterpret_cast<char *>(out.data()), out.size() - z.avail_out);
    deflateEnd(&z);
    return b;
}

// A gzip member of mib MiB of zeros, without compressing them: the repeated
// block, an empty final block, and the trailer of the whole.
Bytes gzip_of_zeros(uint64_t mib) {
    const Bytes block = zero_block_mib();
    const std::vector<unsigned char> zeros(kMiB, 0);
    const uLong crc_mib = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = 0;
    Bytes g("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    g.reserve(10 + block.size() * mib + 10);
    for (uint64_t i = 0; i < mib; ++i) {
        g += block;
        crc = crc32_combine(crc, crc_mib, static_cast<z_off_t>(kMiB));
    }
    g += std::string("\x03\x00", 2);  // final fixed-Huffman block holding only the end code
    const uint64_t size = mib * kMiB;
    for (int i = 0; i < 4; ++i) g += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) g += static_cast<char>((size >> (8 * i)) & 0xff);
    return g;
}

Bytes xz_of_zeros(uint64_t bytes) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&s, 0, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("lzma_easy_encoder");
    const std::vector<uint8_t> zeros(kMiB, 0);
    std::vector<uint8_t> out(kMiB);
    Bytes r;
    uint64_t left = bytes;
    for (;;) {
        if (s.avail_in == 0 && left > 0) {
            s.next_in = zeros.data();
            s.avail_in = std::min<uint64_t>(left, zeros.size());
            left -= s.avail_in;
        }
        s.next_out = out.data();
        s.avail_out = out.size();
        lzma_ret rc = lzma_code(&s, left == 0 && s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        r.append(reinterpret_cast<char *>(out.data()), out.size() - s.avail_out);
        if (rc == LZMA_STREAM_END) break;
        if (rc != LZMA_OK) throw std::runtime_error("lzma_code");
    }
    lzma_end(&s);
    return r;
}

// A zstd frame of `count` pieces made by next(i), compressed as they come.
template <typename Next>
Bytes zstd_stream(uint64_t count, Next next) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    std::vector<char> out(ZSTD_CStreamOutSize());
    Bytes r;
    for (uint64_t i = 0; i <= count; ++i) {
        const Bytes piece = i < count ? next(i) : Bytes();
        ZSTD_inBuffer in{piece.data(), piece.size(), 0};
        const ZSTD_EndDirective mode = i < count ? ZSTD_e_continue : ZSTD_e_end;
        for (;;) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            size_t left = ZSTD_compressStream2(c, &ob, &in, mode);
            if (ZSTD_isError(left)) throw std::runtime_error("zstd");
            r.append(out.data(), ob.pos);
            if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) break;
        }
    }
    ZSTD_freeCCtx(c);
    return r;
}

class BombCorpus : public cli_test::CliRun {
protected:
    // Runs the binary under GNU time, which forks it from a small process,
    // so the peak it reports is the program's own (a child forked straight
    // from this test process would count the test's pages until exec).
    fx::RunResult run_measured(const std::vector<std::string> &args, long *max_rss_kb) {
        const std::string rss_file = tmp_rss.path() + "/rss";
        std::vector<std::string> timed = {"-f", "%M", "-o", rss_file, fx::quillarch_bin()};
        timed.insert(timed.end(), args.begin(), args.end());
        fx::RunOptions opts;
        opts.bin = "/usr/bin/time";
        // Under AddressSanitizer freed memory waits in a quarantine (256 MiB
        // by default) that would count against the bound; keep it small so
        // the figure is the program's own.
        const char *asan = getenv("ASAN_OPTIONS");
        opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
        fx::RunResult r = run(timed, opts);
        // The figure is the last line (a line about the exit status may come first).
        std::string report = fx::read_file(rss_file);
        while (!report.empty() && report.back() == '\n') report.pop_back();
        *max_rss_kb = std::atol(report.c_str() + (report.rfind('\n') == std::string::npos ? 0 : report.rfind('\n') + 1));
        return r;
    }

    // Runs a command that must fail with exactly `message`, within the memory bound.
    void expect_fails(const std::vector<std::string> &args, const std::string &message) {
        SCOPED_TRACE(cli_test::joined(args));
        if (!fx::exists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed: the memory bound cannot be measured";
        long rss = 0;
        fx::RunResult r = run_measured(args, &rss);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_GT(rss, 0);  // measured
        EXPECT_LT(rss, kMaxRssKb);
    }

    fx::TempDir tmp_rss;
};

TEST_F(BombCorpus, NestedZipTreeTripsTheRatioGuard) {
    // 16 x 16 x 16 members of 1 MiB of zeros: 4 GiB from a few tens of KB.
    const Bytes leaf = zw::make_zip([] {
        std::vector<zw::Member> ms;
        for (int i = 0; i < 16; ++i) ms.push_back(zw::file("zero" + std::to_string(i), Bytes(kMiB, '\0'), zw::kDeflate));
        return ms;
    }());
    Bytes level = leaf;
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<zw::Member> ms;
        for (int i = 0; i < 16; ++i) ms.push_back(zw::file("z" + std::to_string(i) + ".zip", level, zw::kDeflate));
        level = zw::make_zip(ms);
    }
    work.write("tree.zip", level);
    expect_fails({"-q", "test", "tree.zip"}, kRatioBomb);
    expect_fails({"-q", "-j", "1", "test", "tree.zip"}, kRatioBomb);
}

TEST_F(BombCorpus, OverlappingMembersShareOneLocalFile) {
    // 2,000 directory entries all pointing at one local file of compressed zeros.
    const Bytes zeros(kMiB, '\0');
    const Bytes packed = zw::raw_deflate(zeros);
    const uint32_t crc = zw::crc32_of(zeros);
    Bytes file = zw::local_header("z", zw::kDeflate, crc, static_cast<uint32_t>(packed.size()), kMiB) + packed;
    Bytes cd;
    const int n = 2000;
    for (int i = 0; i < n; ++i)
        cd += zw::central_header("z" + std::to_string(i), zw::kDeflate, 0, crc, static_cast<uint32_t>(packed.size()), kMiB, 0);
    file += cd + zw::end_record(n, static_cast<uint32_t>(cd.size()), static_cast<uint32_t>(file.size()));
    work.write("overlap.zip", file);
    expect_fails({"-q", "test", "overlap.zip"}, kRatioBomb);
}

TEST_F(BombCorpus, MembersThatLieAboutTheirSize) {
    const Bytes data(kMiB, '\0');
    struct Case {
        uint64_t claimed;
        const char *message;
    } cases[] = {
        {10, "quillarch: size mismatch in zip entry liar (1048576 != 10)\n"},
        {uint64_t{1} << 40, "quillarch: size mismatch in zip entry liar (1048576 != 1099511627776)\n"},
    };
    for (const Case &c : cases) {
        zw::Member m = zw::file("liar", data, zw::kDeflate);
        m.uncomp_size = c.claimed;
        m.zip64 = c.claimed > 0xffffffffu;
        work.write("liar.zip", zw::make_zip({m}));
        expect_fails({"-q", "test", "liar.zip"}, c.message);
    }
}

TEST_F(BombCorpus, CompressedZerosTripTheRatioGuard) {
    // gzip of gzip of 10 GiB of zeros, and single xz and zstd bombs: each a
    // few tens of KB, each stopped once the output passes the grace and
    // 1000 times the file's size.
    work.write("zeros.bin.gz", fx::gzip(gzip_of_zeros(10240), 9));
    work.write("zeros.xz", xz_of_zeros(256 * kMiB));
    const Bytes mib(kMiB, '\0');
    work.write("zeros.zst", zstd_stream(1024, [&](uint64_t) { return mib; }));
    for (const char *name : {"zeros.bin.gz", "zeros.xz", "zeros.zst"}) {
        EXPECT_LT(fx::read_file(work / name).size(), size_t{64} << 10) << name;
        expect_fails({"-q", "test", name}, kRatioBomb);
        expect_fails({"-q", "cat", name}, kRatioBomb);
    }
}

TEST_F(BombCorpus, TwoMillionEmptyMembersTripTheEntryLimit) {
    const Bytes end(1024, '\0');
    work.write("many.tar.zst", zstd_stream(2000001, [&](uint64_t i) {
                   return i < 2000000 ? fx::tar_header(fx::TarMember("f" + std::to_string(i)), 0) : end;
               }));
    expect_fails({"-q", "test", "many.tar.zst"}, "quillarch: more than max-entries (1000000) - possible archive bomb\n");
}

TEST_F(BombCorpus, TenLayersStopAtTheDepthLimit) {
    // With the default depth of 8, nine layers are decoded and the innermost
    // is delivered still compressed: gzip in gzip, and zip in zip (what a
    // self-containing zip amounts to, walked to the depth limit).
    struct Case {
        const char *file;
        std::string innermost;
        std::function<Bytes(const Bytes &)> wrap;
    } cases[] = {
        {"ten.gz", fx::gzip("x\n"), [](const Bytes &b) { return fx::gzip(b); }},
        {"ten.zip", zw::make_zip({zw::file("x", "x\n", zw::kDeflate)}),
         [](const Bytes &b) { return zw::make_zip({zw::file("again.zip", b, zw::kDeflate)}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Bytes b = c.innermost;
        for (int i = 1; i < 10; ++i) b = c.wrap(b);
        work.write(c.file, b);
        fx::RunResult r = run({"test", c.file});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(" 9 entries (0 dirs, 8 nested archives,"), std::string::npos) << r.err;
        r = run({"-q", "cat", c.file});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.innermost);
    }
}

TEST_F(BombCorpus, ImplausibleZip64EntryCountFailsInBoundedMemory) {
    // A zip64 end record declaring 4,000,001 entries in a file of a few bytes:
    // the native index refuses it and libarchive, next in line, finds no
    // member in it (as bsdtar does).
    Bytes cd;
    Bytes file = zw::zip64_end_record(4000001, 0, 0);
    file += zw::zip64_locator(0) + zw::end_record(0xffff, 0xffffffff, 0xffffffff);
    work.write("count.zip", file);
    if (!fx::exists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed: the memory bound cannot be measured";
    long rss = 0;
    fx::RunResult r = run_measured({"-q", "test", "count.zip"}, &rss);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, kMaxRssKb);
}

TEST_F(BombCorpus, ContainersThatDeclareTooMuch) {
    // A petabyte in one slice of a few compressed bytes; 16,000,000 slices
    // claimed by a small file; 64 GiB in four slices with the size limits
    // raised, which the ratio guard stops.
    tw::Container peta;
    peta.slices.push_back(tw::slice(tw::kZstd, Bytes(1000, '\0')));
    peta.slices[0].uncomp_size = peta.original_size = uint64_t{1} << 50;
    work.write("peta.welgpu", tw::welgpu(peta));
    tw::Container many;
    many.slices.push_back(tw::slice(tw::kZstd, "hello\n"));
    many.slice_count = 16000000;
    work.write("many.welgpu", tw::welgpu(many));
    tw::Container four;
    for (int i = 0; i < 4; ++i) {
        four.slices.push_back(tw::slice(tw::kZstd, Bytes(1000, '\0')));
        four.slices.back().uncomp_size = uint64_t{1} << 34;
    }
    four.original_size = uint64_t{4} << 34;
    work.write("four.welgpu", tw::welgpu(four));

    expect_fails({"-q", "test", "peta.welgpu"},
                 "quillarch: torgpu: entry 1125899906842624 bytes exceeds max-entry-bytes (17179869184)\n");
    expect_fails({"-q", "test", "many.welgpu"}, "quillarch: torgpu: slice table (16000000 slices) outside file\n");
    expect_fails({"-q", "--max-entry", "1000G", "--max-total", "100000G", "test", "four.welgpu"},
                 "quillarch: torgpu: expansion ratio exceeds 1000:1 - possible archive bomb\n");
}

// Every name that tries to leave the destination, in tar and zip, and a
// nested archive whose own name does: extraction refuses it, and nothing
// appears beside the destination.
TEST_F(BombCorpus, NamesThatLeaveTheDestinationAreRefused) {
    const char *names[] = {"../evil", "/tmp/evil-abs", "a\\..\\..\\evil", "C:evil", "ok/../../evil", ".."};
    const Bytes inner = fx::tar({{"x", "inside\n"}});
    struct Archive {
        std::string file;
        std::string refused;
    };
    std::vector<Archive> archives;
    for (const char *n : names) {
        const std::string tag = std::to_string(archives.size());
        work.write("t" + tag + ".tar", fx::tar({{"fine.txt", "fine\n"}, {n, "evil\n"}}));
        archives.push_back({"t" + tag + ".tar", n});
        work.write("z" + tag + ".zip", zw::make_zip({zw::file("fine.txt", "fine\n"), zw::file(n, "evil\n")}));
        archives.push_back({"z" + tag + ".zip", n});
    }
    work.write("nested.tar", fx::tar({{"../inner.tar", inner}}));
    archives.push_back({"nested.tar", "../inner.tar"});
    work.write("nested.zip", zw::make_zip({zw::file("../inner.tar", inner)}));
    archives.push_back({"nested.zip", "../inner.tar"});

    // Through libarchive: cpio keeps the names it is given, ".." and absolute ones too.
    if (fx::has_tool("cpio")) {
        fx::write_file(work / "evil", "evil\n");
        work.write("sub/keep", "");
        for (const char *n : {"../evil", "/tmp/evil-abs-src"}) {
            if (n[0] == '/') fx::write_file(n, "evil\n");
            const std::string file = "c" + std::to_string(archives.size()) + ".cpio";
            fx::ShellResult made = fx::shell("printf '%s\\n' " + fx::sh_quote(n) + " | cpio -o -H newc --quiet > " +
                                                 fx::sh_quote(work / file),
                                             work / "sub");
            if (n[0] == '/') ::unlink(n);
            ASSERT_EQ(made.code, 0) << made.err;
            archives.push_back({file, n});
        }
        ::unlink((work / "evil").c_str());
    } else {
        std::cout << "[  SKIPPED ] cpio rows: cpio is not installed\n";
    }

    for (const Archive &a : archives) {
        SCOPED_TRACE(a.file);
        fx::TempDir box;
        fx::RunResult r = run({"-q", "extract", work / a.file, box / "dest"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("unsafe entry path refused: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(a.refused), std::string::npos) << r.err;
        for (const std::string &p : fx::list_tree(box.path())) EXPECT_EQ(p.rfind("dest", 0), 0u) << p;
        EXPECT_FALSE(fx::exists("/tmp/evil-abs"));
        EXPECT_FALSE(fx::exists("/tmp/evil-abs-src"));
        EXPECT_FALSE(fx::exists(work / "evil"));
    }
}

}  // namespace
