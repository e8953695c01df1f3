// Extraction to disk: entry paths checked by the path rule, directories
// created below the destination without following symbolic links, and every
// file written where it gets its name only once complete (an unnamed file
// linked in, or a temporary name renamed into place), so the target holds
// the old file or the whole new one, never a part.
#include "ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_set>

namespace {

constexpr size_t kCopySize = 4194304;  // 4 MiB copy buffer
constexpr size_t kFlushAt = 1048576;   // collected bytes are written in pieces of at least 1 MiB
constexpr size_t kTempNameSize = 32;
constexpr int kTempAttempts = 64;

std::atomic<uint64_t> g_walk_ids{0};

// One copy buffer per thread, reused by every entry that thread writes: its
// bytes never outlive the extract_cb call that fills them. A failed
// allocation is retried by the next entry.
unsigned char *copy_buffer() {
    thread_local HeapBuffer buf;
    if (!buf) buf = HeapBuffer(kCopySize);
    return buf.data();
}

// Opens directory name inside dir without following a symbolic link,
// creating it (0777, reduced by the umask) when it is missing. A link in
// place of the directory gives -1 with errno ELOOP.
int open_component(int dir, const char *name, bool *created = nullptr) {
    for (int attempt = 0;; ++attempt) {
        int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == ENOTDIR) {
            struct stat st;
            errno = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
        if (errno != ENOENT || attempt > 0) return -1;
        // Another thread may create it at the same moment: EEXIST is fine.
        if (mkdirat(dir, name, 0777) == 0) {
            if (created) *created = true;
        } else if (errno != EEXIST) {
            return -1;
        }
    }
}

// The directories opened for the last entry, one descriptor per component
// (the first kChainLevels of them). The next entry reopens only the
// components after the prefix the two share: archives list the files of one
// directory, and of one subtree, together. A thread keeps its chain for one
// walk (walk_id); a direct call uses a chain of its own.
constexpr int kChainLevels = 32;
struct DirChain {
    uint64_t walk_id = 0;
    char path[kPathSize];  // the components, each followed by a NUL
    size_t end[kChainLevels];  // end of component i in path
    UniqueFd fd[kChainLevels];
    int depth = 0;

