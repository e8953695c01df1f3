// Slice container family (not built yet).
#include "container.h"

int tor_walk(WalkContext *, const char *, const char *, const char *, int) {
    return set_err("torgpu: container support not built");
}

extern "C" int quillarch_torgpu_describe(const char *, char *buf, size_t size) noexcept {
    if (buf && size) buf[0] = '\0';
    return set_err("torgpu: container support not built");
}
