// Fuzzes the zip reader on a file: the central directory index, then the
// entry workers and every method decoder, with one or two workers.
#include "fuzz_walk.h"

#include "readers/readers.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string path = fuzz::write_file("f.zip", data + 1, size - 1);
    ZipIndex *index = nullptr;
    if (zip_read_index(path.c_str(), &index) == 0) {
        fuzz::FuzzWalk fw((data[0] & 1) ? 2 : 1);
        zip_walk(&fw.w, index, "", 0);  // frees the index
    }
    unlink(path.c_str());
    return 0;
}
