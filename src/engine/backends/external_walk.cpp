// External extractors: arj, the brenz tool or unar unpacks the archive into a
// private temporary directory, whose tree is then delivered in byte order.
#include "backends.h"

#ifdef QUILLARCH_FUZZ

// Fuzz inputs never start a shell: the route reports that it has no tool.
int external_walk(WalkContext *, const char *, FormatKind kind, const char *, int, int *announced) {
    if (announced) *announced = 0;
    return set_err("no external extractor available for %s", quillarch_format_name(kind));
}

#else

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// Command lines handed to the shell; a longer one fails instead of running cut.
constexpr size_t kCommandMax = 12288;

// Empties the directory dfd (which it takes over and closes) and everything
// below it. It works by descriptor, going down into one subdirectory at a
// time and back up through "..", so it holds two descriptors at most and no
// path is ever formed: a tool may leave a tree deeper than any path the
// system can name. Links are removed as links, never followed. Returns false
// when something could not be removed.
bool empty_tree(int dfd) {
    int depth = 0;
    // The directory last left upwards: meeting it again from its parent means
    // it could not be emptied or removed.
    bool came_up = false;
    dev_t up_dev = 0;
    ino_t up_ino = 0;
    for (;;) {
        DIR *d = fdopendir(dfd);
        if (!d) {
            ::close(dfd);
            return false;
        }
        int child = -1;
        for (bool removed = true; removed && child < 0;) {  // passes until one removes nothing
            rewinddir(d);
            removed = false;
            while (dirent *ent = readdir(d)) {
                const char *n = ent->d_name;
                if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
                if (unlinkat(dirfd(d), n, 0) == 0 || unlinkat(dirfd(d), n, AT_REMOVEDIR) == 0) {
                    removed = true;
                    continue;
                }
                child = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) break;
            }
        }
        struct stat st;
        if (child >= 0) {  // a directory with contents: empty it first
            const bool again = fstat(child, &st) != 0 || (came_up && st.st_dev == up_dev && st.st_ino == up_ino);
            closedir(d);
            if (again) {
                ::close(child);
                return false;
            }
            dfd = child;
            ++depth;
            came_up = false;
            continue;
        }
        if (depth == 0) {
            closedir(d);
            return true;
        }
        // Back up; the parent's next pass removes the directory just emptied.
        came_up = fstat(dirfd(d), &st) == 0;
        up_dev = st.st_dev;
        up_ino = st.st_ino;
        dfd = openat(dirfd(d), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        closedir(d);
        if (dfd < 0) return false;
        --depth;
    }
}

// The temporary directory, removed with everything in it when the owner
// goes. A removal that fails stops the removal; there is nobody left to tell.
struct TempTree {
    char path[kPathSize] = {0};
    TempTree() = default;
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;
    ~TempTree() {
        if (!path[0]) return;
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && empty_tree(fd)) rmdir(path);
    }
};

// The listing of one directory, freed name by name.
struct NameList {
    dirent **names = nullptr;
    int count = 0;
    NameList() = default;
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    ~NameList() {
        for (int i = 0; i < count; ++i) free(names[i]);
        free(names);
    }
};

// Byte order of names, whatever locale the process runs in.
int byte_order(const dirent **a, const dirent **b) { return strcmp((*a)->d_name, (*b)->d_name); }

int compose(char *buf, const char *tool, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int compose(char *buf, const char *tool, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, kCommandMax, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= kCommandMax)
        return set_err("%s command line too long (%lld bytes, at most %zu)", tool,
                       static_cast<long long>(n), kCommandMax - 1);
    return 0;
}

// Runs one command line through the shell: 0 on exit status 0, else -1 with
// the message (the code is -1 when the shell was ended by a signal).
int run_command(const char *cmd) {
    int st = system(cmd);
    if (st == -1) return set_err("system(): %s", strerror(errno));
    int code = (st & 0x7f) ? -1 : (st >> 8) & 0xff;
    if (code != 0) return set_err("command failed (%d): %s", code, cmd);
    return 0;
}

// arj runs inside the temporary directory, so it is given the archive by an
// absolute path; and it adds ".arj" to a name without a dot unless the name
// ends in one, which makes it open the file as named (spool files have no
// extension at all).
int arj_archive_arg(const char *path, std::string *out) {
    out->clear();
    if (path[0] != '/') {
        char cwd[kPathSize];
        if (!getcwd(cwd, sizeof cwd)) return set_err("getcwd: %s", strerror(errno));
        *out = cwd;
        *out += '/';
    }
    *out += path;
    const char *base = strrchr(path, '/');
    if (!strchr(base ? base + 1 : path, '.')) *out += '.';
    return 0;
}

// -D: unar would otherwise put an archive of several top-level members into
// a directory named after the archive file (for a spool file, a random name),
// and every member's name would start with it.
int run_unar(const std::string &q_dir, const std::string &q_path) {
    char cmd[kCommandMax];
    if (compose(cmd, "unar", "unar -f -q -D -o %s %s >/dev/null 2>&1", q_dir.c_str(), q_path.c_str()) != 0)
        return -1;
    return run_command(cmd);
}

