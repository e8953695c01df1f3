// Tar reader: walks a ustar, GNU or pax archive as a forward-only byte stream
// through one 64 KiB read-ahead buffer, delivering every member; never seeks.
#include "readers.h"

#include <algorithm>
#include <cstring>

int64_t tar_entry_read(void *source, void *buf, uint64_t len);

namespace {

constexpr uint64_t kBlock = 512;
constexpr uint64_t kBufSize = 65536;  // the read-ahead buffer, and every read request
constexpr size_t kNameSize = 1024;    // resolved names are cut at 1,023 bytes
// Long names and pax records are a few KiB at most in practice; the ceiling
// keeps a forged header size from allocating without bound.
constexpr uint64_t kMetaMax = 8u << 20;

// The input and the one buffer that headers, member data and skips draw from,
// so bytes read ahead past a member's end are never lost.
struct TarReader {
    StreamOwner stream;
    HeapBuffer buf;
    uint64_t buf_len = 0;
    uint64_t buf_pos = 0;

    uint64_t buffered() const { return buf_len - buf_pos; }
    // One read into the empty buffer; returns the read's result.
    int64_t fill() {
        int64_t n = stream.read(buf.data(), kBufSize);
        buf_pos = 0;
        buf_len = n > 0 ? static_cast<uint64_t>(n) : 0;
        return n;
    }
    // Copies up to want buffered bytes to dst; returns the count.
    uint64_t take(void *dst, uint64_t want) {
        uint64_t n = std::min(want, buffered());
        memcpy(dst, buf.data() + buf_pos, static_cast<size_t>(n));
        buf_pos += n;
        return n;
    }
};

// Metadata carried from an 'L' or 'x' header to the header that follows.
struct Pending {
    HeapBuffer long_name;  // NUL-terminated data of the last 'L' header
    HeapBuffer pax_path;   // NUL-terminated value of the last pax path record
    bool has_size = false; // a pax size record applies
    uint64_t size = 0;
};

struct TarEntrySource {
    TarReader *reader;
    uint64_t remaining;  // member bytes not yet handed out
};

uint64_t padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Numeric header field: base-256 when the top bit of the first byte is set
// (the low 64 bits count), else octal text where spaces are skipped and any
// other non-digit ends the number.
uint64_t parse_number(const unsigned char *p, size_t width) {
    uint64_t v = 0;
    if (p[0] & 0x80) {
        v = p[0] & 0x7f;
        for (size_t i = 1; i < width; ++i) v = (v << 8) | p[i];
        return v;
    }
    for (size_t i = 0; i < width; ++i) {
        if (p[i] == ' ') continue;
        if (p[i] < '0' || p[i] > '7') break;
        v = v * 8 + (p[i] - '0');
    }
    return v;
}

// The stored checksum may be the sum of the bytes taken as unsigned or, as
// some old writers did, as signed; the checksum field itself counts as spaces.
bool checksum_ok(const unsigned char *h) {
    const uint64_t stored = parse_number(h + 148, 8);
    // Whole-block sums (the loops vectorise), then the field's own bytes are
    // swapped for eight spaces.
    uint32_t usum = 0;
    for (size_t i = 0; i < kBlock; ++i) usum += h[i];
    uint32_t ufield = 0;
    for (size_t i = 148; i < 156; ++i) ufield += h[i];
    usum = usum - ufield + 8 * ' ';
    if (stored == usum) return true;
    int32_t ssum = 0;
    for (size_t i = 0; i < kBlock; ++i) ssum += static_cast<signed char>(h[i]);
    int32_t sfield = 0;
    for (size_t i = 148; i < 156; ++i) sfield += static_cast<signed char>(h[i]);
    ssum = ssum - sfield + 8 * ' ';
    return ssum >= 0 && stored == static_cast<uint64_t>(ssum);
}

// 1: a header is in hdr; 0: the input ended at a block boundary; -1: it ended
// inside the header or failed.
int read_header(TarReader &r, unsigned char *hdr) {
    uint64_t got = 0;
    while (got < kBlock) {
        if (r.buffered() == 0) {
            int64_t n = r.fill();
            if (n < 0 || (n == 0 && got > 0)) return set_err("truncated tar header");
            if (n == 0) return 0;
        }
        got += r.take(hdr + got, kBlock - got);
    }
    return 1;
}

// Reads and discards n bytes. The bytes go only into the read-ahead buffer,
// which is empty whenever a read is made, so nothing is copied.
int skip(TarReader &r, uint64_t n) {
    while (n > 0) {
        if (r.buffered() == 0 && r.fill() <= 0) return -1;
        uint64_t k = std::min(n, r.buffered());
        r.buf_pos += k;
        n -= k;
    }
    return 0;
}

// Reads the data and padding of an 'L', 'x' or 'g' header into out, with a
// NUL after the data.
int read_metadata(TarReader &r, uint64_t size, HeapBuffer &out) {
    if (size > kMetaMax)
        return set_err("tar metadata header too large (%llu bytes)", static_cast<unsigned long long>(size));
    HeapBuffer data(static_cast<size_t>(size) + 1);
    if (!data) return set_err("out of memory");
    uint64_t got = 0;
    while (got < size) {
        if (r.buffered() > 0) {
            got += r.take(data.data() + got, size - got);
        } else if (size - got >= kBufSize) {
            int64_t n = r.stream.read(data.data() + got, size - got);
            if (n <= 0) return set_err("truncated tar metadata");
            got += static_cast<uint64_t>(n);
        } else if (r.fill() <= 0) {
            return set_err("truncated tar metadata");
        }
    }
    if (skip(r, padding(size)) != 0) return set_err("truncated tar metadata");
    data.data()[size] = '\0';
    out = std::move(data);
    return 0;
}

// Applies the path and size records of pax data (NUL-terminated, size bytes).
// A record is "<length> <key>=<value>\n"; a bad length ends the parsing.
int parse_pax(char *data, uint64_t size, Pending &p) {
    char *rec = data;
    char *const end = data + size;
    while (rec < end && *rec) {
        char *after = nullptr;
        long long len = strtoll(rec, &after, 10);
        if (after == rec || len <= 0 || len > end - rec) break;
        char *last = rec + len - 1;  // the record's newline
        char *eq = static_cast<char *>(memchr(rec, '=', static_cast<size_t>(last - rec)));
        if (eq) {
            *last = '\0';
            const char *value = eq + 1;
            const bool keyed = eq - rec >= 5 && eq[-5] == ' ';
            if (keyed && memcmp(eq - 4, "path", 4) == 0) {
                size_t n = strlen(value) + 1;
                HeapBuffer copy(n);
                if (!copy) return set_err("out of memory");
                memcpy(copy.data(), value, n);
                p.pax_path = std::move(copy);
            } else if (keyed && memcmp(eq - 4, "size", 4) == 0) {
                uint64_t v = 0;
                for (const char *d = value; *d >= '0' && *d <= '9'; ++d)
                    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(*d - '0');
                p.has_size = true;
                p.size = v;
            }
        }
        rec += len;
    }
    return 0;
}

// Resolves a header's name, consuming the pending long name or pax path it uses.
void resolve_name(const unsigned char *h, Pending &p, char *name) {
    auto field = [](const unsigned char *f, size_t width) {
        return static_cast<int>(strnlen(reinterpret_cast<const char *>(f), width));
    };
    if (p.long_name) {
        snprintf(name, kNameSize, "%s", reinterpret_cast<char *>(p.long_name.data()));
        p.long_name = HeapBuffer();
    } else if (p.pax_path) {
        snprintf(name, kNameSize, "%s", reinterpret_cast<char *>(p.pax_path.data()));
        p.pax_path = HeapBuffer();
    } else if (h[345] != '\0' && memcmp(h + 257, "ustar", 5) == 0) {
        snprintf(name, kNameSize, "%.*s/%.*s", field(h + 345, 155), h + 345, field(h, 100), h);
    } else {
        snprintf(name, kNameSize, "%.*s", field(h, 100), h);
    }
}

int walk_members(WalkContext *w, const char *chain, int depth, TarReader &r) {
    Pending p;
    unsigned char h[kBlock];
    char name[kNameSize];
    for (bool first_header = true;; first_header = false) {
        int got = read_header(r, h);
        if (got <= 0) return got;
        if (h[0] == 0 && std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) return 0;
        if (!checksum_ok(h))
            return set_err(first_header ? "not a tar archive (bad checksum)" : "corrupt tar header checksum");

        resolve_name(h, p, name);
        const uint64_t size = p.has_size ? p.size : parse_number(h + 124, 12);
        const uint32_t mode = static_cast<uint32_t>(parse_number(h + 100, 8));
        const char type = static_cast<char>(h[156]);

        // Metadata: 'L' long name, 'x' pax records for the next header, 'g'
        // pax global records and 'K' long link names (links carry no target
        // here), both read and dropped.
        if (type == 'L' || type == 'x' || type == 'g' || type == 'K') {
            HeapBuffer data;
            if (read_metadata(r, size, data) != 0) return -1;
            p.has_size = false;
            if (type == 'L') p.long_name = std::move(data);
            if (type == 'x' && parse_pax(reinterpret_cast<char *>(data.data()), size, p) != 0) return -1;
            continue;
        }

        Entry e{};
        e.name = name;
        e.size = size > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(size);
        e.packed_size = -1;
        const size_t name_len = strlen(name);
        e.is_dir = type == '5' || (name_len > 0 && name[name_len - 1] == '/');
        e.is_link = type == '1' || type == '2';
        e.mode = mode;
        TarEntrySource es{&r, size};
        Source src{tar_entry_read, &es};
        int rc = deliver_entry(w, chain, &e, &src, depth);
        if (rc != 0) return rc;
        if (skip(r, es.remaining) != 0 || skip(r, padding(size)) != 0)
            return set_err("truncated tar entry data");
        p.has_size = false;
    }
}

}  // namespace

// A member's bytes: from the buffer while it holds any, else straight into
// the caller's buffer for requests of 64 KiB or more, else through a refill.
// Input that ends before the member does fails the read.
int64_t tar_entry_read(void *ctx, void *buf, uint64_t len) {
    auto *s = static_cast<TarEntrySource *>(ctx);
    if (s->remaining == 0) return 0;
    TarReader &r = *s->reader;
    const uint64_t want = std::min(len, s->remaining);
    int64_t n;
    if (r.buffered() > 0) {
        n = static_cast<int64_t>(r.take(buf, want));
    } else if (want >= kBufSize) {
        n = r.stream.read(buf, want);
    } else {
        n = r.fill();
        if (n > 0) n = static_cast<int64_t>(r.take(buf, want));
    }
    if (n == 0) return set_err("truncated tar entry data");
    if (n < 0) return n;
    s->remaining -= static_cast<uint64_t>(n);
    return n;
}

int tar_walk(WalkContext *w, const char *chain, int depth, ByteStream in) {
    TarReader r;
    r.stream.s = in;  // closed when r goes, on every path
    r.buf = HeapBuffer(kBufSize);
    if (!r.buf) return set_err("out of memory");
    return walk_members(w, chain, depth, r);
}
