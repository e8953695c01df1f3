// Standard input as the archive of a walk: spooled to an unnamed file in
// TMPDIR so that readers can open it by path and seek (zip needs to).
#include "core.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// An unnamed file in the temporary directory: O_TMPFILE where the file system
// has it, else a mkstemp file unlinked at once. Either way nothing is left
// behind, whatever ends the process. The descriptor is inherited by the
// external extractors so that they can open /proc/self/fd/N too.
int open_unnamed_spool() {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) return fd;
    char path[4096];
    if (temp_template(path, sizeof path, "stdin") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = mkstemp(path);
    if (fd >= 0) ::unlink(path);
    return fd;
}

int write_all(int fd, const unsigned char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Standard input can be walked where it is: a regular file whose offset is
// still at its start, and that this process can open again by its /proc name.
bool usable_in_place() {
    struct stat st;
    if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(0, 0, SEEK_CUR) != 0) return false;
    UniqueFd again(::open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(again);
}

}  // namespace

int stdin_file_open(StdinFile *f) {
    if (usable_in_place()) {
        snprintf(f->path, sizeof f->path, "/proc/self/fd/0");
        return 0;
    }
    UniqueFd spool(open_unnamed_spool());
    if (!spool) return set_err("spool standard input: %s", strerror(errno));
    unsigned char *buf = thread_scratch();
    if (!buf) return set_err("out of memory");
    for (;;) {
        ssize_t n = ::read(0, buf, kScratchSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return set_err("read standard input: %s", strerror(errno));
        if (n == 0) break;
        if (write_all(spool.get(), buf, static_cast<size_t>(n)) != 0)
            return set_err("spool standard input: %s", strerror(errno ? errno : EIO));
    }
    snprintf(f->path, sizeof f->path, "/proc/self/fd/%d", spool.get());
    f->spool = std::move(spool);
    return 0;
}

void stdin_file_name_in_error(const StdinFile &f) {
    const size_t plen = strlen(f.path);
    if (plen == 0 || !strstr(g_err, f.path)) return;
    char out[kErrSize];
    size_t o = 0;
    for (const char *s = g_err; *s && o + 1 < sizeof out;) {
        if (strncmp(s, f.path, plen) == 0) {
            out[o++] = '-';
            s += plen;
        } else {
            out[o++] = *s++;
        }
    }
    out[o] = '\0';
    memcpy(g_err, out, o + 1);
}
