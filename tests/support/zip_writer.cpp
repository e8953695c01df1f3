// The zip writer for tests: local headers and data in member order, then the
// central directory (in the order asked), the zip64 records when needed and
// the end record with its comment.
#include "support/zip_writer.h"

#include <lzma.h>
#include <zlib.h>

#include <numeric>
#include <stdexcept>

namespace zw {

namespace {

// All ones in a 32-bit field tells a zip reader to take the value from the zip64 data instead.
constexpr uint32_t k32 = 0xFFFFFFFF;

// Zip numbers are little-endian. The wider writers are built on this one, low half first, so
// 0x04034b50 comes out as the bytes 50 4b 03 04. Higher bits are dropped.
void put16(Bytes &b, uint64_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(Bytes &b, uint64_t v) {
    put16(b, v & 0xFFFF);
    put16(b, (v >> 16) & 0xFFFF);
}
void put64(Bytes &b, uint64_t v) {
    put32(b, v & k32);
    put32(b, v >> 32);
}

// Encodes a bare LZMA1 stream and hands its property bytes back separately through props_out,
// since the raw stream does not contain them.
Bytes lzma_raw(const Bytes &data, bool eos, Bytes *props_out) {
    lzma_options_lzma opt;
    // This liblzma call returns true on failure.
    if (lzma_lzma_preset(&opt, 1)) throw std::runtime_error("lzma preset");
    // Without the end marker the stream stops at the size given elsewhere.
    lzma_filter filters[2] = {{eos ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Without the flag that allows it, the extended filter writes no end marker. filters holds a
    // pointer to opt, so setting the field here still takes effect.
    opt.ext_flags = 0;
    uint32_t props_size = 0;
    if (lzma_properties_size(&props_size, &filters[0]) != LZMA_OK) throw std::runtime_error("lzma props size");
    props_out->assign(props_size, '\0');
    // The properties are encoded under the plain LZMA1 id in both cases; they describe the same
    // options whether or not there is an end marker.
    lzma_filter pf = {LZMA_FILTER_LZMA1, &opt};
    if (lzma_properties_encode(&pf, reinterpret_cast<uint8_t *>(props_out->data())) != LZMA_OK)
        throw std::runtime_error("lzma props");
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma raw encoder");
    // Everything is encoded in a single call, so the buffer has to hold it all: half as much again
    // plus 1024 bytes, which leaves room for empty or incompressible data. If it were too small,
    // the check for LZMA_STREAM_END would throw.
    Bytes out(data.size() + data.size() / 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t *>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t *>(out.data());
    s.avail_out = out.size();
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    // Released before the result is checked, so the throw below does not leak the encoder.
    lzma_end(&s);
    if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma raw encode");
    return out;
}

}  // namespace

uint32_t crc32_of(const Bytes &data) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
}

Bytes raw_deflate(const Bytes &data) {
    z_stream s{};
    // Negative window bits give raw deflate, the form zip stores, without zlib's header and
    // checksum.
    if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // deflateBound needs the initialised stream, and gives enough room for the one Z_FINISH call
    // to complete.
    Bytes out(deflateBound(&s, data.size()), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate finish");
    return out;
}

// Puts zip's own LZMA header before the stream: two version bytes, the size of the properties,
// then the properties. LZMA1 has five property bytes, so the stream starts at byte 9.
Bytes zip_lzma(const Bytes &data, bool eos) {
    Bytes props;
    Bytes raw = lzma_raw(data, eos, &props);
    Bytes out;
    out.push_back(9);  // the LZMA SDK version that wrote it: 9.20
    out.push_back(20);
    put16(out, props.size());
    return out + props + raw;
}

// Only the LZMA method looks at the two flags, and lzma_as_xz wins: it puts an xz container under
// the LZMA method number. A method without a compressor throws, so a member using one must bring
// its own payload.
Bytes compress(uint16_t method, const Bytes &data, bool lzma_eos, bool lzma_as_xz) {
    switch (method) {
    case kStored: return data;
    case kDeflate: return raw_deflate(data);
    case kBzip2: return fx::bzip2(data);
    case kLzma: return lzma_as_xz ? fx::xz(data) : zip_lzma(data, lzma_eos);
    case kZstd: return fx::zstd(data);
    case kXz: return fx::xz(data);
    default: throw std::runtime_error("no compressor for method " + std::to_string(method));
    }
}

Member file(const std::string &name, const Bytes &data, uint16_t method) {
    Member m;
    m.name = name;
    m.data = data;
    m.method = method;
    return m;
}

// The name is kept as given; make_zip treats a member as a directory by its trailing slash, not by
// this mode.
Member dir(const std::string &name) {
    Member m;
    m.name = name;
    m.unix_mode = 040755;
    return m;
}

// The link target is stored as the member's data, and the mode's file type bits mark it as a
// symbolic link.
Member symlink(const std::string &name, const std::string &target) {
    Member m;
    m.name = name;
    m.data = target;
    m.unix_mode = 0120777;
    return m;
}

// Thirty fixed bytes, then the name. The flags at bytes 6 and 7 are written as 0 and filled in by
// make_zip.
Bytes local_header(const std::string &name, uint16_t method, uint32_t crc, uint32_t comp, uint32_t uncomp) {
    Bytes b;
    put32(b, 0x04034b50);
    put16(b, 20);
    put16(b, 0);
    put16(b, method);
    put32(b, 0);  // time, date
    put32(b, crc);
    put32(b, comp);
    put32(b, uncomp);
    put16(b, name.size());
    put16(b, 0);
    return b + name;
}

Bytes central_header(const std::string &name, uint16_t method, uint16_t flags, uint32_t crc, uint32_t comp,
                     uint32_t uncomp, uint32_t local_offset, uint32_t unix_mode, const Bytes &extra) {
    Bytes b;
    put32(b, 0x02014b50);
    // The high byte names the system, and 3 tells readers that the external attributes hold a Unix
    // mode.
    put16(b, (3 << 8) | 45);  // made on Unix
    put16(b, 45);
    put16(b, flags);
    put16(b, method);
    put32(b, 0);
    put32(b, crc);
    put32(b, comp);
    put32(b, uncomp);
    put16(b, name.size());
    put16(b, extra.size());
    put16(b, 0);  // comment
    put16(b, 0);  // disk
    put16(b, 0);  // internal attributes
    // The Unix mode takes the upper 16 bits: 040755 is 0x41ED, written as 0x41ED0000.
    put32(b, static_cast<uint64_t>(unix_mode) << 16);
    put32(b, local_offset);
    return b + name + extra;
}

Bytes end_record(uint16_t total, uint32_t cd_size, uint32_t cd_offset, const std::string &comment) {
    Bytes b;
    put32(b, 0x06054b50);
    put16(b, 0);
    put16(b, 0);
    // The entry count is written twice, for this disk and for the whole archive, which are the
    // same in a single-part file.
    put16(b, total);
    put16(b, total);
    put32(b, cd_size);
    put32(b, cd_offset);
    put16(b, comment.size());
    return b + comment;
}

Bytes zip64_end_record(uint64_t total, uint64_t cd_size, uint64_t cd_offset) {
    Bytes b;
    put32(b, 0x06064b50);
    // Leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(b, 44);  // size of the rest of the record
    put16(b, 45);
    put16(b, 45);
    put32(b, 0);
    put32(b, 0);
    put64(b, total);
    put64(b, total);
    put64(b, cd_size);
    put64(b, cd_offset);
    return b;
}

// Always 20 bytes, so a reader that has found the end record can step back to it and from there
// reach the zip64 record.
Bytes zip64_locator(uint64_t record_offset) {
    Bytes b;
    put32(b, 0x07064b50);
    put32(b, 0);
    put64(b, record_offset);
    put32(b, 1);
    return b;
}

// Writes the members first and prepares each central entry on the way, when its offset is known;
// the directory then follows in its own order. Overridden sizes and checksums change fields only,
// while offsets follow the bytes really written.
Bytes make_zip(const std::vector<Member> &members, const Options &opts) {
    Bytes out;
    std::vector<Bytes> central(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        const bool is_dir = !m.name.empty() && m.name.back() == '/';
        // A given payload comes first, even for a directory; otherwise a directory stores nothing
        // and its method is never looked at.
        Bytes payload = m.payload ? *m.payload : is_dir ? Bytes() : compress(m.method, m.data, m.lzma_eos, m.lzma_as_xz);
        // Taken from data even when a payload is given, so the two can be made to disagree.
        const uint32_t crc = m.crc ? *m.crc : crc32_of(m.data);
        const uint64_t comp = m.comp_size ? *m.comp_size : payload.size();
        const uint64_t uncomp = m.uncomp_size ? *m.uncomp_size : m.data.size();
        uint16_t flags = m.flags;
        // Bit 1 tells the reader that the LZMA stream ends with a marker. An xz payload has none,
        // so the bit is not added for it.
        if (m.method == kLzma && m.lzma_eos && !m.lzma_as_xz) flags |= 0x0002;
        // Read before the header is appended, so it is the position of this member's local header.
        const uint64_t offset = out.size();

        Bytes local = local_header(m.name, m.method, crc, m.zip64 ? k32 : static_cast<uint32_t>(comp),
                                   m.zip64 ? k32 : static_cast<uint32_t>(uncomp));
        // The flags sit behind the 4-byte signature and the 2-byte version, low byte first.
        local[6] = static_cast<char>(flags & 0xFF);
        local[7] = static_cast<char>(flags >> 8);
        // Spoils only the local signature; the central entry still points here.
        if (m.bad_local_header) local[0] = 'X';
        out += local + payload;

        Bytes extra;
        uint32_t c32 = static_cast<uint32_t>(comp), u32 = static_cast<uint32_t>(uncomp),
                 o32 = static_cast<uint32_t>(offset);
        // The zip64 extra holds just the values whose 32-bit fields are all ones, in the fixed
        // order uncompressed size, compressed size, offset. With zip64 that is 4 + 24 = 28 bytes,
        // and with only the compressed size 4 + 8 = 12.
        if (m.zip64 || m.zip64_comp_only) {
            Bytes data;
            if (m.zip64) {
                put64(data, uncomp);
                put64(data, comp);
                put64(data, offset);
                c32 = u32 = o32 = k32;
            } else {
                put64(data, comp);
                c32 = k32;
            }
            put16(extra, 0x0001);
            put16(extra, data.size());
            extra += data;
        }
        central[i] = central_header(m.name, m.method, flags, crc, c32, u32, o32, m.unix_mode, extra);
    }

    // The list may leave members out or repeat them, since the entry count comes from it and not
    // from members. An empty list means member order.
    std::vector<size_t> order = opts.cd_order;
    if (order.empty()) {
        order.resize(members.size());
        std::iota(order.begin(), order.end(), 0);
    }
    const uint64_t cd_offset = out.size();
    // at() throws for an index that has no member.
    for (size_t i : order) out += central.at(i);
    const uint64_t cd_size = out.size() - cd_offset;
    const uint64_t total = order.size();

    // The limits themselves already need zip64, because 0xFFFF and all ones are the markers: 65534
    // entries fit the plain end record, 65535 do not.
    const bool need64 = opts.zip64_end || total >= 0xFFFF || cd_offset >= k32 || cd_size >= k32;
    if (need64) {
        // The locator needs the start of the zip64 record, so the position is taken before the
        // record is added. The locator must come directly before the end record, where readers
        // look for it.
        const uint64_t rec = out.size();
        out += zip64_end_record(total, cd_size, cd_offset);
        out += zip64_locator(rec);
        // Every count, size and offset holds its marker, which sends the reader to the zip64
        // record.
        out += end_record(0xFFFF, k32, k32, opts.comment);
    } else {
        out += end_record(static_cast<uint16_t>(total), static_cast<uint32_t>(cd_size),
                          static_cast<uint32_t>(cd_offset), opts.comment);
    }
    return out;
}

}  // namespace zw
