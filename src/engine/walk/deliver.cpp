// Entry delivery: the announcement, statistics, the bomb guards on every
// byte read, the probe for nested archives, spooling them to a temporary file
// and walking them one level deeper; and the walk's thread budget.
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kProbeSize = 8192;

void count_entry(WalkContext *w, const Entry *e) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->stats->entries++;
    if (e->is_dir) w->stats->dirs++;
    if (e->is_link) w->stats->links_skipped++;
    if (e->is_encrypted) w->stats->encrypted_skipped++;
}

// The entry is itself an archive: copy it to a spool file and walk that.
int walk_nested(WalkContext *w, const char *chain, Entry *e, const Source *counted,
                const unsigned char *probe, size_t probed, int depth) {
    alloc_fault_point();
    char path[kPathSize];
    if (temp_template(path, sizeof path, "nested") != 0) return set_err("mkstemp: %s", strerror(ENAMETOOLONG));
    int fd = mkstemp(path);
    if (fd < 0) return set_err("mkstemp: %s", strerror(errno));
    TempPath spool{std::string(path)};

    clear_err();
    bool ok = false;
    {
        UniqueFile out(fdopen(fd, "wb"));
        if (!out) {
            ::close(fd);
        } else {
            unsigned char *buf = thread_scratch();
            ok = buf && fwrite(probe, 1, probed, out.get()) == probed;
            while (ok) {
                int64_t n = counted->read(counted->ctx, buf, kScratchSize);
                if (n == 0) break;
                if (n < 0 || fwrite(buf, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) ok = false;
            }
            if (out.close() != 0) ok = false;
        }
    }
    if (!ok) {
        if (g_err[0] == '\0') set_err("spooling nested archive failed");
        return -1;
    }

    char nested_chain[kPathSize];
    snprintf(nested_chain, sizeof nested_chain, "%s%s%s", chain, *chain ? "!" : "", e->name);
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->stats->nested_archives++;
    }
    return walk_rec(w, spool.path.c_str(), e->name, nested_chain, depth + 1);
}

}  // namespace

int announce_entry(WalkContext *w) {
    uint64_t n = w->entry_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > w->limits.max_entries)
        return set_err("more than max-entries (%zu) - possible archive bomb",
                       static_cast<size_t>(w->limits.max_entries));
    return 0;
}

int workers_take(WalkContext *w, int want) {
    int avail = w->workers_free.load(std::memory_order_relaxed);
    while (avail > 0 && want > 0) {
        const int take = std::min(avail, want);
        if (w->workers_free.compare_exchange_weak(avail, avail - take, std::memory_order_acq_rel))
            return take;
    }
    return 0;
}

void workers_give(WalkContext *w, int n) {
    if (n > 0) w->workers_free.fetch_add(n, std::memory_order_acq_rel);
}

int64_t count_read(void *ctx, void *buf, uint64_t len) {
    auto *c = static_cast<CountingSource *>(ctx);
    if (c->tripped) return -1;
    int64_t n = c->inner.read(c->inner.ctx, buf, len);
    if (n <= 0) return n;
    WalkContext *w = c->walk;
    const uint64_t un = static_cast<uint64_t>(n);
    c->entry_total += un;
    uint64_t total = w->total_out.fetch_add(un, std::memory_order_relaxed) + un;
    std::atomic_ref<uint64_t>(w->stats->bytes_out).fetch_add(un, std::memory_order_relaxed);
    progress_tick(w, c->entry);
    const Limits &l = w->limits;
    if (c->entry_total > l.max_entry) {
        c->tripped = 1;
        return set_err("entry exceeds max-entry-bytes (%llu)", static_cast<unsigned long long>(l.max_entry));
    }
    if (total > l.max_total) {
        c->tripped = 1;
        return set_err("output exceeds max-total-bytes (%llu) - possible archive bomb",
                       static_cast<unsigned long long>(l.max_total));
    }
    if (total > kRatioGrace && w->input_bytes != 0 &&
        static_cast<double>(total) > static_cast<double>(w->input_bytes) * l.max_ratio) {
        c->tripped = 1;
        return set_err("expansion ratio exceeds %.0f:1 - possible archive bomb", l.max_ratio);
    }
    return n;
}

int deliver(WalkContext *w, const char *chain, Entry *e, const Source *src, int depth) {
    count_entry(w, e);
    e->chain = chain;
    progress_tick(w, e);
    if (e->is_dir || e->is_link || e->is_encrypted) {
        Source empty{empty_read, nullptr};
        return w->cb(e, &empty, w->user);
    }

    CountingSource cs{*src, w, 0, 0, e};
    Source counted{count_read, &cs};

    const Limits &l = w->limits;
    bool probe = l.nested && depth < l.max_depth &&
                 (w->mode.sniff_all || sniff_magic(nullptr, 0, e->name) != QUILLARCH_FMT_UNKNOWN);
    if (!probe) {
        int rc = w->cb(e, &counted, w->user);
        if (rc == 0 && w->mode.drain) rc = read_to_end(&counted);
        return rc;
    }

    HeapBuffer probe_buf(kProbeSize);
    if (!probe_buf) return set_err("out of memory");
    int64_t got = read_full(&counted, probe_buf.data(), kProbeSize);
    if (got < 0) return -1;
    const size_t n = static_cast<size_t>(got);

    FormatKind first = sniff_magic(probe_buf.data(), n, e->name);
    bool nested = first != QUILLARCH_FMT_UNKNOWN && n > 0 &&
                  (n < 512 || first == QUILLARCH_FMT_XZ ||
                   sniff_magic(probe_buf.data(), n, nullptr) != QUILLARCH_FMT_UNKNOWN);
    if (nested) return walk_nested(w, chain, e, &counted, probe_buf.data(), n, depth);

    PrefixSource ps{probe_buf.data(), n, 0, counted};
    Source replay{prefix_read, &ps};
    int rc = w->cb(e, &replay, w->user);
    if (rc == 0 && w->mode.drain) rc = read_to_end(&replay);
    return rc;
}

int deliver_entry(WalkContext *w, const char *chain, Entry *e, const Source *src, int depth) {
    if (announce_entry(w) != 0) return -1;
    return deliver(w, chain, e, src, depth);
}
