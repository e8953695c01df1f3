// Deflate decoding (raw, or behind a gzip or zlib header) through zlib.
#include "codecs.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

struct InflateDecoder::State {
    z_stream z{};
};

namespace {
// zlib counts buffer space in 32-bit units.
uInt clamp32(size_t n) { return static_cast<uInt>(std::min<size_t>(n, UINT_MAX)); }
}  // namespace

int codec_fast_inflate_available() { return 0; }

CodecInit InflateDecoder::init(InflateWrap wrap) {
    release();
    s = new (std::nothrow) State;
    if (!s) return CodecInit::failed;
    // -15: a 32 KiB window, no header. 15 + 32: the same window, a gzip or
    // a zlib header recognised on its own.
    if (inflateInit2(&s->z, wrap == InflateWrap::raw ? -15 : 47) != Z_OK) {
        delete s;
        s = nullptr;
        return CodecInit::failed;
    }
    return CodecInit::ok;
}

int InflateDecoder::reset() {
    if (s && inflateReset(&s->z) == Z_OK) return 0;
    release();
    return -1;
}

CodecStep InflateDecoder::step(CodecIn in, CodecOut out) {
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

void InflateDecoder::release() {
    if (!s) return;
    inflateEnd(&s->z);
    delete s;
    s = nullptr;
}
