// One-shot zlib inflate of a raw deflate block (with an optional preset
// dictionary) or of one gzip member.
#include "oneshot.h"

#include <zlib.h>

#include <cstdint>

OneshotResult oneshot_inflate(const unsigned char *src, size_t src_len, unsigned char *dst,
                              size_t dst_len, int window_bits, const unsigned char *dict,
                              size_t dict_len) {
    if (!oneshot_fits_32(src_len, dst_len)) return oneshot_refused(Z_BUF_ERROR);
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return oneshot_init_failed();
    OneshotResult r;
    if (dict && dict_len && window_bits < 0) {
        // Deflate's window is 32 KiB: only the dictionary's tail can be referenced.
        const size_t keep = dict_len < 32768 ? dict_len : 32768;
        inflateSetDictionary(&z, dict + (dict_len - keep), static_cast<uInt>(keep));
    }
    z.next_in = const_cast<Bytef *>(src);
    z.avail_in = static_cast<uInt>(src_len);
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(dst_len);
    int rc = inflate(&z, Z_FINISH);
    r.code = rc;
    r.produced = z.total_out;
    inflateEnd(&z);
    r.ok = (rc == Z_OK || rc == Z_STREAM_END) && r.produced == dst_len;
    return r;
}
