// Shared by the per-parser fuzzers: a walk context with small limits whose
// operation drains every member, and an in-memory byte stream.
#pragma once

#include "fuzz_input.h"
#include "walk/walk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

inline int drain_cb(const Entry *, const Source *src, void *) { return read_to_end(src); }

// A walk whose operation reads every byte, within limits small enough that
// any bomb is cut short quickly.
struct FuzzWalk {
    WalkStats stats{};
    WalkContext w;
    explicit FuzzWalk(int threads = 1, int nested = 0) {
        Limits l;
        quillarch_limits_default(&l);
        l.max_total = 4 << 20;
        l.max_entry = 2 << 20;
        l.max_entries = 10000;
        l.max_depth = 2;
        l.threads = threads;
        l.nested = nested;
        fill_limit_defaults(&l, false);
        w.limits = l;
        w.mode = WalkMode{.drain = true, .sniff_all = true};
        w.stats = &stats;
        w.cb = drain_cb;
        w.input_bytes = 1;  // the ratio guard judges against the fuzz input's size
        w.workers_free.store(threads);
    }
};

// Bytes in memory as a ByteStream; reads hand out at most `step` bytes, so
// readers meet short reads.
struct MemStream {
    const uint8_t *p;
    size_t n;
    size_t pos = 0;
    size_t step = SIZE_MAX;
};
inline int64_t mem_read(void *ctx, void *buf, uint64_t len) {
    auto *m = static_cast<MemStream *>(ctx);
    const size_t k = std::min<uint64_t>({len, m->n - m->pos, m->step});
    memcpy(buf, m->p + m->pos, k);
    m->pos += k;
    return static_cast<int64_t>(k);
}
inline void mem_close(void *) {}

}  // namespace fuzz
