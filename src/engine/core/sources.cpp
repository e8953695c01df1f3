// The small sources every reader uses: the empty source, a stdio file, a
// prefix replayed before its inner source, and the per-thread scratch buffer
// with the read loops built on it.
#include "core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// One scratch buffer per thread: the bytes never outlive the call that fills
// them, so reuse changes nothing observable and saves a 256 KiB allocation
// per entry.
unsigned char *thread_scratch() {
    thread_local HeapBuffer buf(kScratchSize);
    return buf.data();
}

int64_t empty_read(void *, void *, uint64_t) { return 0; }

int64_t file_source_read(void *file, void *buf, uint64_t len) {
    FILE *f = static_cast<FILE *>(file);
    size_t n = fread(buf, 1, static_cast<size_t>(len), f);
    if (n > 0) return static_cast<int64_t>(n);
    if (ferror(f)) return set_err("read: %s", strerror(errno));
    return 0;
}

void file_stream_close(void *file) { fclose(static_cast<FILE *>(file)); }

namespace {
// Replays what is left of the prefix (never mixing it with inner bytes in one
// read), then passes reads through.
template <typename Replay>
int64_t replay_read(Replay *p, void *buf, uint64_t len) {
    if (p->pos < p->prefix_len) {
        uint64_t n = std::min(len, p->prefix_len - p->pos);
        memcpy(buf, p->prefix + p->pos, static_cast<size_t>(n));
        p->pos += n;
        return static_cast<int64_t>(n);
    }
    return p->inner.read(p->inner.ctx, buf, len);
}
}  // namespace

int64_t prefix_read(void *ctx, void *buf, uint64_t len) {
    return replay_read(static_cast<PrefixSource *>(ctx), buf, len);
}

PrefixStream *prefix_stream_new(unsigned char *prefix, uint64_t prefix_len, ByteStream inner) {
    auto *p = static_cast<PrefixStream *>(std::malloc(sizeof(PrefixStream)));
    if (!p) {
        std::free(prefix);
        if (inner.close) inner.close(inner.ctx);
        return nullptr;
    }
    *p = PrefixStream{prefix, prefix_len, 0, inner};
    return p;
}

int64_t prefix_source_read(void *ctx, void *buf, uint64_t len) {
    return replay_read(static_cast<PrefixStream *>(ctx), buf, len);
}

void prefix_source_close(void *ctx) {
    auto *p = static_cast<PrefixStream *>(ctx);
    if (p->inner.close) p->inner.close(p->inner.ctx);
    std::free(p->prefix);
    std::free(p);
}

int64_t read_full(const Source *src, void *buf, uint64_t len) {
    auto *out = static_cast<unsigned char *>(buf);
    uint64_t got = 0;
    while (got < len) {
        int64_t n = src->read(src->ctx, out + got, len - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(got);
}
