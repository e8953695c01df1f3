// Fuzzes the parallel bzip2 decoder against the serial filter: the first
// byte picks the read sizes; both must return the same counts, bytes and
// message on every read, whatever the input.
#include "fuzz_walk.h"

#include "codecs/bzip2_parallel.h"
#include "readers/readers.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMaxOut = 16u << 20;  // enough of a bomb

struct Trace {
    std::vector<int64_t> counts;
    std::string data, err;
};

template <typename Read>
Trace drain(Read &&read, uint8_t ctl) {
    static unsigned char buf[1 << 18];
    Trace t;
    uint64_t k = ctl;
    for (;;) {
        k = k * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint64_t len = ctl & 1 ? 1 + (k >> 33) % sizeof buf : (ctl & 2 ? 4096 : sizeof buf);
        const int64_t n = read(buf, len);
        t.counts.push_back(n);
        if (n < 0) t.err = g_err;
        if (n <= 0 || t.data.size() > kMaxOut) break;
        t.data.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string path = fuzz::write_file("f.bz2", data + 1, size - 1);
    StreamFilter *f = nullptr;
    Bzip2Parallel *p = nullptr;
    if (filter_open(path.c_str(), "f.bz2", QUILLARCH_FMT_BZIP2, &f) == 0 &&
        bzip2_parallel_open(path.c_str(), 3, &p, false) == 0 && p) {
        const Trace serial = drain([&](void *b, uint64_t n) { return filter_read(f, b, n); }, data[0]);
        const Trace parallel = drain([&](void *b, uint64_t n) { return bzip2_parallel_read(p, b, n); }, data[0]);
        if (serial.counts != parallel.counts || serial.data != parallel.data || serial.err != parallel.err)
            __builtin_trap();
    }
    if (f) filter_close(f);
    if (p) bzip2_parallel_close(p);
    unlink(path.c_str());
    return 0;
}
