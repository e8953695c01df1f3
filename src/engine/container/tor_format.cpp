// The WELGPU01 and ZOVUZO01 container headers: reading, validation, the codec
// id table and the fallback stored name. Nothing of the slice payloads is read.
#include "container.h"

#include "../codecs/oneshot.h"
#include "../core/bytes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Turns the start of a container file into a filled TorContainer. tor_parse opens the file, reads
// up to 64 bytes and picks a parser by the eight magic bytes. The WELGPU01 parser checks a binary
// header and slice table and works out where each slice lands in the output; the ZOVUZO01 one only
// picks a few values out of JSON text. Both set native, which tells later code whether the slices
// can be decoded in-process.
constexpr const char *kCodecNames[kTorMaxCodec + 1] = {
    "store", "deflate", "zstd",  "lz4",      "snappy", "gdeflate", "bitcomp", "ans", "xz",
    "7z",    "lpaq",    "brotli", "zpaq",    "lzip",   "gzip",     "qoz",     "bzip2", "brenz",
    "arj",   "rar",     "cab",   "cpio",     "iso",    "warc",     "squashfs", "lha", "xar",
    "dmg",   "pkg",     "appimage", "ace",   "zoo",    "arc",      "sit",     "tar", "deb",
    "rpm",   "ar",      "jar",   "war",      "ear",    "apk",      "gem",     "whl", "nupkg"};

bool natively_decoded(uint32_t codec) {
    switch (codec) {
    case kCodecStore: case kCodecDeflate: case kCodecZstd: case kCodecLz4: case kCodecSnappy:
    case kCodecXz: case kCodecGzip: case kCodecBzip2:
        return true;
    // Brotli depends on a library that may be missing, so the same container can be native on one
    // machine and not on another.
    case kCodecBrotli:
        return brotli_decoder_available() != 0;
    default:
        return false;
    }
}

// The value after the first "\"key\":" in text, or null.
const char *json_value(const char *text, const char *key) {
    char pat[48];
    snprintf(pat, sizeof pat, "\"%s\":", key);
    // A plain text search, not a JSON parser: the first match at any nesting depth wins, and a
    // space before the colon prevents a match. text must end in NUL.
    const char *at = strstr(text, pat);
    return at ? at + strlen(pat) : nullptr;
}

int parse_zovuzo(int fd, uint64_t file_size, const unsigned char *head, const char *display_name,
                 TorContainer *out) {
    out->kind = 1;
    const uint32_t json_len = le32(head + 8);
    // The 12 bytes are the magic and the length field; the text must fit in the file after them.
    if (json_len < 1 || json_len > kTorMaxJsonLen || 12 + static_cast<uint64_t>(json_len) > file_size)
        return set_err("torgpu: ZOVUZO01 header length %u outside file", json_len);
    // One extra byte holds the NUL that strstr and strtoull need to stop at.
    HeapBuffer text(static_cast<size_t>(json_len) + 1);
    if (!text) return set_err("torgpu: out of memory reading ZOVUZO01 header (%u bytes)", json_len);
    if (pread_full(fd, text.data(), json_len, 12) != json_len) return set_err("torgpu: short ZOVUZO01 header");
    text.data()[json_len] = '\0';
    const char *t = reinterpret_cast<const char *>(text.data());

    const char *v = json_value(t, "orig_size");
    if (!v) return set_err("torgpu: ZOVUZO01 header lacks orig_size");
    out->original_size = strtoull(v, nullptr, 10);
    v = json_value(t, "slice_count");
    out->slice_count = v ? strtoull(v, nullptr, 10) : 0;
    // This name stands when the text has no format key.
    snprintf(out->codec_name, sizeof out->codec_name, "%s", "fmtgpu");
    if ((v = json_value(t, "format"))) {
        while (*v == ' ' || *v == '"') ++v;
        // For a value of "abc" the loop above skips the opening quote and n stops at 3; longer
        // names are cut at 39 characters to leave room for the NUL.
        size_t n = 0;
        while (v[n] && v[n] != '"' && n < sizeof out->codec_name - 1) ++n;
        memcpy(out->codec_name, v, n);
        out->codec_name[n] = '\0';
    }
    out->stored_name = tor_fallback_name(display_name);
    // No slice table is built for this kind, so the in-process pipeline has nothing to work from.
    out->native = 0;
    return 0;
}

