// Walk dispatch: detect one file's kind, run its route, and fall back along
// the fixed chains (native zip, libarchive, external extractors). Single
// compressed streams become a tar walk or one entry with a derived name.
#include "walk.h"

#include "../backends/backends.h"
#include "../container/container.h"
#include "../readers/readers.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr size_t kSniffSize = 512;
constexpr size_t kLookahead = 4096;

const char *const kStripSuffixes[] = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz4", ".tgz", ".tbz2", ".tbz", ".txz",
    ".tzst",   ".gz",      ".bz2",    ".xz",      ".zst",     ".zstd", ".lz4", ".lzma",
};

bool contains_nocase(const char *hay, const char *needle) {
    size_t n = strlen(needle);
    for (const char *p = hay; *p; ++p)
        if (strncasecmp(p, needle, n) == 0) return true;
    return false;
}

bool tar_by_name(const char *name) {
    for (const char *s : {".tgz", ".tbz2", ".tbz", ".txz", ".tzst"})
        if (has_ext(name, s)) return true;
    return contains_nocase(name, ".tar.");
}

void single_entry_name(const char *display, char *out, size_t size) {
    const char *slash = strrchr(display, '/');
    snprintf(out, size, "%s", slash ? slash + 1 : display);
    for (const char *s : kStripSuffixes) {
        if (has_ext(out, s)) {
            out[strlen(out) - strlen(s)] = '\0';
            break;
        }
    }
    if (out[0] == '\0') snprintf(out, size, "data");
}

// Every route has the same shape, so the table below can key them by kind.
using Route = int (*)(WalkContext *w, const char *path, const char *name, FormatKind kind,
                      const char *chain, int depth);

int walk_tar_file(WalkContext *w, const char *path, const char *, FormatKind, const char *chain, int depth) {
    FILE *f = fopen(path, "rb");
    if (!f) return set_err("open %s: %s", path, strerror(errno));
    return tar_walk(w, chain, depth, ByteStream{file_source_read, file_stream_close, f});
}

int walk_stream(WalkContext *w, const char *path, const char *name, FormatKind kind,
                const char *chain, int depth) {
    // An xz or bzip2 stream decodes on threads from the walk's budget, held
    // until the stream is closed (the grant outlives every owner below);
    // fewer than two keep the single-threaded decoder.
    struct Grant {
        WalkContext *w;
        int n = 0;
        ~Grant() { workers_give(w, n); }
    } grant{w};
    if (filter_is_threaded(name, kind)) {
        grant.n = workers_take(w, kMaxThreads);
        if (grant.n < 2) workers_give(w, std::exchange(grant.n, 0));
    }
    StreamFilter *filter = nullptr;
    if (filter_open(path, name, kind, &filter, grant.n) != 0) return -1;
    if (grant.n > 0 && filter_left_threads_unused(filter)) workers_give(w, std::exchange(grant.n, 0));
    StreamOwner filter_owner(ByteStream{filter_read, filter_close, filter});

    HeapBuffer look(kLookahead);
    if (!look) return set_err("out of memory");
    Source fs{filter_read, filter};
    int64_t got = read_full(&fs, look.data(), kLookahead);
    if (got < 0) return -1;
    const uint64_t n = static_cast<uint64_t>(got);

    bool tar = (n > 264 && memcmp(look.data() + 257, "ustar", 5) == 0) || tar_by_name(name);

    ByteStream inner = filter_owner.s;
    filter_owner.s = ByteStream{nullptr, nullptr, nullptr};  // the prefix stream owns it now
    PrefixStream *ps = prefix_stream_new(look.release(), n, inner);
    if (!ps) return set_err("out of memory");
    ByteStream stream{prefix_source_read, prefix_source_close, ps};
    if (tar) return tar_walk(w, chain, depth, stream);

    StreamOwner owner(stream);
    char entry_name[kPathSize];
    single_entry_name(name, entry_name, sizeof entry_name);
    Entry e{};
    e.name = entry_name;
    e.chain = chain;
    e.size = -1;
    e.packed_size = -1;
    Source src{quillarch_source_read_trampoline, &owner.s};
    return deliver_entry(w, chain, &e, &src, depth);
}

