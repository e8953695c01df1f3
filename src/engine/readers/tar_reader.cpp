// Tar reader (placeholder until the reader lands).
#include "readers.h"

int tar_walk(WalkContext *, const char *, int, ByteStream in) {
    if (in.close) in.close(in.ctx);
    return set_err("tar reader not built");
}
