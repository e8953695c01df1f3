// Extraction to disk: entry paths checked by the path rule, directories
// created below the destination without following symbolic links, and every
// file written under a temporary name in its directory and renamed into place
// once complete, so a reader of the target sees the old file or the new one.
#include "ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kPathSize = 4096;     // output paths: at most 4,095 characters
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

// The directory of the last file this thread wrote, kept for the rest of one
// walk: archives list many files of one directory in a row, and reopening
// every component for each of them would cost more than writing the file.
struct ParentCache {
    uint64_t walk_id = 0;
    size_t len = 0;
    char rel[kPathSize];
    UniqueFd fd;
};
thread_local ParentCache t_parent;

void forget_parent() {
    t_parent.walk_id = 0;
    t_parent.fd.reset();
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

// Walks the first rel_len characters of rel (a relative path inside full,
// which it names for messages) component by component from root, creating
// what is missing; empty and "." components are passed over. The directory
// reached is stored in *out (left empty when it is root itself).
int open_dirs(int root, char *full, char *rel, size_t rel_len, UniqueFd *out) {
    UniqueFd cur;
    size_t i = 0;
    while (i < rel_len) {
        size_t j = i;
        while (j < rel_len && rel[j] != '/') ++j;
        const size_t n = j - i;
        if (n > 0 && !(n == 1 && rel[i] == '.')) {
            const char saved = rel[j];
            rel[j] = '\0';
            int fd = open_component(cur ? cur.get() : root, rel + i);
            if (fd < 0) {
                int rc = set_err("mkdir %s: %s", full, strerror(errno));
                rel[j] = saved;
                return rc;
            }
            rel[j] = saved;
            cur.reset(fd);
        }
        i = j + 1;
    }
    *out = std::move(cur);
    return 0;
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

// A temporary file in the target directory, unlinked by the owner unless it
// was renamed into place.
struct TempEntry {
    int dir = -1;
    char name[kTempNameSize] = {0};
    bool armed = false;
    TempEntry() = default;
    TempEntry(const TempEntry &) = delete;
    TempEntry &operator=(const TempEntry &) = delete;
    ~TempEntry() {
        if (armed) unlinkat(dir, name, 0);
    }
    // Creates a fresh name (0600 until the final mode is set); -1 with errno.
    int create(int in_dir) {
        thread_local uint64_t seq =
            mix64(static_cast<uint64_t>(gettid()) << 32 ^
                  static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        dir = in_dir;
        for (int i = 0; i < kTempAttempts; ++i) {
            snprintf(name, sizeof name, ".quillarch-%016llx", static_cast<unsigned long long>(mix64(seq++)));
            int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                armed = true;
                return fd;
            }
            if (errno != EEXIST) return -1;
        }
        return -1;
    }
};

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

// Copies the source into a temporary file in dir and renames it to name.
// On every failure the temporary file is removed and whatever was at name
// stays as it was.
int write_file(int dir, const char *name, const char *full, const Source *src, uint32_t mode) {
    unsigned char *buf = copy_buffer();
    if (!buf) return set_err("out of memory");

    TempEntry temp;
    UniqueFd out(temp.create(dir));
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

    (void)fchmod(out.get(), mode ? (mode & 0777) : 0644);  // as chmod after close: failure ignored
    if (::close(out.release()) != 0) return set_err("write %s: %s", full, strerror(errno));
    if (renameat(dir, temp.name, dir, name) != 0) return set_err("create %s: %s", full, strerror(errno));
    temp.armed = false;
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

    if (e->is_dir) {
        UniqueFd dir;
        return open_dirs(root, full, rel, rel_len, &dir);
    }

    const char *slash = static_cast<const char *>(memrchr(rel, '/', rel_len));
    const size_t parent_len = slash ? static_cast<size_t>(slash - rel) : 0;
    const char *name = slash ? slash + 1 : rel;
    if (!*name || strcmp(name, ".") == 0) return set_err("create %s: %s", full, strerror(EISDIR));

    ParentCache &pc = t_parent;
    const bool cacheable = x->walk_id != 0 && x->dest_fd >= 0;  // an empty cached fd stands for dest_fd
    if (cacheable && pc.walk_id == x->walk_id && pc.len == parent_len && memcmp(pc.rel, rel, parent_len) == 0)
        return write_file(pc.fd ? pc.fd.get() : root, name, full, src, e->mode);

    UniqueFd parent;
    if (open_dirs(root, full, rel, parent_len, &parent) != 0) return -1;
    const int dir = parent ? parent.get() : root;
    int rc = write_file(dir, name, full, src, e->mode);
    if (cacheable) {
        pc.walk_id = x->walk_id;
        pc.len = parent_len;
        memcpy(pc.rel, rel, parent_len);
        pc.fd = std::move(parent);
    }
    return rc;
}

extern "C" int quillarch_extract(const char *path, const char *destdir, const Limits *lim, WalkStats *stats) {
    if (mkdirs(destdir) != 0) return -1;
    ExtractContext ctx{destdir};
    // The destination itself is the caller's choice and may be reached
    // through links; only what lies below it comes from the archive.
    UniqueFd root(open(destdir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    ctx.dest_fd = root.get();  // when it failed, each entry reports it
    ctx.walk_id = g_walk_ids.fetch_add(1, std::memory_order_relaxed) + 1;
    int rc = walk_common(path, lim, extract_cb, &ctx, stats, 1, 1, 0);
    forget_parent();  // worker threads drop theirs when they end
    return rc;
}
