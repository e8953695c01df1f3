// Cuts a file into slices and writes it as a WELGPU01 container with the
// test writer, for benchmarks and trying the container route by hand.
//   torgpu_make [-c CODEC_ID] [-s SLICE_BYTES] [-n STORED_NAME] IN OUT
// CODEC_ID defaults to 2 (zstd), SLICE_BYTES to 4 MiB.
#include "support/tor_writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    uint32_t codec = tw::kZstd;
    size_t slice = 4 << 20;
    std::string name;
    int opt;
    while ((opt = getopt(argc, argv, "c:s:n:")) != -1) {
        if (opt == 'c') codec = static_cast<uint32_t>(strtoul(optarg, nullptr, 10));
        else if (opt == 's') slice = strtoull(optarg, nullptr, 10);
        else if (opt == 'n') name = optarg;
        else return 2;
    }
    if (argc - optind != 2 || slice == 0) {
        fprintf(stderr, "usage: torgpu_make [-c CODEC_ID] [-s SLICE_BYTES] [-n STORED_NAME] IN OUT\n");
        return 2;
    }
    const fx::Bytes in = fx::read_file(argv[optind]);
    tw::Container c;
    c.name = name;
    c.default_codec = codec;
    for (size_t off = 0; off < in.size(); off += slice) c.slices.push_back(tw::slice(codec, in.substr(off, slice)));
    fx::write_file(argv[optind + 1], tw::welgpu(c));
    return 0;
}
