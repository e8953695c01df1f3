// One-shot decoding of one bzip2 stream with libbz2.
#include "oneshot.h"

#include <bzlib.h>

#include <cstdint>

// Decodes one whole bzip2 stream in a single libbz2 call, with a context made and freed here.
OneshotResult oneshot_bzip2(const unsigned char *src, size_t src_len, unsigned char *dst,
                            size_t dst_len) {
    if (!oneshot_fits_32(src_len, dst_len)) return oneshot_refused(BZ_PARAM_ERROR);
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return oneshot_init_failed();
    OneshotResult r;
    z.next_in = const_cast<char *>(reinterpret_cast<const char *>(src));
    z.avail_in = static_cast<unsigned>(src_len);
    z.next_out = reinterpret_cast<char *>(dst);
    z.avail_out = static_cast<unsigned>(dst_len);
    int rc = BZ2_bzDecompress(&z);
    r.code = rc;
    r.produced = dst_len - z.avail_out;
    BZ2_bzDecompressEnd(&z);
    // BZ_OK is not success: the input or dst ran out before the stream's end. A stream ending with
    // 10 of 100 dst bytes unused gives produced 90 and fails too.
    r.ok = rc == BZ_STREAM_END && r.produced == dst_len;
    return r;
}
