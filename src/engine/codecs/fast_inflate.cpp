// ISA-L's inflate (isal_inflate) for raw deflate and for gzip and zlib
// members. The wrappers are read here, byte by byte, with the checks zlib
// makes and the texts zlib gives, so a caller's messages stay the same
// whichever inflate runs; ISA-L decodes the deflate data between them.
#include "fast_inflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

enum class Phase {
    magic,      // the first two bytes: gzip's signature, or a zlib header
    gz_method,  // gzip: compression method and flags
    gz_fixed,   // gzip: modification time, extra flags, system
    gz_xlen,    // gzip: length of the extra field
    gz_extra,   // gzip: the extra field
    gz_name,    // gzip: NUL-terminated file name
    gz_comment, // gzip: NUL-terminated comment
    gz_hcrc,    // gzip: header CRC-16
    dictid,     // zlib: preset dictionary id
    body,       // deflate data
    trailer,    // gzip CRC-32 and size, or zlib Adler-32
    done,
};

constexpr unsigned kGzFhcrc = 0x02, kGzFextra = 0x04, kGzFname = 0x08, kGzFcomment = 0x10, kGzReserved = 0xe0;

}  // namespace

struct FastInflate {
    inflate_state st;
    InflateWrap wrap = InflateWrap::raw;
    Phase phase = Phase::body;
    bool gzip = false;           // this member has a gzip wrapper (else zlib)
    unsigned char field[8];      // bytes of the fixed-size field being read
    unsigned field_len = 0;      // of those, bytes read
    unsigned flags = 0;          // gzip FLG
    unsigned extra_left = 0;     // gzip extra field bytes still to skip
    uint32_t header_crc = 0;     // CRC-32 of the gzip header read so far
    uint64_t member_out = 0;     // bytes this member produced
    // Input that ISA-L read past the end of the deflate data, from spans
    // already given back as consumed; read before the caller's next span.
    unsigned char held[32];
    unsigned held_pos = 0, held_len = 0;
};

