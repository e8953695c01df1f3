// Single-stream decompression filter: one gzip, bzip2, xz, legacy lzma, zstd
// or lz4 frame file as a forward-only pull source of its decompressed bytes.
#include "readers.h"

#include "../codecs/bzip2_parallel.h"
#include "../codecs/codecs.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {
constexpr size_t kInSize = 262144;  // compressed bytes per refill (256 KiB)
}  // namespace

// One open compressed file. Only the decoder of `kind` is ever set up.
struct StreamFilter {
    UniqueFile file;
    FormatKind kind = QUILLARCH_FMT_UNKNOWN;
    int at_end = 0;  // the end of the decompressed data was reached; never cleared
    uint64_t in_len = 0;  // valid bytes in inbuf after the last refill
    uint64_t in_pos = 0;  // of those, bytes handed to the decoder
    // Compressed bytes the decoder has taken since the current member,
    // stream or frame began: the input may end only where this is 0.
    uint64_t member_in = 0;
    InflateDecoder inflate;
    Bzip2Decoder bzip2;
    XzDecoder xz;
    ZstdDecoder zstd;
    Lz4Decoder lz4;
    Bzip2ParallelOwner bzip2_threads;  // bzip2 on threads; then no decoder above is used
    bool input_done = false;   // a refill found the compressed input exhausted
    bool frame_open = false;   // zstd, lz4: a frame has begun and not yet ended
    // A failed read leaves the codec in no usable state: every later read
    // fails again with the first message instead of touching it.
    char failure[kErrSize] = {0};
    unsigned char inbuf[kInSize];

    StreamFilter() = default;
    StreamFilter(const StreamFilter &) = delete;
    StreamFilter &operator=(const StreamFilter &) = delete;
};

namespace {

// Reads the next block of compressed bytes into inbuf from its start. 0 means
// the input is exhausted (the end of the file and a read error alike); after
// that no further read of the file is made.
uint64_t refill(StreamFilter *f) {
    size_t n = fread(f->inbuf, 1, kInSize, f->file.get());
    f->in_len = n;
    f->in_pos = 0;
    if (n == 0) f->input_done = true;
    return n;
}

// Refills when everything read so far has gone to the decoder.
void top_up(StreamFilter *f) {
    if (f->in_pos == f->in_len && !f->input_done) refill(f);
}

CodecIn pending(const StreamFilter *f) {
    return CodecIn(f->inbuf + f->in_pos, static_cast<size_t>(f->in_len - f->in_pos));
}

// Takes a step's input from inbuf and counts it toward the member.
void take(StreamFilter *f, const CodecStep &st) {
    f->in_pos += st.consumed;
    f->member_in += st.consumed;
}

// A member or stream has ended: its decoder starts afresh for the next one.
// False when it cannot, and then the data ends here.
template <typename Decoder>
bool begin_next_member(StreamFilter *f, Decoder &d) {
    f->member_in = 0;
    if (d.reset() == 0) return true;
    f->at_end = 1;
    return false;
}

int init_codec(StreamFilter *f, bool legacy_lzma, int threads) {
    CodecInit rc = CodecInit::failed;
    switch (f->kind) {
    case QUILLARCH_FMT_GZIP: rc = f->inflate.init(InflateWrap::auto_header); break;
    case QUILLARCH_FMT_BZIP2: rc = f->bzip2.init(); break;
    case QUILLARCH_FMT_XZ: rc = legacy_lzma ? f->xz.init_alone() : f->xz.init_xz(true, threads); break;
    case QUILLARCH_FMT_ZSTD: rc = f->zstd.init(); break;
    case QUILLARCH_FMT_LZ4: rc = f->lz4.init(); break;
    default: break;
    }
    return rc == CodecInit::ok ? 0 : -1;
}

// Members follow one another; the input may end only between two of them.
int64_t gzip_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    const CodecOut space(out, static_cast<size_t>(len));
    size_t produced = 0;
    for (;;) {
        top_up(f);
        if (f->in_pos == f->in_len && f->input_done && f->member_in == 0 && !f->inflate.holds_input()) {
            f->at_end = 1;
            return static_cast<int64_t>(produced);
        }
        // Inside a member with the input exhausted, the decoder still hands
        // out what it holds and then reports that no progress is possible.
        const bool held = f->inflate.holds_input();  // past input that begins this member
        const CodecStep st = f->inflate.step(pending(f), space.subspan(produced));
        take(f, st);
        if (held) ++f->member_in;
        produced += st.produced;
        if (st.status == CodecStatus::end) {
            if (!begin_next_member(f, f->inflate)) return static_cast<int64_t>(produced);
            if (f->in_pos < f->in_len || f->inflate.holds_input()) {
                if (produced == space.size()) return static_cast<int64_t>(produced);
                continue;
            }
            if (feof(f->file.get())) {
                f->at_end = 1;
                return static_cast<int64_t>(produced);
            }
            continue;
        }
        if (st.status == CodecStatus::error) return set_err("gzip inflate: %s", st.text ? st.text : "corrupt");
        if (produced > 0) return static_cast<int64_t>(produced);
        if (st.consumed > 0) continue;
        // No progress was possible with what the decoder was given.
        if (f->input_done) return set_err("gzip inflate: unexpected end of input");
        if (f->in_pos == f->in_len) continue;  // the next refill decides
        return set_err("gzip inflate: %s", st.text ? st.text : "corrupt");
    }
}

