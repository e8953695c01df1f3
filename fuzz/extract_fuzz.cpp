// Fuzzes extraction for escapes: every input is extracted into sandbox/dest
// and nothing may appear in sandbox outside dest, whatever the archive says.
#include "fuzz_input.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
int rm_cb(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

struct Dirs {
    std::string input, sandbox, dest;
};

const Dirs &dirs() {
    static Dirs d = [] {
        char tmpl[] = "/tmp/quillarch-xfuzz-XXXXXX";
        const char *root = mkdtemp(tmpl);
        if (!root) abort();
        Dirs r{std::string(root) + "/in", std::string(root) + "/sandbox", std::string(root) + "/sandbox/dest"};
        mkdir(r.input.c_str(), 0700);
        mkdir(r.sandbox.c_str(), 0700);
        setenv("TMPDIR", root, 1);
        return r;
    }();
    return d;
}

// The sandbox must hold nothing but dest (or nothing at all).
void check_sandbox(const std::string &sandbox) {
    DIR *d = opendir(sandbox.c_str());
    if (!d) abort();
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "dest")) continue;
        fprintf(stderr, "extraction escaped its destination: %s/%s\n", sandbox.c_str(), e->d_name);
        abort();
    }
    closedir(d);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const Dirs &d = dirs();
    const std::string path = fuzz::write_input(d.input, data, size);
    Limits lim = fuzz::limits(data[0], 2000);
    quillarch_extract(path.c_str(), d.dest.c_str(), &lim, nullptr);
    check_sandbox(d.sandbox);
    nftw(d.dest.c_str(), rm_cb, 16, FTW_DEPTH | FTW_PHYS);
    unlink(path.c_str());
    return 0;
}