namespace {

// Bytes of the wrapper come from the held bytes first, then the span.
struct Feed {
    FastInflate *d;
    CodecIn in;
    size_t pos = 0;
    bool empty() const { return d->held_pos == d->held_len && pos == in.size(); }
    unsigned char next() {
        if (d->held_pos < d->held_len) return d->held[d->held_pos++];
        return in[pos++];
    }
};

CodecStep fail(CodecStep r, int code, const char *text) {
    r.status = CodecStatus::error;
    r.code = code;
    r.text = text;
    return r;
}

void start_body(FastInflate *d) {
    isal_inflate_reset(&d->st);
    // Raw decoding keeps the checksum the trailer is compared with.
    d->st.crc_flag = d->wrap == InflateWrap::raw ? ISAL_DEFLATE : d->gzip ? ISAL_GZIP_NO_HDR : ISAL_ZLIB_NO_HDR;
    d->phase = Phase::body;
}

// Collects a fixed-size field; true once its `len` bytes are in `field`.
// A gzip header's bytes count toward its CRC, up to the CRC field itself.
bool gather(FastInflate *d, Feed &f, unsigned len, bool in_header_crc = true) {
    while (d->field_len < len && !f.empty()) {
        const unsigned char c = f.next();
        if (d->gzip && in_header_crc) d->header_crc = crc32_update(d->header_crc, &c, 1);
        d->field[d->field_len++] = c;
    }
    if (d->field_len < len) return false;
    d->field_len = 0;
    return true;
}

// The gzip optional fields in their order, from the one after `p`.
Phase after(const FastInflate *d, Phase p) {
    switch (p) {
    case Phase::gz_fixed: if (d->flags & kGzFextra) return Phase::gz_xlen; [[fallthrough]];
    case Phase::gz_extra: if (d->flags & kGzFname) return Phase::gz_name; [[fallthrough]];
    case Phase::gz_name: if (d->flags & kGzFcomment) return Phase::gz_comment; [[fallthrough]];
    case Phase::gz_comment: if (d->flags & kGzFhcrc) return Phase::gz_hcrc; [[fallthrough]];
    default: return Phase::body;
    }
}

uint32_t le32(const unsigned char *p) {
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Reads wrapper bytes until the deflate data begins or the input runs out.
// Returns false with *r set to the failure when the header is invalid.
bool read_header(FastInflate *d, Feed &f, CodecStep *r) {
    while (d->phase != Phase::body && !f.empty()) {
        switch (d->phase) {
        case Phase::magic:
            if (!gather(d, f, 2)) return true;
            if (d->field[0] == 0x1f && d->field[1] == 0x8b) {
                d->gzip = true;
                d->header_crc = crc32_update(0, d->field, 2);
                d->phase = Phase::gz_method;
                break;
            }
            d->gzip = false;
            if (((d->field[0] << 8) | d->field[1]) % 31 != 0) {
                *r = fail(*r, ISAL_INVALID_WRAPPER, "incorrect header check");
                return false;
            }
            if ((d->field[0] & 0x0f) != 8) {
                *r = fail(*r, ISAL_UNSUPPORTED_METHOD, "unknown compression method");
                return false;
            }
            if ((d->field[0] >> 4) + 8 > 15) {
                *r = fail(*r, ISAL_INVALID_WRAPPER, "invalid window size");
                return false;
            }
            if (d->field[1] & 0x20) {
                d->phase = Phase::dictid;
                break;
            }
            start_body(d);
            break;
        case Phase::gz_method:
            if (!gather(d, f, 2)) return true;
            if (d->field[0] != 8) {
                *r = fail(*r, ISAL_UNSUPPORTED_METHOD, "unknown compression method");
                return false;
            }
            d->flags = d->field[1];
            if (d->flags & kGzReserved) {
                *r = fail(*r, ISAL_INVALID_WRAPPER, "unknown header flags set");
                return false;
            }
            d->phase = Phase::gz_fixed;
            break;
        case Phase::gz_fixed:
            if (!gather(d, f, 6)) return true;
            d->phase = after(d, Phase::gz_fixed);
            break;
        case Phase::gz_xlen:
            if (!gather(d, f, 2)) return true;
            d->extra_left = d->field[0] | (d->field[1] << 8);
            d->phase = Phase::gz_extra;
            break;
        case Phase::gz_extra:
            while (d->extra_left > 0 && !f.empty()) {
                const unsigned char c = f.next();
                d->header_crc = crc32_update(d->header_crc, &c, 1);
                --d->extra_left;
            }
            if (d->extra_left == 0) d->phase = after(d, Phase::gz_extra);
            break;
        case Phase::gz_name:
        case Phase::gz_comment: {
            const Phase p = d->phase;
            while (!f.empty()) {
                const unsigned char c = f.next();
                d->header_crc = crc32_update(d->header_crc, &c, 1);
                if (c == 0) {
                    d->phase = after(d, p);
                    break;
                }
            }
            break;
        }
        case Phase::gz_hcrc: {
            if (!gather(d, f, 2, false)) return true;
            if (static_cast<uint32_t>(d->field[0] | (d->field[1] << 8)) != (d->header_crc & 0xffff)) {
                *r = fail(*r, ISAL_INCORRECT_CHECKSUM, "header crc mismatch");
                return false;
            }
            d->phase = Phase::body;
            break;
        }
        case Phase::dictid:
            // zlib asks for the dictionary, which no caller has, and names
            // no fault: the caller reports it as corrupt data.
            if (!gather(d, f, 4)) return true;
            *r = fail(*r, ISAL_NEED_DICT, nullptr);
            return false;
        default:
            return true;
        }
        if (d->phase == Phase::body) start_body(d);
    }
    return true;
}

// The text zlib gives for the same fault.
const char *isal_text(int rc) {
    switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return nullptr;
    }
}

// ISA-L reads its input ahead into a bit buffer; at the end of the final
// block the whole bytes left there lie past the deflate data. They go back
// to the source they came from when it gave that many in this call (*used
// is lowered), else they are kept in `held` for the wrapper that follows.
void give_back(FastInflate *d, size_t *used) {
    inflate_state &st = d->st;
    const unsigned n = static_cast<unsigned>(st.read_in_length) / 8;
    uint64_t bits = st.read_in >> (st.read_in_length % 8);
    st.read_in = 0;
    st.read_in_length = 0;
    if (n <= *used) {
        *used -= n;
        return;
    }
    d->held_pos = 0;
    d->held_len = n;
    for (unsigned i = 0; i < n; ++i, bits >>= 8) d->held[i] = static_cast<unsigned char>(bits);
}

// One isal_inflate call over src into out. *used gets the bytes taken
// from src and *made the bytes written; returns ISA-L's result.
int run_body(FastInflate *d, const unsigned char *src, size_t n, CodecOut out, size_t *used, size_t *made) {
    inflate_state &st = d->st;
    // ISA-L counts in 32-bit units; the rest waits for the next step.
    const uint32_t in_space = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    const uint32_t out_space = out.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out.size());
    st.next_in = const_cast<unsigned char *>(src);
    st.avail_in = in_space;
    st.next_out = out.data();
    st.avail_out = out_space;
    const int rc = isal_inflate(&st);
    *used = in_space - st.avail_in;
    *made = out_space - st.avail_out;
    d->member_out += *made;
    if (rc >= 0 && st.block_state == ISAL_BLOCK_FINISH) {
        give_back(d, used);
        d->phase = d->wrap == InflateWrap::raw ? Phase::done : Phase::trailer;
    }
    return rc;
}

