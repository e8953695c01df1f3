// libarchive backend (not built yet): reports that it could not read.
#include "backends.h"

int libarchive_walk(WalkContext *, const char *path, const char *, int, int *member_ended) {
    *member_ended = 0;
    return set_err("libarchive backend not built: %s", path);
}
