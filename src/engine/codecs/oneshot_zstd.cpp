// One-shot zstd decoding with an optional raw or trained dictionary.
#include "oneshot.h"

#include <zstd.h>

// Decodes through a context made for this call and freed before the result is judged; ok needs
// exactly dst_len bytes.
OneshotResult oneshot_zstd(const unsigned char *src, size_t src_len, unsigned char *dst,
                           size_t dst_len, const unsigned char *dict, size_t dict_len) {
    OneshotResult r;
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    if (!dctx) {
        r.init_failed = true;
        return r;
    }
    if (dict && dict_len) ZSTD_DCtx_loadDictionary(dctx, dict, dict_len);
    size_t n = ZSTD_decompressDCtx(dctx, dst, dst_len, src, src_len);
    ZSTD_freeDCtx(dctx);
    // zstd errors are size_t values near the top of the range, negative here;
    // oneshot_zstd_error_name casts them back.
    r.code = static_cast<long long>(n);
    if (!ZSTD_isError(n)) {
        r.produced = n;
        r.ok = n == dst_len;
    }
    return r;
}

const char *oneshot_zstd_error_name(long long code) {
    return ZSTD_getErrorName(static_cast<size_t>(code));
}
