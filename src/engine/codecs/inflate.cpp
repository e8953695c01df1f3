// Deflate decoding (raw, or behind a gzip or zlib header): ISA-L's inflate
// where it is built in, zlib's otherwise or when asked for.
#include "codecs.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#if QUILLARCH_HAVE_ISAL
#include "fast_inflate.h"
#endif

struct InflateDecoder::State {
    z_stream z{};
    bool zlib_on = false;
#if QUILLARCH_HAVE_ISAL
    FastInflate *fast = nullptr;
#endif
};

namespace {
// zlib counts buffer space in 32-bit units.
uInt clamp32(size_t n) { return static_cast<uInt>(std::min<size_t>(n, UINT_MAX)); }
}  // namespace

int codec_fast_inflate_available() { return QUILLARCH_HAVE_ISAL ? 1 : 0; }

CodecInit InflateDecoder::init(InflateWrap wrap, InflateEngine engine) {
    release();
    s.reset(new (std::nothrow) State);
    if (!s) return CodecInit::failed;
#if QUILLARCH_HAVE_ISAL
    if (engine == InflateEngine::fastest) {
        s->fast = fast_inflate_new(wrap);
        if (s->fast) return CodecInit::ok;
        release();
        return CodecInit::failed;
    }
#else
    (void)engine;
#endif
    // -15: a 32 KiB window, no header. 15 + 32: the same window, a gzip or
    // a zlib header recognised on its own.
    if (inflateInit2(&s->z, wrap == InflateWrap::raw ? -15 : 47) != Z_OK) {
        release();
        return CodecInit::failed;
    }
    s->zlib_on = true;
    return CodecInit::ok;
}

int InflateDecoder::reset() {
    if (!s) return -1;
#if QUILLARCH_HAVE_ISAL
    if (s->fast) {
        fast_inflate_restart(s->fast);
        return 0;
    }
#endif
    if (inflateReset(&s->z) == Z_OK) return 0;
    release();
    return -1;
}

bool InflateDecoder::holds_input() const {
#if QUILLARCH_HAVE_ISAL
    if (s && s->fast) return fast_inflate_holds_input(s->fast);
#endif
    return false;
}

CodecStep InflateDecoder::step(CodecIn in, CodecOut out) {
#if QUILLARCH_HAVE_ISAL
    if (s->fast) return fast_inflate_step(s->fast, in, out);
#endif
    z_stream &z = s->z;
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = clamp32(in.size());
    z.next_out = out.data();
    z.avail_out = clamp32(out.size());
    const uInt in_space = z.avail_in, out_space = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    CodecStep r;
    r.consumed = in_space - z.avail_in;
    r.produced = out_space - z.avail_out;
    r.code = rc;
    // Z_BUF_ERROR only says no progress was possible with what was given.
    if (rc == Z_STREAM_END) {
        r.status = CodecStatus::end;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        r.status = CodecStatus::error;
        r.text = z.msg;
    }
    return r;
}

template <>
void CodecStateFree<InflateDecoder::State>::operator()(InflateDecoder::State *s) const noexcept {
    if (s->zlib_on) inflateEnd(&s->z);
#if QUILLARCH_HAVE_ISAL
    fast_inflate_free(s->fast);
#endif
    delete s;
}
