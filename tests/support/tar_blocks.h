// Raw tar building blocks for tests that need headers fx::tar does not write:
// GNU long names and links, pax records, hand-edited fields and checksums.
#pragma once

#include "support/fixtures.h"

namespace fx {

// Rewrites the checksum of a 512-byte header; signed_sum adds the bytes as
// signed chars, as some old writers did.
void tar_seal(Bytes &header, bool signed_sum = false);
// Data padded with zero bytes to a multiple of 512.
Bytes tar_pad(const Bytes &data);
// A metadata header of `type` ('L', 'K', 'x', 'g') followed by its padded data.
Bytes tar_meta(char type, const Bytes &data);
// One pax record, "<length> <key>=<value>\n", its length counting itself.
Bytes pax_record(const std::string &key, const std::string &value);
// A ustar header and its padded data (fx::tar's layout, no end blocks).
Bytes tar_member(const TarMember &m);

}  // namespace fx
