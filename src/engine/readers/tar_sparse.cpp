// Sparse tar members: the map of stored data segments (old GNU 'S' headers
// with their extension blocks, pax GNU.sparse 0.0, 0.1 and 1.0), its checks,
// and the source that hands out the member's real content, holes as zeros.
#include "readers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// A map entry costs 16 bytes here; a million of them covers any real file's
// extents and keeps a forged map from allocating without bound.
constexpr size_t kMaxSegments = 1u << 20;
constexpr uint64_t kBlock = 512;

}  // namespace

int parse_decimal(const char **text, uint64_t *out) {
    uint64_t v = 0;
    const char *p = *text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return set_err("tar sparse number out of range");
        v = v * 10 + d;
    }
    *text = p;
    *out = v;
    return 0;
}

int sparse_add(SparseMap &m, uint64_t offset, uint64_t size) {
    if (m.segments.size() >= kMaxSegments) return set_err("tar sparse map has more than %zu entries", kMaxSegments);
    try {
        m.segments.push_back({offset, size});
    } catch (const std::bad_alloc &) {
        return set_err("out of memory");
    }
    return 0;
}

int sparse_check(const SparseMap &m, uint64_t stored, const char *name) {
    uint64_t end = 0;  // where the previous segment ends
    uint64_t data = 0;
    for (const SparseSegment &s : m.segments) {
        if (s.offset < end) return set_err("tar sparse map of %s is out of order or overlapping", name);
        if (s.size > m.real_size || s.offset > m.real_size - s.size)
            return set_err("tar sparse map of %s reaches past the file's size (%llu)", name,
                           static_cast<unsigned long long>(m.real_size));
        end = s.offset + s.size;
        data += s.size;  // no overflow: the segments are disjoint within real_size
    }
    if (data != stored)
        return set_err("tar sparse map of %s covers %llu bytes but %llu are stored", name,
                       static_cast<unsigned long long>(data), static_cast<unsigned long long>(stored));
    return 0;
}

int sparse_parse_list(const char *text, SparseMap &m) {
    // "offset,size,offset,size...": decimal numbers, an even count of them.
    const char *p = text;
    while (*p) {
        uint64_t pair[2];
        for (int i = 0; i < 2; ++i) {
            const char *digits = p;
            if (parse_decimal(&p, &pair[i]) != 0) return -1;
            if (p == digits) return set_err("malformed tar sparse map");
            if (*p == ',') {
                if (*++p == '\0') return set_err("malformed tar sparse map");
            } else if (*p != '\0' || i == 0) {
                return set_err("malformed tar sparse map");
            }
        }
        if (sparse_add(m, pair[0], pair[1]) != 0) return -1;
    }
    return 0;
}

int sparse_read_map_v1(const Source &data, SparseMap &m) {
    // The map is decimal text, one number a line: the count, then offset and
    // size of each segment; the data starts at the next block boundary.
    unsigned char block[kBlock];
    size_t have = 0, at = 0;
    auto next_number = [&](uint64_t *out) -> int {
        uint64_t v = 0;
        int digits = 0;
        for (;;) {
            if (at == have) {
                have = at = 0;
                while (have < kBlock) {
                    int64_t n = data.read(data.ctx, block + have, kBlock - have);
                    if (n < 0) return -1;
                    if (n == 0) return set_err("truncated tar sparse map");
                    have += static_cast<size_t>(n);
                }
            }
            const unsigned char c = block[at++];
            if (c == '\n' && digits > 0) break;
            if (c < '0' || c > '9' || digits == 20) return set_err("malformed tar sparse map");
            const uint64_t d = c - '0';
            if (v > (UINT64_MAX - d) / 10) return set_err("malformed tar sparse map");
            v = v * 10 + d;
            ++digits;
        }
        *out = v;
        return 0;
    };
    uint64_t count = 0;
    if (next_number(&count) != 0) return -1;
    if (count > kMaxSegments) return set_err("tar sparse map has more than %zu entries", kMaxSegments);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = 0, size = 0;
        if (next_number(&offset) != 0 || next_number(&size) != 0 || sparse_add(m, offset, size) != 0) return -1;
    }
    return 0;
}

int64_t sparse_read(void *ctx, void *buf, uint64_t len) {
    auto *s = static_cast<SparseSource *>(ctx);
    const SparseMap &m = *s->map;
    auto *out = static_cast<unsigned char *>(buf);
    // Past every segment that is fully handed out.
    while (s->segment < m.segments.size() && s->pos >= m.segments[s->segment].offset + m.segments[s->segment].size)
        ++s->segment;
    if (s->pos >= m.real_size || len == 0) return 0;
    if (s->segment < m.segments.size() && s->pos >= m.segments[s->segment].offset) {
        const SparseSegment &seg = m.segments[s->segment];
        const uint64_t want = std::min(len, seg.offset + seg.size - s->pos);
        int64_t n = s->data.read(s->data.ctx, out, want);
        if (n == 0) return set_err("truncated tar entry data");
        if (n > 0) s->pos += static_cast<uint64_t>(n);
        return n;
    }
    // A hole: up to the next segment or the end of the file.
    const uint64_t hole_end = s->segment < m.segments.size() ? m.segments[s->segment].offset : m.real_size;
    const uint64_t n = std::min(len, hole_end - s->pos);
    memset(out, 0, static_cast<size_t>(n));
    s->pos += n;
    return static_cast<int64_t>(n);
}
