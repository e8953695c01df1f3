// libarchive backend: every format and filter libarchive's read side knows,
// its members streamed one at a time straight from libarchive into delivery.
#include "backends.h"

#include <archive.h>
#include <archive_entry.h>

namespace {

// libarchive reads the file in blocks of this size.
constexpr size_t kBlockSize = 262144;

const char *la_error(archive *a) {
    const char *msg = archive_error_string(a);
    return msg ? msg : "unknown error";
}

// Frees the read handle on every path.
struct ArchiveOwner {
    archive *a = archive_read_new();
    ArchiveOwner() = default;
    ArchiveOwner(const ArchiveOwner &) = delete;
    ArchiveOwner &operator=(const ArchiveOwner &) = delete;
    ~ArchiveOwner() {
        if (a) archive_read_free(a);
    }
};

// The current member's data, read as the operation asks for it.
int64_t la_read(void *handle, void *buf, uint64_t len) {
    auto *a = static_cast<archive *>(handle);
    la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(len));
    if (n < 0) return set_err("libarchive: %s", la_error(a));
    return n;
}

}  // namespace

int libarchive_walk(WalkContext *w, const char *path, const char *chain, int depth,
                    int *announced) {
    *announced = 0;
    ArchiveOwner owner;
    archive *a = owner.a;
    if (!a) return set_err("libarchive open %s: %s", path, "out of memory");
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    if (archive_read_open_filename(a, path, kBlockSize) != ARCHIVE_OK)
        return set_err("libarchive open %s: %s", path, la_error(a));

    for (;;) {
        archive_entry *ae = nullptr;
        int r = archive_read_next_header(a, &ae);
        if (r == ARCHIVE_EOF) return 0;
        if (r < ARCHIVE_WARN) return set_err("libarchive: %s", la_error(a));
        // OK, WARN and RETRY all carry a header. A member without a name is
        // passed over: there is nothing to call it by.
        const char *name = archive_entry_pathname(ae);
        if (!name) continue;

        const mode_t type = archive_entry_filetype(ae);
        Entry e{};
        e.name = name;
        e.size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : -1;
        e.packed_size = -1;
        e.is_dir = type == AE_IFDIR;
        // A hard link is skipped as a link unless it carries the bytes: cpio
        // stores a file's data with its last link only, so that member is
        // the file and is delivered as one, or the data would be lost.
        const bool hard_link = archive_entry_hardlink(ae) != nullptr;
        e.is_link = type == AE_IFLNK || (hard_link && e.size <= 0);
        e.is_encrypted = archive_entry_is_encrypted(ae) != 0;
        e.mode = static_cast<uint32_t>(archive_entry_perm(ae));
        Source src{la_read, a};

        // From the first member on, this walk's outcome is final: a later
        // failure must not send the archive to another reader, which would
        // hand the members already delivered to the operation again.
        *announced = 1;
        int rc = deliver_entry(w, chain, &e, &src, depth);
        if (rc != 0) return rc;
    }
}
