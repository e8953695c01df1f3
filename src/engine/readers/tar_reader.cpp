// Tar reader: walks a ustar, GNU or pax archive as a forward-only byte stream
// through one 64 KiB read-ahead buffer, delivering every member; never seeks.
#include "readers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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
    // GNU.sparse records: the member is sparse (map records, or version 1.0
    // whose map opens the data), its real name and size.
    bool sparse = false;
    bool sparse_v1 = false;
    bool has_real_size = false;
    bool has_offset = false;     // a 0.0 offset record waits for its numbytes
    uint64_t offset = 0;
    SparseMap map;
    HeapBuffer sparse_name;

    void end_member() {
        has_size = false;
        sparse = sparse_v1 = has_real_size = has_offset = false;
        map = SparseMap();
        sparse_name = HeapBuffer();
    }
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

// A NUL-terminated copy of text, or an empty buffer when out of memory.
HeapBuffer copy_text(const char *text) {
    size_t n = strlen(text) + 1;
    HeapBuffer copy(n);
    if (copy) memcpy(copy.data(), text, n);
    return copy;
}

// Applies one pax record that the reader uses: path, size and the GNU.sparse
// keys of sparse members; every other key is ignored.
int apply_pax(std::string_view key, const char *value, Pending &p) {
    auto number = [value](uint64_t *out) {
        const char *end = value;
        if (parse_decimal(&end, out) != 0) return -1;
        if (end == value || *end != '\0') return set_err("malformed tar sparse record");
        return 0;
    };
    if (key == "path") {
        p.pax_path = copy_text(value);
        if (!p.pax_path) return set_err("out of memory");
    } else if (key == "size") {
        uint64_t v = 0;
        for (const char *d = value; *d >= '0' && *d <= '9'; ++d)
            v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(*d - '0');
        p.has_size = true;
        p.size = v;
    } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
        if (number(&p.map.real_size) != 0) return -1;
        p.has_real_size = true;
    } else if (key == "GNU.sparse.name") {
        p.sparse_name = copy_text(value);
        if (!p.sparse_name) return set_err("out of memory");
    } else if (key == "GNU.sparse.offset") {
        if (number(&p.offset) != 0) return -1;
        p.has_offset = true;
        p.sparse = true;
    } else if (key == "GNU.sparse.numbytes") {
        uint64_t n = 0;
        if (!p.has_offset) return set_err("malformed tar sparse map (numbytes without offset)");
        if (number(&n) != 0 || sparse_add(p.map, p.offset, n) != 0) return -1;
        p.has_offset = false;
    } else if (key == "GNU.sparse.map") {
        if (sparse_parse_list(value, p.map) != 0) return -1;
        p.sparse = true;
    } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor") {
        uint64_t v = 0;
        if (number(&v) != 0) return -1;
        // Only 1.0 exists; the two records come one after the other.
        if (key == "GNU.sparse.major" ? v != 1 : v != 0)
            return set_err("unsupported tar sparse format (%s=%s)", key == "GNU.sparse.major" ? "major" : "minor", value);
        p.sparse = p.sparse_v1 = true;
    }
    return 0;
}

