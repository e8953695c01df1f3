// Streaming search: each entry is read in 256 KiB chunks and cut into lines
// (at most 1,048,575 bytes of a line are kept), every line is tested against a
// fixed string or a POSIX extended expression, and matches are reported
// through the caller's callback, one report at a time.
#include "ops.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kChunk = 262144;        // bytes asked of the source per read
constexpr size_t kBinaryProbe = 8192;    // a NUL here, in the first read, marks the entry binary
constexpr size_t kLineStart = 65536;     // first size of the line buffer
constexpr size_t kLineMax = 1048576;     // its largest size: a line and its NUL
constexpr size_t kLineCap = kLineMax - 1;

// A thread's chunk and line buffers, reused by its entries (the bytes never
// outlive one search_cb call). A match callback that searches again on the
// same thread finds them busy and gets buffers of its own.
struct ScanBuffers {
    HeapBuffer chunk;
    HeapBuffer line;
    bool busy = false;
};
thread_local ScanBuffers t_scan;

struct BufferLease {
    ScanBuffers own;
    ScanBuffers *use;
    BufferLease() : use(t_scan.busy ? &own : &t_scan) {
        use->busy = true;
        if (!use->chunk) use->chunk = HeapBuffer(kChunk);
        if (!use->line) use->line = HeapBuffer(kLineStart);
    }
    BufferLease(const BufferLease &) = delete;
    BufferLease &operator=(const BufferLease &) = delete;
    ~BufferLease() { use->busy = false; }
    bool ok() const { return use->chunk && use->line; }
};

// The state of one entry being searched. Every line handed to test_line or
// report has a writable byte just after it, where a NUL is put for the
// duration of the call (its line feed or carriage return inside the chunk,
// or the room kept in the line buffer).
struct EntryScan {
    SearchContext *s;
    const Entry *e;
    HeapBuffer *line;
    size_t carry = 0;      // bytes of an unfinished line kept in *line
    uint64_t line_no = 1;  // number of the line being collected or tested

    bool test_line(unsigned char *p, size_t len) const {
        if (!s->has_regex) return fixed_find(s->fixed, p, len) != kNotFound;
        const unsigned char saved = p[len];
        p[len] = '\0';
        const bool hit = regexec(&s->re, reinterpret_cast<const char *>(p), 0, nullptr, 0) == 0;
        p[len] = saved;
        return hit;
    }

    // 0 to go on, kSearchStop at the limit, or the callback's own value.
    int report(unsigned char *p, size_t len) {
        const uint64_t max = s->opts.max_matches;
        const uint64_t n = s->match_count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (max && n > max) return kSearchStop;  // another thread reached the limit
        int rc = 0;
        if (s->cb) {
            const unsigned char saved = p[len];
            p[len] = '\0';
            {
                std::lock_guard<std::mutex> lock(s->report_mutex);
                rc = s->cb(e->chain, e->name, line_no, reinterpret_cast<const char *>(p), s->match_user);
            }
            p[len] = saved;
        }
        if (rc != 0) return rc;
        return max && n == max ? kSearchStop : 0;
    }

    // One complete line (its line feed already cut off).
    int finish_line(unsigned char *p, size_t len, bool strip_cr) {
        if (strip_cr && len > 0 && p[len - 1] == '\r') --len;
        int rc = test_line(p, len) ? report(p, len) : 0;
        ++line_no;
        return rc;
    }

    // Keeps the bytes of an unfinished line, as many as fit under the cap.
    int append(const unsigned char *p, size_t n) {
        const size_t take = std::min(n, kLineCap - carry);
        if (take == 0) return 0;
        const size_t need = carry + take + 1;
        if (need > line->size) {
            size_t size = line->size;
            while (size < need) size *= 2;
            size = std::min(size, kLineMax);
            auto *grown = static_cast<unsigned char *>(std::realloc(line->p, size));
            if (!grown) return set_err("out of memory");
            line->p = grown;
            line->size = size;
        }
        memcpy(line->p + carry, p, take);
        carry += take;
        return 0;
    }

    // Complete lines b[0, len), b[len-1] being a line feed, tested in place.
    int lines_regex(unsigned char *b, size_t len) {
        for (size_t ls = 0; ls < len;) {
            const size_t le = static_cast<size_t>(static_cast<unsigned char *>(memchr(b + ls, '\n', len - ls)) - b);
            if (int rc = finish_line(b + ls, le - ls, true)) return rc;
            ls = le + 1;
        }
        return 0;
    }

