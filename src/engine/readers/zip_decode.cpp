// Zip member decoding: the decoders of each compression method (zip's own
// LZMA layout included), fed from the archive in 256 KiB chunks, decoding
// straight into the caller's buffer, with CRC-32 and size checked at the end.
#include "zip.h"

#include "../core/bytes.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned char kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// The checks run once, when the member's data has ended.
int finish(ZipReader *r) {
    r->at_end = 1;
    if (r->verified) return 0;
    r->verified = 1;
    if (!kVerdicts) return 0;
    const ZipEntryInfo *e = r->info;
    if (r->decoded == e->uncomp_size) {
        if (r->crc == e->crc) return 0;
        return set_err("CRC mismatch in zip entry %s", e->name);
    }
    if (e->uncomp_size == UINT64_MAX) return 0;  // size unknown: nothing to compare
    return set_err("size mismatch in zip entry %s (%llu != %llu)", e->name,
                   static_cast<unsigned long long>(r->decoded), static_cast<unsigned long long>(e->uncomp_size));
}

int corrupt(const ZipReader *r) {
    return set_err("corrupt zip entry %s (method %u)", r->info->name, static_cast<unsigned>(r->info->method));
}

// Reads up to len bytes of the member's data at its current position;
// returns the count, or -1 (message set) on a read error or a file that
// ends before the member's compressed size.
int64_t read_data(ZipReader *r, void *buf, uint64_t len) {
    const int64_t n = pread_some(r->fd, buf, len, r->file_pos);
    if (n < 0) return set_err("read %s: %s", r->info->name, strerror(errno));
    if (n == 0) return set_err("truncated zip entry %s", r->info->name);
    r->file_pos += static_cast<uint64_t>(n);
    r->comp_remaining -= static_cast<uint64_t>(n);
    return n;
}

int refill(ZipReader *r) {
    int64_t n = read_data(r, r->inbuf, std::min<uint64_t>(r->comp_remaining, kZipInBuf));
    if (n < 0) return -1;
    r->in_pos = 0;
    r->in_len = static_cast<uint64_t>(n);
    return 0;
}

void account(ZipReader *r, const void *buf, uint64_t n) {
    r->crc = crc32_update(r->crc, buf, n);
    r->decoded += n;
}

// Method 14 with its first chunk in: an .xz stream when it carries the xz
// signature, otherwise zip's layout (2-byte version, 2-byte properties
// length, LZMA properties, raw LZMA1 data) decoded with the member's
// properties; without an end marker (flag bit 1 clear) the stream ends at
// the uncompressed size the central directory gives.
int lzma_begin(ZipReader *r) {
    if (r->in_pos == r->in_len && r->comp_remaining > 0 && refill(r) != 0) return -1;
    r->lzma_header = 0;
    ZipDecoders *d = r->dec;
    const unsigned char *p = r->inbuf + r->in_pos;
    const uint64_t avail = r->in_len - r->in_pos;
    if (avail >= sizeof kXzMagic && memcmp(p, kXzMagic, sizeof kXzMagic) == 0) {
        if (d->xz.init_xz(false) != CodecInit::ok) return set_err("decoder init failed for %s", r->info->name);
        return 0;
    }
    if (avail < 4) return corrupt(r);
    const uint64_t props_len = static_cast<uint64_t>(p[2] | (p[3] << 8));
    if (avail - 4 < props_len) return corrupt(r);
    const bool end_marker = (r->info->flags & kZipFlagLzmaEos) != 0;
    const CodecInit rc = d->xz.init_lzma1(p + 4, static_cast<size_t>(props_len), end_marker, r->info->uncomp_size);
    if (rc == CodecInit::failed) return set_err("decoder init failed for %s", r->info->name);
    if (rc != CodecInit::ok) return corrupt(r);
    r->in_pos += 4 + props_len;
    return 0;
}

enum class Step { more, end, fail };

