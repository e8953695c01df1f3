// A zip and zip64 writer for tests: members with every method the reader
// decodes (zip's own LZMA layout included), and knobs to break what the
// reader must check (CRC, sizes, local headers, directory order, records).
#pragma once

#include "support/fixtures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zw {

using fx::Bytes;

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kBzip2 = 12;
constexpr uint16_t kLzma = 14;
constexpr uint16_t kZstd = 93;
constexpr uint16_t kXz = 95;

struct Member {
    std::string name;
    Bytes data;                 // the member's uncompressed content
    uint16_t method = kStored;
    bool lzma_eos = true;       // method 14: end marker written and flag bit 1 set
    bool lzma_as_xz = false;    // method 14 holding an .xz stream instead
    uint16_t flags = 0;         // ORed into the general purpose flags (bit 0: encrypted)
    uint32_t unix_mode = 0100644;  // upper 16 bits of the external attributes
    std::optional<Bytes> payload;          // stored bytes (default: data compressed by method)
    std::optional<uint32_t> crc;           // central CRC-32 (default: that of data)
    std::optional<uint64_t> uncomp_size;   // central sizes (default: the true ones)
    std::optional<uint64_t> comp_size;
    bool zip64 = false;            // sizes and offset through a zip64 block
    bool zip64_comp_only = false;  // only the compressed size through a zip64 block
    bool bad_local_header = false; // local signature broken
};

struct Options {
    std::string comment;
    bool zip64_end = false;        // zip64 record and locator even when not needed
    std::vector<size_t> cd_order;  // central-directory order (default: file order)
};

Bytes make_zip(const std::vector<Member> &members, const Options &opts = {});

Member file(const std::string &name, const Bytes &data, uint16_t method = kStored);
Member dir(const std::string &name);
Member symlink(const std::string &name, const std::string &target);

// The compressed payload a method stores for data.
Bytes compress(uint16_t method, const Bytes &data, bool lzma_eos = true, bool lzma_as_xz = false);
Bytes raw_deflate(const Bytes &data);
// Zip's LZMA layout: 2-byte version, 2-byte properties length, properties,
// raw LZMA1 with or without the end marker.
Bytes zip_lzma(const Bytes &data, bool eos);

// Raw records, for archives put together by hand.
Bytes end_record(uint16_t total, uint32_t cd_size, uint32_t cd_offset, const std::string &comment = "");
Bytes zip64_end_record(uint64_t total, uint64_t cd_size, uint64_t cd_offset);
Bytes zip64_locator(uint64_t record_offset);
Bytes local_header(const std::string &name, uint16_t method, uint32_t crc, uint32_t comp, uint32_t uncomp);
Bytes central_header(const std::string &name, uint16_t method, uint16_t flags, uint32_t crc, uint32_t comp,
                     uint32_t uncomp, uint32_t local_offset, uint32_t unix_mode = 0100644,
                     const Bytes &extra = "");

uint32_t crc32_of(const Bytes &data);

}  // namespace zw
