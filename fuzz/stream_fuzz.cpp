// Fuzzes the single-stream filter: the first byte picks the codec (and the
// name that tells xz from legacy lzma) and the size of each read.
#include "fuzz_walk.h"

#include "readers/readers.h"

#include <unistd.h>

namespace {
struct Kind {
    FormatKind kind;
    const char *name;
};
constexpr Kind kKinds[] = {
    {QUILLARCH_FMT_GZIP, "f.gz"}, {QUILLARCH_FMT_BZIP2, "f.bz2"}, {QUILLARCH_FMT_XZ, "f.xz"},
    {QUILLARCH_FMT_XZ, "f.lzma"}, {QUILLARCH_FMT_ZSTD, "f.zst"},  {QUILLARCH_FMT_LZ4, "f.lz4"},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const Kind &k = kKinds[(data[0] & 7) % (sizeof kKinds / sizeof kKinds[0])];
    const std::string path = fuzz::write_file(k.name, data + 1, size - 1);
    const uint64_t step = data[0] & 0x40 ? 1 + (data[0] >> 3) % 8 * 509 : 65536;
    StreamFilter *f = nullptr;
    if (filter_open(path.c_str(), k.name, k.kind, &f) == 0) {
        static unsigned char buf[65536];
        uint64_t total = 0;
        for (;;) {
            int64_t n = filter_read(f, buf, step);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
            if (total > (64u << 20)) break;  // a bomb: enough has been decoded
        }
        filter_close(f);
    }
    unlink(path.c_str());
    return 0;
}