    void truncate(int keep) {
        while (depth > keep) fd[--depth].reset();
    }
    bool same(int i, const char *comp, size_t n) const {
        const size_t start = i ? end[i - 1] + 1 : 0;
        return end[i] - start == n && memcmp(path + start, comp, n) == 0;
    }
    void push(const char *comp, size_t n, int dir_fd) {
        const size_t start = depth ? end[depth - 1] + 1 : 0;
        memcpy(path + start, comp, n);
        path[start + n] = '\0';
        end[depth] = start + n;
        fd[depth++].reset(dir_fd);
    }
};
thread_local DirChain t_chain;

void forget_chain() {
    t_chain.truncate(0);
    t_chain.walk_id = 0;
}

// Reaches the directory named by the first rel_len characters of rel (a
// relative path inside full, which names it in messages) from root, one
// component at a time, creating what is missing; empty and "." components
// are passed over. The descriptor returned belongs to chain or to *extra.
// Asked of open_dirs by the pipelined extraction: before a missing directory
// is created (path, a prefix of full), and after, to record it.
struct DirHooks {
    void (*before_create)(void *ctx, const char *path);
    void (*created)(void *ctx, const char *path);
    void *ctx;
};

int open_dirs(DirChain &chain, int root, char *full, char *rel, size_t rel_len, UniqueFd *extra,
              const DirHooks *hooks = nullptr) {
    int level = 0;
    bool shared = true;  // still on the prefix the chain holds
    int dir = root;
    for (size_t i = 0; i < rel_len;) {
        size_t j = i;
        while (j < rel_len && rel[j] != '/') ++j;
        const size_t n = j - i;
        if (n > 0 && !(n == 1 && rel[i] == '.')) {
            if (shared && level < chain.depth && chain.same(level, rel + i, n)) {
                dir = chain.fd[level++].get();
            } else {
                if (shared) chain.truncate(level);
                shared = false;
                const char saved = rel[j];
                rel[j] = '\0';
                bool created = false;
                int fd = -1;
                if (hooks) {
                    fd = openat(dir, rel + i, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (fd < 0 && errno == ENOENT) hooks->before_create(hooks->ctx, full);
                }
                if (fd < 0) fd = open_component(dir, rel + i, &created);
                if (created && hooks) hooks->created(hooks->ctx, full);
                if (fd < 0) {
                    const int rc = set_err("mkdir %s: %s", full, strerror(errno));
                    rel[j] = saved;
                    return rc;
                }
                rel[j] = saved;
                if (level < kChainLevels) {
                    chain.push(rel + i, n, fd);
                    ++level;
                } else {
                    extra->reset(fd);
                }
                dir = fd;
            }
        }
        i = j + 1;
    }
    if (shared) chain.truncate(level);
    return dir;
}

// The process umask from /proc (reading it with umask() would change it for
// every thread for a moment); -1 when it cannot be read.
int read_umask() {
    UniqueFile f(fopen("/proc/self/status", "re"));
    if (!f) return -1;
    char line[256];
    unsigned mask;
    while (fgets(line, sizeof line, f.get()))
        if (sscanf(line, "Umask: %o", &mask) == 1) return static_cast<int>(mask & 0777);
    return -1;
}

// The destination for a call that did not come through quillarch_extract.
int open_root(const char *destdir, UniqueFd *out) {
    int fd = open(destdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirs(destdir) != 0) return -1;
        fd = open(destdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return set_err("mkdir %s: %s", destdir, strerror(errno));
    out->reset(fd);
    return 0;
}

uint64_t mix64(uint64_t x) {  // splitmix64 finaliser: spreads a counter into a name
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A temporary name in the target directory, unlinked by the owner while
// armed (once something was created under it and not yet renamed away).
struct TempName {
    int dir = -1;
    char name[kTempNameSize] = {0};
    bool armed = false;
    explicit TempName(int in_dir) : dir(in_dir) {}
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    ~TempName() {
        if (armed) unlinkat(dir, name, 0);
    }
    void next() {
        thread_local uint64_t seq =
            mix64(static_cast<uint64_t>(gettid()) << 32 ^
                  static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        snprintf(name, sizeof name, ".quillarch-%016llx", static_cast<unsigned long long>(mix64(seq++)));
    }
    // A new file under a fresh name; -1 with errno.
    int create(mode_t perm) {
        for (int i = 0; i < kTempAttempts; ++i) {
            next();
            int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
            if (fd >= 0) {
                armed = true;
                return fd;
            }
            if (errno != EEXIST) return -1;
        }
        return -1;
    }
};

// 1 while linkat with AT_EMPTY_PATH works for this process (privileged, or a
// kernel that lets the opener of an unnamed file link it); 0 once refused.
std::atomic<int> g_link_empty_path{1};

// Gives the unnamed file open as fd the name target in dir: by the
// descriptor itself, or else through /proc/self/fd. -1 with errno; EEXIST
// when target exists.
int link_fd(int fd, int dir, const char *target) {
    if (g_link_empty_path.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", dir, target, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return -1;
    }
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dir, target, AT_SYMLINK_FOLLOW) != 0) return -1;
    g_link_empty_path.store(0, std::memory_order_relaxed);  // the descriptor alone was refused
    return 0;
}

// Names the complete unnamed file: linked in directly when the name is free,
// otherwise linked under a temporary name and renamed over what is there.
int publish(int fd, int dir, const char *name) {
    if (link_fd(fd, dir, name) == 0) return 0;
    if (errno != EEXIST) return -1;
    TempName temp(dir);
    for (int i = 0;; ++i) {
        if (i == kTempAttempts) return -1;
        temp.next();
        if (link_fd(fd, dir, temp.name) == 0) break;
        if (errno != EEXIST) return -1;
    }
    temp.armed = true;
    if (renameat(dir, temp.name, dir, name) != 0) return -1;
    temp.armed = false;
    return 0;
}

// Writes all n bytes; -1 with errno on failure (ENOSPC for a write of 0).
int write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Copies the source into a file in dir that gets its name only once it is
// complete: an unnamed file (O_TMPFILE) linked in at the end, or, where the
// file system has none, a named temporary file renamed into place. On every
// failure nothing is left behind and whatever was at name stays as it was.
// umask_bits: the process umask, or -1 when unknown.
int write_file(int dir, const char *name, const char *full, const Source *src, uint32_t mode, int umask_bits,
               std::atomic<int> &unnamed_files) {
    unsigned char *buf = copy_buffer();
    if (!buf) return set_err("out of memory");

    // The final permissions are exact, whatever the umask: when the umask
    // would take bits away, the file starts private and is changed at the end.
    const mode_t perm = mode ? (mode & 0777) : 0644;
    const bool exact_at_create = umask_bits >= 0 && (perm & static_cast<mode_t>(umask_bits)) == 0;
    const mode_t create_perm = exact_at_create ? perm : 0600;
    TempName temp(dir);
    UniqueFd out;
    if (unnamed_files.load(std::memory_order_relaxed)) {
        out.reset(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_perm));
        // Not offered by this file system (or kernel): stop asking.
        if (!out && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            unnamed_files.store(0, std::memory_order_relaxed);
    }
    const bool unnamed = static_cast<bool>(out);
    if (!unnamed) out.reset(temp.create(create_perm));
    if (!out) return set_err("create %s: %s", full, strerror(errno));

    size_t fill = 0;
    for (;;) {
        int64_t n = src->read(src->ctx, buf + fill, kCopySize - fill);
        if (n < 0) return -1;  // the source's message stands
        if (n == 0) break;
        fill += static_cast<size_t>(n);
        if (fill >= kFlushAt) {
            if (write_all(out.get(), buf, fill) != 0) return set_err("write %s: %s", full, strerror(errno));
            fill = 0;
        }
    }
    if (fill > 0 && write_all(out.get(), buf, fill) != 0) return set_err("write %s: %s", full, strerror(errno));
    if (!exact_at_create) (void)fchmod(out.get(), perm);  // as chmod after close: failure ignored

    if (!unnamed) {
        if (::close(out.release()) != 0) return set_err("write %s: %s", full, strerror(errno));
        if (renameat(dir, temp.name, dir, name) != 0) return set_err("create %s: %s", full, strerror(errno));
        temp.armed = false;
        return 0;
    }
    // An unnamed file is named while still open, so a close that fails (a
    // flush refused by the file system) takes the name away again.
    if (publish(out.get(), dir, name) != 0) return set_err("create %s: %s", full, strerror(errno));
    if (::close(out.release()) != 0) {
        const int err = errno;
        unlinkat(dir, name, 0);
        return set_err("write %s: %s", full, strerror(err));
    }
    return 0;
}

}  // namespace

int mkdirs(const char *path) {
    char copy[kPathSize];
    const size_t len = strlen(path);
    if (len > kPathSize - 1) return set_err("path too long: %s", path);
    memcpy(copy, path, len + 1);
    // From the second character on, so an absolute path never asks for "".
    for (size_t i = 1; i < len; ++i) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        // EEXIST: the prefix is there (a file in the way fails a later step).
        if (mkdir(copy, 0777) != 0 && errno != EEXIST) return set_err("mkdir %s: %s", copy, strerror(errno));
        copy[i] = '/';
    }
    if (mkdir(copy, 0777) != 0 && errno != EEXIST) return set_err("mkdir %s: %s", copy, strerror(errno));
    return 0;
}

namespace {

// The output path of an entry: the path rule on its name and chain
// directory, then destdir/name or destdir/chain_dir/name into full; *rel is
// the part below destdir. 0, or -1 with the message set.
int compose_path(const ExtractContext *x, const Entry *e, char (&full)[kPathSize], char **rel, size_t *rel_len) {
    if (path_refused(e->name)) return set_err("unsafe entry path refused: %s", e->name);
    int len;
    if (!*e->chain) {
        len = snprintf(full, sizeof full, "%s/%s", x->destdir, e->name);
    } else {
        // Each nested archive becomes a directory named after its chain.
        char chain_dir[kPathSize];
        snprintf(chain_dir, sizeof chain_dir, "%s", e->chain);
        for (char *p = chain_dir; *p; ++p)
            if (*p == '!') *p = '_';
        if (path_refused(chain_dir)) return set_err("unsafe entry path refused: %s", chain_dir);
        len = snprintf(full, sizeof full, "%s/%s/%s", x->destdir, chain_dir, e->name);
    }
    if (len < 0 || static_cast<size_t>(len) >= sizeof full) return set_err("path too long");
    *rel = full + strlen(x->destdir) + 1;
    *rel_len = static_cast<size_t>(len) - static_cast<size_t>(*rel - full);
    return 0;
}

// The parent directory of a file entry (reached and created through chain)
// and its last component; -1 with the message set.
int file_parent(DirChain &chain, int root, char *full, char *rel, size_t rel_len, UniqueFd *extra,
                const char **name, const DirHooks *hooks = nullptr) {
    const char *slash = static_cast<const char *>(memrchr(rel, '/', rel_len));
    const size_t parent_len = slash ? static_cast<size_t>(slash - rel) : 0;
    *name = slash ? slash + 1 : rel;
    if (!**name || strcmp(*name, ".") == 0) return set_err("create %s: %s", full, strerror(EISDIR));
    return open_dirs(chain, root, full, rel, parent_len, extra, hooks);
}

int extract_serial(ExtractContext *x, const Entry *e, const Source *src) {
    char full[kPathSize];
    char *rel;
    size_t rel_len;
    if (compose_path(x, e, full, &rel, &rel_len) != 0) return -1;

    UniqueFd own_root;
    int root = x->dest_fd;
    if (root < 0) {
        if (open_root(x->destdir, &own_root) != 0) return -1;
        root = own_root.get();
    }
    // Only a walk's own destination descriptor may be kept across entries.
    DirChain local;
    const bool keep = x->walk_id != 0 && x->dest_fd >= 0;
    DirChain &chain = keep ? t_chain : local;
    if (keep && chain.walk_id != x->walk_id) {
        chain.truncate(0);
        chain.walk_id = x->walk_id;
    }
    UniqueFd extra;

    if (e->is_dir) return open_dirs(chain, root, full, rel, rel_len, &extra) < 0 ? -1 : 0;
    const char *name;
    const int dir = file_parent(chain, root, full, rel, rel_len, &extra, &name);
    if (dir < 0) return -1;
    return write_file(dir, name, full, src, e->mode, x->umask_bits, x->unnamed_files);
}

// ---- pipelined extraction ----
//
// Entries delivered on the walk's own thread (tar members, and so every
// compressed tarball, single streams, backends) are read there and written
// by a small pool: the walk thread decodes, parses and makes directories
// while the pool writes. Each file is written without a name into its
// directory and gets its name strictly in archive order, only while no
// earlier entry has failed; a directory is made only once no earlier entry
// still to be named has its path, and directories made for entries after
// the first failure are taken back. So the tree after a failure, and the
// failure reported (the first in archive order), are the serial path's.

constexpr size_t kPipeChunk = 1048576;  // bytes per buffer handed to a writer
constexpr size_t kPipeBuffers = 32;     // cap: 32 MiB of entry bytes in flight
constexpr size_t kPipeJobs = 256;       // files accepted and not yet named (one descriptor each)
constexpr int kPipeWriters = 4;
// Waking a thread costs more than writing a small file, so writers are woken
// for a batch of queued files (or when the walk thread is about to wait),
// and the walk thread, once out of buffers, for a batch of free ones.
constexpr size_t kWakeBatch = 16;
constexpr size_t kRefill = 8;

struct PipeChunk {
    unsigned char *p;
    size_t n;
};

struct PipeJob {
    // Set by the walk thread before the job is queued.
    uint64_t seq = 0;  // the entry's place in archive order
    char full[kPathSize];
    const char *name = nullptr;  // last component, inside full
    std::string key;             // pending_key of the path below the destination
    UniqueFd dir;                // the parent directory
    uint32_t mode = 0;
    // Guarded by Pipeline::mu.
    std::vector<PipeChunk> chunks;  // handed over; the writer takes them in order
    size_t next_chunk = 0;
    bool complete = false;  // every byte handed over
    bool aborted = false;   // the walk thread failed in this entry: never named
    bool done = false;      // the writer is finished with it
    // The writer's result, read by whoever names the job after done.
    bool failed = false;
    char msg[kErrSize] = {0};
    UniqueFd fd;          // the written file
    bool unnamed = true;  // fd has no name; else temp names it in dir
    char temp[kTempNameSize] = {0};
};

}  // namespace

struct ExtractPipeline {
    ExtractContext *x = nullptr;
    int root = -1;
    std::thread::id owner;  // the walk thread: its entries come here
    uint64_t next_seq = 0;  // walk thread only
    DirChain chain;         // walk thread only: the directories it made
    std::vector<std::pair<uint64_t, std::string>> made;  // walk thread only: directories it created

