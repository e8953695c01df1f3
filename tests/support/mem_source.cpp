// Sources over bytes held in memory (see mem_source.h).
#include "support/mem_source.h"

#include "core/core.h"

#include <algorithm>
#include <cstring>

namespace fx {

// Serves bytes from memory through the engine's Source callback: source() pairs read with the
// object, and each read advances pos, returning 0 once the data is used up.
int64_t MemSource::read(void *ctx, void *buf, uint64_t len) {
    auto *m = static_cast<MemSource *>(ctx);
    ++m->reads;
    if (m->pos >= m->fail_at) return set_err("corrupt test member");
    size_t n = std::min<size_t>({static_cast<size_t>(len), m->piece, m->data.size() - m->pos});
    // Stops at fail_at so the bytes before it still arrive: with piece 8 and fail_at 10, large
    // requests return 8, then 2, then fail.
    if (m->fail_at != SIZE_MAX) n = std::min(n, m->fail_at - m->pos);
    memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return static_cast<int64_t>(n);
}

Entry file_entry(const char *name, const char *chain, uint32_t mode) {
    Entry e{};
    e.name = name;
    e.chain = chain;
    e.size = -1;
    e.packed_size = -1;
    e.mode = mode;
    return e;
}

}  // namespace fx
