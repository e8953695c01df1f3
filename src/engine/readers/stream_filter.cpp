// Single-stream decompression filter: one gzip, bzip2, xz, legacy lzma, zstd
// or lz4 frame file as a forward-only pull source of its decompressed bytes.
#include "readers.h"

#include "../codecs/bzip2_parallel.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {
constexpr size_t kInSize = 262144;  // compressed bytes per refill (256 KiB)
}  // namespace

// One open compressed file. Only the codec state of `kind` is ever set up;
// the others stay zero-filled.
struct StreamFilter {
    UniqueFile file;
    FormatKind kind = QUILLARCH_FMT_UNKNOWN;
    int at_end = 0;  // the end of the decompressed data was reached; never cleared
    uint64_t in_len = 0;  // valid bytes in inbuf after the last refill
    uint64_t in_pos = 0;  // of those, bytes handed to the decoder
    z_stream zstrm{};
    bz_stream bzstrm{};
    lzma_stream lzstrm{};  // zero fill is LZMA_STREAM_INIT
    ZSTD_DStream *zstd_ds = nullptr;
    LZ4F_dctx *lz4_dctx = nullptr;
    Bzip2ParallelOwner bzip2_threads;  // bzip2 on threads; then nothing above is used
    bool codec_ready = false;  // the in-record codec state of `kind` needs ending
    bool input_done = false;   // a refill found the compressed input exhausted
    bool frame_open = false;   // zstd, lz4: a frame has begun and not yet ended
    // A failed read leaves the codec in no usable state: every later read
    // fails again with the first message instead of touching it.
    char failure[kErrSize] = {0};
    unsigned char inbuf[kInSize];

