// Fuzzes the slice container route: the input is walked as a WELGPU01 file
// (the name routes it there even without the magic), tested with small
// limits; the tool route is compiled out of fuzz builds, so no input starts
// a program.
#include "fuzz_input.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string path = fuzz::write_file("f.welgpu", data + 1, size - 1);
    Limits lim = fuzz::limits(data[0], 100);
    lim.max_entry = 4 << 20;
    quillarch_test(path.c_str(), &lim, nullptr);
    char line[512];
    quillarch_torgpu_describe(path.c_str(), line, sizeof line);
    unlink(path.c_str());
    return 0;
}
