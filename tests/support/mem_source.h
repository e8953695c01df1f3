// Sources over bytes held in memory, for calling operation callbacks directly:
// whole or in small pieces, optionally failing part-way like a corrupt member.
#pragma once

#include "quillarch.h"

#include <cstdint>
#include <string>

namespace fx {

struct MemSource {
    std::string data;
    size_t piece = SIZE_MAX;      // largest count one read returns
    size_t fail_at = SIZE_MAX;    // a read starting at this offset fails
    size_t pos = 0;
    int reads = 0;                // read calls made
    explicit MemSource(std::string bytes, size_t piece_size = SIZE_MAX, size_t fail_offset = SIZE_MAX)
        : data(std::move(bytes)), piece(piece_size), fail_at(fail_offset) {}
    Source source() { return Source{read, this}; }
    // Fails with "corrupt test member" when it reaches fail_at.
    static int64_t read(void *ctx, void *buf, uint64_t len);
};

// An Entry of a regular member named name inside chain.
Entry file_entry(const char *name, const char *chain = "", uint32_t mode = 0644);

}  // namespace fx
