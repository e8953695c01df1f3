// Slice container writers for tests and benchmarks: WELGPU01 files with any
// mix of codecs (encoded with the libraries' own encoders), empty slices, a
// dictionary, a stored name, and fields that can be overridden to make broken
// variants; ZOVUZO01 files with a given header text.
#pragma once

#include "support/fixtures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

using fx::Bytes;

// Codec ids of the container format.
enum : uint32_t {
    kStore = 0, kDeflate = 1, kZstd = 2, kLz4 = 3, kSnappy = 4, kGdeflate = 5, kXz = 8,
    kBrotli = 11, kGzip = 14, kBzip2 = 16,
};

struct Slice {
    uint32_t codec = kStore;
    Bytes data;                  // the decoded bytes
    std::optional<Bytes> stored; // stored bytes instead of data encoded with codec
    // Table fields written instead of the computed ones.
    std::optional<uint64_t> offset, comp_size, uncomp_size, reserved;
    std::optional<uint32_t> crc_uncomp, crc_comp, codec_field;
};

inline Slice slice(uint32_t codec, Bytes data) {
    Slice s;
    s.codec = codec;
    s.data = std::move(data);
    return s;
}

struct Container {
    std::string name;            // stored name (name_len 0 when empty)
    Bytes dict;                  // flag bit 0 is set when not empty
    Bytes gap;                   // bytes between name and table when there is no dictionary
    uint32_t default_codec = kZstd;
    std::vector<Slice> slices;
    // Header fields written instead of the computed ones.
    std::optional<uint32_t> version, header_len, flags;
    std::optional<uint64_t> original_size, slice_count, table_offset, name_len;
};

// The stored bytes of data under codec, against dict where the codec takes one.
Bytes encode(uint32_t codec, const Bytes &data, const Bytes &dict = {});
Bytes welgpu(const Container &c);
// "ZOVUZO01", json_len (or the given length), the text, the payload.
Bytes zovuzo(const std::string &json, const Bytes &payload = "payload",
             std::optional<uint32_t> json_len = std::nullopt);

// Bitwise CRC-32C, independent of the engine's.
uint32_t crc32c_ref(const Bytes &data);

// n slices of `each` bytes of text, codec by codec from codecs in turn.
Container many_slices(size_t n, size_t each, const std::vector<uint32_t> &codecs, uint32_t seed = 1);
// The concatenated decoded bytes of a container's slices.
Bytes decoded(const Container &c);

}  // namespace tw
