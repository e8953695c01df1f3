// Slice container writers: layout header, name, dictionary or gap, slice
// table, payloads; each slice encoded with its codec's library encoder.
#include "support/tor_writer.h"

#include <brotli/encode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace tw {

namespace {

// Lowest byte first, by shifting, so the result does not depend on the host's byte order.
void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

Bytes zstd_dict(const Bytes &data, const Bytes &dict) {
    Bytes out(ZSTD_compressBound(data.size()), '\0');
    ZSTD_CCtx *cc = ZSTD_createCCtx();
    size_t n = ZSTD_compress_usingDict(cc, out.data(), out.size(), data.data(), data.size(), dict.data(),
                                       dict.size(), 3);
    // The context is freed before the result is checked, so the throw below does not leak it.
    ZSTD_freeCCtx(cc);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

Bytes lz4_block(const Bytes &data, const Bytes &dict) {
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
    int n;
    // A dictionary needs the streaming interface: it is loaded as earlier history, and the single
    // block made after it may refer back into it. Decoding such a block needs the same dictionary.
    if (dict.empty()) {
        n = LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size()));
    } else {
        LZ4_stream_t *st = LZ4_createStream();
        LZ4_loadDict(st, dict.data(), static_cast<int>(dict.size()));
        n = LZ4_compress_fast_continue(st, data.data(), out.data(), static_cast<int>(data.size()),
                                       static_cast<int>(out.size()), 1);
        LZ4_freeStream(st);
    }
    // LZ4 reports failure as 0 or less, which is an error here unless there was nothing to
    // compress.
    if (n <= 0 && !data.empty()) throw std::runtime_error("lz4");
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

Bytes snappy_block(const Bytes &data) {
    // n goes in as the buffer's capacity and comes back as the length written, which the resize
    // then uses.
    size_t n = snappy_max_compressed_length(data.size());
    Bytes out(n, '\0');
    if (snappy_compress(data.data(), data.size(), out.data(), &n) != SNAPPY_OK) throw std::runtime_error("snappy");
    out.resize(n);
    return out;
}

Bytes brotli(const Bytes &data) {
    size_t n = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    Bytes out(n, '\0');
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t *>(data.data()), &n,
                               reinterpret_cast<uint8_t *>(out.data())))
        throw std::runtime_error("brotli");
    out.resize(n);
    return out;
}

}  // namespace

// Bit-by-bit form with the reflected polynomial, so bits leave at the low end. The register starts
// inverted and is inverted again at the end: empty data gives 0, and "123456789" gives 0xE3069283.
uint32_t crc32c_ref(const Bytes &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// Only deflate, zstd and LZ4 use dict; the other codecs ignore it.
Bytes encode(uint32_t codec, const Bytes &data, const Bytes &dict) {
    switch (codec) {
    // Window bits of -15 ask zlib for raw deflate, without header or trailer.
    case kDeflate: return fx::deflate_stream(data, -15, 6, Z_DEFAULT_STRATEGY, dict);
    case kGzip: return fx::gzip(data);
    case kZstd: return dict.empty() ? fx::zstd(data) : zstd_dict(data, dict);
    case kLz4: return lz4_block(data, dict);
    case kSnappy: return snappy_block(data);
    case kXz: return fx::xz(data);
    case kBzip2: return fx::bzip2(data);
    case kBrotli: return brotli(data);
    default: return data;  // store, and codecs only the tool knows: opaque bytes
    }
}

// Lays the file out as a 64-byte header, the name, the dictionary or gap, the table and the
// payloads. Positions are worked out from the real sizes; an overridden field changes only the
// number written, never where the bytes go.
Bytes welgpu(const Container &c) {
    const uint64_t n = c.slices.size();
    // The dictionary and the gap share one place, so a gap is ignored when there is a dictionary.
    const Bytes &between = c.dict.empty() ? c.gap : c.dict;
    const uint64_t table = 64 + c.name.size() + between.size();
    // A table entry is 48 bytes: four 64-bit and four 32-bit fields. With two slices, a 3-byte
    // name and nothing between, the table starts at 67 and the first payload at 67 + 96 = 163.
    uint64_t pos = table + 48 * n, total = 0;
    Bytes entries, payload;
    for (const Slice &s : c.slices) {
        // Given stored bytes win over encoding. Empty data is stored as no bytes at all, not as
        // the empty frame an encoder would make.
        Bytes stored = s.stored ? *s.stored : (s.data.empty() ? Bytes() : encode(s.codec, s.data, c.dict));
        // A slice with no stored bytes gets offset 0, since it has no place in the payload area.
        put64(entries, s.offset.value_or(stored.empty() ? 0 : pos));
        put64(entries, s.comp_size.value_or(stored.size()));
        put64(entries, s.uncomp_size.value_or(s.data.size()));
        put32(entries, s.codec_field.value_or(s.codec));
        // One checksum covers the decoded bytes and the next the stored ones; with given stored
        // bytes the first still comes from data.
        put32(entries, s.crc_uncomp.value_or(crc32c_ref(s.data)));
        put32(entries, s.crc_comp.value_or(crc32c_ref(stored)));
        put32(entries, 0);
        put64(entries, s.reserved.value_or(0));
        payload += stored;
        // Moves on by the real stored size, so an overridden comp_size does not shift later
        // slices.
        pos += stored.size();
        total += s.data.size();
    }
    Bytes out = "WELGPU01";
    put32(out, c.version.value_or(1));
    put32(out, c.header_len.value_or(64));
    put64(out, c.original_size.value_or(total));
    put64(out, c.slice_count.value_or(n));
    put64(out, 0);
    put32(out, c.default_codec);
    // Bit 0 follows the dictionary unless flags is given, so a test can make the two disagree.
    put32(out, c.flags.value_or(c.dict.empty() ? 0 : 1));
    put64(out, c.table_offset.value_or(table));
    put64(out, c.name_len.value_or(c.name.size()));
    return out + c.name + between + entries + payload;
}

Bytes zovuzo(const std::string &json, const Bytes &payload, std::optional<uint32_t> json_len) {
    Bytes out = "ZOVUZO01";
    // A given length replaces only this field; the whole text is still written after it.
    put32(out, json_len.value_or(static_cast<uint32_t>(json.size())));
    return out + json + payload;
}

// codecs must not be empty, because the slice index is taken modulo its size. Three codecs and
// five slices give the order 0, 1, 2, 0, 1.
Container many_slices(size_t n, size_t each, const std::vector<uint32_t> &codecs, uint32_t seed) {
    Container c;
    for (size_t i = 0; i < n; ++i) {
        Slice s;
        s.codec = codecs[i % codecs.size()];
        s.data = fx::text_lines(each / 24 + 1, "s" + std::to_string(i) + "-" + std::to_string(seed));
        // Brings the text to exactly the size asked for, cutting it or filling with zero bytes.
        s.data.resize(each);
        c.slices.push_back(std::move(s));
    }
    return c;
}

// Joins the data fields, so a slice with its own stored bytes still counts by what it claims to
// decode to.
Bytes decoded(const Container &c) {
    Bytes all;
    for (const Slice &s : c.slices) all += s.data;
    return all;
}

}  // namespace tw
