// The codec layer: one decoder record per codec family, each driven by the
// same step (an input span in, an output span out), used by every reader.
#pragma once

#include "../core/core.h"

#include <cstddef>
#include <cstdint>
#include <span>

using CodecIn = std::span<const unsigned char>;
using CodecOut = std::span<unsigned char>;

// Where the data stands after a step.
enum class CodecStatus {
    more,   // no end yet: more input, more output space, or both are needed
    end,    // the stream (member, frame) ended here, its own checks passed
    error,  // the data is corrupt or the library failed; code and text say how
};

// What one step did. `code` is the library's own result code and `text` its
// own text for it (null when the library gives none), so a caller can build
// its exact message from them.
struct CodecStep {
    size_t consumed = 0;  // input bytes taken from the front of the span
    size_t produced = 0;  // output bytes written to the front of the span
    CodecStatus status = CodecStatus::more;
    int code = 0;
    const char *text = nullptr;
};

// Outcome of setting a decoder up.
enum class CodecInit {
    ok,
    failed,          // the library could not make the decoder (memory, mostly)
    bad_properties,  // the parameters read from the data are invalid
};

// Is a faster inflate than zlib's compiled in (1) or not (0).
int codec_fast_inflate_available();

// ---- deflate ----

enum class InflateWrap {
    raw,   // bare deflate, as zip members carry it
    auto_header,  // a gzip or a zlib header, recognised from the data
};

// Which inflate runs: the fastest built in (ISA-L's where it is there), or
// zlib's always.
enum class InflateEngine { fastest, zlib };

// Deflate decoding. After `end`, reset() starts the next member (gzip files
// may hold several); the input after the trailer stays with the caller,
// except for the few bytes holds_input() reports.
struct InflateDecoder {
    struct State;
    State *s = nullptr;

    InflateDecoder() = default;
    InflateDecoder(const InflateDecoder &) = delete;
    InflateDecoder &operator=(const InflateDecoder &) = delete;
    ~InflateDecoder() { release(); }

    CodecInit init(InflateWrap wrap, InflateEngine engine = InflateEngine::fastest);
    int reset();  // 0, or -1 when the decoder is unusable (then released)
    CodecStep step(CodecIn in, CodecOut out);
    // After `end`: input from earlier steps that lies past the member and
    // will begin the next one (ISA-L reads a few bytes ahead).
    bool holds_input() const;
    void release();
};

// ---- bzip2 ----

// libbzip2's code for data that ends inside a stream (BZ_UNEXPECTED_EOF);
// the library itself never returns it from a step.
constexpr int kBzip2UnexpectedEof = -7;

// One bzip2 stream through libbzip2; reset() starts a fresh stream for the
// next of a concatenation.
struct Bzip2Decoder {
    struct State;
    State *s = nullptr;

    Bzip2Decoder() = default;
    Bzip2Decoder(const Bzip2Decoder &) = delete;
    Bzip2Decoder &operator=(const Bzip2Decoder &) = delete;
    ~Bzip2Decoder() { release(); }

    CodecInit init();
    int reset();  // 0, or -1 when the decoder is unusable (then released)
    CodecStep step(CodecIn in, CodecOut out);
    void release();
};

// ---- xz, legacy lzma, zip's raw LZMA1 ----

// liblzma's decoders. A step with `finish` set tells the decoder the input
// ends after this span: a concatenated xz decoder can only report its end
// that way (and reports a stream cut short as an error).
struct XzDecoder {
    struct State;
    State *s = nullptr;

    XzDecoder() = default;
    XzDecoder(const XzDecoder &) = delete;
    XzDecoder &operator=(const XzDecoder &) = delete;
    ~XzDecoder() { release(); }

    // An .xz stream; `concatenated` accepts further streams after the first.
    // With threads >= 2 the stream's blocks may be decoded on that many
    // threads (when the library has the threaded decoder); the bytes, their
    // order and every result stay those of the single-threaded decoder.
    CodecInit init_xz(bool concatenated, int threads = 1);
    // A legacy .lzma file (the "alone" format).
    CodecInit init_alone();
    // Raw LZMA1 with the given properties (5 bytes: lc/lp/pb, dictionary
    // size). With `end_marker` the data ends at its end marker; otherwise it
    // ends at `size` bytes, an end marker there being tolerated, and a
    // UINT64_MAX size requiring one.
    CodecInit init_lzma1(const unsigned char *props, size_t props_len, bool end_marker, uint64_t size);
    CodecStep step(CodecIn in, CodecOut out, bool finish = false);
    void release();
};

// ---- zstd ----

// zstd frames through a zstd stream; `end` marks a frame decoded and
// flushed. A step after `end` begins the next frame; reset() drops any frame
// in progress.
struct ZstdDecoder {
    struct State;
    State *s = nullptr;

    ZstdDecoder() = default;
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;
    ~ZstdDecoder() { release(); }

    CodecInit init();
    int reset();
    CodecStep step(CodecIn in, CodecOut out);
    void release();
};

// ---- lz4 frame ----

// lz4 frames through the frame decoder; `end` marks a frame fully decoded.
struct Lz4Decoder {
    struct State;
    State *s = nullptr;

    Lz4Decoder() = default;
    Lz4Decoder(const Lz4Decoder &) = delete;
    Lz4Decoder &operator=(const Lz4Decoder &) = delete;
    ~Lz4Decoder() { release(); }

    CodecInit init();
    int reset();
    CodecStep step(CodecIn in, CodecOut out);
    void release();
};
