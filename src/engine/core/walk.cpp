// The walk driver: limit defaults, the walk's shared state, the clock, and
// the thin public wrappers for walking with a caller's callback.
#include "core.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

// Zero in a field means "not set" and is replaced later by fill_limit_defaults; nested has no such
// replacement, so its default of 1 has to be set here.
extern "C" void quillarch_limits_default(Limits *lim) {
    *lim = Limits{};
    lim->nested = 1;
}

// Replaces each zero with its default, so a caller cannot ask for a limit of zero. The serial
// override comes last and wins over any thread count given.
void fill_limit_defaults(Limits *l, int serial) {
    if (l->max_total == 0) l->max_total = kDefaultMaxTotal;
    if (l->max_entry == 0) l->max_entry = kDefaultMaxEntry;
    if (l->max_ratio == 0.0) l->max_ratio = kDefaultMaxRatio;
    if (l->max_entries == 0) l->max_entries = kDefaultMaxEntries;
    if (l->max_depth == 0) l->max_depth = kDefaultMaxDepth;
    if (l->threads == 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // Clamped as a long before narrowing to 32 bits; when sysconf reports no usable count
        // (-1), 4 threads are used.
        l->threads = n > 0 ? static_cast<int32_t>(n > kMaxThreads ? kMaxThreads : n) : 4;
    }
    if (l->threads > kMaxThreads) l->threads = kMaxThreads;
    if (serial) l->threads = 1;
}

int walk_common(const char *path, const Limits *lim, EntryCallback cb, void *user,
                WalkStats *stats, int drain, int sniff_all, int serial) {
    // The caller's stats are cleared before anything can fail, so an early error leaves zeros, not
    // figures from a previous walk.
    WalkStats private_stats{};
    if (stats)
        *stats = WalkStats{};
    else
        stats = &private_stats;

    // "-" is standard input, walked as a file and named "-" in messages.
    const char *display = path;
    // Must live until walk_rec returns: it owns the spool descriptor that a /proc/self/fd/N path
    // refers to.
    StdinFile in;
    if (is_stdin_path(path)) {
        if (stdin_file_open(&in) != 0) return -1;
        path = in.path;
    }

    struct stat st;
    if (::stat(path, &st) != 0) return set_err("stat %s: %s", display, strerror(errno));

    WalkContext w;
    if (lim)
        w.limits = *lim;
    else
        quillarch_limits_default(&w.limits);
    // Works on the walk's own copy, so the caller's Limits stay unchanged.
    fill_limit_defaults(&w.limits, serial);
    const Limits &l = w.limits;

    w.cb = cb;
    w.user = user;
    w.drain = drain;
    w.sniff_all = sniff_all;
    w.stats = stats;
    w.input_bytes = static_cast<uint64_t>(st.st_size);
    stats->input_bytes = w.input_bytes;
    w.zip_workers_free.store(l.threads > 1 ? l.threads : 1);
    // The label is per thread; resetting it drops what an earlier walk on this thread left.
    set_backend("cpu");

    int64_t start = monotonic_ns();
    progress_attach(&w.progress, start);
    int rc = walk_rec(&w, path, base_name(display), "", 0);
    stats->seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
    // The pointers differ only when standard input replaced path; the /proc name in the message
    // then becomes "-".
    if (rc != 0 && display != path) stdin_file_name_in_error(in);
    return rc;
}

extern "C" int quillarch_walk(const char *path, const Limits *lim, EntryCallback cb, void *user,
                              WalkStats *stats) {
    return walk_common(path, lim, cb, user, stats, 0, 1, 0);
}

// Serial, so it runs on one thread whatever lim->threads says.
extern "C" int quillarch_list(const char *path, const Limits *lim, EntryCallback cb, void *user,
                              WalkStats *stats) {
    return walk_common(path, lim, cb, user, stats, 0, 0, 1);
}

extern "C" int64_t quillarch_source_read_trampoline(void *stream, void *buf, uint64_t len) {
    auto *s = static_cast<ByteStream *>(stream);
    return s->read(s->ctx, buf, len);
}
