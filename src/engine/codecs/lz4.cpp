// lz4 frame decoding through liblz4's frame decoder.
#include "codecs.h"

#include <lz4frame.h>

#include <new>

struct Lz4Decoder::State {
    LZ4F_dctx *dctx = nullptr;
};

CodecInit Lz4Decoder::init() {
    release();
    s = new (std::nothrow) State;
    if (!s) return CodecInit::failed;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&s->dctx, LZ4F_VERSION))) {
        release();
        return CodecInit::failed;
    }
    return CodecInit::ok;
}

int Lz4Decoder::reset() {
    if (!s) return -1;
    LZ4F_resetDecompressionContext(s->dctx);
    return 0;
}

// The library's hint is 0 exactly when a frame has been fully decoded.
CodecStep Lz4Decoder::step(CodecIn in, CodecOut out) {
    size_t produced = out.size(), consumed = in.size();
    const size_t rc = LZ4F_decompress(s->dctx, out.data(), &produced, in.data(), &consumed, nullptr);
    CodecStep r;
    r.consumed = consumed;
    r.produced = produced;
    if (LZ4F_isError(rc)) {
        r.status = CodecStatus::error;
        r.code = static_cast<int>(-static_cast<long long>(rc));  // errors come back as -code
        r.text = LZ4F_getErrorName(rc);
    } else if (rc == 0) {
        r.status = CodecStatus::end;
    }
    return r;
}

void Lz4Decoder::release() {
    if (!s) return;
    if (s->dctx) LZ4F_freeDecompressionContext(s->dctx);
    delete s;
    s = nullptr;
}
