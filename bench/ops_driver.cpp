// Stand-in for the command line's extract and search forms, for timing the
// operations before the command line exists: calls quillarch_extract and
// quillarch_search and prints matches as "chain!name:line:text".
//   ops_driver extract ARCHIVE DEST
//   ops_driver search PATTERN ARCHIVE
#include "quillarch.h"

#include <cstdio>
#include <cstring>

namespace {
int print_match(const char *chain, const char *name, uint64_t line, const char *text, void *) {
    std::printf("%s%s%s:%llu:%s\n", chain, *chain ? "!" : "", name, static_cast<unsigned long long>(line), text);
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ops_driver extract ARCHIVE DEST | search PATTERN ARCHIVE\n");
        return 2;
    }
    Limits lim;
    quillarch_limits_default(&lim);
    int rc;
    if (std::strcmp(argv[1], "extract") == 0) {
        rc = quillarch_extract(argv[2], argv[3], &lim, nullptr);
    } else if (std::strcmp(argv[1], "search") == 0) {
        SearchOptions o{argv[2], 0, 0, 0, 0};
        uint64_t count = 0;
        rc = quillarch_search(argv[3], &o, &lim, print_match, nullptr, nullptr, &count);
        std::fflush(stdout);
        std::fprintf(stderr, "search: %llu matches\n", static_cast<unsigned long long>(count));
    } else {
        return 2;
    }
    if (rc != 0) std::fprintf(stderr, "quillarch: %s\n", quillarch_last_error());
    return rc == 0 ? 0 : 1;
}
