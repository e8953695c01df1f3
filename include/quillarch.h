/* quillarch engine: list, extract, test, cat and search inside archives.
 * Plain C records and functions; usable from C and C++. No function here
 * prints, exits or throws: each returns a status, and the text of a failure
 * is kept per thread (quillarch_last_error). */
#ifndef QUILLARCH_H
#define QUILLARCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Engine functions never throw; C++ callers see it in their type. */
#define QUILLARCH_NOEXCEPT noexcept
extern "C" {
#else
#define QUILLARCH_NOEXCEPT
#endif

/* Detected kind of a file. */
typedef unsigned int FormatKind;
enum {
    QUILLARCH_FMT_UNKNOWN = 0,
    QUILLARCH_FMT_ZIP = 1,
    QUILLARCH_FMT_TAR = 2,
    QUILLARCH_FMT_GZIP = 3,
    QUILLARCH_FMT_BZIP2 = 4,
    QUILLARCH_FMT_XZ = 5,
    QUILLARCH_FMT_ZSTD = 6,
    QUILLARCH_FMT_LZ4 = 7,
    QUILLARCH_FMT_7Z = 8,
    QUILLARCH_FMT_RAR = 9,
    QUILLARCH_FMT_ARJ = 10,
    QUILLARCH_FMT_BRENZ = 11,
    QUILLARCH_FMT_LIBARCHIVE = 12,
    QUILLARCH_FMT_TORGPU = 13
};

/* Read function of every byte source: returns the bytes placed at the start
 * of buf (1..len, possibly fewer than asked), 0 at the end (and on every later
 * call), or -1 with the message in quillarch_last_error(). */
typedef int64_t (*quillarch_read_fn)(void *ctx, void *buf, uint64_t len);

/* One archive member as an operation sees it; valid during the callback. */
typedef struct Entry {
    const char *name;    /* path inside its archive */
    const char *chain;   /* enclosing nested archives joined by "!", or "" */
    int64_t size;        /* decompressed size, -1 when unknown */
    int64_t packed_size; /* stored size, -1 when unknown */
    int32_t is_dir;
    int32_t is_link;
    int32_t is_encrypted;
    uint32_t mode; /* Unix mode bits, 0 when the archive gives none */
} Entry;

/* A borrowed pull reader of one member's bytes. */
typedef struct Source {
    quillarch_read_fn read;
    void *ctx;
} Source;

/* An owning byte stream: whoever holds it calls close (when not null) once. */
typedef struct ByteStream {
    quillarch_read_fn read;
    void (*close)(void *ctx);
    void *ctx;
} ByteStream;

/* 0 goes on with the next entry; any other value stops the walk and becomes
 * its result. */
typedef int (*EntryCallback)(const Entry *entry, const Source *src, void *user);

/* Walk limits; 0 means the default (see quillarch_limits_default). */
typedef struct Limits {
    uint64_t max_total;   /* total decompressed bytes (64 GiB) */
    uint64_t max_entry;   /* bytes of one entry (16 GiB) */
    double max_ratio;     /* output / input size once past 10 MiB (1000) */
    uint64_t max_entries; /* entries announced in the whole walk (1,000,000) */
    int32_t max_depth;    /* nesting depth probed for archives (8) */
    int32_t threads;      /* worker threads (online processors, at most 256) */
    int32_t nested;       /* 1: descend into nested archives */
} Limits;

typedef struct WalkStats {
    uint64_t entries;
    uint64_t dirs;
    uint64_t links_skipped;
    uint64_t encrypted_skipped;
    uint64_t bytes_out;
    uint64_t input_bytes;
    uint64_t nested_archives;
    double seconds;
} WalkStats;

typedef struct SearchOptions {
    const char *pattern;
    int32_t regex;  /* POSIX extended regular expression */
    int32_t icase;  /* ignore case */
    int32_t binary; /* also search entries that look binary */
    uint64_t max_matches; /* 0: no limit */
} SearchOptions;

/* Called once per matching line (text valid during the call); 0 goes on. */
typedef int (*MatchCallback)(const char *chain, const char *name, uint64_t line_no,
                             const char *line, void *user);

/* Receives cat output; a negative result means the sink failed. */
typedef int64_t (*OutputSink)(void *user, const void *bytes, uint64_t len);

void quillarch_limits_default(Limits *lim) QUILLARCH_NOEXCEPT;

/* Every walking function takes "-" as the path of standard input: it is
 * spooled to a private temporary file (a regular file at offset 0 is read in
 * place), walked as that file and named "-" in messages. */
int quillarch_walk(const char *path, const Limits *lim, EntryCallback cb, void *user,
                   WalkStats *stats) QUILLARCH_NOEXCEPT;
int quillarch_list(const char *path, const Limits *lim, EntryCallback cb, void *user,
                   WalkStats *stats) QUILLARCH_NOEXCEPT;
int quillarch_extract(const char *path, const char *destdir, const Limits *lim,
                      WalkStats *stats) QUILLARCH_NOEXCEPT;
int quillarch_test(const char *path, const Limits *lim, WalkStats *stats) QUILLARCH_NOEXCEPT;
int quillarch_cat(const char *path, const char *pattern, const Limits *lim, OutputSink sink,
                  void *sink_user, WalkStats *stats) QUILLARCH_NOEXCEPT;
int quillarch_search(const char *path, const SearchOptions *opts, const Limits *lim,
                     MatchCallback cb, void *user, WalkStats *stats, uint64_t *count_out) QUILLARCH_NOEXCEPT;

FormatKind quillarch_detect(const char *path) QUILLARCH_NOEXCEPT;
const char *quillarch_format_name(FormatKind kind) QUILLARCH_NOEXCEPT;
int quillarch_backend_available(FormatKind kind) QUILLARCH_NOEXCEPT;
int quillarch_torgpu_describe(const char *path, char *buf, size_t size) QUILLARCH_NOEXCEPT;

const char *quillarch_last_error(void) QUILLARCH_NOEXCEPT;
const char *quillarch_last_backend(void) QUILLARCH_NOEXCEPT;

/* Progress of a running walk, as reported to a ProgressCallback. The strings
 * name the member being read (chain as in Entry) and are valid during the
 * call only. */
typedef struct QuillarchProgress {
    uint64_t bytes_out; /* decompressed bytes so far, nested archives included */
    uint64_t entries;   /* entries delivered so far */
    const char *chain;  /* enclosing nested archives of the current member, or "" */
    const char *name;   /* the current member */
    double seconds;     /* since the walk started, on the monotonic clock */
} QuillarchProgress;

typedef void (*ProgressCallback)(const QuillarchProgress *progress, void *user);

/* Sets the progress callback of the walks that the calling thread starts from
 * now on (null: none, the default). It is called at most ten times a second,
 * never by two threads at once, from whichever thread of the walk is
 * delivering data at the time. */
void quillarch_set_progress(ProgressCallback cb, void *user) QUILLARCH_NOEXCEPT;

/* A library the engine was built with: the version in its headers at build
 * time and the one loaded at run time. */
typedef struct QuillarchLibrary {
    const char *name;
    const char *built;
    const char *found;
} QuillarchLibrary;

typedef struct QuillarchVersionInfo {
    const char *version; /* quillarch's own version */
    const QuillarchLibrary *libraries;
    size_t library_count;
    int32_t fast_inflate;   /* 1: a faster inflate than zlib's is in use */
    int32_t brotli_decoder; /* 1: brotli slices can be decoded here */
} QuillarchVersionInfo;

/* Fills info; its strings are static and stay valid. */
void quillarch_version_info(QuillarchVersionInfo *info) QUILLARCH_NOEXCEPT;

/* Source read function over a ByteStream: ctx is a ByteStream*. */
int64_t quillarch_source_read_trampoline(void *stream, void *buf, uint64_t len) QUILLARCH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUILLARCH_H */