// Held bytes that begin the deflate data (a zlib trailer and header are
// shorter than ISA-L's read-ahead) are decoded first, with the start of
// the span behind them so that ISA-L sees the data contiguous.
int run_held(FastInflate *d, Feed &f, CodecOut out, size_t *made) {
    unsigned char tmp[64];
    const size_t hn = d->held_len - d->held_pos;
    const size_t sn = std::min(f.in.size() - f.pos, sizeof tmp - hn);
    memcpy(tmp, d->held + d->held_pos, hn);
    if (sn > 0) memcpy(tmp + hn, f.in.data() + f.pos, sn);
    d->held_pos = d->held_len = 0;
    size_t used = 0;
    const int rc = run_body(d, tmp, hn + sn, out, &used, made);
    // What the decoder did not take, in stream order: bytes give_back kept
    // (read in an earlier call), then the untaken rest of the held bytes.
    unsigned char rest[sizeof d->held];
    size_t rest_len = d->held_len;
    memcpy(rest, d->held, rest_len);
    if (used < hn) {
        memcpy(rest + rest_len, tmp + used, hn - used);
        rest_len += hn - used;
    } else {
        f.pos += used - hn;
    }
    memcpy(d->held, rest, rest_len);
    d->held_pos = 0;
    d->held_len = static_cast<unsigned>(rest_len);
    return rc;
}

}  // namespace

FastInflate *fast_inflate_new(InflateWrap wrap) {
    auto *d = new (std::nothrow) FastInflate;
    if (!d) return nullptr;
    isal_inflate_init(&d->st);
    d->wrap = wrap;
    fast_inflate_restart(d);
    d->held_pos = d->held_len = 0;
    return d;
}

void fast_inflate_free(FastInflate *d) { delete d; }

void fast_inflate_restart(FastInflate *d) {
    d->field_len = 0;
    d->flags = 0;
    d->extra_left = 0;
    d->header_crc = 0;
    d->member_out = 0;
    d->gzip = false;
    if (d->wrap == InflateWrap::raw) {
        d->held_pos = d->held_len = 0;  // what follows raw data is the caller's
        start_body(d);
    } else {
        d->phase = Phase::magic;
    }
}

bool fast_inflate_holds_input(const FastInflate *d) { return d->held_pos < d->held_len; }

CodecStep fast_inflate_step(FastInflate *d, CodecIn in, CodecOut out) {
    CodecStep r;
    Feed f{d, in};
    if (!read_header(d, f, &r)) {
        r.consumed = f.pos;
        return r;
    }
    if (d->phase == Phase::body && d->held_pos < d->held_len) {
        size_t made = 0;
        const int rc = run_held(d, f, out, &made);
        r.produced = made;
        if (rc < 0) {
            r.consumed = f.pos;
            return fail(r, rc, isal_text(rc));
        }
    }
    if (d->phase == Phase::body && d->held_pos == d->held_len && r.produced < out.size()) {
        size_t used = 0, made = 0;
        const int rc = run_body(d, in.data() + f.pos, in.size() - f.pos, out.subspan(r.produced), &used, &made);
        f.pos += used;
        r.produced += made;
        if (rc < 0) {
            r.consumed = f.pos;
            return fail(r, rc, isal_text(rc));
        }
    }
    if (d->phase == Phase::trailer) {
        const unsigned len = d->gzip ? 8 : 4;
        if (gather(d, f, len, false)) {
            const unsigned char *t = d->field;
            if (d->gzip) {
                if (le32(t) != d->st.crc) {
                    r.consumed = f.pos;
                    return fail(r, ISAL_INCORRECT_CHECKSUM, "incorrect data check");
                }
                if (le32(t + 4) != static_cast<uint32_t>(d->member_out)) {
                    r.consumed = f.pos;
                    return fail(r, ISAL_INCORRECT_CHECKSUM, "incorrect length check");
                }
            } else {
                const uint32_t adler = (static_cast<uint32_t>(t[0]) << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
                if (adler != d->st.crc) {
                    r.consumed = f.pos;
                    return fail(r, ISAL_INCORRECT_CHECKSUM, "incorrect data check");
                }
            }
            d->phase = Phase::done;
        }
    }
    r.consumed = f.pos;
    if (d->phase == Phase::done) r.status = CodecStatus::end;
    return r;
}