    std::mutex mu;
    std::condition_variable cv_writers;  // a job was queued, or shutdown
    std::condition_variable cv_chunks;   // a chunk of a large file was queued, or it ended
    std::condition_variable cv_reader;   // a buffer or a job slot came free, a job was named
    int reader_waits = 0;                // threads waiting on cv_reader: only they are woken
    std::vector<unsigned char *> free_buffers;
    std::vector<HeapBuffer> buffers;
    std::deque<PipeJob *> order;    // accepted, not yet named, in archive order
    std::deque<PipeJob *> waiting;  // not yet taken by a writer
    std::unordered_multiset<std::string> pending;  // pending_key of the jobs in order
    bool shutdown = false;

    std::mutex naming_mu;  // held while jobs are named, in order
    std::atomic<bool> naming_asked{false};  // a job became ready while naming_mu was held

    std::atomic<bool> failed{false};
    uint64_t failed_seq = 0;       // once failed
    char failure[kErrSize] = {0};  // the first failure in archive order, once failed

    ThreadSet writers;

    // Waits on cv_reader (mu held by lock) until ready().
    template <typename Ready>
    void reader_wait(std::unique_lock<std::mutex> &lock, Ready ready) {
        if (ready()) return;
        // What is queued must be on its way before anyone waits for it.
        if (!waiting.empty()) cv_writers.notify_all();
        ++reader_waits;
        cv_reader.wait(lock, ready);
        --reader_waits;
    }
    void wake_reader() {  // mu held
        if (reader_waits) cv_reader.notify_all();
    }

