// One-shot LZ4 block decoding (the block format, not frames) with the safe
// decoder, optionally against a dictionary.
#include "oneshot.h"

#include <lz4.h>

#include <climits>

OneshotResult oneshot_lz4_block(const unsigned char *src, size_t src_len, unsigned char *dst,
                                size_t dst_len, const unsigned char *dict, size_t dict_len) {
    OneshotResult r;
    // The block interface takes signed 32-bit sizes.
    if (src_len > INT_MAX || dst_len > INT_MAX || dict_len > INT_MAX) {
        r.code = -1;
        return r;
    }
    const char *in = reinterpret_cast<const char *>(src);
    char *out = reinterpret_cast<char *>(dst);
    int n = dict && dict_len
                ? LZ4_decompress_safe_usingDict(in, out, static_cast<int>(src_len), static_cast<int>(dst_len),
                                                reinterpret_cast<const char *>(dict), static_cast<int>(dict_len))
                : LZ4_decompress_safe(in, out, static_cast<int>(src_len), static_cast<int>(dst_len));
    r.code = n;
    if (n > 0) r.produced = static_cast<size_t>(n);
    r.ok = n >= 0 && static_cast<size_t>(n) == dst_len;
    return r;
}
