/* Bench driver: tests one archive through the engine as `quillarch test -q`
 * does (quillarch_test with default limits, nothing printed on success);
 * "--no-nested" before the file turns nesting off as the command line does. */
#include "quillarch.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--no-nested] FILE\n", argv[0]);
        return 2;
    }
    Limits lim;
    quillarch_limits_default(&lim);
    for (int i = 1; i < argc - 1; ++i)
        if (strcmp(argv[i], "--no-nested") == 0) lim.nested = 0;
    WalkStats stats;
    if (quillarch_test(argv[argc - 1], &lim, &stats) != 0) {
        fprintf(stderr, "quillarch: %s\n", quillarch_last_error());
        return 1;
    }
    return 0;
}