    void fail_with(uint64_t seq, const char *msg) {  // under naming_mu, in order
        if (failed.load(std::memory_order_relaxed)) return;
        snprintf(failure, sizeof failure, "%s", msg);
        failed_seq = seq;
        failed.store(true, std::memory_order_release);
    }
};

namespace {
using Pipeline = ExtractPipeline;

// A path below the destination in one spelling: empty and "." components
// dropped, so "a//./b" and "a/b" name the same pending file.
std::string pending_key(const char *rel) {
    std::string key;
    for (const char *p = rel; *p;) {
        const char *q = p;
        while (*q && *q != '/') ++q;
        const size_t n = static_cast<size_t>(q - p);
        if (n > 0 && !(n == 1 && *p == '.')) {
            if (!key.empty()) key += '/';
            key.append(p, n);
        }
        p = *q ? q + 1 : q;
    }
    return key;
}

// Gives a written job its name: the link or the rename into its directory.
// 0, or -1 with the message set.
int name_job(PipeJob *j) {
    const int dir = j->dir.get();
    if (!j->unnamed) {
        if (renameat(dir, j->temp, dir, j->name) != 0) return set_err("create %s: %s", j->full, strerror(errno));
        j->temp[0] = '\0';
        return 0;
    }
    if (publish(j->fd.get(), dir, j->name) != 0) return set_err("create %s: %s", j->full, strerror(errno));
    // Named while still open, so a close that fails takes the name away.
    if (::close(j->fd.release()) != 0) {
        const int err = errno;
        unlinkat(dir, j->name, 0);
        return set_err("write %s: %s", j->full, strerror(err));
    }
    return 0;
}

// Names every finished job at the head of the order; once one has failed,
// the rest are dropped unnamed. One thread names at a time; a writer that
// finds the naming busy leaves its job to that thread, which looks again.
void name_ready(Pipeline &pl) {
    pl.naming_asked.store(true);
    while (pl.naming_asked.load()) {
        std::unique_lock<std::mutex> naming(pl.naming_mu, std::try_to_lock);
        if (!naming.owns_lock()) return;
        pl.naming_asked.store(false);
        for (;;) {
            // The finished jobs at the head, named outside the lock.
            PipeJob *batch[kWakeBatch];
            size_t n = 0;
            {
                std::lock_guard<std::mutex> lock(pl.mu);
                for (PipeJob *j : pl.order) {
                    if (!j->done || n == kWakeBatch) break;
                    batch[n++] = j;
                }
            }
            if (n == 0) break;
            for (size_t i = 0; i < n; ++i) {
                PipeJob *j = batch[i];
                if (!pl.failed.load(std::memory_order_relaxed) && !j->aborted) {
                    if (j->failed) pl.fail_with(j->seq, j->msg);
                    else if (name_job(j) != 0) pl.fail_with(j->seq, g_err);
                }
                if (!j->unnamed && j->temp[0]) unlinkat(j->dir.get(), j->temp, 0);
            }
            std::lock_guard<std::mutex> lock(pl.mu);
            for (size_t i = 0; i < n; ++i) {
                pl.pending.erase(pl.pending.find(batch[i]->key));
                pl.order.pop_front();
                delete batch[i];
            }
            pl.wake_reader();
        }
    }
}

// Writes one job's bytes to a file in its directory without a name (or
// under a temporary one where unnamed files are not offered).
void write_job(Pipeline &pl, PipeJob *j, bool queued_complete) {
    const mode_t perm = j->mode ? (j->mode & 0777) : 0644;
    const int umask_bits = pl.x->umask_bits;
    const bool exact_at_create = umask_bits >= 0 && (perm & static_cast<mode_t>(umask_bits)) == 0;
    const mode_t create_perm = exact_at_create ? perm : 0600;
    bool ok = !pl.failed.load(std::memory_order_relaxed);
    if (ok) {
        if (pl.x->unnamed_files.load(std::memory_order_relaxed)) {
            j->fd.reset(openat(j->dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_perm));
            if (!j->fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
                pl.x->unnamed_files.store(0, std::memory_order_relaxed);
        }
        if (!j->fd) {
            j->unnamed = false;
            TempName temp(j->dir.get());
            j->fd.reset(temp.create(create_perm));
            if (j->fd) {
                memcpy(j->temp, temp.name, sizeof j->temp);
                temp.armed = false;  // the job owns the name now
            }
        }
        if (!j->fd) {
            ok = false;
            j->failed = true;
            set_err("create %s: %s", j->full, strerror(errno));
            memcpy(j->msg, g_err, sizeof j->msg);
        }
    }
    auto write_chunk = [&](const PipeChunk &c) {
        if (ok && pl.failed.load(std::memory_order_relaxed)) ok = false;
        if (ok && write_all(j->fd.get(), c.p, c.n) != 0) {
            ok = false;
            j->failed = true;
            set_err("write %s: %s", j->full, strerror(errno));
            memcpy(j->msg, g_err, sizeof j->msg);
        }
    };
    if (queued_complete) {
        // Queued whole: its chunks no longer change, and go back at the end.
        for (const PipeChunk &c : j->chunks) write_chunk(c);
    } else {
        for (;;) {
            PipeChunk c;
            {
                std::unique_lock<std::mutex> lock(pl.mu);
                pl.cv_chunks.wait(lock, [&] { return j->next_chunk < j->chunks.size() || j->complete || j->aborted; });
                if (j->next_chunk == j->chunks.size()) break;  // complete or aborted, nothing left
                c = j->chunks[j->next_chunk++];
            }
            write_chunk(c);
            std::lock_guard<std::mutex> lock(pl.mu);
            pl.free_buffers.push_back(c.p);
            if (pl.free_buffers.size() >= kRefill) pl.wake_reader();
        }
    }
    if (ok && !exact_at_create) (void)fchmod(j->fd.get(), perm);  // as chmod after close: failure ignored
    if (ok && !j->unnamed && ::close(j->fd.release()) != 0) {
        j->failed = true;
        set_err("write %s: %s", j->full, strerror(errno));
        memcpy(j->msg, g_err, sizeof j->msg);
    }
}

void writer_main(Pipeline *pl) {
    for (;;) {
        PipeJob *j;
        bool complete;
        {
            std::unique_lock<std::mutex> lock(pl->mu);
            pl->cv_writers.wait(lock, [&] { return !pl->waiting.empty() || pl->shutdown; });
            if (pl->waiting.empty()) break;
            j = pl->waiting.front();
            pl->waiting.pop_front();
            complete = j->complete;
        }
        write_job(*pl, j, complete);
        {
            std::lock_guard<std::mutex> lock(pl->mu);
            if (complete) {
                for (const PipeChunk &c : j->chunks) pl->free_buffers.push_back(c.p);
                if (pl->free_buffers.size() >= kRefill) pl->wake_reader();
            }
            j->done = true;
        }
        name_ready(*pl);
    }
}

// A directory is about to be made at path: an earlier file still to be
// named there must get its name first, so the directory fails as serially.
void pipe_before_mkdir(void *ctx, const char *path) {
    auto *pl = static_cast<Pipeline *>(ctx);
    const std::string key = pending_key(path + strlen(pl->x->destdir) + 1);
    std::unique_lock<std::mutex> lock(pl->mu);
    pl->reader_wait(lock, [&] { return pl->pending.count(key) == 0; });
}

void pipe_made_dir(void *ctx, const char *path) {
    auto *pl = static_cast<Pipeline *>(ctx);
    try {
        pl->made.emplace_back(pl->next_seq, path);
    } catch (const std::bad_alloc &) {
        // Unrecorded, it stays after a failure: the one cost of no memory.
    }
}

// The walk thread's part for one entry: directories, then the job and its bytes.
int pipe_entry(Pipeline &pl, const Entry *e, const Source *src) {
    auto failure = [&pl] { return set_err("%s", pl.failure); };
    if (pl.failed.load(std::memory_order_acquire)) return failure();
    char full[kPathSize];
    char *rel;
    size_t rel_len;
    if (compose_path(pl.x, e, full, &rel, &rel_len) != 0) return -1;
    const uint64_t seq = ++pl.next_seq;
    const DirHooks hooks{pipe_before_mkdir, pipe_made_dir, &pl};
    UniqueFd extra;
    if (e->is_dir) return open_dirs(pl.chain, pl.root, full, rel, rel_len, &extra, &hooks) < 0 ? -1 : 0;

    const char *name;
    const int dir = file_parent(pl.chain, pl.root, full, rel, rel_len, &extra, &name, &hooks);
    if (dir < 0) return -1;
    // A free buffer (or the failure that ends the walk); null after failure.
    auto take_buffer = [&pl]() -> unsigned char * {
        std::unique_lock<std::mutex> lock(pl.mu);
        if (pl.free_buffers.empty())
            pl.reader_wait(lock, [&] { return pl.free_buffers.size() >= kRefill || pl.failed.load(); });
        if (pl.failed.load()) return nullptr;
        unsigned char *b = pl.free_buffers.back();
        pl.free_buffers.pop_back();
        return b;
    };
    auto give_back = [&pl](unsigned char *b) {
        std::lock_guard<std::mutex> lock(pl.mu);
        pl.free_buffers.push_back(b);
    };

    // The first chunk is read before the job is queued: most files fit in
    // it, and their job goes to a writer complete.
    unsigned char *buf = take_buffer();
    if (!buf) return failure();
    int64_t got = read_full(src, buf, kPipeChunk);
    if (got < 0) {  // the source's message stands; nothing was created
        give_back(buf);
        return -1;
    }
    auto *j = new (std::nothrow) PipeJob;
    if (!j) {
        give_back(buf);
        return set_err("out of memory");
    }
    j->seq = seq;
    memcpy(j->full, full, sizeof full);
    j->name = j->full + (name - full);
    j->mode = e->mode;
    j->dir.reset(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!j->dir) {
        give_back(buf);
        delete j;
        return set_err("create %s: %s", full, strerror(errno));
    }
    {
        std::unique_lock<std::mutex> lock(pl.mu);
        pl.reader_wait(lock, [&] { return pl.order.size() < kPipeJobs || pl.failed.load(); });
        if (!pl.failed.load()) {
            try {
                j->key = pending_key(j->full + (rel - full));
                pl.pending.insert(j->key);
                j->chunks.reserve(got == static_cast<int64_t>(kPipeChunk) ? 8 : 1);
            } catch (const std::bad_alloc &) {
                pl.free_buffers.push_back(buf);
                lock.unlock();
                delete j;
                return set_err("out of memory");
            }
        }
        if (pl.failed.load()) {
            pl.free_buffers.push_back(buf);
            lock.unlock();
            delete j;
            return failure();
        }
        if (got > 0) j->chunks.push_back(PipeChunk{buf, static_cast<size_t>(got)});
        else pl.free_buffers.push_back(buf);
        j->complete = got < static_cast<int64_t>(kPipeChunk);
        pl.order.push_back(j);
        pl.waiting.push_back(j);
        if (pl.waiting.size() >= kWakeBatch || !j->complete) pl.cv_writers.notify_all();
    }
    if (got < static_cast<int64_t>(kPipeChunk)) return 0;

    // A large file: the rest streams to its writer, chunk by chunk. The job
    // belongs to the pool now: only its chunk list and its complete/aborted
    // marks are touched, under mu.
    for (;;) {
        buf = take_buffer();
        if (!buf) {
            {
                std::lock_guard<std::mutex> lock(pl.mu);
                j->aborted = true;
            }
            pl.cv_chunks.notify_all();
            return failure();
        }
        got = read_full(src, buf, kPipeChunk);
        {
            std::lock_guard<std::mutex> lock(pl.mu);
            if (got > 0) j->chunks.push_back(PipeChunk{buf, static_cast<size_t>(got)});
            else pl.free_buffers.push_back(buf);
            if (got < 0) j->aborted = true;
            else if (got < static_cast<int64_t>(kPipeChunk)) j->complete = true;
        }
        pl.cv_chunks.notify_all();
        if (got < 0) return -1;  // the source's message stands
        if (got < static_cast<int64_t>(kPipeChunk)) return 0;
    }
}

// Waits until every accepted file is named or dropped.
void pipe_wait_idle(Pipeline &pl) {
    std::unique_lock<std::mutex> lock(pl.mu);
    pl.reader_wait(lock, [&] { return pl.order.empty(); });
}

// Lets the writers finish and name what was handed over, then takes back
// the directories made for entries after the first failure (deepest first;
// they hold nothing, as nothing after the failure was named).
void pipe_stop(Pipeline &pl) {
    {
        std::lock_guard<std::mutex> lock(pl.mu);
        pl.shutdown = true;
    }
    pl.cv_writers.notify_all();
    pl.cv_chunks.notify_all();
    pl.writers.join();
    pl.chain.truncate(0);
    if (!pl.failed.load()) return;
    for (auto it = pl.made.rbegin(); it != pl.made.rend(); ++it)
        if (it->first > pl.failed_seq) unlinkat(AT_FDCWD, it->second.c_str(), AT_REMOVEDIR);
}

}  // namespace

int extract_cb(const Entry *e, const Source *src, void *user) {
    auto *x = static_cast<ExtractContext *>(user);
    if (e->is_link || e->is_encrypted) return 0;
    Pipeline *pl = x->pipeline;
    if (pl) {
        if (std::this_thread::get_id() == pl->owner) return pipe_entry(*pl, e, src);
        // Another thread (a zip entry worker) writes by itself, but only
        // after everything the walk thread queued before it is named.
        pipe_wait_idle(*pl);
        if (pl->failed.load(std::memory_order_acquire)) return set_err("%s", pl->failure);
    }
    return extract_serial(x, e, src);
}

namespace {
// The buffers and the writers; false when they cannot all be had.
bool start_pipeline(Pipeline &pl, ExtractContext *x, int writers) {
    pl.x = x;
    pl.root = x->dest_fd;
    pl.owner = std::this_thread::get_id();
    for (size_t i = 0; i < kPipeBuffers; ++i) {
        HeapBuffer b(kPipeChunk);
        if (!b) return false;
        pl.free_buffers.push_back(b.data());
        pl.buffers.push_back(std::move(b));
    }
    try {
        for (int i = 0; i < writers; ++i) pl.writers.threads.emplace_back(writer_main, &pl);
    } catch (const std::system_error &) {
        pipe_stop(pl);
        return false;
    }
    return true;
}
}  // namespace

namespace {
int extract_walk(const char *path, const char *destdir, const Limits *lim, WalkStats *stats) {
    if (mkdirs(destdir) != 0) return -1;
    ExtractContext ctx{destdir};
    // The destination itself is the caller's choice and may be reached
    // through links; only what lies below it comes from the archive.
    UniqueFd root(open(destdir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    ctx.dest_fd = root.get();  // when it failed, each entry reports it
    ctx.walk_id = g_walk_ids.fetch_add(1, std::memory_order_relaxed) + 1;
    ctx.umask_bits = read_umask();
    struct ForgetChain {
        ~ForgetChain() { forget_chain(); }  // worker threads drop theirs when they end
    } forget;

    // With more than one thread, a pool writes what the walk thread reads.
    Limits l;
    if (lim) l = *lim;
    else quillarch_limits_default(&l);
    fill_limit_defaults(&l, false);
    std::unique_ptr<Pipeline> pl;
    if (l.threads > 1 && ctx.dest_fd >= 0) {
        pl.reset(new (std::nothrow) Pipeline);
        if (pl && !start_pipeline(*pl, &ctx, std::min<int>(kPipeWriters, l.threads - 1))) pl.reset();
    }
    ctx.pipeline = pl.get();
    WalkStats own{};
    WalkStats *st = stats ? stats : &own;
    int rc = walk_common(path, lim, extract_cb, &ctx, st, WalkMode{.drain = true, .sniff_all = true});
    if (pl) {
        const auto t0 = std::chrono::steady_clock::now();
        pipe_stop(*pl);  // the writers finish and name what was handed over
        st->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A failure in archive order before the walk's own failure point.
        if (pl->failed.load()) rc = set_err("%s", pl->failure);
    }
    return rc;
}
}  // namespace

extern "C" int quillarch_extract(const char *path, const char *destdir, const Limits *lim,
                                 WalkStats *stats) noexcept {
    return c_boundary([&] { return extract_walk(path, destdir, lim, stats); });
}
