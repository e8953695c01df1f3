// libarchive backend: every format and filter libarchive's read side knows,
// its members streamed one at a time straight from libarchive into delivery.
#include "backends.h"

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <unordered_map>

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

    // cpio's newc and crc forms write every link of a file but the last
    // empty and the data with the last one. libarchive presents the first
    // name as a file and the later ones as hard links to it, so that first
    // member is a link to the data still to come. Per first name, the links
    // not yet seen: when they all come without data, the file is empty and
    // its last link is delivered as that empty file.
    std::unordered_map<std::string, unsigned> empty_so_far;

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
        // stores a file's data with a link (odc with every link, newc and crc
        // with the last), so that member is the file and is delivered as one,
        // or the data would be lost.
        const char *link_to = archive_entry_hardlink(ae);
        e.is_link = type == AE_IFLNK || (link_to && e.size <= 0);
        const int format = archive_format(a);
        if (format == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || format == ARCHIVE_FORMAT_CPIO_SVR4_CRC) {
            if (!link_to && type == AE_IFREG && e.size == 0 && archive_entry_nlink(ae) > 1) {
                empty_so_far[name] = archive_entry_nlink(ae) - 1;
                e.is_link = true;
            } else if (auto group = link_to ? empty_so_far.find(link_to) : empty_so_far.end();
                       group != empty_so_far.end()) {
                if (e.size > 0 || --group->second == 0) {
                    e.is_link = false;
                    empty_so_far.erase(group);
                }
            }
        }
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
