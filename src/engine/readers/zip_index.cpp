// Zip central directory: find the end record (and the zip64 records behind
// it), read the whole central directory once and turn it into a ZipIndex.
#include "zip.h"

#include "../core/bytes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndRead = 56;
constexpr size_t kCentralSize = 46;
// The end record (22 bytes) plus the longest comment (65,535), with room.
constexpr uint64_t kTailWindow = 66000;
// Bounds the index of a zip64 archive (a classic one is bounded by 16 bits).
constexpr uint64_t kMaxEntries = 4000000;
constexpr uint32_t kOverflow32 = 0xFFFFFFFF;

struct CentralDirectory {
    uint64_t total = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// Finds the central directory: the end record, searched for in the tail
// window, then the zip64 records when a classic field has overflowed.
int find_directory(int fd, const char *path, uint64_t file_len, CentralDirectory *cd) {
    const uint64_t win_len = file_len > kTailWindow - 1 ? kTailWindow : file_len;
    HeapBuffer win(win_len);
    if (!win) return set_err("out of memory");
    if (pread_full(fd, win.data(), win_len, file_len - win_len) != win_len)
        return set_err("short read on %s", path);
    if (win_len < kEndSize) return set_err("no zip end-of-central-directory in %s", path);

    // Nearest the end first; the record and its comment must end the file.
    const unsigned char *w = win.data();
    uint64_t pos = win_len - kEndSize;
    for (;; --pos) {
        if (le32(w + pos) == kEndSig && pos + kEndSize + le16(w + pos + 20) == win_len) break;
        if (pos == 0) return set_err("no zip end-of-central-directory in %s", path);
    }
    const unsigned char *end = w + pos;
    cd->total = le16(end + 10);
    cd->size = le32(end + 12);
    cd->offset = le32(end + 16);
    if (cd->total != 0xFFFF && cd->size != kOverflow32 && cd->offset != kOverflow32) return 0;

    if (pos < kLocatorSize || le32(end - kLocatorSize) != kLocatorSig) return set_err("zip64 locator missing");
    const uint64_t rec_off = le64(end - kLocatorSize + 8);
    unsigned char rec[kZip64EndRead];
    if (pread_full(fd, rec, sizeof rec, rec_off) != sizeof rec || le32(rec) != kZip64EndSig)
        return set_err("zip64 record missing");
    cd->total = le64(rec + 32);
    cd->size = le64(rec + 40);
    cd->offset = le64(rec + 48);
    if (cd->total > kMaxEntries)
        return set_err("implausible zip entry count %llu", static_cast<unsigned long long>(cd->total));
    return 0;
}

// Reads the central directory: one record per member, names copied into the
// index's arena.
int parse_directory(const unsigned char *cd, uint64_t cd_size, uint64_t total, ZipIndex *index) {
    // No more records than the directory has room for: a crafted count then
    // fails on its first missing record without a huge allocation first.
    index->entries.reserve(static_cast<size_t>(std::min<uint64_t>(total, cd_size / kCentralSize + 1)));
    // Every record spends at least 46 bytes of the directory on a name that
    // needs one more byte here, so the directory's size bounds the arena.
    index->names = HeapBuffer(static_cast<size_t>(cd_size) + 1);
    if (!index->names) return set_err("out of memory");
    unsigned char *arena = index->names.data();
    uint64_t arena_used = 0;

    uint64_t pos = 0;
    for (uint64_t i = 0; i < total; ++i) {
        if (pos > cd_size || cd_size - pos < kCentralSize || le32(cd + pos) != kCentralSig)
            return set_err("corrupt zip central directory at entry %llu", static_cast<unsigned long long>(i));
        const unsigned char *h = cd + pos;
        const uint64_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        if (name_len > cd_size - pos - kCentralSize)
            return set_err("corrupt zip central directory at entry %llu", static_cast<unsigned long long>(i));

        ZipEntryInfo e{};
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc = le32(h + 16);
        const uint32_t comp32 = le32(h + 20), uncomp32 = le32(h + 24), offset32 = le32(h + 42);
        e.comp_size = comp32;
        e.uncomp_size = uncomp32;
        e.local_offset = offset32;
        e.mode = le32(h + 38) >> 16;

        char *name = reinterpret_cast<char *>(arena + arena_used);
        memcpy(name, h + kCentralSize, name_len);
        name[name_len] = '\0';
        arena_used += name_len + 1;
        e.name = name;

        // The zip64 block: 8-byte values for the overflowed fields, in this
        // order, each taken only when it lies inside the directory.
        const uint64_t extra_start = pos + kCentralSize + name_len;
        const uint64_t extra_end = std::min(extra_start + extra_len, cd_size);
        uint64_t p = extra_start;
        while (p + 4 <= extra_end) {
            const uint16_t id = le16(cd + p), sz = le16(cd + p + 2);
            if (id == 0x0001) {
                uint64_t q = p + 4;
                for (auto [field, value] : {std::pair{uncomp32, &e.uncomp_size}, std::pair{comp32, &e.comp_size},
                                            std::pair{offset32, &e.local_offset}}) {
                    if (field != kOverflow32) continue;
                    if (q + 8 <= cd_size) *value = le64(cd + q);
                    q += 8;
                }
            }
            p += 4 + static_cast<uint64_t>(sz);
        }

        e.is_dir = name_len > 0 && name[name_len - 1] == '/';
        e.is_link = (e.mode & 0xF000) == 0xA000;
        index->entries.push_back(e);
        pos += kCentralSize + name_len + extra_len + comment_len;
    }
    index->count = index->entries.size();
    return 0;
}

int read_index(const char *path, ZipIndex *index) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return set_err("open %s: %s", path, strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return set_err("open %s: %s", path, strerror(errno));
    const uint64_t file_len = static_cast<uint64_t>(st.st_size);

    CentralDirectory cd;
    if (find_directory(fd.get(), path, file_len, &cd) != 0) return -1;

    if (cd.offset > file_len || cd.size > file_len - cd.offset) return set_err("short central directory");
    HeapBuffer dir(cd.size);
    if (!dir) return set_err("out of memory");
    if (cd.size > 0 && pread_full(fd.get(), dir.data(), cd.size, cd.offset) != cd.size)
        return set_err("short central directory");
    fd.reset();

    index->path = path;
    return parse_directory(dir.data(), cd.size, cd.total, index);
}

}  // namespace

int zip_read_index(const char *path, ZipIndex **out) {
    *out = nullptr;
    try {
        auto index = std::make_unique<ZipIndex>();
        if (read_index(path, index.get()) != 0) return -1;
        *out = index.release();
        return 0;
    } catch (const std::bad_alloc &) {
        return set_err("out of memory reading the zip central directory of %s", path);
    }
}

void zip_index_free(ZipIndex *index) { delete index; }
