// Extraction to disk: entry paths checked by the path rule, directories
// created below the destination without following symbolic links, and every
// file written where it gets its name only once complete (an unnamed file
// linked in, or a temporary name renamed into place), so the target holds
// the old file or the whole new one, never a part.
#include "ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
int open_component(int dir, const char *name) {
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
        if (mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return -1;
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
int open_dirs(DirChain &chain, int root, char *full, char *rel, size_t rel_len, UniqueFd *extra) {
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
                const int fd = open_component(dir, rel + i);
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

int extract_cb(const Entry *e, const Source *src, void *user) {
    auto *x = static_cast<ExtractContext *>(user);
    if (e->is_link || e->is_encrypted) return 0;
    if (path_refused(e->name)) return set_err("unsafe entry path refused: %s", e->name);

    char full[kPathSize];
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
    char *rel = full + strlen(x->destdir) + 1;
    const size_t rel_len = static_cast<size_t>(len) - static_cast<size_t>(rel - full);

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

    const char *slash = static_cast<const char *>(memrchr(rel, '/', rel_len));
    const size_t parent_len = slash ? static_cast<size_t>(slash - rel) : 0;
    const char *name = slash ? slash + 1 : rel;
    if (!*name || strcmp(name, ".") == 0) return set_err("create %s: %s", full, strerror(EISDIR));
    const int dir = open_dirs(chain, root, full, rel, parent_len, &extra);
    if (dir < 0) return -1;
    return write_file(dir, name, full, src, e->mode, x->umask_bits, x->unnamed_files);
}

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
    return walk_common(path, lim, extract_cb, &ctx, stats, WalkMode{.drain = true, .sniff_all = true});
}
}  // namespace

extern "C" int quillarch_extract(const char *path, const char *destdir, const Limits *lim,
                                 WalkStats *stats) noexcept {
    return c_boundary([&] { return extract_walk(path, destdir, lim, stats); });
}
