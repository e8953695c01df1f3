// Command-line entry point (placeholder until the command line lands).
#include "quillarch.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::printf("%s: format=%s\n", argv[1], quillarch_format_name(quillarch_detect(argv[1])));
    return 0;
}
