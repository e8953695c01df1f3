// bzip2 decoding through libbzip2, one stream at a time.
#include "codecs.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

static_assert(kBzip2UnexpectedEof == BZ_UNEXPECTED_EOF);

struct Bzip2Decoder::State {
    bz_stream b{};
};

namespace {
unsigned clamp32(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX)); }
}  // namespace

CodecInit Bzip2Decoder::init() {
    release();
    s.reset(new (std::nothrow) State);
    if (!s) return CodecInit::failed;
    // Verbosity 0, small 0: the fast decoder, not the reduced-memory one.
    if (BZ2_bzDecompressInit(&s->b, 0, 0) != BZ_OK) {
        s.reset();
        return CodecInit::failed;
    }
    return CodecInit::ok;
}

// libbzip2 has no reset: the state is ended and made afresh in place.
int Bzip2Decoder::reset() {
    if (!s) return -1;
    BZ2_bzDecompressEnd(&s->b);
    s->b = bz_stream{};
    if (BZ2_bzDecompressInit(&s->b, 0, 0) == BZ_OK) return 0;
    s.reset();
    return -1;
}

CodecStep Bzip2Decoder::step(CodecIn in, CodecOut out) {
    bz_stream &b = s->b;
    b.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    b.avail_in = clamp32(in.size());
    b.next_out = reinterpret_cast<char *>(out.data());
    b.avail_out = clamp32(out.size());
    const unsigned in_space = b.avail_in, out_space = b.avail_out;
    const int rc = BZ2_bzDecompress(&b);
    CodecStep r;
    r.consumed = in_space - b.avail_in;
    r.produced = out_space - b.avail_out;
    r.code = rc;
    if (rc == BZ_STREAM_END)
        r.status = CodecStatus::end;
    else if (rc != BZ_OK)
        r.status = CodecStatus::error;
    return r;
}

template <>
void CodecStateFree<Bzip2Decoder::State>::operator()(Bzip2Decoder::State *s) const noexcept {
    BZ2_bzDecompressEnd(&s->b);  // harmless on a stream never initialised
    delete s;
}
