// One-shot decoders: a whole compressed block in, exactly its decoded bytes
// out, in one library call. Each returns the library's own result code so the
// caller can put it in its message; none of them sets g_err or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

struct OneshotResult {
    bool ok = false;          // decoded, and exactly dst_len bytes came out
    bool init_failed = false; // the library context could not be created
    long long code = 0;       // the library's result code (see each decoder)
    size_t produced = 0;      // bytes written to dst
};

// The two ways a one-shot call fails before decoding: refused with the
// library's code for it, or no library context.
inline OneshotResult oneshot_refused(long long code) {
    OneshotResult r;
    r.code = code;
    return r;
}
inline OneshotResult oneshot_init_failed() {
    OneshotResult r;
    r.init_failed = true;
    return r;
}
// zlib and libbz2 count in 32 bits: one call cannot take 4 GiB in or out.
inline bool oneshot_fits_32(size_t src_len, size_t dst_len) {
    return src_len <= UINT32_MAX && dst_len <= UINT32_MAX;
}

// zlib inflate with window_bits (-15 raw deflate, 31 gzip); with a dictionary,
// its last 32 KiB are the preset dictionary (raw deflate only). code: zlib's
// result of the one inflate call. Inputs or outputs of 4 GiB or more fail
// without decoding (zlib's counts are 32-bit).
OneshotResult oneshot_inflate(const unsigned char *src, size_t src_len, unsigned char *dst,
                              size_t dst_len, int window_bits, const unsigned char *dict,
                              size_t dict_len);

// zstd frame(s) with an optional dictionary. code: the size_t result of
// ZSTD_decompressDCtx (an error code when ZSTD_isError says so).
OneshotResult oneshot_zstd(const unsigned char *src, size_t src_len, unsigned char *dst,
                           size_t dst_len, const unsigned char *dict, size_t dict_len);
// The library's name for a zstd result code.
const char *oneshot_zstd_error_name(long long code);

// LZ4 block (not frame) with the safe decoder, optionally against a
// dictionary. code: the decoder's return (bytes or a negative error); sizes of
// 2 GiB or more fail with -1.
OneshotResult oneshot_lz4_block(const unsigned char *src, size_t src_len, unsigned char *dst,
                                size_t dst_len, const unsigned char *dict, size_t dict_len);

// One .xz stream, no memory limit. code: lzma_ret of the one lzma_code call.
OneshotResult oneshot_xz(const unsigned char *src, size_t src_len, unsigned char *dst,
                         size_t dst_len);

// One bzip2 stream. code: the BZ_* result of the one BZ2_bzDecompress call.
OneshotResult oneshot_bzip2(const unsigned char *src, size_t src_len, unsigned char *dst,
                            size_t dst_len);

// A raw Snappy block (no framing). code: 0 on success, -1 on any fault.
OneshotResult oneshot_snappy(const unsigned char *src, size_t src_len, unsigned char *dst,
                             size_t dst_len);

// Brotli through BrotliDecoderDecompress of a decoder library loaded at run
// time, so the product does not link it.
using BrotliDecodeFn = int (*)(size_t encoded_size, const uint8_t *encoded, size_t *decoded_size,
                               uint8_t *decoded);
// Loads library and finds the function; null when either is missing. Takes
// the name so that a test can name a library that does not exist.
BrotliDecodeFn brotli_resolve(const char *library);
// The function from "libbrotlidec.so.1", resolved once per process (the
// library stays loaded); null when it cannot be had.
BrotliDecodeFn brotli_system_decoder();
// 1 when the brotli decoder library can be loaded.
int brotli_decoder_available();
// One-shot decode with fn. code: the call's result (1 success); init_failed
// when fn is null.
OneshotResult oneshot_brotli(BrotliDecodeFn fn, const unsigned char *src, size_t src_len,
                             unsigned char *dst, size_t dst_len);
