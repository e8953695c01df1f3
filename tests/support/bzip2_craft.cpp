// bzip2 streams made to order: libbz2 at a chosen level, and a rewrite of one
// block's selector list that hides magics where the decoder never looks.
#include "support/bzip2_craft.h"

#include <bzlib.h>

#include <stdexcept>
#include <string>

namespace fx {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;

uint64_t bits(const Bytes &s, uint64_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t b = at + static_cast<uint64_t>(i);
        v = (v << 1) | ((static_cast<unsigned char>(s[b / 8]) >> (7 - b % 8)) & 1);
    }
    return v;
}

struct BitWriter {
    Bytes out;
    uint64_t len = 0;
    void put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (len % 8 == 0) out.push_back('\0');
            if ((v >> i) & 1) out.back() = static_cast<char>(out.back() | (0x80 >> (len % 8)));
            ++len;
        }
    }
    void copy(const Bytes &s, uint64_t from, uint64_t to) {
        for (uint64_t b = from; b < to; ++b) put(bits(s, b, 1), 1);
    }
};

}  // namespace

Bytes bzip2_level(const Bytes &data, int level) {
    unsigned int len = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    Bytes out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(data.data()),
                                 static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

std::vector<uint64_t> bzip2_block_bits(const Bytes &stream) {
    std::vector<uint64_t> found;
    const uint64_t total = 8 * static_cast<uint64_t>(stream.size());
    if (total < 48) return found;
    uint64_t window = bits(stream, 0, 47);
    for (uint64_t b = 47; b < total; ++b) {
        window = ((window << 1) | bits(stream, b, 1)) & ((uint64_t{1} << 48) - 1);
        if (window == kBlockMagic) found.push_back(b - 47);
    }
    return found;
}

Bytes bzip2_hide_magics(const Bytes &stream, uint64_t block, int copies) {
    // Block header: magic, CRC, randomised bit, origPtr, then the symbol map.
    uint64_t pos = block + 48 + 32 + 1 + 24;
    const uint64_t in_use16 = bits(stream, pos, 16);
    pos += 16;
    for (int i = 0; i < 16; ++i)
        if (in_use16 & (0x8000u >> i)) pos += 16;
    const uint64_t groups = bits(stream, pos, 3);
    if (groups < 4) throw std::runtime_error("block has fewer than 4 coding tables");
    pos += 3;
    const uint64_t count_at = pos;
    const uint64_t selectors = bits(stream, pos, 15);
    pos += 15;
    for (uint64_t i = 0; i < selectors; ++i) {
        while (bits(stream, pos, 1) == 1) ++pos;
        ++pos;
    }
    const uint64_t selectors_end = pos;

    // Both magics have runs of at most three 1 bits, so as unary selector
    // codes they name tables 0..3; the trailing 0 closes the last code.
    std::string junk;
    for (int c = 0; c < copies; ++c) {
        for (int i = 47; i >= 0; --i) junk.push_back(((kBlockMagic >> i) & 1) ? '1' : '0');
        for (int i = 47; i >= 0; --i) junk.push_back(((kEndMagic >> i) & 1) ? '1' : '0');
    }
    junk.push_back('0');
    uint64_t added = 0;
    for (char ch : junk) added += ch == '0';
    if (selectors + added > 32767) throw std::runtime_error("too many selectors");

    // The stream ends after the end marker's CRC, then padding.
    const uint64_t total = 8 * static_cast<uint64_t>(stream.size());
    uint64_t end = 0;
    for (uint64_t pad = 0; pad < 8 && end == 0; ++pad)
        if (bits(stream, total - pad - 80, 48) == kEndMagic) end = total - pad;
    if (end == 0) throw std::runtime_error("no end of stream");

    BitWriter w;
    w.copy(stream, 0, count_at);
    w.put(selectors + added, 15);
    w.copy(stream, count_at + 15, selectors_end);
    for (char ch : junk) w.put(ch == '1', 1);
    w.copy(stream, selectors_end, end);
    return w.out;
}

}  // namespace fx
