// Writes the fuzzers' seed corpora: small valid inputs made by the same
// fixture writers the tests use, in each target's input layout (most take a
// leading control byte). Usage: make_seeds OUTDIR  (makes OUTDIR/<target>/).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/zip_writer.h"

namespace {

std::string g_out;

void seed(const std::string &target, const std::string &name, const std::string &bytes) {
    const std::string dir = g_out + "/" + target;
    mkdir(dir.c_str(), 0755);
    fx::write_file(dir + "/" + name, bytes);
}

std::string ctl(int c, const std::string &rest) { return std::string(1, static_cast<char>(c)) + rest; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    mkdir(g_out.c_str(), 0755);
    const fx::Bytes text = fx::text_lines(40, "seed line");
    const std::string long_name(120, 'n');
    const fx::Bytes tar = fx::tar({{"d/", "", '5', 0755},
                                   {"d/a.txt", text},
                                   {long_name + "/b.txt", "second\n"},
                                   {"link", "", '2', 0777, "d/a.txt"}});

    seed("tar", "plain", ctl(0, tar));
    seed("tar", "short-reads", ctl(7, tar));

    // Control byte: codec in the low three bits, the rest picks read sizes.
    const char *kinds[] = {"gz", "bz2", "xz", "lzma", "zst", "lz4"};
    for (int k = 0; k < 6; ++k) {
        seed("stream", std::string(kinds[k]), ctl(k, fx::compress(kinds[k], text)));
        seed("stream", std::string(kinds[k]) + "-two", ctl(k | 0x48, fx::compress(kinds[k], text) + fx::compress(kinds[k], "more\n")));
    }

    std::vector<zw::Member> ms;
    for (uint16_t m : {zw::kStored, zw::kDeflate, zw::kBzip2, zw::kLzma, zw::kZstd, zw::kXz})
        ms.push_back(zw::file("m" + std::to_string(m) + ".txt", text, m));
    ms.push_back(zw::dir("dir/"));
    const fx::Bytes zip = zw::make_zip(ms);
    seed("zip", "methods", ctl(0, zip));
    seed("zip", "methods-threads", ctl(1, zip));
    zw::Member big = zw::file("z64.txt", text, zw::kDeflate);
    big.zip64 = true;
    seed("zip", "zip64", ctl(0, zw::make_zip({big}, zw::Options{"comment", true, {}})));

    // Search: flags, pattern length, pattern, text.
    auto search_seed = [](const char *name, int flags, const std::string &pat, const std::string &body) {
        seed("search", name, std::string(1, static_cast<char>(flags)) + std::string(1, static_cast<char>(pat.size())) + pat + body);
    };
    search_seed("fixed", 0, "line 1", text);
    search_seed("fixed-icase", 2, "SEED", text + "crlf Seed\r\nlast\r");
    search_seed("regex", 1, "^seed line [0-9]+$", text);
    search_seed("regex-alt", 3, "(a|b)+c{1,3}[[:digit:]]", "aabcc1\nxyz\nABCCC2\r\n");

    seed("path", "plain", std::string("\0a/b/c.txt", 10));
    seed("path", "chain", std::string("outer.zip!in.tar\0x/y", 20));
    seed("path", "dotdot", std::string("\0../x", 5));

    // Snappy: two bytes of output room (in units of 4 bytes), then a block:
    // the length varint (16), an 8-byte literal, and an 8-byte copy of it.
    seed("snappy", "literal-copy", std::string("\x00\x04\x10\x1c", 4) + "abcdefgh" + std::string("\x11\x08", 2));

    seed("walk", "zip", ctl(0, zip));
    seed("walk", "targz", ctl(2, fx::gzip(tar)));
    seed("extract", "tar", ctl(1, tar));
    seed("extract", "zip", ctl(0, zip));
    return 0;
}