// Streams follow one another; the input may end only between two of them.
int64_t bzip2_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    const CodecOut space(out, static_cast<size_t>(len));
    size_t produced = 0;
    for (;;) {
        top_up(f);
        if (f->in_pos == f->in_len && f->input_done && f->member_in == 0) {
            f->at_end = 1;
            return static_cast<int64_t>(produced);
        }
        const CodecStep st = f->bzip2.step(pending(f), space.subspan(produced));
        take(f, st);
        produced += st.produced;
        if (st.status == CodecStatus::end) {
            // A fresh decoder for the next concatenated stream; the
            // unconsumed input stays in inbuf.
            if (!begin_next_member(f, f->bzip2)) return static_cast<int64_t>(produced);
            if (f->in_pos == f->in_len && feof(f->file.get())) f->at_end = 1;
            if (produced > 0 || f->at_end) return static_cast<int64_t>(produced);
            continue;
        }
        if (st.status == CodecStatus::error) return set_err("bzip2 decompress error %d", st.code);
        if (produced > 0) return static_cast<int64_t>(produced);
        if (f->input_done && f->in_pos == f->in_len) return set_err("bzip2 decompress error %d", kBzip2UnexpectedEof);
    }
}

// With concatenated streams the xz decoder only knows where the data ends
// once it is told the input is finished: then it reports the end between
// streams, or an error inside one. The legacy decoder reports its own end at
// the end marker or the declared size.
int64_t xz_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    const CodecOut space(out, static_cast<size_t>(len));
    size_t produced = 0;
    for (;;) {
        top_up(f);
        bool finish = false;
        if (f->in_pos == f->in_len && f->input_done) {
            if (f->member_in == 0) {  // a file without a single compressed byte
                f->at_end = 1;
                return 0;
            }
            finish = true;
        }
        const CodecStep st = f->xz.step(pending(f), space.subspan(produced), finish);
        take(f, st);
        produced += st.produced;
        if (st.status == CodecStatus::end) {
            f->at_end = 1;
            return static_cast<int64_t>(produced);
        }
        if (st.code != 0) {  // anything but LZMA_OK
            // The bytes decoded before the fault are handed out first and
            // the error comes with the next read, so that where the data
            // fails never depends on how the decoder's calls fell (the
            // threaded decoder hands its output out in other pieces).
            set_err("xz/lzma decode error %d", st.code);
            if (produced == 0) return -1;
            snprintf(f->failure, sizeof f->failure, "%s", g_err);
            return static_cast<int64_t>(produced);
        }
        if (produced > 0) return static_cast<int64_t>(produced);
    }
}

