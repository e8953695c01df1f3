// Shared by the fuzzers: a scratch directory and input files in it; for the
// archive fuzzers, the first input byte picks the file name the rest is
// walked under (so the name rules route it to every reader) and the thread
// count; the limits keep bombs cheap.
#pragma once

#include "quillarch.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// A private scratch directory, made once per process; it is also the walk's
// TMPDIR, so spool files stay in it.
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/quillarch-fuzz-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) abort();
        setenv("TMPDIR", d, 1);
        return std::string(d);
    }();
    return dir;
}

// Writes bytes to the scratch directory under name and returns the path.
inline std::string write_file(const char *name, const uint8_t *data, size_t size) {
    std::string path = scratch_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    return path;
}

inline const char *const kNames[] = {"f.zip", "f.tar", "f.tar.gz", "f.gz",  "f.bz2", "f.xz",
                                     "f.lzma", "f.zst", "f.lz4",   "f.bin", "f.tgz", "f.txz"};

// Writes data[1..] to dir/<name chosen by data[0]> and returns the path.
inline std::string write_input(const std::string &dir, const uint8_t *data, size_t size) {
    std::string path = dir + "/" + kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    return path;
}

inline Limits limits(uint8_t first, uint64_t max_entries) {
    Limits lim;
    quillarch_limits_default(&lim);
    lim.max_total = 4 << 20;
    lim.max_entries = max_entries;
    lim.max_depth = 3;
    lim.threads = (first & 0x80) ? 4 : 1;
    return lim;
}

}  // namespace fuzz
