// Raw tar building blocks: checksums, padding, metadata headers, pax records.
#include "support/tar_blocks.h"

#include <cstdio>
#include <cstring>

namespace fx {

// Works in place on one header; the checksum occupies bytes 148 to 155 and is counted as eight
// spaces, so the value it held before has no effect on the sum.
void tar_seal(Bytes &h, bool signed_sum) {
    memset(&h[148], ' ', 8);
    long sum = 0;
    for (char c : h) sum += signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    char cs[8];
    snprintf(cs, sizeof cs, "%06lo", sum);
    // Copies six octal digits and the NUL; byte 155 keeps its space.
    memcpy(&h[148], cs, 7);
}

Bytes tar_pad(const Bytes &data) { return data + Bytes((512 - data.size() % 512) % 512, '\0'); }

Bytes tar_meta(char type, const Bytes &data) {
    return tar_header(TarMember("././@LongLink", "", type), data.size()) + tar_pad(data);
}

Bytes pax_record(const std::string &key, const std::string &value) {
    std::string body = " " + key + "=" + value + "\n";
    // The length includes its own digits, so it is searched for: with a 9-byte body, 10 fails (2 +
    // 9 = 11) and 11 fits.
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

Bytes tar_member(const TarMember &m) {
    Bytes out = tar(std::vector<TarMember>{m});
    return out.substr(0, out.size() - 1024);
}

}  // namespace fx