// One decoder call from inbuf[in_pos, in_len) into buf; *out gets the
// bytes produced.
Step decode_once(ZipReader *r, void *buf, uint64_t len, uint64_t *out) {
    ZipDecoders *d = r->dec;
    const CodecIn in(r->inbuf + r->in_pos, static_cast<size_t>(r->in_len - r->in_pos));
    const CodecOut space(static_cast<unsigned char *>(buf), static_cast<size_t>(len));
    CodecStep st;
    switch (r->info->method) {
    case kZipDeflate: st = d->inflate.step(in, space); break;
    case kZipBzip2: st = d->bzip2.step(in, space); break;
    case kZipLzma:
    case kZipXz: st = d->xz.step(in, space); break;
    case kZipZstd: st = d->zstd.step(in, space); break;
    default:
        *out = 0;
        corrupt(r);
        return Step::fail;
    }
    r->in_pos += st.consumed;
    *out = st.produced;
    if (st.status == CodecStatus::end) return Step::end;
    if (st.status == CodecStatus::more) return Step::more;
    if (r->info->method == kZipZstd)
        set_err("zip zstd entry %s: %s", r->info->name, st.text);
    else
        corrupt(r);
    return Step::fail;
}

int64_t read_stored(ZipReader *r, void *buf, uint64_t len) {
    if (r->comp_remaining == 0) return finish(r) == 0 ? 0 : -1;
    int64_t n = read_data(r, buf, std::min(len, r->comp_remaining));
    if (n < 0) return -1;
    account(r, buf, static_cast<uint64_t>(n));
    if (r->comp_remaining == 0 && finish(r) != 0) return -1;
    return n;
}

}  // namespace

int zip_decoder_setup(ZipReader *r) {
    ZipDecoders *d = r->dec;
    const ZipEntryInfo *e = r->info;
    switch (e->method) {
    case kZipStored:
        return 0;
    case kZipDeflate:
        // One inflate state per worker, reset per member.
        if (d->inflate.s && d->inflate.reset() == 0) return 0;
        if (d->inflate.init(InflateWrap::raw) != CodecInit::ok)
            return set_err("decoder init failed for %s", e->name);
        return 0;
    case kZipBzip2:
        if (d->bzip2.init() != CodecInit::ok) return set_err("decoder init failed for %s", e->name);
        return 0;
    case kZipLzma:
        r->lzma_header = 1;  // the decoder depends on the data header
        return 0;
    case kZipXz:
        if (d->xz.init_xz(false) != CodecInit::ok) return set_err("decoder init failed for %s", e->name);
        return 0;
    case kZipZstd:
        // One stream per worker; a reset starts a new frame.
        if (d->zstd.s && d->zstd.reset() == 0) return 0;
        if (d->zstd.init() != CodecInit::ok) return set_err("decoder init failed for %s", e->name);
        return 0;
    default:
        return set_err("unsupported zip method %u for %s (try libarchive fallback)", static_cast<unsigned>(e->method),
                       e->name);
    }
}

void zip_decoder_release(ZipReader *r) {
    ZipDecoders *d = r->dec;
    if (!d) return;
    d->bzip2.release();
    d->xz.release();
}

int64_t zip_reader_read(void *ctx, void *buf, uint64_t len) {
    auto *r = static_cast<ZipReader *>(ctx);
    if (r->at_end || len == 0) return 0;
    if (r->info->method == kZipStored) return read_stored(r, buf, len);
    if (r->lzma_header && lzma_begin(r) != 0) return -1;

    for (;;) {
        if (r->in_pos == r->in_len && r->comp_remaining > 0 && refill(r) != 0) return -1;
        const uint64_t in_before = r->in_pos;
        const bool had_input = in_before < r->in_len;
        uint64_t produced = 0;
        Step s = decode_once(r, buf, len, &produced);
        if (s == Step::fail) return -1;
        if (produced > 0) account(r, buf, produced);
        if (s == Step::end) return finish(r) == 0 ? static_cast<int64_t>(produced) : -1;
        if (produced > 0) return static_cast<int64_t>(produced);
        // Called with no input left and nothing came out: the data is used
        // up without the decoder reporting its end. The decoder is asked once
        // more on empty input before that is concluded, because a decoder
        // that filled the caller's buffer may hold output it has not given.
        if (!had_input) return finish(r) == 0 ? 0 : -1;
        if (r->in_pos == in_before) return corrupt(r);  // no progress on input: never loop forever
    }
}
