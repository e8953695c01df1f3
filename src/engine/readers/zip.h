// Native zip reader, internal declarations: the index built from the central
// directory, and the per-member decoder behind each member's Source.
#pragma once

#include "readers.h"

#include "../codecs/codecs.h"

#include <string>
#include <vector>

// One member as the central directory describes it.
struct ZipEntryInfo {
    const char *name;  // NUL-terminated, points into ZipIndex::names
    uint16_t method;
    uint16_t flags;
    uint32_t crc;
    uint64_t comp_size;
    uint64_t uncomp_size;
    uint64_t local_offset;
    uint32_t mode;  // upper 16 bits of the external attributes
    int32_t is_dir;
    int32_t is_link;
};

// The members in central-directory order; read-only while workers run.
struct ZipIndex {
    std::vector<ZipEntryInfo> entries;
    uint64_t count = 0;
    std::string path;  // the workers open the archive again by it
    HeapBuffer names;  // every member's name with its NUL, back to back
};

// The compression methods read natively, by their numbers in the format.
enum : uint16_t { kZipStored = 0, kZipDeflate = 8, kZipBzip2 = 12, kZipLzma = 14, kZipZstd = 93, kZipXz = 95 };
// General purpose flag bits.
enum : uint16_t {
    kZipFlagEncrypted = 0x0001,
    kZipFlagLzmaEos = 0x0002,  // method 14: the stream ends with an end marker
};

constexpr size_t kZipInBuf = 262144;  // compressed input read per chunk

// Decoders kept by one worker for every member it claims: set up once and
// reset per member (inflate, zstd), or made afresh per member and released
// after it (bzip2, liblzma).
struct ZipDecoders {
    InflateDecoder inflate;
    Bzip2Decoder bzip2;
    XzDecoder xz;
    ZstdDecoder zstd;
};

// The Source context of the member being decoded. Everything but the
// worker-owned input buffer and decoder states is reset per member.
struct ZipReader {
    int fd = -1;                        // the worker's descriptor on the archive
    const ZipEntryInfo *info = nullptr;
    uint64_t file_pos = 0;              // offset of the next compressed byte
    uint64_t comp_remaining = 0;        // compressed bytes not yet read
    uint64_t decoded = 0;               // decoded bytes handed out
    uint32_t crc = 0;                   // running CRC-32 of the decoded bytes
    int at_end = 0;
    int verified = 0;
    int lzma_header = 0;                // method 14: the data header is still to be read
    unsigned char *inbuf = nullptr;     // kZipInBuf bytes, owned by the worker
    uint64_t in_pos = 0, in_len = 0;    // unconsumed range of inbuf
    ZipDecoders *dec = nullptr;
};

// Sets up the decoder of r->info's method; r->fd, file_pos, inbuf and dec
// are already set. Fails with the unsupported-method or init message.
int zip_decoder_setup(ZipReader *r);
// Ends the decoders that hold per-member state.
void zip_decoder_release(ZipReader *r);
// The member's Source read: decodes into buf, verifies CRC and size at the end.
int64_t zip_reader_read(void *reader, void *buf, uint64_t len);
