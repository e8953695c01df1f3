// Fuzzes the whole walk: the input is written to a file whose name is chosen
// by the first byte (so the name rules route it to every reader), then
// tested with small limits so bombs stay cheap.
#include "fuzz_input.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string path = fuzz::write_input(fuzz::scratch_dir(), data, size);
    Limits lim = fuzz::limits(data[0], 10000);
    quillarch_test(path.c_str(), &lim, nullptr);
    unlink(path.c_str());
    return 0;
}
