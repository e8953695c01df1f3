// Zip entry workers (placeholder until the reader lands).
#include "readers.h"

int zip_walk(WalkContext *, ZipIndex *index, const char *, int) {
    zip_index_free(index);
    return set_err("zip reader not built");
}
