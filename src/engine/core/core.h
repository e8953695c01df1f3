// Engine core, internal declarations: per-thread error state, the walk
// context shared by every thread and nesting level, entry delivery with the
// bomb guards, dispatch, format detection, and the small owners every
// subsystem uses.
#pragma once

#include "quillarch.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- errors and backend label (per thread) ----

constexpr size_t kErrSize = 512;
constexpr size_t kBackendSize = 48;
extern thread_local char g_err[kErrSize];
extern thread_local char g_backend[kBackendSize];

// Formats into the calling thread's g_err (cut to 511 bytes); returns -1.
int set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void clear_err() { g_err[0] = '\0'; }
void set_backend(const char *label);

// ---- the walk ----

constexpr uint64_t kDefaultMaxTotal = 68719476736ULL;  // 64 GiB
constexpr uint64_t kDefaultMaxEntry = 17179869184ULL;  // 16 GiB
constexpr double kDefaultMaxRatio = 1000.0;
constexpr uint64_t kDefaultMaxEntries = 1000000;
constexpr int32_t kDefaultMaxDepth = 8;
constexpr int32_t kMaxThreads = 256;
constexpr uint64_t kRatioGrace = 10485760;  // 10 MiB before the ratio is judged

// Status returned by the search callback when its match limit is reached.
constexpr int kSearchStop = 77;

// The walk's progress reports: the callback of the thread that started the
// walk, and the clock that keeps reports a tenth of a second apart.
struct WalkProgress {
    ProgressCallback cb = nullptr;
    void *user = nullptr;
    int64_t start_ns = 0;
    std::atomic<int64_t> next_ns{0};  // earliest time of the next report
    std::atomic<bool> busy{false};    // a report is running on some thread
};

struct WalkContext {
    Limits limits{};
    WalkStats *stats = nullptr;
    std::mutex mu;  // guards the stats counters below bytes_out, status/status_msg
    std::atomic<uint64_t> total_out{0};
    std::atomic<uint64_t> entry_count{0};
    uint64_t input_bytes = 0;
    EntryCallback cb = nullptr;
    void *user = nullptr;
    int drain = 0;
    int sniff_all = 0;
    // First failure of a zip worker: written once under mu, read lock-free.
    std::atomic<int> status{0};
    char status_msg[kErrSize] = {0};
    // Zip entry workers still free to start, shared by every zip walk of this
    // walk at every nesting level (starts at limits.threads).
    std::atomic<int> zip_workers_free{0};
    WalkProgress progress;
};

// Fills the numeric defaults of a caller's limits (0 means default), caps
// threads at 256, and forces one thread for serial walks.
void fill_limit_defaults(Limits *l, int serial);

int walk_common(const char *path, const Limits *lim, EntryCallback cb, void *user,
                WalkStats *stats, int drain, int sniff_all, int serial);

// Detects the file's kind and runs its reader (with the fallback chains).
int walk_rec(WalkContext *w, const char *path, const char *name, const char *chain,
             int depth);

// ---- progress ----

// The monotonic clock in nanoseconds.
int64_t monotonic_ns();
// Takes the calling thread's progress callback (quillarch_set_progress) into
// a walk that starts at start_ns.
void progress_attach(WalkProgress *p, int64_t start_ns);
// Reports the walk's progress with e as the current member, unless a report
// ran less than a tenth of a second ago or is running now.
void progress_report(WalkContext *w, const Entry *e);
inline void progress_tick(WalkContext *w, const Entry *e) {
    if (w->progress.cb) progress_report(w, e);
}

// ---- delivery ----

// Adds one to entry_count; fails past max_entries. Every reader calls this
// immediately before deliver.
int announce_entry(WalkContext *w);

// Counts the entry, guards and probes it, and hands it to the operation or
// walks it one level deeper when it is a nested archive.
int deliver(WalkContext *w, const char *chain, Entry *e, const Source *src, int depth);

struct CountingSource {
    Source inner;
    WalkContext *walk;
    uint64_t entry_total;
    int tripped;
    const Entry *entry = nullptr;  // named in progress reports
};
int64_t count_read(void *counting, void *buf, uint64_t len);

int64_t empty_read(void *ctx, void *buf, uint64_t len);
int64_t file_source_read(void *file, void *buf, uint64_t len);
void file_stream_close(void *file);

struct PrefixSource {
    const unsigned char *prefix;
    uint64_t prefix_len;
    uint64_t pos;
    Source inner;
};
int64_t prefix_read(void *ps, void *buf, uint64_t len);

// Heap record owning its malloc'd prefix and its inner stream.
struct PrefixStream {
    unsigned char *prefix;
    uint64_t prefix_len;
    uint64_t pos;
    ByteStream inner;
};
// Takes ownership of prefix (malloc'd) and inner; null when out of memory, in
// which case prefix is freed and inner closed.
PrefixStream *prefix_stream_new(unsigned char *prefix, uint64_t prefix_len, ByteStream inner);
int64_t prefix_source_read(void *ps, void *buf, uint64_t len);
void prefix_source_close(void *ps);

// ---- detection ----

FormatKind sniff_magic(const unsigned char *bytes, uint64_t count, const char *name);
int has_ext(const char *text, const char *suffix);

// The brenz tool command, or null when there is none; looked up once per
// process, safe when several threads ask first at once.
const char *find_brenz();