// The checks run in an order where each one bounds the values that later arithmetic uses, so
// moving one can let a subtraction wrap. Fields are stored as they are read, so out may be partly
// filled after a failure.
int parse_welgpu(int fd, uint64_t file_size, const unsigned char *h, const char *display_name,
                 TorContainer *out) {
    const uint32_t version = le32(h + 8), header_len = le32(h + 12);
    out->original_size = le64(h + 16);
    out->slice_count = le64(h + 24);
    out->default_codec = le32(h + 40);
    out->flags = le32(h + 44);
    const uint64_t table_offset = le64(h + 48), name_len = le64(h + 56);
    if (version != 1 || header_len != kTorHeaderLen)
        return set_err("torgpu: unsupported container version %u header_len %u", version, header_len);
    // Only bits 0 and 1 are accepted; bit 0 announces a dictionary.
    if (out->flags & ~3u) return set_err("torgpu: unknown header flags 0x%x (refusing)", out->flags);
    if (out->default_codec > kTorMaxCodec)
        return set_err("torgpu: unknown default codec id %u (refusing)", out->default_codec);
    // name_len is capped first so that the sum cannot overflow. Passing also means that both
    // table_offset - 64 - name_len and file_size - table_offset are at least zero.
    if (name_len > kTorMaxNameLen || kTorHeaderLen + name_len > table_offset || table_offset > file_size)
        return set_err("torgpu: name/table offsets outside file");
    const uint64_t n = out->slice_count;
    // Dividing the space left avoids overflow in n * 48: with 1000 bytes after table_offset, at
    // most 20 slices fit.
    if (n > kTorMaxSlices || n > (file_size - table_offset) / kTorEntryLen)
        return set_err("torgpu: slice table (%llu slices) outside file", static_cast<unsigned long long>(n));

    char name[kTorMaxNameLen + 1];
    if (pread_full(fd, name, name_len, kTorHeaderLen) != name_len) return set_err("torgpu: short stored name");
    // An embedded NUL would silently shorten the name when it becomes a std::string below.
    if (memchr(name, '\0', name_len)) return set_err("torgpu: NUL in stored name");
    name[name_len] = '\0';

    if (out->flags & 1) {
        // The dictionary has no length field: it fills the gap between name and table. With
        // table_offset 200 and a 10-byte name it is 126 bytes.
        const uint64_t dict_len = table_offset - kTorHeaderLen - name_len;
        if (dict_len == 0) return set_err("torgpu: dictionary flag set but no dictionary bytes");
        out->dict = HeapBuffer(dict_len);
        if (!out->dict) return set_err("torgpu: out of memory reading the dictionary (%llu bytes)",
                                       static_cast<unsigned long long>(dict_len));
        out->dict_len = dict_len;
        if (pread_full(fd, out->dict.data(), dict_len, kTorHeaderLen + name_len) != dict_len)
            return set_err("torgpu: short dictionary");
    }
    out->stored_name = name_len ? std::string(name) : tor_fallback_name(display_name);
    snprintf(out->codec_name, sizeof out->codec_name, "%s", kCodecNames[out->default_codec]);

    out->slices.reset(new (std::nothrow) TorSlice[n ? n : 1]);
    HeapBuffer raw(n * kTorEntryLen);
    if (!out->slices || !raw)
        return set_err("torgpu: out of memory reading the slice table (%llu slices)",
                       static_cast<unsigned long long>(n));
    if (pread_full(fd, raw.data(), n * kTorEntryLen, table_offset) != n * kTorEntryLen)
        return set_err("torgpu: short slice table");

    // Payloads may not overlap the header or the table, so none may start before this point.
    const uint64_t data_start = table_offset + n * kTorEntryLen;
    out->native = 1;
    bool tool_checked = false, have_tool = false;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned char *e = raw.data() + i * kTorEntryLen;
        TorSlice &s = out->slices[i];
        s.offset = le64(e);
        s.comp_size = le64(e + 8);
        s.uncomp_size = le64(e + 16);
        s.codec = le32(e + 24);
        s.crc_uncomp = le32(e + 28);
        s.crc_comp = le32(e + 32);
        const auto idx = static_cast<unsigned long long>(i);
        if (le64(e + 40) != 0) return set_err("torgpu: slice %llu reserved field nonzero (future format?)", idx);
        if (s.codec > kTorMaxCodec) return set_err("torgpu: slice %llu unknown codec id %u (refusing)", idx, s.codec);
        // comp_size is compared first so the subtraction cannot wrap, and offset + comp_size is
        // never formed because it could overflow. Empty slices may carry an offset below
        // data_start.
        if (s.comp_size > file_size || s.offset > file_size - s.comp_size || (s.comp_size && s.offset < data_start))
            return set_err("torgpu: slice %llu payload [%llu,+%llu) outside file/data area", idx,
                           static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(s.comp_size));
        if (s.uncomp_size != s.comp_size && s.codec == kCodecStore)
            return set_err("torgpu: slice %llu store comp!=uncomp", idx);
        // Both sizes are zero or neither is.
        if ((s.comp_size == 0) != (s.uncomp_size == 0))
            return set_err("torgpu: slice %llu zero comp/uncomp mismatch", idx);
        // sum never exceeds original_size, so the subtraction cannot wrap. With original_size 100
        // and sum 60, a slice of 50 is refused because only 40 remain.
        if (s.uncomp_size > out->original_size - sum)
            return set_err("torgpu: slice uncomp lengths exceed original_size");
        // Slices are laid end to end in table order, so each starts where the sizes before it add
        // up to.
        s.out_offset = sum;
        sum += s.uncomp_size;

        // One slice that cannot be decoded here makes the whole container non-native.
        if (!natively_decoded(s.codec)) out->native = 0;
        // A large slice gives up native decoding only if the tool exists; a slice of exactly 512
        // MiB does not count as large. The lookup runs at most once per parse, however many large
        // slices there are.
        if (s.comp_size > kTorLargeSlice || s.uncomp_size > kTorLargeSlice) {
            if (!tool_checked) {
                have_tool = find_torgpu() != nullptr;
                tool_checked = true;
            }
            if (have_tool) out->native = 0;
        }
    }
    // Only a shortfall can get here, since the loop already refuses any excess.
    if (sum != out->original_size)
        return set_err("torgpu: slice uncomp sum %llu != original_size %llu", static_cast<unsigned long long>(sum),
                       static_cast<unsigned long long>(out->original_size));
    return 0;
}

}  // namespace

