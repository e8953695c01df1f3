// lz4 frame decoding through liblz4's frame decoder.
#include "codecs.h"

#include <lz4frame.h>

#include <new>

template <>
struct Lz4Decoder::State {
    LZ4F_dctx *dctx = nullptr;
};

template <>
bool Lz4Decoder::open(State &state) {
    return !LZ4F_isError(LZ4F_createDecompressionContext(&state.dctx, LZ4F_VERSION));
}

template <>
CodecInit Lz4Decoder::init() {
    return frame_init(*this);
}

template <>
int Lz4Decoder::reset() {
    if (!s) return -1;
    LZ4F_resetDecompressionContext(s->dctx);
    return 0;
}

// The library's hint is 0 exactly when a frame has been fully decoded.
template <>
CodecStep Lz4Decoder::step(CodecIn in, CodecOut out) {
    size_t produced = out.size(), consumed = in.size();
    const size_t rc = LZ4F_decompress(s->dctx, out.data(), &produced, in.data(), &consumed, nullptr);
    const bool failed = LZ4F_isError(rc);
    // Errors come back as -code.
    return frame_step(consumed, produced, failed ? LZ4F_getErrorName(rc) : nullptr,
                      failed ? static_cast<int>(-static_cast<long long>(rc)) : 0, rc == 0);
}

template <>
void CodecStateFree<Lz4Decoder::State>::operator()(Lz4Decoder::State *s) const noexcept {
    if (s->dctx) LZ4F_freeDecompressionContext(s->dctx);
    delete s;
}
