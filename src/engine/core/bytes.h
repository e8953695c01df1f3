// Little-endian field reads and positioned reads that survive signals: the
// two things every binary format reader needs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

inline uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const unsigned char *p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// One pread, repeated when a signal interrupts it: the count, 0 at the end
// of the file, or -1 with errno set.
inline int64_t pread_some(int fd, void *buf, uint64_t len, uint64_t off) {
    for (;;) {
        ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Reads up to len bytes at off; returns the count, short only at the end of
// the file or on an error (errno tells which when it matters).
inline uint64_t pread_full(int fd, void *buf, uint64_t len, uint64_t off) {
    auto *out = static_cast<unsigned char *>(buf);
    uint64_t got = 0;
    while (got < len) {
        int64_t n = pread_some(fd, out + got, len - got, off + got);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    return got;
}
