// zstd decoding through a zstd stream, frame after frame.
#include "codecs.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>

template <>
struct ZstdDecoder::State {
    ZSTD_DStream *ds = nullptr;
};

template <>
bool ZstdDecoder::open(State &state) {
    state.ds = ZSTD_createDStream();
    return state.ds && !ZSTD_isError(ZSTD_initDStream(state.ds));
}

template <>
CodecInit ZstdDecoder::init() {
    return frame_init(*this);
}

template <>
int ZstdDecoder::reset() {
    if (s && !ZSTD_isError(ZSTD_initDStream(s->ds))) return 0;
    return -1;
}

// The library's hint is 0 exactly when a frame has been decoded and flushed.
template <>
CodecStep ZstdDecoder::step(CodecIn in, CodecOut out) {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const size_t rc = ZSTD_decompressStream(s->ds, &ob, &ib);
    const bool failed = ZSTD_isError(rc);
    return frame_step(ib.pos, ob.pos, failed ? ZSTD_getErrorName(rc) : nullptr,
                      failed ? static_cast<int>(ZSTD_getErrorCode(rc)) : 0, rc == 0);
}

template <>
void CodecStateFree<ZstdDecoder::State>::operator()(ZstdDecoder::State *s) const noexcept {
    ZSTD_freeDStream(s->ds);  // accepts null
    delete s;
}