    StreamFilter() = default;
    StreamFilter(const StreamFilter &) = delete;
    StreamFilter &operator=(const StreamFilter &) = delete;
    ~StreamFilter() {
        if (codec_ready) {
            if (kind == QUILLARCH_FMT_GZIP) inflateEnd(&zstrm);
            if (kind == QUILLARCH_FMT_BZIP2) BZ2_bzDecompressEnd(&bzstrm);
            if (kind == QUILLARCH_FMT_XZ) lzma_end(&lzstrm);
        }
        if (zstd_ds) ZSTD_freeDStream(zstd_ds);
        if (lz4_dctx) LZ4F_freeDecompressionContext(lz4_dctx);
    }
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

int init_codec(StreamFilter *f, bool legacy_lzma) {
    switch (f->kind) {
    case QUILLARCH_FMT_GZIP:
        // 15 + 32: a 32 KiB window, gzip or zlib header recognised on its own.
        if (inflateInit2(&f->zstrm, 47) != Z_OK) return -1;
        break;
    case QUILLARCH_FMT_BZIP2:
        if (BZ2_bzDecompressInit(&f->bzstrm, 0, 0) != BZ_OK) return -1;
        break;
    case QUILLARCH_FMT_XZ:
        if (legacy_lzma ? lzma_alone_decoder(&f->lzstrm, UINT64_MAX) != LZMA_OK
                        : lzma_stream_decoder(&f->lzstrm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
            return -1;
        break;
    case QUILLARCH_FMT_ZSTD:
        f->zstd_ds = ZSTD_createDStream();
        if (!f->zstd_ds || ZSTD_isError(ZSTD_initDStream(f->zstd_ds))) return -1;
        return 0;
    case QUILLARCH_FMT_LZ4:
        if (LZ4F_isError(LZ4F_createDecompressionContext(&f->lz4_dctx, LZ4F_VERSION))) return -1;
        return 0;
    default:
        return -1;
    }
    f->codec_ready = true;
    return 0;
}

// zlib and libbzip2 count buffer space in 32-bit units.
unsigned clamp_space(uint64_t len) { return static_cast<unsigned>(std::min<uint64_t>(len, UINT_MAX)); }

// Members follow one another; the input may end only between two of them.
// total_in counts the current member's bytes (inflateReset clears it).
int64_t gzip_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    z_stream &z = f->zstrm;
    const unsigned space = clamp_space(len);
    z.next_out = out;
    z.avail_out = space;
    for (;;) {
        if (z.avail_in == 0 && !f->input_done && refill(f) != 0) {
            z.next_in = f->inbuf;
            z.avail_in = static_cast<uInt>(f->in_len);
            f->in_pos = f->in_len;
        }
        if (z.avail_in == 0 && f->input_done && z.total_in == 0) {
            f->at_end = 1;
            return space - z.avail_out;
        }
        // Inside a member with the input exhausted, inflate still hands out
        // what it holds and then reports that no progress is possible.
        int rc = inflate(&z, Z_NO_FLUSH);
        const int64_t produced = space - z.avail_out;
        if (rc == Z_STREAM_END) {
            if (inflateReset(&z) != Z_OK) {
                f->at_end = 1;
                return produced;
            }
            if (z.avail_in > 0) {
                if (z.avail_out == 0) return produced;
                continue;
            }
            if (feof(f->file.get())) {
                f->at_end = 1;
                return produced;
            }
            continue;
        }
        if (rc == Z_OK) {
            if (produced > 0) return produced;
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            if (produced > 0) return produced;
            if (f->input_done) return set_err("gzip inflate: unexpected end of input");
            if (z.avail_in == 0) continue;  // the next refill decides
        }
        return set_err("gzip inflate: %s", z.msg ? z.msg : "corrupt");
    }
}

// A fresh decoder for the next concatenated stream, keeping the unconsumed
// input and the remaining output space.
bool bzip2_restart(StreamFilter *f) {
    bz_stream &b = f->bzstrm;
    char *next_in = b.next_in, *next_out = b.next_out;
    unsigned avail_in = b.avail_in, avail_out = b.avail_out;
    BZ2_bzDecompressEnd(&b);
    b = bz_stream{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) {
        f->codec_ready = false;
        return false;
    }
    b.next_in = next_in;
    b.avail_in = avail_in;
    b.next_out = next_out;
    b.avail_out = avail_out;
    return true;
}

// Streams follow one another; total_in counts the current stream's bytes
// (a restart clears it), so the input may end only where it is 0.
int64_t bzip2_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    bz_stream &b = f->bzstrm;
    const unsigned space = clamp_space(len);
    b.next_out = reinterpret_cast<char *>(out);
    b.avail_out = space;
    for (;;) {
        if (b.avail_in == 0 && !f->input_done && refill(f) != 0) {
            b.next_in = reinterpret_cast<char *>(f->inbuf);
            b.avail_in = static_cast<unsigned>(f->in_len);
            f->in_pos = f->in_len;
        }
        const bool in_stream = (b.total_in_lo32 | b.total_in_hi32) != 0;
        if (b.avail_in == 0 && f->input_done && !in_stream) {
            f->at_end = 1;
            return space - b.avail_out;
        }
        int rc = BZ2_bzDecompress(&b);
        const int64_t produced = space - b.avail_out;
        if (rc == BZ_STREAM_END) {
            if (!bzip2_restart(f)) {
                f->at_end = 1;
                return produced;
            }
            if (b.avail_in == 0 && feof(f->file.get())) f->at_end = 1;
            if (produced > 0 || f->at_end) return produced;
            continue;
        }
        if (rc == BZ_OK) {
            if (produced > 0) return produced;
            if (f->input_done && b.avail_in == 0) return set_err("bzip2 decompress error %d", BZ_UNEXPECTED_EOF);
            continue;
        }
        return set_err("bzip2 decompress error %d", rc);
    }
}

// With LZMA_CONCATENATED the xz decoder only knows where the data ends once
// it is told the input is finished: then LZMA_FINISH makes it report the end
// between streams, or LZMA_BUF_ERROR inside one. The legacy decoder reports
// its own end at the end marker or the declared size.
int64_t xz_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    lzma_stream &s = f->lzstrm;
    s.next_out = out;
    s.avail_out = static_cast<size_t>(len);
    for (;;) {
        if (s.avail_in == 0 && !f->input_done && refill(f) != 0) {
            s.next_in = f->inbuf;
            s.avail_in = static_cast<size_t>(f->in_len);
            f->in_pos = f->in_len;
        }
        lzma_action action = LZMA_RUN;
        if (s.avail_in == 0 && f->input_done) {
            if (s.total_in == 0) {  // a file without a single compressed byte
                f->at_end = 1;
                return 0;
            }
            action = LZMA_FINISH;
        }
        lzma_ret rc = lzma_code(&s, action);
        const int64_t produced = static_cast<int64_t>(len - s.avail_out);
        if (rc == LZMA_STREAM_END) {
            f->at_end = 1;
            return produced;
        }
        if (rc != LZMA_OK) return set_err("xz/lzma decode error %d", static_cast<int>(rc));
        if (produced > 0) return produced;
    }
}

