// Engine core, internal declarations: per-thread error state, limits, the
// format table and detection, checksums, tool lookup, the small sources and
// the owners every subsystem uses. Depends on nothing above it.
#pragma once

#include "quillarch.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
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

// ---- limits and sizes ----

constexpr uint64_t kDefaultMaxTotal = 68719476736ULL;  // 64 GiB
constexpr uint64_t kDefaultMaxEntry = 17179869184ULL;  // 16 GiB
constexpr double kDefaultMaxRatio = 1000.0;
constexpr uint64_t kDefaultMaxEntries = 1000000;
constexpr int32_t kDefaultMaxDepth = 8;
constexpr int32_t kMaxThreads = 256;
constexpr uint64_t kRatioGrace = 10485760;  // 10 MiB before the ratio is judged

// Status returned by the search callback when its match limit is reached.
constexpr int kSearchStop = 77;

// Every path, chain and temporary name the engine builds fits in this many
// bytes with its NUL (Linux's PATH_MAX); longer ones are refused, never cut.
constexpr size_t kPathSize = 4096;

// ---- sources ----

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

// ---- the format table and detection ----

// One kind: its display name and whether it can be handled on this machine.
struct FormatInfo {
    FormatKind kind;
    const char *name;
    int (*available)();
};
// The entry for kind, or null for a value outside the table.
const FormatInfo *format_info(FormatKind kind);

// A content signature: `len` bytes at `offset`, judged only when at least
// `min_count` bytes were read. Tried in table order; the first match wins.
struct FormatSignature {
    FormatKind kind;
    uint16_t offset;
    uint16_t len;
    uint16_t min_count;
    const char *bytes;
};
// A name rule: the name ends in one of `suffixes` (case folded), or `match`
// accepts it. Tried in table order after the signatures.
constexpr size_t kMaxRuleSuffixes = 12;
constexpr size_t kMaxSuffixLen = 16;  // longest suffix a rule may name
struct FormatNameRule {
    FormatKind kind;
    const char *suffixes[kMaxRuleSuffixes + 1];  // null-terminated, lower case
    bool (*match)(const char *name);
};
struct FormatTable {
    const FormatInfo *kinds;
    size_t kind_count;
    const FormatSignature *signatures;
    size_t signature_count;
    const FormatNameRule *name_rules;
    size_t name_rule_count;
};
const FormatTable &format_table();

FormatKind sniff_magic(const unsigned char *bytes, uint64_t count, const char *name);
int has_ext(const char *text, const char *suffix);

// The brenz tool command, or null when there is none; looked up once per
// process, safe when several threads ask first at once.
const char *find_brenz();
// The torgpu tool's path (QUILLARCH_TORGPU, or "torgpu"/"welgpu" on PATH),
// the same way; always null in fuzz builds, so no input starts a program.
const char *find_torgpu();

// Forgets the once-only tool lookups so the next call looks again (after a
// test has changed QUILLARCH_BRENZ, QUILLARCH_TORGPU or PATH). For tests only; safe beside
// concurrent lookups.
void tools_reset_for_tests();

// ---- checks ----

// The fuzz build skips the checksum and size verdicts (CRC-32 of zip members,
// CRC-32C of container slices, declared sizes), so that fuzzers reach the
// decoders behind them instead of stopping at the first mutated byte. Every
// other build has them.
#ifdef QUILLARCH_FUZZ_NO_VERDICTS
constexpr bool kVerdicts = false;
#else
constexpr bool kVerdicts = true;
#endif

// ---- the C boundary ----

// Runs an exported function's body so that no exception leaves the engine:
// an allocation failure becomes "out of memory", anything else a message,
// and the function returns `failed` (-1 unless given).
template <typename R, typename F>
R c_boundary(R failed, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        set_err("out of memory");
    } catch (const std::exception &e) {
        set_err("internal error: %s", e.what());
    } catch (...) {
        set_err("internal error");
    }
    return failed;
}
template <typename F>
int c_boundary(F &&body) noexcept {
    return c_boundary<int>(-1, static_cast<F &&>(body));
}

// Test seam: when set, called where the engine allocates on its walk paths
// (the spool path of a nested archive), so a test can throw std::bad_alloc
// there. Never set outside tests.
extern void (*g_alloc_fault_hook)();
inline void alloc_fault_point() {
    if (g_alloc_fault_hook) g_alloc_fault_hook();
}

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

// Reads src to its end through the thread's scratch buffer, handing each
// chunk to use(bytes, n): 0 at the end, -1 when a read failed (its message
// stands), or use's first non-zero result.
template <typename Use>
int read_chunks(const Source *src, Use &&use) {
    unsigned char *buf = thread_scratch();
    if (!buf) return set_err("out of memory");
    for (;;) {
        int64_t n = src->read(src->ctx, buf, kScratchSize);
        if (n == 0) return 0;
        if (n < 0) return -1;
        if (int rc = use(buf, static_cast<uint64_t>(n))) return rc;
    }
}
inline int read_to_end(const Source *src) {
    return read_chunks(src, [](const unsigned char *, uint64_t) { return 0; });
}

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
