// One command line, one engine call: argument processing in its fixed order,
// the commands of the table, the info lines and the format matrix.
#include "commands.h"

#include "args.h"
#include "gpu_handoff.h"
#include "output.h"
#include "progress.h"
#include "usage.h"
#include "version.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// Turns one command line into at most one walk over an archive and an exit status.
// run_command_line tries the GPU forms, parses the rest, copies the parsed limits and output flags
// into the globals lim, quiet and json_out, and then dispatches on the command word. That copy has
// to come before any engine call, because the engine gets &lim and list_cb reads json_out.
// Commands that walk an archive end in finish_walk, while formats and info print directly and end
// in finish_stdout. The initial values of lim stand only until that copy.
Limits lim = {0, 0, 0.0, 0, 0, 0, 1};

namespace {

struct FormatRow {
    FormatKind kind;
    const char *description;
};

// Row order is the output order of the formats command. Only the description is fixed text here;
// the name and availability columns are asked from the engine for each row.
constexpr FormatRow kFormatRows[] = {
    {QUILLARCH_FMT_ZIP, "native (parallel entries, deflate/bzip2/lzma/xz/zstd methods, zip64, CRC)"},
    {QUILLARCH_FMT_TAR, "native streaming (ustar/GNU longname/pax)"},
    {QUILLARCH_FMT_GZIP, "native zlib (multi-member); .tar.gz/.tgz auto-tar"},
    {QUILLARCH_FMT_BZIP2, "native libbz2 (concatenated); .tar.bz2 auto-tar"},
    {QUILLARCH_FMT_XZ, "native liblzma (xz + .lzma alone); .tar.xz auto-tar"},
    {QUILLARCH_FMT_ZSTD, "native libzstd streaming; .tar.zst auto-tar"},
    {QUILLARCH_FMT_LZ4, "native liblz4 frame; .tar.lz4 auto-tar"},
    {QUILLARCH_FMT_7Z, "libarchive (unar fallback)"},
    {QUILLARCH_FMT_RAR, "libarchive read-only (rar/rar5; unar fallback)"},
    {QUILLARCH_FMT_ARJ, "external arj/unar via temp dir"},
    {QUILLARCH_FMT_BRENZ, "external brenz via temp dir ($QUILLARCH_BRENZ)"},
    {QUILLARCH_FMT_LIBARCHIVE, "libarchive: cab iso cpio xar ar lha warc lzip .Z ..."},
    {QUILLARCH_FMT_TORGPU,
     "torgpu family .torgpu/.welgpu/.<algo>gpu: native parallel slices "
     "(store/deflate/zstd/lz4/snappy/xz/gzip/bzip2/brotli, CRC32C) + torgpu tool --gpu/--cpu for "
     "7z/lzip/qoz/brenz/arj/rar/cab/cpio/iso/warc/squashfs/lha/xar/dmg/pkg/appimage/ace/zoo/arc/"
     "sit/tar/deb/rpm/ar/gdeflate/bitcomp/ans/ZOVUZO01 ($QUILLARCH_TORGPU, QUILLARCH_TORGPU_MODE)"},
};

// Returns the status itself, so that callers can end with "return usage_error()".
int usage_error() {
    print_usage(stderr);
    return 2;
}

int print_formats() {
    printf("%-10s %-9s %s\n", "format", "available", "backend");
    for (const FormatRow &row : kFormatRows)  // asked afresh per row: may probe tools
        printf("%-10s %-9s %s\n", quillarch_format_name(row.kind),
               quillarch_backend_available(row.kind) ? "yes" : "NO", row.description);
    return 0;
}

// The exit status depends on the detected kind alone: an unknown kind still gets its line printed
// and then gives 1.
int print_info(const char *path) {
    const FormatKind kind = quillarch_detect(path);
    printf("%s: format=%s backend_available=%s\n", path, quillarch_format_name(kind),
           quillarch_backend_available(kind) ? "yes" : "no");
    if (kind == QUILLARCH_FMT_TORGPU) {
        char line[1024];
        if (quillarch_torgpu_describe(path, line, sizeof line) == 0)
            printf("%s: %s\n", path, line);
        else
            printf("%s: torgpu header error: %s\n", path, quillarch_last_error());
    }
    return kind == QUILLARCH_FMT_UNKNOWN ? 1 : 0;
}

int engine_failed() {
    fprintf(stderr, "quillarch: %s\n", quillarch_last_error());
    return 1;
}

// Entry lines, cat bytes and reports are the command's product: a standard
// output that could not take them all (a full disk, say) makes the command
// fail instead of succeeding with lost output.
int finish_stdout(int code) {
    // Cleared so that a stale errno is not blamed. If an earlier write failed and this flush has
    // nothing left to do, ferror is still set while errno stays 0, and the message falls back to
    // EIO.
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return code;
    fprintf(stderr, "quillarch: write standard output: %s\n", strerror(errno ? errno : EIO));
    return 1;
}

// The end of list, extract, test, cat and search: failure message or the
// statistics line.
int finish_walk(int rc, const char *label, const WalkStats &st) {
    // Must come before anything is printed to standard error, or the text would land on the drawn
    // status line. It returns at once when no progress was started, as with list and cat.
    progress_finish();
    if (rc != 0) return engine_failed();
    // Flushing first puts the entry lines out ahead of the statistics, and keeps a success line
    // from following lost output.
    if (finish_stdout(0) != 0) return 1;
    if (!quiet) print_stats(label, &st);
    return 0;
}

// Needs three words: "search foo a.zip" gives words[1] = "foo" as the pattern and words[2] =
// "a.zip" as the archive. The caller only guarantees two, hence the check here. opts is a copy, so
// the pattern can be filled in while p stays const.
int run_search(const ParsedArgs &p, SearchOptions opts) {
    if (p.word_count < 3) return usage_error();
    opts.pattern = p.words[1];
    WalkStats st{};
    uint64_t matches = 0;
    if (!quiet) progress_start();
    const int rc = quillarch_search(p.words[2], &opts, &lim, match_cb, nullptr, &st, &matches);
    const int code = finish_walk(rc, "search", st);
    if (code == 0 && !quiet) fprintf(stderr, "search: %" PRIu64 " matches\n", matches);
    return code;
}

}  // namespace

