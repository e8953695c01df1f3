// The walk driver: limit defaults, the walk's shared state, the clock, and
// the thin public wrappers for walking with a caller's callback.
#include "walk.h"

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

extern "C" void quillarch_limits_default(Limits *lim) noexcept {
    *lim = Limits{};
    lim->nested = 1;
}

void fill_limit_defaults(Limits *l, bool serial) {
    if (l->max_total == 0) l->max_total = kDefaultMaxTotal;
    if (l->max_entry == 0) l->max_entry = kDefaultMaxEntry;
    if (l->max_ratio == 0.0) l->max_ratio = kDefaultMaxRatio;
    if (l->max_entries == 0) l->max_entries = kDefaultMaxEntries;
    if (l->max_depth == 0) l->max_depth = kDefaultMaxDepth;
    if (l->threads == 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        l->threads = n > 0 ? static_cast<int32_t>(n > kMaxThreads ? kMaxThreads : n) : 4;
    }
    if (l->threads > kMaxThreads) l->threads = kMaxThreads;
    if (serial) l->threads = 1;
}

int walk_common(const char *path, const Limits *lim, EntryCallback cb, void *user,
                WalkStats *stats, WalkMode mode) {
    WalkStats private_stats{};
    if (stats)
        *stats = WalkStats{};
    else
        stats = &private_stats;

    // "-" is standard input, walked as a file and named "-" in messages.
    const char *display = path;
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
    fill_limit_defaults(&w.limits, false);
    // The budget is the machine's (or the caller's) thread count even when
    // the walk is serial: serial keeps the entry order, which decoders inside
    // one stream never change.
    w.workers_free.store(w.limits.threads > 1 ? w.limits.threads : 1);
    if (mode.serial) w.limits.threads = 1;

    w.cb = cb;
    w.user = user;
    w.mode = mode;
    w.stats = stats;
    w.input_bytes = static_cast<uint64_t>(st.st_size);
    stats->input_bytes = w.input_bytes;
    set_backend("cpu");

    int64_t start = monotonic_ns();
    progress_attach(&w.progress, start);
    int rc = walk_rec(&w, path, base_name(display), "", 0);
    stats->seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
    if (rc != 0 && display != path) stdin_file_name_in_error(in);
    return rc;
}

extern "C" int quillarch_walk(const char *path, const Limits *lim, EntryCallback cb, void *user,
                              WalkStats *stats) noexcept {
    return c_boundary([&] { return walk_common(path, lim, cb, user, stats, WalkMode{.sniff_all = true}); });
}

extern "C" int quillarch_list(const char *path, const Limits *lim, EntryCallback cb, void *user,
                              WalkStats *stats) noexcept {
    return c_boundary([&] { return walk_common(path, lim, cb, user, stats, WalkMode{.serial = true}); });
}

extern "C" int64_t quillarch_source_read_trampoline(void *stream, void *buf, uint64_t len) noexcept {
    auto *s = static_cast<ByteStream *>(stream);
    return s->read(s->ctx, buf, len);
}
