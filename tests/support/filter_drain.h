// Reading a stream filter to its end in fixed pieces, for the tests of the
// filter and of the decoders behind it.
#pragma once

#include "readers/readers.h"
#include "support/fixtures.h"

#include <string>

namespace fx {

struct Drained {
    int open_rc = 0;
    int64_t last = 0;  // the final read's result: 0 at a clean end, -1 on failure
    Bytes data;
    std::string err;
};

// Opens a filter on path and reads it to its end (or first failure) in
// pieces of `chunk` bytes, then reads once more to see the end stays put.
Drained drain(const std::string &path, const std::string &name, FormatKind kind, size_t chunk, int threads = 1);

}  // namespace fx
