// Single-stream decompression filter (placeholder until the decoders land).
#include "readers.h"

int filter_open(const char *, const char *, FormatKind kind, StreamFilter **out) {
    *out = nullptr;
    return set_err("%s streams: decoder not built", quillarch_format_name(kind));
}
int64_t filter_read(void *, void *, uint64_t) { return set_err("stream decoder not built"); }
void filter_close(void *) {}