int run_command_line(int argc, char **argv) {
    if (argc < 2) return usage_error();
    // Has to run before parse_args, which knows no "--gpu": in "search --gpu foo a.zip" it would
    // collect "--gpu" as a plain word, and run_search would take it as the pattern. gpu_handoff
    // does not return.
    if (GpuForm form = gpu_form(argc, argv); form != GpuForm::none) gpu_handoff(form, argc, argv);

    const ParsedArgs p = parse_args(argc, argv);
    if (p.outcome == ParseOutcome::help) {
        print_usage(stdout);
        return 0;
    }
    if (p.outcome == ParseOutcome::unknown_option) {
        // The version words are the options this tool adds; everywhere else
        // an unknown option before the command word is a usage error.
        if (is_version_option(p.bad_option)) {
            print_version(stdout);
            return finish_stdout(0);
        }
        fprintf(stderr, "unknown option %s\n", p.bad_option);
        return usage_error();
    }
    lim = p.lim;
    quiet = p.quiet;
    json_out = p.json_out;

    if (p.word_count == 0) return usage_error();
    const Command cmd = command_for(p.words[0]);
    // Handled before the word count check because it is the one command that needs no archive.
    // Past that check words[1] is always set.
    if (cmd == Command::formats) return finish_stdout(print_formats());
    if (p.word_count == 1) return usage_error();

    const char *archive = p.words[1];
    // Extract reads this as the destination and falls back to the current directory; cat passes it
    // on to the engine, null included.
    const char *third = p.word_count > 2 ? p.words[2] : nullptr;
    WalkStats st{};
    switch (cmd) {
    case Command::list:
        return finish_walk(quillarch_list(archive, &lim, list_cb, nullptr, &st), "list", st);
    case Command::extract:
        if (!quiet) progress_start();
        return finish_walk(quillarch_extract(archive, third ? third : ".", &lim, &st), "extract",
                           st);
    case Command::test:
        if (!quiet) progress_start();
        // The "test OK" label is printed only on success, since finish_walk returns before the
        // statistics on any failure.
        return finish_walk(quillarch_test(archive, &lim, &st), "test OK", st);
    case Command::cat:
        return finish_walk(quillarch_cat(archive, third, &lim, stdout_sink, nullptr, &st), "cat",
                           st);
    case Command::search:
        return run_search(p, p.search);
    case Command::info:
        return finish_stdout(print_info(archive));
    // formats has already returned above, so only none gets here in practice and goes on to the
    // message below.
    case Command::formats:
    case Command::none:
        break;
    }
    fprintf(stderr, "unknown command %s\n", p.words[0]);
    return usage_error();
}