// Applies the records of pax data (NUL-terminated, size bytes). A record is
// "<length> <key>=<value>\n"; a bad length ends the parsing.
int parse_pax(char *data, uint64_t size, Pending &p) {
    char *rec = data;
    char *const end = data + size;
    while (rec < end && *rec) {
        char *after = nullptr;
        long long len = strtoll(rec, &after, 10);
        if (after == rec || len <= 0 || len > end - rec) break;
        char *last = rec + len - 1;  // the record's newline
        char *eq = static_cast<char *>(memchr(rec, '=', static_cast<size_t>(last - rec)));
        if (eq && eq > after && *after == ' ') {
            // The key runs from the blanks after the length to the "=".
            const char *key = after;
            while (*key == ' ') ++key;
            *last = '\0';
            if (apply_pax(std::string_view(key, static_cast<size_t>(eq - key)), eq + 1, p) != 0) return -1;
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
    if (p.sparse_name) {
        snprintf(name, kNameSize, "%s", reinterpret_cast<char *>(p.sparse_name.data()));
        p.sparse_name = HeapBuffer();
    } else if (p.long_name) {
        snprintf(name, kNameSize, "%s", reinterpret_cast<char *>(p.long_name.data()));
        p.long_name = HeapBuffer();
    } else if (p.pax_path) {
        snprintf(name, kNameSize, "%s", reinterpret_cast<char *>(p.pax_path.data()));
        p.pax_path = HeapBuffer();
    } else if (h[345] != '\0' && memcmp(h + 257, "ustar", 5) == 0 && memcmp(h + 257, "ustar  \0", 8) != 0) {
        // GNU's own magic and version ("ustar  \0") mark a header whose bytes
        // from 345 hold times and the old sparse map, not a prefix.
        snprintf(name, kNameSize, "%.*s/%.*s", field(h + 345, 155), h + 345, field(h, 100), h);
    } else {
        snprintf(name, kNameSize, "%.*s", field(h, 100), h);
    }
}

// Appends the non-empty entries of an old GNU sparse array (24 bytes each:
// offset and size); an entry whose size field is empty ends the array.
int add_gnu_sparse(const unsigned char *a, int count, SparseMap &m) {
    for (int i = 0; i < count; ++i, a += 24) {
        if (a[12] == '\0') break;
        if (sparse_add(m, parse_number(a, 12), parse_number(a + 12, 12)) != 0) return -1;
    }
    return 0;
}

// The map of an old GNU 'S' header: four entries at 386, the real size at
// 483, and while the isextended byte (482, then 504 of each block) is set,
// one more block of 21 entries follows before the data.
int read_gnu_sparse(TarReader &r, const unsigned char *h, SparseMap &m) {
    m.real_size = parse_number(h + 483, 12);
    if (add_gnu_sparse(h + 386, 4, m) != 0) return -1;
    unsigned char ext[kBlock];
    for (bool more = h[482] != 0; more; more = ext[504] != 0) {
        if (read_header(r, ext) <= 0) return set_err("truncated tar sparse header");
        if (add_gnu_sparse(ext, 21, m) != 0) return -1;
    }
    return 0;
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

        TarEntrySource es{&r, size};
        Source src{tar_entry_read, &es};
        // A sparse member's stored bytes are its data segments; it is
        // delivered with its real size, the holes read as zeros.
        SparseMap gnu_map;
        const SparseMap *map = nullptr;
        if (type == 'S') {
            if (read_gnu_sparse(r, h, gnu_map) != 0) return -1;
            map = &gnu_map;
        } else if (p.sparse) {
            if (!p.has_real_size) return set_err("tar sparse member %s has no real size", name);
            if (p.has_offset) return set_err("malformed tar sparse map (offset without numbytes)");
            if (p.sparse_v1 && sparse_read_map_v1(src, p.map) != 0) return -1;
            map = &p.map;
        }
        if (map && sparse_check(*map, es.remaining, name) != 0) return -1;
        SparseSource sparse{src, map};
        Source sparse_src{sparse_read, &sparse};

        const uint64_t real_size = map ? map->real_size : size;
        Entry e{};
        e.name = name;
        e.size = real_size > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(real_size);
        e.packed_size = -1;
        const size_t name_len = strlen(name);
        e.is_dir = type == '5' || (name_len > 0 && name[name_len - 1] == '/');
        e.is_link = type == '1' || type == '2';
        e.mode = mode;
        int rc = deliver_entry(w, chain, &e, map ? &sparse_src : &src, depth);
        if (rc != 0) return rc;
        if (skip(r, es.remaining) != 0 || skip(r, padding(size)) != 0)
            return set_err("truncated tar entry data");
        p.end_member();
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
