// Zip central directory (placeholder until the reader lands).
#include "readers.h"

int zip_read_index(const char *path, ZipIndex **out) {
    *out = nullptr;
    return set_err("zip reader not built: %s", path);
}
void zip_index_free(ZipIndex *) {}
