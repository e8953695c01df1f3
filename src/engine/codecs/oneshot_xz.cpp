// One-shot decoding of one .xz stream with liblzma.
#include "oneshot.h"

#include <lzma.h>

#include <cstdint>

// Feeds all input to the decoder in a single call and reports ok only when the stream ends having
// filled dst exactly.
OneshotResult oneshot_xz(const unsigned char *src, size_t src_len, unsigned char *dst,
                         size_t dst_len) {
    OneshotResult r;
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&z, UINT64_MAX, 0) != LZMA_OK) {
        r.init_failed = true;
        return r;
    }
    z.next_in = src;
    z.avail_in = src_len;
    z.next_out = dst;
    z.avail_out = dst_len;
    // LZMA_FINISH says no input follows, so a truncated stream cannot reach LZMA_STREAM_END.
    lzma_ret rc = lzma_code(&z, LZMA_FINISH);
    r.code = rc;
    r.produced = dst_len - z.avail_out;
    lzma_end(&z);
    r.ok = rc == LZMA_STREAM_END && r.produced == dst_len;
    return r;
}
