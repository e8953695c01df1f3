// The command line through the built binary: usage and exit codes, the
// format matrix, info, and engine failures.
#include "cli_support.h"
#include "quillarch.h"
#include "usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli_test::CliRun;
using cli_test::joined;

// Runs the built binary and compares exit status, standard output and standard error with the
// exact expected text. Where the expectation depends on the program or the machine, it is computed
// in this process: the usage text comes from usage_text(), and availability and header errors come
// from the engine. In these cases status 2 goes with usage errors, and 1 with engine failures, an
// unknown format or output that cannot be written. Every run goes through the fixture's run(),
// which also expects TMPDIR to be empty afterwards.
const std::string kUsage = usage_text();

class CliCommands : public CliRun {};

// Requested help goes to standard output with status 0; the same text after a mistake goes to
// standard error with status 2. The word count is checked before the command name, so "frob" alone
// gets plain usage while "frob x" is reported as an unknown command.
TEST_F(CliCommands, UsageStreamsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{}, 2, "", kUsage},
        {{"-h", "list", "x.zip"}, 0, kUsage, ""},
        {{"list", "x.zip", "--help"}, 0, kUsage, ""},
        {{"-h", "--frob"}, 0, kUsage, ""},  // help wins over errors that follow
        {{"--frob", "list", "a.zip"}, 2, "", "unknown option --frob\n" + kUsage},
        {{"--frob", "-h"}, 2, "", "unknown option --frob\n" + kUsage},
        {{"-j"}, 2, "", "unknown option -j\n" + kUsage},
        {{"-q", "--json"}, 2, "", kUsage},   // no positional word
        {{"list"}, 2, "", kUsage},           // command without its archive
        {{"info"}, 2, "", kUsage},
        {{"frob"}, 2, "", kUsage},           // a lone word: usage before any command check
        {{"-j", "list", "a.zip"}, 2, "", kUsage},  // "list" is the thread count
        {{"frob", "x"}, 2, "", "unknown command frob\n" + kUsage},
        {{"LIST", "x"}, 2, "", "unknown command LIST\n" + kUsage},
        {{"search", "foo"}, 2, "", kUsage},
        {{"grep", "-i", "foo"}, 2, "", kUsage},
    };
    for (const auto &c : cases) {
        // Puts the row's command line into the failure message, since the loop reuses the same
        // expectations for all rows.
        SCOPED_TRACE(joined(c.args));
        fx::RunResult r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Comparing the whole of standard error, not searching in it, is what proves that the message
// appears once and that no statistics or usage text follows.
TEST_F(CliCommands, EngineFailureIsPrintedOnceWithExitOne) {
    struct Case {
        std::vector<std::string> args;
        // The word that ends up as the archive path; the message must repeat it as typed, not as
        // an absolute path. In the last row nine words are given, one more than the parser keeps,
        // and the surplus does no harm.
        std::string missing;
    } cases[] = {
        {{"list", "--frob", "a.zip"}, "--frob"},  // after the command word: the archive
        {{"list", "-j"}, "-j"},                   // last, without its value: the archive
        {{"ls", "missing.zip"}, "missing.zip"},
        {{"-q", "list", "missing.zip", "--json"}, "missing.zip"},  // -q hides no error
        {{"test", "missing.tar"}, "missing.tar"},
        {{"t", "-j4", "missing.tar"}, "missing.tar"},
        {{"cat", "missing.tar", "*.txt"}, "missing.tar"},
        {{"list", "missing.zip", "3", "4", "5", "6", "7", "8", "9"}, "missing.zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        fx::RunResult r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quillarch: stat " + c.missing + ": No such file or directory\n");
    }
}

TEST_F(CliCommands, FormatsMatrix) {
    struct Row {
        FormatKind kind;
        const char *description;
    } rows[] = {
        {1, "native (parallel entries, deflate/bzip2/lzma/xz/zstd methods, zip64, CRC)"},
        {2, "native streaming (ustar/GNU longname/pax)"},
        {3, "native zlib (multi-member); .tar.gz/.tgz auto-tar"},
        {4, "native libbz2 (concatenated); .tar.bz2 auto-tar"},
        {5, "native liblzma (xz + .lzma alone); .tar.xz auto-tar"},
        {6, "native libzstd streaming; .tar.zst auto-tar"},
        {7, "native liblz4 frame; .tar.lz4 auto-tar"},
        {8, "libarchive (unar fallback)"},
        {9, "libarchive read-only (rar/rar5; unar fallback)"},
        {10, "external arj/unar via temp dir"},
        {11, "external brenz via temp dir ($QUILLARCH_BRENZ)"},
        {12, "libarchive: cab iso cpio xar ar lha warc lzip .Z ..."},
        {13, "torgpu family .torgpu/.welgpu/.<algo>gpu: native parallel slices "
             "(store/deflate/zstd/lz4/snappy/xz/gzip/bzip2/brotli, CRC32C) + torgpu tool "
             "--gpu/--cpu for 7z/lzip/qoz/brenz/arj/rar/cab/cpio/iso/warc/squashfs/lha/xar/dmg/"
             "pkg/appimage/ace/zoo/arc/sit/tar/deb/rpm/ar/gdeflate/bitcomp/ans/ZOVUZO01 "
             "($QUILLARCH_TORGPU, QUILLARCH_TORGPU_MODE)"},
    };
    // Indexed by FormatKind, so the order matters: names[1] is zip and names[13] is torgpu. Slot 0
    // only fills the place of the unknown kind, which has no row in the table.
    const char *names[] = {"", "zip", "tar", "gzip", "bzip2", "xz", "zstd", "lz4", "7z",
                           "rar", "arj", "brenz", "libarchive", "torgpu"};
    // Pads on the right and never cuts. "libarchive" fills its 10 columns exactly; a longer name
    // would push the rest of its line to the right.
    auto pad = [](std::string s, size_t w) { return s.size() < w ? s + std::string(w - s.size(), ' ') : s; };
    std::string want = "format     available backend\n";
    for (const Row &row : rows) {
        // Availability of arj and brenz depends on the tools of this machine.
        const char *avail = quillarch_backend_available(row.kind) ? "yes" : "NO";
        // Columns are 10 and 9 wide with one space between, so "zip" is followed by seven spaces
        // of padding and the separator.
        want += pad(names[row.kind], 10) + " " + pad(avail, 9) + " " + row.description + "\n";
    }
    // The second command line shows that -q does not silence the table and that extra words after
    // "formats" are ignored.
    for (const auto &args : {std::vector<std::string>{"formats"},
                             std::vector<std::string>{"-q", "formats", "ignored", "words"}}) {
        SCOPED_TRACE(joined(args));
        fx::RunResult r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliCommands, InfoLines) {
    // A path that cannot be opened is judged by its name.
    fx::RunResult r = run({"info", "missing.zip"});
    // The missing file is no failure here: the .zip name is enough to settle the format, and info
    // reports it with status 0.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "missing.zip: format=zip backend_available=yes\n");
    EXPECT_EQ(r.err, "");

    work.write("notes.txt", "just some text\n");
    // Kind 0 stands for unknown. Note the lower-case "no" of info, where the formats table prints
    // "NO".
    const char *unknown_avail = quillarch_backend_available(0) ? "yes" : "no";
    r = run({"info", "notes.txt"});
    // An unknown format sets the status to 1, yet the line still goes to standard output and
    // standard error stays empty. Scripts have to look at the status.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, std::string("notes.txt: format=unknown backend_available=") + unknown_avail + "\n");
    EXPECT_EQ(r.err, "");

    // Content before name: gzip bytes under a .zip name.
    work.write("really.zip", fx::gzip("payload"));
    r = run({"info", "really.zip"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "really.zip: format=gzip backend_available=yes\n");
}

TEST_F(CliCommands, InfoOfASliceContainerWhoseHeaderIsRefused) {
    const std::string path = work.write("broken.torgpu", "not a container header at all");
    // The engine's own verdict on this header, asked in this process.
    char line[1024];
    // A return of 0 means the header was described. The test needs the refusal, so it stops below
    // if this call succeeds.
    const bool described = quillarch_torgpu_describe(path.c_str(), line, sizeof line) == 0;
    ASSERT_FALSE(described) << line;
    // Fetched right after the failing call, so that it is the reason for this refusal.
    const std::string why = quillarch_last_error();
    // With an empty reason the comparison below would no longer show that info passes the engine's
    // message on.
    ASSERT_FALSE(why.empty());

    fx::RunResult r = run({"info", "broken.torgpu"});
    // A refused header does not change the status: the format was still recognised, and the error
    // is a second line on standard output.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "broken.torgpu: format=torgpu backend_available=yes\n"
                     "broken.torgpu: torgpu header error: " + why + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliCommands, OutputThatCannotBeWrittenIsAFailure) {
    // sh runs the binary (its $0) with standard output on a full device.
    for (const char *cmd : {"formats", "info missing.zip"}) {
        SCOPED_TRACE(cmd);
        fx::RunOptions o;
        o.bin = "/bin/sh";
        // With sh -c, the argument after the script becomes $0, here the path of the binary. The
        // exec replaces the shell, so the status seen is the binary's own.
        fx::RunResult r = run({"-c", std::string("exec \"$0\" ") + cmd + " >/dev/full", fx::quillarch_bin()}, o);
        // "info missing.zip" ends with 0 when its output can be written (see InfoLines), so the 1
        // comes from the failed write.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "quillarch: write standard output: No space left on device\n");
    }
}

}  // namespace