    // The same for a fixed string: the pattern is searched across the whole
    // block, and lines are looked at only where it occurs; the line feeds in
    // between are counted to keep the numbering.
    int lines_fixed(unsigned char *b, size_t len) {
        const size_t m = s->fixed.bytes.size();
        size_t counted = 0;  // a line start; line_no is the number of its line
        size_t from = 0;
        while (m > 0 && from < len) {
            size_t h = fixed_find(s->fixed, b + from, len - from);
            if (h == kNotFound) break;
            h += from;
            const auto *nl = static_cast<const unsigned char *>(memrchr(b + counted, '\n', h - counted));
            const size_t ls = nl ? static_cast<size_t>(nl - b) + 1 : counted;
            line_no += count_newlines(b + counted, ls - counted);
            counted = ls;
            const size_t le = static_cast<size_t>(static_cast<unsigned char *>(memchr(b + h, '\n', len - h)) - b);
            size_t end = le;
            if (end > ls && b[end - 1] == '\r') --end;
            if (h + m > end) {  // runs over the line's end: look further on
                from = h + 1;
                continue;
            }
            if (int rc = report(b + ls, end - ls)) return rc;
            ++line_no;
            counted = from = le + 1;
        }
        line_no += count_newlines(b + counted, len - counted);
        return 0;
    }

    // One chunk of the entry.
    int feed(unsigned char *b, size_t n) {
        size_t i = 0;
        if (carry > 0) {  // the chunk continues a line
            const auto *nl = static_cast<const unsigned char *>(memchr(b, '\n', n));
            if (!nl) return append(b, n);
            const size_t k = static_cast<size_t>(nl - b);
            if (append(b, k) != 0) return -1;
            const size_t len = carry;
            carry = 0;
            if (int rc = finish_line(line->p, len, true)) return rc;
            i = k + 1;
        }
        if (const auto *last = static_cast<const unsigned char *>(memrchr(b + i, '\n', n - i))) {
            const size_t end = static_cast<size_t>(last - b) + 1;
            int rc = s->has_regex ? lines_regex(b + i, end - i) : lines_fixed(b + i, end - i);
            if (rc != 0) return rc;
            i = end;
        }
        return i < n ? append(b + i, n - i) : 0;
    }
};

}  // namespace

int search_prepare(SearchContext *s, const SearchOptions *opts, MatchCallback cb, void *match_user) {
    s->opts = *opts;
    if (!s->opts.pattern) s->opts.pattern = "";
    s->cb = cb;
    s->match_user = match_user;
    s->match_count.store(0);
    s->has_regex = 0;
    if (s->opts.regex) {
        if (regex_cost(s->opts.pattern) > kRegexMaxCost) return set_err("regex too complex: %s", s->opts.pattern);
        const int flags = REG_EXTENDED | REG_NOSUB | (s->opts.icase ? REG_ICASE : 0);
        if (regcomp(&s->re, s->opts.pattern, flags) != 0) return set_err("bad regex: %s", s->opts.pattern);
        s->has_regex = 1;
        return 0;
    }
    if (fixed_pattern_init(&s->fixed, s->opts.pattern, s->opts.icase) != 0) return set_err("out of memory");
    return 0;
}

void search_release(SearchContext *s) {
    if (s->has_regex) regfree(&s->re);
    s->has_regex = 0;
}

int search_cb(const Entry *e, const Source *src, void *user) {
    auto *s = static_cast<SearchContext *>(user);
    if (e->is_dir) return 0;
    const uint64_t max = s->opts.max_matches;
    if (max && s->match_count.load(std::memory_order_relaxed) >= max) return kSearchStop;

    BufferLease lease;
    if (!lease.ok()) return set_err("out of memory");
    unsigned char *chunk = lease.use->chunk.data();
    EntryScan scan{s, e, &lease.use->line};

    for (bool first = true;; first = false) {
        const int64_t got = src->read(src->ctx, chunk, kChunk);
        if (got < 0) return -1;  // the source's message stands
        if (got == 0) break;
        const size_t n = static_cast<size_t>(got);
        if (first && !s->opts.binary && memchr(chunk, 0, std::min(n, kBinaryProbe))) return 0;
        if (int rc = scan.feed(chunk, n)) return rc;
    }
    // A last line without a line feed keeps a final carriage return.
    if (scan.carry > 0) return scan.finish_line(scan.line->p, scan.carry, false);
    return 0;
}

extern "C" int quillarch_search(const char *path, const SearchOptions *opts, const Limits *lim, MatchCallback cb,
                                void *match_user, WalkStats *stats, uint64_t *count_out) noexcept {
    return c_boundary([&] {
        SearchContext s;
        if (search_prepare(&s, opts, cb, match_user) != 0) return -1;
        struct Release {
            SearchContext *s;
            ~Release() { search_release(s); }
        } release{&s};
        int rc = walk_common(path, lim, search_cb, &s, stats, WalkMode{.sniff_all = true});
        if (count_out) *count_out = s.match_count.load();
        return rc == kSearchStop ? 0 : rc;
    });
}
