// Fuzzes format detection on arbitrary bytes and names.
#include "core/core.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Ten bytes starting with 4 give bytes 1-3 as the name and 4-9 as content; a split equal to
    // size leaves no content.
    size_t split = size ? data[0] % (size + 1) : 0;
    std::string name(reinterpret_cast<const char *>(data) + (split ? 1 : 0), split ? split - 1 : 0);
    name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
    sniff_magic(data + split, size - split, name.c_str());
    // A null name is a separate case from the empty one a zero split gives.
    sniff_magic(data + split, size - split, nullptr);
    return 0;
}