// Frames follow one another (skippable frames among them); the decoder's
// hint is 0 exactly when a frame has been decoded and flushed, so the input
// may end only there. With the input exhausted inside a frame the decoder is
// still called, empty-handed, to flush what it holds.
int64_t zstd_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    ZSTD_outBuffer ob{out, static_cast<size_t>(len), 0};
    for (;;) {
        if (f->in_pos == f->in_len && !f->input_done) refill(f);
        if (f->in_pos == f->in_len && f->input_done && !f->frame_open) {
            f->at_end = 1;
            return static_cast<int64_t>(ob.pos);
        }
        ZSTD_inBuffer ib{f->inbuf + f->in_pos, static_cast<size_t>(f->in_len - f->in_pos), 0};
        size_t r = ZSTD_decompressStream(f->zstd_ds, &ob, &ib);
        f->in_pos += ib.pos;
        if (ZSTD_isError(r)) return set_err("zstd: %s", ZSTD_getErrorName(r));
        f->frame_open = r != 0;
        if (r == 0 && f->in_pos == f->in_len && feof(f->file.get())) f->at_end = 1;
        if (ob.pos > 0 || f->at_end) return static_cast<int64_t>(ob.pos);
        if (ib.pos == 0 && f->input_done) return set_err("zstd: unexpected end of input");
    }
}

// The same frame sequence through the lz4 frame decoder.
int64_t lz4_read(StreamFilter *f, unsigned char *out, uint64_t len) {
    for (;;) {
        if (f->in_pos == f->in_len && !f->input_done) refill(f);
        if (f->in_pos == f->in_len && f->input_done && !f->frame_open) {
            f->at_end = 1;
            return 0;
        }
        size_t produced = static_cast<size_t>(len);
        size_t consumed = static_cast<size_t>(f->in_len - f->in_pos);
        size_t r = LZ4F_decompress(f->lz4_dctx, out, &produced, f->inbuf + f->in_pos, &consumed, nullptr);
        f->in_pos += consumed;
        if (LZ4F_isError(r)) return set_err("lz4: %s", LZ4F_getErrorName(r));
        f->frame_open = r != 0;
        if (r == 0 && f->in_pos == f->in_len && feof(f->file.get())) f->at_end = 1;
        if (produced > 0 || f->at_end) return static_cast<int64_t>(produced);
        if (consumed == 0 && f->input_done) return set_err("lz4: unexpected end of input");
    }
}

}  // namespace

bool filter_is_threaded(const char *, FormatKind kind) { return kind == QUILLARCH_FMT_BZIP2; }

int filter_open(const char *path, const char *name, FormatKind kind, StreamFilter **out, int threads) {
    *out = nullptr;
    const bool legacy_lzma = name && strlen(name) >= 5 && has_ext(name, ".lzma");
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
    if (init_codec(f.get(), legacy_lzma) != 0)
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