// Frames follow one another (skippable frames among them); the input may
// end only where a frame has been decoded and flushed. With the input
// exhausted inside a frame the decoder is still called, empty-handed, to
// flush what it holds.
int64_t zstd_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    const CodecOut space(out, static_cast<size_t>(len));
    size_t produced = 0;
    for (;;) {
        top_up(f);
        if (f->in_pos == f->in_len && f->input_done && !f->frame_open) {
            f->at_end = 1;
            return static_cast<int64_t>(produced);
        }
        const CodecStep st = f->zstd.step(pending(f), space.subspan(produced));
        take(f, st);
        produced += st.produced;
        if (st.status == CodecStatus::error) return set_err("zstd: %s", st.text);
        f->frame_open = st.status != CodecStatus::end;
        if (!f->frame_open && f->in_pos == f->in_len && feof(f->file.get())) f->at_end = 1;
        if (produced > 0 || f->at_end) return static_cast<int64_t>(produced);
        if (st.consumed == 0 && f->input_done) return set_err("zstd: unexpected end of input");
    }
}

// The same frame sequence through the lz4 frame decoder.
int64_t lz4_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    const CodecOut space(out, static_cast<size_t>(len));
    for (;;) {
        top_up(f);
        if (f->in_pos == f->in_len && f->input_done && !f->frame_open) {
            f->at_end = 1;
            return 0;
        }
        const CodecStep st = f->lz4.step(pending(f), space);
        take(f, st);
        if (st.status == CodecStatus::error) return set_err("lz4: %s", st.text);
        f->frame_open = st.status != CodecStatus::end;
        if (!f->frame_open && f->in_pos == f->in_len && feof(f->file.get())) f->at_end = 1;
        if (st.produced > 0 || f->at_end) return static_cast<int64_t>(st.produced);
        if (st.consumed == 0 && f->input_done) return set_err("lz4: unexpected end of input");
    }
}

}  // namespace

namespace {
bool is_legacy_lzma(const char *name) { return name && strlen(name) >= 5 && has_ext(name, ".lzma"); }
}  // namespace

bool filter_is_threaded(const char *name, FormatKind kind) {
    return kind == QUILLARCH_FMT_BZIP2 || (kind == QUILLARCH_FMT_XZ && !is_legacy_lzma(name));
}

bool filter_left_threads_unused(const StreamFilter *f) {
    return f->kind == QUILLARCH_FMT_BZIP2 && !f->bzip2_threads;
}

int filter_open(const char *path, const char *name, FormatKind kind, StreamFilter **out, int threads) {
    *out = nullptr;
    const bool legacy_lzma = is_legacy_lzma(name);
    std::unique_ptr<StreamFilter> f(new (std::nothrow) StreamFilter);
    if (!f) return set_err("out of memory");
    f->kind = kind;
    if (kind == QUILLARCH_FMT_BZIP2 && threads >= 2) {
        // Null when the file cannot be read out of order: the serial decoder below.
        Bzip2Parallel *p = nullptr;
        if (bzip2_parallel_open(path, threads, &p) != 0) return -1;
        f->bzip2_threads.reset(p);
        if (p) {
            *out = f.release();
            return 0;
        }
    }
    f->file.reset(fopen(path, "rb"));
    if (!f->file) return set_err("open %s: %s", path, strerror(errno));
    if (init_codec(f.get(), legacy_lzma, threads) != 0)
        return set_err("decoder init failed for %s", quillarch_format_name(kind));
    *out = f.release();
    return 0;
}

int64_t filter_read(void *filter, void *buf, uint64_t len) {
    auto *f = static_cast<StreamFilter *>(filter);
    if (f->at_end) return 0;
    if (f->failure[0]) return set_err("%s", f->failure);
    auto *out = static_cast<unsigned char *>(buf);
    int64_t n;
    switch (f->kind) {
    case QUILLARCH_FMT_GZIP: n = gzip_read(f, out, len); break;
    case QUILLARCH_FMT_BZIP2:
        n = f->bzip2_threads ? bzip2_parallel_read(f->bzip2_threads.get(), out, len) : bzip2_read(f, out, len);
        break;
    case QUILLARCH_FMT_XZ: n = xz_read(f, out, len); break;
    case QUILLARCH_FMT_ZSTD: n = zstd_read(f, out, len); break;
    case QUILLARCH_FMT_LZ4: n = lz4_read(f, out, len); break;
    default: return set_err("not a stream filter");
    }
    if (n < 0) snprintf(f->failure, sizeof f->failure, "%s", g_err[0] ? g_err : "stream decode failed");
    return n;
}

void filter_close(void *filter) { delete static_cast<StreamFilter *>(filter); }
