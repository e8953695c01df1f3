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

}  // namespace

// A nested walk of a member taken for an archive on its name alone. Its
// entries are delivered with its chain text, so that pointer tells them apart
// from every other level's, on whatever thread they are delivered.
struct NameOnlyWalk {
    const char *chain;
    bool delivered;
    NameOnlyWalk *next;
};

namespace {

// Registers a name-only nested walk for as long as it runs.
class NameOnlyWatch {
public:
    NameOnlyWatch(WalkContext *w, const char *chain) : w_(w), node_{chain, false, nullptr} {
        std::lock_guard<std::mutex> lock(w_->mu);
        node_.next = w_->name_only;
        w_->name_only = &node_;
        w_->name_only_walks.fetch_add(1, std::memory_order_relaxed);
    }
    ~NameOnlyWatch() {
        std::lock_guard<std::mutex> lock(w_->mu);
        for (NameOnlyWalk **p = &w_->name_only; *p; p = &(*p)->next) {
            if (*p == &node_) {
                *p = node_.next;
                break;
            }
        }
        w_->name_only_walks.fetch_sub(1, std::memory_order_relaxed);
    }
    NameOnlyWatch(const NameOnlyWatch &) = delete;
    NameOnlyWatch &operator=(const NameOnlyWatch &) = delete;
    bool delivered() {
        std::lock_guard<std::mutex> lock(w_->mu);
        return node_.delivered;
    }

private:
    WalkContext *w_;
    NameOnlyWalk node_;
};

// Notes that an entry of the level with this chain text is being delivered.
// The walk registered its watch before any of its readers or their worker
// threads started, so a relaxed look at the count cannot miss it.
void note_delivery(WalkContext *w, const char *chain) {
    if (w->name_only_walks.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(w->mu);
    for (NameOnlyWalk *n = w->name_only; n; n = n->next) {
        if (n->chain == chain) {
            n->delivered = true;
            return;
        }
    }
}

void count_nested(WalkContext *w) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->stats->nested_archives++;
}

// The entry is itself an archive: copy it to a spool file and walk that. A
// member taken for one on its name alone (its bytes carry no signature) may
// be a file no reader can open: when its walk fails before delivering any
// entry, the member is delivered as it is, replayed from the spool file.
int walk_nested(WalkContext *w, const char *chain, Entry *e, const Source *counted,
                const unsigned char *probe, size_t probed, int depth, bool name_only) {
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
    if (!name_only) {
        count_nested(w);
        return walk_rec(w, spool.path.c_str(), e->name, nested_chain, depth + 1);
    }

    int rc;
    bool delivered;
    {
        NameOnlyWatch watch(w, nested_chain);
        rc = walk_rec(w, spool.path.c_str(), e->name, nested_chain, depth + 1);
        delivered = watch.delivered();
    }
    // A zip worker that failed inside it has recorded the walk's failure and
    // stopped every other zip worker of the walk: that failure stands.
    if (rc == 0 || delivered || w->status.load(std::memory_order_acquire) != 0) {
        count_nested(w);
        return rc;
    }

    // Its bytes were counted while they were spooled; the replay is not
    // counted again.
    clear_err();
    UniqueFile in(fopen(spool.path.c_str(), "rb"));
    if (!in) return set_err("open %s: %s", spool.path.c_str(), strerror(errno));
    Source replay{file_source_read, in.get()};
    rc = w->cb(e, &replay, w->user);
    if (rc == 0 && w->mode.drain) rc = read_to_end(&replay);
    return rc;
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
    const bool by_bytes = sniff_magic(probe_buf.data(), n, nullptr) != QUILLARCH_FMT_UNKNOWN;
    bool nested = first != QUILLARCH_FMT_UNKNOWN && n > 0 &&
                  (n < 512 || first == QUILLARCH_FMT_XZ || by_bytes);
    if (nested) return walk_nested(w, chain, e, &counted, probe_buf.data(), n, depth, !by_bytes);

    PrefixSource ps{probe_buf.data(), n, 0, counted};
    Source replay{prefix_read, &ps};
    int rc = w->cb(e, &replay, w->user);
    if (rc == 0 && w->mode.drain) rc = read_to_end(&replay);
    return rc;
}

int deliver_entry(WalkContext *w, const char *chain, Entry *e, const Source *src, int depth) {
    // Noted before the announcement: a nested walk refused at the entry limit
    // has reached an entry, and its failure stands.
    note_delivery(w, chain);
    if (announce_entry(w) != 0) return -1;
    return deliver(w, chain, e, src, depth);
}