// Once libarchive has announced a member its result is final; otherwise the
// external extractor runs.
int walk_zip(WalkContext *w, const char *path, const char *, FormatKind, const char *chain, int depth) {
    ZipIndex *index = nullptr;
    if (zip_read_index(path, &index) == 0) return zip_walk(w, index, chain, depth);
    if (w->status.load() != 0) return -1;
    clear_err();
    int announced = 0;
    int rc = libarchive_walk(w, path, chain, depth, &announced);
    if (rc == 0 || announced) return rc;
    return external_walk(w, path, QUILLARCH_FMT_ZIP, chain, depth);
}

int walk_libarchive_kind(WalkContext *w, const char *path, const char *, FormatKind kind,
                         const char *chain, int depth) {
    int announced = 0;
    int rc = libarchive_walk(w, path, chain, depth, &announced);
    if (rc == 0 || announced) return rc;
    char saved[kErrSize];
    snprintf(saved, sizeof saved, "%s", g_err);
    rc = external_walk(w, path, kind, chain, depth, &announced);
    if (rc == 0 || announced) return rc;  // an unpacked entry's result keeps its message
    set_err("%s; unar fallback also failed", saved);
    return rc;
}

int walk_unknown(WalkContext *w, const char *path, const char *name, FormatKind, const char *chain,
                 int depth) {
    int announced = 0;
    int rc = libarchive_walk(w, path, chain, depth, &announced);
    if (rc == 0 || announced) return rc;
    rc = external_walk(w, path, QUILLARCH_FMT_UNKNOWN, chain, depth, &announced);
    if (rc == 0 || announced) return rc;  // an unpacked entry's result keeps its message
    set_err("unrecognized archive format: %s", name);
    return rc;
}

int walk_external(WalkContext *w, const char *path, const char *, FormatKind kind, const char *chain,
                  int depth) {
    return external_walk(w, path, kind, chain, depth);
}

int walk_container(WalkContext *w, const char *path, const char *name, FormatKind, const char *chain,
                   int depth) {
    return tor_walk(w, path, name, chain, depth);
}

struct KindRoute {
    FormatKind kind;
    Route route;
};

// The route of every kind; a kind without one is walked as unknown.
constexpr KindRoute kRoutes[] = {
    {QUILLARCH_FMT_ZIP, walk_zip},
    {QUILLARCH_FMT_TAR, walk_tar_file},
    {QUILLARCH_FMT_GZIP, walk_stream},
    {QUILLARCH_FMT_BZIP2, walk_stream},
    {QUILLARCH_FMT_XZ, walk_stream},
    {QUILLARCH_FMT_ZSTD, walk_stream},
    {QUILLARCH_FMT_LZ4, walk_stream},
    {QUILLARCH_FMT_7Z, walk_libarchive_kind},
    {QUILLARCH_FMT_RAR, walk_libarchive_kind},
    {QUILLARCH_FMT_LIBARCHIVE, walk_libarchive_kind},
    {QUILLARCH_FMT_ARJ, walk_external},
    {QUILLARCH_FMT_BRENZ, walk_external},
    {QUILLARCH_FMT_TORGPU, walk_container},
};

Route route_of(FormatKind kind) {
    for (const KindRoute &r : kRoutes)
        if (r.kind == kind) return r.route;
    return walk_unknown;
}

}  // namespace

int walk_rec(WalkContext *w, const char *path, const char *name, const char *chain, int depth) {
    unsigned char head[kSniffSize];
    size_t n;
    {
        UniqueFile f(fopen(path, "rb"));
        if (!f) return set_err("open %s: %s", path, strerror(errno));
        n = fread(head, 1, sizeof head, f.get());
    }
    const FormatKind kind = sniff_magic(head, n, name);
    return route_of(kind)(w, path, name, kind, chain, depth);
}
