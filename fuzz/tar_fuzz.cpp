// Fuzzes the tar reader on an in-memory stream: headers, long names, pax
// records, sizes and padding, with short reads picked by the first byte.
#include "fuzz_walk.h"

#include "readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::FuzzWalk fw;
    fuzz::MemStream ms{data + 1, size - 1};
    ms.step = data[0] & 1 ? 1 + data[0] % 61 : SIZE_MAX;
    tar_walk(&fw.w, "", 0, ByteStream{fuzz::mem_read, fuzz::mem_close, &ms});
    return 0;
}
