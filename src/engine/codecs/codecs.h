// The codec layer: one decoder record per codec family, each driven by the
// same step (an input span in, an output span out), used by every reader.
#pragma once

#include "../core/core.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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

// ---- the owner of a decoder's library state ----

// Each decoder keeps its library state behind an opaque pointer; the codec's
// own file says how that state is ended (CodecStateFree<State>), and the
// owner ends and frees it on every path. A decoder is therefore movable and
// never copied, with nothing to write for it.
template <typename State>
struct CodecStateFree {
    void operator()(State *s) const noexcept;
};
template <typename State>
using CodecState = std::unique_ptr<State, CodecStateFree<State>>;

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
    CodecState<State> s;

    CodecInit init(InflateWrap wrap, InflateEngine engine = InflateEngine::fastest);
    int reset();  // 0, or -1 when the decoder is unusable (then released)
    CodecStep step(CodecIn in, CodecOut out);
    // After `end`: input from earlier steps that lies past the member and
    // will begin the next one (ISA-L reads a few bytes ahead).
    bool holds_input() const;
    void release() { s.reset(); }
};
template <>
void CodecStateFree<InflateDecoder::State>::operator()(InflateDecoder::State *s) const noexcept;

// ---- bzip2 ----

// libbzip2's code for data that ends inside a stream (BZ_UNEXPECTED_EOF);
// the library itself never returns it from a step.
constexpr int kBzip2UnexpectedEof = -7;

// One bzip2 stream through libbzip2; reset() starts a fresh stream for the
// next of a concatenation.
struct Bzip2Decoder {
    struct State;
    CodecState<State> s;

    CodecInit init();
    int reset();  // 0, or -1 when the decoder is unusable (then released)
    CodecStep step(CodecIn in, CodecOut out);
    void release() { s.reset(); }
};
template <>
void CodecStateFree<Bzip2Decoder::State>::operator()(Bzip2Decoder::State *s) const noexcept;

// ---- xz, legacy lzma, zip's raw LZMA1 ----

// liblzma's decoders. A step with `finish` set tells the decoder the input
// ends after this span: a concatenated xz decoder can only report its end
// that way (and reports a stream cut short as an error).
struct XzDecoder {
    struct State;
    CodecState<State> s;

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
    void release() { s.reset(); }
};
template <>
void CodecStateFree<XzDecoder::State>::operator()(XzDecoder::State *s) const noexcept;

// ---- zstd and lz4 frames ----

// Frames one after another through the library's streaming decoder: zstd
// (a zstd stream; `end` marks a frame decoded and flushed) or liblz4's frame
// decoder (`end` marks a frame fully decoded). A step after `end` begins the
// next frame; reset() drops any frame in progress.
enum class FrameCodec { zstd, lz4 };
template <FrameCodec Codec>
struct FrameDecoder {
    struct State;
    CodecState<State> s;

    CodecInit init();
    int reset();
    CodecStep step(CodecIn in, CodecOut out);
    void release() { s.reset(); }
    static bool open(State &state);  // creates the library's decoder in a fresh state
};
// The body of every frame decoder's init, instantiated in its codec's file,
// where State is complete.
template <FrameCodec Codec>
CodecInit frame_init(FrameDecoder<Codec> &d) {
    d.release();
    d.s.reset(new (std::nothrow) typename FrameDecoder<Codec>::State);
    if (d.s && FrameDecoder<Codec>::open(*d.s)) return CodecInit::ok;
    d.release();
    return CodecInit::failed;
}
using ZstdDecoder = FrameDecoder<FrameCodec::zstd>;
using Lz4Decoder = FrameDecoder<FrameCodec::lz4>;
template <>
void CodecStateFree<ZstdDecoder::State>::operator()(ZstdDecoder::State *s) const noexcept;
template <>
void CodecStateFree<Lz4Decoder::State>::operator()(Lz4Decoder::State *s) const noexcept;

// A frame decoder's step: the library's error (its code and name), or `end`
// when its hint says a frame is complete.
inline CodecStep frame_step(size_t consumed, size_t produced, const char *error_name, int error_code,
                            bool frame_done) {
    CodecStep r;
    r.consumed = consumed;
    r.produced = produced;
    if (error_name) {
        r.status = CodecStatus::error;
        r.code = error_code;
        r.text = error_name;
    } else if (frame_done) {
        r.status = CodecStatus::end;
    }
    return r;
}
