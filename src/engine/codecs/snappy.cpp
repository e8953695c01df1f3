// Raw Snappy block decoder (the published block format: a varint length,
// then literals and back-references; no framing, no checksums). Written here
// so the product needs no snappy library.
#include "oneshot.h"

#include <cstring>

namespace {

// Little-endian value of n (1 to 4) bytes.
inline uint32_t le_n(const unsigned char *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Copies len bytes from offset bytes back; the ranges may overlap, which
// repeats the last offset bytes (run-length style).
inline void copy_back(unsigned char *op, size_t offset, size_t len) {
    const unsigned char *from = op - offset;
    if (offset >= len) {
        std::memcpy(op, from, len);
    } else if (offset >= 16) {
        // Each 16-byte step reads bytes already written and never its own output.
        size_t i = 0;
        for (; i + 16 <= len; i += 16) std::memcpy(op + i, from + i, 16);
        for (; i < len; ++i) op[i] = from[i];
    } else {
        for (size_t i = 0; i < len; ++i) op[i] = from[i];
    }
}

}  // namespace

OneshotResult oneshot_snappy(const unsigned char *src, size_t src_len, unsigned char *dst,
                             size_t dst_len) {
    OneshotResult r;
    r.code = -1;
    if (src_len == 0) {
        r.ok = dst_len == 0;
        r.code = r.ok ? 0 : -1;
        return r;
    }
    // Preamble: the decoded length, 7 bits a byte; the 10th byte always ends it.
    const unsigned char *ip = src, *end = src + src_len;
    uint64_t declared = 0;
    for (int i = 0;; ++i) {
        if (ip == end) return r;
        const unsigned char b = *ip++;
        declared |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80) || i == 9) break;
    }
    if (declared != dst_len) return r;

    size_t out = 0;
    while (ip < end) {
        const unsigned char tag = *ip++;
        const size_t avail_in = static_cast<size_t>(end - ip);
        const size_t room = dst_len - out;
        if ((tag & 3) == 0) {
            uint64_t len = (tag >> 2) + 1u;
            if (len > 60) {
                const int nbytes = static_cast<int>(len - 60);  // 1 to 4 length bytes
                if (avail_in < static_cast<size_t>(nbytes)) return r;
                len = static_cast<uint64_t>(le_n(ip, nbytes)) + 1;
                ip += nbytes;
            }
            if (len > static_cast<size_t>(end - ip) || len > room) return r;
            std::memcpy(dst + out, ip, len);
            ip += len;
            out += len;
            continue;
        }
        size_t len, offset;
        switch (tag & 3) {
        case 1:
            if (avail_in < 1) return r;
            len = 4 + ((tag >> 2) & 7);
            offset = (static_cast<size_t>(tag >> 5) << 8) | ip[0];
            ip += 1;
            break;
        case 2:
            if (avail_in < 2) return r;
            len = 1 + (tag >> 2);
            offset = le_n(ip, 2);
            ip += 2;
            break;
        default:
            if (avail_in < 4) return r;
            len = 1 + (tag >> 2);
            offset = le_n(ip, 4);
            ip += 4;
            break;
        }
        if (offset == 0 || offset > out || len > room) return r;
        copy_back(dst + out, offset, len);
        out += len;
    }
    r.produced = out;
    r.ok = out == dst_len;
    if (r.ok) r.code = 0;
    return r;
}
