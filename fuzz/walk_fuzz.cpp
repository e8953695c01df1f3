// Fuzzes the whole walk: the input is written to a file whose name is chosen
// by the first byte (so the name rules route it to every reader), then
// tested with small limits so bombs stay cheap.
#include "quillarch.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const char *const kNames[] = {"f.zip", "f.tar", "f.tar.gz", "f.gz",  "f.bz2", "f.xz",
                              "f.lzma", "f.zst", "f.lz4",   "f.bin", "f.tgz", "f.txz"};

std::string scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/quillarch-fuzz-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) abort();
        setenv("TMPDIR", d, 1);
        return std::string(d);
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string path = scratch_dir() + "/" + kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    Limits lim;
    quillarch_limits_default(&lim);
    lim.max_total = 64 << 20;
    lim.max_entries = 10000;
    lim.max_depth = 3;
    lim.threads = (data[0] & 0x80) ? 4 : 1;
    quillarch_test(path.c_str(), &lim, nullptr);
    unlink(path.c_str());
    return 0;
}
