// zstd decoding through a zstd stream, frame after frame.
#include "codecs.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>

struct ZstdDecoder::State {
    ZSTD_DStream *ds = nullptr;
};

CodecInit ZstdDecoder::init() {
    release();
    s = new (std::nothrow) State;
    if (!s) return CodecInit::failed;
    s->ds = ZSTD_createDStream();
    if (!s->ds || ZSTD_isError(ZSTD_initDStream(s->ds))) {
        release();
        return CodecInit::failed;
    }
    return CodecInit::ok;
}

int ZstdDecoder::reset() {
    if (s && !ZSTD_isError(ZSTD_initDStream(s->ds))) return 0;
    return -1;
}

// The library's hint is 0 exactly when a frame has been decoded and flushed.
CodecStep ZstdDecoder::step(CodecIn in, CodecOut out) {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const size_t rc = ZSTD_decompressStream(s->ds, &ob, &ib);
    CodecStep r;
    r.consumed = ib.pos;
    r.produced = ob.pos;
    if (ZSTD_isError(rc)) {
        r.status = CodecStatus::error;
        r.code = static_cast<int>(ZSTD_getErrorCode(rc));
        r.text = ZSTD_getErrorName(rc);
    } else if (rc == 0) {
        r.status = CodecStatus::end;
    }
    return r;
}

void ZstdDecoder::release() {
    if (!s) return;
    ZSTD_freeDStream(s->ds);  // accepts null
    delete s;
    s = nullptr;
}
