// Extraction to disk (placeholder until the operation lands).
#include "ops.h"

int mkdirs(const char *path) { return set_err("mkdir %s: extraction not built", path); }
int extract_cb(const Entry *, const Source *, void *) { return set_err("extraction not built"); }

extern "C" int quillarch_extract(const char *, const char *destdir, const Limits *, WalkStats *) {
    return mkdirs(destdir);
}