int run_brenz(const std::string &q_dir, const std::string &q_path) {
    const char *tool = find_brenz();
    if (!tool) return set_err("brenz tool not found (set QUILLARCH_BRENZ)");
    char cmd[kCommandMax];
    // The tool's command comes from the user's own setting or a fixed path,
    // and is run as given.
    if (compose(cmd, "brenz", "%s -d %s %s -y >/dev/null 2>&1", tool, q_path.c_str(), q_dir.c_str()) != 0)
        return -1;
    return run_command(cmd);
}

// arj first when it is installed; when it fails, unar gets the same
// directory (not emptied: unar overwrites what it meets).
int run_arj(const char *path, const std::string &q_dir, const std::string &q_path) {
    std::string arg;
    if (arj_archive_arg(path, &arg) != 0) return -1;
    char cmd[kCommandMax];
    if (compose(cmd, "arj", "cd %s && arj x -y %s >/dev/null 2>&1", q_dir.c_str(),
                shell_quote(arg.c_str()).c_str()) != 0)
        return -1;
    int rc = run_command(cmd);
    if (rc == 0 || !shell_has_tool("unar")) return rc;
    return run_unar(q_dir, q_path);
}

// Where dir_walk delivers: the walk's position and whether anything was announced.
struct TreeWalk {
    WalkContext *w;
    const char *root;
    const char *chain;
    int depth;
    int announced;
};

int deliver_member(TreeWalk *t, Entry *e, const Source *src) {
    t->announced = 1;
    return deliver_entry(t->w, t->chain, e, src, t->depth);
}

// Delivers everything below root/rel in byte order, each directory before its
// contents; names are relative to root. Links and other special files are
// delivered as links and never followed.
int dir_walk(TreeWalk *t, const std::string &rel) {
    const char *root = t->root;
    std::string dir = rel.empty() ? std::string(root) : std::string(root) + "/" + rel;
    NameList list;
    list.count = scandir(dir.c_str(), &list.names, nullptr, byte_order);
    if (list.count < 0) {
        list.count = 0;
        return set_err("scandir %s: %s", dir.c_str(), strerror(errno));
    }
    for (int i = 0; i < list.count; ++i) {
        const char *d = list.names[i]->d_name;
        if (strcmp(d, ".") == 0 || strcmp(d, "..") == 0) continue;
        const std::string name = rel.empty() ? std::string(d) : rel + "/" + d;
        const std::string full = std::string(root) + "/" + name;
        if (full.size() >= kPathSize)
            return set_err("unpacked path too long (%zu bytes, at most %zu): %s", full.size(), kPathSize - 1,
                           name.c_str());
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;

        Entry e{};
        e.name = name.c_str();
        e.packed_size = -1;
        e.mode = static_cast<uint32_t>(st.st_mode & 07777);
        int rc;
        if (S_ISDIR(st.st_mode)) {
            e.is_dir = 1;
            Source empty{empty_read, nullptr};
            rc = deliver_member(t, &e, &empty);
            if (rc == 0) rc = dir_walk(t, name);
        } else if (S_ISREG(st.st_mode)) {
            // O_NOFOLLOW: what lstat saw as a file is read as that file.
            int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            UniqueFile f(fd >= 0 ? fdopen(fd, "rb") : nullptr);
            if (!f) {
                int err = errno;
                if (fd >= 0) ::close(fd);
                return set_err("open %s: %s", full.c_str(), strerror(err));
            }
            e.size = st.st_size;
            Source src{file_source_read, f.get()};
            rc = deliver_member(t, &e, &src);
        } else {
            e.is_link = 1;
            Source empty{empty_read, nullptr};
            rc = deliver_member(t, &e, &empty);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace

int external_walk(WalkContext *w, const char *path, FormatKind kind, const char *chain, int depth,
                  int *announced) {
    if (announced) *announced = 0;
    TempTree tree;
    char tmpl[kPathSize];
    if (temp_template(tmpl, sizeof tmpl, "ext") != 0) return set_err("mkdtemp: %s", strerror(ENAMETOOLONG));
    if (!mkdtemp(tmpl)) return set_err("mkdtemp: %s", strerror(errno));
    memcpy(tree.path, tmpl, sizeof tmpl);

    const std::string q_dir = shell_quote(tree.path);
    const std::string q_path = shell_quote(path);
    int rc;
    if (kind == QUILLARCH_FMT_BRENZ) {
        rc = run_brenz(q_dir, q_path);
    } else if (kind == QUILLARCH_FMT_ARJ && shell_has_tool("arj")) {
        rc = run_arj(path, q_dir, q_path);
    } else if (shell_has_tool("unar")) {
        rc = run_unar(q_dir, q_path);
    } else {
        rc = set_err("no external extractor available for %s", quillarch_format_name(kind));
    }
    if (rc != 0) return rc;
    TreeWalk t{w, tree.path, chain, depth, 0};
    rc = dir_walk(&t, std::string());
    if (announced) *announced = t.announced;
    return rc;
}

#endif
