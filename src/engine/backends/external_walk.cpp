// External extractors (not built yet): reports that none is available.
#include "backends.h"

int external_walk(WalkContext *, const char *, FormatKind kind, const char *, int) {
    return set_err("no external extractor available for %s", quillarch_format_name(kind));
}
