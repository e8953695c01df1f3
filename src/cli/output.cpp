// Output line formats of the command line. Every writer goes straight to a
// stdio stream (no intermediate strings), so the callbacks never allocate.
#include "output.h"

#include "progress.h"

#include <cinttypes>

// Formats everything the commands print about entries, matches and statistics. The write functions
// take any stream and hold the formats, while the callbacks and print_stats bind them to standard
// output and standard error. quiet and json_out are plain integers, so they must be set before the
// engine starts calling back. list_cb takes print_mu first and the progress line's lock second;
// code that needs both must keep that order.
int32_t quiet = 0;
int32_t json_out = 0;
std::mutex print_mu;

namespace {

// Passing null to "%s" is undefined, and bang_if reads the first byte of its argument, so strings
// go through here first.
const char *or_empty(const char *s) { return s ? s : ""; }

// Sizes are signed with -1 for unknown; an unknown size prints as 0.
uint64_t shown_size(int64_t size) { return size < 0 ? 0 : static_cast<uint64_t>(size); }

// Separates the chain from the name: "outer.zip" and "a.txt" print as "outer.zip!a.txt", an empty
// chain as just "a.txt".
const char *bang_if(const char *chain) { return *chain ? "!" : ""; }

}  // namespace

void write_json_escaped(FILE *out, const char *text) {
    // Read as unsigned: with a signed char, bytes from 128 up would be negative and pass the
    // "below 32" test.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(or_empty(text));
    const unsigned char *run = s;  // start of bytes written unchanged
    for (; *s; ++s) {
        const unsigned char c = *s;
        if (c >= 32 && c != '"' && c != '\\') continue;
        // Flushes the plain bytes gathered so far. For a"b this writes a, then the escaped quote,
        // and the b goes out after the loop.
        if (s > run) fwrite(run, 1, static_cast<size_t>(s - run), out);
        if (c < 32)
            fprintf(out, "\\u%04x", c);
        else
            fprintf(out, "\\%c", c);
        run = s + 1;
    }
    if (s > run) fwrite(run, 1, static_cast<size_t>(s - run), out);
}

void write_list_line(FILE *out, const Entry *e, bool json) {
    const char *chain = or_empty(e->chain);
    const char *name = or_empty(e->name);
    if (json) {
        fputs("{\"chain\":\"", out);
        write_json_escaped(out, chain);
        fputs("\",\"name\":\"", out);
        write_json_escaped(out, name);
        fprintf(out, "\",\"size\":%" PRIu64 ",\"dir\":%d,\"link\":%d,\"encrypted\":%d}\n",
                shown_size(e->size), e->is_dir, e->is_link, e->is_encrypted);
        return;
    }
    fprintf(out, "%12" PRIu64 "  %s%s%s%s%s\n", shown_size(e->size), chain, bang_if(chain), name,
            e->is_link ? " -> (link, skipped on extract)" : "",
            e->is_encrypted ? " (encrypted)" : "");
}

void write_match_line(FILE *out, const char *chain, const char *name, uint64_t line_no,
                      const char *line) {
    chain = or_empty(chain);
    fprintf(out, "%s%s%s:%" PRIu64 ":%.300s\n", chain, bang_if(chain), or_empty(name), line_no,
            or_empty(line));
}

void write_stats_line(FILE *out, const char *label, const WalkStats *st, const char *backend) {
    // Decimal megabytes: 5000000 bytes in 2 seconds give 2.5. A walk of zero measured time shows
    // 0.0 instead of dividing by zero.
    const double mbps =
        st->seconds > 0 ? static_cast<double>(st->bytes_out) / st->seconds / 1000000.0 : 0.0;
    fprintf(out,
            "%s: %" PRIu64 " entries (%" PRIu64 " dirs, %" PRIu64 " nested archives, %" PRIu64
            " links skipped, %" PRIu64 " encrypted skipped), %" PRIu64
            " bytes out, %.3fs, %.1f MB/s backend=%s\n",
            label, st->entries, st->dirs, st->nested_archives, st->links_skipped,
            st->encrypted_skipped, st->bytes_out, st->seconds, mbps, or_empty(backend));
}

int list_cb(const Entry *e, const Source *, void *) {
    std::lock_guard<std::mutex> hold(print_mu);
    // Keeps the status line from being redrawn until this entry is written, and erases it first
    // when both share a terminal. Destroyed before hold, so the locks are released in reverse
    // order.
    ProgressPause pause;
    write_list_line(stdout, e, json_out != 0);
    return 0;
}

int match_cb(const char *chain, const char *name, uint64_t line_no, const char *line, void *) {
    ProgressPause pause;
    write_match_line(stdout, chain, name, line_no, line);
    return 0;
}

int64_t stdout_sink(void *, const void *bytes, uint64_t len) {
    // An empty block returns 0, which equals len and so does not count as a failure.
    return fwrite(bytes, 1, len, stdout) == len ? static_cast<int64_t>(len) : -1;
}

void print_stats(const char *label, const WalkStats *st) {
    write_stats_line(stderr, label, st, quillarch_last_backend());
}
