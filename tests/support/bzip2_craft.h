// bzip2 streams made to order for decoder tests: any block size, and blocks
// that hide block and end-of-stream magics inside their own data.
#pragma once

#include "support/fixtures.h"

#include <cstdint>
#include <vector>

namespace fx {

// One bzip2 stream of data written by libbz2 at block size level (1..9).
Bytes bzip2_level(const Bytes &data, int level);
// Bit offsets of every block magic in stream.
std::vector<uint64_t> bzip2_block_bits(const Bytes &stream);
// The single stream `stream` with `copies` block magics and end-of-stream
// magics written as unused selectors of the block whose magic is at bit
// `block` (its table must have 4 or more groups): libbz2 decodes it to the
// same bytes, but a search for magics finds false boundaries inside it.
Bytes bzip2_hide_magics(const Bytes &stream, uint64_t block, int copies);

}  // namespace fx
