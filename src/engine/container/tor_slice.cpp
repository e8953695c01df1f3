// Decoding one whole slice by its codec id through the one-shot decoders,
// with the "torgpu: ..." message for each codec's failure.
#include "container.h"

#include "../codecs/oneshot.h"

#include <cstring>

// Decodes one slice in a single call, turning a codec's result into 0 or a per-thread error
// message with a failing return. The caller provides both buffers: src with comp_size bytes and
// dst with room for uncomp_size. Brotli has its own function because its decoder is passed in as a
// pointer, so a missing library is reported apart from bad data. Where a codec can fail to set up,
// init_failed is tested before ok, since both would otherwise give the decode message.
int tor_decode_brotli(BrotliDecodeFn fn, const TorSlice *s, const unsigned char *src, unsigned char *dst) {
    OneshotResult r = oneshot_brotli(fn, src, static_cast<size_t>(s->comp_size), dst, static_cast<size_t>(s->uncomp_size));
    if (r.init_failed) return set_err("torgpu: libbrotlidec.so.1 not available for brotli slice");
    if (!r.ok) return set_err("torgpu: brotli slice decode failed");
    return 0;
}

int tor_decode_slice(const TorContainer *c, const TorSlice *s, const unsigned char *src, unsigned char *dst) {
    const size_t in = static_cast<size_t>(s->comp_size), out = static_cast<size_t>(s->uncomp_size);
    // Without a dictionary the decoders get a null pointer with length 0. Only deflate, zstd and
    // lz4 receive it.
    const unsigned char *dict = c->dict_len ? c->dict.data() : nullptr;
    const size_t dict_len = static_cast<size_t>(c->dict_len);
    OneshotResult r;
    switch (s->codec) {
    case kCodecStore:
        // The length is uncomp_size, so src must hold at least that many bytes; an empty slice
        // skips memcpy, whose pointers must be valid even for length 0.
        if (out) std::memcpy(dst, src, out);
        return 0;
    case kCodecDeflate:
    case kCodecGzip: {
        const bool gz = s->codec == kCodecGzip;
        // In zlib's window-bits convention 31 is 15 + 16, a 32 KiB window with gzip wrapping,
        // while -15 means raw deflate with no header or trailer.
        r = oneshot_inflate(src, in, dst, out, gz ? 31 : -15, gz ? nullptr : dict, gz ? 0 : dict_len);
        if (r.init_failed) return set_err("torgpu: inflateInit failed");
        if (!r.ok)
            return set_err("torgpu: %s slice decode failed (zlib %d, %zu/%zu bytes)", gz ? "gzip" : "deflate",
                           static_cast<int>(r.code), r.produced, out);
        return 0;
    }
    case kCodecZstd:
        r = oneshot_zstd(src, in, dst, out, dict, dict_len);
        if (r.init_failed) return set_err("torgpu: ZSTD_createDCtx failed");
        // A code equal to the produced count is a byte count rather than a zstd error, so it is
        // reported as a size mismatch.
        if (!r.ok)
            return set_err("torgpu: zstd slice decode failed: %s",
                           r.produced == static_cast<size_t>(r.code) ? "size mismatch" : oneshot_zstd_error_name(r.code));
        return 0;
    case kCodecLz4:
        r = oneshot_lz4_block(src, in, dst, out, dict, dict_len);
        if (!r.ok) return set_err("torgpu: lz4 slice decode failed (%d/%zu)", static_cast<int>(r.code), out);
        return 0;
    case kCodecSnappy:
        r = oneshot_snappy(src, in, dst, out);
        if (!r.ok) return set_err("torgpu: snappy slice decode failed");
        return 0;
    case kCodecXz:
        r = oneshot_xz(src, in, dst, out);
        if (r.init_failed) return set_err("torgpu: lzma decoder init failed");
        if (!r.ok)
            return set_err("torgpu: xz slice decode failed (%d, %zu/%zu)", static_cast<int>(r.code), r.produced, out);
        return 0;
    case kCodecBrotli:
        return tor_decode_brotli(brotli_system_decoder(), s, src, dst);
    case kCodecBzip2:
        r = oneshot_bzip2(src, in, dst, out);
        if (r.init_failed) return set_err("torgpu: bz2 init failed");
        if (!r.ok)
            return set_err("torgpu: bzip2 slice decode failed (%d, %zu/%zu)", static_cast<int>(r.code), r.produced,
                           out);
        return 0;
    // Containers not marked native go through tor_run_tool instead of this switch.
    default:
        return set_err("torgpu: codec %s has no native decoder", tor_codec_name(s->codec));
    }
}
