// Fuzzes the raw Snappy block decoder: the first two bytes give the output
// room (so both too little and too much room are tried), the rest is the block.
#include "codecs/oneshot.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t room = (static_cast<size_t>(data[0]) << 8 | data[1]) * 4;
    std::vector<unsigned char> out(room ? room : 1);
    oneshot_snappy(data + 2, size - 2, out.data(), room);
    return 0;
}
