// liblzma decoding: .xz streams (threaded where the library can), legacy
// .lzma files, and the raw LZMA1 data that zip members carry.
#include "codecs.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// The threaded stream decoder arrived in liblzma 5.4.
#if LZMA_VERSION >= 50040002
#define QUILLARCH_LZMA_MT 1
#else
#define QUILLARCH_LZMA_MT 0
#endif

struct XzDecoder::State {
    lzma_stream z = LZMA_STREAM_INIT;
};

namespace {

CodecInit made(lzma_ret rc) {
    if (rc == LZMA_OK) return CodecInit::ok;
    return rc == LZMA_MEM_ERROR ? CodecInit::failed : CodecInit::bad_properties;
}

}  // namespace

// Every init keeps the record's stream, so liblzma reuses what it can of the
// previous decoder's memory.
CodecInit XzDecoder::init_xz(bool concatenated, int threads) {
    if (!s) s.reset(new (std::nothrow) State);
    if (!s) return CodecInit::failed;
    const uint32_t flags = concatenated ? LZMA_CONCATENATED : 0;
    lzma_ret rc;
#if QUILLARCH_LZMA_MT
    if (threads >= 2) {
        // Never LZMA_FAIL_FAST: it changes which error a cut stream reports
        // and how many of its bytes come out first. Timeout 0: a step
        // returns only when its output is full or the input is used up.
        // Above memlimit_threading the library falls back to fewer threads
        // (down to one); nothing stops the decoder outright.
        lzma_mt mt{};
        mt.flags = flags;
        mt.threads = static_cast<uint32_t>(threads);
        mt.timeout = 0;
        constexpr uint64_t kPerThread = 48ull << 20, kCap = 1ull << 30;
        mt.memlimit_threading = std::min<uint64_t>(kCap, kPerThread * static_cast<uint64_t>(threads));
        mt.memlimit_stop = UINT64_MAX;
        rc = lzma_stream_decoder_mt(&s->z, &mt);
    } else
#endif
    {
        (void)threads;
        rc = lzma_stream_decoder(&s->z, UINT64_MAX, flags);
    }
    if (rc == LZMA_OK) return CodecInit::ok;
    release();
    return CodecInit::failed;
}

CodecInit XzDecoder::init_alone() {
    if (!s) s.reset(new (std::nothrow) State);
    if (!s) return CodecInit::failed;
    if (lzma_alone_decoder(&s->z, UINT64_MAX) == LZMA_OK) return CodecInit::ok;
    release();
    return CodecInit::failed;
}

CodecInit XzDecoder::init_lzma1(const unsigned char *props, size_t props_len, bool end_marker, uint64_t size) {
    if (!s) s.reset(new (std::nothrow) State);
    if (!s) return CodecInit::failed;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, props_len) != LZMA_OK) return CodecInit::bad_properties;
    auto *opts = static_cast<lzma_options_lzma *>(filters[0].options);
    if (!end_marker) {
        // The known size ends the stream; an end marker right there is
        // tolerated (UINT64_MAX, an unknown size, requires one).
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(*opts, size);
    }
    const lzma_ret rc = lzma_raw_decoder(&s->z, filters);
    free(opts);
    return made(rc);
}

CodecStep XzDecoder::step(CodecIn in, CodecOut out, bool finish) {
    lzma_stream &z = s->z;
    z.next_in = in.data();
    z.avail_in = in.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    const lzma_ret rc = lzma_code(&z, finish ? LZMA_FINISH : LZMA_RUN);
    CodecStep r;
    r.consumed = in.size() - z.avail_in;
    r.produced = out.size() - z.avail_out;
    r.code = static_cast<int>(rc);
    // LZMA_BUF_ERROR without `finish` only says no progress was possible;
    // with it, the input ended inside a stream.
    if (rc == LZMA_STREAM_END)
        r.status = CodecStatus::end;
    else if (rc != LZMA_OK && !(rc == LZMA_BUF_ERROR && !finish))
        r.status = CodecStatus::error;
    return r;
}

template <>
void CodecStateFree<XzDecoder::State>::operator()(XzDecoder::State *s) const noexcept {
    lzma_end(&s->z);
    delete s;
}
