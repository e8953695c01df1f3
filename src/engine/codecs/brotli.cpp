// Brotli through the system's decoder library, loaded at the first use with
// dlopen so that the product does not link it: only BrotliDecoderDecompress.
#include "oneshot.h"

#include <dlfcn.h>


BrotliDecodeFn brotli_resolve(const char *library) {
    void *h = dlopen(library, RTLD_LAZY);
    if (!h) return nullptr;
    void *sym = dlsym(h, "BrotliDecoderDecompress");
    if (!sym) {
        dlclose(h);
        return nullptr;
    }
    return reinterpret_cast<BrotliDecodeFn>(sym);
}

BrotliDecodeFn brotli_system_decoder() {
    // Loaded once per process; the handle stays open for the process's life.
    static const BrotliDecodeFn fn = brotli_resolve("libbrotlidec.so.1");
    return fn;
}

int brotli_decoder_available() { return brotli_system_decoder() != nullptr; }

OneshotResult oneshot_brotli(BrotliDecodeFn fn, const unsigned char *src, size_t src_len,
                                  unsigned char *dst, size_t dst_len) {
    OneshotResult r;
    if (!fn) {
        r.init_failed = true;
        return r;
    }
    size_t out = dst_len;
    int rc = fn(src_len, src, &out, dst);
    r.code = rc;
    if (rc) r.produced = out;
    r.ok = rc == 1 && out == dst_len;  // BROTLI_DECODER_RESULT_SUCCESS
    return r;
}