// The table is indexed by id, so its order must agree with TorCodec: entry 11 is brotli and entry
// 16 is bzip2.
const char *tor_codec_name(uint32_t codec) { return codec <= kTorMaxCodec ? kCodecNames[codec] : "?"; }

std::string tor_fallback_name(const char *display_name) {
    const char *slash = strrchr(display_name, '/');
    std::string base(slash ? slash + 1 : display_name);
    if (base.size() > 4095) base.resize(4095);
    const size_t dot = base.rfind('.');
    // "x/photo.raw.tor" gives "photo.raw", ".tor" stays whole because its dot is at position 0,
    // and "x/" gives "data".
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base.empty() ? std::string("data") : base;
}

int tor_parse(const char *path, const char *display_name, TorContainer *out) {
    *out = TorContainer{};
    out->path = path ? path : "";
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return set_err("open %s: %s", path, strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return set_err("open %s: %s", path, strerror(errno));
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // Twelve bytes are the least that hold a ZOVUZO01 magic and its length field.
    if (file_size < 12) return set_err("torgpu: file too small (%lld bytes)", static_cast<long long>(file_size));
    unsigned char head[kTorHeaderLen];
    // A short read is accepted here because a ZOVUZO01 file may be smaller than 64 bytes; the full
    // length is demanded only for WELGPU01 below.
    const uint64_t got = pread_full(fd.get(), head, sizeof head, 0);
    if (got >= 8 && memcmp(head, "ZOVUZO01", 8) == 0) return parse_zovuzo(fd.get(), file_size, head, display_name, out);
    if (got < kTorHeaderLen || memcmp(head, "WELGPU01", 8) != 0)
        return set_err("torgpu: bad magic (not WELGPU01/ZOVUZO01) in %s", display_name);
    return parse_welgpu(fd.get(), file_size, head, display_name, out);
}
