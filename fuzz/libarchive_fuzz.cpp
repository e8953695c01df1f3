// Fuzzes the libarchive route: the input is read as an archive of any format
// and filter libarchive knows, and every member is delivered and drained.
#include "fuzz_walk.h"

#include "backends/backends.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz::write_file("f.bin", data, size);
    fuzz::FuzzWalk fw;
    int announced = 0;
    libarchive_walk(&fw.w, path.c_str(), "", 0, &announced);
    unlink(path.c_str());
    return 0;
}