// ---- checksums ----

// CRC-32 as zlib's crc32() computes it (start with 0), faster on processors
// with carry-less multiplication.
uint32_t crc32_update(uint32_t crc, const void *buf, size_t len);

// ---- shell and temporary paths ----

// Wraps a word in single quotes, writing every ' inside as '\''.
std::string shell_quote(const char *word);
// 1 when "command -v TOOL" succeeds; tool is a constant name, never input.
int shell_has_tool(const char *tool);
// "<TMPDIR or /tmp>/quillarch-<tag>-XXXXXX" into buf; 0, or -1 when it does not fit.
int temp_template(char *buf, size_t size, const char *tag);

// ---- owners ----

struct UniqueFile {
    FILE *f = nullptr;
    UniqueFile() = default;
    explicit UniqueFile(FILE *file) : f(file) {}
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    UniqueFile(UniqueFile &&o) noexcept : f(o.f) { o.f = nullptr; }
    ~UniqueFile() { reset(); }
    void reset(FILE *n = nullptr) {
        if (f) fclose(f);
        f = n;
    }
    FILE *release() {
        FILE *r = f;
        f = nullptr;
        return r;
    }
    // Closes now; returns fclose's result (0 when nothing was open).
    int close() {
        int rc = f ? fclose(f) : 0;
        f = nullptr;
        return rc;
    }
    explicit operator bool() const { return f != nullptr; }
    FILE *get() const { return f; }
};

struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int d) : fd(d) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    void reset(int n = -1) {
        if (fd >= 0) ::close(fd);
        fd = n;
    }
    int release() {
        int r = fd;
        fd = -1;
        return r;
    }
    explicit operator bool() const { return fd >= 0; }
    int get() const { return fd; }
};

// malloc'd bytes; empty (null) when allocation failed, never throws.
struct HeapBuffer {
    unsigned char *p = nullptr;
    size_t size = 0;
    HeapBuffer() = default;
    explicit HeapBuffer(size_t n) : p(static_cast<unsigned char *>(std::malloc(n ? n : 1))), size(p ? n : 0) {}
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    HeapBuffer(HeapBuffer &&o) noexcept : p(o.p), size(o.size) {
        o.p = nullptr;
        o.size = 0;
    }
    HeapBuffer &operator=(HeapBuffer &&o) noexcept {
        if (this != &o) {
            std::free(p);
            p = o.p;
            size = o.size;
            o.p = nullptr;
            o.size = 0;
        }
        return *this;
    }
    ~HeapBuffer() { std::free(p); }
    unsigned char *release() {
        unsigned char *r = p;
        p = nullptr;
        size = 0;
        return r;
    }
    explicit operator bool() const { return p != nullptr; }
    unsigned char *data() const { return p; }
};

// A path that is unlinked when the owner goes (unless released).
struct TempPath {
    std::string path;
    TempPath() = default;
    explicit TempPath(std::string p) : path(std::move(p)) {}
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    ~TempPath() { remove_now(); }
    void remove_now() {
        if (!path.empty()) ::unlink(path.c_str());
        path.clear();
    }
    void release() { path.clear(); }
};

// Closes a ByteStream exactly once.
struct StreamOwner {
    ByteStream s{nullptr, nullptr, nullptr};
    StreamOwner() = default;
    explicit StreamOwner(ByteStream b) : s(b) {}
    StreamOwner(const StreamOwner &) = delete;
    StreamOwner &operator=(const StreamOwner &) = delete;
    ~StreamOwner() { close(); }
    void close() {
        if (s.close) s.close(s.ctx);
        s = ByteStream{nullptr, nullptr, nullptr};
    }
    int64_t read(void *buf, uint64_t len) { return s.read(s.ctx, buf, len); }
};

// Threads joined when the owner goes.
struct ThreadSet {
    std::vector<std::thread> threads;
    ThreadSet() = default;
    ThreadSet(const ThreadSet &) = delete;
    ThreadSet &operator=(const ThreadSet &) = delete;
    ~ThreadSet() { join(); }
    void join() {
        for (auto &t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
};

// The calling thread's 256 KiB scratch buffer (null when it cannot be had).
// Users fill it and are done with it within one call that does not re-enter
// another user: delivery's drain and spool copy, test and cat.
constexpr size_t kScratchSize = 262144;
unsigned char *thread_scratch();

// Reads src to its end through the thread's scratch buffer: 0, or -1 when a
// read failed (its message stands).
int read_to_end(const Source *src);

// Reads from src until len bytes are there or it ends; returns the count, or
// -1 when a read failed.
int64_t read_full(const Source *src, void *buf, uint64_t len);

// ---- standard input ----

// "-" names standard input wherever a walk takes a path.
inline bool is_stdin_path(const char *path) { return path[0] == '-' && path[1] == '\0'; }

// Standard input as a file the readers can open and seek: an unnamed spool
// file in TMPDIR (gone with its descriptor, on every path), or standard input
// itself when it is a regular file read from its start.
struct StdinFile {
    UniqueFd spool;
    char path[32] = {0};  // "/proc/self/fd/N"
};
int stdin_file_open(StdinFile *f);
// Writes "-" for every mention of the file's path in the thread's message.
void stdin_file_name_in_error(const StdinFile &f);
